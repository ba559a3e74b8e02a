/*
 * Links media sources to their consumers and passes sound on to them. Registering puts a component
 * into a registry and asks for its free notification, so a freed consumer comes back through
 * Notification and is dropped from the lists; a dying source tells its consumers in turn through
 * NotifyConsumersOfFree and then clears its registries. OutputSound takes one block through the
 * event handler, the senders and the recorders in that order, on the calling thread. Video frames
 * are not delivered here; the video source only keeps the lists and the frame rate.
 */
#include "foundation/media/MZkMediaSource.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/base/MZkFormatInfo.h"
#include "foundation/base/MZkTypeUtils.h"

namespace orbusta {

namespace {

// Removing a consumer that is not registered is a programming error of the consumer; the
// text names the check that failed, as the package's assertions do.
[[noreturn]] void RegistryAssertion(int Line) {
    throw EAssertionFailed("Assertion failure (MZkMediaSource, line " + std::to_string(Line) + ")");
}

bool Contains(const std::vector<TComponent*>& List, const TComponent* C) {
    return std::find(List.begin(), List.end(), C) != List.end();
}

// The component behind an intake: every consumer is a component, registered by free
// notification; an intake that is not one cannot register.
template <class TIntake>
TComponent* ComponentOf(TIntake* Intake) {
    // A cast across the class hierarchy, resolved at run time; a null intake gives null as well.
    return dynamic_cast<TComponent*>(Intake);
}

// A null component ends in the exception too, because Add never lets null into a registry.
void RemoveOrAssert(TZkConsumerRegistry& List, TComponent* C, int Line) {
    if (!List.Remove(C)) RegistryAssertion(Line);
}

// Appends the members of List to Consumers.
void AppendItems(std::vector<TComponent*>& Consumers, const TZkConsumerRegistry& List) {
    const std::vector<TComponent*> items = List.Items();
    Consumers.insert(Consumers.end(), items.begin(), items.end());
}

// A size that the stream cannot back would make every consumer read past the block.
void ClampToStream(int32_t& DataSize, TMemoryStream& Stream) {
    // With 1000 bytes in the stream, a DataSize of 4096 becomes 1000 and one of -5 becomes 0. The
    // narrowing cast cannot overflow, as it runs only when the stream is shorter than an int32_t
    // value.
    const int64_t available = Stream.Size();
    if (DataSize < 0) DataSize = 0;
    if (DataSize > available) DataSize = static_cast<int32_t>(available);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZkMediaSource

TZkMediaSource::~TZkMediaSource() {
    // For a video or audio source the list is already empty here, since their destructors run
    // first and clear it.
    NotifyConsumersOfFree(FCamRecorders.Items());
    FCamRecorders.Clear();
}

void TZkMediaSource::RegisterCamRecorder(IZkRecorderIntake* Recorder) {
    TComponent* component = ComponentOf(Recorder);
    if (component == nullptr) return;
    FCamRecorders.Add(component);
    FreeNotification(component);
}

// The free notification stays linked, as the component may still be in another list of this
// source; if it is freed later, RemoveAll simply finds nothing.
void TZkMediaSource::UnRegisterCamRecorder(IZkRecorderIntake* Recorder) {
    RemoveOrAssert(FCamRecorders, ComponentOf(Recorder), 144);
}

std::vector<TComponent*> TZkMediaSource::CamRecorders() const { return FCamRecorders.Items(); }

void TZkMediaSource::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    // Waits for a delivery to the component that runs on another thread, so the component is not
    // freed in the middle of its intake.
    FCamRecorders.RemoveAll(AComponent);
}

// Called while the consumers are still registered, so one that unregisters itself on being told
// finds its entry and does not raise. Consumers is a copy, which such a call cannot change during
// the loop.
void TZkMediaSource::NotifyConsumersOfFree(const std::vector<TComponent*>& Consumers) {
    Destroying_();
    std::vector<TComponent*> told;
    for (TComponent* c : Consumers) {
        // A component may be in several lists, or twice in one, but is told once.
        if (Contains(told, c)) continue;
        told.push_back(c);
        // Unlink first, so that the notification of the component destructor does not repeat it.
        RemoveFreeNotification(c);
        NotifyRemoval(c);
    }
}

// ---------------------------------------------------------------------------------------------
// TZkVideoSource

TZkVideoSource::~TZkVideoSource() {
    // Gathered in this destructor because the view and sender lists no longer exist when the base
    // destructor runs. All three lists go into one call, so a component in more than one is still
    // told once.
    std::vector<TComponent*> consumers;
    AppendItems(consumers, FCamViews);
    AppendItems(consumers, FCamSenders);
    AppendItems(consumers, FCamRecorders);
    NotifyConsumersOfFree(consumers);
    FCamViews.Clear();
    FCamSenders.Clear();
    FCamRecorders.Clear();
}

// Keeps the rate above zero: 0, negative values and NaN, which fails the comparison, all become
// 0.0001.
void TZkVideoSource::SetFramePerSec(double Value) { FFramePerSec = Value > 0.0001 ? Value : 0.0001; }

int32_t TZkVideoSource::GetFramePerSecInt() const {
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    const double rounded = std::nearbyint(FFramePerSec);
    // 12.5 gives 12 and 13.5 gives 14; a rate of 0.3 rounds to 0 and is raised to 1.
    return rounded < 1 ? 1 : static_cast<int32_t>(rounded);
}

// The tolerance lets a rate such as 25.000001 count as 25 and answer false.
bool TZkVideoSource::StoredFramePerSec() const { return std::fabs(FFramePerSec - 25) > 0.00001; }

// Takes any component, not just an IZkCamViewer; delivery skips those that do not implement the
// intake.
void TZkVideoSource::RegisterCamView(TComponent* View) {
    if (View == nullptr) return;
    FCamViews.Add(View);
    FreeNotification(View);
}

void TZkVideoSource::UnRegisterCamView(TComponent* View) { RemoveOrAssert(FCamViews, View, 188); }

void TZkVideoSource::RegisterCamSender(IZkSenderIntake* Sender) {
    TComponent* component = ComponentOf(Sender);
    if (component == nullptr) return;
    FCamSenders.Add(component);
    FreeNotification(component);
}

void TZkVideoSource::UnRegisterCamSender(IZkSenderIntake* Sender) {
    RemoveOrAssert(FCamSenders, ComponentOf(Sender), 204);
}

TZkVideoResolution TZkVideoSource::GetOptimalVideoResolution(int32_t Width, int32_t Height) {
    return GetVideoResolutionFromSize(Width, Height);
}

void TZkVideoSource::Notification(TComponent* AComponent, TOperation Operation) {
    // The base class drops the component from the recorders; the two lists below belong to this
    // class.
    TZkMediaSource::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    FCamViews.RemoveAll(AComponent);
    FCamSenders.RemoveAll(AComponent);
}

// ---------------------------------------------------------------------------------------------
// TZkAudioSource

TZkAudioSource::~TZkAudioSource() {
    // As in the video source, the lists are joined so that a component that is both sender and
    // audio viewer is told once.
    std::vector<TComponent*> consumers;
    AppendItems(consumers, FCamSenders);
    AppendItems(consumers, FAudioViewers);
    AppendItems(consumers, FCamRecorders);
    NotifyConsumersOfFree(consumers);
    FCamSenders.Clear();
    FAudioViewers.Clear();
    FCamRecorders.Clear();
}

void TZkAudioSource::RegisterCamSender(IZkSenderIntake* Sender) {
    TComponent* component = ComponentOf(Sender);
    if (component == nullptr) return;
    FCamSenders.Add(component);
    FreeNotification(component);
}

void TZkAudioSource::UnRegisterCamSender(IZkSenderIntake* Sender) {
    RemoveOrAssert(FCamSenders, ComponentOf(Sender), 305);
}

void TZkAudioSource::RegisterAudioViewer(IZkAudioViewerIntake* Viewer) {
    TComponent* component = ComponentOf(Viewer);
    if (component == nullptr) return;
    FAudioViewers.Add(component);
    FreeNotification(component);
}

void TZkAudioSource::UnRegisterAudioViewer(IZkAudioViewerIntake* Viewer) {
    RemoveOrAssert(FAudioViewers, ComponentOf(Viewer), 321);
}

std::vector<TComponent*> TZkAudioSource::CamSenders() const { return FCamSenders.Items(); }

std::vector<TComponent*> TZkAudioSource::AudioViewers() const { return FAudioViewers.Items(); }

uint32_t TZkAudioSource::GetVolume() {
    uint32_t volume = 0;
    // A failed query gives 0, which callers cannot tell from a volume of zero.
    return GetMicrophoneVolume(volume) ? volume : 0;
}

// The size and format are references: the caller sees the clamped size and whatever the event
// handler changed, and the consumers get the changed values.
void TZkAudioSource::OutputSound(TMemoryStream* Stream, int32_t& DataSize, const TGUID& GUID, int32_t& SamplesPerSec,
                                 TZkBitsPerSample& BitsPerSample, int32_t& Channels) {
    if (Stream == nullptr) return;
    // This time goes to the event handler and the recorders; each sender gets a time from its own
    // clock instead.
    int64_t startTime = ZkMGetTickCountSinceStart();
    // Each sender's clock is read before anything else; one registered meanwhile is asked when
    // its turn comes.
    std::vector<std::pair<TComponent*, int64_t>> senderTimes;
    FCamSenders.ForEach([&](TComponent* C) {
        if (auto* sender = dynamic_cast<IZkSenderIntake*>(C))
            senderTimes.emplace_back(C, sender->GetTickCountSinceStart());
    });

    ClampToStream(DataSize, *Stream);
    uint32_t duration = static_cast<uint32_t>(GetTrackMSec(DataSize, SamplesPerSec, BitsPerSample, Channels));

    if (OnGetAudio) {
        Stream->SetPosition(0);
        OnGetAudio(this, Stream, DataSize, 0, startTime, duration, SamplesPerSec, BitsPerSample, Channels);
        // The handler may have changed the size or shortened the stream, so the limit is applied
        // again before the consumers read.
        ClampToStream(DataSize, *Stream);
    }

    // The registries are walked outside their locks: a consumer may unregister itself or
    // another one from inside its intake, and one unregistered meanwhile is not called.
    size_t nextTime = 0;
    FCamSenders.ForEach([&](TComponent* C) {
        auto* sender = dynamic_cast<IZkSenderIntake*>(C);
        if (sender == nullptr) return;
        int64_t time = 0;
        // The search starts behind the entry used last, so a sender registered twice gets its own
        // reading each time. With entries A, B, A and B unregistered meanwhile, the first A takes
        // entry 0 and the second, searching from 1, takes entry 2.
        auto it = std::find_if(
            senderTimes.begin() + static_cast<std::ptrdiff_t>(std::min(nextTime, senderTimes.size())),
            senderTimes.end(), [C](const auto& Entry) { return Entry.first == C; });
        if (it != senderTimes.end()) {
            time = it->second;
            nextTime = static_cast<size_t>(it - senderTimes.begin()) + 1;
        } else {
            // nextTime stays as it is, so the senders that follow still find their entries.
            time = sender->GetTickCountSinceStart();
        }
        // Rewound for every consumer, because the one before may have moved the position.
        Stream->SetPosition(0);
        sender->SenderGetAudio(this, Stream, DataSize, GUID, 0, time, duration, SamplesPerSec, BitsPerSample, Channels);
    });
    FCamRecorders.ForEachOf<IZkRecorderIntake>([&](IZkRecorderIntake& Recorder) {
        Stream->SetPosition(0);
        Recorder.RecorderGetAudio(this, Stream, DataSize, GUID, 0, startTime, duration, SamplesPerSec, BitsPerSample,
                                  Channels);
    });
}

void TZkAudioSource::SetLevel(int32_t Level) {
    FAudioViewers.ForEachOf<IZkAudioViewerIntake>([&](IZkAudioViewerIntake& Viewer) {
        // The cast keeps the low 16 bits, so Level should lie within 0..65535.
        if (!Viewer.FullScreen()) Viewer.GetViewerAudio(this, static_cast<uint16_t>(Level));
    });
}

void TZkAudioSource::SetLevelNoSound() {
    // Once the source is being destroyed, its viewers are no longer called with the silence level.
    if (!Destroying()) SetLevel(128);
}

void TZkAudioSource::Notification(TComponent* AComponent, TOperation Operation) {
    TZkMediaSource::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    FCamSenders.RemoveAll(AComponent);
    FAudioViewers.RemoveAll(AComponent);
}

}  // namespace orbusta
