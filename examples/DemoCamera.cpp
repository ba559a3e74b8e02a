// Demo step: the camera asks the application for each frame (OnNewImage, on its worker
// thread), delivers it to a counting consumer and writes it to its MJPEG file; the main loop
// runs meanwhile; the camera's motion detector reports where the picture changed. Then the
// camera is stopped and its last frame is saved as a snapshot.
#include "DemoCamera.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "DemoFrameCounter.h"
#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkFuncImg.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/vcl/Forms.h"

using namespace orbusta;

namespace demo {

namespace {

// How many frames the demo waits for, and how long it waits at most.
constexpr int kFramesWanted = 50;
constexpr auto kPlayTimeout = std::chrono::seconds(10);
constexpr int32_t kSnapshotQuality = 90;

// Colour bars with a white square that moves one step per frame, so the file shows motion.
void DrawMovingPattern(TZkMBitmap& Frame, int Number) {
    const TColor bars[] = {clWhite, clYellow, clAqua, clLime, clFuchsia, clRed, clBlue};
    const int32_t w = Frame.Width(), h = Frame.Height(), count = 7;
    for (int32_t i = 0; i < count; ++i) Frame.FillRect(Rect(i * w / count, 0, (i + 1) * w / count, h), bars[i]);
    const int32_t side = h / 4;
    const int32_t x = (Number * 4) % (w - side);
    Frame.FillRect(Rect(x, (h - side) / 2, x + side, (h + side) / 2), clBlack);
    Frame.Rectangle(x, (h - side) / 2, x + side, (h + side) / 2, clWhite);
}

// What the motion event saw (on the camera's delivering thread).
struct TMotionLog {
    std::mutex Lock;
    int Frames = 0, FramesWithMotion = 0;
    TRect Last{};
    void Add(TZkMotionDetector& Detector) {
        TRect box{};
        bool any = false;
        for (int32_t i = 0; i < Detector.RegionCount(); ++i) {
            if (!Detector.IsRectValid(i)) continue;
            const TRect r = Detector.GetRect(i);
            if (any) UnionRect(box, box, r);
            else box = r;
            any = true;
        }
        std::lock_guard guard(Lock);
        ++Frames;
        if (!any) return;
        ++FramesWithMotion;
        Last = box;
    }
};

}  // namespace

bool RunApplicationFedCamera(const std::string& OutputDir) {
    const std::string moviePath = OutputDir + "/camera.mjpeg";
    const std::string snapshotPath = OutputDir + "/snapshot.jpg";
    TFrameCounter consumer;
    auto camera = std::make_unique<TZkCamera>();
    std::atomic<int> drawn{0};
    std::atomic<int> endStatus{-1};
    camera->SetVideoResolution(zk320_240);
    camera->OnNewImage = [&](TObject*, TZkMBitmap* Img) { DrawMovingPattern(*Img, drawn.fetch_add(1)); };
    camera->SetOnEndVideoStream([&](TObject*, int32_t Status) { endStatus.store(Status); });
    TMotionLog motion;
    camera->SetOnGetRegions([&](TObject*, TZkMBitmap*, TZkMotionDetector* Detector) { motion.Add(*Detector); });
    camera->SetDeviceType(zkdtUserData);  // makes the application-fed worker
    camera->RegisterCamRecorder(&consumer);
    camera->SetFilename(moviePath);
    camera->SetToFile(true);

    const auto started = std::chrono::steady_clock::now();
    camera->PlayVideoStream();
    const auto deadline = started + kPlayTimeout;
    while (consumer.Count.load() < kFramesWanted && std::chrono::steady_clock::now() < deadline)
        Application()->HandleMessage(10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    camera->Abort();           // the end event fires with the stream's status
    camera->SetToFile(false);  // closes the MJPEG file
    const int delivered = consumer.Count.load();

    std::unique_ptr<TZkImageWrapper> snapshot = camera->GetSnapShot();
    const bool saved = snapshot && !snapshot->GetBitmap()->IsEmpty() &&
                       snapshot->SaveToFile(snapshotPath, nullptr, kSnapshotQuality);
    camera->UnRegisterCamRecorder(&consumer);
    camera.reset();

    if (delivered < kFramesWanted || endStatus.load() != 0 || !saved) {
        std::fprintf(stderr, "camera: %d of %d frames delivered, end status %d, snapshot %s\n", delivered,
                     kFramesWanted, endStatus.load(), saved ? "saved" : "missing");
        return false;
    }
    std::printf("camera: %d application-drawn %dx%d frames delivered in %.2f s (%.1f a second), end status %d\n",
                delivered, consumer.Width.load(), consumer.Height.load(), seconds, delivered / seconds,
                endStatus.load());
    {
        std::lock_guard guard(motion.Lock);
        std::printf("camera: motion found in %d of %d frames, last around (%d,%d)-(%d,%d) where the square moves\n",
                    motion.FramesWithMotion, motion.Frames, motion.Last.Left, motion.Last.Top, motion.Last.Right,
                    motion.Last.Bottom);
    }
    std::printf("camera: MJPEG file %s, snapshot %s\n", moviePath.c_str(), snapshotPath.c_str());
    return true;
}

}  // namespace demo
