// The camera's GStreamer worker for RTSP and HTTP sources: made by InitDevice, configured and
// started by SetGStreamer, fed back through the handlers below, stopped and freed by
// DestroyGStreamer. Main thread, except where a handler says otherwise.
#include "camera/MZkCamera.h"
#include "engines/MZkGSTObject.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/Log.h"

namespace orbusta {

namespace {

// DestroyGStreamer waits for the worker's thread in steps of this length.
constexpr uint32_t kGstWaitMs = 500;

TZkGFormat GstFormatOf(TZkVideoFormat Format) {
    switch (Format) {
        case zkvfMJPEG: return zkgfJPEG;
        case zkvfH264: return zkgfH264;
        case zkvfAVI_H264: return zkgfAVI_H264;
        case zkvfMP4_H264: return zkgfMP4_H264;
        case zkvfAVI_MPEG: return zkgfAVI_MPEG;
        case zkvfMP4_MPEG: return zkgfMP4_MPEG;
        default: return zkgfNone;
    }
}

}  // namespace

void TZkCamera::CreateGStreamer() {
    if (Designing() || GST || !FGStreamerProperty->UseGStreamer()) return;
    if (FDeviceType != zkdtRTSP && FDeviceType != zkdtHTTP) return;
    if (!IsSupportedGStreamer()) return;
    GST = std::make_unique<TZkMGstreamer>(true, this);
    // A new worker turns its frames as the camera says they are turned.
    GST->SetFlipHorizontallyFlipVertically(FlipHorizontally(), FlipVertically());
    SetGStreamer(false);
    StartThread(GST.get());
}

bool TZkCamera::GstPlaying() const { return GST && FGStreamerProperty->UseGStreamer() && GST->IsPlaying(); }

void TZkCamera::SetGStreamer(bool Play) {
    // A worker with a play under way keeps its settings and handlers until the play ends.
    if (!GST || GST->IsBusy()) return;
    if (FThreadHTTP != nullptr || FThreadRTSP != nullptr || MJPEG != nullptr || FWebCam) return;
    TZkMGstreamer& w = *GST;
    w.SourceVideoFormat.VideoType = GstFormatOf(FVideoFormat);
    if (FDeviceType == zkdtRTSP) w.SetSourceDevice(zkgdsRTSP);
    else w.SetSourceDevice(FVideoFormat == zkvfMJPEG ? zkgdsMJPEG : zkgdsHTTP);
    // Frames reach the camera on GStreamer's streaming thread.
    w.SynchronizeNewImage = false;
    w.UserName = UserName();
    w.UserPassword = UserPassword();
    w.SetSourceName(FURL);
    // The URL carries its port; the camera keeps no separate one.
    w.SetSourcePort(0);
    FGStreamerProperty->AssignToGStreamer(w);
    const TZkProxyProperty& proxy = *FProxyProperty;
    w.ProxyMode = proxy.ProxyMode();
    w.ProxyHost = proxy.Host();
    w.ProxyPort = proxy.Port();
    w.ProxyUsername = proxy.Username();
    w.ProxyPassword = proxy.Password();

    w.ZkCameraEventSender = this;
    w.FOnChangeState = nullptr;
    w.FOnNewImage = [this](TObject* Worker, TZkMBitmap* Frame) {
        if (static_cast<TZkMGstreamer*>(Worker)->IsPlaying()) GstNewImage(Frame);
    };
    w.FOnNewImageData = [this](TObject*, void* Buf, int32_t Size, int32_t BPP, int32_t Width, int32_t Height) {
        FGetDataThread->CopyFromBitmap(Buf, Size, BPP, Width, Height);
    };
    w.FOnNewData = [this](TObject*, void*, int32_t Size, int32_t, int32_t) {
        if (F_DebugDataRead) DoPostMessage(kMsgDebugNotice, Size, 0);
    };
    w.FOnNeedData = [this](TObject*, void* Buffer) -> uint32_t { return OnNeedData ? OnNeedData(this, Buffer) : 0; };
    w.FOnError = [this](TObject*, int32_t Code, const std::string& Text) {
        ZkLog(zkllWarning, zklcGStreamer, "GStreamer error " + std::to_string(Code) + ": " + Text);
        if (!OnError || FGstClosing.load()) return;
        bool critical = true;
        OnError(this, zkcesGStreamer, Code, Text, critical);
    };
    w.FOnLog = [this](TObject*, const std::string& Text) {
        if (OnGStreamerLog && !FGstClosing.load()) OnGStreamerLog(this, Text);
    };
    w.FStartVideoStream = [this](TObject*) {
        if (FOnStartVideoStream && !FGstClosing.load()) FOnStartVideoStream(this);
    };
    w.FDoneVideoStream = [this](TObject*, int32_t Status) { GstDoneVideoStream(Status); };
    w.FBeginDoneVideo = FVideoStart;
    w.FOnLoginFailed = OnLoginFailed;
    if (FLoginPrompt)
        w.FOnLogin = [this](TObject* Sender, const std::string& Realm, std::string& User, std::string& Password,
                            bool& Proceed) { DoGetLogin(Sender, Realm, User, Password, Proceed); };
    else w.FOnLogin = nullptr;

    w.CreateVideoDevice();
    if (!Play) return;
    if (FVideoStart) FVideoStart(this);
    FGstBegun = true;
    CallBeginVideoStream();
    w.PlayVideoStream();
}

void TZkCamera::GstNewImage(TZkMBitmap* Frame) {
    // GStreamer's streaming thread.
    if (FAborting.load() || FGstClosing.load()) return;
    try {
        CamDrawImage(Frame, 0);
    } catch (...) {
        ZkLogCurrentException(zkllError, zklcCamera, "a GStreamer frame");
    }
}

void TZkCamera::GstDoneVideoStream(int32_t Status) {
    if (FGstClosing.load()) return;
    FGstBegun = false;
    FResult = Status == 0;
    FLastStatus = Status;
    if (FOnEndVideoStream) FOnEndVideoStream(this, Status);
    CallDoneVideoStream(Status);
}

void TZkCamera::StopGStreamer() {
    if (!GST) return;
    GST->StopAndWaitFor(true);
    // A stream stopped from here ends like an aborted network stream: with status 0. An end the
    // worker reported while it stopped has been delivered by now (the wait runs synchronised
    // calls).
    if (FGstBegun) GstDoneVideoStream(0);
}

void TZkCamera::SetGstProperty(const std::function<void(TZkMGstreamer&)>& Apply) {
    if (!GST || !IsSupportedGStreamer()) return;
    const bool playing = GST->IsPlaying();
    if (playing) GST->StopAndWaitFor(true);
    Apply(*GST);
    ClearVideo();
    if (playing) GST->PlayVideoStream();
}

void TZkCamera::DestroyGStreamer() {
    if (!GST) return;
    // The handlers stay assigned (the worker's threads may be calling them) but reach nothing
    // from here on; they are freed with the worker once its pipeline and thread have ended.
    FGstClosing.store(true);
    GST->StopAndWaitFor(true);
    GST->WaitFinish(GST, kGstWaitMs, true);
    std::unique_ptr<TZkMGstreamer> doomed = std::move(GST);
    doomed->WaitFor();
    doomed.reset();
    FGstClosing.store(false);
}

}  // namespace orbusta
