#include "audio/MZkAudioSourceWithOutput.h"

#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/base/MZkTypeUtils.h"

namespace orbusta {

TZkAudioSourceWithOutput::~TZkAudioSourceWithOutput() { SetAudioOutput(nullptr); }

void TZkAudioSourceWithOutput::SetAudioOutput(TCustomZkAudioOutput* Value) {
    TZkGuard lock(FOutputLock);
    if (Value == FAudioOutput) return;
    if (FAudioOutput != nullptr) {
        FAudioOutput->RemoveFreeNotification(this);
        FAudioOutput->UnRegisterAudioSource(this);
    }
    FAudioOutput = Value;
    if (FAudioOutput != nullptr) {
        FAudioOutput->FreeNotification(this);
        FAudioOutput->RegisterAudioSource(this);
    }
}

TCustomZkAudioOutput* TZkAudioSourceWithOutput::AudioOutput() const {
    TZkGuard lock(FOutputLock);
    return FAudioOutput;
}

void TZkAudioSourceWithOutput::Notification(TComponent* AComponent, TOperation Operation) {
    TZkAudioSource::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr) {
        // The output is being destroyed and its own parts are gone: only forget it.
        TZkGuard lock(FOutputLock);
        if (AComponent == FAudioOutput) FAudioOutput = nullptr;
    }
}

bool TZkAudioSourceWithOutput::GetAudioDeviceId(int32_t& Id) {
    TZkGuard lock(FOutputLock);
    return FAudioOutput != nullptr && FAudioOutput->GetAudioDeviceId(Id);
}

void TZkAudioSourceWithOutput::OutputSound(TMemoryStream* Stream, int32_t& DataSize, const TGUID& GUID,
                                           int32_t& SamplesPerSec, TZkBitsPerSample& BitsPerSample,
                                           int32_t& Channels) {
    int64_t start = ZkMGetTickCountSinceStart();
    TZkAudioSource::OutputSound(Stream, DataSize, GUID, SamplesPerSec, BitsPerSample, Channels);
    if (Stream == nullptr) return;
    TZkGuard lock(FOutputLock);
    if (FAudioOutput == nullptr) return;
    uint32_t duration = static_cast<uint32_t>(GetTrackMSec(DataSize, SamplesPerSec, BitsPerSample, Channels));
    FAudioOutput->PlayAudio(Stream, DataSize, GUID, 0, start, duration, SamplesPerSec, BitsPerSample, Channels,
                            false, AllowDropTracks());
}

}  // namespace orbusta
