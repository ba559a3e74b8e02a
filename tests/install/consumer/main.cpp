// A small application against an installed Orbusta: includes a header of each subsystem from
// the installed tree, hashes a text and runs an application-fed camera until a recorder has
// taken a few frames. Exits 0 when everything answered as expected.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "audio/MZkAudioOutput.h"
#include "camera/MZkCamera.h"
#include "engines/MZkCamRecorder.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/net/MZkMD5.h"
#include "ipcam/inet/MZkInet.h"
#include "platform/vcl/Forms.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/sender/MZkSender.h"
#include "viewers/MZkCamView.h"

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
    const std::string digest = MD5Print(MD5String("abc"));
    if (digest != "900150983cd24fb0d6963f7d28e17f72") {
        std::fprintf(stderr, "MD5 of \"abc\" is %s\n", digest.c_str());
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
    std::printf("orbusta consumer: MD5 %s, %d frames delivered\n", digest.c_str(), delivered);
    return 0;
}
