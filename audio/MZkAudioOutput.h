// The base of every audio output: a component that receives PCM blocks from audio sources and
// network receivers and plays them. It keeps plain references to the audio viewers, video
// sources (receivers) and audio sources registered with it (main thread); PlayAudio runs on
// the thread of the source that delivers the block.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/base/MZkType.h"
#include "foundation/media/MZkConsumerRegistry.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

// A block as the output is about to take it; the handler may change the data and each value.
using TZkAudioEventEx =
    std::function<void(TObject* Sender, TMemoryStream* AStream, int32_t& ADataSize, uint16_t AAudioIndex,
                       int64_t& AStartTime, uint32_t& ADuration, int32_t& ASamplesPerSec,
                       TZkBitsPerSample& ABitsPerSample, int32_t& AChannels, bool AAllowUpdateTime)>;

class TCustomZkAudioOutput : public TComponent {
public:
    explicit TCustomZkAudioOutput(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
    ~TCustomZkAudioOutput() override;

    virtual void SetActive(bool Value) { FActive = Value; }
    bool Active() const { return FActive; }

    // Volume 0..65535 of the output; the base has no device (GetVolume answers 0).
    virtual void SetOutputVolume(uint32_t /*Value*/) {}
    virtual bool GetOutputVolume(uint32_t& /*Value*/) { return false; }
    void SetVolume(uint32_t Value) { SetOutputVolume(Value); }
    uint32_t GetVolume();

    // One block, on the delivering thread. The base rewinds the stream and hands the block to
    // OnGetAudio; AAllowUpdateTime lets the start time re-base the sender's timing record,
    // AAllowDrop lets late blocks be dropped.
    virtual void PlayAudio(TMemoryStream* AStream, int32_t& ADataSize, const TGUID& AGUID, uint16_t AAudioIndex,
                           int64_t& AStartTime, uint32_t& ADuration, int32_t& ASamplesPerSec,
                           TZkBitsPerSample& ABitsPerSample, int32_t& AChannels, bool AAllowUpdateTime,
                           bool AAllowDrop);
    virtual bool GetAudioDeviceId(int32_t& DeviceId) = 0;
    // Drops what is buffered for a sender, or every track of one of its audio indexes.
    virtual void ClearBuffer(const TGUID& /*AGUID*/) {}
    virtual void DeleteGUID(const TGUID& /*AGUID*/, uint16_t /*AAudioIndex*/) {}
    // Samples played of a sender's stream; -1 when the output does not know (the base).
    virtual int64_t GetPosition(const TGUID& /*AGUID*/, uint16_t /*AAudioIndex*/) { return -1; }

    // Unregistering a component that is not registered raises EAssertionFailed.
    void RegisterAudioViewer(TComponent* Viewer);
    void UnRegisterAudioViewer(TComponent* Viewer);
    void RegisterVideoSource(TComponent* Source);
    void UnRegisterVideoSource(TComponent* Source);
    void RegisterAudioSource(TComponent* Source);
    void UnRegisterAudioSource(TComponent* Source);

    // The registries, in registration order (copies).
    std::vector<TComponent*> AudioViewers() const;
    std::vector<TComponent*> VideoSources() const;
    std::vector<TComponent*> AudioSources() const;

    // Called on the delivering thread; assign it before sources deliver.
    TZkAudioEventEx OnGetAudio;

protected:
    // Runs Fn for each registered audio viewer on the calling thread, outside the registry's
    // lock; a viewer is never called after its unregister call has returned.
    void ForEachAudioViewer(const std::function<void(TComponent*)>& Fn) const { FAudioViewers.ForEach(Fn); }
    bool HasAudioViewers() const { return !FAudioViewers.Empty(); }

    // Makes every audio source that plays through this output let go of it, waiting for a
    // block being handed over. The destructor calls it; an output whose PlayAudio uses members
    // of its own class calls it first thing in its own destructor.
    void DetachAudioSources();

    bool FActive = false;

private:
    // The viewers are handed levels on the delivering threads: their registry waits out a
    // level being handed to a viewer that leaves.
    TZkConsumerRegistry FAudioViewers;  // not owned
    // Guards the other two registries. Taken alone and never held while a source or the
    // application is called: readers get a copy (DetachAudioSources walks one, as the sources
    // unregister themselves from inside SetAudioOutput).
    mutable TZkMutex FListLock;
    std::vector<TComponent*> FVideoSources ZK_GUARDED_BY(FListLock);  // not owned
    std::vector<TComponent*> FAudioSources ZK_GUARDED_BY(FListLock);  // not owned
};

// A source's link to the output it plays through (not owned): changed on the main thread,
// reached by the source's delivering thread outside any lock. Replacing or forgetting the
// output returns once no block is handed to it on another thread.
class TZkAudioOutputLink {
public:
    TCustomZkAudioOutput* Get() const;
    // Links Source to Value for free notification (and unlinks the old output); false when
    // Value is linked already. Old: the output linked before (null for none).
    bool Set(TComponent* Source, TCustomZkAudioOutput* Value, TCustomZkAudioOutput*& Old);
    // A freed component: when it is the output, the link is cleared.
    void Forget(TComponent* Component);
    // Runs Fn(TCustomZkAudioOutput&) with the linked output; nothing without one.
    template <class F>
    void With(F&& Fn) const {
        FOutputs.ForEachOf<TCustomZkAudioOutput>(Fn);
    }

private:
    // Guards FOutput only; taken alone, nothing is called under it.
    mutable TZkMutex FLock;
    TCustomZkAudioOutput* FOutput ZK_GUARDED_BY(FLock) = nullptr;
    // The output the blocks are handed to (at most one member).
    TZkConsumerRegistry FOutputs;
};

}  // namespace orbusta
