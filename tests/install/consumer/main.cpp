// A small application against an installed Orbusta: includes the public headers of each
// subsystem under the suite's prefix (<orbusta/...>, only <prefix>/include on the include
// path), expands an IP-camera URL template, and runs an application-fed camera until a
// recorder has taken a few frames. Exits 0 when everything answered as expected.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <orbusta/audio/MZkAudioOutput.h>
#include <orbusta/audio/MZkMicrophone.h>
#include <orbusta/camera/MZkCamera.h>
#include <orbusta/engines/MZkCamRecorder.h>
#include <orbusta/engines/MZkFFmpeg.h>
#include <orbusta/foundation/imaging/MZkBitmap.h>
#include <orbusta/ipcam/stream/MZkIPCamList.h>
#include <orbusta/platform/rtl/Log.h>
#include <orbusta/platform/vcl/Forms.h>
#include <orbusta/streaming/receiver/MZkReceiver.h>
#include <orbusta/streaming/sender/MZkSender.h>
#include <orbusta/viewers/MZkCamView.h>

using namespace orbusta;

namespace {

class TFrameCounter : public TZkCamRecorder {
public:
    void RecorderGetImage(TObject*, TZkMBitmap* Frame, const TGUID&, uint16_t) override {
        if (Frame != nullptr && Frame->Width() > 0) Count.fetch_add(1);
    }
    std::atomic<int> Count{0};
};

}  // namespace

int main() {
    TZkCamURLSettings settings;
    settings.CameraHost = "127.0.0.1";
    settings.CameraPort = 8080;
    settings.CameraChannel = 2;
    const std::string url = PrepareURL(settings, "http://IPADDRESS/video?channel=[CHANNEL]");
    if (url != "http://127.0.0.1:8080/video?channel=2") {
        std::fprintf(stderr, "the URL template expanded to %s\n", url.c_str());
        return 1;
    }

    constexpr int kFramesWanted = 3;
    TFrameCounter recorder;
    int delivered = 0;
    {
        auto camera = std::make_unique<TZkCamera>();
        camera->SetVideoResolution(zk320_240);
        // The application draws each frame: a square that moves from frame to frame.
        int drawn = 0;
        camera->OnNewImage = [&drawn](TObject*, TZkMBitmap* Image) {
            Image->FillRect(Rect(0, 0, Image->Width(), Image->Height()), clWhite);
            const int32_t x = (drawn++ * 8) % (Image->Width() - 32);
            Image->FillRect(Rect(x, 32, x + 32, 64), clBlack);
        };
        camera->SetDeviceType(zkdtUserData);
        camera->RegisterCamRecorder(&recorder);
        camera->PlayVideoStream();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (recorder.Count.load() < kFramesWanted && std::chrono::steady_clock::now() < deadline)
            Application()->HandleMessage(10);
        camera->Abort();
        camera->UnRegisterCamRecorder(&recorder);
        delivered = recorder.Count.load();
    }
    if (delivered < kFramesWanted) {
        std::fprintf(stderr, "the camera delivered %d of %d frames\n", delivered, kFramesWanted);
        return 1;
    }
    std::printf("orbusta consumer: %s, %d frames delivered\n", url.c_str(), delivered);
    return 0;
}
