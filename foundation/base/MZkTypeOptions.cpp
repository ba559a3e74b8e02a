/*
 * Implements the proxy settings and the per-kind buffer options. Proxy setters store a value and
 * then notify the owner through Changed, while Assign copies the fields silently. The buffer
 * options notify nobody and are looked up by wire code.
 */
#include "foundation/base/MZkTypeOptions.h"

#include "foundation/base/MZkStr.h"

namespace orbusta {

// Without a parent the settings are plain storage and no one is notified.
void TZkProxyProperty::Changed() {
    if (Parent != nullptr) Parent->UpdateProxy();
}

void TZkProxyProperty::SetProxyMode(TZkMFProxyMode Value) {
    // The value is stored before the notification, so an owner reading it back in UpdateProxy sees
    // the new one. Setting several properties triggers one update each, with the later ones still
    // at their old values.
    FProxyMode = Value;
    Changed();
}

void TZkProxyProperty::SetHost(const std::string& Value) {
    FHost = Value;
    Changed();
}

void TZkProxyProperty::SetPort(int32_t Value) {
    FPort = Value;
    Changed();
}

void TZkProxyProperty::SetUsername(const std::string& Value) {
    FUsername = Value;
    Changed();
}

void TZkProxyProperty::SetPassword(const std::string& Value) {
    FPassword = Value;
    Changed();
}

void TZkProxyProperty::Assign(const TPersistent* Source) {
    // A null source or another type makes the cast yield null and falls through to the base class.
    if (const auto* other = dynamic_cast<const TZkProxyProperty*>(Source)) {
        FProxyMode = other->FProxyMode;
        FHost = other->FHost;
        FPort = other->FPort;
        FUsername = other->FUsername;
        FPassword = other->FPassword;
        return;
    }
    TPersistent::Assign(Source);
}

void TZkBufferOptions::Assign(const TPersistent* Source) {
    if (const auto* other = dynamic_cast<const TZkBufferOptions*>(Source)) {
        // Parent is not copied, so the target keeps its own owner.
        FVideo = other->FVideo;
        FAudio = other->FAudio;
        FUserData = other->FUserData;
        FCmd = other->FCmd;
        FFileData = other->FFileData;
        FVideoBufferSize = other->FVideoBufferSize;
        FAudioBufferSize = other->FAudioBufferSize;
        FUserBufferSize = other->FUserBufferSize;
        FCmdBufferSize = other->FCmdBufferSize;
        FFileBufferSize = other->FFileBufferSize;
        FLimitType = other->FLimitType;
        return;
    }
    TPersistent::Assign(Source);
}

TZkStreamType TZkBufferOptions::GetStreamType(uint16_t DataType) const {
    // Expects a single wire code, not an ordinal or a combination: zkmtAudio has ordinal 1, which
    // would select video here, and 3 (video plus audio) raises.
    switch (DataType) {
        case ZkDataTypeVideo: return FVideo;
        case ZkDataTypeAudio: return FAudio;
        case ZkDataTypeUserData: return FUserData;
        case ZkDataTypeCommand: return FCmd;
        case ZkDataTypeFile: return FFileData;
        default: throw EZkMediaError(mzkmsgErrorUnknownDataType.Text);
    }
}

// Returns the stored size whatever FLimitType says; applying the limit type is up to the caller.
uint32_t TZkBufferOptions::GetMaxBufferSize(uint16_t DataType) const {
    switch (DataType) {
        case ZkDataTypeVideo: return FVideoBufferSize;
        case ZkDataTypeAudio: return FAudioBufferSize;
        case ZkDataTypeUserData: return FUserBufferSize;
        case ZkDataTypeCommand: return FCmdBufferSize;
        case ZkDataTypeFile: return FFileBufferSize;
        default: throw EZkMediaError(mzkmsgErrorUnknownDataType.Text);
    }
}

}  // namespace orbusta
