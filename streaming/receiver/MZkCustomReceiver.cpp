#include "streaming/receiver/MZkCustomReceiver.h"

#include <algorithm>

#include "audio/MZkAudioOutput.h"
#include "platform/rtl/SysExceptions.h"

namespace orbusta {

TCustomZkReceiver::~TCustomZkReceiver() {
    SetAudioOutput(nullptr);
    TZkGuard lock(FRegistryLock);
    FAudioViewers.clear();
}

void TCustomZkReceiver::SetAudioOutput(TCustomZkAudioOutput* Value) {
    TCustomZkAudioOutput* old = nullptr;
    {
        // Waits for a block being handed to the old output.
        TZkGuard lock(FRegistryLock);
        if (Value == FAudioOutput) return;
        old = FAudioOutput;
        FAudioOutput = Value;
    }
    if (old != nullptr) {
        old->RemoveFreeNotification(this);
        old->UnRegisterVideoSource(this);
    }
    if (Value != nullptr) {
        Value->FreeNotification(this);
        Value->RegisterVideoSource(this);
    }
}

void TCustomZkReceiver::RegisterAudioViewer(TComponent* AViewer) {
    if (AViewer == nullptr) return;
    TZkGuard lock(FRegistryLock);
    FAudioViewers.push_back(AViewer);
}

void TCustomZkReceiver::UnRegisterAudioViewer(TComponent* AViewer) {
    TZkGuard lock(FRegistryLock);
    const auto it = std::find(FAudioViewers.begin(), FAudioViewers.end(), AViewer);
    if (it == FAudioViewers.end()) throw EAssertionFailed("Assertion failure (MZkCustomReceiver, line 92)");
    FAudioViewers.erase(it);
}

std::vector<TComponent*> TCustomZkReceiver::AudioViewers() const {
    TZkGuard lock(FRegistryLock);
    return FAudioViewers;
}

void TCustomZkReceiver::Notification(TComponent* AComponent, TOperation Operation) {
    TZkVideoSource::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    if (AComponent != nullptr && AComponent == FAudioOutput) {
        // The output is going: it keeps no list worth updating, only the link is cleared.
        TZkGuard lock(FRegistryLock);
        FAudioOutput = nullptr;
    }
    TZkGuard lock(FRegistryLock);
    FAudioViewers.erase(std::remove(FAudioViewers.begin(), FAudioViewers.end(), AComponent), FAudioViewers.end());
}

}  // namespace orbusta
