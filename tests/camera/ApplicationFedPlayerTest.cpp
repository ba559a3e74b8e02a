// The application-fed player and its pacing base: frames drawn in OnNewImage reach the
// camera's consumers at the camera's frame rate; play, stop and play again; the stream's begin
// and end notices; the image settings; and the camera's MJPEG file of what was delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "camera/MZkCamera.h"
#include "camera/MZkUserVideoPlayer.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkGraphicFuncs.h"
#include "platform/vcl/Thread.h"
#include "support/FakeClock.h"
#include "support/MainLoop.h"
#include "tests/camera/CameraTestSupport.h"

namespace orbusta {
namespace {

using camtest::FrameHash;
using camtest::FrameNumber;
using camtest::TDeliveryLog;
using camtest::TTestViewer;
using Clock = std::chrono::steady_clock;

// Draws frame Number into Frame at its current size: blue and green carry the number, red the
// column, so a consumer can tell which frame it got and whether it was changed on the way.
void DrawNumbered(TZkMBitmap& Frame, uint16_t Number) {
    for (int32_t y = 0; y < Frame.Height(); ++y) {
        uint8_t* row = Frame.ScanLine(y);
        for (int32_t x = 0; x < Frame.Width(); ++x) {
            row[x * 4] = static_cast<uint8_t>(Number & 0xFF);
            row[x * 4 + 1] = static_cast<uint8_t>(Number >> 8);
            row[x * 4 + 2] = static_cast<uint8_t>((x * 7 + y * 3) & 0xFF);
            row[x * 4 + 3] = 255;
        }
    }
}

// An application-fed camera with one viewer. OnNewImage draws numbered frames and records what
// the worker handed it; the viewer records when each frame arrived and whether it arrived
// outside a stream (after its done notice and before the next begin).
struct TUserCamera {
    TDeliveryLog Log;
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TTestViewer Viewer{Log, "view", true};

    std::atomic<int> Drawn{0};
    std::atomic<bool> DrawnOffMain{true};
    std::atomic<int> SeenWidth{-1}, SeenHeight{-1};
    std::atomic<int> OutOfStream{0};
    std::mutex TimesLock;
    std::vector<Clock::time_point> Times;
    // Set before PlayVideoStream: runs after drawing, on the worker thread.
    std::function<void(TZkMBitmap&)> AfterDraw;

    std::atomic<int> VideoStarts{0}, StreamStarts{0}, Ends{0}, EndStatus{-1};
    std::atomic<bool> EventsOnMain{true};

