#include "audio/MZkAudioSourceWithOutput.h"

#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/base/MZkTypeUtils.h"

namespace orbusta {

TZkAudioSourceWithOutput::~TZkAudioSourceWithOutput() { SetAudioOutput(nullptr); }

void TZkAudioSourceWithOutput::SetAudioOutput(TCustomZkAudioOutput* Value) {
    TCustomZkAudioOutput* old = nullptr;
    {
        TZkGuard lock(FOutputLock);
        if (Value == FAudioOutput) return;
        old = FAudioOutput;
        FAudioOutput = Value;
    }
    if (old != nullptr) {
        // Returns once a block being handed to the old output on another thread is through.
        FOutputs.RemoveAll(old);
        old->RemoveFreeNotification(this);
        old->UnRegisterAudioSource(this);
    }
    if (Value != nullptr) {
        FOutputs.Add(Value);
        Value->FreeNotification(this);
        Value->RegisterAudioSource(this);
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
        {
            TZkGuard lock(FOutputLock);
            if (AComponent == FAudioOutput) FAudioOutput = nullptr;
        }
        FOutputs.RemoveAll(AComponent);
    }
}

bool TZkAudioSourceWithOutput::GetAudioDeviceId(int32_t& Id) {
    bool found = false;
    FOutputs.ForEachOf<TCustomZkAudioOutput>(
        [&](TCustomZkAudioOutput& Output) { found = found || Output.GetAudioDeviceId(Id); });
    return found;
}

void TZkAudioSourceWithOutput::OutputSound(TMemoryStream* Stream, int32_t& DataSize, const TGUID& GUID,
                                           int32_t& SamplesPerSec, TZkBitsPerSample& BitsPerSample,
                                           int32_t& Channels) {
    int64_t start = ZkMGetTickCountSinceStart();
    TZkAudioSource::OutputSound(Stream, DataSize, GUID, SamplesPerSec, BitsPerSample, Channels);
    if (Stream == nullptr) return;
    uint32_t duration = static_cast<uint32_t>(GetTrackMSec(DataSize, SamplesPerSec, BitsPerSample, Channels));
    FOutputs.ForEachOf<TCustomZkAudioOutput>([&](TCustomZkAudioOutput& Output) {
        Output.PlayAudio(Stream, DataSize, GUID, 0, start, duration, SamplesPerSec, BitsPerSample, Channels, false,
                         AllowDropTracks());
    });
}

}  // namespace orbusta
