// The search animations: the order of their positions, and each position's picture drawn over
// what the canvas holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "camera/MZkSearchAnimation.h"
#include "support/CanvasPixels.h"

using namespace orbusta;
using orbusta::test::Canvas32;
using orbusta::test::SamePixels;

// Next keeps no position of its own: the state lives in the counter passed in. The classic variant
// steps through the even positions 2 to 16 and starts over at 2; the second one takes the evens 2
// to 10, then the odds 1 to 11.
TEST(AnimationTest, SearchAnimationsStepThroughTheirPositionsInOrder) {
    struct Case {
        bool Variant2;
        std::vector<int32_t> Positions;  // from a fresh counter
    };
    // Each list runs two steps past a full cycle (8 + 2 and 11 + 2 entries), so the wrap back to 2
    // is checked as well.
    const Case cases[] = {
        {false, {2, 4, 6, 8, 10, 12, 14, 16, 2, 4}},
        {true, {2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11, 2, 4}},
    };
    for (const Case& c : cases) {
        auto counter = ZkCameraSearchAnimation->CreateCounter(c.Variant2);
        std::vector<int32_t> seen;
        for (size_t i = 0; i < c.Positions.size(); ++i) {
            ZkCameraSearchAnimation->Next(c.Variant2, *counter);
            seen.push_back(counter->Position);
        }
        EXPECT_EQ(seen, c.Positions) << "variant " << (c.Variant2 ? 2 : 1);
        counter->Reset();
        EXPECT_EQ(counter->Position, 0);
    }
}

TEST(AnimationTest, SearchPicturesAreDrawnByPosition) {
    // The casts are unchecked, so GetAnimation must keep returning these two classes for false and
    // true.
    auto* classic = static_cast<TZkCameraSearchAnimation1*>(ZkCameraSearchAnimation->GetAnimation(false));
    auto* modern = static_cast<TZkCameraSearchAnimation2*>(ZkCameraSearchAnimation->GetAnimation(true));
    const auto empty = Canvas32(60, 60, clWhite);
    // The position is set by hand below, which tests Draw apart from Next; the first draws rely on
    // it starting at 0.
    TZkCustomCameraAnimationCounter counter;

    // Position 0: the classic animation draws nothing, the modern one its background twice.
    auto drawn = Canvas32(60, 60, clWhite);
    ZkCameraSearchAnimation->Draw(false, drawn->Canvas(), 4, 4, counter);
    EXPECT_TRUE(SamePixels(*drawn, *empty));
    ZkCameraSearchAnimation->Draw(true, drawn->Canvas(), 4, 4, counter);
    auto background = Canvas32(60, 60, clWhite);
    // The reference repeats the draw too, since blending translucent pixels twice gives another
    // result than once.
    modern->Image(0).Draw(background->Canvas(), Bounds(4, 4, 48, 48));
    modern->Image(0).Draw(background->Canvas(), Bounds(4, 4, 48, 48));
    EXPECT_TRUE(SamePixels(*drawn, *background));
    EXPECT_FALSE(SamePixels(*drawn, *empty));

    // Position p of the classic animation is icon p - 1; outside 1..16 nothing.
    for (int32_t p : {1, 2, 9, 16}) {
        auto a = Canvas32(60, 60, clWhite), b = Canvas32(60, 60, clWhite);
        counter.Position = p;
        ZkCameraSearchAnimation->Draw(false, a->Canvas(), 3, 5, counter);
        // Position 1 maps to Image(0) and position 16 to Image(15), drawn at the same offset (3,
        // 5) as the animation.
        classic->Image(p - 1).Draw(b->Canvas(), Bounds(3, 5, 52, 32));
        EXPECT_TRUE(SamePixels(*a, *b)) << "position " << p;
    }
    // Guards the loop above, which would also pass if every icon were the same picture.
    auto a = Canvas32(60, 60, clWhite), b = Canvas32(60, 60, clWhite);
    counter.Position = 1;
    ZkCameraSearchAnimation->Draw(false, a->Canvas(), 3, 5, counter);
    counter.Position = 2;
    ZkCameraSearchAnimation->Draw(false, b->Canvas(), 3, 5, counter);
    EXPECT_FALSE(SamePixels(*a, *b)) << "the icons differ from each other";
    // One past the last icon: 17 - 1 = 16 would index beyond it.
    counter.Position = 17;
    auto none = Canvas32(60, 60, clWhite);
    ZkCameraSearchAnimation->Draw(false, none->Canvas(), 3, 5, counter);
    EXPECT_TRUE(SamePixels(*none, *empty));
}
