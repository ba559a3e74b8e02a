/*
 * Adapts one media object to the engine interface that the camera's stream workers drive. The
 * constructor copies options, login, ports and proxy from its arguments and the camera, and
 * connects the camera's sound. SetHooks then routes the object's events to the worker and has to
 * come before PlayVideo, or early events find no receiver. The factory gives out an engine only
 * when FFmpeg is usable and the new object is in its initial state, and a static initializer
 * registers that factory at load.
 */
#include "camera/MZkCamFFmpegEngine.h"

#include <utility>

#include "camera/MZkCamSound.h"
#include "camera/MZkCamera.h"
#include "camera/MZkCameraOptions.h"
#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "foundation/base/MZkTypeOptions.h"

namespace orbusta {

class TZkCamFFmpegEngine::TMedia : public TZkMFFMPEG {
public:
    using TZkMFFMPEG::TZkMFFMPEG;
};

TZkCamFFmpegEngine::TZkCamFFmpegEngine(TZkCamera* Camera, const std::string& UserName, const std::string& Password,
                                       uint16_t HTTPPort, uint16_t RTSPPort)
    : FMedia(std::make_unique<TMedia>(Camera)) {
    TMedia& m = *FMedia;
    // Applied first, so the arguments and proxy values assigned below win for any field that both
    // set.
    Camera->FFMpegProperty()->AssignToFFmpegObject(m);
    m.UserName = UserName;
    m.UserPassword = Password;
    m.HTTPPort = HTTPPort;
    m.RTSPPort = RTSPPort;
    const TZkProxyProperty& proxy = *Camera->ProxyProperty();
    m.ProxyMode = proxy.ProxyMode();
    m.ProxyHost = proxy.Host();
    m.ProxyPort = proxy.Port();
    m.ProxyUsername = proxy.Username();
    m.ProxyPassword = proxy.Password();
    // The camera's sound takes the object's audio.
    if (auto* sound = dynamic_cast<TZkCamSound*>(Camera->CamSound())) sound->InitFFmpegObject(&m);
}

// Defined here because destroying the unique_ptr needs the complete TMedia, which the header only
// declares.
TZkCamFFmpegEngine::~TZkCamFFmpegEngine() = default;

void TZkCamFFmpegEngine::SetHooks(const TZkCamStreamEngineHooks& Hooks) {
    FHooks = Hooks;
    TMedia& m = *FMedia;
    // Without a frame hook the answer is true; otherwise the hook's own result goes back to the
    // media object.
    m.OnNewImage = [this](TObject*, TZkMBitmap* Frame, double Pts) {
        return !FHooks.OnFrame || FHooks.OnFrame(Frame, Pts);
    };
    m.OnStartPlay = [this](TObject*) {
        if (FHooks.OnPlaying) FHooks.OnPlaying();
    };
    // Stopping and error end in the same hook, so the worker hears of either; other states are not
    // forwarded.
    m.OnChangeState = [this](TObject*, TZkFFMState State) {
        if ((State == zkffmsStopping || State == zkffmsError) && FHooks.OnStopping) FHooks.OnStopping();
    };
    m.OnError = FHooks.OnError;
    m.OnLogin = FHooks.OnLogin;  // empty when the camera does not prompt: no login retries
    m.OnLoginFailed = FHooks.OnLoginFailed;
    m.OnGetVideoStreamIndex = FHooks.OnGetVideoStreamIndex;
}

void TZkCamFFmpegEngine::PlayVideo(const std::string& URL) { FMedia->PlayVideo(URL); }

void TZkCamFFmpegEngine::Abort() { FMedia->Abort(); }

int32_t TZkCamFFmpegEngine::ErrCode() const { return FMedia->ErrCode(); }

bool TZkCamFFmpegEngine::ChangeRemuxing(bool Active, const std::string& FileName) {
    FMedia->ChangeRemuxing(Active, FileName);
    return true;
}

const TZkMFFMPEG& TZkCamFFmpegEngine::Media() const { return *FMedia; }

std::unique_ptr<IZkCamStreamEngine> ZkMakeCamFFmpegEngine(TZkCamera* Camera, const std::string& UserName,
                                                          const std::string& Password, uint16_t HTTPPort,
                                                          uint16_t RTSPPort) {
    if (Camera == nullptr || !IsSupportedFFmpeg()) return nullptr;
    auto engine = std::make_unique<TZkCamFFmpegEngine>(Camera, UserName, Password, HTTPPort, RTSPPort);
    // Returning null here also destroys the engine just built, together with its media object.
    if (engine->Media().State() != zkffmsInit) return nullptr;
    return engine;
}

void ZkInstallCamFFmpegEngine() { ZkRegisterCamStreamEngine(&ZkMakeCamFFmpegEngine, &IsSupportedFFmpeg); }

namespace {
// The engine is offered as soon as the library is loaded; FFmpeg itself is loaded only when a
// stream first asks for it.
const bool kInstalled = (ZkInstallCamFFmpegEngine(), true);
}  // namespace

}  // namespace orbusta
