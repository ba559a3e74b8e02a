/*
 * Passes each block of an audio source to one attached output once the base class has given it to
 * the other consumers. FAudioOutput holds the link: SetAudioOutput swaps it and moves the
 * registration, Notification drops it, and playing and device queries reach the output through its
 * With.
 */
#include "audio/MZkAudioSourceWithOutput.h"

#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/base/MZkTypeUtils.h"

namespace orbusta {

TZkAudioSourceWithOutput::~TZkAudioSourceWithOutput() { SetAudioOutput(nullptr); }

void TZkAudioSourceWithOutput::SetAudioOutput(TCustomZkAudioOutput* Value) {
    // Returns once a block being handed to the old output on another thread is through.
    TCustomZkAudioOutput* old = nullptr;
    // A false answer ends the call before either registry is touched; otherwise the link already
    // holds Value when the old output is left.
    if (!FAudioOutput.Set(this, Value, old)) return;
    if (old != nullptr) old->UnRegisterAudioSource(this);
    if (Value != nullptr) Value->RegisterAudioSource(this);
}

TCustomZkAudioOutput* TZkAudioSourceWithOutput::AudioOutput() const { return FAudioOutput.Get(); }

void TZkAudioSourceWithOutput::Notification(TComponent* AComponent, TOperation Operation) {
    TZkAudioSource::Notification(AComponent, Operation);
    // The output is being destroyed and its own parts are gone: only forget it.
    if (Operation == opRemove) FAudioOutput.Forget(AComponent);
}

bool TZkAudioSourceWithOutput::GetAudioDeviceId(int32_t& Id) {
    bool found = false;
    // Without an output the lambda does not run, so found stays false.
    FAudioOutput.With([&](TCustomZkAudioOutput& Output) { found = found || Output.GetAudioDeviceId(Id); });
    return found;
}

void TZkAudioSourceWithOutput::OutputSound(TMemoryStream* Stream, int32_t& DataSize, const TGUID& GUID,
                                           int32_t& SamplesPerSec, TZkBitsPerSample& BitsPerSample, int32_t& Channels) {
    int64_t start = ZkMGetTickCountSinceStart();
    // The format arguments go in by reference, so the duration below uses them as the fan-out left
    // them: 1920 bytes of 16-bit mono at 48000 Hz last 20 ms.
    TZkAudioSource::OutputSound(Stream, DataSize, GUID, SamplesPerSec, BitsPerSample, Channels);
    if (Stream == nullptr) return;
    uint32_t duration = static_cast<uint32_t>(GetTrackMSec(DataSize, SamplesPerSec, BitsPerSample, Channels));
    FAudioOutput.With([&](TCustomZkAudioOutput& Output) {
        Output.PlayAudio(Stream, DataSize, GUID, 0, start, duration, SamplesPerSec, BitsPerSample, Channels, false,
                         AllowDropTracks());
    });
}

}  // namespace orbusta
