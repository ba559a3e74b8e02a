// The camera's image settings (brightness, contrast, saturation, hue, sharpness, focus, flip,
// quality, video mode, bit rate) and camera methods, routed by the kind of source: an IP
// camera's vendor commands (the value stored once the command is accepted, read back after it
// succeeded), a web camera's worker colour properties, the local workers' brightness, contrast
// and flip, the GStreamer worker's brightness, contrast, sharpness, bit rate and flip. Main
// thread.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "platform/rtl/SysUtils.h"

#include "camera/MZkCamera.h"
#include "camera/MZkCameraCommand.h"
#include "camera/MZkCustomBase.h"
#include "camera/MZkCustomWebCam.h"
#include "engines/MZkGSTObject.h"
#include "platform/rtl/Log.h"

namespace orbusta {

namespace {

// A factor of the GStreamer worker in whole percent (0 for a value that is not a number).
int32_t GstPercent(double Factor) {
    // Rounding comes before the cast because a product can land just under the whole number: 1.15
    // * 100.0 gives 114.99999999999999, which a plain cast would turn into 114 instead of 115.
    const double percent = std::round(Factor * 100.0);
    // Tested before the clamp, since clamping passes NaN through and casting NaN to an integer is
    // undefined. Infinities need no test of their own, as the clamp brings them to the int32_t
    // limits.
    if (std::isnan(percent)) return 0;
    return static_cast<int32_t>(
        std::clamp<double>(percent, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Runs one worker call and turns a std::exception into a logged warning and a false result, so a
// failing device does not break the property access that led here. Callers let the lambda write
// into a local that already holds the fallback, which therefore survives a throw. Exceptions not
// derived from std::exception still pass through.
bool TZkCamera::ImageSettingCall(const char* What, const std::function<void()>& Call) {
    try {
        Call();
        return true;
    } catch (const std::exception&) {
        ZkLogCurrentException(zkllWarning, zklcCamera, What);
    }
    return false;
}

// Reads one colour value from wherever the current source keeps it. Only an IP camera answers from
// this object's own fields; the other sources are asked through their worker, and 0 stands for no
// worker, no such property or a failed read. A caller therefore can't tell a real 0 from a missing
// value.
int32_t TZkCamera::ColourValue(TZkColorControlProperty Property) {
    switch (FDeviceType) {
        case zkdtIPCamera: {
            // The order must match the numeric order of TZkColorControlProperty, because the
            // property is the index. There is no bounds check, so a property added to the
            // enumeration needs an entry here and in the tables of SetColourValue and
            // GetColorControlPropertyRange.
            const int32_t stored[] = {FBrightness, FContrast, FSaturation, FHue, FSharpness};
            return stored[Property];
        }
        case zkdtWebCamera: {
            int32_t value = 0;
            if (TZkCustomWebCam* w = ActiveWebCam())
                ImageSettingCall("reading a web camera's colour property",
                                 [&] { value = w->GetColorControlProperty(Property); });
            return value;
        }
        case zkdtDesktop:
        case zkdtUserData: {
            const TZkCustomBase* w = CurrentLocalWorker();
            if (w == nullptr) return 0;
            if (Property == zkccpBrightness) return w->Brightness();
            if (Property == zkccpContrast) return w->Contrast();
            return 0;
        }
        case zkdtRTSP:
        case zkdtHTTP:
            // The GStreamer worker keeps brightness and contrast (it does not apply them); its
            // sharpness is videoscale's factor, read here in percent.
            if (!GST) return 0;
            if (Property == zkccpBrightness) return GST->FBrightness;
            if (Property == zkccpContrast) return GST->FContrast;
            // The worker holds a factor while the public value is in percent: 1.5 is reported as
            // 150.
            if (Property == zkccpSharpness) return GstPercent(GST->FSharpness);
            return 0;
        default: return 0;
    }
}

// Writes one colour value by the same routing that ColourValue uses for reading, so a value goes
// to the place it is later read from. A property the source does not support is ignored without an
// event.
void TZkCamera::SetColourValue(TZkColorControlProperty Property, int32_t Value) {
    switch (FDeviceType) {
        case zkdtWebCamera:
            if (TZkCustomWebCam* w = ActiveWebCam())
                ImageSettingCall("setting a web camera's colour property",
                                 [&] { w->SetColorControlProperty(Property, Value); });
            break;
        case zkdtDesktop:
        case zkdtUserData:
            if (TZkCustomBase* w = CurrentLocalWorker()) {
                // Local workers take two properties only; saturation, hue and sharpness match
                // neither test and change nothing.
                if (Property == zkccpBrightness) w->SetBrightness(Value);
                if (Property == zkccpContrast) w->SetContrast(Value);
            }
            break;
        case zkdtRTSP:
        case zkdtHTTP:
            if (!GST) break;
            if (Property == zkccpBrightness) GST->SetBrightness(Value);
            if (Property == zkccpContrast) GST->SetContrast(Value);
            // Through the GStreamer option, so that the next play copies the same value into the
            // worker: clamped to videoscale's range in percent, handed over as a factor; a
            // playing pipeline restarts with it.
            if (Property == zkccpSharpness) FGStreamerProperty->SetSharpness(Value);
            break;
        case zkdtIPCamera: {
            // This table, the command table and the field list below are parallel: one index picks
            // the property for the address, the command to run and the field to update. Reordering
            // one of them alone would send one setting and store another.
            static const TZkCamProperty kProperty[] = {zkcp_Brightness, zkcp_Contrast, zkcp_Saturation, zkcp_Hue,
                                                       zkcp_Sharpness};
            static const TZkCamCommand kCommand[] = {zkcmdBrightness, zkcmdContrast, zkcmdSaturation, zkcmdHue,
                                                     zkcmdSharpness};
            // Without a host there is nothing to send to, so the stored value stays and no failure
            // event is raised from here.
            if (CameraHost().empty()) break;
            if (SendImageSetting(kProperty[Property], kCommand[Property], Value)) {
                // Reached only when the command was accepted. After a refusal the field keeps its
                // former value, so the getter does not report a setting the camera never took.
                int32_t* fields[] = {&FBrightness, &FContrast, &FSaturation, &FHue, &FSharpness};
                *fields[Property] = Value;
            }
            break;
        }
        default:
            // The other sources have no colour settings.
            break;
    }
}

int32_t TZkCamera::Brightness() { return ColourValue(zkccpBrightness); }
void TZkCamera::SetBrightness(int32_t Value) { SetColourValue(zkccpBrightness, Value); }
int32_t TZkCamera::Contrast() { return ColourValue(zkccpContrast); }
void TZkCamera::SetContrast(int32_t Value) { SetColourValue(zkccpContrast, Value); }
int32_t TZkCamera::Saturation() { return ColourValue(zkccpSaturation); }
void TZkCamera::SetSaturation(int32_t Value) { SetColourValue(zkccpSaturation, Value); }
int32_t TZkCamera::Hue() { return ColourValue(zkccpHue); }
void TZkCamera::SetHue(int32_t Value) { SetColourValue(zkccpHue, Value); }
int32_t TZkCamera::Sharpness() { return ColourValue(zkccpSharpness); }
void TZkCamera::SetSharpness(int32_t Value) { SetColourValue(zkccpSharpness, Value); }

void TZkCamera::SetColorControlProperty(TZkColorControlProperty Property, int32_t Value) {
    SetColourValue(Property, Value);
}

// Fills in the limits, default and step of a property and returns true when the source supplied
// them. The outputs are preset to 0, 0, 0 and step 1, so they hold defined values on the early
// false returns too.
bool TZkCamera::GetColorControlPropertyRange(TZkColorControlProperty Property, int32_t& Min, int32_t& Max,
                                             int32_t& Default, int32_t& Step) {
    Min = 0, Max = 0, Default = 0, Step = 1;
    if (FDeviceType == zkdtIPCamera) {
        static const TZkCamProperty kProperty[] = {zkcp_Brightness, zkcp_Contrast, zkcp_Saturation, zkcp_Hue,
                                                   zkcp_Sharpness};
        IZkIPCamControl* control = ZkIPCamControl();
        // The control is tested first because the range is requested through it. The property must
        // also be among those the camera reports as accessible; otherwise the vendor code isn't
        // asked for a range.
        if (control == nullptr || CameraHost().empty() || !GetAccessibleCamProperties().Contains(kProperty[Property]))
            return false;
        return control->GetColorControlPropertyRange(this, Property, Min, Max, Default, Step);
    }
    if (FDeviceType == zkdtWebCamera) {
        TZkCustomWebCam* w = ActiveWebCam();
        // Has no value until ConvertColorControlToWebCamProperty succeeds, so it must not be read
        // before that test.
        TZkWebCamProperty p;
        if (w == nullptr || !ConvertColorControlToWebCamProperty(Property, p)) return false;
        bool answered = false;
        ImageSettingCall("reading a web camera's property range", [&] {
            // Leaves only the lambda, with answered still false, so a property the device does not
            // list ends as a false result.
            if (!(w->GetAvailableProperties() & ZkWebCamBit(p))) return;
            int32_t mn = 0, mx = 0, st = 1, flags = 0;
            w->GetPropertyRange(p, mn, mx, st, flags);
            const int32_t def = w->GetPropertyDefaultValue(p);
            // The outputs are written only after both device calls have returned. If either one
            // throws, the caller still sees the presets rather than a mix of old and new numbers.
            Min = mn, Max = mx, Step = st, Default = def;
            answered = true;
        });
        return answered;
    }
    if (FDeviceType == zkdtDesktop && (Property == zkccpBrightness || Property == zkccpContrast))
        Max = 255, Default = 128;
    return false;
}

// Writes the default back through the normal setter, and only when the range is known; otherwise
// the value is left alone. The result tells whether a default was found, not whether the device
// accepted it.
bool TZkCamera::ResetColorControlProperty(TZkColorControlProperty Property) {
    int32_t mn = 0, mx = 0, def = 0, st = 1;
    const bool known = GetColorControlPropertyRange(Property, mn, mx, def, st);
    if (known) SetColorControlProperty(Property, def);
    return known;
}

// Tries the widest reset first: the IP camera's own reset method, then the web camera worker's
// reset, then each colour property on its own. An IP camera whose method call fails therefore
// still gets the property-by-property attempt.
bool TZkCamera::ResetImageSetting() {
    if (FDeviceType == zkdtIPCamera && CallIPCameraMethod(zkcm_ResetImageSettings, "")) return true;
    if (TZkCustomWebCam* w = ActiveWebCam()) {
        ImageSettingCall("resetting a web camera's colour properties", [&] { w->ResetColorControlProperties(); });
        return true;
    }
    bool any = false;
    for (TZkColorControlProperty p : {zkccpBrightness, zkccpContrast, zkccpSaturation, zkccpHue, zkccpSharpness})
        any = ResetColorControlProperty(p) || any;
    return any;
}

// An IP camera answers from the last stored distance without any traffic; otherwise the active web
// camera is asked, with 0 when there is none or the read throws.
int32_t TZkCamera::FocusDistance() {
    if (FDeviceType == zkdtIPCamera) return FFocusDistance;
    int32_t value = 0;
    if (TZkCustomWebCam* w = ActiveWebCam())
        ImageSettingCall("reading a web camera's focus", [&] { value = w->GetFocusDistance(); });
    return value;
}

void TZkCamera::SetFocusDistance(int32_t Value) {
    if (FDeviceType == zkdtIPCamera) {
        // The same rule as for the colour fields: the distance is stored only after the command
        // was accepted, and SendImageSetting has already reported a refusal.
        if (!CameraHost().empty() && SendImageSetting(zkcp_FocusDist, zkcmdFocusDist, Value)) FFocusDistance = Value;
        return;
    }
    if (TZkCustomWebCam* w = ActiveWebCam())
        ImageSettingCall("setting a web camera's focus", [&] { w->SetFocusDistance(Value); });
    EndApplyProperties(false);
}

// Tells the OnSetProperty handler how a write ended: 0 for success, 1 for failure. A handler is
// optional.
void TZkCamera::EndApplyProperties(bool Success) {
    // Not while a command holds the lock: that write was refused without an event.
    if (AreCommandsLocked()) return;
    if (OnSetProperty) OnSetProperty(this, Success ? 0 : 1);
}

// Builds the vendor's address for the property and runs it as the given command. A missing control
// and an empty address both count as failure, as does a refused command, and each leads to one
// EndApplyProperties(false). On true no event is raised here, and storing the value is left to the
// caller.
bool TZkCamera::SendImageSetting(TZkCamProperty Property, TZkCamCommand Command, int32_t Value) {
    IZkIPCamControl* control = ZkIPCamControl();
    const std::string url = control != nullptr ? control->SetPropURL(this, Property, IntToStr(Value)) : std::string();
    if (!url.empty() && MultiExecuteVideoProperty(url, Command)) return true;
    EndApplyProperties(false);
    return false;
}

// Focus type exists for IP cameras only; other sources get the failure event at once. An IP camera
// without a host is passed over silently, because the host test comes before SendImageSetting.
void TZkCamera::SetFocusType(TZkCamFocus Value) {
    if (FDeviceType != zkdtIPCamera) {
        EndApplyProperties(false);
        return;
    }
    if (!CameraHost().empty() && SendImageSetting(zkcp_FocusType, zkcmdFocusType, Value)) FFocusType = Value;
}

void TZkCamera::SetQuality(TZkQualityType /*Value*/) {
    // No source takes a quality setting.
    EndApplyProperties(false);
}

// Goes through MultiExecute with zkcmdNone instead of SendImageSetting, so a refusal leaves
// FVideoMode as it was and raises no event from this method.
void TZkCamera::SetVideoMode(TZkVideoMode Value) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (FDeviceType != zkdtIPCamera || control == nullptr || CameraHost().empty()) return;
    const std::string url = control->SetPropURL(this, zkcp_VideoMode, IntToStr(Value));
    if (!url.empty() && MultiExecute(url, zkcmdNone)) FVideoMode = Value;
}

// Returns bits per second for the GStreamer worker: its 2048 kilobits read as 2097152. The product
// is formed in 64 bits because 2097152 kilobits would already exceed int32_t; the clamp then
// limits it to that type's range.
int32_t TZkCamera::Bitrate() {
    if (FDeviceType == zkdtIPCamera) return FParameters->Decoder().Bitrate();
    // The GStreamer worker counts kilobits of 1024 bits.
    if ((FDeviceType == zkdtRTSP || FDeviceType == zkdtHTTP) && GST)
        return static_cast<int32_t>(
            std::clamp<int64_t>(int64_t{GST->FKBitrate} * 1024, 0, std::numeric_limits<int32_t>::max()));
    return 0;
}

// Negative rates become 0. For GStreamer the division drops the remainder, so 2000000 is kept as
// 1953 kilobits and reads back as 1999872, and a rate below 1024 becomes 0.
void TZkCamera::SetBitrate(int32_t Value) {
    if (FDeviceType == zkdtIPCamera) FParameters->Decoder().SetBitrate(Value < 0 ? 0 : Value);
    // Whole kilobits, through the GStreamer option (clamped to its range) so that the next play
    // copies the same rate into the worker.
    else if ((FDeviceType == zkdtRTSP || FDeviceType == zkdtHTTP) && GST)
        FGStreamerProperty->SetKBitrate(std::max(0, Value) / 1024);
}

// Combines both directions into one number, 2 for horizontal and 1 for vertical, and has the
// current source apply it. FFlip changes only when the source reports success; otherwise the old
// flip stays and the failure event goes out.
bool TZkCamera::SetFlipHorizontallyFlipVertically(bool Horizontal, bool Vertical) {
    // With FFlip at 3, Horizontal false and Vertical true, clearing bit 2 leaves 1 and setting bit
    // 1 keeps it 1. Both true gives 3, both false clears both bits.
    int32_t flip = Horizontal ? 2 : (FFlip & ~2);
    flip = Vertical ? (flip | 1) : (flip & ~1);
    bool done = false;
    switch (FDeviceType) {
        case zkdtIPCamera: {
            IZkIPCamControl* control = ZkIPCamControl();
            std::string ignored;
            // The IP camera gets the combined number as text, whereas the workers below take the
            // two booleans. The method's answer text is not used.
            done = control != nullptr && control->CallMethod(this, zkcm_Flip, IntToStr(flip), ignored);
            break;
        }
        case zkdtDesktop:
        case zkdtUserData:
            if (TZkCustomBase* w = CurrentLocalWorker())
                ImageSettingCall("flipping a local source",
                                 [&] { done = w->SetFlipHorizontallyFlipVertically(Horizontal, Vertical); });
            break;
        case zkdtRTSP:
        case zkdtHTTP:
            // The GStreamer worker flips the frames it delivers from the next one on.
            if (GST) done = GST->SetFlipHorizontallyFlipVertically(Horizontal, Vertical);
            break;
        default:
            // Web cameras and media files do not flip.
            break;
    }
    if (done) {
        FFlip = flip;
        return true;
    }
    EndApplyProperties(false);
    return false;
}

// Keeps the index inside the list of image addresses: with 4 entries, 9 becomes 3 and -1 becomes
// 0. An empty list gives 0, so 0 does not prove that an entry exists. A running HTTP worker
// receives the limited index, not the raw argument.
void TZkCamera::SetVideoImageIndex(int32_t Value) {
    const int32_t count = FVideoImagesURLs->Count();
    FVideoImageIndex = count == 0 ? 0 : std::max(0, std::min(Value, count - 1));
    if (FThreadHTTP != nullptr) FThreadHTTP->SetVideoImageIndex(FVideoImageIndex);
}

// Runs a vendor method when only success matters; the text it answers with is dropped. False also
// covers a source that is not an IP camera and a camera without a control.
bool TZkCamera::CallIPCameraMethod(TZkCamMethod Method, const std::string& Param) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (FDeviceType != zkdtIPCamera || control == nullptr) return false;
    std::string ignored;
    return control->CallMethod(this, Method, Param, ignored);
}

// Takes a snapshot of the stored fields without asking a device or worker. For sources other than
// IP cameras these fields are not where ColourValue reads from, so the two can differ.
TZkCamImageValues TZkCamera::ImageValues() const {
    TZkCamImageValues v;
    v.Brightness = FBrightness;
    v.Contrast = FContrast;
    v.Hue = FHue;
    v.Saturation = FSaturation;
    v.Sharpness = FSharpness;
    v.Flip = FFlip;
    v.VideoResolution = FVideoResolution;
    v.Quality = FQuality;
    v.FocusType = FFocusType;
    v.FocusDistance = FFocusDistance;
    v.VideoMode = FVideoMode;
    return v;
}

// The counterpart of ImageValues: puts a whole set into the fields without sending commands or
// raising events. A field added to TZkCamImageValues belongs in both methods, or it is lost
// between taking and restoring.
void TZkCamera::DoSetImageValues(const TZkCamImageValues& Values) {
    FBrightness = Values.Brightness;
    FContrast = Values.Contrast;
    FHue = Values.Hue;
    FSaturation = Values.Saturation;
    FSharpness = Values.Sharpness;
    FFlip = Values.Flip;
    FVideoResolution = Values.VideoResolution;
    FQuality = Values.Quality;
    FFocusType = Values.FocusType;
    FFocusDistance = Values.FocusDistance;
    FVideoMode = Values.VideoMode;
}

// Asks the vendor control to fetch the image settings from the camera. The order of the tests
// matters: the control is used only once it is known to exist.
bool TZkCamera::GetVideoProperty() {
    IZkIPCamControl* control = ZkIPCamControl();
    return FDeviceType == zkdtIPCamera && control != nullptr && control->GetFromCamera(this, zkcpImageSettings);
}

}  // namespace orbusta
