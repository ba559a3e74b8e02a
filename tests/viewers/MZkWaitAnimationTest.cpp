// The wait animation beside the shared search animation: both shared objects and their
// pictures, the dots' levels and what a painter gets asked to draw, pictures drawn over what
// the canvas holds, and a strip of the wait animation's frames as a PNG file that ImageMagick
// reads.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/PngImage.h"
#include "support/CanvasPixels.h"
#include "viewers/MZkCamViewPainter.h"
#include "viewers/MZkWaitAnimation.h"

using namespace orbusta;
using orbusta::test::Canvas32;
using orbusta::test::SamePixels;

namespace {

// Records the circles a painter is asked for.
class TCirclePainter : public TZkCamViewPainter {
public:
    struct TCircle {
        TColor Color;
        TRect R;
    };
    bool IsFullWindowPainter() override { return true; }
    // No painter data is needed: the tests pass this painter straight to the animation's Draw with
    // a null data pointer, and DrawCircle does not look at it.
    std::unique_ptr<TZkCamViewPainterData> CreateData(bool) override { return nullptr; }
    std::unique_ptr<TZkCamViewPainterData> CreateDataMultiView() override { return nullptr; }
    // Circles are kept in the order of the calls, so index 0 is the leftmost dot and index 3 the
    // rightmost.
    void DrawCircle(TZkCamViewPainterData*, TColor Color, const TRect& R) override { Circles.push_back({Color, R}); }
    std::vector<TCircle> Circles;
};

}  // namespace

TEST(AnimationTest, SharedObjectsExistWithTheirSizes) {
    ASSERT_NE(ZkCameraWaitAnimation, nullptr);
    ASSERT_NE(ZkCameraSearchAnimation, nullptr);
    // The width is four dots in cells of 24 x 24 pixels.
    EXPECT_EQ(ZkCameraWaitAnimation->GetWidth(), 96);
    EXPECT_EQ(ZkCameraWaitAnimation->GetHeight(), 24);
    EXPECT_EQ(ZkCameraSearchAnimation->GetWidth(false), 52);
    EXPECT_EQ(ZkCameraSearchAnimation->GetHeight(false), 32);
    EXPECT_EQ(ZkCameraSearchAnimation->GetWidth(true), 48);
    EXPECT_EQ(ZkCameraSearchAnimation->GetHeight(true), 48);
    // The argument picks the classic or the modern animation. The casts are unchecked, so they
    // rely on GetAnimation returning the class that belongs to each argument.
    auto* classic = static_cast<TZkCameraSearchAnimation1*>(ZkCameraSearchAnimation->GetAnimation(false));
    EXPECT_EQ(classic->Image(0).Name(), "ZKACAMANI_00");
    EXPECT_EQ(classic->Image(15).Name(), "ZKACAMANI_15");
    auto* modern = static_cast<TZkCameraSearchAnimation2*>(ZkCameraSearchAnimation->GetAnimation(true));
    // The modern pictures put a 2 before the two-digit index and the wait pictures a 3, so 11
    // becomes 211 and 9 becomes 309. The classic ones have the index alone.
    EXPECT_EQ(modern->Image(11).Name(), "ZKACAMANI_211");
    EXPECT_EQ(ZkCameraWaitAnimation->Image(9).Name(), "ZKACAMANI_309");
}

TEST(AnimationTest, PicturesBlendOverWhatTheCanvasHolds) {
    // The wait dots are opaque in the middle and transparent in the corners.
    for (TColor under : {clWhite, clBlack, clBlue}) {
        // Several backgrounds are needed: on black alone, the opaque middle could not be told from
        // a dot that was not drawn.
        auto b = Canvas32(24, 24, under);
        ZkCameraWaitAnimation->Image(9).Draw(b->Canvas(), Bounds(0, 0, 24, 24));
        EXPECT_EQ(b->GetPixelColor(12, 12), clBlack);
        EXPECT_EQ(b->GetPixelColor(0, 0), under);
    }
}

