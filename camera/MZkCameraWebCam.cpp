// The camera's web-camera worker: made when a web camera becomes the source, torn down before
// any other source is made; the video-mode calls the camera forwards to it. Main thread.
#include "camera/MZkCamera.h"
#include "camera/MZkWebCam.h"

namespace orbusta {

// Configures the worker completely before FWebCam takes it over. If a step such as building the
// device list throws, the local pointer frees the worker and FWebCam stays empty, so a later call
// can try again.
void TZkCamera::CreateWebCamera() {
    if (FWebCam) return;
    auto worker = std::make_unique<TZkWebCam>(this);
    worker->SetFramePerSec(FFramePerSec);
    worker->SetVideoResolution(FVideoResolution);
    worker->FOnStartVideoStream = FOnStartVideoStream;
    worker->FOnEndVideoStream = FOnEndVideoStream;
    worker->FOnVideoStart = FVideoStart;
    // The pair brackets a device stop: IsStoppingDevice is true from the first event until the
    // second.
    worker->OnStoppingDevice = [this](TObject*) { IsStoppingDevice = true; };
    worker->OnStopDevice = [this](TObject*) { IsStoppingDevice = false; };
    worker->CreateVideoDeviceList();
    FWebCam = std::move(worker);
    // Settings and callbacks are in place before the thread starts; the device is selected only
    // afterwards.
    StartThread(FWebCam.get());
    FWebCam->SetVideoDevice(FVideoDeviceIndex);
}

void TZkCamera::DestroyWebCamera() {
    if (!FWebCam) return;
    // Cleared before Stop, so that tearing the worker down raises none of these events in the
    // application.
    FWebCam->FOnStartVideoStream = nullptr;
    FWebCam->FOnEndVideoStream = nullptr;
    FWebCam->FOnVideoStart = nullptr;
    FWebCam->OnTerminate = nullptr;
    FWebCam->Stop();
    // Stop ends the graph, so the playing state is over once it returns.
    FWebCam->DestroyVideoDevice();
    FWebCam->WaitFinish(FWebCam, 500, true);
    // Emptying FWebCam first means that whatever runs during the join finds no worker through
    // ActiveWebCam.
    std::unique_ptr<TZkCustomWebCam> doomed = std::move(FWebCam);
    doomed->WaitFor();
    doomed.reset();
    // Reset here in case the worker went away after announcing a stop but before reporting its
    // end.
    IsStoppingDevice = false;
}

// Yields null at design time or when another device type is selected, even if a worker exists. The
// forwarding calls below then answer with 0, -1 or false and leave Mode untouched.
TZkCustomWebCam* TZkCamera::ActiveWebCam() const {
    return !Designing() && FDeviceType == zkdtWebCamera ? FWebCam.get() : nullptr;
}

int32_t TZkCamera::GetCamVideoModeCount() {
    TZkCustomWebCam* w = ActiveWebCam();
    return w ? w->GetCamVideoModeCount() : 0;
}

int32_t TZkCamera::GetCamVideoModeIndex() {
    TZkCustomWebCam* w = ActiveWebCam();
    return w ? w->GetCamVideoModeIndex() : -1;
}

bool TZkCamera::GetCamCurrentVideoMode(TZkCamVideoMode& Mode) {
    TZkCustomWebCam* w = ActiveWebCam();
    return w && w->GetCamCurrentVideoMode(Mode);
}

bool TZkCamera::SetCamVideoMode(int32_t Index) {
    TZkCustomWebCam* w = ActiveWebCam();
    return w && w->SetCamVideoMode(Index);
}

bool TZkCamera::GetCamVideoMode(int32_t Index, TZkCamVideoMode& Mode) {
    TZkCustomWebCam* w = ActiveWebCam();
    return w && w->GetCamVideoMode(Index, Mode);
}

}  // namespace orbusta

namespace orbusta {

TZkCamProperties TZkCamera::WebCamColourProperties() {
    TZkCamProperties r;
    TZkCustomWebCam* w = ActiveWebCam();
    if (w == nullptr) return r;
    // Starts with no bits, so if the call below never assigns it, the result is an empty set.
    TZkWebCamProperties have = 0;
    ImageSettingCall("reading a web camera's properties", [&] { have = w->GetAvailableProperties(); });
    // Hue is set and read through Hue, but not offered as a property of its own.
    const std::pair<TZkWebCamProperty, TZkCamProperty> kMap[] = {{zkwcpBrightness, zkcp_Brightness},
                                                                 {zkwcpContrast, zkcp_Contrast},
                                                                 {zkwcpSaturation, zkcp_Saturation},
                                                                 {zkwcpSharpness, zkcp_Sharpness}};
    // Only mapped bits are carried over: a device reporting brightness and pan yields just
    // zkcp_Brightness.
    for (const auto& [device, property] : kMap)
        if ((have & ZkWebCamBit(device)) != 0) r.Include(property);
    return r;
}

bool TZkCamera::WebCamCanPanOrTilt() {
    TZkCustomWebCam* w = ActiveWebCam();
    if (w == nullptr) return false;
    TZkWebCamProperties have = 0;
    ImageSettingCall("reading a web camera's properties", [&] { have = w->GetAvailableProperties(); });
    // One axis is enough: a device with only the tilt bit gives true.
    return (have & (ZkWebCamBit(zkwcpPan) | ZkWebCamBit(zkwcpTilt))) != 0;
}

}  // namespace orbusta