    explicit TUserCamera(TZkVideoResolution Resolution = zk160_120, bool AssignDraw = true) {
        Camera->SetVideoResolution(Resolution);
        if (AssignDraw) {
            // The camera's address is taken once: the destructor clears Camera while the
            // worker may still be drawing.
            Camera->OnNewImage = [this, self = Camera.get()](TObject* Sender, TZkMBitmap* Img) {
                if (Sender != self || IsMainThread()) DrawnOffMain.store(false);
                SeenWidth.store(Img->Width());
                SeenHeight.store(Img->Height());
                DrawNumbered(*Img, static_cast<uint16_t>(Drawn.fetch_add(1) + 1));
                if (AfterDraw) AfterDraw(*Img);
            };
        }
        Camera->SetOnVideoStart([this](TObject*) {
            EventsOnMain.store(EventsOnMain.load() && IsMainThread());
            VideoStarts.fetch_add(1);
        });
        Camera->SetOnStartVideoStream([this](TObject*) {
            EventsOnMain.store(EventsOnMain.load() && IsMainThread());
            StreamStarts.fetch_add(1);
        });
        Camera->SetOnEndVideoStream([this, self = Camera.get()](TObject* Sender, int32_t Status) {
            EventsOnMain.store(EventsOnMain.load() && IsMainThread() && Sender == self);
            EndStatus.store(Status);
            Ends.fetch_add(1);
        });
        Viewer.OnFrame = [this](TZkMBitmap&) {
            if (Viewer.Dones.load() >= Viewer.Begins.load()) OutOfStream.fetch_add(1);
            std::lock_guard lock(TimesLock);
            Times.push_back(Clock::now());
        };
        Camera->RegisterCamView(&Viewer);
        Camera->SetDeviceType(zkdtUserData);
    }
    ~TUserCamera() {
        test::Watchdog dog("destroying an application-fed camera");
        Camera.reset();  // before the viewer goes
    }
    size_t Frames() const { return Log.Count("view"); }
    bool PumpUntilFrames(size_t N, int TimeoutMs = 10000) {
        return test::PumpUntil([&] { return Frames() >= N; }, TimeoutMs);
    }
    // Frames per second between the arrival of frame First and frame Last (1-based).
    double RateBetween(size_t First, size_t Last) {
        std::lock_guard lock(TimesLock);
        const double seconds = std::chrono::duration<double>(Times.at(Last - 1) - Times.at(First - 1)).count();
        return static_cast<double>(Last - First) / seconds;
    }
};

TEST(UserVideoPlayer, IntervalFollowsTheFrameRate) {
    struct TCase {
        double Rate;
        int32_t Interval;
    };
    const TCase cases[] = {
        {25, 40},          {1, 1000}, {2000, 1},  // 0.5 ms rounds to 0, raised to 1
        {400, 2},                                 // 2.5 ms: a half goes to the even neighbour
        {1000.0 / 3.5, 4},                        // 3.5 ms: the even neighbour is above
        {3, 333},          {1e9, 1},
    };
    for (const TCase& c : cases) {
        TZkUserVideoPlayer worker(true, "", nullptr);
        worker.SetFramePerSec(c.Rate);
        EXPECT_EQ(worker.Interval(), c.Interval) << "rate " << c.Rate;
    }
    // Rates that are not positive numbers leave the interval alone.
    for (double bad : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        TZkUserVideoPlayer worker(true, "", nullptr);
        worker.SetFramePerSec(25);
        worker.SetFramePerSec(bad);
        EXPECT_EQ(worker.Interval(), 40) << "rate " << bad;
    }
}

TEST(UserVideoPlayer, SettingsDevicesAndFlips) {
    TZkUserVideoPlayer worker(true, "ignored alias", nullptr);
    EXPECT_EQ(worker.Alias(), "User player");
    EXPECT_EQ(worker.ResWidth(), 160);
    EXPECT_EQ(worker.ResHeight(), 120);

    worker.SetZoomPercent(250);
    for (int32_t outside : {0, 10001, -1}) worker.SetZoomPercent(outside);
    EXPECT_EQ(worker.ZoomPercent(), 250);
    worker.SetZoomPercent(10000);
    EXPECT_EQ(worker.ZoomPercent(), 10000);

    worker.SetVideoResolution(zk320_240);
    EXPECT_EQ(worker.ResWidth(), 320);
    EXPECT_EQ(worker.ResHeight(), 240);
    worker.SetVideoResolution(zkDefault);
    EXPECT_EQ(worker.ResWidth(), 0);
    EXPECT_EQ(worker.ResHeight(), 0);

    // One device whatever is asked; the list is made on request and copied over what was there.
    worker.SetVideoDeviceIndex(7);
    EXPECT_EQ(worker.VideoDeviceIndex(), 0);
    EXPECT_EQ(worker.GetVideoDeviceCount(), 1);
    EXPECT_EQ(worker.GetVideoDeviceList(3), "User mode");
    TStringList names;
    names.Add("stale");
    worker.FillVideoDeviceList(names);
    EXPECT_EQ(names.Count(), 0);  // no list yet: cleared only
    worker.CreateVideoDeviceList();
    names.Add("stale");
    worker.FillVideoDeviceList(names);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names.Strings(0), "User mode");

