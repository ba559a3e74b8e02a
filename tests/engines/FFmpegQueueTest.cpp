// Pacing rules and the frame queue thread: the frame delay with time-stamp jumps and after
// dropped frames, the drop rule and its counter, the queue's order, its end with an empty
// queue, with frames still queued and when told that no more come, a live stream's full
// queue, and plays with sound against an audio output that reports no progress.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegQueues.h"
#include "engines/MediaFixtures.h"
#include "support/TempFolder.h"

using namespace orbusta;
using test::TPlayLog;

namespace {

class FFmpegQueue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error; }
};

TZkMBitmap Picture(uint32_t Color) {
    TZkMBitmap bitmap(8, 4);
    for (int64_t i = 0; i < bitmap.GetLength(); ++i) bitmap.Data()[i] = Color;
    return bitmap;
}

}  // namespace

TEST_F(FFmpegQueue, FrameDelayKeepsThePreviousDelayOverJumpsAndEqualStamps) {
    TZkMFFMPEG media(nullptr);
    int64_t start = test::WallMs();
    EXPECT_NEAR(media.ComputeVideoFrameDelay(0.0), 0.0, 1e-9) << "the first frame is due at once";
    const double stamps[] = {0.04, 2.04, 2.04, 2.08};
    double due = 0;
    for (double pts : stamps) {
        due += 0.04;  // a jump of 2 s and an equal stamp both keep the 40 ms delay
        double wait = media.ComputeVideoFrameDelay(pts);
        double elapsed = (test::WallMs() - start) / 1000.0;
        EXPECT_NEAR(wait, due - elapsed, 0.02) << pts;
    }
}

TEST_F(FFmpegQueue, AFrameAfterDroppedOnesIsDueOneFrameDelayAfterTheLastShown) {
    TZkMFFMPEG media(nullptr);
    int64_t start = test::WallMs();
    media.ComputeVideoFrameDelay(0.0);
    media.ComputeVideoFrameDelay(0.04);
    // Frames up to 0.36 were dropped unshown: 0.40 comes 40 ms after 0.04, not 360 ms.
    double wait = media.ComputeVideoFrameDelay(0.40, true);
    EXPECT_NEAR(wait, 0.08 - (test::WallMs() - start) / 1000.0, 0.02);
    wait = media.ComputeVideoFrameDelay(0.44);
    EXPECT_NEAR(wait, 0.12 - (test::WallMs() - start) / 1000.0, 0.02) << "then their stamps again";
}

TEST_F(FFmpegQueue, DropRuleAndItsCounter) {
    TZkMFFMPEG media(nullptr);
    struct TCase {
        bool FrameDrop, IsFirst;
        double Delay;
        bool Drop;
        double After;
    };
    const TCase cases[] = {
        {false, false, 0.005, false, 0.01}, {false, true, 0.005, false, 0.005}, {false, false, -0.3, false, 0.01},
        {true, false, 0.005, true, 0.005},  {true, true, -0.3, false, -0.3},    {true, false, 0.02, false, 0.02},
    };
    for (const TCase& c : cases) {
        media.FrameDrop = c.FrameDrop;
        double delay = c.Delay;
        EXPECT_EQ(media.ShouldDropFrame(delay, c.IsFirst), c.Drop) << c.Delay << " " << c.FrameDrop << c.IsFirst;
        EXPECT_DOUBLE_EQ(delay, c.After);
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(media.DoOnDropFrame(true)) << i;
    EXPECT_FALSE(media.DoOnDropFrame(true)) << "the sixth late frame in a row is shown";
    EXPECT_EQ(media.FrameDropCount, 0);
    EXPECT_TRUE(media.DoOnDropFrame(true));
    EXPECT_FALSE(media.DoOnDropFrame(false));
    EXPECT_EQ(media.FrameDropCount, 0) << "a shown frame resets the count";
}

TEST_F(FFmpegQueue, QueueDeliversCopiesInOrderAndEndsPromptlyWhenEmpty) {
    TZkMFFMPEG media(nullptr);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, double>> shown;
    std::vector<TObject*> senders;
    media.OnNewImage = [&](TObject* Sender, TZkMBitmap* Img, double Pts) {
        std::lock_guard<std::mutex> g(lock);
        shown.push_back({Img->Data()[0], Pts});
        senders.push_back(Sender);
        changed.notify_all();
        return true;
    };
    TZkFFmpegBitmapQueueThread queue(&media);
    queue.Start();
    TZkMBitmap picture = Picture(0xFF0000FF);
    queue.AddBitmap(picture, 0.0);
    picture.Data()[0] = 0xFF00FF00;  // the queue took a copy
    queue.AddBitmap(picture, 0.04);
    {
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(5), [&] { return shown.size() == 2; }));
    }
    EXPECT_EQ(shown[0], std::make_pair(0xFF0000FFu, 0.0));
    EXPECT_EQ(shown[1], std::make_pair(0xFF00FF00u, 0.04));
    EXPECT_EQ(senders[0], &media) << "the queue thread's sender is the media object";
    EXPECT_FALSE(queue.IsFull());
    int64_t stop = test::WallMs();
    queue.Terminate();
    EXPECT_EQ(media.FrameQueueThreadEndEvent()->WaitFor(2000), wrSignaled);
    queue.WaitFor();
    EXPECT_LT(test::WallMs() - stop, 500);
}

