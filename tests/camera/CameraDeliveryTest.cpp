// Frame delivery of the camera: the order of the consumers, immediate and latency-buffered
// delivery, the bounded queue, registry changes while frames flow, snapshots, rotation,
// full-screen views and the senders' wrappers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <set>
#include <thread>

#include "camera/MZkCamera.h"
#include "platform/vcl/Graphics.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "tests/camera/CameraTestSupport.h"

namespace orbusta {
namespace {

using camtest::FrameNumber;
using camtest::NumberedFrame;
using camtest::TDeliveryLog;
using camtest::TTestRecorder;
using camtest::TTestSender;
using camtest::TTestViewer;

// A gate that a consumer on the draw thread waits at, with a bounded wait on both sides.
class TGate {
public:
    void Enter() {
        std::unique_lock lock(FMutex);
        FEntered = true;
        FChanged.notify_all();
        FChanged.wait_for(lock, std::chrono::seconds(10), [this] { return FOpen; });
    }
    bool WaitEntered() {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, std::chrono::seconds(10), [this] { return FEntered; });
    }
    void Open() {
        std::lock_guard lock(FMutex);
        FOpen = true;
        FChanged.notify_all();
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FEntered = false, FOpen = false;
};

// A camera with one consumer of every kind, all writing into one log.
struct TCameraWithConsumers {
    TDeliveryLog Log;
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TTestViewer Viewer{Log, "view"};
    TTestSender Sender{Log, "send"};
    TTestRecorder Recorder{Log, "rec"};

    TCameraWithConsumers() {
        Camera->OnGetImage = [this](TObject*, TZkMBitmap* f) { Log.Add("event", *f, false); };
        Camera->OnGetImageEx = [this](TObject*, TZkMBitmap* f, double) { Log.Add("eventEx", *f, false); };
        Camera->RegisterCamView(&Viewer);
        Camera->RegisterCamSender(&Sender);
        Camera->RegisterCamRecorder(&Recorder);
    }
    ~TCameraWithConsumers() { Camera.reset(); }  // before the consumers go
};

std::vector<std::string> Names(const std::vector<TDeliveryLog::TEntry>& Entries) {
    std::vector<std::string> out;
    for (const auto& e : Entries) out.push_back(e.Who);
    return out;
}

TEST(CameraDelivery, FrameReachesEventsViewersSendersRecordersInOrder) {
    const std::vector<std::string> order{"event", "eventEx", "view", "send", "rec"};
    struct TCase {
        uint16_t Latency;
        bool OnCallingThread;
    };
    for (TCase c : {TCase{0, true}, TCase{200, false}}) {
        SCOPED_TRACE(c.Latency);
        TCameraWithConsumers rig;
        rig.Camera->SetLatency(c.Latency);
        rig.Camera->PlayVideoStream();
        TZkMBitmap frame = NumberedFrame(32, 24, 7);
        rig.Camera->CamDrawImage(&frame, 1.5);
        if (c.OnCallingThread) {
            // Delivered before the call returned.
            EXPECT_EQ(Names(rig.Log.Entries()), order);
        } else {
            ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Entries().size() >= order.size(); }));
            EXPECT_EQ(Names(rig.Log.Entries()), order);
        }
        for (const auto& e : rig.Log.Entries()) {
            EXPECT_EQ(e.Number, 7);
            EXPECT_EQ(e.Thread == std::this_thread::get_id(), c.OnCallingThread) << e.Who;
        }
        EXPECT_EQ(FrameNumber(frame), 7);  // the caller's frame is untouched
    }
}

