// The viewer control: frames delivered on a source thread appear in the painted canvas,
// placed by each view mode; the GUID filter, the one-frame-in-flight rule and its release
// when no paint can come; stream begin and end; sources and views freed while frames flow;
// the render-mode fallback; and the painted control as a PNG file ImageMagick reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/MZkCamera.h"
#include "camera/MZkThreads.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/Controls.h"
#include "platform/vcl/PngImage.h"
#include "support/MainLoop.h"
#include "viewers/MZkCamView.h"
#include "viewers/MZkCamViewPainter.h"

using namespace orbusta;
using orbusta::test::PumpUntil;

namespace {

// TColor keeps red in the low byte and blue in the high one, so kRed is 0x0000FF and kBlue is
// 0xFF0000. The pixel checks below compare these constants with what GetPixelColor returns.
constexpr TColor kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kWhite = 0xFFFFFF;

// A frame of W x H in four coloured quadrants: red, green / blue, white.
std::unique_ptr<TZkMBitmap> QuadrantFrame(int32_t W, int32_t H) {
    // The halves are integer divisions and neighbouring rectangles share their edges, so the four
    // fills leave no gap. At 80 x 60 the split is at x = 40 and y = 30; with an odd size the right
    // and bottom quadrants get the extra pixel.
    auto f = std::make_unique<TZkMBitmap>(W, H);
    f->FillRect(Rect(0, 0, W / 2, H / 2), kRed);
    f->FillRect(Rect(W / 2, 0, W, H / 2), kGreen);
    f->FillRect(Rect(0, H / 2, W / 2, H), kBlue);
    f->FillRect(Rect(W / 2, H / 2, W, H), kWhite);
    return f;
}

std::unique_ptr<TZkMBitmap> PlainFrame(int32_t W, int32_t H, TColor C) {
    auto f = std::make_unique<TZkMBitmap>(W, H);
    f->FillRect(f->ClientRect(), C);
    return f;
}

// A video source that delivers frames to its views the way a camera does: every delivery
// and every registry change under one display lock, views in registration order, views
// showing a full-screen copy skipped. It can feed frames from a thread of its own.
class TTestVideoSource : public TZkVideoSource {
public:
    explicit TTestVideoSource(TComponent* AOwner = nullptr) : TZkVideoSource(AOwner) {}
    // The feeder thread uses this object's lock and counters, so it has to be joined before they
    // are destroyed. Destroying a std::thread that is still joinable would also terminate the
    // program.
    ~TTestVideoSource() override { StopFeeding(); }

    // Only sets the inherited flag; it neither stops the feeder nor waits for it. SetAbortFlag
    // lets a test clear the flag again and go on with the same source.
    void Abort() override { FAbort.store(true); }
    void SetAbortFlag(bool Value) { FAbort.store(Value); }

    void RegisterCamView(TComponent* View) override {
        // A registration from another thread waits here until the loop in Deliver is done, so that
        // loop does not see the list change under it. The mutex is recursive because a view may
        // change its link on the thread that is delivering to it.
        std::lock_guard<std::recursive_mutex> lock(FDisplay);
        TZkVideoSource::RegisterCamView(View);
    }
    void UnRegisterCamView(TComponent* View) override {
        // Once this lock is held, no other thread is inside Deliver. A view that unregisters
        // before it is freed is therefore not called by a later delivery.
        std::lock_guard<std::recursive_mutex> lock(FDisplay);
        TZkVideoSource::UnRegisterCamView(View);
    }

    void Deliver(TZkMBitmap& Frame, const TGUID& GUID = TGUID{}, uint16_t Index = 0, bool IsCamera = true) {
        // The views are called on the caller's thread, with the lock held for the whole round. The
        // default arguments describe a camera frame, which passes a view's GUID filter whatever
        // that filter holds.
        std::lock_guard<std::recursive_mutex> lock(FDisplay);
        for (TComponent* c : CamViews())
            if (auto* v = dynamic_cast<IZkCamViewer*>(c); v != nullptr && !v->ViewerFullScreen())
                v->ViewerGetImageBMP(this, &Frame, GUID, Index, IsCamera);
        // Counts finished rounds, not accepted frames: it rises even when each view dropped the
        // frame or none is registered. Use the view's image count to learn what was taken.
        ++FDelivered;
    }
    void BeginStream() {
        // Takes no display lock, unlike Deliver, so call it while no other thread registers or
        // unregisters views. Full-screen views are told as well, since only frames are withheld
        // from them.
        for (TComponent* c : CamViews())
            if (auto* v = dynamic_cast<IZkCamViewer*>(c)) v->ViewerBeginVideoStream(this);
    }
    void DoneStream(int32_t Status) {
        for (TComponent* c : CamViews())
            if (auto* v = dynamic_cast<IZkCamViewer*>(c)) v->ViewerDoneVideoStream(this, Status);
    }

