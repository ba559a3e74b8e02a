// Demo step: the camera lists the web cameras, opens the first, plays it until a few frames
// arrived (or a time-out), stops it and saves the last frame.
#include "DemoWebCam.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "camera/MZkCamera.h"
#include "engines/MZkCamRecorder.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/vcl/Thread.h"

using namespace orbusta;

namespace demo {

namespace {

constexpr int kFramesWanted = 10;
constexpr auto kPlayTimeout = std::chrono::seconds(10);

// Keeps a copy of the last frame (delivering thread).
class TLastFrame : public TZkCamRecorder {
public:
    // Runs on the delivering thread. Lock is held until return, so Last and Count change together
    // for a reader that also holds it.
    void RecorderGetImage(TObject* /*Sender*/, TZkMBitmap* Frame, const TGUID& /*GUID*/,
                          uint16_t /*VideoIndex*/) override {
        std::lock_guard lock(Lock);
        // The new copy replaces and frees the previous one, so a single frame is held however many
        // arrive.
        Last = std::make_unique<TZkMBitmap>(*Frame);
        Count.fetch_add(1);
    }
    std::mutex Lock;  // guards Last
    std::unique_ptr<TZkMBitmap> Last;
    // Atomic so that the main thread can poll it without taking Lock.
    std::atomic<int> Count{0};
};

}  // namespace

bool PlayFirstWebCamera(const std::string& OutputDir) {
    auto camera = std::make_unique<TZkCamera>();
    // Declared after camera and so destroyed before it, which is why each return path unregisters
    // it first.
    TLastFrame consumer;
    camera->RegisterCamRecorder(&consumer);
    camera->OnError = [](TObject*, TZkCamErrorSource, int32_t Code, const std::string& Text, bool&) {
        std::printf("  web camera error %d: %s\n", Code, Text.c_str());
    };
    camera->SetDeviceType(zkdtWebCamera);
    if (camera->GetVideoDeviceCount() < 1) {
        std::printf("web camera: none found, nothing to play\n");
        camera->UnRegisterCamRecorder(&consumer);
        return true;
    }
    std::printf("web camera: playing \"%s\" (%s)\n", camera->GetVideoDeviceList(0).c_str(),
                camera->GetVideoDeviceIdList(0).c_str());
    camera->SetVideoDeviceIndex(0);
    camera->PlayVideoStream();
    // The wait ends at ten frames or ten seconds, whichever comes first; the steady clock keeps
    // system time changes from stretching it.
    const auto until = std::chrono::steady_clock::now() + kPlayTimeout;
    while (consumer.Count.load() < kFramesWanted && std::chrono::steady_clock::now() < until) CheckSynchronize(20);
    camera->Abort();
    camera->UnRegisterCamRecorder(&consumer);
    // Declared after consumer, so it releases the mutex before consumer is destroyed.
    std::lock_guard lock(consumer.Lock);
    // Only a run without frames fails: three frames at the time-out still save the third and
    // return true.
    if (!consumer.Last) {
        std::printf("web camera: no frame arrived\n");
        return false;
    }
    const std::string file = OutputDir + "/webcam.bmp";
    consumer.Last->SaveToFile(file, zkmtb24);
    // The count can exceed kFramesWanted, since frames may still arrive between the last poll and
    // the stop.
    std::printf("web camera: %d frames of %dx%d, the last in %s\n", consumer.Count.load(), consumer.Last->Width(),
                consumer.Last->Height(), file.c_str());
    return true;
}

}  // namespace demo