    struct TFlip {
        bool H, V;
    };
    for (TFlip f : {TFlip{true, false}, TFlip{false, true}, TFlip{true, true}, TFlip{false, false}}) {
        EXPECT_TRUE(worker.SetFlipHorizontallyFlipVertically(f.H, f.V));
        EXPECT_EQ(worker.GetFlipHorizontally(), f.H);
        EXPECT_EQ(worker.GetFlipVertically(), f.V);
        // Each single setter keeps the other bit.
        worker.SetFlipHorizontally(!f.H);
        EXPECT_EQ(worker.GetFlipVertically(), f.V);
        worker.SetFlipVertically(!f.V);
        EXPECT_EQ(worker.GetFlipHorizontally(), !f.H);
    }
}

TEST(UserVideoPlayer, ImageSettingScaleMeetsTheTableAtNeutralAndAtItsEnds) {
    struct TCase {
        int32_t Camera, Table;
    };
    for (TCase c : {TCase{96, 128}, TCase{0, 0}, TCase{255, 256}, TCase{-40, 0}, TCase{1000, 256}})
        EXPECT_EQ(TZkUserVideoPlayer::TableBrightness(c.Camera), c.Table) << "brightness " << c.Camera;
    for (TCase c : {TCase{4, 128}, TCase{0, 0}, TCase{2, 64}, TCase{5, 192}, TCase{6, 256}, TCase{-1, 0}})
        EXPECT_EQ(TZkUserVideoPlayer::TableContrast(c.Camera), c.Table) << "contrast " << c.Camera;
}

TEST(UserVideoPlayer, DeliversAboutTwentyFiveFramesASecondStopsAndPlaysAgain) {
    TUserCamera rig;
    TZkUserVideoPlayer* worker = rig.Camera->UserThread();
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->Interval(), 40);
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());

    rig.Camera->PlayVideoStream();
    EXPECT_TRUE(rig.Camera->IsVideoPlaying());
    EXPECT_EQ(rig.VideoStarts.load(), 1);
    EXPECT_EQ(rig.StreamStarts.load(), 1);
    EXPECT_EQ(rig.Viewer.Begins.load(), 1);
    ASSERT_TRUE(rig.PumpUntilFrames(41));
    EXPECT_NEAR(rig.RateBetween(1, 41), 25.0, 5.0);

    // The frames are those drawn, unchanged at the neutral image settings, in order.
    const auto frames = rig.Log.Of("view");
    for (size_t i = 0; i < 41; ++i) {
        TZkMBitmap expected(160, 120);
        DrawNumbered(expected, static_cast<uint16_t>(i + 1));
        ASSERT_EQ(frames[i].Number, static_cast<int32_t>(i + 1));
        ASSERT_EQ(frames[i].Hash, FrameHash(expected)) << "frame " << i + 1;
    }
    EXPECT_TRUE(rig.DrawnOffMain.load());
    EXPECT_EQ(rig.SeenWidth.load(), 160);
    EXPECT_EQ(rig.SeenHeight.load(), 120);

    rig.Camera->Abort();
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());
    EXPECT_EQ(rig.Ends.load(), 1);
    EXPECT_EQ(rig.EndStatus.load(), 0);
    EXPECT_EQ(rig.Viewer.Dones.load(), 1);
    EXPECT_EQ(rig.Viewer.LastStatus.load(), 0);
    EXPECT_TRUE(rig.Camera->IsAborted());
    // A second Abort does nothing until the next start.
    rig.Camera->Abort();
    EXPECT_EQ(rig.Ends.load(), 1);

    // The same worker plays again.
    EXPECT_EQ(rig.Camera->UserThread(), worker);
    const size_t before = rig.Frames();
    rig.Camera->PlayVideoStream();
    EXPECT_FALSE(rig.Camera->IsAborted());
    EXPECT_TRUE(rig.Camera->IsVideoPlaying());
    EXPECT_EQ(rig.Viewer.Begins.load(), 2);
    EXPECT_EQ(rig.VideoStarts.load(), 2);
    ASSERT_TRUE(rig.PumpUntilFrames(before + 26));
    EXPECT_NEAR(rig.RateBetween(before + 1, before + 26), 25.0, 5.0);
    rig.Camera->Abort();
    EXPECT_EQ(rig.Ends.load(), 2);
    EXPECT_EQ(rig.EndStatus.load(), 0);
    EXPECT_EQ(rig.Viewer.Dones.load(), 2);

    EXPECT_EQ(rig.OutOfStream.load(), 0) << "a frame arrived between a done notice and the next begin";
    EXPECT_TRUE(rig.EventsOnMain.load());
}