    // Delivers frames of alternating colours from a worker thread until stopped (at most
    // MaxFrames, one every millisecond or so).
    void StartFeeding(int32_t W, int32_t H, int MaxFrames = 100000) {
        // The flag is cleared before the thread starts, so a source can be fed again after
        // StopFeeding. A running feeder must be stopped first, because assigning to a joinable
        // std::thread terminates the program.
        FStop.store(false);
        // The sizes are captured by value because StartFeeding returns while the thread runs. Both
        // frames belong to the thread and live until its loop ends.
        FFeeder = std::thread([this, W, H, MaxFrames] {
            auto a = PlainFrame(W, H, kRed), b = PlainFrame(W, H, kBlue);
            // Even rounds send the red frame and odd rounds the blue one. The flag is read on each
            // turn, so a stop waits for at most the delivery and the sleep in progress.
            for (int i = 0; i < MaxFrames && !FStop.load(); ++i) {
                Deliver(i % 2 == 0 ? *a : *b);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    void StopFeeding() {
        // The flag must be set before the join, or the join would last until MaxFrames is reached.
        // The joinable test makes a second call, or one without a feeder, do nothing. Don't call
        // this while holding FDisplay: the feeder could be waiting for that lock and would then
        // never end.
        FStop.store(true);
        if (FFeeder.joinable()) FFeeder.join();
    }
    int Delivered() const { return FDelivered.load(); }

private:
    std::recursive_mutex FDisplay;
    std::thread FFeeder;
    // Both values are atomic because the test thread writes or reads them while the feeder runs,
    // without taking FDisplay.
    std::atomic<bool> FStop{false};
    std::atomic<int> FDelivered{0};
};

// A window with a viewer in it (the host owns the view) and a source linked to the view.
class ViewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<TWinControl>();
        host->SetBounds(0, 0, 400, 300);
        // The window handle is made before any frame comes, because a view without a window drops
        // its frames. The source is linked last, when both ends of the link exist.
        host->HandleNeeded();
        view = new TZkCamView(host.get());
        source = std::make_unique<TTestVideoSource>();
        view->SetVideoSource(source.get());
    }
    void TearDown() override {
        // The source goes first, which unlinks the view while it still exists; the host then frees
        // the view it owns. A test may have reset the source already, and then the first reset
        // does nothing.
        source.reset();
        host.reset();
    }

    // Returns how many frames the view has accepted, not how many were offered, so a dropped frame
    // leaves it unchanged. Tests compare it before and after a delivery to tell the two apart.
    int32_t ImageCount() {
        bool has;
        int32_t count, w, h, waiting;
        view->GetLastImageInfo(has, count, w, h, waiting);
        return count;
    }
    // A value above zero means that an accepted frame has neither been painted nor released yet.
    // Until it falls to zero the view drops new frames.
    int32_t Waiting() {
        bool has;
        int32_t count, w, h, waiting;
        view->GetLastImageInfo(has, count, w, h, waiting);
        return waiting;
    }
    // Pumps until the view has painted again and no frame waits for a paint.
    bool PaintSettles(int64_t After) {
        // The three conditions cover different things: a higher paint count shows that a paint
        // ran, a zero wait count that the frame was consumed, and an empty update rectangle that
        // no repaint is pending. Passing PaintCount() - 1 satisfies the first at once, so the call
        // then waits only for the view to become quiet.
        return PumpUntil(
            [&] { return view->PaintCount() > After && Waiting() == 0 && IsRectEmpty(view->UpdateRect()); });
    }
    // Delivers on a thread of its own, as a camera's worker does.
    void DeliverFromThread(TZkMBitmap& Frame) {
        // The join means that the view has already taken or dropped the frame on return, and it
        // keeps the captured reference valid. Nothing is painted yet, since paints run when the
        // test thread pumps its messages.
        std::thread([&] { source->Deliver(Frame); }).join();
    }
    // Reads the result of the last paint, so pump first. Coordinates are the view's own, caption
    // included: with a band of 20 the picture area starts at y = 20.
    TColor Pixel(int32_t X, int32_t Y) { return view->Surface().GetPixelColor(X, Y); }

    std::unique_ptr<TWinControl> host;
    TZkCamView* view = nullptr;  // owned by host
    std::unique_ptr<TTestVideoSource> source;
};

// Output is discarded and only the exit status counts. Tests that need the tool are skipped on a
// machine without it instead of failing.
bool HaveImageMagick() { return std::system("convert -version >/dev/null 2>&1") == 0; }

std::string RunCommand(const std::string& Command) {
    std::string out;
    // If the command cannot be started the result is an empty string, which then fails the
    // caller's comparison. Longer output is put together from pieces of up to 255 characters;
    // error output is not captured.
    if (FILE* p = popen(Command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
        pclose(p);
    }
    return out;
}

// A recording painter: which operations the view called, and whether its data starts.
class TFakePainterData : public TZkCamViewPainterData {
public:
    // InitOk decides whether the view may go on with this painter or has to fall back to software.
    // AnySize set to false makes the view scale frames to power-of-two sizes when it takes them
    // in.
    TFakePainterData(bool InitOk, bool AnySize) : FInitOk(InitOk), FAnySize(AnySize) {}
    bool SupportsAnyBitmapSize() override { return FAnySize; }
    bool Init(TComponent*, HDC, TZkMFrameScaleQuality) override { return FInitOk; }

private:
    bool FInitOk, FAnySize;
};

class TFakePainter : public TZkCamViewPainter {
public:
    // The painter hands InitOk and AnySize on to the data it creates. A painter that is meant to
    // fail still returns a data object, so the failure shows only when the view calls Init.
    TFakePainter(bool InitOk, bool FullWindow, bool AnySize)
        : FInitOk(InitOk), FFullWindow(FullWindow), FAnySize(AnySize) {}
    bool IsFullWindowPainter() override { return FFullWindow; }
    std::unique_ptr<TZkCamViewPainterData> CreateData(bool) override {
        return std::make_unique<TFakePainterData>(FInitOk, FAnySize);
    }
    std::unique_ptr<TZkCamViewPainterData> CreateDataMultiView() override {
        return std::make_unique<TFakePainterData>(FInitOk, FAnySize);
    }
    // Nothing is drawn here; the count alone shows that the view chose the full-window path.
    // DrawVideoFrame counts the other path, where the view paints the control and asks only for
    // the picture.
    void Draw(TZkCamView*, TZkCamViewPainterData*) override { ++FullDraws; }
    void DrawVideoFrame(HDC, const TRect& R, TZkCamView*, TZkCamViewPainterData*) override {
        ++FrameDraws;
        LastFrameRect = R;
    }
    int FullDraws = 0, FrameDraws = 0;
    TRect LastFrameRect;

private:
    bool FInitOk, FFullWindow, FAnySize;
};

// Installs a painter in the OpenGL slot for one test.
class PainterSlot {
public:
    // The slot is a global pointer that does not own the painter. Declare the painter before the
    // slot and the view after it: destruction runs in reverse, so the view goes while its painter
    // is still installed and alive.
    explicit PainterSlot(TZkCamViewPainter* Painter) { ZkCamViewPainterOpenGL = Painter; }
    ~PainterSlot() { ZkCamViewPainterOpenGL = nullptr; }
};

}  // namespace

// ---- geometry -------------------------------------------------------------------------

TEST_F(ViewFixture, VideoRectanglesFollowTheViewModes) {
    struct Case {
        TZkCamViewMode Mode;
        TRect Area;
        int32_t W, H;
        TRect Expected;
    };
    // Results are not clipped, so a picture larger than its area gets negative edges. Cropping 640
    // x 480 into 320 x 100 needs a height of 320 * 480 / 640 = 240, hence a top of (100 - 240) / 2
    // = -70 and a bottom of 170. Fitting 400 x 100 into 200 x 200 at y = 20 gives 200 x 50, with
    // its top at 20 + (200 - 50) / 2 = 95.
    const Case cases[] = {
        // Fit: the frame's aspect inside the area; 93.5 rounds to 94 (halves to even).
        {vvmAspect, Rect(0, 0, 320, 100), 640, 480, Rect(94, 0, 227, 100)},
        {vvmAspect, Rect(0, 20, 200, 220), 400, 100, Rect(0, 95, 200, 145)},
        // Fill and crop: the frame covers the area, the overflow is cut.
        {vvmCut, Rect(0, 0, 320, 100), 640, 480, Rect(0, -70, 320, 170)},
        {vvmCut, Rect(0, 0, 100, 100), 400, 100, Rect(-150, 0, 250, 100)},
        {vvmNormal, Rect(5, 25, 300, 200), 64, 48, Rect(5, 25, 69, 73)},
        {vvmCenter, Rect(0, 20, 200, 120), 64, 48, Rect(68, 46, 132, 94)},
        {vvmCenter, Rect(0, 0, 100, 100), 300, 200, Rect(-100, -50, 200, 150)},
        {vvmStretch, Rect(0, 20, 200, 120), 64, 48, Rect(0, 20, 200, 120)},
        // Without a frame size or an area, the area itself.
        {vvmAspect, Rect(0, 0, 320, 100), 0, 480, Rect(0, 0, 320, 100)},
        {vvmCut, Rect(0, 0, 0, 100), 640, 480, Rect(0, 0, 0, 100)},
    };
    for (const Case& c : cases) {
        // GetVideoRect works from the view mode and its arguments, so this test needs neither a
        // frame nor a paint.
        view->SetViewMode(c.Mode);
        EXPECT_EQ(view->GetVideoRect(c.Area, c.W, c.H), c.Expected)
            << "mode " << int(c.Mode) << ", frame " << c.W << "x" << c.H;
    }
}

TEST_F(ViewFixture, CaptionBandAndClientAreaFollowResolutionAndSettings) {
    view->SetBounds(0, 0, 200, 150);
    EXPECT_EQ(view->CaptionRect(), Rect(0, 0, 200, 20));
    EXPECT_EQ(view->ClientArea(), Rect(0, 20, 200, 150));
    view->SetCaptionHeight(4);  // at least 10
    EXPECT_EQ(view->CaptionHeight(), 10);
    view->SetCaptionHeight(20);
    // 144 dpi is 1.5 times 96, so the band of 20 becomes 30 pixels. The view's own bounds stay 200
    // x 150, as the client area check without a caption shows.
    host->ScaleForPPI(144);  // the band is given at 96 dpi
    EXPECT_EQ(view->CaptionRect().Bottom, 30);
    view->SetShowCaption(false);
    EXPECT_EQ(view->ClientArea(), Rect(0, 0, 200, 150));
    view->SetShowCaption(true);
    // The scaled band of 30 is now taller than the control: 12 - 30 would be -18, and the height
    // stops at 0.
    view->SetBounds(0, 0, 200, 12);
    EXPECT_EQ(view->ClientAreaHeight(), 0) << "never negative";
}

// ---- frames into the painted canvas ---------------------------------------------------

TEST_F(ViewFixture, FramesFromASourceThreadArePaintedAsEachModePlacesThem) {
    view->SetBounds(0, 0, 200, 140);  // client area 200 x 120 below the caption
    // Without the frame line, the corner pixel read below shows either the picture or the view's
    // own colour.
    view->SetShowFrameRect(false);
    auto frame = QuadrantFrame(80, 60);
    struct Case {
        TZkCamViewMode Mode;
        TRect Frame;       // where the frame lands
        bool BandsAround;  // the view's colour shows beside it
    };
    // The 80 x 60 frame goes into 200 x 120 at y = 20. Fitted it is doubled to 160 x 120, leaving
    // 20 pixels at each side. Cropped it grows 2.5 times to 200 x 150, so its top is 20 + (120 -
    // 150) / 2 = 5. Centred it keeps its size, at x = (200 - 80) / 2 = 60 and y = 20 + (120 - 60)
    // / 2 = 50.
    const Case cases[] = {
        {vvmAspect, Rect(20, 20, 180, 140), true}, {vvmStretch, Rect(0, 20, 200, 140), false},
        {vvmNormal, Rect(0, 20, 80, 80), true},    {vvmCenter, Rect(60, 50, 140, 110), true},
        {vvmCut, Rect(0, 5, 200, 155), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.Mode));
        view->SetViewMode(c.Mode);
        // The mode change may have asked for a repaint of its own. That one cannot pass for the
        // frame's paint, because PaintSettles also waits until no frame is left waiting.
        const int64_t before = view->PaintCount();
        DeliverFromThread(*frame);
        ASSERT_TRUE(PaintSettles(before));
        EXPECT_EQ(view->FrameRect(), c.Frame);
        // The middle of each quadrant, clipped to the client area.
        const TRect f = c.Frame;
        const TRect client = view->ClientArea();
        auto at = [&](int qx, int qy) {
            // A quadrant's middle lies at one or three quarters of the frame's size. The fitted
            // frame starts at x = 20 and is 160 wide, which gives 20 + 160 / 4 = 60 and 20 + 3 *
            // 160 / 4 = 140.
            int32_t x = f.Left + (2 * qx + 1) * f.Width() / 4, y = f.Top + (2 * qy + 1) * f.Height() / 4;
            // The clamp keeps samples inside the client area, off its outermost pixels, when a
            // frame overhangs it. The cropped frame's rows, 42 and 117, lie inside as they are.
            x = std::clamp(x, client.Left + 1, client.Right - 2);
            y = std::clamp(y, client.Top + 1, client.Bottom - 2);
            return Pixel(x, y);
        };
        EXPECT_EQ(at(0, 0), kRed);
        EXPECT_EQ(at(1, 0), kGreen);
        EXPECT_EQ(at(0, 1), kBlue);
        EXPECT_EQ(at(1, 1), kWhite);
        // The pixel is the client area's last one, (199, 139). The fitted frame ends before x =
        // 180, so the background shows there, while the stretched and cropped frames cover it with
        // their white quadrant.
        if (c.BandsAround) {
            EXPECT_EQ(Pixel(client.Right - 1, client.Bottom - 1), TZkCamView::kDefaultColor);
        } else {
            EXPECT_NE(Pixel(client.Right - 1, client.Bottom - 1), TZkCamView::kDefaultColor);
        }
        EXPECT_EQ(Pixel(100, 2), TZkCamView::kDefaultCaptionColor) << "the caption band stays on top";
    }
    EXPECT_GE(view->FPS(), 0.0);
}

TEST_F(ViewFixture, ThePaintedControlIsAPngThatImageMagickReads) {
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
    // The caption takes 20 of the 140 rows, so the client area is exactly the frame's 160 x 120
    // and the picture is not scaled. The quadrant centres (40, 30) and (120, 90) are then found 20
    // rows lower, at (40, 50) and (120, 110).
    view->SetBounds(0, 0, 160, 140);
    view->SetTitle("Cam1");
    auto frame = QuadrantFrame(160, 120);
    const int64_t before = view->PaintCount();
    DeliverFromThread(*frame);
    ASSERT_TRUE(PaintSettles(before));

    TBitmap rgb;
    rgb.Assign(&view->Surface());
    // With 24 bits there is no alpha channel, so ImageMagick prints colours as srgb(...) and not
    // srgba(...). The conversion is done on a separate bitmap, which leaves the view's surface in
    // its own format.
    rgb.SetPixelFormat(pf24bit);
    TPngImage png;
    png.Assign(&rgb);
    const std::string path = testing::TempDir() + "viewer_paint_test.png";
    png.SaveToFile(path);
    EXPECT_EQ(RunCommand("identify -format '%m %wx%h' " + path), "PNG 160x140");
    // The red quadrant sits at the top left of the client area, the white one bottom right.
    EXPECT_EQ(RunCommand("convert " + path + " -format '%[pixel:p{40,50}]' info:"), "srgb(255,0,0)");
    EXPECT_EQ(RunCommand("convert " + path + " -format '%[pixel:p{120,110}]' info:"), "srgb(255,255,255)");
    std::remove(path.c_str());
}

TEST_F(ViewFixture, WithoutAFrameTheClientAreaShowsNoVideoCentred) {
    view->SetBounds(0, 0, 240, 140);
    view->SetShowFrameRect(false);
    const int64_t before = view->PaintCount();
    // No frame was delivered, so nothing else would cause a paint here. The wait count is zero
    // from the start and the test waits for this repaint alone.
    view->Invalidate();
    ASSERT_TRUE(PaintSettles(before));
    const TRect client = view->ClientArea();
    // The box of inked pixels starts inside out, so the first one found sets all four edges. If
    // the text drew nothing, maxX stays -1 and the assertion after the loop stops the test.
    int32_t minX = INT32_MAX, maxX = -1, minY = INT32_MAX, maxY = -1;
    for (int32_t y = client.Top; y < client.Bottom; ++y)
        for (int32_t x = client.Left; x < client.Right; ++x)
            if (Pixel(x, y) != TZkCamView::kDefaultColor) {
                minX = std::min(minX, x), maxX = std::max(maxX, x);
                minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
    ASSERT_GE(maxX, 0) << "the no-video text has ink";
    // The client area runs from (0, 20) to (240, 140), so its centre is (120, 80). The tolerances
    // allow for glyphs whose ink does not fill their text box evenly.
    EXPECT_NEAR((minX + maxX) / 2.0, (client.Left + client.Right) / 2.0, 3.0);
    EXPECT_NEAR((minY + maxY) / 2.0, (client.Top + client.Bottom) / 2.0, 4.0);
    EXPECT_LT(maxX - minX, 100) << "one short line of text";
}

// ---- the intake's rules ---------------------------------------------------------------

TEST_F(ViewFixture, TheGuidFilterDecidesWhichStreamsShow) {
    const TGUID sender = StringToGUIDA("{0B7E4A16-3C2D-4E5F-8A9B-1C2D3E4F5A6B}");
    const TGUID other = StringToGUIDA("{11111111-2222-4333-8444-555555555555}");
    const std::string senderText = GUIDToStringA(sender);
    struct Case {
        const char* Name;
        bool AllowEmpty;
        std::string From;
        uint16_t IndexFrom;
        TGUID Guid;
        uint16_t Index;
        bool IsCamera;
        bool Accepted;
    };
    // With the filter on, both stream and index must match: the right GUID with index 0 is refused
    // when index 2 is wanted. An empty filter text matches no receiver stream, although a camera
    // frame still gets through it.
    const Case cases[] = {
        {"filter off takes every stream", true, senderText, 1, other, 3, false, true},
        {"matching stream and index", false, senderText, 2, sender, 2, false, true},
        {"another stream", false, senderText, 2, other, 2, false, false},
        {"another index", false, senderText, 2, sender, 0, false, false},
        {"empty filter drops every receiver stream", false, "", 0, sender, 0, false, false},
        {"a camera bypasses the filter", false, "", 0, TGUID{}, 0, true, true},
    };
    auto frame = PlainFrame(32, 24, kGreen);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case takes a new view, so its image count starts at 0 and no earlier frame is
        // waiting. The fixture's own view is linked to the same source and gets these frames too,
        // but its counters are not read here.
        TZkCamView v(host.get());
        v.SetAllowEmptyGUID(c.AllowEmpty);
        v.SetGUIDFrom(c.From);
        v.SetIndexFrom(c.IndexFrom);
        v.ViewerGetImageBMP(source.get(), frame.get(), c.Guid, c.Index, c.IsCamera);  // not linked yet
        bool has;
        int32_t count, w, h, waiting;
        v.GetLastImageInfo(has, count, w, h, waiting);
        EXPECT_EQ(count, 0) << "a view without a source drops frames";
        v.SetVideoSource(source.get());
        source->Deliver(*frame, c.Guid, c.Index, c.IsCamera);
        v.GetLastImageInfo(has, count, w, h, waiting);
        EXPECT_EQ(count, c.Accepted ? 1 : 0);
        EXPECT_EQ(has, c.Accepted);
        v.SetVideoSource(nullptr);
    }
}

TEST_F(ViewFixture, OneFrameWaitsForItsPaintAndLaterOnesAreDropped) {
    auto first = PlainFrame(40, 30, kRed), second = PlainFrame(40, 30, kBlue), third = PlainFrame(40, 30, kGreen);
    // Both deliveries run on the test thread with no pumping between them. The first frame is
    // therefore certainly still waiting when the second arrives.
    source->Deliver(*first);
    source->Deliver(*second);
    EXPECT_EQ(ImageCount(), 1) << "the second frame came before the first was painted";
    EXPECT_EQ(view->GetLastFrame()->Data()[0], first->Data()[0]) << "the first one is kept";
    const int64_t before = view->PaintCount();
    ASSERT_TRUE(PaintSettles(before));
    source->Deliver(*third);
    EXPECT_EQ(ImageCount(), 2);

    // Dropped while the source aborts, with no window, or while the view is frameless.
    ASSERT_TRUE(PaintSettles(view->PaintCount()));
    // The third frame has been painted by now. If it were still waiting, the view would refuse the
    // next frame for that reason and the abort check would prove nothing.
    source->SetAbortFlag(true);
    source->Deliver(*first);
    EXPECT_EQ(ImageCount(), 2);
    source->SetAbortFlag(false);
    // The abort flag is cleared first, so the missing window is the only remaining reason to drop
    // this frame.
    host->DestroyHandle();
    source->Deliver(*first);
    EXPECT_EQ(ImageCount(), 2);
    EXPECT_FALSE(view->ViewerHandleAllocated());
}

TEST_F(ViewFixture, AFrameWhosePaintCannotComeIsReplacedByTheNext) {
    struct Case {
        // Block puts the view in a state where it gets no paint, and Unblock undoes it for the
        // next case. A height of 20 is just the caption band, which leaves a client area of 0
        // rows.
        const char* Name;
        std::function<void(TZkCamView&)> Block;
        std::function<void(TZkCamView&)> Unblock;
    };
    const Case cases[] = {
        {"updates locked", [](TZkCamView& v) { v.LockUpdates(); }, [](TZkCamView& v) { v.UnlockUpdates(true); }},
        {"client area empty", [](TZkCamView& v) { v.SetBounds(0, 0, 120, 20); },
         [](TZkCamView& v) { v.SetBounds(0, 0, 120, 100); }},
        {"control hidden", [](TZkCamView& v) { v.SetVisible(false); }, [](TZkCamView& v) { v.SetVisible(true); }},
    };
    auto red = PlainFrame(40, 30, kRed), blue = PlainFrame(40, 30, kBlue);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        view->SetBounds(0, 0, 120, 100);
        ASSERT_TRUE(PaintSettles(view->PaintCount() - 1));
        // The count carries over from case to case, so each one measures from its own start. Two
        // more images at the end mean that the red frame was released without a paint and the blue
        // one could follow.
        const int32_t start = ImageCount();
        c.Block(*view);
        // Let whatever the change itself repaints happen first: from here on no paint comes.
        ASSERT_TRUE(PumpUntil([&] { return IsRectEmpty(view->UpdateRect()); }));
        DeliverFromThread(*red);
        // Whatever the main loop does with the frame's message, no paint happens ...
        ASSERT_TRUE(PumpUntil([&] { return Waiting() == 0; }, 2000)) << "the view froze on a frame it cannot paint";
        DeliverFromThread(*blue);
        EXPECT_EQ(ImageCount(), start + 2) << "... and the next frame is taken";
        c.Unblock(*view);
        const int64_t before = view->PaintCount();
        // The explicit repaint makes sure that a paint comes, whether or not lifting the block
        // asked for one. The pixel read after it, (60, 60), is the middle of the 120 x 80 client
        // area.
        view->Invalidate();
        ASSERT_TRUE(PaintSettles(before));
        EXPECT_EQ(Pixel(60, 60), kBlue) << "the newest frame shows once the view can paint";
    }
}

TEST_F(ViewFixture, AutoSizeFitsTheControlToTheFrameOnTheMainThread) {
    view->SetAutoSize(true);
    // The control takes the frame's 64 x 48 as its whole size, with no extra height for the
    // caption band. The frame comes from another thread, and the new size is awaited while this
    // thread pumps its messages.
    auto frame = PlainFrame(64, 48, kGreen);
    DeliverFromThread(*frame);
    ASSERT_TRUE(PumpUntil([&] { return view->Width() == 64 && view->Height() == 48; }));

    // A client-aligned view keeps its parent's size.
    view->SetAlign(alClient);
    EXPECT_EQ(view->BoundsRect(), Rect(0, 0, 400, 300));
    ASSERT_TRUE(PaintSettles(view->PaintCount() - 1));
    // This frame would make the view 100 x 80 if automatic sizing still applied. The wait for its
    // paint comes first, so that a resize would have had time to happen before the bounds are
    // compared.
    auto bigger = PlainFrame(100, 80, kRed);
    DeliverFromThread(*bigger);
    ASSERT_TRUE(PaintSettles(view->PaintCount()));
    EXPECT_EQ(view->BoundsRect(), Rect(0, 0, 400, 300));
}

// ---- streams and links ----------------------------------------------------------------

TEST_F(ViewFixture, StreamBeginClearsThePictureAndStreamEndShowsTheBackground) {
    view->SetBounds(0, 0, 160, 140);
    view->SetShowFrameRect(false);
    auto frame = PlainFrame(160, 120, kRed);
    int clears = 0;
    view->OnClearLastFrame = [&](TObject*) { ++clears; };

    // The clear event has already run when BeginStream returns, since the counter is checked with
    // no pumping between.
    source->BeginStream();
    EXPECT_EQ(clears, 1);
    EXPECT_FALSE(view->IsVideoPresent());
    DeliverFromThread(*frame);
    ASSERT_TRUE(PaintSettles(view->PaintCount()));
    EXPECT_EQ(Pixel(5, 30), kRed);
    EXPECT_TRUE(view->IsVideoPresent());

    // Ending the stream only changes what the next paint shows, so the pixel is read after a new
    // paint. The client area is as large as the frame, so (5, 30) was inside the picture before.
    source->DoneStream(0);
    const int64_t before = view->PaintCount();
    ASSERT_TRUE(PaintSettles(before));
    EXPECT_EQ(Pixel(5, 30), TZkCamView::kDefaultColor) << "the no-video background replaces the frame";

    // A new stream starts from a cleared (white) last frame.
    source->BeginStream();
    EXPECT_EQ(clears, 2);
    // A pixel is 32 bits wide, so this value has all four bytes at 255: white with full alpha.
    EXPECT_EQ(view->GetLastFrame()->Data()[0], 0xFFFFFFFFu);
    view->OnClearLastFrame = nullptr;  // the counter goes with this test
}

TEST_F(ViewFixture, TheSourceLinkRegistersAndFollowsFreedComponents) {
    ASSERT_EQ(source->CamViews().size(), 1u);
    TTestVideoSource second;
    // Moving the link takes the view out of the old source's list and puts it into the new one's,
    // so a view is not fed from both.
    view->SetVideoSource(&second);
    EXPECT_TRUE(source->CamViews().empty());
    EXPECT_EQ(second.CamViews().size(), 1u);
    view->SetVideoSource(&second);  // unchanged: nothing happens
    EXPECT_EQ(second.CamViews().size(), 1u);
    {
        TTestVideoSource gone;
        // The local source is destroyed at the closing brace while the view is still linked to it.
        // Linking to it also took the view out of the second source, which is why that list is
        // empty afterwards.
        view->SetVideoSource(&gone);
    }
    EXPECT_EQ(view->VideoSource(), nullptr) << "a freed source unlinks itself";
    EXPECT_TRUE(second.CamViews().empty());

    // The host owns this view too. Deleting it early takes it out of the host as well as the
    // source's list, so the host does not free it again in TearDown.
    auto* doomed = new TZkCamView(host.get());
    doomed->SetVideoSource(source.get());
    EXPECT_EQ(source->CamViews().size(), 1u);
    delete doomed;
    EXPECT_TRUE(source->CamViews().empty()) << "a freed view leaves the registry";
}

TEST_F(ViewFixture, SourcesAndViewsFreedWhileFramesFlow) {
    // The source goes first.
    source->StartFeeding(64, 48);
    ASSERT_TRUE(PumpUntil([&] { return view->PaintCount() > 3 && ImageCount() > 3; }));
    // The reset happens with the feeder at work. The source's destructor joins that thread first,
    // and only then does the base class part go and the view lose its link.
    source.reset();
    EXPECT_EQ(view->VideoSource(), nullptr);
    const int64_t before = view->PaintCount();
    view->Invalidate();
    ASSERT_TRUE(PaintSettles(before)) << "the view lives on after its source";

    // Then views go while a source feeds them.
    TTestVideoSource feeding;
    for (int round = 0; round < 3; ++round) {
        auto* v = new TZkCamView(host.get());
        v->SetVideoSource(&feeding);
        // The first view is linked before the feeder starts. The views of the later two rounds
        // join and leave a source that is already delivering, which is the harder case.
        if (round == 0) feeding.StartFeeding(64, 48);
        // At least six more deliveries must finish while the new view is linked, so it is deleted
        // with frames flowing. The delete can meet a delivery in progress and has to wait for it
        // in UnRegisterCamView.
        const int delivered = feeding.Delivered();
        ASSERT_TRUE(PumpUntil([&] { return feeding.Delivered() > delivered + 5; }));
        delete v;
    }
    feeding.StopFeeding();
}

TEST_F(ViewFixture, PaintEventsRunWithoutTheFrameLock) {
    auto frame = PlainFrame(40, 30, kGreen);
    bool intakeFinished = false;
    TBitmap* seen = nullptr;
    TColor seenColor = clNone;
    view->OnPaint = [&](TObject*, TBitmap* Frame, TCanvas*, bool&) {
        // Only the first event is examined, and later paints return at once. Otherwise each
        // repaint would start another delivery and overwrite what was recorded.
        if (seen != nullptr) return;
        seen = Frame;
        // The colour is read during the event, because a later frame could change the bitmap that
        // the stored pointer refers to.
        seenColor = Frame->GetPixelColor(3, 3);
        // A delivery from another thread during the event must not wait for the paint.
        auto done = std::async(std::launch::async, [&] {
            TZkMBitmap other(40, 30);
            view->ViewerGetImageBMP(source.get(), &other, TGUID{}, 0, true);
        });
        // If the view held its frame lock while calling the event, the other thread would be stuck
        // in the intake and this wait would end after two seconds with false. The future from
        // std::async also waits for its task when it is destroyed, so the captured references stay
        // valid.
        intakeFinished = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    };
    DeliverFromThread(*frame);
    ASSERT_TRUE(PumpUntil([&] { return seen != nullptr; }));
    EXPECT_TRUE(intakeFinished);
    EXPECT_EQ(seen->Width(), 40);
    EXPECT_EQ(seenColor, kGreen) << "the event sees the frame";

    // An application that draws the frame itself.
    view->OnPaint = [](TObject*, TBitmap*, TCanvas* C, bool& CanDraw) {
        // Clearing CanDraw makes the view leave out its own drawing of the frame, so the yellow
        // rectangle stays visible. The pixel checked, (25, 30), lies inside it.
        CanDraw = false;
        C->Brush().SetColor(clYellow);
        C->FillRect(Rect(0, 20, 50, 50));
    };
    const int64_t before = view->PaintCount();
    view->Invalidate();
    ASSERT_TRUE(PaintSettles(before));
    EXPECT_EQ(Pixel(25, 30), clYellow);
    view->OnPaint = nullptr;
}

// ---- with the camera ------------------------------------------------------------------

TEST_F(ViewFixture, FramesFedToACameraAppearInItsViewers) {
    view->SetBounds(0, 0, 160, 140);
    view->SetShowFrameRect(false);
    auto* second = new TZkCamView(host.get());
    second->SetBounds(200, 0, 160, 140);
    auto frame = QuadrantFrame(160, 120);
    // Without a latency the frame does not go through the camera's draw thread, so the two values
    // cover both delivery paths. Each round uses a new camera, while the views and their counters
    // carry on.
    for (uint16_t latency : {uint16_t{0}, uint16_t{40}}) {
        SCOPED_TRACE(latency);
        TZkCamera camera;
        // With this device type the application supplies the pictures itself through CamDrawImage,
        // so no capture device is needed.
        camera.SetDeviceType(zkdtUserData);
        camera.SetLatency(latency);
        camera.PlayVideoStream();
        view->SetVideoSource(&camera);
        second->SetVideoSource(&camera);
        EXPECT_EQ(view->Camera(), &camera);
        const int64_t before = view->PaintCount(), secondBefore = second->PaintCount();
        // A repaint left over from the source change must not pass for the frame's: the wait
        // is for the frame to have reached both views, and for the paints after it.
        const auto imagesOf = [](TZkCamView& View) {
            bool has;
            int32_t count, w, h, waiting;
            View.GetLastImageInfo(has, count, w, h, waiting);
            return count;
        };
        // In the second round the views already hold an image from the first, so a count above
        // zero would prove nothing. The counts are compared with these starting values instead.
        const int32_t images = imagesOf(*view), secondImages = imagesOf(*second);
        // The application feeds the camera from a thread of its own; with a latency the
        // camera's draw thread delivers.
        std::thread([&] { camera.CamDrawImage(frame.get(), 0); }).join();
        ASSERT_TRUE(PumpUntil([&] {
            return imagesOf(*view) > images && imagesOf(*second) > secondImages && view->PaintCount() > before &&
                   second->PaintCount() > secondBefore && Waiting() == 0 && IsRectEmpty(view->UpdateRect()) &&
                   IsRectEmpty(second->UpdateRect());
        }));
        EXPECT_EQ(Pixel(40, 50), kRed);
        EXPECT_EQ(Pixel(120, 110), kWhite);
        EXPECT_EQ(second->Surface().GetPixelColor(120, 50), kGreen);
        // Both views are unlinked before the camera goes out of scope, so this test does not
        // depend on the camera to undo the links.
        view->SetVideoSource(nullptr);
        second->SetVideoSource(nullptr);
    }
}

TEST_F(ViewFixture, ACameraFreedWhileItsDrawThreadDeliversLeavesTheViewWorking) {
    auto frame = PlainFrame(64, 48, kBlue);
    auto camera = std::make_unique<TZkCamera>();
    camera->SetDeviceType(zkdtUserData);
    camera->SetLatency(200);  // frames queue up and the draw thread spaces them out
    camera->PlayVideoStream();
    view->SetVideoSource(camera.get());
    // Thirty frames are queued quickly with time stamps from 0 to 29 * 0.04 = 1.16. The wait after
    // the loop ends at the first accepted image, so the camera is freed with most of the queue
    // still ahead.
    for (int i = 0; i < 30; ++i) camera->CamDrawImage(frame.get(), i * 0.04);
    ASSERT_TRUE(PumpUntil([&] { return ImageCount() > 0; }));
    camera.reset();  // while queued frames are still being delivered
    EXPECT_EQ(view->VideoSource(), nullptr);
    const int64_t before = view->PaintCount();
    // The repaint shows that the view still works after the camera has gone. It also waits for any
    // frame accepted just before the reset to be painted or released.
    view->Invalidate();
    ASSERT_TRUE(PaintSettles(before));
}

// ---- render modes ---------------------------------------------------------------------

TEST_F(ViewFixture, WithoutAWorkingPainterTheViewPaintsInSoftware) {
    struct Case {
        const char* Name;
        TZkMRenderMode Mode;
        bool Install, InitOk, FullWindow, AnySize;
        TZkMRenderMode ExpectedMode;
        bool ExpectedDoubleBuffered;
    };
    // The columns after the mode tell whether a painter is installed, whether its Init succeeds,
    // whether it paints the full window and whether it takes any bitmap size. Only a full-window
    // painter turns double buffering off; a frame painter leaves the caption and background to the
    // view's buffered paint.
    const Case cases[] = {
        {"OpenGL without a painter", zkmrmOpenGL, false, false, false, false, zkmrmSoftware, true},
        {"auto without a painter", zkmrmAuto, false, false, false, false, zkmrmSoftware, true},
        {"Skia is never there", zkmrmSkia, true, true, true, true, zkmrmSoftware, true},
        {"a painter whose start fails", zkmrmOpenGL, true, false, true, true, zkmrmSoftware, true},
        {"auto with a frame painter", zkmrmAuto, true, true, false, false, zkmrmOpenGL, true},
        {"a full-window painter", zkmrmOpenGL, true, true, true, true, zkmrmOpenGL, false},
    };
    auto frame = QuadrantFrame(640, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakePainter painter(c.InitOk, c.FullWindow, c.AnySize);
        PainterSlot slot(c.Install ? &painter : nullptr);
        TZkCamView v(host.get());
        v.SetBounds(0, 0, 300, 220);  // client area 300 x 200
        v.SetRenderMode(c.Mode);
        // RenderMode keeps what was asked for even after a fallback, and CurRenderMode tells what
        // is in use. Painter data exists only while the view is not painting in software.
        EXPECT_EQ(v.RenderMode(), c.Mode);
        EXPECT_EQ(v.CurRenderMode(), c.ExpectedMode);
        EXPECT_EQ(v.DoubleBuffered(), c.ExpectedDoubleBuffered);
        EXPECT_EQ(v.PainterData() != nullptr, c.ExpectedMode != zkmrmSoftware);
        v.SetVideoSource(source.get());
        const int64_t before = v.PaintCount();
        source->Deliver(*frame);
        ASSERT_TRUE(PumpUntil([&] { return v.PaintCount() > before; }));
        // The frame is fitted to 267 x 200 at (16, 20), so its red quadrant reaches about x = 149
        // and y = 120. The pixel (100, 60) lies well inside it.
        if (c.ExpectedMode == zkmrmSoftware) {
            EXPECT_EQ(v.Surface().GetPixelColor(100, 60), kRed) << "painted in software";
        } else if (c.FullWindow) {
            EXPECT_GE(painter.FullDraws, 1);
        } else {
            EXPECT_GE(painter.FrameDraws, 1);
            // The width is 200 * 640 / 480 = 266.7, rounded to 267, which leaves (300 - 267) / 2 =
            // 16.5 at the left. Halves go to the even number, here down to 16, and the right edge
            // is 16 + 267 = 283.
            EXPECT_EQ(painter.LastFrameRect, Rect(16, 20, 283, 220)) << "16.5 rounds to 16";
            // A painter that needs power-of-two textures gets the frame scaled at intake.
            EXPECT_EQ(v.GetLastFrame()->Width(), 256);
            EXPECT_EQ(v.GetLastFrame()->Height(), 128);
        }
        v.SetVideoSource(nullptr);
    }
}

TEST(CamViewDesignTest, ADesignedViewStoresTheModeAndRegistersNothing) {
    TWinControl form;
    // The form is put in design mode before the view is made, because the view's constructor
    // already acts on it when it leaves the parent unset.
    form.SetDesigning(true);
    TZkCamView view(&form);
    EXPECT_EQ(view.Parent(), nullptr) << "no parent is made at design time";
    // At design time the mode is only stored, and the view goes on painting in software.
    view.SetRenderMode(zkmrmOpenGL);
    EXPECT_EQ(view.RenderMode(), zkmrmOpenGL);
    EXPECT_EQ(view.CurRenderMode(), zkmrmSoftware);
    EXPECT_EQ(view.Color(), TZkCamView::kDefaultColor);
    EXPECT_EQ(view.Width(), 50);
    EXPECT_TRUE(view.TabStop());
}

TEST(CamViewStartupTest, ThePanTiltCursorsAreRegistered) {
    const std::pair<TCursor, const char*> expected[] = {
        {1982, "CURLEFT"},   {1983, "CURRIGHT"},     {1984, "CURUP"},      {1985, "CURDOWN"},   {1986, "CURLEFTDOWN"},
        {1987, "CURLEFTUP"}, {1988, "CURRIGHTDOWN"}, {1989, "CURRIGHTUP"}, {1990, "CURCENTER"}, {1991, "CURSTOP"},
    };
    for (const auto& [id, name] : expected) {
        TCursorImage c = ScreenCursors().Cursor(id);
        EXPECT_EQ(c.Name, name);
        // An assertion, because the next line uses the pointer. The hot spot (16, 16) is the
        // middle of the 32 x 32 picture.
        ASSERT_NE(c.Picture, nullptr);
        EXPECT_EQ(c.Picture->Width(), 32);
        EXPECT_EQ(c.HotSpot, Point(16, 16));
    }
    // The left arrow has ink left of its hot spot and none far right of it.
    const TBitmap& left = *ScreenCursors().Cursor(1982).Picture;
    // A pixel takes four bytes and the fourth is its alpha. On the hot spot's row, x = 5 is fully
    // opaque and x = 30 fully transparent, which also tells the left arrow from a mirrored one.
    EXPECT_EQ(left.ScanLine(16)[5 * 4 + 3], 255);
    EXPECT_EQ(left.ScanLine(16)[30 * 4 + 3], 0);
    EXPECT_EQ(ScreenBPP, 32);
}
