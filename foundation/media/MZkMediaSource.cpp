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
    throw EAssertionFailed("Assertion failure (MZkMediaSource, line " + std::to_string(Line) +
                           ")");
}

bool Contains(const std::vector<TComponent*>& List, const TComponent* C) {
    return std::find(List.begin(), List.end(), C) != List.end();
}

// Removes C; false when it was not in the list.
bool Remove(std::vector<TComponent*>& List, const TComponent* C) {
    auto it = std::find(List.begin(), List.end(), C);
    if (it == List.end()) return false;
    List.erase(it);
    return true;
}

// The component behind an intake: every consumer is a component, registered by free
// notification; an intake that is not one cannot register.
template <class TIntake>
TComponent* ComponentOf(TIntake* Intake) {
    return dynamic_cast<TComponent*>(Intake);
}

void RemoveOrAssert(std::vector<TComponent*>& List, const TComponent* C, int Line) {
    if (!Remove(List, C)) RegistryAssertion(Line);
}

// A size that the stream cannot back would make every consumer read past the block.
void ClampToStream(int32_t& DataSize, TMemoryStream& Stream) {
    const int64_t available = Stream.Size();
    if (DataSize < 0) DataSize = 0;
    if (DataSize > available) DataSize = static_cast<int32_t>(available);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZkMediaSource

TZkMediaSource::~TZkMediaSource() {
    std::vector<TComponent*> recorders;
    {
        TZkGuard lock(FRegistryLock);
        recorders = FCamRecorders;
    }
    NotifyConsumersOfFree(recorders);
    TZkGuard lock(FRegistryLock);
    FCamRecorders.clear();
}

void TZkMediaSource::RegisterCamRecorder(IZkRecorderIntake* Recorder) {
    TComponent* component = ComponentOf(Recorder);
    if (component == nullptr) return;
    {
        TZkGuard lock(FRegistryLock);
        FCamRecorders.push_back(component);
    }
    FreeNotification(component);
}

void TZkMediaSource::UnRegisterCamRecorder(IZkRecorderIntake* Recorder) {
    TZkGuard lock(FRegistryLock);
    RemoveOrAssert(FCamRecorders, ComponentOf(Recorder), 144);
}

std::vector<TComponent*> TZkMediaSource::CamRecorders() const {
    TZkGuard lock(FRegistryLock);
    return FCamRecorders;
}

void TZkMediaSource::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    TZkGuard lock(FRegistryLock);
    while (Remove(FCamRecorders, AComponent)) {
    }
}

