// The motion detector on synthetic frames (working size, pixel rule, box filter, merging, the
// one-frame memory, test images) and the settings objects that make and configure detectors,
// including a settings change racing a detection on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkFuncImg.h"
#include "platform/rtl/StringList.h"
#include "support/FakeClock.h"

namespace orbusta {
namespace {

// ---- helpers ----------------------------------------------------------------------------------

std::unique_ptr<TZkMBitmap> Frame(int32_t W, int32_t H, uint8_t Grey = 100) {
    auto f = std::make_unique<TZkMBitmap>(W, H);
    for (int32_t y = 0; y < H; ++y) {
        // A pixel takes four bytes, blue first and alpha last, and the row's address is fetched
        // anew for each row instead of being carried over from the row above.
        uint8_t* p = f->ScanLine(y);
        for (int32_t x = 0; x < W; ++x, p += 4) {
            p[0] = p[1] = p[2] = Grey;
            p[3] = 255;
        }
    }
    return f;
}

// Sets the bytes of the block's pixels: Byte = -1 all three colour bytes, else only that one.
void Paint(TZkMBitmap& F, const TRect& R, uint8_t Value, int Byte = -1) {
    // Right and Bottom are exclusive, so Rect(30, 30, 60, 60) paints 30 x 30 pixels. Nothing is
    // clipped: the rectangle must lie inside the frame. The alpha byte keeps its 255 unless Byte
    // is 3.
    for (int32_t y = R.Top; y < R.Bottom; ++y)
        for (int32_t x = R.Left; x < R.Right; ++x) {
            uint8_t* p = F.ScanLine(y) + x * 4;
            if (Byte < 0) p[0] = p[1] = p[2] = Value;
            else p[Byte] = Value;
        }
}

// Count is what DetectChanges answered, and a counted slot may still hold no valid rectangle, so
// the invalid ones are left out here. The rest keep their slot order, which the expected lists
// rely on.
std::vector<TRect> Regions(const TZkMotionDetector& D, int32_t Count) {
    std::vector<TRect> out;
    for (int32_t i = 0; i < Count; ++i)
        if (D.IsRectValid(i)) out.push_back(D.GetRect(i));
    return out;
}

// For detectors without a test mode only: a test image coming back counts as a failure. The answer
// is the raw slot count, to be passed on to Regions.
int32_t Detect(TZkMotionDetector& D, TZkMBitmap& New, TZkMBitmap& Ref) {
    std::unique_ptr<TZkMBitmap> test;
    const int32_t n = D.DetectChanges(New, Ref, test);
    EXPECT_EQ(test, nullptr);
    return n;
}

// Without the scaled working copy, regions come out in the very pixels that were painted, so tests
// can name exact rectangles.
std::unique_ptr<TZkMotionDetector> OriginalSizeDetector() {
    auto d = std::make_unique<TZkMotionDetector>();
    d->SetChangedAreaProcessingMode(zkcapmOriginalSize);
    return d;
}

// ---- detector ---------------------------------------------------------------------------------

TEST(MotionDetector, WorkingSizeHalvesTheLongerSideToAtMost320) {
    struct Case {
        TZkChangedAreaProcessingMode Mode;
        int32_t W, H;
        uint16_t WorkW, WorkH;
    };
    // The longer side is halved until it is at most 320: 1920 goes to 960, 480 and 240. The
    // expected shorter side follows in proportion with the fraction dropped: 1080 * 240 / 1920 =
    // 135, and 10 * 160 / 321 = 4.98 gives 4, where halving 10 would give 5. A side of exactly 320
    // is left alone.
    const Case cases[] = {
        {zkcapmAuto, 640, 480, 320, 240},
        {zkcapmAuto, 1920, 1080, 240, 135},
        {zkcapmAuto, 1280, 720, 320, 180},
        {zkcapmAuto, 800, 600, 200, 150},
        {zkcapmAuto, 320, 240, 320, 240},
        {zkcapmAuto, 480, 640, 240, 320},
        {zkcapmAuto, 321, 10, 160, 4},
        {zkcapmAuto, 0, 0, 0, 0},
        {zkcapmOriginalSize, 1280, 720, 1280, 720},
    };
    for (const Case& c : cases) {
        uint16_t w = 0, h = 0;
        TZkMotionDetector::GetChangedAreaProcessingMode(c.Mode, c.W, c.H, w, h);
        EXPECT_EQ(w, c.WorkW) << c.W << "x" << c.H;
        EXPECT_EQ(h, c.WorkH) << c.W << "x" << c.H;
    }
}

TEST(MotionDetector, AutoModeAnswersRegionsInFrameCoordinates) {
    // A block covering working pixels (10, 10) .. (40, 40) of the 320-wide copy.
    struct Case {
        int32_t W, H;
        TRect Expected;
    };
    // 1280 x 720 works at exactly a quarter, so 40 to 160 becomes 10 to 40 and returns unchanged.
    // With 719 rows only the vertical factor changes: the top comes back as 40.17 and still rounds
    // to 40.
    const Case cases[] = {
        {1280, 720, Rect(40, 40, 160, 160)},
        // 719 rows work as 179: the factor 4.0168 puts the bottom at 160.67, rounded to 161.
        {1280, 719, Rect(40, 40, 160, 161)},
    };
    for (const Case& c : cases) {
        TZkMotionDetector d;
        auto ref = Frame(c.W, c.H);
        auto img = Frame(c.W, c.H);
        Paint(*img, Rect(40, 40, 160, 160), 250);
        const int32_t n = Detect(d, *img, *ref);
        EXPECT_EQ(Regions(d, n), std::vector<TRect>{c.Expected}) << c.W << "x" << c.H;
    }
}

TEST(MotionDetector, BoxFilterInOriginalSize) {
    struct Case {
        const char* Name;
        std::vector<TRect> Blocks;
        std::vector<TRect> Expected;
    };
    std::vector<TRect> blocks30, blocks31;
    for (int i = 0; i < 31; ++i) {
        // Blocks of 4 x 4 with 12 unchanged pixels between them: too far apart to merge as
        // painted, close enough once each has grown to 25 pixels.
        const TRect b = Rect(50 + 16 * i, 100, 54 + 16 * i, 104);
        if (i < 30) blocks30.push_back(b);
        blocks31.push_back(b);
    }
    // A 4 x 3 block has enough pixels to count but short sides, so it is widened to 25 x 25, while
    // the 30 x 30 blocks keep their size. Edges are exclusive, so blocks ending at 50 and starting
    // at 51 have one unchanged column between them. In the row of 30 blocks the last spans 514 to
    // 518 and grows to 528, the right edge of the merged region. One block more and the single
    // regions are given up for the full 600 x 200.
    const Case cases[] = {
        {"single pixel is below the minimum area", {Rect(100, 100, 101, 101)}, {}},
        {"a 4 x 3 block grows to 25 x 25 around it", {Rect(50, 50, 54, 53)}, {Rect(39, 39, 64, 64)}},
        {"growth is clamped at the border", {Rect(0, 0, 4, 3)}, {Rect(0, 0, 15, 14)}},
        {"blocks one pixel apart merge", {Rect(20, 20, 50, 50), Rect(51, 20, 81, 50)}, {Rect(20, 20, 81, 50)}},
        {"blocks two pixels apart stay apart",
         {Rect(20, 20, 50, 50), Rect(52, 20, 82, 50)},
         {Rect(20, 20, 50, 50), Rect(52, 20, 82, 50)}},
        {"diagonal neighbours one pixel apart merge",
         {Rect(20, 20, 50, 50), Rect(51, 51, 81, 81)},
         {Rect(20, 20, 81, 81)}},
        {"30 small blocks merge through their growth", blocks30, {Rect(39, 89, 528, 114)}},
        {"31 blocks make the whole frame one region", blocks31, {Rect(0, 0, 600, 200)}},
    };
    for (const Case& c : cases) {
        auto d = OriginalSizeDetector();
        auto ref = Frame(600, 200);
        auto img = Frame(600, 200);
        for (const TRect& b : c.Blocks) Paint(*img, b, 200);
        const int32_t n = Detect(*d, *img, *ref);
        EXPECT_EQ(Regions(*d, n), c.Expected) << c.Name;
    }
}

TEST(MotionDetector, PixelRule) {
    struct Case {
        const char* Name;
        int32_t Threshold, R, G, B;
        // As in Paint: -1 changes all three colour bytes, 0 to 2 just that one.
        int Byte;
        uint8_t Value;  // on a grey of 100
        bool Detected;
    };
    // The average must exceed the threshold, so the first four cases sit on both sides of 8: a
    // single byte changed by 24 gives 24 / 3 = 8, by 27 gives 9. A threshold of -1 switches to a
    // limit for each byte. With G and B at 0 a difference of 1 is enough, upwards (101) or
    // downwards (99), while 150 on the first byte stays within its limit of 255.
    const Case cases[] = {
        {"average 8 is not a change", 8, 8, 8, 8, -1, 108, false},
        {"average 9 is a change", 8, 8, 8, 8, -1, 109, true},
        {"one byte +24 averages 8", 8, 8, 8, 8, 0, 124, false},
        {"one byte +27 averages 9", 8, 8, 8, 8, 2, 127, true},
        // Per channel: R governs the first byte (blue), B the third (red).
        {"per channel: blue byte within R", -1, 255, 0, 0, 0, 250, false},
        {"per channel: red byte over B", -1, 255, 0, 0, 2, 101, true},
        {"per channel: green byte over G", -1, 255, 0, 0, 1, 99, true},
    };
    for (const Case& c : cases) {
        auto d = OriginalSizeDetector();
        d->FPixelColorThreshold = c.Threshold;
        d->FPixelColorThresholdR = c.R;
        d->FPixelColorThresholdG = c.G;
        d->FPixelColorThresholdB = c.B;
        auto ref = Frame(100, 100);
        auto img = Frame(100, 100);
        Paint(*img, Rect(30, 30, 60, 60), c.Value, c.Byte);
        const int32_t n = Detect(*d, *img, *ref);
        EXPECT_EQ(!Regions(*d, n).empty(), c.Detected) << c.Name;
    }
}

TEST(MotionDetector, RegionIsReportedOnceMoreByTheNextCall) {
    auto d = OriginalSizeDetector();
    auto plain = Frame(200, 200);
    auto moved = Frame(200, 200);
    Paint(*moved, Rect(20, 20, 60, 60), 220);
    ASSERT_EQ(Regions(*d, Detect(*d, *moved, *plain)), std::vector<TRect>{Rect(20, 20, 60, 60)});
    // Nothing changes now, but the previous region comes back once.
    EXPECT_EQ(Regions(*d, Detect(*d, *plain, *plain)), std::vector<TRect>{Rect(20, 20, 60, 60)});
    EXPECT_TRUE(Regions(*d, Detect(*d, *plain, *plain)).empty());

    // A remembered region that overlaps a new one is united with it; a far one is kept apart.
    ASSERT_EQ(Detect(*d, *moved, *plain), 1);
    auto other = Frame(200, 200);
    Paint(*other, Rect(40, 40, 80, 80), 220);
    Paint(*other, Rect(150, 150, 190, 190), 220);
    // The remembered 20 to 60 and the new 40 to 80 overlap and become 20 to 80; the block at 150
    // touches neither and stays a region of its own.
    const std::vector<TRect> expected{Rect(20, 20, 80, 80), Rect(150, 150, 190, 190)};
    EXPECT_EQ(Regions(*d, Detect(*d, *other, *plain)), expected);

    // A test-mode change forgets what was remembered.
    d->SetTestMode(zkstmNone);
    EXPECT_TRUE(Regions(*d, Detect(*d, *plain, *plain)).empty());
}

TEST(MotionDetector, TestModesReturnAFrameOfTheNewFramesSize) {
    struct Case {
        TZkChangedAreaProcessingMode Mode;
        TZkBoundsTestMode Test;
    };
    const Case cases[] = {{zkcapmAuto, zkstmRectangles},
                          {zkcapmAuto, zkstmChangedFragments},
                          {zkcapmOriginalSize, zkstmRectangles},
                          {zkcapmOriginalSize, zkstmChangedFragments}};
    for (const Case& c : cases) {
        TZkMotionDetector d;
        d.SetChangedAreaProcessingMode(c.Mode);
        d.SetTestMode(c.Test);
        auto ref = Frame(1280, 720);
        auto img = Frame(1280, 720);
        // All edges are multiples of 4, so the quarter-size copy of auto mode is exact: 400 to 520
        // becomes 100 to 130 and back. That lets all four cases share one expected rectangle.
        Paint(*img, Rect(400, 400, 520, 520), 220);
        std::unique_ptr<TZkMBitmap> test;
        EXPECT_EQ(d.DetectChanges(*img, *ref, test), 1);
        ASSERT_NE(test, nullptr);
        EXPECT_EQ(test->Width(), 1280);
        EXPECT_EQ(test->Height(), 720);
        EXPECT_EQ(d.GetRect(0), Rect(400, 400, 520, 520)) << "regions stay in frame coordinates";
        // Nothing is remembered in test mode.
        EXPECT_EQ(d.DetectChanges(*ref, *ref, test), 1);
        // The call answered 1, yet slot 0 holds no valid rectangle: in test mode the count alone
        // does not prove a region.
        EXPECT_FALSE(d.IsRectValid(0));
    }
}

TEST(MotionDetector, TestImagePixels) {
    auto d = OriginalSizeDetector();
    auto ref = Frame(100, 100, 100);
    auto img = Frame(100, 100, 100);
    Paint(*img, Rect(30, 30, 60, 60), 160);  // average difference 60
    std::unique_ptr<TZkMBitmap> test;

    d->SetTestMode(zkstmChangedFragments);
    ASSERT_EQ(d->DetectChanges(*img, *ref, test), 1);
    // A point inside the painted block. Its first byte is the average difference, 160 - 100 = 60,
    // and the other two colour bytes are a fixed 204.
    const uint8_t* changed = test->ScanLine(45) + 45 * 4;
    EXPECT_EQ((std::vector<int>{changed[0], changed[1], changed[2], changed[3]}),
              (std::vector<int>{60, 204, 204, 255}));
    const uint8_t* unchanged = test->ScanLine(5) + 5 * 4;
    EXPECT_EQ((std::vector<int>{unchanged[0], unchanged[1], unchanged[2]}), (std::vector<int>{0, 0, 0}));

    // Rectangles: the reference under a red outline of the region.
    d->SetTestMode(zkstmRectangles);
    ASSERT_EQ(d->DetectChanges(*img, *ref, test), 1);
    const uint8_t* inside = test->ScanLine(45) + 45 * 4;
    // 100 is the grey of the reference; the new frame has 160 at this point, so the check tells
    // which of the two lies underneath.
    EXPECT_EQ(inside[0], 100);
    // Row 30 is the first row of the region, so the outline is drawn on the region's own edge
    // pixels, not around them.
    const uint8_t* outline = test->ScanLine(30) + 45 * 4;
    EXPECT_EQ((std::vector<int>{outline[0], outline[1], outline[2]}), (std::vector<int>{0, 0, 255}));
}

TEST(MotionDetector, AutoModeReadsTheReferenceOnlyAfterASizeChange) {
    TZkMotionDetector d;
    auto grey = Frame(640, 480, 100);
    auto white = Frame(640, 480, 255);
    // Two calls settle the detector on this frame size before the reference is swapped for a white
    // one. If that were read, 255 against 100 would mark the whole frame as changed.
    EXPECT_EQ(Detect(d, *grey, *grey), 0);
    EXPECT_EQ(Detect(d, *grey, *grey), 0);
    // Steady state: each frame is compared with the previous one; the reference is not read.
    EXPECT_EQ(Detect(d, *grey, *white), 0);
    // A new resolution scales the given reference again.
    auto wideGrey = Frame(1280, 720, 100);
    auto wideWhite = Frame(1280, 720, 255);
    EXPECT_GT(Detect(d, *wideGrey, *wideWhite), 0);
}

TEST(MotionDetector, OddSizesAndReleasedArrays) {
    // A 1 x 1 frame with its one pixel changed; an empty frame; frames of different sizes.
    auto d = OriginalSizeDetector();
    // With the default minimum area a single pixel is dropped. The expected rectangle also shows
    // that growth stops at the frame: it stays 1 x 1.
    d->FMinChangeAreaSize = 1;
    auto one = Frame(1, 1, 0);
    auto oneChanged = Frame(1, 1, 200);
    EXPECT_EQ(Regions(*d, Detect(*d, *oneChanged, *one)), std::vector<TRect>{Rect(0, 0, 1, 1)});
    TZkMBitmap empty;
    // The answer of this call is not checked, as it may still carry the region remembered from the
    // frames before; the next one must find nothing.
    Detect(*d, empty, *one);
    EXPECT_EQ(Detect(*d, empty, empty), 0);

    // Against a reference of another size nothing is compared: a fresh detector reports the
    // whole frame as changed.
    auto fresh = OriginalSizeDetector();
    auto img = Frame(64, 48);
    EXPECT_EQ(Regions(*fresh, Detect(*fresh, *img, empty)), std::vector<TRect>{Rect(0, 0, 64, 48)});

    // After FinalizeRegion the next detection prepares its arrays again.
    auto ref = Frame(64, 48);
    // This also drops the remembered region: the whole frame reported above must not turn up again
    // in the result below.
    fresh->FinalizeRegion();
    auto moved = Frame(64, 48);
    Paint(*moved, Rect(10, 10, 40, 40), 0);
    EXPECT_EQ(Regions(*fresh, Detect(*fresh, *moved, *ref)), std::vector<TRect>{Rect(10, 10, 40, 40)});
    // Indices without a region are allowed, even negative ones, and answer false or an empty
    // rectangle.
    EXPECT_FALSE(fresh->IsRectValid(5));
    EXPECT_EQ(fresh->GetRect(-1), TRect{});
}

TEST(MotionDetector, CompareImageAndColorizeMask) {
    TZkMotionDetector d;
    auto a = Frame(20, 20);
    auto b = Frame(20, 20);
    Paint(*b, Rect(0, 0, 3, 3), 200);  // 9 pixels, one fewer than the minimum area
    EXPECT_FALSE(d.CompareImage(0, 0, 20, 20, *a, *b));
    Paint(*b, Rect(3, 0, 4, 1), 200);
    // The tenth changed pixel reaches the minimum area. The area asked for reaches past the 20 x
    // 20 frame on both sides and has to be limited to it.
    EXPECT_TRUE(d.CompareImage(-5, -5, 100, 100, *a, *b));
    EXPECT_FALSE(d.CompareImage(10, 10, 5, 5, *a, *b));
    auto other = Frame(10, 10);
    EXPECT_FALSE(d.CompareImage(0, 0, 10, 10, *a, *other));

    auto mask = Frame(4, 1, 0);
    Paint(*mask, Rect(1, 0, 2, 1), 7);
    // The block covers the first three pixels. Pixel 0 holds 0 and gets the tint, pixel 1 holds 7
    // and turns white, and pixel 3, at byte 12, lies behind the block and keeps its 0.
    d.ColorizeMask(0, 0, 3, 1, *mask);
    const uint8_t* p = mask->ScanLine(0);
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{0xCC, 0xCC, 0xFF}));
    EXPECT_EQ((std::vector<int>{p[4], p[5], p[6]}), (std::vector<int>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(p[12], 0) << "outside the block";
}

TEST(MotionDetector, ReferenceUpdate) {
    auto d = OriginalSizeDetector();
    auto img = Frame(100, 100, 50);
    // An empty reference takes the whole frame, so the next frame is compared with it.
    ZkUpdateReferenceImage(*d, *img, 0, false);
    ASSERT_EQ(d->oImg.Width(), 100);
    EXPECT_EQ(d->oImg.ScanLine(99)[99 * 4], 50);

    auto moved = Frame(100, 100, 50);
    Paint(*moved, Rect(10, 10, 40, 40), 200);
    Paint(*moved, Rect(90, 90, 91, 91), 200);  // too small to be a region
    // The detection has to read oImg before the update writes the new pixels into it; a frame
    // copied first would be compared with itself.
    const int32_t n = Detect(*d, *moved, d->oImg);
    ZkUpdateReferenceImage(*d, *moved, n, false);
    EXPECT_EQ(d->oImg.ScanLine(20)[20 * 4], 200) << "changed rectangle copied";
    EXPECT_EQ(d->oImg.ScanLine(90)[90 * 4], 50) << "outside every region";
    // With true the whole frame is copied whatever regions were found, so the lone pixel at (90,
    // 90) arrives as well.
    ZkUpdateReferenceImage(*d, *moved, n, true);
    EXPECT_EQ(d->oImg.ScanLine(90)[90 * 4], 200);
}

// ---- settings ---------------------------------------------------------------------------------

class CountingProperties : public TCustomZkMotionDetectorProperties {
public:
    CountingProperties() : TCustomZkMotionDetectorProperties(nullptr) {}
    // The setters report a change through this call, so counting it shows which of them acted.
    void Update() override { ++Updates; }
    int Updates = 0;
};

TEST(MotionDetectorSettings, ModeSetterActsOnlyOnAChange) {
    CountingProperties p;
    EXPECT_TRUE(p.NeedResizeArea.load());
    p.NeedResizeArea = false;
    // Auto is the mode a new object already has, so this must neither report a change nor raise
    // the flag lowered above.
    p.SetChangedAreaProcessingMode(zkcapmAuto);
    EXPECT_EQ(p.Updates, 0);
    EXPECT_FALSE(p.NeedResizeArea.load());
    p.SetChangedAreaProcessingMode(zkcapmOriginalSize);
    EXPECT_EQ(p.Updates, 1);
    EXPECT_TRUE(p.NeedResizeArea.load());
    p.SetPixelColorThresholdG(3);
    p.SetSearchRegion(true);
    // One update from the mode change and one from each of the two setters after it.
    EXPECT_EQ(p.Updates, 3);
}

TEST(MotionDetectorSettings, CameraSettingsKeepOneConfiguredDetector) {
    TZkGlobalMotionDetectorProperties p(nullptr);
    p.SetPixelColorThreshold(-1);
    p.SetMinChangeAreaSize(20);
    // The detector is made with the settings given so far, and the same object is answered from
    // then on. Later setters write through to it, so d sees them without being fetched again.
    TZkMotionDetector* d = p.GetMotionDetector();
    EXPECT_EQ(p.GetMotionDetector(), d);
    EXPECT_EQ(d->FPixelColorThreshold.load(), -1);
    EXPECT_EQ(d->FMinChangeAreaSize.load(), 20);
    p.SetMaxChangeAreaCount(5);
    p.SetTestMode(zkstmRectangles);
    EXPECT_EQ(d->MaxChangeAreaCount.load(), 5);
    EXPECT_EQ(d->TestMode(), zkstmRectangles);

    TZkGlobalMotionDetectorProperties other(nullptr);
    other.SetPixelColorThresholdB(77);
    other.SetChangedAreaProcessingMode(zkcapmOriginalSize);
    // Lowered by hand, so that finding it raised below can only come from Assign.
    p.NeedResizeArea = false;
    p.Assign(&other);
    EXPECT_EQ(d->FPixelColorThresholdB.load(), 77);
    EXPECT_EQ(d->ChangedAreaProcessingMode(), zkcapmOriginalSize);
    EXPECT_TRUE(p.NeedResizeArea.load());
    // Assign also carries over what the source left at its default: the rectangles mode set
    // earlier is gone.
    EXPECT_EQ(p.TestMode(), zkstmNone);
    EXPECT_THROW(p.Assign(nullptr), EConvertError);
}

const TGUID kPeerA = StringToGUIDA("{11111111-2222-3333-4444-555555555555}");
const TGUID kPeerB = StringToGUIDA("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");

TEST(MotionDetectorSettings, PeerItemsApplyOnlyWithoutGlobalParams) {
    TZkMultiMotionDetectorProperties p(nullptr);
    TZkMotionDetector* a = p.GetMotionDetector(kPeerA);
    TZkMotionDetector* b = p.GetMotionDetector(kPeerB);
    EXPECT_EQ(p.GetMotionDetectorByStr(GUIDToStringA(kPeerA)), a);
    EXPECT_NE(a, b);

    TZkDetectionRegionItem* item = p.Items()->Add();
    EXPECT_TRUE(item->NeedResizeArea());
    item->SetGUIDFrom(GUIDToStringA(kPeerA));
    item->SetPixelColorThreshold(20);
    // An item can be looked up while the common settings are in force; only its values are held
    // back, so the detector still shows 8.
    EXPECT_EQ(p.GetProperty(kPeerA), item);
    EXPECT_EQ(p.GetProperty(kPeerB), nullptr);
    EXPECT_EQ(item->GetDisplayName(), GUIDToStringA(kPeerA));
    EXPECT_EQ(a->FPixelColorThreshold.load(), 8) << "the common settings apply";

    p.SetUseGlobalParams(false);
    EXPECT_EQ(a->FPixelColorThreshold.load(), 20);
    EXPECT_EQ(b->FPixelColorThreshold.load(), 8);

    // Every change of the items re-applies the settings to every peer's detector.
    b->FPixelColorThreshold = 99;
    item->SetPixelColorThreshold(30);
    EXPECT_EQ(a->FPixelColorThreshold.load(), 30);
    EXPECT_EQ(b->FPixelColorThreshold.load(), 8);
    b->FPixelColorThreshold = 99;
    // The new item names no peer; adding it is still a change that applies the settings again.
    p.Items()->Add();
    EXPECT_EQ(b->FPixelColorThreshold.load(), 8);
    // Index 0 is the item of kPeerA. It is gone after this call, so the pointer item must not be
    // used any more.
    p.Items()->Delete(0);
    EXPECT_EQ(a->FPixelColorThreshold.load(), 8) << "removed item no longer applies";

    // A detector made later for a peer with an item gets the item's settings (not SearchRegion).
    TZkMultiMotionDetectorProperties q(nullptr);
    q.SetUseGlobalParams(false);
    TZkDetectionRegionItem* qi = q.Items()->Add();
    qi->SetGUIDFrom(GUIDToStringA(kPeerB));
    qi->SetMinChangeAreaSize(40);
    qi->SetChangedAreaProcessingMode(zkcapmOriginalSize);
    TZkMotionDetector* qb = q.GetMotionDetector(kPeerB);
    EXPECT_EQ(qb->FMinChangeAreaSize.load(), 40);
    EXPECT_EQ(qb->ChangedAreaProcessingMode(), zkcapmOriginalSize);
}

TEST(MotionDetectorSettings, CollectionCopiesAndLists) {
    TZkMultiMotionDetectorProperties p(nullptr);
    // kPeerB goes in first although kPeerA sorts before it, so the list below shows that the order
    // of adding is kept.
    for (const TGUID& g : {kPeerB, kPeerA}) p.Items()->Add()->SetGUIDFrom(GUIDToStringA(g));
    TStringList list;
    // AssignTo must replace the content: if this entry survived, the count would be 3.
    list.Add("stale");
    p.Items()->AssignTo(list);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Strings(0), GUIDToStringA(kPeerB));
    EXPECT_EQ(list.Strings(1), GUIDToStringA(kPeerA));

    // Assign copies settings and items; detectors are made again, and one still held by a
    // detecting thread stays usable.
    p.Items()->Items(1)->SetSearchRegion(true);
    p.SetUseGlobalParams(false);
    p.SetPixelColorThresholdR(1);
    TZkMultiMotionDetectorProperties q(nullptr);
    // This share keeps the detector alive when Assign takes it out of q.
    std::shared_ptr<TZkMotionDetector> held = q.ShareMotionDetector(GUIDToStringA(kPeerA));
    q.Assign(&p);
    EXPECT_FALSE(q.UseGlobalParams());
    EXPECT_EQ(q.PixelColorThresholdR(), 1);
    ASSERT_EQ(q.Items()->Count(), 2);
    EXPECT_TRUE(q.Items()->Items(1)->SearchRegion());
    // As held still exists, a new detector cannot have been given the same address, so unequal
    // pointers do prove a new object.
    EXPECT_NE(q.ShareMotionDetector(GUIDToStringA(kPeerA)), held);
    auto f = Frame(32, 32);
    EXPECT_EQ(Detect(*held, *f, *f), 0);

    // A copied item counts for the detection decision at once.
    EXPECT_NE(q.PreparePeerDetection(kPeerA).Detector, nullptr);
    // A null collection is ignored and does not empty the list.
    q.SetItems(nullptr);
    EXPECT_EQ(q.Items()->Count(), 2);
}

TEST(MotionDetectorSettings, PeerDetectionDecision) {
    struct Case {
        bool Global, HasItem, CommonSearch, ItemSearch, Runs;
    };
    // With global parameters the common flag decides, whether the peer has an item or not. Without
    // them the item's flag decides, and the common one only steps in for a peer without an item.
    // In {false, true, true, false} the item's false beats the common true, so nothing runs.
    const Case cases[] = {
        {true, false, true, false, true},    {true, true, true, false, true},   {true, true, false, true, false},
        {false, true, false, true, true},    {false, true, true, false, false}, {false, false, true, false, true},
        {false, false, false, false, false},
    };
    for (const Case& c : cases) {
        TZkMultiMotionDetectorProperties p(nullptr);
        p.SetUseGlobalParams(c.Global);
        p.SetSearchRegion(c.CommonSearch);
        if (c.HasItem) {
            TZkDetectionRegionItem* item = p.Items()->Add();
            item->SetGUIDFrom(GUIDToStringA(kPeerA));
            item->SetSearchRegion(c.ItemSearch);
            item->SetTestMode(zkstmRectangles);
        }
        const auto peer = p.PreparePeerDetection(kPeerA);
        EXPECT_EQ(peer.Detector != nullptr, c.Runs) << c.Global << c.HasItem << c.CommonSearch << c.ItemSearch;
        if (!c.Runs) continue;
        EXPECT_EQ(peer.HasItem, c.HasItem);
        // The item's test mode is passed on even while global parameters are in force, as the
        // second case shows; without an item it is none.
        EXPECT_EQ(peer.ItemTestMode, c.HasItem ? zkstmRectangles : zkstmNone);
        EXPECT_EQ(peer.Detector.get(), p.GetMotionDetector(kPeerA));
        if (c.HasItem) {
            // A new item starts with this flag raised. Preparing the detection takes it down, so
            // one request does not resize again and again.
            EXPECT_FALSE(p.GetProperty(kPeerA)->NeedResizeArea()) << "handed to the detector";
        }
    }
}

TEST(MotionDetectorSettings, PeerDetectorsBeyondTheCapGoLeastRecentlyUsedFirst) {
    // 300 peers one tick apart; peer 0 detects every tenth tick, peer 1 only once, peer 2's
    // detection is still running (its detector held). Nobody asked for a raw pointer.
    test::FakeClock clock;
    TZkMultiMotionDetectorProperties p(nullptr);
    p.SetSearchRegion(true);
    // Peers differ in D1 alone, which makes each number a distinct key.
    auto peer = [](uint32_t N) {
        TGUID g{};
        g.D1 = N;
        g.D2 = 0xCA;
        return g;
    };
    // The weak pointers watch whether a detector still exists without keeping it alive. The shared
    // one below does keep its detector, as a detection in progress would.
    std::weak_ptr<TZkMotionDetector> busy = p.PreparePeerDetection(peer(0)).Detector;
    std::weak_ptr<TZkMotionDetector> once = p.PreparePeerDetection(peer(1)).Detector;
    std::shared_ptr<TZkMotionDetector> running = p.PreparePeerDetection(peer(2)).Detector;
    for (uint32_t i = 3; i < 300; ++i) {
        clock.Advance(1);
        ASSERT_TRUE(p.PreparePeerDetection(peer(i)).Detector);
        if (i % 10 == 0) p.PreparePeerDetection(peer(0));
        // Checked after each newcomer, so the list may not run over the cap even for one step.
        ASSERT_LE(p.DetectorCount(), ZK_MAX_PEER_DETECTORS);
    }
    EXPECT_EQ(p.DetectorCount(), ZK_MAX_PEER_DETECTORS);
    EXPECT_TRUE(once.expired()) << "the least recently used goes first";
    ASSERT_FALSE(busy.expired()) << "a peer that keeps detecting keeps its detector";
    EXPECT_EQ(p.PreparePeerDetection(peer(0)).Detector, busy.lock());
    EXPECT_EQ(p.PreparePeerDetection(peer(2)).Detector, running) << "a held detector stays its peer's";

    // After the time-out only what is held (and the newcomer) is listed.
    clock.Advance(ZK_PEER_DETECTOR_IDLE_MS + 1);
    // Adding this peer clears out what has been idle too long. Peer 2 stays because running holds
    // its detector, which with the newcomer makes two.
    TZkMotionDetector* asked = p.GetMotionDetector(peer(500));
    EXPECT_EQ(p.DetectorCount(), 2u);
    clock.Advance(ZK_PEER_DETECTOR_IDLE_MS + 1);
    // From here nothing holds peer 2's detector, so the next newcomer pushes it out. Peer 500 was
    // idle just as long but stays, as its raw pointer was handed out and a caller may still use
    // it.
    running.reset();
    p.PreparePeerDetection(peer(501));
    EXPECT_EQ(p.DetectorCount(), 2u) << "the one asked for and the newcomer";
    EXPECT_EQ(p.GetMotionDetector(peer(500)), asked);
}

TEST(MotionDetectorSettings, SettingsChangeWhileAThreadDetects) {
    // The main thread reassigns and edits the receiver's settings while a detecting thread
    // fetches and runs the peer's detector; nothing may be used after it was freed.
    TZkMultiMotionDetectorProperties p(nullptr);
    p.SetSearchRegion(true);
    TZkMultiMotionDetectorProperties other(nullptr);
    // Assign copies this flag into p; left unset, it would switch off the detections that run on
    // the common settings.
    other.SetSearchRegion(true);
    other.SetChangedAreaProcessingMode(zkcapmOriginalSize);
    std::atomic<bool> stop{false};
    std::atomic<int> detections{0};
    std::thread detecting([&] {
        auto a = Frame(64, 48, 10);
        auto b = Frame(64, 48, 90);
        // The pass limit ends the thread even if the stop flag is never seen.
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            // Held for one pass only: it keeps the detector alive if the main thread drops it
            // meanwhile, and asking again picks up the one made after an Assign.
            auto peer = p.PreparePeerDetection(kPeerA);
            if (!peer.Detector) continue;
            std::unique_ptr<TZkMBitmap> test;
            // The frames alternate between grey 10 and 90. A difference of 80 lies far above the
            // thresholds of 0 to 9 set by the main thread, so a change of frame gives the detector
            // real regions to work on.
            const int32_t n = peer.Detector->DetectChanges(i % 2 ? *a : *b, peer.Detector->oImg, test);
            ZkUpdateReferenceImage(*peer.Detector, i % 2 ? *a : *b, n, peer.ItemTestMode != zkstmNone);
            detections.fetch_add(1);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
        // This replaces the items and drops the detectors, possibly in the middle of a detection;
        // it is the step the shared ownership has to withstand.
        p.Assign(&other);
        p.SetUseGlobalParams(i % 2 == 0);
        TZkDetectionRegionItem* item = p.Items()->Add();
        item->SetGUIDFrom(GUIDToStringA(kPeerA));
        item->SetSearchRegion(true);
        item->SetChangedAreaProcessingMode(i % 3 ? zkcapmAuto : zkcapmOriginalSize);
        item->SetTestMode(i % 4 ? zkstmNone : zkstmRectangles);
        p.SetPixelColorThreshold(i % 10);
        if (p.Items()->Count() > 3) p.Items()->Delete(0);
        // Let the detecting thread through now and then.
        for (int spin = 0; spin < 1000 && detections.load() <= i; ++spin) std::this_thread::yield();
    }
    stop = true;
    // The thread works on p, stop and detections by reference, so it has to end before they go out
    // of scope; destroying a std::thread that was not joined would also end the program.
    detecting.join();
    EXPECT_GT(detections.load(), 0);
}

}  // namespace
}  // namespace orbusta