TEST(CameraDelivery, AConsumerThatRaisesIsReportedAndDeliveryGoesOn) {
    // Delivered on the draw thread (a latency): the recorder raises on frame 2; the failure
    // reaches the log with its text, and frames 3 and 4 still reach every consumer.
    test::TLogCapture log(zkllWarning);
    TCameraWithConsumers rig;
    rig.Recorder.OnFrame = [](TZkMBitmap& Frame) {
        if (FrameNumber(Frame) == 2) throw std::runtime_error("recorder disk full");
    };
    rig.Camera->SetLatency(200);
    rig.Camera->PlayVideoStream();
    for (uint16_t n = 1; n <= 4; ++n) {
        TZkMBitmap frame = NumberedFrame(32, 24, n);
        rig.Camera->CamDrawImage(&frame, n);
        ASSERT_TRUE(test::PumpUntil([&] {
            for (const auto& e : rig.Log.Entries())
                if (e.Who == "rec" && e.Number == n) return true;
            return false;
        })) << "frame "
            << n << " did not reach the recorder";
    }
    EXPECT_TRUE(log.Has("camera", "recorder disk full")) << log.Text();
    int viewed = 0;
    for (const auto& e : rig.Log.Entries()) viewed += e.Who == "view" && e.Number >= 3;
    EXPECT_EQ(viewed, 2);
}

TEST(CameraDelivery, QueueKeepsNewestFramesUpToItsLimit) {
    // While the draw thread is held in the delivery of frame 0, frames 1..70 are queued, 10 ms
    // apart on the camera's clock. With a latency the queue keeps the 50 newest; without one
    // the newest replaces the waiting frame.
    struct TCase {
        uint16_t Latency;
        std::vector<int32_t> Expected;
    };
    std::vector<int32_t> withLatency{0};
    for (int i = 21; i <= 70; ++i) withLatency.push_back(i);
    for (const TCase& c : {TCase{1000, withLatency}, TCase{0, {0, 70}}}) {
        SCOPED_TRACE(c.Latency);
        test::FakeClock clock;
        TDeliveryLog log;
        TGate gate;
        auto camera = std::make_unique<TZkCamera>();
        camera->OnGetImage = [&](TObject*, TZkMBitmap* f) {
            log.Add("event", *f, false);
            if (FrameNumber(*f) == 0) gate.Enter();
        };
        camera->SetLatency(c.Latency);
        camera->PlayVideoStream();
        TZkDrawImage* paint = camera->GetDataThread()->Paint();
        paint->AddToBuffer(NumberedFrame(8, 8, 0), 0);
        ASSERT_TRUE(gate.WaitEntered());
        for (uint16_t i = 1; i <= 70; ++i) {
            clock.Advance(10);
            paint->AddToBuffer(NumberedFrame(8, 8, i), 0);
        }
        gate.Open();
        ASSERT_TRUE(test::PumpUntil([&] { return log.Count("event") >= c.Expected.size(); }, 10000));
        std::vector<int32_t> got;
        for (const auto& e : log.Entries()) got.push_back(e.Number);
        EXPECT_EQ(got, c.Expected);
        camera.reset();
    }
}

