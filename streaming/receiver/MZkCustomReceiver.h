// The receiver-shaped video source: the class that audio viewers and the multi-viewer recognise
// a network receiver by, with its audio viewers, its audio output link and its raw-data and
// debug-data hooks. Owned like any component; created and driven on the main thread; the
// pipeline reads the audio viewers and the output on its own thread.
#pragma once

#include <vector>

#include "audio/MZkAudioOutput.h"
#include "foundation/media/MZkConsumerRegistry.h"
#include "foundation/media/MZkMediaSource.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TCustomZkAudioOutput;

class TCustomZkReceiver : public TZkVideoSource {
public:
    explicit TCustomZkReceiver(TComponent* AOwner = nullptr) : TZkVideoSource(AOwner) {}
    // Clears the audio output link; the audio viewers are not owned.
    ~TCustomZkReceiver() override;

    // The raw-data hook, called on the reader threads for every buffer read.
    virtual void SetDataRead(const TZkDataReadEvent& Event) { FDataRead = Event; }
    const TZkDataReadEvent& OnDataRead() const { return FDataRead; }
    // Called on the main thread with the sender GUID text and byte count of every buffer read.
    virtual void SetDebugDataRead(const TZkDataReadDebugEvent& Event) { F_DebugDataRead = Event; }
    bool DebugDataRead() const { return bool(F_DebugDataRead); }

    // Received audio goes to this output instead of the receiver's own playback. The old output
    // forgets this receiver, the new one registers it; freeing the output clears the link.
    virtual void SetAudioOutput(TCustomZkAudioOutput* Value);
    TCustomZkAudioOutput* AudioOutput() const { return FAudioOutput.Get(); }
    // Runs Fn with the assigned output (nothing without one), outside any lock; replacing or
    // freeing the output waits for it (unless on this thread).
    template <class F>
    void WithAudioOutput(F&& Fn) {
        FAudioOutput.With(Fn);
    }

    // Audio level viewers bound to this receiver (no duplicate check); unregistering one that
    // is not registered raises EAssertionFailed and changes nothing.
    void RegisterAudioViewer(TComponent* AViewer);
    void UnRegisterAudioViewer(TComponent* AViewer);
    std::vector<TComponent*> AudioViewers() const;
    // Runs Fn for each registered audio viewer, outside the registry's lock; no viewer is
    // called after its unregister call has returned, and a viewer may unregister from Fn.
    template <class F>
    void ForEachAudioViewer(F&& Fn) {
        FAudioViewers.ForEach(Fn);
    }

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // The pipeline walks them on its own thread.
    TZkConsumerRegistry FAudioViewers;  // not owned
    TZkAudioOutputLink FAudioOutput;    // not owned; free notification
    TZkDataReadEvent FDataRead;
    TZkDataReadDebugEvent F_DebugDataRead;
};

}  // namespace orbusta
