#include "streaming/receiver/MZkCustomReceiver.h"

#include "audio/MZkAudioOutput.h"
#include "platform/rtl/SysExceptions.h"

namespace orbusta {

TCustomZkReceiver::~TCustomZkReceiver() {
    SetAudioOutput(nullptr);
    FAudioViewers.Clear();
}

void TCustomZkReceiver::SetAudioOutput(TCustomZkAudioOutput* Value) {
    // Returns once a block being handed to the old output on another thread is through.
    TCustomZkAudioOutput* old = nullptr;
    if (!FAudioOutput.Set(this, Value, old)) return;
    if (old != nullptr) old->UnRegisterVideoSource(this);
    if (Value != nullptr) Value->RegisterVideoSource(this);
}

void TCustomZkReceiver::RegisterAudioViewer(TComponent* AViewer) { FAudioViewers.Add(AViewer); }

void TCustomZkReceiver::UnRegisterAudioViewer(TComponent* AViewer) {
    if (!FAudioViewers.Remove(AViewer)) throw EAssertionFailed("Assertion failure (MZkCustomReceiver, line 92)");
}

std::vector<TComponent*> TCustomZkReceiver::AudioViewers() const { return FAudioViewers.Items(); }

void TCustomZkReceiver::Notification(TComponent* AComponent, TOperation Operation) {
    TZkVideoSource::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    // The output is going: it keeps no list worth updating, only the link is cleared.
    FAudioOutput.Forget(AComponent);
    FAudioViewers.RemoveAll(AComponent);
}

}  // namespace orbusta
