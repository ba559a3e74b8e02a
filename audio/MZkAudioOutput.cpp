/*
 * Keeps the registries of an audio output, passes each block to the OnGetAudio hook, and manages
 * the link by which a source reaches its output. Sources and viewers come and go on the main
 * thread while blocks arrive on delivery threads, so the video and audio source lists are touched
 * only under FListLock and read as copies. A link holds its output twice: as a plain pointer for
 * Get, and in a registry that can wait until a block in delivery is done.
 */
#include "audio/MZkAudioOutput.h"

#include <algorithm>
#include <string>

#include "audio/MZkAudioSourceWithOutput.h"
#include "platform/rtl/SysExceptions.h"

namespace orbusta {

namespace {

void Add(std::vector<TComponent*>& List, TComponent* C) {
    // Null is ignored, but duplicates are kept: a component added twice needs two removals.
    if (C != nullptr) List.push_back(C);
}

// Removing a component that was never registered is a programming error of its caller.
void RemoveOrAssert(std::vector<TComponent*>& List, const TComponent* C, int Line) {
    // Only the first match is erased, so a second registration of the same component survives.
    const auto it = std::find(List.begin(), List.end(), C);
    if (it == List.end())
        throw EAssertionFailed("Assertion failure (MZkAudioOutput, line " + std::to_string(Line) + ")");
    List.erase(it);
}

}  // namespace

TCustomZkAudioOutput::~TCustomZkAudioOutput() { DetachAudioSources(); }

void TCustomZkAudioOutput::DetachAudioSources() {
    // Each source clears its reference, waiting for a block it is handing over; it unregisters
    // itself, so the list is walked from a copy.
    for (TComponent* c : AudioSources())
        if (auto* source = dynamic_cast<TZkAudioSourceWithOutput*>(c)) source->SetAudioOutput(nullptr);
}

uint32_t TCustomZkAudioOutput::GetVolume() {
    uint32_t value = 0;
    return GetOutputVolume(value) ? value : 0;
}

void TCustomZkAudioOutput::PlayAudio(TMemoryStream* AStream, int32_t& ADataSize, const TGUID& /*AGUID*/,
                                     uint16_t AAudioIndex, int64_t& AStartTime, uint32_t& ADuration,
                                     int32_t& ASamplesPerSec, TZkBitsPerSample& ABitsPerSample, int32_t& AChannels,
                                     bool AAllowUpdateTime, bool /*AAllowDrop*/) {
    // The handler finds the stream at its start, and its changes reach the caller through the
    // reference parameters.
    if (AStream != nullptr) AStream->SetPosition(0);
    if (OnGetAudio)
        OnGetAudio(this, AStream, ADataSize, AAudioIndex, AStartTime, ADuration, ASamplesPerSec, ABitsPerSample,
                   AChannels, AAllowUpdateTime);
}

void TCustomZkAudioOutput::RegisterAudioViewer(TComponent* Viewer) { FAudioViewers.Add(Viewer); }
void TCustomZkAudioOutput::UnRegisterAudioViewer(TComponent* Viewer) {
    if (!FAudioViewers.Remove(Viewer)) throw EAssertionFailed("Assertion failure (MZkAudioOutput, line 118)");
}
void TCustomZkAudioOutput::RegisterVideoSource(TComponent* Source) {
    TZkGuard lock(FListLock);
    Add(FVideoSources, Source);
}
void TCustomZkAudioOutput::UnRegisterVideoSource(TComponent* Source) {
    TZkGuard lock(FListLock);
    RemoveOrAssert(FVideoSources, Source, 131);
}
void TCustomZkAudioOutput::RegisterAudioSource(TComponent* Source) {
    TZkGuard lock(FListLock);
    Add(FAudioSources, Source);
}
void TCustomZkAudioOutput::UnRegisterAudioSource(TComponent* Source) {
    TZkGuard lock(FListLock);
    RemoveOrAssert(FAudioSources, Source, 144);
}

std::vector<TComponent*> TCustomZkAudioOutput::AudioViewers() const { return FAudioViewers.Items(); }
std::vector<TComponent*> TCustomZkAudioOutput::VideoSources() const {
    TZkGuard lock(FListLock);
    return FVideoSources;
}
std::vector<TComponent*> TCustomZkAudioOutput::AudioSources() const {
    TZkGuard lock(FListLock);
    return FAudioSources;
}

// ---------------------------------------------------------------------------------------------
// TZkAudioOutputLink

TCustomZkAudioOutput* TZkAudioOutputLink::Get() const {
    TZkGuard lock(FLock);
    return FOutput;
}

bool TZkAudioOutputLink::Set(TComponent* Source, TCustomZkAudioOutput* Value, TCustomZkAudioOutput*& Old) {
    {
        TZkGuard lock(FLock);
        // Old is left untouched on this path, so the caller may read it only after a true result.
        if (Value == FOutput) return false;
        Old = FOutput;
        FOutput = Value;
    }
    // The registry work happens after FLock is released, because removing the old output can wait
    // for a block in delivery, and that thread may need Get. Removal comes before Add, which keeps
    // the registry at one member at most; a block arriving in between finds no output and goes
    // nowhere.
    if (Old != nullptr) {
        FOutputs.RemoveAll(Old);
        Old->RemoveFreeNotification(Source);
    }
    if (Value != nullptr) {
        FOutputs.Add(Value);
        Value->FreeNotification(Source);
    }
    return true;
}

void TZkAudioOutputLink::Forget(TComponent* Component) {
    if (Component == nullptr) return;
    {
        TZkGuard lock(FLock);
        // Only the pointers are compared, as the component is already being freed. For the same
        // reason its free notification is not withdrawn here, unlike in Set.
        if (Component != FOutput) return;
        FOutput = nullptr;
    }
    FOutputs.RemoveAll(Component);
}

}  // namespace orbusta
