// Base classes of every video and audio source with the registries through which consumers
// (viewers, senders, recorders, audio viewers) attach, and the audio fan-out. Registries hold
// plain references and never own their members; registration runs on the main thread, the
// audio fan-out (OutputSound, SetLevel) on the source's capture or decode thread. Lock order:
// see docs/threads.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/base/MZkType.h"
#include "foundation/base/MZkTypeOptions.h"
#include "foundation/media/MZkConsumerRegistry.h"
#include "foundation/media/MZkMediaConsumers.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

// A source's view of each block it outputs; the handler may change the stream's contents, the
// size, the start time, the duration and the format before the consumers get the block.
using TZkAudioEvent = std::function<void(
    TObject* Sender, TMemoryStream* AStream, int32_t& ADataSize, uint16_t AAudioIndex, int64_t& AStartTime,
    uint32_t& ADuration, int32_t& ASamplesPerSec, TZkBitsPerSample& ABitsPerSample, int32_t& AChannels)>;

// Base of all sources: the recorder registry.
//
// Consumers: a consumer registers from its own source property and unregisters when that is
// cleared. Registering also links the two for free notification, so a consumer that is freed
// leaves every registry of the source even if it never unregistered. A source that is freed tells
// its registered consumers while its registries are still intact, so a consumer that answers by
// unregistering finds them alive. A consumer whose intake may be running on a source thread
// unregisters first thing in its destructor, before it frees what the intake uses.
class TZkMediaSource : public TComponent {
public:
    explicit TZkMediaSource(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
    ~TZkMediaSource() override;

    // Unregistering a recorder that is not registered raises EAssertionFailed.
    virtual void RegisterCamRecorder(IZkRecorderIntake* Recorder);
    virtual void UnRegisterCamRecorder(IZkRecorderIntake* Recorder);

    // The registered recorders, in registration order (a copy).
    std::vector<TComponent*> CamRecorders() const;

protected:
    // Removes a freed component from every registry.
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // Marks the source as being destroyed and tells every component in Consumers (once each)
    // that it goes, before the registries are freed. Called by the first base destructor that
    // still has all registries; the rest of the free notification runs as usual later.
    void NotifyConsumersOfFree(const std::vector<TComponent*>& Consumers);

    // Each registry has its own plain lock; consumers are called outside it, and an unregister
    // returns once no delivery to that consumer runs on another thread.
    TZkConsumerRegistry FCamRecorders;  // recorders (IZkRecorderIntake), not owned
};

// Base of every video source (camera, network receiver).
class TZkVideoSource : public TZkMediaSource, public IProxyProperty {
public:
    explicit TZkVideoSource(TComponent* AOwner = nullptr) : TZkMediaSource(AOwner) {}
    ~TZkVideoSource() override;

    // Stored as given, but never below 0.0001.
    virtual void SetFramePerSec(double Value);
    double FramePerSec() const { return FFramePerSec; }
    // The frame rate rounded to the nearest integer (halves to even), at least 1.
    int32_t GetFramePerSecInt() const;
    // Whether the published frame rate differs from its default 25.
    bool StoredFramePerSec() const;

    // The pan/tilt control attached to this source; the base has none and ignores one.
    virtual TComponent* GetCameraControl() { return nullptr; }
    virtual void SetCameraControl(TComponent* /*Control*/) {}
    virtual int32_t GetFrameIndex() { return 0; }
    virtual int64_t GetLastFrameTickCount() { return 0; }
    void UpdateProxy() override {}

    // Derived sources that deliver on worker threads take their delivery lock around these.
    // Unregistering a component that is not registered raises EAssertionFailed.
    virtual void RegisterCamView(TComponent* View);
    virtual void UnRegisterCamView(TComponent* View);
    virtual void RegisterCamSender(IZkSenderIntake* Sender);
    virtual void UnRegisterCamSender(IZkSenderIntake* Sender);