TEST_F(FFmpegQueue, FramesStillQueuedAtTheEndAreFreedUnshownAndTenFillTheQueue) {
    TZkMFFMPEG media(nullptr);
    std::mutex lock;
    std::condition_variable changed;
    bool inHandler = false, release = false;
    int shownCount = 0;
    media.OnNewImage = [&](TObject*, TZkMBitmap*, double) {
        std::unique_lock<std::mutex> g(lock);
        ++shownCount;
        inHandler = true;
        changed.notify_all();
        changed.wait_for(g, std::chrono::seconds(5), [&] { return release; });
        return true;
    };
    {
        TZkFFmpegBitmapQueueThread queue(&media);
        queue.Start();
        TZkMBitmap picture = Picture(0xFFFFFFFF);
        queue.AddBitmap(picture, 0.0);
        {
            std::unique_lock<std::mutex> g(lock);
            ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(5), [&] { return inHandler; }));
        }
        for (int i = 1; i <= 9; ++i) queue.AddBitmap(picture, i * 0.04);
        EXPECT_FALSE(queue.IsFull()) << "nine queued";
        queue.AddBitmap(picture, 0.4);
        EXPECT_TRUE(queue.IsFull()) << "ten queued";
        queue.Terminate();
        {
            std::lock_guard<std::mutex> g(lock);
            release = true;
            changed.notify_all();
        }
        queue.WaitFor();
    }
    EXPECT_EQ(shownCount, 1);
}

TEST_F(FFmpegQueue, FinishShowsTheQueuedFramesAtTheirTimesThenEnds) {
    TZkMFFMPEG media(nullptr);
    std::mutex lock;
    std::vector<std::pair<double, int64_t>> shown;  // pts, wall time
    media.OnNewImage = [&](TObject*, TZkMBitmap*, double Pts) {
        std::lock_guard<std::mutex> g(lock);
        shown.push_back({Pts, test::WallMs()});
        return true;
    };
    TZkFFmpegBitmapQueueThread queue(&media);
    TZkMBitmap picture = Picture(0xFF808080);
    for (int i = 0; i < 6; ++i) queue.AddBitmap(picture, i * 0.04);
    queue.Start();
    queue.Finish();
    ASSERT_EQ(media.FrameQueueThreadEndEvent()->WaitFor(5000), wrSignaled) << "the thread ends with the queue";
    queue.WaitFor();
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(shown.size(), 6u) << "every queued frame is shown";
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_DOUBLE_EQ(shown[i].first, static_cast<double>(i) * 0.04);
    EXPECT_GE(shown.back().second - shown.front().second, 5 * 40 - 30) << "each at its time, not all at once";
}

