#include "camera/MZkCameraOptions.h"

#include <algorithm>

#include "camera/MZkCamera.h"

namespace orbusta {

namespace {

void CopyLines(const TStringList& Source, TStringList& Dest) {
    Dest.Clear();
    for (int i = 0; i < Source.Count(); ++i) Dest.Add(Source.Strings(i));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZkGStreamerProperty

TPersistent* TZkGStreamerProperty::GetOwner() const { return Parent; }

void TZkGStreamerProperty::SetKBitrate(int32_t Value) { FKBitrate = std::clamp(Value, 0, kMaxKBitrate); }
void TZkGStreamerProperty::SetThreads(int32_t Value) { FThreads = std::clamp(Value, 0, kMaxThreads); }
void TZkGStreamerProperty::SetEnvelope(int32_t Value) { FEnvelope = std::clamp(Value, kMinEnvelope, kMaxEnvelope); }
void TZkGStreamerProperty::SetSharpen(int32_t Value) { FSharpen = std::clamp(Value, 0, kMaxSharpen); }
void TZkGStreamerProperty::SetSharpness(int32_t Value) { FSharpness = std::clamp(Value, kMinSharpness, kMaxSharpness); }

void TZkGStreamerProperty::Assign(const TPersistent* Source) {
    const auto* s = dynamic_cast<const TZkGStreamerProperty*>(Source);
    if (s == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    if (s == this) return;
    FLaunchString = s->FLaunchString;
    FLaunchStringMiddle = s->FLaunchStringMiddle;
    FUseGStreamer = s->FUseGStreamer;
    FBufferSize = s->FBufferSize;
    FLatency = s->FLatency;
    FKBitrate = s->FKBitrate;
    FThreads = s->FThreads;
    FSlicedThreads = s->FSlicedThreads;
    FUseVideoScale = s->FUseVideoScale;
    FUseQueue = s->FUseQueue;
    FUseZkCameraBuffer = s->FUseZkCameraBuffer;
    FDropFrameDelayThreshold = s->FDropFrameDelayThreshold;
    FAddBorders = s->FAddBorders;
    FDither = s->FDither;
    FEnvelope = s->FEnvelope;
    FSharpen = s->FSharpen;
    FSharpness = s->FSharpness;
    FMethod = s->FMethod;
    FVideoWidth = s->FVideoWidth;
    FVideoHeight = s->FVideoHeight;
}

// ---------------------------------------------------------------------------------------------
// TZkFFMpegRemuxProperty

TPersistent* TZkFFMpegRemuxProperty::GetOwner() const { return FOwner; }

void TZkFFMpegRemuxProperty::SetActive(bool Value) {
    if (Value == FActive) return;
    FActive = Value;
    UpdateFFmpeg();
}

void TZkFFMpegRemuxProperty::SetFileName(const std::string& Value) {
    if (Value == FFileName) return;
    FFileName = Value;
    UpdateFFmpeg();
}

void TZkFFMpegRemuxProperty::UpdateFFmpeg() {
    TZkCamera* camera = FOwner != nullptr ? FOwner->Camera() : nullptr;
    if (camera == nullptr) return;
    switch (camera->DeviceType()) {
        case zkdtIPCamera:
        case zkdtRTSP:
        case zkdtHTTP:
            for (TZkCamStreamWorker* worker : {camera->ThreadHTTP(), camera->ThreadRTSP()})
                if (worker != nullptr) worker->UpdateFFmpegRemux();
            break;
        default:
            // The file player takes them when it exists.
            break;
    }
}

void TZkFFMpegRemuxProperty::Assign(const TPersistent* Source) {
    const auto* s = dynamic_cast<const TZkFFMpegRemuxProperty*>(Source);
    if (s == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    FActive = s->FActive;
    FFileName = s->FFileName;
}

// ---------------------------------------------------------------------------------------------
// TZkFFMpegProperty

TZkFFMpegProperty::TZkFFMpegProperty(TZkCamera* Camera)
    : FRemuxing(std::make_unique<TZkFFMpegRemuxProperty>(this)), Parent(Camera) {}

TZkFFMpegProperty::~TZkFFMpegProperty() = default;

TPersistent* TZkFFMpegProperty::GetOwner() const { return Parent; }

void TZkFFMpegProperty::EndUpdate() {
    if (FLockCounter <= 0) return;
    if (--FLockCounter == 0) ResetFFMpeg();
}

void TZkFFMpegProperty::ResetFFMpeg() {
    if (IsLocked() || Parent == nullptr) return;
    if (!Parent->IsVideoPlaying() || !Parent->IsSupportedFFMPEG()) return;
    Parent->Abort();
    Parent->WaitForVideoStream();
    Parent->PlayVideoStream();
}

TStringList* TZkFFMpegProperty::GetCustomProperties() {
    if (!FCustomProperties) FCustomProperties = std::make_unique<TStringList>();
    return FCustomProperties.get();
}

void TZkFFMpegProperty::SetCustomProperties(const TStringList* List) {
    if (List == nullptr) {
        FCustomProperties.reset();
        return;
    }
    if (List == FCustomProperties.get()) return;
    CopyLines(*List, *GetCustomProperties());
}

void TZkFFMpegProperty::SetRemuxing(const TZkFFMpegRemuxProperty* Value) {
    if (Value != nullptr) FRemuxing->Assign(Value);
}

void TZkFFMpegProperty::Assign(const TPersistent* Source) {
    const auto* s = dynamic_cast<const TZkFFMpegProperty*>(Source);
    if (s == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    if (s == this) return;
    FProbeSize = s->FProbeSize;
    FUseFFMpeg = s->FUseFFMpeg;
    FVideo = s->FVideo;
    FAudio = s->FAudio;
    FTcpNodelay = s->FTcpNodelay;
    FOverrunNonfatal = s->FOverrunNonfatal;
    FUseVideoScale = s->FUseVideoScale;
    FUseFFMpegProperty = s->FUseFFMpegProperty;
    FFrameDrop = s->FFrameDrop;
    FNoDelay = s->FNoDelay;
    FThreads = s->FThreads;
    FMaxDelay = s->FMaxDelay;
    FSTimeout = s->FSTimeout;
    FRecvBufferSize = s->FRecvBufferSize;
    FUdpFifoBufferSize = s->FUdpFifoBufferSize;
    FTimeOut = s->FTimeOut;
    FVideoWidth = s->FVideoWidth;
    FVideoHeight = s->FVideoHeight;
    FRTSPFlags = s->FRTSPFlags;
    FRTSPTransport = s->FRTSPTransport;
    FVideoFilter = s->FVideoFilter;
    SetCustomProperties(s->FCustomProperties.get());
    FDecodeAudioCodecName = s->FDecodeAudioCodecName;
    FDecodeVideoCodecName = s->FDecodeVideoCodecName;
    FVideoInputFormat = s->FVideoInputFormat;
    FRemuxing->Assign(s->FRemuxing.get());
}

}  // namespace orbusta