TEST(UserVideoPlayer, FrameRateChangeWhilePlayingKeepsPlaying) {
    TUserCamera rig;
    rig.Camera->PlayVideoStream();
    ASSERT_TRUE(rig.PumpUntilFrames(3));
    rig.Camera->SetFramePerSec(50);
    EXPECT_EQ(rig.Camera->UserThread()->Interval(), 20);
    EXPECT_TRUE(rig.Camera->IsVideoPlaying());
    const size_t before = rig.Frames();
    ASSERT_TRUE(rig.PumpUntilFrames(before + 41));
    // Clearly faster than the 25 frames a second before the change; a loaded machine may
    // wake the worker late now and then, which only ever lowers the rate.
    const double rate = rig.RateBetween(before + 1, before + 41);
    EXPECT_GT(rate, 35.0);
    EXPECT_LT(rate, 55.0);
    EXPECT_EQ(rig.Ends.load(), 0);
    EXPECT_EQ(rig.Viewer.Begins.load(), 1);
}

// The pacing schedule on the suite's clock: each step moves the clock to when the loop finished
// a frame and checks the wait asked for and the next frame's due time (both from the start).
TEST(FramePacer, LateWakeUpsAreMadeUpAndAScheduleAWholeIntervalBehindRestarts) {
    struct TStep {
        int64_t At;    // the clock when the frame is done, ms after the restart
        int64_t Wait;  // the wait the loop asks for
        int64_t Due;   // the next frame's due time, ms after the restart
    };
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
    };
    const TCase cases[] = {
        {"on time", {{0, 20, 20}, {20, 20, 40}, {40, 20, 60}}},
        // Woke 15 ms late: the frame after it waits only 5 ms and the schedule holds.
        {"a late wake-up", {{0, 20, 20}, {35, 5, 40}, {40, 20, 60}}},
        // The frame cost 30 ms: the next one is already due and goes at once, then on time.
        {"a slow frame", {{0, 20, 20}, {50, 1, 40}, {51, 9, 60}}},
        // 19 ms behind is still made up: the overdue frame goes at once, the one due at 60 on
        // time, and the schedule holds.
        {"just under an interval behind", {{0, 20, 20}, {59, 1, 40}, {60, 1, 60}, {61, 19, 80}}},
        // A whole interval behind: the missed frame is dropped and the schedule starts at 65,
        // so only one frame goes at once.
        {"a whole interval behind", {{0, 20, 20}, {65, 1, 65}, {66, 19, 85}}},
    };
    for (const TCase& c : cases) {
        test::FakeClock clock;
        const int64_t start = clock.Now();
        TZkFramePacer pacer;
        pacer.Restart();
        for (const TStep& step : c.Steps) {
            clock.Set(start + step.At);
            EXPECT_EQ(pacer.Next(20), step.Wait) << c.Name << " at " << step.At;
            EXPECT_EQ(pacer.Due() - start, step.Due) << c.Name << " at " << step.At;
        }
    }
}

