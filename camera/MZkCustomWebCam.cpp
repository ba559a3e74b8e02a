/*
 * Runs a web camera's start, stop and lost-device end on a worker thread, and maps colour, focus
 * and pan/tilt requests onto the device's numeric properties. RunVideo and StopVideo store one
 * pending command and signal Event; Execute takes it, calls the derived class's PlayVideoStream or
 * Stop, and reports completion to the main thread through Synchronize. The property and movement
 * methods bypass that queue: they work at once on the caller's thread and check
 * GetAvailableProperties before they touch a property.
 */
#include "camera/MZkCustomWebCam.h"

#include <algorithm>

namespace orbusta {

// On false WebCamProp is left unset, so callers may read it only after a true result.
bool ConvertColorControlToWebCamProperty(TZkColorControlProperty Prop, TZkWebCamProperty& WebCamProp) {
    switch (Prop) {
        case zkccpBrightness: WebCamProp = zkwcpBrightness; return true;
        case zkccpContrast: WebCamProp = zkwcpContrast; return true;
        case zkccpSaturation: WebCamProp = zkwcpSaturation; return true;
        case zkccpHue: WebCamProp = zkwcpHue; return true;
        case zkccpSharpness: WebCamProp = zkwcpSharpness; return true;
    }
    return false;
}

TZkCustomWebCam::TZkCustomWebCam(IZkStreamOwner* Camera) : TZkBaseThreadDeviceVideoStreamSource(true, Camera) {
    Event = std::make_unique<TEvent>(false, false);
}

TZkCustomWebCam::~TZkCustomWebCam() {
    FOnVideoStart = nullptr;
    FOnStartVideoStream = nullptr;
    FOnEndVideoStream = nullptr;
    // Execute uses this class's mutex, command slot and flags, so the thread has to end before
    // those members are destroyed.
    StopAndJoin();
}

std::string TZkCustomWebCam::GetErrorCodeString(int32_t Code) {
    static const char* const texts[] = {
        "Unable to get camera control interface",
        "Unable toget video properties control interface",
        "Unable to creata a DirectShow renderer",
        "Unable to link a DirectShow video source with a renderer",
        "Unable to add a renderer to DirectShow filter graph",
        "Unable to set video format for sample grabber",
        "Error when attempting to set video mode",
        "Unable to set video mode",
        "Unable to get stream config",
        "Unable to get a count of available stream formats",
        "Unable to get stream format",
        "Unable to start a video playback",
        "Unable to stop a video playback",
        "A video frame of unsupported format (%s) received",
        "Error when decoding video frame %s",
        "Unable to get media type for video frame %s",
        "Unable to enter critical section",
        "Unable to get bitmap header for video frame %s",
        "Unable to get bitmap for video frame; %s",
    };
    // Codes count from 1: code 14 reads texts[13], the unsupported-format text. Any %s is returned
    // unfilled. The upper bound must follow the table when a text is added.
    if (Code < 1 || Code > 19) return {};
    return texts[Code - 1];
}

void TZkCustomWebCam::RunVideo() {
    TZkGuard lock(FInternalCommandCriticalSection);
    if (FBeginOperation) FBeginOperation(CameraObject, zkdoOpen);
    // There is one slot, not a list: a stop that arrives before the worker has taken this start
    // replaces it, and only the stop is carried out.
    FInternalCommand = zkwcicStart;
    SignalEvent();
    FStarting.store(true);
}

void TZkCustomWebCam::StopVideo() {
    TZkGuard lock(FInternalCommandCriticalSection);
    // Raised before the command is stored, so the listener hears of the stop before the worker can
    // act on it.
    if (OnStoppingDevice) OnStoppingDevice(this);
    if (FBeginOperation) FBeginOperation(CameraObject, zkdoClose);
    FInternalCommand = zkwcicStop;
    SignalEvent();
}

void TZkCustomWebCam::RequestLostDeviceEnd() {
    // A flag of its own, so that a lost device cannot overwrite a queued start or stop. It is set
    // before the signal so that the woken worker finds it.
    FLostDevice.store(true);
    SignalEvent();
}

// Wakes Execute from its wait, so that termination need not sit out the timeout.
void TZkCustomWebCam::TerminatedSet() { SignalEvent(); }

void TZkCustomWebCam::Execute() {
    SetName();
    IsState.store(zktsRun);
    while (!Terminated()) {
        // The result is ignored: after a timeout the loop looks at the command and the lost-device
        // flag just as it does after a signal.
        if (Event) Event->WaitFor(1000);
        // Tested again because the wake-up may come from TerminatedSet; a command still queued
        // then is not run.
        if (Terminated()) break;
        // The command is taken under its lock; the start and stop themselves run without it,
        // because they make synchronised calls to the main thread, which may be waiting for
        // this lock in RunVideo or StopVideo.
        TZkWebCamInternalCommand command;
        {
            TZkGuard lock(FInternalCommandCriticalSection);
            command = FInternalCommand;
            // Emptied under the same lock that read it, so each command runs once and one queued
            // during a long start is kept for the next pass.
            FInternalCommand = zkwcicNone;
        }
        if (command == zkwcicStart) {
            PlayVideoStream();
            if (FDoneOperation)
                Synchronize([this] {
                    // Tested again on the main thread, since the callback may have been cleared
                    // while the call was waiting.
                    if (FDoneOperation) FDoneOperation(CameraObject, zkdoOpen);
                });
        } else if (command == zkwcicStop) {
            // The stream is stopped first; only then do OnStopDevice and the closing
            // FDoneOperation run, in that order.
            Stop();
            Synchronize([this] {
                if (OnStopDevice) OnStopDevice(this);
                if (FDoneOperation) FDoneOperation(CameraObject, zkdoClose);
            });
        }
        // The exchange clears the flag as it reads it, so several requests before this point lead
        // to one LostDevice call. A command taken in the same pass runs first.
        if (FLostDevice.exchange(false)) LostDevice();
    }
    {
        TZkGuard lock(FInternalCommandCriticalSection);
        FInternalCommand = zkwcicNone;
    }
    IsState.store(zktsFinish);
}

void TZkCustomWebCam::SetColorControlProperty(TZkColorControlProperty Prop, int32_t Value) {
    TZkWebCamProperty p;
    // The order of the tests matters: p has no value until the conversion succeeds. An unmapped or
    // unavailable property is ignored silently.
    if (ConvertColorControlToWebCamProperty(Prop, p) && (GetAvailableProperties() & ZkWebCamBit(p)))
        SetPropertyValue(p, Value);
}

int32_t TZkCustomWebCam::GetColorControlProperty(TZkColorControlProperty Prop) {
    TZkWebCamProperty p;
    if (ConvertColorControlToWebCamProperty(Prop, p) && (GetAvailableProperties() & ZkWebCamBit(p)))
        return GetPropertyValue(p);
    // Zero also stands for an unmapped or unavailable property, so a caller cannot tell that from
    // a real value of 0.
    return 0;
}

int32_t TZkCustomWebCam::GetFocusDistance() {
    return (GetAvailableProperties() & ZkWebCamBit(zkwcpFocus)) ? GetPropertyValue(zkwcpFocus) : 0;
}

void TZkCustomWebCam::SetFocusDistance(int32_t Value) {
    if (GetAvailableProperties() & ZkWebCamBit(zkwcpFocus)) SetPropertyValue(zkwcpFocus, Value);
}

namespace {

// Pan and tilt steps of the eight directions.
bool Steps(TZkCamMovementEx Direction, int32_t& Pan, int32_t& Tilt) {
    switch (Direction) {
        case zkdLeft: Pan = -1, Tilt = 0; return true;
        case zkdUp: Pan = 0, Tilt = 1; return true;
        case zkdRight: Pan = 1, Tilt = 0; return true;
        case zkdDown: Pan = 0, Tilt = -1; return true;
        case zkdUpLeft: Pan = -1, Tilt = 1; return true;
        case zkdUpRight: Pan = 1, Tilt = 1; return true;
        case zkdDownLeft: Pan = -1, Tilt = -1; return true;
        case zkdDownRight: Pan = 1, Tilt = -1; return true;
        // zkdHome ends here too; Move and CanMove deal with it before they ask for steps.
        default: return false;
    }
}

}  // namespace

bool TZkCustomWebCam::MoveStep(TZkWebCamProperty P, int32_t Step) {
    // Success without touching the device, which lets Move pass the idle axis even when the camera
    // lacks it.
    if (Step == 0) return true;
    int32_t mn = 0, mx = 0, st = 0, flags = 0;
    GetPropertyRange(P, mn, mx, st, flags);
    const int32_t v = GetPropertyValue(P);
    // Step counts device steps, not units. With range -10 to 10, device step 2 and value 9, a Step
    // of 1 gives 11, which is clamped to 10.
    const int32_t nv = std::clamp(v + st * Step, mn, mx);
    if (nv != v) SetPropertyValue(P, nv);
    return true;
}

bool TZkCustomWebCam::CanMoveStep(TZkWebCamProperty P, int32_t Step) {
    // Unlike MoveStep, no step counts as "cannot move"; CanMove relies on this for single-axis
    // directions.
    if (Step == 0) return false;
    int32_t mn = 0, mx = 0, st = 0, flags = 0;
    GetPropertyRange(P, mn, mx, st, flags);
    const int32_t v = GetPropertyValue(P);
    return (Step >= 1 && v < mx) || (Step <= -1 && v > mn);
}

bool TZkCustomWebCam::Move(TZkCamMovementEx Direction) {
    const TZkWebCamProperties avail = GetAvailableProperties();
    const bool hasPan = avail & ZkWebCamBit(zkwcpPan), hasTilt = avail & ZkWebCamBit(zkwcpTilt);
    if (Direction == zkdHome) {
        if (hasPan) SetPropertyValue(zkwcpPan, GetPropertyDefaultValue(zkwcpPan));
        if (hasTilt) SetPropertyValue(zkwcpTilt, GetPropertyDefaultValue(zkwcpTilt));
        return hasPan || hasTilt;
    }
    int32_t pan = 0, tilt = 0;
    if (!Steps(Direction, pan, tilt)) return false;
    // A diagonal needs both axes, while zkdLeft needs pan only.
    if ((pan != 0 && !hasPan) || (tilt != 0 && !hasTilt)) return false;
    // A flipped picture reverses the sign so that movement follows what the viewer sees: zkdLeft
    // gives pan -1, which becomes 1.
    if (GetFlipHorizontally()) pan = -pan;
    if (GetFlipVertically()) tilt = -tilt;
    MoveStep(zkwcpPan, pan);
    MoveStep(zkwcpTilt, tilt);
    // True means the direction is supported, not that anything moved: at a limit MoveStep writes
    // nothing.
    return true;
}

bool TZkCustomWebCam::CanMove(TZkCamMovementEx Direction) {
    const TZkWebCamProperties avail = GetAvailableProperties();
    const bool hasPan = avail & ZkWebCamBit(zkwcpPan), hasTilt = avail & ZkWebCamBit(zkwcpTilt);
    if (Direction == zkdHome) return hasPan || hasTilt;
    int32_t pan = 0, tilt = 0;
    if (!Steps(Direction, pan, tilt)) return false;
    if ((pan != 0 && !hasPan) || (tilt != 0 && !hasTilt)) return false;
    if (GetFlipHorizontally()) pan = -pan;
    if (GetFlipVertically()) tilt = -tilt;
    const bool canPan = CanMoveStep(zkwcpPan, pan), canTilt = CanMoveStep(zkwcpTilt, tilt);
    // A diagonal needs room on both axes: unflipped, zkdUpRight with pan at its maximum gives
    // false, although Move would still tilt. For one axis the idle side is false, so the moving
    // side decides.
    if (pan != 0 && tilt != 0) return canPan && canTilt;
    return canPan || canTilt;
}

void TZkCustomWebCam::ResetColorControlProperties() {
    const TZkWebCamProperty props[] = {zkwcpBrightness, zkwcpContrast, zkwcpSaturation, zkwcpHue, zkwcpSharpness};
    const TZkWebCamProperties avail = GetAvailableProperties();
    for (TZkWebCamProperty p : props) {
        if (!(avail & ZkWebCamBit(p))) continue;
        SetPropertyValue(p, GetPropertyDefaultValue(p));
        int32_t mn = 0, mx = 0, st = 0, flags = 0;
        GetPropertyRange(p, mn, mx, st, flags);
        // Auto mode is switched on after the default has been written, and only where the reported
        // flags are exactly 3.
        if (flags == 3) SetPropertyAutoMode(p, true);
    }
}

}  // namespace orbusta