TEST(AnimationTest, WaitDotsFadeBehindTheLeadingDot) {
    struct Case {
        int32_t F, K;
        std::array<int32_t, 4> Levels;
    };
    // In these rows the leading dot K has level F, the one before it 9 - F div 2, the one before
    // that 4 - F div 2, and the fourth 0. Frame 5 in phase 1 gives dot 1 level 5, dot 0 level 7
    // and dot 3, reached by wrapping, level 2. A frame outside 0 to 9 gives four zeros.
    const Case cases[] = {
        {0, 0, {0, 0, 4, 9}}, {9, 0, {9, 0, 0, 5}},  {5, 1, {7, 5, 0, 2}},
        {3, 3, {0, 3, 8, 3}}, {10, 0, {0, 0, 0, 0}}, {-1, 2, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TZkCameraWaitAnimation::DotLevels(c.F, c.K), c.Levels) << "frame " << c.F << ", phase " << c.K;

    // After ten steps the lead moves one dot to the right, wrapping after the fourth.
    auto counter = ZkCameraWaitAnimation->CreateCounter();
    auto* wait = dynamic_cast<TZkWaitAnimationCounter*>(counter.get());
    ASSERT_NE(wait, nullptr);
    std::vector<int32_t> phases;
    // Forty steps are four dots times ten positions, one full cycle. The phase is noted each time
    // the position wraps to 0, so the first entry is 1 and the last is back at 0.
    for (int i = 0; i < 40; ++i) {
        ZkCameraWaitAnimation->Next(*counter);
        if (wait->Position == 0) phases.push_back(wait->Phase);
    }
    EXPECT_EQ(phases, (std::vector<int32_t>{1, 2, 3, 0}));
    wait->Position = 4;
    wait->Reset();
    EXPECT_EQ(wait->Position, 0);
    EXPECT_EQ(wait->Phase, 0);
}

TEST(AnimationTest, APainterIsAskedForGreyCirclesOnTheDotGrid) {
    TCirclePainter painter;
    auto unused = Canvas32(4, 4, clWhite);
    TZkWaitAnimationCounter counter;
    counter.Position = 9;  // levels 9, 0, 0, 5
    // The cells start at x = 100, so the dot centres are at 112, 136, 160 and 184, all at y = 62.
    // A null data pointer is enough for this painter.
    ZkCameraWaitAnimation->Draw(unused->Canvas(), 100, 50, counter, &painter, nullptr);
    ASSERT_EQ(painter.Circles.size(), 4u);
    // Level 9: black, radius 9 (9.48 rounded); level 0: grey 229, radius 3.
    EXPECT_EQ(painter.Circles[0].Color, 0x000000);
    // A dot's radius is 3 plus 0.72 for each level, so level 9 gives 9.48, rounded to 9. Around
    // the centre (112, 62) that is 103 to 121 across and 53 to 71 down.
    EXPECT_EQ(painter.Circles[0].R, Rect(103, 53, 121, 71));
    // Level 0 gives (9 - 0) * 255 div 10 = 229, which is 0xE5 in each channel.
    EXPECT_EQ(painter.Circles[1].Color, 0xE5E5E5);
    EXPECT_EQ(painter.Circles[1].R, Rect(133, 59, 139, 65));
    EXPECT_EQ(painter.Circles[3].Color, 0x666666);  // level 5: (9 - 5) * 255 div 10 = 102
    EXPECT_EQ(painter.Circles[3].R, Rect(184 - 7, 62 - 7, 184 + 7, 62 + 7)) << "radius 6.6 rounds to 7";
    EXPECT_TRUE(SamePixels(*unused, *Canvas32(4, 4, clWhite))) << "the canvas is left alone";

    // The list is emptied first, so that the checks below see only circles from the calls that
    // follow.
    painter.Circles.clear();
    counter.Position = 10;
    ZkCameraWaitAnimation->Draw(unused->Canvas(), 0, 0, counter, &painter, nullptr);
    EXPECT_TRUE(painter.Circles.empty()) << "no frame outside 0..9";
    TZkCustomCameraAnimationCounter plain;
    ZkCameraWaitAnimation->Draw(unused->Canvas(), 0, 0, plain, &painter, nullptr);
    EXPECT_TRUE(painter.Circles.empty()) << "another animation's counter draws nothing";
}

TEST(AnimationTest, WaitFramesWrittenAsAPngStripImageMagickReads) {
    if (std::system("identify -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
    auto strip = Canvas32(96, 24 * 10, clWhite);
    TZkWaitAnimationCounter counter;
    // Only the position changes and the phase stays 0, so the strip shows the first dot growing
    // from frame to frame. With no painter given, Draw puts the dots on the canvas itself.
    for (int32_t f = 0; f < 10; ++f) {
        counter.Position = f;
        ZkCameraWaitAnimation->Draw(strip->Canvas(), 0, 24 * f, counter, nullptr, nullptr);
    }
    // Frame 9, phase 0: the first dot at full level is black in its middle.
    EXPECT_EQ(strip->GetPixelColor(12, 24 * 9 + 12), clBlack);
    EXPECT_EQ(strip->GetPixelColor(24 + 12, 24 * 9 + 12), 0xE5E5E5) << "a level-0 dot";
    // The pixel checks come before this change of format. The file is then written from the same
    // bitmap without an alpha channel.
    strip->SetPixelFormat(pf24bit);
    TPngImage png;
    png.Assign(strip.get());
    const std::string path = testing::TempDir() + "wait_animation_strip.png";
    png.SaveToFile(path);
    std::string out;
    if (FILE* p = popen(("identify -format '%m %wx%h' " + path).c_str(), "r")) {
        char buffer[128];
        while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
        pclose(p);
    }
    EXPECT_EQ(out, "PNG 96x240");
    std::remove(path.c_str());
}
