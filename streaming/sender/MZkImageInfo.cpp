/*
 * Keeps one encoder state per sender GUID and video index, decides when a stream must send a full
 * frame, and spreads detector settings over all states. GetImageInfo finds or makes a state and
 * hands out a shared reference, so a state deleted from the list lives on while a caller still
 * uses it. Work on many states goes through Snapshot, which copies the references under FLock and
 * lets go of it before the states are touched. Full-frame requests travel through an atomic flag
 * that IsSendFullImage takes and clears.
 */
#include "streaming/sender/MZkImageInfo.h"

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkWavelet.h"
#include "platform/vcl/PngImage.h"

namespace orbusta {

// ---------------------------------------------------------------------------------------------
// TZkImageInfo

TZkImageInfo::TZkImageInfo(const TGUID& AGUID, uint16_t AVideoIndex)
    : nGUID(AGUID), VideoIndex(AVideoIndex), png(std::make_unique<TPngImage>()), Wavelet(std::make_unique<TWavelet>()) {
    TZkGuard<TZkRecursiveMutex> lock(CriticalSection);
    AData.SetSize(kInitialBuffer);
    AData.SetSize(0);
    ResetCounter();
}

TZkImageInfo::~TZkImageInfo() = default;

void TZkImageInfo::Lock() {
    CriticalSection.lock();
    // The count changes only while the mutex is held, and nested calls add up: two calls need two
    // of Unlock. A guard placed directly on CriticalSection, as in ApplyAll, is not counted, so
    // Locked() does not show it.
    CountLock.fetch_add(1);
}

void TZkImageInfo::Unlock() {
    CountLock.fetch_sub(1);
    CriticalSection.unlock();
}

void TZkImageInfo::ResetCounter() {
    FullFrameCounter = 0;
    FrameDifferenceCounter = 0;
}

void TZkImageInfo::IncCounter(uint32_t FullFrameInterval, uint16_t FrameDifferenceInterval) {
    if (FullFrameInterval > 0) ++FullFrameCounter;
    if (FrameDifferenceInterval > 0) ++FrameDifferenceCounter;
}

bool TZkImageInfo::IsSendFullImage(uint32_t FullFrameInterval, uint16_t FrameDifferenceInterval) {
    // The flag is taken before the other tests. Inside the chain below, an earlier true condition
    // would leave it set and cause a second full frame.
    const bool requested = IsNeedSendFullFrame.exchange(false);
    // An interval of 0 turns its counter off. With FullFrameInterval 25, the answer is true once
    // IncCounter has run 25 times since ResetCounter, and stays true until the counters are reset,
    // which is not done here. A pause of exactly 5000 is not enough, 5001 is.
    return requested || OldBufferSingleFrame == 0 || (FullFrameInterval > 0 && FullFrameCounter >= FullFrameInterval) ||
           (FrameDifferenceInterval > 0 && FrameDifferenceCounter >= FrameDifferenceInterval) ||
           ZkMGetTickCount() - LastTime > kPauseForFullFrame;
}

// ---------------------------------------------------------------------------------------------
// TZkImageInfoList

TZkImageInfoList::~TZkImageInfoList() = default;

void TZkImageInfoList::Configure(TZkMotionDetector& D, const TSettings& S) {
    D.FMinChangeAreaSize.store(S.MinChangeAreaSize);
    D.MaxChangeAreaCount.store(S.MaxChangeAreaCount);
    D.SetChangedAreaProcessingMode(S.ChangedAreaProcessingMode);
    D.FPixelColorThreshold.store(S.PixelColorThreshold);
    D.FPixelColorThresholdR.store(S.PixelColorThresholdR);
    D.FPixelColorThresholdG.store(S.PixelColorThresholdG);
    D.FPixelColorThresholdB.store(S.PixelColorThresholdB);
    D.SetTestMode(S.TestMode);
}

std::shared_ptr<TZkImageInfo> TZkImageInfoList::GetImageInfo(const TGUID& GUID, uint16_t VideoIndex) {
    TZkGuard lock(FLock);
    for (const auto& s : List)
        if (s->nGUID == GUID && s->VideoIndex == VideoIndex) return s;
    auto s = std::make_shared<TZkImageInfo>(GUID, VideoIndex);
    // The state gets its settings before it enters the list, so no other thread can find it
    // without them.
    Configure(s->MotionDetector, FSettings);
    List.push_back(s);
    return s;
}

// The index holds only until the next deletion, as FLock is released on return. GetItem answers an
// index that is out of range with null.
int32_t TZkImageInfoList::IndexOf(const TGUID& GUID, uint16_t VideoIndex) {
    TZkGuard lock(FLock);
    for (size_t i = 0; i < List.size(); ++i)
        if (List[i]->nGUID == GUID && List[i]->VideoIndex == VideoIndex) return int32_t(i);
    return -1;
}

int32_t TZkImageInfoList::IndexBy(const TGUID& GUID, int32_t StartIndex) {
    TZkGuard lock(FLock);
    // A negative start counts as 0. To visit all states of a GUID, pass the last result plus 1
    // until -1 comes back.
    for (size_t i = size_t(std::max(StartIndex, 0)); i < List.size(); ++i)
        if (List[i]->nGUID == GUID) return int32_t(i);
    return -1;
}

std::shared_ptr<TZkImageInfo> TZkImageInfoList::GetItem(int32_t Index) {
    TZkGuard lock(FLock);
    if (Index < 0 || size_t(Index) >= List.size()) return nullptr;
    return List[size_t(Index)];
}

int32_t TZkImageInfoList::Count() {
    TZkGuard lock(FLock);
    return int32_t(List.size());
}

void TZkImageInfoList::Delete(const TGUID& GUID) {
    TZkGuard lock(FLock);
    // Removes the states of all video indexes of this GUID.
    std::erase_if(List, [&](const auto& s) { return s->nGUID == GUID; });
}

void TZkImageInfoList::DeleteByVideoIndex(const TGUID& GUID, uint16_t VideoIndex) {
    TZkGuard lock(FLock);
    for (auto it = List.begin(); it != List.end(); ++it) {
        if ((*it)->nGUID == GUID && (*it)->VideoIndex == VideoIndex) {
            // One match is enough, since GetImageInfo searches and adds under a single hold of
            // FLock and so keeps each pair unique. The erase makes the iterator invalid, hence the
            // return.
            List.erase(it);
            return;
        }
    }
}

std::vector<std::shared_ptr<TZkImageInfo>> TZkImageInfoList::Snapshot() {
    TZkGuard lock(FLock);
    return List;
}

void TZkImageInfoList::SetNeedSendFullFrame() {
    // The flag is atomic, so the request needs no state lock and does not wait for a frame that is
    // being encoded.
    for (const auto& s : Snapshot()) s->IsNeedSendFullFrame.store(true);
}

void TZkImageInfoList::SetNeedSendFullFrameByGUID(const std::string& GUIDText) {
    // The text is converted first, so a malformed one raises before a flag is set.
    const TGUID g = StringToGUIDA(GUIDText);
    for (const auto& s : Snapshot())
        if (s->nGUID == g) s->IsNeedSendFullFrame.store(true);
}

void TZkImageInfoList::SetNeedSendFullFrameByIndex(uint16_t VideoIndex) {
    for (const auto& s : Snapshot())
        if (s->VideoIndex == VideoIndex) s->IsNeedSendFullFrame.store(true);
}

void TZkImageInfoList::FinalizeRegion() {
    for (const auto& s : Snapshot()) {
        // Keeps the buffers from being released while the source's thread works on a frame under
        // this lock.
        TZkGuard<TZkRecursiveMutex> lock(s->CriticalSection);
        s->MotionDetector.FinalizeRegion();
    }
}

void TZkImageInfoList::ApplyAll() {
    TSettings settings;
    {
        TZkGuard lock(FLock);
        settings = FSettings;
    }
    // The states' locks are taken outside the list's: a source thread holding its state may
    // be asking the list for another.
    for (const auto& s : Snapshot()) {
        TZkGuard<TZkRecursiveMutex> lock(s->CriticalSection);
        Configure(s->MotionDetector, settings);
    }
}

// The inner block ends the hold on FLock before ApplyAll, which takes FLock again itself. A state
// made meanwhile is not missed: it was either in the list before the snapshot or was configured
// from the new value.
#define ZK_IMAGE_INFO_SETTER(Name, Type)       \
    void TZkImageInfoList::Set##Name(Type V) { \
        {                                      \
            TZkGuard lock(FLock);              \
            FSettings.Name = V;                \
        }                                      \
        ApplyAll();                            \
    }

// Each setter applies the full set of settings to all states, so changing three colour thresholds
// goes through the list three times.
ZK_IMAGE_INFO_SETTER(ChangedAreaProcessingMode, TZkChangedAreaProcessingMode)
ZK_IMAGE_INFO_SETTER(MinChangeAreaSize, int32_t)
ZK_IMAGE_INFO_SETTER(MaxChangeAreaCount, int32_t)
ZK_IMAGE_INFO_SETTER(PixelColorThreshold, int32_t)
ZK_IMAGE_INFO_SETTER(PixelColorThresholdR, int32_t)
ZK_IMAGE_INFO_SETTER(PixelColorThresholdG, int32_t)
ZK_IMAGE_INFO_SETTER(PixelColorThresholdB, int32_t)
ZK_IMAGE_INFO_SETTER(TestMode, TZkBoundsTestMode)

#undef ZK_IMAGE_INFO_SETTER

}  // namespace orbusta