    // Stops what the source is doing; the camera implements it.
    virtual void Abort() = 0;

    // The resolution class of a frame size.
    static TZkVideoResolution GetOptimalVideoResolution(int32_t Width, int32_t Height);

    // The registries, in registration order (copies).
    std::vector<TComponent*> CamViews() const { return FCamViews.Items(); }
    std::vector<TComponent*> CamSenders() const { return FCamSenders.Items(); }
    // The registries themselves, for the source's frame delivery.
    const TZkConsumerRegistry& ViewRegistry() const { return FCamViews; }
    const TZkConsumerRegistry& SenderRegistry() const { return FCamSenders; }
    const TZkConsumerRegistry& RecorderRegistry() const { return FCamRecorders; }

    // Whether the source is being aborted; read by consumers on delivering threads.
    bool IsAbort() const { return FAbort.load(); }

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // Abort state kept for the derived sources; the viewers read FAbort on delivering threads.
    std::atomic<bool> FAborting{false};
    std::atomic<bool> FAbort{false};
    double FFramePerSec = 25;
    TZkVideoResolution FVideoResolution = zkDefault;
    bool FPowerSuspend = false;
    TZkConsumerRegistry FCamViews;    // viewers, not owned
    TZkConsumerRegistry FCamSenders;  // senders (IZkSenderIntake), not owned
};

// Base of every audio source (microphone, camera sound).
class TZkAudioSource : public TZkMediaSource {
public:
    explicit TZkAudioSource(TComponent* AOwner = nullptr) : TZkMediaSource(AOwner) {}
    ~TZkAudioSource() override;

    virtual void SetActive(bool Value) { FActive = Value; }
    bool Active() const { return FActive; }
    // Volume hooks: the base has no device and answers false.
    virtual bool SetMicrophoneVolume(uint32_t /*Volume*/) { return false; }
    virtual bool GetMicrophoneVolume(uint32_t& /*Volume*/) { return false; }

    // Fans one PCM block out, on the calling (capture or decode) thread: the block's duration,
    // then OnGetAudio, then every registered sender (each with its own clock, read before
    // anything else) and every recorder, each with the stream at position 0 and audio index 0.
    // A size beyond the stream (from the caller or the handler) is cut to the stream's size.
    // The consumers are called outside the registry locks; a consumer is never called after
    // its unregister call has returned, and may unregister itself from its intake. Nothing
    // happens without a stream.
    virtual void OutputSound(TMemoryStream* Stream, int32_t& DataSize, const TGUID& GUID, int32_t& SamplesPerSec,
                             TZkBitsPerSample& BitsPerSample, int32_t& Channels);
    virtual bool GetAudioDeviceId(int32_t& /*Id*/) { return false; }

    // Unregistering a component that is not registered raises EAssertionFailed.
    void RegisterCamSender(IZkSenderIntake* Sender);
    void UnRegisterCamSender(IZkSenderIntake* Sender);
    void RegisterAudioViewer(IZkAudioViewerIntake* Viewer);
    void UnRegisterAudioViewer(IZkAudioViewerIntake* Viewer);

    void SetVolume(uint32_t Volume) { SetMicrophoneVolume(Volume); }
    uint32_t GetVolume();

    // Hands Level to every registered audio viewer that is not showing full screen, in
    // registration order, on the calling thread.
    void SetLevel(int32_t Level);
    // The level of silence (128), unless the source is being destroyed.
    void SetLevelNoSound();

    // The registries, in registration order (copies).
    std::vector<TComponent*> CamSenders() const;
    std::vector<TComponent*> AudioViewers() const;

    // Called on the fan-out thread; assign it while the source is inactive.
    TZkAudioEvent OnGetAudio;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    TZkConsumerRegistry FCamSenders;    // senders (IZkSenderIntake), not owned
    TZkConsumerRegistry FAudioViewers;  // audio viewers (IZkAudioViewerIntake), not owned
    bool FActive = false;
};

}  // namespace orbusta
