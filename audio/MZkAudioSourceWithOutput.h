// The audio source that also plays what it produces: after the fan-out of each block to the
// source's consumers it hands the block to its AudioOutput. The output is a reference (not
// owned), set on the main thread; the block is handed over on the source's delivery thread,
// outside any lock, and an output is never called after it was replaced or freed.
// Lock order: see docs/threads.md (the output link's lock is taken alone).
#pragma once

#include "audio/MZkAudioOutput.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TZkAudioSourceWithOutput : public TZkAudioSource {
public:
    explicit TZkAudioSourceWithOutput(TComponent* AOwner = nullptr) : TZkAudioSource(AOwner) {}
    ~TZkAudioSourceWithOutput() override;

    // Unregisters from the old output and registers with the new one, both linked for free
    // notification. Waits for a block being handed to the old output.
    virtual void SetAudioOutput(TCustomZkAudioOutput* Value);
    TCustomZkAudioOutput* AudioOutput() const;
    // Whether outputs may drop late blocks of this source.
    virtual bool AllowDropTracks() { return true; }

    // The fan-out, then the output's PlayAudio with audio index 0, the start time taken before
    // the fan-out, the block's duration, no re-basing of the sender's timing and late blocks
    // droppable as AllowDropTracks says.
    void OutputSound(TMemoryStream* Stream, int32_t& DataSize, const TGUID& GUID, int32_t& SamplesPerSec,
                     TZkBitsPerSample& BitsPerSample, int32_t& Channels) override;
    // The output's device; false without an output.
    bool GetAudioDeviceId(int32_t& Id) override;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // Derived sources reach the output through With, like the hand-over.
    TZkAudioOutputLink FAudioOutput;
};

}  // namespace orbusta