TEST(CameraDelivery, NoConsumerIsCalledAfterItsUnregisterReturned) {
    // Frames flow from a producer thread (immediate delivery) or through the draw thread while
    // the main thread registers and unregisters consumers; each consumer flags a call that
    // comes after its unregister call returned, and is freed right after it.
    for (uint16_t latency : {uint16_t{0}, uint16_t{20}}) {
        SCOPED_TRACE(latency);
        auto camera = std::make_unique<TZkCamera>();
        camera->SetLatency(latency);
        camera->PlayVideoStream();
        // Runs until the test ends it, at most 60 s; joined on every way out of the scope.
        struct TProducer {
            std::atomic<bool> stop{false};
            std::thread thread;
            ~TProducer() {
                stop.store(true);
                if (thread.joinable()) thread.join();
            }
        } producer;
        producer.thread = std::thread([&] {
            TZkMBitmap frame = NumberedFrame(16, 16, 1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int i = 0; !producer.stop.load() && std::chrono::steady_clock::now() < deadline; ++i) {
                camera->CamDrawImage(&frame, i);
                // A source delivers in bursts with gaps; the gaps let the main thread in.
                if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        std::atomic<int> lateCalls{0};
        for (int round = 0; round < 10; ++round) {
            TDeliveryLog log;
            std::atomic<bool> gone{false};
            auto viewer = std::make_unique<TTestViewer>(log, "view");
            auto recorder = std::make_unique<TTestRecorder>(log, "rec");
            auto sender = std::make_unique<TTestSender>(log, "send");
            viewer->OnFrame = [&](TZkMBitmap&) {
                if (gone.load()) lateCalls.fetch_add(1);
            };
            recorder->OnFrame = viewer->OnFrame;
            camera->RegisterCamView(viewer.get());
            camera->RegisterCamSender(sender.get());
            camera->RegisterCamRecorder(recorder.get());
            ASSERT_TRUE(test::PumpUntil([&] { return log.Count("view") > 0 && log.Count("rec") > 0; }));
            camera->UnRegisterCamView(viewer.get());
            camera->UnRegisterCamSender(sender.get());
            camera->UnRegisterCamRecorder(recorder.get());
            gone.store(true);
            const size_t sends = log.Count("send");
            viewer.reset();
            recorder.reset();
            sender.reset();
            EXPECT_EQ(log.Count("send"), sends);
        }
        producer.stop.store(true);
        producer.thread.join();
        EXPECT_EQ(lateCalls.load(), 0);
        camera.reset();
    }
}

TEST(CameraDelivery, AConsumerUnregistersItselfFromItsIntake) {
    // On a producer's thread (immediate delivery) and on the draw thread (with a latency): the
    // viewer leaves the camera from inside its intake, the call returns, the frame still
    // reaches the recorder and the viewer gets no frame afterwards.
    for (uint16_t latency : {uint16_t{0}, uint16_t{20}}) {
        SCOPED_TRACE(latency);
        TDeliveryLog log;
        auto camera = std::make_unique<TZkCamera>();
        camera->SetLatency(latency);
        camera->PlayVideoStream();
        TTestViewer viewer(log, "view");
        TTestRecorder recorder(log, "rec");
        std::atomic<int> left{0};
        viewer.OnFrame = [&](TZkMBitmap&) {
            camera->UnRegisterCamView(&viewer);
            left.fetch_add(1);
        };
        camera->RegisterCamView(&viewer);
        camera->RegisterCamRecorder(&recorder);
        TZkMBitmap frame = NumberedFrame(16, 16, 1);
        std::thread producer([&] {
            for (int i = 0; i < 5; ++i) {
                camera->CamDrawImage(&frame, i);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        producer.join();
        ASSERT_TRUE(test::PumpUntil([&] { return log.Count("rec") > 0; }));
        for (int i = 5; i < 8; ++i) camera->CamDrawImage(&frame, i);
        ASSERT_TRUE(test::PumpUntil([&] { return log.Count("rec") >= 2; }));
        EXPECT_EQ(left.load(), 1);
        EXPECT_EQ(log.Count("view"), 1u);
        EXPECT_TRUE(camera->CamViews().empty());
        camera->UnRegisterCamRecorder(&recorder);
        camera.reset();
    }
}

TEST(CameraDelivery, FreedConsumerLeavesTheRegistries) {
    TDeliveryLog log;
    auto camera = std::make_unique<TZkCamera>();
    camera->PlayVideoStream();
    {
        TTestViewer viewer(log, "view");
        TTestRecorder recorder(log, "rec");
        camera->RegisterCamView(&viewer);
        camera->RegisterCamRecorder(&recorder);
        EXPECT_TRUE(camera->CanOutputFrames());
    }  // freed without unregistering
    EXPECT_FALSE(camera->CanOutputFrames());
    TZkMBitmap frame = NumberedFrame(8, 8, 3);
    camera->CamDrawImage(&frame, 0);
    EXPECT_EQ(log.Entries().size(), 0u);
}

TEST(CameraDelivery, CanOutputFramesFollowsConsumersAndEvents) {
    TDeliveryLog log;
    TTestSender sender(log, "send");
    TZkCamera camera;
    EXPECT_FALSE(camera.CanOutputFrames());
    camera.RegisterCamSender(&sender);
    EXPECT_TRUE(camera.CanOutputFrames());
    camera.UnRegisterCamSender(&sender);
    EXPECT_FALSE(camera.CanOutputFrames());
    camera.OnGetImage = [](TObject*, TZkMBitmap*) {};
    camera.PlayVideoStream();
    EXPECT_TRUE(camera.CanOutputFrames());
}

TEST(CameraDelivery, SnapshotsReturnTheLastFrameHandedIn) {
    TDeliveryLog log;
    TGate gate;
    auto camera = std::make_unique<TZkCamera>();
    // Before any frame: empty results, counters 0.
    std::unique_ptr<TBitmap> empty = camera->GetCurrentImage();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Width(), 0);
    std::unique_ptr<TZkImageWrapper> none = camera->GetSnapShot();
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->GetBitmap()->IsEmpty());
    EXPECT_EQ(camera->GetFrameIndex(), 0);
    EXPECT_EQ(camera->GetLastFrameTickCount(), 0);

    // Immediate delivery.
    for (uint16_t i = 1; i <= 3; ++i) {
        TZkMBitmap f = NumberedFrame(20, 10, i);
        camera->CamDrawImage(&f, i + 0.5);
    }
    double time = 0;
    std::unique_ptr<TZkImageWrapper> shot;
    ASSERT_TRUE(camera->GetSnapShotEx(shot, time));
    EXPECT_EQ(FrameNumber(*shot->GetBitmap()), 3);
    EXPECT_DOUBLE_EQ(time, 3.5);
    std::unique_ptr<TBitmap> bitmap;
    ASSERT_TRUE(camera->GetCurrentImageEx(bitmap, time));
    ASSERT_EQ(bitmap->Width(), 20);
    EXPECT_EQ(bitmap->ScanLine(0)[0], 3);
    EXPECT_GT(camera->GetFrameIndex(), 0);
    EXPECT_GT(camera->GetLastFrameTickCount(), 0);

    // With a latency: the newest frame handed in, even while an older one is being delivered.
    camera->OnGetImage = [&](TObject*, TZkMBitmap* f) {
        if (FrameNumber(*f) == 10) gate.Enter();
    };
    camera->SetLatency(500);
    camera->PlayVideoStream();
    for (uint16_t i = 10; i <= 12; ++i) {
        TZkMBitmap f = NumberedFrame(20, 10, i);
        camera->CamDrawImage(&f, i);
        if (i == 10) {
            ASSERT_TRUE(gate.WaitEntered());
        }
    }
    EXPECT_EQ(FrameNumber(*camera->GetSnapShot()->GetBitmap()), 12);
    gate.Open();
    camera.reset();
}

TEST(CameraDelivery, SnapshotsThroughTheDrawThreadWithAndWithoutADrawingEvent) {
    // Snapshots taken while the draw thread delivers: each is a whole frame handed in, and the
    // last one is the newest. A frame event that draws on the frame it gets never shows in a
    // snapshot; without events the delivered frame itself is what snapshots copy from.
    for (bool drawingEvent : {false, true}) {
        SCOPED_TRACE(drawingEvent);
        TDeliveryLog log;
        TTestViewer viewer(log, "view");
        auto camera = std::make_unique<TZkCamera>();
        if (drawingEvent)
            camera->OnGetImage = [](TObject*, TZkMBitmap* f) {
                for (int32_t y = 0; y < f->Height(); ++y) f->ScanLine(y)[0] = f->ScanLine(y)[1] = 0xEE;
            };
        camera->RegisterCamView(&viewer);
        camera->PlayVideoStream();
        TZkDrawImage* paint = camera->GetDataThread()->Paint();
        for (uint16_t i = 1; i <= 40; ++i) {
            paint->AddToBuffer(NumberedFrame(64, 48, i), 0);
            std::unique_ptr<TZkImageWrapper> shot = camera->GetSnapShot();
            const TZkMBitmap& b = *shot->GetBitmap();
            ASSERT_EQ(b.Width(), 64);
            const int32_t n = FrameNumber(b);
            EXPECT_TRUE(n >= 1 && n <= i) << n;
            EXPECT_EQ(FrameNumber(b), b.ScanLine(b.Height() - 1)[0] | (b.ScanLine(b.Height() - 1)[1] << 8));
        }
        ASSERT_TRUE(test::PumpUntil(
            [&] { return log.Count("view") >= 1 && FrameNumber(*camera->GetSnapShot()->GetBitmap()) == 40; }));
        camera.reset();
    }
}

TEST(CameraDelivery, ADecoderThatKeepsUpWritesTwoFramesInTurn) {
    // The decoder takes its next frame as soon as it has handed one in, before the draw thread
    // picked that one up. The frame kept for snapshots until then must already be free again,
    // so two frames serve however long the camera runs, and snapshots still show the newest.
    TDeliveryLog log;
    TTestViewer viewer(log, "view");
    auto camera = std::make_unique<TZkCamera>();
    camera->RegisterCamView(&viewer);
    camera->PlayVideoStream();
    TZkDrawImage* paint = camera->GetDataThread()->Paint();
    std::set<const TZkMBitmap*> buffers;
    std::shared_ptr<TZkMBitmap> next = paint->TakeFreeFrame();
    for (uint16_t i = 1; i <= 30; ++i) {
        std::shared_ptr<TZkMBitmap> frame = std::move(next);
        buffers.insert(frame.get());
        frame->AssignZkMBitmap(NumberedFrame(64, 48, i));
        std::weak_ptr<TZkMBitmap> handedIn = frame;
        paint->AddToBuffer(std::move(frame), i);
        next = paint->TakeFreeFrame();
        // Delivered, and held by nobody but the snapshot.
        ASSERT_TRUE(test::PumpUntil([&] { return log.Count("view") == size_t{i} && handedIn.use_count() == 1; })) << i;
    }
    EXPECT_LE(buffers.size(), 2u);
    double time = 0;
    std::unique_ptr<TZkImageWrapper> shot;
    ASSERT_TRUE(camera->GetSnapShotEx(shot, time));
    EXPECT_EQ(FrameNumber(*shot->GetBitmap()), 30);
    EXPECT_DOUBLE_EQ(time, 30);
    next.reset();
    camera.reset();
}

TEST(CameraDelivery, RotationTurnsWhatConsumersAndSnapshotsSeeNotTheCallersFrame) {
    TCameraWithConsumers rig;
    rig.Camera->SetRotation(zkr90);
    rig.Camera->PlayVideoStream();
    TZkMBitmap frame = NumberedFrame(640, 480, 5);
    const uint64_t before = camtest::FrameHash(frame);
    std::vector<TZkMBitmap> seen;
    rig.Viewer.OnFrame = [&](TZkMBitmap& f) { seen.emplace_back(f); };
    rig.Camera->CamDrawImage(&frame, 0);
    for (const auto& e : rig.Log.Entries()) {
        EXPECT_EQ(e.Width, 480) << e.Who;
        EXPECT_EQ(e.Height, 640) << e.Who;
    }
    ASSERT_EQ(seen.size(), 1u);
    // Turned clockwise: destination row r holds the old column r (red marks the column).
    for (int32_t r : {0, 1, 200, 639}) EXPECT_EQ(seen[0].ScanLine(r)[2], r & 0xFF) << r;
    EXPECT_EQ(frame.Width(), 640);
    EXPECT_EQ(camtest::FrameHash(frame), before);
    // Snapshots turn a copy: two in a row come out the same way.
    auto a = rig.Camera->GetSnapShot();
    auto b = rig.Camera->GetSnapShot();
    EXPECT_EQ(a->GetBitmap()->Width(), 480);
    EXPECT_EQ(camtest::FrameHash(*a->GetBitmap()), camtest::FrameHash(*b->GetBitmap()));
    EXPECT_EQ(camtest::FrameHash(*a->GetBitmap()), camtest::FrameHash(seen[0]));
}

TEST(CameraDelivery, FullScreenViewIsSkipped) {
    TDeliveryLog log;
    TTestViewer full(log, "full"), normal(log, "normal");
    full.FullScreen.store(true);
    TZkCamera camera;
    camera.RegisterCamView(&full);
    camera.RegisterCamView(&normal);
    TZkMBitmap frame = NumberedFrame(8, 8, 1);
    camera.CamDrawImage(&frame, 0);
    EXPECT_EQ(log.Count("full"), 0u);
    EXPECT_EQ(log.Count("normal"), 1u);
    camera.UnRegisterCamView(&full);
    camera.UnRegisterCamView(&normal);
}

// A sender that paints over the frame it was handed.
class TScribblingSender : public TTestSender {
public:
    using TTestSender::TTestSender;
    void SenderGetImage(TObject* Sender, TZkImageWrapper* Image, const TGUID& G, uint16_t I) override {
        TTestSender::SenderGetImage(Sender, Image, G, I);
        Image->GetBitmap()->FillData(0xAB);
    }
};

TEST(CameraDelivery, SendersGetACopyOrTheSmoothingWrapper) {
    for (bool smooth : {false, true}) {
        SCOPED_TRACE(smooth);
        TDeliveryLog log;
        TScribblingSender first(log, "first");
        TTestSender second(log, "second");
        TTestRecorder recorder(log, "rec");
        TZkCamera camera;
        camera.SetSmoothImage(smooth);
        camera.RegisterCamSender(&first);
        camera.RegisterCamSender(&second);
        camera.RegisterCamRecorder(&recorder);
        for (uint16_t i = 1; i <= 2; ++i) {
            TZkMBitmap frame = NumberedFrame(8, 8, 40);
            camera.CamDrawImage(&frame, 0);
            EXPECT_EQ(FrameNumber(frame), 40);  // the caller's frame is never the senders'
        }
        auto a = log.Of("first"), b = log.Of("second"), r = log.Of("rec");
        ASSERT_EQ(a.size(), 2u);
        ASSERT_EQ(b.size(), 2u);
        // One wrapper serves every sender call.
        EXPECT_EQ(a[0].Wrapper, b[0].Wrapper);
        EXPECT_EQ(a[0].Wrapper, a[1].Wrapper);
        if (smooth) {
            // The smoothing wrapper itself: what the first sender painted, the next one sees.
            EXPECT_NE(b[0].Number, 40);
        } else {
            // A fresh copy before each call.
            EXPECT_EQ(b[0].Number, 40);
            EXPECT_EQ(r[0].Number, 40);
        }
        camera.UnRegisterCamSender(&first);
        camera.UnRegisterCamSender(&second);
        camera.UnRegisterCamRecorder(&recorder);
    }
}

TEST(CameraDelivery, StreamNoticesAndClearingReachTheViews) {
    TDeliveryLog log;
    TTestViewer viewer(log, "view");
    TZkCamera camera;
    camera.RegisterCamView(&viewer);
    camera.CallBeginVideoStream();
    camera.CallDoneVideoStream(1);
    camera.ClearVideo();
    EXPECT_EQ(viewer.Begins.load(), 1);
    EXPECT_EQ(viewer.Dones.load(), 1);
    EXPECT_EQ(viewer.LastStatus.load(), 1);
    EXPECT_EQ(viewer.Clears.load(), 1);
    camera.UnRegisterCamView(&viewer);
}

TEST(CameraDelivery, ToFileWritesEveryDeliveredFrameAsAMultipartPart) {
    camtest::TScratchDir dir;
    const std::string name = dir.File("frames.mjpg");
    {
        TZkCamera camera;
        camera.SetFilename(name);
        camera.SetToFile(true);
        // Written even when nobody else consumes frames.
        for (uint16_t i = 0; i < 5; ++i) {
            TZkMBitmap frame = NumberedFrame(64, 48, i);
            camera.CamDrawImage(&frame, 0);
        }
        camera.SetToFile(false);
    }
    const std::vector<uint8_t> bytes = camtest::ReadBytes(name);
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_EQ(text.rfind("--myboundary", 0), 0u);
    // FFmpeg's multipart reader counts the parts.
    EXPECT_EQ(camtest::RunOutput("ffprobe -v error -f mpjpeg -count_frames -select_streams v:0 -show_entries "
                                 "stream=nb_read_frames,width -of csv=p=0 " +
                                 name),
              "64,5\n");
}

}  // namespace
}  // namespace orbusta