TEST(FramePacer, WakeUpsLateByLessThanAnIntervalKeepTheRate) {
    test::FakeClock clock;
    TZkFramePacer pacer;
    pacer.Restart();
    const int64_t start = clock.Now();
    constexpr int64_t kInterval = 20;
    constexpr int kFrames = 1000;
    int64_t wait = pacer.Next(kInterval);
    int immediate = 0, mostImmediateInARow = 0;
    for (int i = 0; i < kFrames; ++i) {
        // The loop wakes when its wait ends, 0 to 14 ms late, and the frame costs 0 to 4 ms.
        clock.Advance(wait + (i * 7) % 15);
        clock.Advance(i % 5);
        wait = pacer.Next(kInterval);
        ASSERT_GE(wait, 1);
        ASSERT_LE(wait, kInterval);
        immediate = wait == 1 ? immediate + 1 : 0;
        mostImmediateInARow = std::max(mostImmediateInARow, immediate);
    }
    // Every frame kept its place: no lateness was carried into the rate.
    EXPECT_EQ(pacer.Due(), start + (kFrames + 1) * kInterval);
    EXPECT_LE(mostImmediateInARow, 1) << "frames went out in a burst";
}

TEST(UserVideoPlayer, WithoutOnNewImageNothingIsDelivered) {
    // A second camera that draws shows that time passed for several frame intervals.
    TUserCamera silent(zk160_120, false);
    TUserCamera drawing;
    silent.Camera->PlayVideoStream();
    drawing.Camera->PlayVideoStream();
    ASSERT_TRUE(drawing.PumpUntilFrames(6));
    EXPECT_EQ(silent.Frames(), 0u);
    EXPECT_TRUE(silent.Camera->IsVideoPlaying());
    silent.Camera->Abort();
    EXPECT_EQ(silent.Ends.load(), 1);
}

TEST(UserVideoPlayer, FrameSizeComesFromTheResolutionOrTheApplication) {
    struct TCase {
        TZkVideoResolution Resolution;
        int32_t ResizeW, ResizeH;  // what the application sizes the frame to; 0: leaves it
        int32_t SeenW, SeenH, DeliveredW, DeliveredH;
    };
    const TCase cases[] = {
        {zk320_240, 0, 0, 320, 240, 320, 240},
        {zkDefault, 64, 48, 0, 0, 64, 48},
    };
    for (const TCase& c : cases) {
        TUserCamera rig(c.Resolution);
        if (c.ResizeW > 0)
            rig.AfterDraw = [&](TZkMBitmap& Img) {
                Img.SetSize(c.ResizeW, c.ResizeH);
                DrawNumbered(Img, 1);
            };
        rig.Camera->PlayVideoStream();
        ASSERT_TRUE(rig.PumpUntilFrames(2));
        rig.Camera->Abort();
        EXPECT_EQ(rig.SeenWidth.load(), c.SeenW);
        EXPECT_EQ(rig.SeenHeight.load(), c.SeenH);
        const auto frames = rig.Log.Of("view");
        EXPECT_EQ(frames.back().Width, c.DeliveredW);
        EXPECT_EQ(frames.back().Height, c.DeliveredH);
    }
}

TEST(UserVideoPlayer, BrightnessAndContrastApplyOnlyAwayFromNeutral) {
    struct TCase {
        int32_t Brightness, Contrast;
    };
    for (TCase c : {TCase{96, 4}, TCase{200, 4}, TCase{40, 4}, TCase{96, 0}, TCase{96, 6}, TCase{0, 4}}) {
        TUserCamera rig;
        rig.Camera->UserThread()->SetBrightness(c.Brightness);
        rig.Camera->UserThread()->SetContrast(c.Contrast);
        rig.Camera->PlayVideoStream();
        ASSERT_TRUE(rig.PumpUntilFrames(1));
        rig.Camera->Abort();
        TZkMBitmap expected(160, 120);
        DrawNumbered(expected, 1);
        const uint64_t drawn = FrameHash(expected);
        if (c.Brightness != 96 || c.Contrast != 4)
            BrightnessContrast(expected, TZkUserVideoPlayer::TableBrightness(c.Brightness),
                               TZkUserVideoPlayer::TableContrast(c.Contrast));
        const auto frames = rig.Log.Of("view");
        EXPECT_EQ(frames.front().Hash, FrameHash(expected)) << c.Brightness << "/" << c.Contrast;
        EXPECT_EQ(frames.front().Hash == drawn, c.Brightness == 96 && c.Contrast == 4)
            << c.Brightness << "/" << c.Contrast;
    }
}

