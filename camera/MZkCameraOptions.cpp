/*
 * Stores the options of the camera's GStreamer and FFmpeg engines and passes changes on to what is
 * running. Apart from the on/off switch, a GStreamer setter drops a value equal to the stored one,
 * then hands the camera a small function that writes the option into the worker; AssignToGStreamer
 * copies the whole set. A changed FFmpeg option leads to ResetFFMpeg, which restarts a playing
 * stream unless an update bracket is open, while remux settings go to the stream workers by their
 * own call. Given a matching source, the Assign methods write fields without notifying or
 * restarting anything.
 */
#include "camera/MZkCameraOptions.h"

#include <algorithm>

#include "camera/MZkCamera.h"
#include "engines/MZkGSTObject.h"

namespace orbusta {

namespace {

// Empties Dest before reading Source, so the two must be different lists; with the same list every
// line would be gone before the copy began.
void CopyLines(const TStringList& Source, TStringList& Dest) {
    Dest.Clear();
    for (int i = 0; i < Source.Count(); ++i) Dest.Add(Source.Strings(i));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZkGStreamerProperty

TPersistent* TZkGStreamerProperty::GetOwner() const { return Parent; }

// The field is stored before the camera is called because the setters' lambdas read the member,
// not the argument. Setters clamp before calling, so the comparison sees the limited value: with 4
// threads stored, a request for 9 becomes 4 and does not disturb the worker.
template <class T, class A>
void TZkGStreamerProperty::Change(T& Field, T Value, A&& Apply) {
    if (Field == Value) return;
    Field = Value;
    if (Parent != nullptr) Parent->SetGstProperty(Apply);
}

// Does not compare with the old value: setting the same state again repeats the destroy or create
// call. Without a parent only the flag is kept.
void TZkGStreamerProperty::SetUseGStreamer(bool Value) {
    FUseGStreamer = Value;
    if (Parent == nullptr) return;
    if (!Value) Parent->DestroyGStreamer();
    else Parent->CreateGStreamer();
}

void TZkGStreamerProperty::SetBufferSize(int32_t Value) {
    Change(FBufferSize, Value, [this](TZkMGstreamer& w) { w.FUDPBufferSize = FBufferSize; });
}
void TZkGStreamerProperty::SetLatency(int32_t Value) {
    Change(FLatency, Value, [this](TZkMGstreamer& w) { w.FLatency = FLatency; });
}
void TZkGStreamerProperty::SetKBitrate(int32_t Value) {
    Change(FKBitrate, std::clamp(Value, 0, kMaxKBitrate), [this](TZkMGstreamer& w) { w.FKBitrate = FKBitrate; });
}
void TZkGStreamerProperty::SetThreads(int32_t Value) {
    Change(FThreads, std::clamp(Value, 0, kMaxThreads), [this](TZkMGstreamer& w) { w.FThreads = FThreads; });
}
void TZkGStreamerProperty::SetSlicedThreads(bool Value) {
    Change(FSlicedThreads, Value, [this](TZkMGstreamer& w) { w.FSlicedThreads = FSlicedThreads; });
}
void TZkGStreamerProperty::SetUseVideoScale(bool Value) {
    Change(FUseVideoScale, Value, [this](TZkMGstreamer& w) { w.FUseVideoScale = FUseVideoScale; });
}
void TZkGStreamerProperty::SetUseQueue(bool Value) {
    Change(FUseQueue, Value, [this](TZkMGstreamer& w) { w.FUseQueue = FUseQueue; });
}
void TZkGStreamerProperty::SetUseZkCameraBuffer(bool Value) {
    Change(FUseZkCameraBuffer, Value, [this](TZkMGstreamer& w) { w.FUseZkCameraBuffer = FUseZkCameraBuffer; });
}
void TZkGStreamerProperty::SetDropFrameDelayThreshold(int32_t Value) {
    Change(FDropFrameDelayThreshold, Value,
           [this](TZkMGstreamer& w) { w.FDropFrameDelayThreshold = FDropFrameDelayThreshold; });
}
void TZkGStreamerProperty::SetAddBorders(bool Value) {
    Change(FAddBorders, Value, [this](TZkMGstreamer& w) { w.FAddBorders = FAddBorders; });
}
void TZkGStreamerProperty::SetDither(bool Value) {
    Change(FDither, Value, [this](TZkMGstreamer& w) { w.FDither = FDither; });
}
// Stored as whole percent and divided by 100.0, a double, so fractions survive: 250 becomes 2.5. A
// request for 600 is limited to 500 and arrives as 5.0.
void TZkGStreamerProperty::SetEnvelope(int32_t Value) {
    Change(FEnvelope, std::clamp(Value, kMinEnvelope, kMaxEnvelope),
           [this](TZkMGstreamer& w) { w.FEnvelope = FEnvelope / 100.0; });
}
void TZkGStreamerProperty::SetSharpen(int32_t Value) {
    Change(FSharpen, std::clamp(Value, 0, kMaxSharpen), [this](TZkMGstreamer& w) { w.FSharpen = FSharpen / 100.0; });
}
void TZkGStreamerProperty::SetSharpness(int32_t Value) {
    Change(FSharpness, std::clamp(Value, kMinSharpness, kMaxSharpness),
           [this](TZkMGstreamer& w) { w.FSharpness = FSharpness / 100.0; });
}
void TZkGStreamerProperty::SetMethod(TZkGVideoScaleMethod Value) {
    Change(FMethod, Value, [this](TZkMGstreamer& w) { w.FMethod = FMethod; });
}
void TZkGStreamerProperty::SetVideoWidth(int32_t Value) {
    Change(FVideoWidth, Value, [this](TZkMGstreamer& w) { w.SourceVideoFormat.FrameWidth = FVideoWidth; });
}
void TZkGStreamerProperty::SetVideoHeight(int32_t Value) {
    Change(FVideoHeight, Value, [this](TZkMGstreamer& w) { w.SourceVideoFormat.FrameHeight = FVideoHeight; });
}

// The string counterpart of Change. Field and Middle must name the same launch string, since the
// lambda picks the member by Middle and never sees Field; a mismatch would store one string and
// send the other.
void TZkGStreamerProperty::ChangeLaunch(std::string& Field, const std::string& Value, bool Middle) {
    if (Field == Value) return;
    Field = Value;
    if (Parent == nullptr) return;
    Parent->SetGstProperty([this, Middle](TZkMGstreamer& w) {
        if (Middle) w.FLaunchStringMiddle = FLaunchStringMiddle;
        else w.FLaunchString = FLaunchString;
    });
}

void TZkGStreamerProperty::SetLaunchString(const std::string& Value) { ChangeLaunch(FLaunchString, Value, false); }

void TZkGStreamerProperty::SetLaunchStringMiddle(const std::string& Value) {
    ChangeLaunch(FLaunchStringMiddle, Value, true);
}

// Writes the complete set straight into the given worker, without comparing values or going
// through the camera. An option with its own setter must be copied here as well, with the same
// scaling, or a worker filled by this method would miss it.
void TZkGStreamerProperty::AssignToGStreamer(TZkMGstreamer& w) const {
    w.FUDPBufferSize = FBufferSize;
    w.FLatency = FLatency;
    w.FKBitrate = FKBitrate;
    w.FThreads = FThreads;
    w.FSlicedThreads = FSlicedThreads;
    w.FUseVideoScale = FUseVideoScale;
    w.FUseQueue = FUseQueue;
    w.FUseZkCameraBuffer = FUseZkCameraBuffer;
    w.FDropFrameDelayThreshold = FDropFrameDelayThreshold;
    w.FAddBorders = FAddBorders;
    w.FDither = FDither;
    w.FEnvelope = FEnvelope / 100.0;
    w.FSharpen = FSharpen / 100.0;
    w.FSharpness = FSharpness / 100.0;
    w.FMethod = FMethod;
    // The frame size is forced only with scaling on and both sides set: 640 by 0 leaves the
    // worker's formats untouched. Source and destination get the same size.
    if (FUseVideoScale && FVideoWidth != 0 && FVideoHeight != 0) {
        w.DestVideoFormat.FrameWidth = w.SourceVideoFormat.FrameWidth = FVideoWidth;
        w.DestVideoFormat.FrameHeight = w.SourceVideoFormat.FrameHeight = FVideoHeight;
    }
    w.FLaunchString = FLaunchString;
    w.FLaunchStringMiddle = FLaunchStringMiddle;
}

// Another kind of source, null included, is left to the base class. Values need no clamping here
// because they come from an object of the same type, and Parent is not copied, so each object
// stays with its own camera.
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

// An equal value returns early, so the stream workers are called only for a real change.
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

// Reaches the camera through the owning FFmpeg options and does nothing if either link is missing.
// For network sources both the HTTP and the RTSP worker are told, whichever exist, so the source
// type need not be matched to a worker.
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

// Copies the two values but not FOwner, and does not call UpdateFFmpeg, so stream workers are not
// told of the new values from here.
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

// Defined here because converting Parent to TPersistent* needs the full TZkCamera class, which the
// header only declares.
TPersistent* TZkFFMpegProperty::GetOwner() const { return Parent; }

// Closes one bracket. After two BeginUpdate calls the counter goes 2, 1, 0 and only the second
// EndUpdate reaches ResetFFMpeg. An extra call is ignored, so the counter can't turn negative and
// upset a later bracket. The decrement must come first, since ResetFFMpeg does nothing while
// locked.
void TZkFFMpegProperty::EndUpdate() {
    if (FLockCounter <= 0) return;
    if (--FLockCounter == 0) ResetFFMpeg();
}

void TZkFFMpegProperty::ResetFFMpeg() {
    if (IsLocked() || Parent == nullptr) return;
    if (!Parent->IsVideoPlaying() || !Parent->IsSupportedFFMPEG()) return;
    // The order matters: the old stream is aborted and waited for before play starts the new one,
    // so the two do not overlap.
    Parent->Abort();
    Parent->WaitForVideoStream();
    Parent->PlayVideoStream();
}

// Creates the list on first access, so merely calling this makes HasCustomProperties true. The
// list stays owned by this object.
TStringList* TZkFFMpegProperty::GetCustomProperties() {
    if (!FCustomProperties) FCustomProperties = std::make_unique<TStringList>();
    return FCustomProperties.get();
}

// Null destroys the list, which leaves pointers obtained earlier from GetCustomProperties
// dangling. A given list is copied, and the caller keeps its own.
void TZkFFMpegProperty::SetCustomProperties(const TStringList* List) {
    if (List == nullptr) {
        FCustomProperties.reset();
        return;
    }
    // Guards against being handed its own list, which CopyLines would empty before copying.
    if (List == FCustomProperties.get()) return;
    CopyLines(*List, *GetCustomProperties());
}

// Copies into the existing object instead of replacing it, so a pointer from Remuxing stays valid
// and its owner link is unchanged.
void TZkFFMpegProperty::SetRemuxing(const TZkFFMpegRemuxProperty* Value) {
    if (Value != nullptr) FRemuxing->Assign(Value);
}

// Parent and the lock counter are left out: both describe this object's own situation, and copying
// the counter could leave it locked without a bracket to close.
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
    // A source without a custom list passes null here, which frees this object's list, so old
    // custom options do not linger after the copy.
    SetCustomProperties(s->FCustomProperties.get());
    FDecodeAudioCodecName = s->FDecodeAudioCodecName;
    FDecodeVideoCodecName = s->FDecodeVideoCodecName;
    FVideoInputFormat = s->FVideoInputFormat;
    FRemuxing->Assign(s->FRemuxing.get());
}

}  // namespace orbusta