void TZkMediaSource::NotifyConsumersOfFree(const std::vector<TComponent*>& Consumers) {
    Destroying_();
    std::vector<TComponent*> told;
    for (TComponent* c : Consumers) {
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
    std::vector<TComponent*> consumers = FCamViews;
    consumers.insert(consumers.end(), FCamSenders.begin(), FCamSenders.end());
    {
        TZkGuard lock(FRegistryLock);
        consumers.insert(consumers.end(), FCamRecorders.begin(), FCamRecorders.end());
    }
    NotifyConsumersOfFree(consumers);
    FCamViews.clear();
    FCamSenders.clear();
    TZkGuard lock(FRegistryLock);
    FCamRecorders.clear();
}

void TZkVideoSource::SetFramePerSec(double Value) {
    FFramePerSec = Value > 0.0001 ? Value : 0.0001;
}

int32_t TZkVideoSource::GetFramePerSecInt() const {
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    const double rounded = std::nearbyint(FFramePerSec);
    return rounded < 1 ? 1 : static_cast<int32_t>(rounded);
}

bool TZkVideoSource::StoredFramePerSec() const {
    return std::fabs(FFramePerSec - 25) > 0.00001;
}

void TZkVideoSource::RegisterCamView(TComponent* View) {
    if (View == nullptr) return;
    FCamViews.push_back(View);
    FreeNotification(View);
}

void TZkVideoSource::UnRegisterCamView(TComponent* View) {
    RemoveOrAssert(FCamViews, View, 188);
}

void TZkVideoSource::RegisterCamSender(IZkSenderIntake* Sender) {
    TComponent* component = ComponentOf(Sender);
    if (component == nullptr) return;
    FCamSenders.push_back(component);
    FreeNotification(component);
}

void TZkVideoSource::UnRegisterCamSender(IZkSenderIntake* Sender) {
    RemoveOrAssert(FCamSenders, ComponentOf(Sender), 204);
}

TZkVideoResolution TZkVideoSource::GetOptimalVideoResolution(int32_t Width, int32_t Height) {
    return GetVideoResolutionFromSize(Width, Height);
}

void TZkVideoSource::Notification(TComponent* AComponent, TOperation Operation) {
    TZkMediaSource::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    while (Remove(FCamViews, AComponent)) {
    }
    while (Remove(FCamSenders, AComponent)) {
    }
}

// ---------------------------------------------------------------------------------------------
// TZkAudioSource

TZkAudioSource::~TZkAudioSource() {
    std::vector<TComponent*> consumers;
    {
        TZkGuard lock(FRegistryLock);
        consumers = FCamSenders;
        consumers.insert(consumers.end(), FAudioViewers.begin(), FAudioViewers.end());
        consumers.insert(consumers.end(), FCamRecorders.begin(), FCamRecorders.end());
    }
    NotifyConsumersOfFree(consumers);
    TZkGuard lock(FRegistryLock);
    FCamSenders.clear();
    FAudioViewers.clear();
    FCamRecorders.clear();
}

void TZkAudioSource::RegisterCamSender(IZkSenderIntake* Sender) {
    TComponent* component = ComponentOf(Sender);
    if (component == nullptr) return;
    {
        TZkGuard lock(FRegistryLock);
        FCamSenders.push_back(component);
    }
    FreeNotification(component);
}

void TZkAudioSource::UnRegisterCamSender(IZkSenderIntake* Sender) {
    TZkGuard lock(FRegistryLock);
    RemoveOrAssert(FCamSenders, ComponentOf(Sender), 305);
}

void TZkAudioSource::RegisterAudioViewer(IZkAudioViewerIntake* Viewer) {
    TComponent* component = ComponentOf(Viewer);
    if (component == nullptr) return;
    {
        TZkGuard lock(FRegistryLock);
        FAudioViewers.push_back(component);
    }
    FreeNotification(component);
}

void TZkAudioSource::UnRegisterAudioViewer(IZkAudioViewerIntake* Viewer) {
    TZkGuard lock(FRegistryLock);
    RemoveOrAssert(FAudioViewers, ComponentOf(Viewer), 321);
}

std::vector<TComponent*> TZkAudioSource::CamSenders() const {
    TZkGuard lock(FRegistryLock);
    return FCamSenders;
}

std::vector<TComponent*> TZkAudioSource::AudioViewers() const {
    TZkGuard lock(FRegistryLock);
    return FAudioViewers;
}

uint32_t TZkAudioSource::GetVolume() {
    uint32_t volume = 0;
    return GetMicrophoneVolume(volume) ? volume : 0;
}

void TZkAudioSource::OutputSound(TMemoryStream* Stream, int32_t& DataSize, const TGUID& GUID,
                                 int32_t& SamplesPerSec, TZkBitsPerSample& BitsPerSample,
                                 int32_t& Channels) {
    if (Stream == nullptr) return;
    // The whole pass holds the registry lock: an unregister call waits for it to end.
    TZkGuard lock(FRegistryLock);

    int64_t startTime = ZkMGetTickCountSinceStart();
    const std::vector<TComponent*> senders = FCamSenders;
    std::vector<int64_t> senderTimes;
    senderTimes.reserve(senders.size());
    for (TComponent* s : senders)
        senderTimes.push_back(dynamic_cast<IZkSenderIntake*>(s)->GetTickCountSinceStart());

    ClampToStream(DataSize, *Stream);
    uint32_t duration =
        static_cast<uint32_t>(GetTrackMSec(DataSize, SamplesPerSec, BitsPerSample, Channels));

    if (OnGetAudio) {
        Stream->SetPosition(0);
        OnGetAudio(this, Stream, DataSize, 0, startTime, duration, SamplesPerSec, BitsPerSample,
                   Channels);
        ClampToStream(DataSize, *Stream);
    }

    // Members are checked again before each call: a consumer may unregister itself or another
    // one from inside its intake (the lock is re-entrant).
    for (size_t i = 0; i < senders.size(); ++i) {
        if (!Contains(FCamSenders, senders[i])) continue;
        Stream->SetPosition(0);
        dynamic_cast<IZkSenderIntake*>(senders[i])
            ->SenderGetAudio(this, Stream, DataSize, GUID, 0, senderTimes[i], duration,
                             SamplesPerSec, BitsPerSample, Channels);
    }
    const std::vector<TComponent*> recorders = FCamRecorders;
    for (TComponent* r : recorders) {
        if (!Contains(FCamRecorders, r)) continue;
        Stream->SetPosition(0);
        dynamic_cast<IZkRecorderIntake*>(r)->RecorderGetAudio(this, Stream, DataSize, GUID, 0,
                                                              startTime, duration,
                                                              SamplesPerSec, BitsPerSample,
                                                              Channels);
    }
}

void TZkAudioSource::SetLevel(int32_t Level) {
    TZkGuard lock(FRegistryLock);
    const std::vector<TComponent*> viewers = FAudioViewers;
    for (TComponent* c : viewers) {
        if (!Contains(FAudioViewers, c)) continue;
        auto* viewer = dynamic_cast<IZkAudioViewerIntake*>(c);
        if (!viewer->FullScreen()) viewer->GetViewerAudio(this, static_cast<uint16_t>(Level));
    }
}

void TZkAudioSource::SetLevelNoSound() {
    if (!Destroying()) SetLevel(128);
}

void TZkAudioSource::Notification(TComponent* AComponent, TOperation Operation) {
    TZkMediaSource::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    TZkGuard lock(FRegistryLock);
    while (Remove(FCamSenders, AComponent)) {
    }
    while (Remove(FAudioViewers, AComponent)) {
    }
}

}  // namespace orbusta