TEST(UserVideoPlayer, PlayWhileAStopIsInProgressOnlyClearsTheLastFrame) {
    TUserCamera rig;
    std::atomic<int> clearsDuringStop{-1};
    rig.Camera->SetOnEndVideoStream([&](TObject*, int32_t) {
        const int clears = rig.Viewer.Clears.load();
        rig.Camera->UserThread()->PlayVideoStream();
        clearsDuringStop.store(rig.Viewer.Clears.load() - clears);
    });
    rig.Camera->PlayVideoStream();
    ASSERT_TRUE(rig.PumpUntilFrames(1));
    rig.Camera->Abort();
    EXPECT_EQ(clearsDuringStop.load(), 1);
    EXPECT_EQ(rig.Viewer.Begins.load(), 1);
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());
}

TEST(UserVideoPlayer, WaitForVideoReturnsOnceTheWorkerWasStopped) {
    TUserCamera rig;
    // The worker asks the main thread to stop the camera after a few frames; the wait keeps
    // running queued calls, so the stop happens during it.
    rig.AfterDraw = [&](TZkMBitmap&) {
        if (rig.Drawn.load() == 5) TThread::Queue(nullptr, [&] { rig.Camera->Abort(); });
    };
    rig.Camera->PlayVideoStream();
    {
        test::Watchdog dog("WaitForVideo on a playing application-fed camera", 10000);
        rig.Camera->WaitForVideo();
    }
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());
    EXPECT_EQ(rig.Ends.load(), 1);
    EXPECT_GE(rig.Frames(), 5u);
}

TEST(UserVideoPlayer, DebugNoticeNamesTheWorkerAndTheFrameSize) {
    TUserCamera rig;
    std::mutex lock;
    std::vector<std::pair<int64_t, std::string>> notices;
    rig.Camera->SetDebugDataRead([&](TObject*, int64_t Size, const std::string& Text) {
        std::lock_guard guard(lock);
        notices.emplace_back(Size, Text);
    });
    rig.Camera->PlayVideoStream();
    ASSERT_TRUE(test::PumpUntil([&] {
        std::lock_guard guard(lock);
        return !notices.empty();
    }));
    rig.Camera->Abort();
    std::lock_guard guard(lock);
    EXPECT_EQ(notices.front().first, 160 * 120 * 4);
    EXPECT_EQ(notices.front().second, "User player");
}

TEST(UserVideoPlayer, MjpegFileHoldsEveryDeliveredFrame) {
    if (!camtest::RunTool("ffprobe -version")) GTEST_SKIP() << "ffprobe is not installed";
    camtest::TScratchDir dir;
    const std::string name = dir.File("user.mjpeg");
    TUserCamera rig;
    rig.Camera->SetFilename(name);
    rig.Camera->SetToFile(true);
    rig.Camera->PlayVideoStream();
    ASSERT_TRUE(rig.PumpUntilFrames(12));
    rig.Camera->Abort();
    rig.Camera->SetToFile(false);  // closes the file
    const size_t delivered = rig.Frames();
    EXPECT_EQ(camtest::RunOutput("ffprobe -v error -f mpjpeg -count_frames -select_streams v:0 -show_entries "
                                 "stream=nb_read_frames,width,height -of csv=p=0 " +
                                 name),
              "160,120," + std::to_string(delivered) + "\n");
}

}  // namespace
}  // namespace orbusta
