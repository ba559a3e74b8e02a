// The camera's image settings (brightness, contrast, saturation, hue, sharpness, focus), routed
// by the kind of source: a web camera's worker colour properties, the local workers' and the
// GStreamer worker's brightness and contrast, an IP camera's stored values. Main thread.
#include <exception>

#include "camera/MZkCamera.h"
#include "camera/MZkCustomBase.h"
#include "camera/MZkCustomWebCam.h"
#include "engines/MZkGSTObject.h"
#include "platform/rtl/Log.h"

namespace orbusta {

bool TZkCamera::ImageSettingCall(const char* What, const std::function<void()>& Call) {
    try {
        Call();
        return true;
    } catch (const std::exception&) {
        ZkLogCurrentException(zkllWarning, zklcCamera, What);
    }
    return false;
}

int32_t TZkCamera::ColourValue(TZkColorControlProperty Property) {
    switch (FDeviceType) {
        case zkdtIPCamera: {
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
            // The GStreamer worker keeps brightness and contrast (it does not apply them).
            if (!GST) return 0;
            if (Property == zkccpBrightness) return GST->FBrightness;
            if (Property == zkccpContrast) return GST->FContrast;
            return 0;
        default: return 0;
    }
}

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
                if (Property == zkccpBrightness) w->SetBrightness(Value);
                if (Property == zkccpContrast) w->SetContrast(Value);
            }
            break;
        case zkdtRTSP:
        case zkdtHTTP:
            if (GST && Property == zkccpBrightness) GST->SetBrightness(Value);
            if (GST && Property == zkccpContrast) GST->SetContrast(Value);
            break;
        default:
            // An IP camera's values change only through image commands, which are not built
            // yet; the other sources have no colour settings.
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

bool TZkCamera::GetColorControlPropertyRange(TZkColorControlProperty Property, int32_t& Min, int32_t& Max,
                                             int32_t& Default, int32_t& Step) {
    Min = 0, Max = 0, Default = 0, Step = 1;
    if (FDeviceType == zkdtWebCamera) {
        TZkCustomWebCam* w = ActiveWebCam();
        TZkWebCamProperty p;
        if (w == nullptr || !ConvertColorControlToWebCamProperty(Property, p)) return false;
        bool answered = false;
        ImageSettingCall("reading a web camera's property range", [&] {
            if (!(w->GetAvailableProperties() & ZkWebCamBit(p))) return;
            int32_t mn = 0, mx = 0, st = 1, flags = 0;
            w->GetPropertyRange(p, mn, mx, st, flags);
            const int32_t def = w->GetPropertyDefaultValue(p);
            Min = mn, Max = mx, Step = st, Default = def;
            answered = true;
        });
        return answered;
    }
    if (FDeviceType == zkdtDesktop && (Property == zkccpBrightness || Property == zkccpContrast))
        Max = 255, Default = 128;
    return false;
}

bool TZkCamera::ResetColorControlProperty(TZkColorControlProperty Property) {
    int32_t mn = 0, mx = 0, def = 0, st = 1;
    const bool known = GetColorControlPropertyRange(Property, mn, mx, def, st);
    if (known) SetColorControlProperty(Property, def);
    return known;
}

bool TZkCamera::ResetImageSetting() {
    if (TZkCustomWebCam* w = ActiveWebCam()) {
        ImageSettingCall("resetting a web camera's colour properties", [&] { w->ResetColorControlProperties(); });
        return true;
    }
    bool any = false;
    for (TZkColorControlProperty p : {zkccpBrightness, zkccpContrast, zkccpSaturation, zkccpHue, zkccpSharpness})
        any = ResetColorControlProperty(p) || any;
    return any;
}

int32_t TZkCamera::FocusDistance() {
    if (FDeviceType == zkdtIPCamera) return FFocusDistance;
    int32_t value = 0;
    if (TZkCustomWebCam* w = ActiveWebCam())
        ImageSettingCall("reading a web camera's focus", [&] { value = w->GetFocusDistance(); });
    return value;
}

void TZkCamera::SetFocusDistance(int32_t Value) {
    // An IP camera's focus changes only through an image command, which is not built yet.
    if (FDeviceType == zkdtIPCamera) return;
    if (TZkCustomWebCam* w = ActiveWebCam())
        ImageSettingCall("setting a web camera's focus", [&] { w->SetFocusDistance(Value); });
    EndApplyProperties(false);
}

void TZkCamera::EndApplyProperties(bool Success) {
    if (OnSetProperty) OnSetProperty(this, Success ? 0 : 1);
}

}  // namespace orbusta