TEST_F(FFmpegQueue, LiveFramesOnAFullQueueReplaceTheOldestOne) {
    TZkMFFMPEG media(nullptr);
    std::mutex lock;
    std::vector<double> shown;
    media.OnNewImage = [&](TObject*, TZkMBitmap*, double Pts) {
        std::lock_guard<std::mutex> g(lock);
        shown.push_back(Pts);
        return true;
    };
    TZkFFmpegBitmapQueueThread queue(&media);
    // Twelve frames arrive before the thread takes any.
    TZkMBitmap picture = Picture(0xFFFFFFFF);
    int dropped = 0;
    for (int i = 0; i < 12; ++i) dropped += queue.AddBitmap(picture, i * 0.04, true) ? 1 : 0;
    EXPECT_EQ(dropped, 2) << "ten stay queued";
    EXPECT_TRUE(queue.IsFull());
    queue.Start();
    queue.Finish();
    ASSERT_EQ(media.FrameQueueThreadEndEvent()->WaitFor(5000), wrSignaled);
    queue.WaitFor();
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(shown.size(), 10u);
    EXPECT_DOUBLE_EQ(shown.front(), 2 * 0.04) << "the two oldest went";
    EXPECT_DOUBLE_EQ(shown.back(), 11 * 0.04);
}

TEST_F(FFmpegQueue, StalledAudioOutputHoldsFramesBackAndAbortStillEndsAtOnce) {
    test::TTempFolder folder("zkff_queue_");
    std::string clip = folder.Path() + "/av.mp4";
    ASSERT_TRUE(test::MakeMedia(clip,
                                "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -f lavfi -i "
                                "sine=sample_rate=44100:duration=4 -c:v libx264 -pix_fmt yuv420p -c:a aac"));
    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    log.Attach(media, true);
    // The output never plays anything: position 0 for ever.
    media.OnGetAudioPlayPositon = [](TObject*, int64_t& Position) { Position = 0; };
    std::atomic<bool> done{false};
    std::thread player([&] {
        media.PlayVideo(clip);
        done = true;
    });
    // Decoding runs ahead at once; the frames wait on the growing correction.
    int64_t started = test::WallMs();
    while (test::WallMs() - started < 1500 && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t shown = log.FrameCount();
    EXPECT_LT(shown, 1500 / 40 / 2) << "frames were held back by the stalled output";
    EXPECT_FALSE(done.load());
    int64_t abortAt = test::WallMs();
    media.Abort();
    player.join();
    EXPECT_LT(test::WallMs() - abortAt, 1000) << "a long frame wait does not hold the teardown";
    EXPECT_TRUE(log.Aborted);
}

TEST_F(FFmpegQueue, SlowConsumerWithSoundDropsAtMostFiveInARow) {
    test::TTempFolder folder("zkff_drop_");
    std::string clip = folder.Path() + "/av.mp4";
    ASSERT_TRUE(test::MakeMedia(clip,
                                "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i "
                                "sine=sample_rate=44100:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac"));
    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    media.FrameDrop = true;
    log.Attach(media, true);
    auto record = media.OnNewImage;
    media.OnNewImage = [&](TObject* S, TZkMBitmap* I, double P) {
        record(S, I, P);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a consumer that needs 2.5 frame times
        return true;
    };
    media.PlayVideo(clip);
    std::lock_guard<std::mutex> g(log.Lock);
    ASSERT_GE(log.Frames.size(), 2u);
    EXPECT_NEAR(log.Frames.front().Pts, 0.0, 1e-6) << "the first frame is never dropped";
    for (size_t i = 1; i < log.Frames.size(); ++i)
        EXPECT_LE(log.Frames[i].Pts - log.Frames[i - 1].Pts, 6 * 0.04 + 1e-6) << "at most 5 dropped in a row";
}
