/*
 * Plays blocks of PCM from several streams, each on an output device opened for it. A checked
 * block reaches its stream's item through the list, waits in a queue sorted by start time, has its
 * bytes appended to a pending buffer when due, and leaves in a ring of device headers. New blocks,
 * a wake-up timer and a timer armed after a finished header all drive PlayTracks. The item's lock
 * guards the queue and the pending bytes, while a separate lock guards the timers so that the
 * device's callback needs only that one. Timers must be deleted without the item's lock, as their
 * callbacks take it.
 */
#include "audio/MZkPlaySound.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "foundation/base/MZkTypeUtils.h"
#include "foundation/media/MZkTypesThreads.h"
#include "platform/rtl/Log.h"

namespace orbusta {

namespace {

// A track is due this long before its time, and follows the audio already played when its
// start lies within this distance of that audio's end.
constexpr int64_t kDueSlackMs = 100;
// The shortest scheduling delay of a track, and the wait below which no timer is armed.
constexpr int64_t kMinDelayMs = 100;
// After a finished header, the queue is looked at again this much later.
constexpr uint32_t kPlayTracksDelayMs = 100;
// Channel counts the items take.
constexpr int32_t kMaxChannels = 8;

int32_t BytesPerSample(TZkBitsPerSample Bits) { return Bits == zkbps16 ? 2 : 1; }

std::string StreamName(const TGUID& AGUID, uint16_t AAudioIndex) {
    return "audio stream " + GUIDToString(AGUID) + "/" + std::to_string(AAudioIndex);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZkPlayItem

uint32_t TZkPlayItem::HeaderSize(int32_t ASamplesPerSec, TZkBitsPerSample ABitsPerSample, int32_t AChannels,
                                 uint16_t ABufferDuration) {
    if (ASamplesPerSec <= 0 || AChannels <= 0) return 0;
    // The rate is first cut to a multiple of 1024, so a rate below 1024 gives 0, which callers
    // treat as unplayable. 16-bit at 8000 Hz gives 2 * 1024 * 7 = 14336 bytes for 1000 ms; the
    // largest power of two within that is 8192. The channel count does not enlarge the header.
    uint64_t size = uint64_t(BytesPerSample(ABitsPerSample)) * 1024 * uint64_t(ASamplesPerSec / 1024);
    size = size * ABufferDuration / 1000;
    if (size == 0) return 0;
    uint64_t p = 1;
    while (p * 2 <= size) p *= 2;
    size = std::min<uint64_t>(p, kMaxHeaderSize);
    // Whole frames only: a header never splits a frame between two writes.
    const uint64_t frame = uint64_t(BytesPerSample(ABitsPerSample)) * uint64_t(AChannels);
    // A power of two need not divide by the frame: six 16-bit channels make 12 bytes, so 8192
    // becomes 8184. If not even one frame fits, the result is 0.
    size -= size % frame;
    return static_cast<uint32_t>(size);
}

TZkPlayItem::TZkPlayItem(const TGUID& AGUID, uint16_t AAudioIndex, int32_t AAudioDeviceId, uint16_t ABufferDuration,
                         int32_t ASamplesPerSec, TZkBitsPerSample ABitsPerSample, int32_t AChannels, bool AAllowDrop)
    : GUIDMy(AGUID),
      AudioIndex(AAudioIndex),
      AudioDeviceId(AAudioDeviceId),
      SamplesPerSec(ASamplesPerSec),
      BitsPerSample(ABitsPerSample),
      Channels(AChannels),
      BufferDuration(ABufferDuration),
      AllowDrop(AAllowDrop) {
    InitSound();
}

TZkPlayItem::~TZkPlayItem() { DestroySound(); }

// Opens the device and prepares the headers. On failure the item stays as an object but inactive,
// with the reason in FOpenError, and AddToBuffer ignores its blocks.
void TZkPlayItem::InitSound() {
    WaveFormatOut = MakeWaveFormat(uint32_t(SamplesPerSec), uint16_t(BytesPerSample(BitsPerSample) * 8),
                                   uint16_t(Channels));
    BufSize = HeaderSize(SamplesPerSec, BitsPerSample, Channels, BufferDuration);
    if (BufSize == 0) {
        FOpenError = "no header size for this format";
        return;
    }
    // 8-bit PCM is unsigned with its silence at 128; 16-bit PCM is signed around 0.
    const uint8_t silence = BitsPerSample == zkbps8 ? 128 : 0;
    for (int i = 0; i < kHeaderCount; ++i) {
        FHeaderData[i].assign(BufSize, silence);
        WAVEHDR[i].Data = FHeaderData[i].data();
        WAVEHDR[i].BufferLength = BufSize;
    }
    FActive = true;
    auto out = std::make_unique<TWaveOut>();
    const TMMResult r = out->Open(AudioDeviceId, WaveFormatOut,
                                  [this](TWaveDevice&, TWaveMessage M, TWaveBuffer*) { OnWaveOutDone(M); });
    if (r != mmOk) {
        FActive = false;
        FOpenError = out->LastError().empty() ? MMResultText(r) : out->LastError();
        return;
    }
    FreeBuffer = kHeaderCount;
    for (TWaveBuffer& h : WAVEHDR)
        if (out->PrepareHeader(h) != mmOk) FActive = false;
    // Handed over before the result is checked, because DestroySound unprepares and closes only
    // what WaveOut holds.
    WaveOut = std::move(out);
    if (!FActive) {
        FOpenError = "the device took no buffers";
        DestroySound();
    }
}

void TZkPlayItem::DestroySound() {
    // Cleared first, so blocks and timer callbacks that arrive during the teardown leave at their
    // own check.
    FActive = false;
    {
        TZkGuard lock(CriticalSection);
        FTrackCount = 0;
        FBufferSize = 0;
    }
    // Without the item's lock: the timer callbacks take it, and deleting the queue waits for
    // a running one; the device's reset hands the headers back through its callback.
    FTimerQueue.Delete();
    {
        TZkGuard lock(FTimerLock);
        // The ids died with the queue; 0 means that no timer exists.
        IdTimer = IdTimerPlayTracks = 0;
    }
    if (WaveOut) {
        // The reset must come before the headers are unprepared: the wave API refuses to unprepare
        // a header still in the device's queue, and to close a device that still has some.
        WaveOut->Reset();
        for (TWaveBuffer& h : WAVEHDR) WaveOut->UnprepareHeader(h);
        WaveOut->Close();
        WaveOut.reset();
    }
}

std::string TZkPlayItem::OpenError() const { return FOpenError; }

int32_t TZkPlayItem::TrackCount() const {
    TZkGuard lock(CriticalSection);
    return FTrackCount;
}

int32_t TZkPlayItem::BufferSize() const {
    TZkGuard lock(CriticalSection);
    return FBufferSize;
}

void TZkPlayItem::SetAudioLatency(int64_t Value) {
    TZkGuard lock(CriticalSection);
    AudioLatency = Value;
}

void TZkPlayItem::AddToBuffer(TMemoryStream& AStream, int32_t ADataSize, int64_t AStartTime, uint32_t ADuration,
                              bool AAllowUpdateTime) {
    if (!FActive) return;
    TZkGuard lock(CriticalSection);
    // Checked again because Stop or the teardown may have cleared the flag while this thread
    // waited for the lock.
    if (!FActive) return;
    // 1. Overflow: the oldest tracks go until the new block's room is made, never the block.
    if (FBufferSize >= kMaxQueuedBytes) {
        const int64_t target = std::max<int64_t>(int64_t(FBufferSize) - ADataSize, 0);
        int64_t dropped = 0;
        while (FTrackCount > 0 && dropped < target) {
            const int32_t size = TrackData.front()->SizeData;
            dropped += size;
            ConsumeFirstTrack();
            ++FDroppedTracks;
            FDroppedBytes += size;
        }
        ZkLog(zkllDebug, zklcAudio,
              StreamName(GUIDMy, AudioIndex) + ": queue over 400 KiB, " + std::to_string(dropped) +
                  " bytes of the oldest audio dropped");
    }
    // 2., 3. The sender's timing record, and the track's place on its clock.
    GetGUIDInfoWithCreate(GUIDMy, AStartTime, AAllowUpdateTime);
    // A block starts the latency minus its own length after its sender's time, but at least 100 ms
    // after it: a latency of 1000 with blocks of 200 ms gives 800, a latency of 250 gives 100
    // instead of 50.
    const int64_t delay = std::max<int64_t>(AudioLatency - int64_t(ADuration), kMinDelayMs);
    const int64_t start = AStartTime + delay;
    // 4. After every queued track that does not start later (arrival order among equals).
    int32_t place = FTrackCount;
    while (place > 0 && TrackData[size_t(place - 1)]->StartTime > start) --place;
    // 5. A spare track object, or a new one.
    std::unique_ptr<TZkTrackData> track;
    // The first FTrackCount entries are the queue and the ones behind it are spares that keep
    // their memory. Taking the first spare moves only other spares, so the place found above stays
    // right.
    if (size_t(FTrackCount) < TrackData.size()) {
        track = std::move(TrackData[size_t(FTrackCount)]);
        TrackData.erase(TrackData.begin() + FTrackCount);
    } else {
        track = std::make_unique<TZkTrackData>();
    }
    track->UserGUID = GUIDMy;
    track->SizeData = ADataSize;
    // The stream only grows, so a reused one may be longer than its block; SizeData tells how many
    // bytes count.
    if (track->Data.Size() < ADataSize) track->Data.SetSize(ADataSize);
    std::memcpy(track->Data.Memory(), AStream.Memory(), size_t(ADataSize));
    track->StartTime = start;
    track->MSecTime = ADuration;
    track->AudioDeviceId = AudioDeviceId;
    track->AudioInfo.SamplesPerSec = SamplesPerSec;
    track->AudioInfo.BitsPerSample = BitsPerSample;
    track->AudioInfo.Channels = Channels;
    FBufferSize += ADataSize;
    TrackData.insert(TrackData.begin() + place, std::move(track));
    ++FTrackCount;
    // 6.
    PlayTracks();
}

// Runs with the item's lock held by AddToBuffer or OnAudioTimer. With no header free, bytes moved
// here stay pending until a finished header leads to another call.
void TZkPlayItem::PlayTracks() {
    if (!FActive) return;
    if (FTrackCount == 0) {
        // The queue can be empty while earlier tracks still wait as pending bytes for a free
        // header.
        if (Buffer.size() > FBufferStart) WriteBufferToDevice();
        return;
    }
    if (CanStartTrack()) {
        MoveDueTracksToBuffer(AllowDrop);
        if (FreeBuffer > 0) WriteBufferToDevice();
        // Tracks that are not due yet get their wake-up too, not only at the next header.
        if (FTrackCount > 0) UpdateTimer();
    } else {
        UpdateTimer();
    }
}

bool TZkPlayItem::CanStartTrack() {
    const std::optional<TZkGUIDInfoItem> record = GetGUIDInfo(GUIDMy);
    if (!record) return false;
    // Sender time is mapped to local time through the record: with StartTime 5000 received at
    // 20000, a track for 6000 has a distance of 1000. At 20950 the elapsed time is 950, and with
    // the 100 ms slack the track is due.
    const int64_t elapsed = ZkMGetTickCount() - record->ReceiveTime;
    for (int32_t i = 0; i < FTrackCount; ++i) {
        const TZkTrackData& t = *TrackData[size_t(i)];
        const int64_t rel = t.StartTime - record->StartTime;
        if (rel <= elapsed + kDueSlackMs || std::abs(t.StartTime - record->PlaybackEndTime) <= kDueSlackMs) return true;
    }
    return false;
}

void TZkPlayItem::MoveDueTracksToBuffer(bool AAllowDrop) {
    const std::optional<TZkGUIDInfoItem> record = GetGUIDInfo(GUIDMy);
    if (!record) return;
    const int64_t elapsed = ZkMGetTickCount() - record->ReceiveTime;
    const int64_t lateLimit = elapsed - AudioTimeInterval;
    // Advances with each track taken, so a chain of adjoining tracks moves in one pass even when
    // the later ones lie in the future. Without this, small blocks would each wait for their own
    // time and leave gaps.
    int64_t playbackEnd = record->PlaybackEndTime;
    bool moved = false;
    while (FTrackCount > 0) {
        TZkTrackData& t = *TrackData.front();
        const int64_t rel = t.StartTime - record->StartTime;
        const bool contiguous = std::abs(t.StartTime - playbackEnd) <= kDueSlackMs;
        if (!contiguous) {
            if (rel > elapsed + kDueSlackMs) break;  // not due
            // Only a track that does not follow the previous audio can be dropped for lateness; an
            // adjoining one is played however late it is.
            if (AAllowDrop && rel < lateLimit) {
                // More than ten seconds late: dropped unplayed.
                ++FDroppedTracks;
                FDroppedBytes += t.SizeData;
                ZkLog(zkllDebug, zklcAudio, StreamName(GUIDMy, AudioIndex) + ": a block more than 10 s late dropped");
                ConsumeFirstTrack();
                continue;
            }
        }
        // Taken: its bytes go behind the pending ones.
        if (FBufferStart > 0 && FBufferStart * 2 >= Buffer.size()) {
            // The played part is removed only once it makes up at least half of the buffer, so no
            // more bytes are moved than are removed. Until then FBufferStart just steps over it.
            Buffer.erase(Buffer.begin(), Buffer.begin() + std::ptrdiff_t(FBufferStart));
            FBufferStart = 0;
        }
        Buffer.insert(Buffer.end(), t.Data.Memory(), t.Data.Memory() + t.SizeData);
        playbackEnd = t.StartTime + t.MSecTime;
        moved = true;
        ConsumeFirstTrack();
    }
    // Stored for the next call, where CanStartTrack and this method test whether a new track
    // adjoins the audio already taken.
    if (moved) SetGUIDPlaybackEndTime(GUIDMy, playbackEnd);
}

// The queue must not be empty. The track object goes to the back as a spare, behind the live
// entries, and its bytes leave the queued total before its size is cleared.
void TZkPlayItem::ConsumeFirstTrack() {
    FBufferSize -= TrackData.front()->SizeData;
    std::unique_ptr<TZkTrackData> spare = std::move(TrackData.front());
    TrackData.erase(TrackData.begin());
    spare->SizeData = 0;
    TrackData.push_back(std::move(spare));
    --FTrackCount;
}

// Cuts the pending bytes into headers: 10000 bytes with headers of 8192 go out as 8192 and 1808.
// The loop ends when the bytes or the free headers run out; what is left waits for the next call.
void TZkPlayItem::WriteBufferToDevice() {
    if (!WaveOut) return;
    while (Buffer.size() > FBufferStart && FreeBuffer > 0) {
        // The device hands headers back in the order they were written: with one free, the
        // next in the ring is free.
        TWaveBuffer& h = WAVEHDR[size_t(CurIndex)];
        const size_t n = std::min<size_t>(BufSize, Buffer.size() - FBufferStart);
        std::memcpy(h.Data, Buffer.data() + FBufferStart, n);
        h.BufferLength = uint32_t(n);
        FBufferStart += n;
        if (FBufferStart == Buffer.size()) {
            Buffer.clear();
            FBufferStart = 0;
        }
        const TMMResult r = WaveOut->AddBuffer(h);
        if (r != mmOk) {
            // Those bytes are lost; later blocks are tried again.
            ZkLog(zkllWarning, zklcAudio,
                  StreamName(GUIDMy, AudioIndex) + ": the device refused a buffer: " + MMResultText(r));
            break;
        }
        --FreeBuffer;
        CurIndex = (CurIndex + 1) % kHeaderCount;
    }
}

void TZkPlayItem::UpdateTimer() {
    // The earliest track that is not due yet: the head's wake-up is never put off by a later one.
    const std::optional<TZkGUIDInfoItem> record = GetGUIDInfo(GUIDMy);
    if (!record || FTrackCount == 0) return;
    const int64_t now = ZkMGetTickCount();
    const int64_t elapsed = now - record->ReceiveTime;
    const TZkTrackData* next = nullptr;
    // The queue is sorted by start time, so the first track found beyond the slack is the earliest
    // one still to come.
    for (int32_t i = 0; i < FTrackCount && next == nullptr; ++i)
        if (TrackData[size_t(i)]->StartTime - record->StartTime > elapsed + kDueSlackMs)
            next = TrackData[size_t(i)].get();
    // The same start time as before means that its timer is already set, so repeated calls do not
    // arm it again.
    if (next == nullptr || NextStartTime == next->StartTime) return;
    NextStartTime = next->StartTime;
    // Puts the track's start on the local clock: received at 20000 for sender time 5000, a track
    // for 6500 starts at 21500, so at 21000 the wait is 500 ms.
    const int64_t wait = record->ReceiveTime + (next->StartTime - record->StartTime) - now;
    if (wait <= kMinDelayMs) return;
    TZkGuard lock(FTimerLock);
    ArmTimer(IdTimer, uint32_t(std::min<int64_t>(wait, UINT32_MAX)), false);
}

// The caller holds FTimerLock. An existing timer is moved to the new delay; a new one is made when
// there is none or the change fails.
void TZkPlayItem::ArmTimer(TTimerQueue::TTimerId& Id, uint32_t DueMs, bool PlayTracksTimer) {
    if (Id != 0 && FTimerQueue.ChangeTimer(Id, DueMs)) return;
    Id = FTimerQueue.CreateTimer(DueMs, [this, PlayTracksTimer] { OnAudioTimer(PlayTracksTimer); });
}

void TZkPlayItem::OnWaveOutDone(TWaveMessage Message) {
    // Only a played header counts; the open, close and error notices do not.
    if (Message != wmData || !FActive || !WaveOut) return;
    ++FreeBuffer;
    // Only a timer is armed here. Calling PlayTracks directly would write to the device from
    // inside its own callback, which can deadlock in the wave API, and would need the item's lock,
    // which a thread busy with the device may hold.
    TZkGuard lock(FTimerLock);
    ArmTimer(IdTimerPlayTracks, kPlayTracksDelayMs, true);
}

void TZkPlayItem::OnAudioTimer(bool PlayTracksTimer) {
    if (!FActive) return;
    TZkGuard lock(CriticalSection);
    if (!FActive) return;
    {
        // The timer lock is taken inside the item's lock, the same order as in UpdateTimer; the
        // reverse order elsewhere could deadlock.
        TZkGuard timers(FTimerLock);
        TTimerQueue::TTimerId& id = PlayTracksTimer ? IdTimerPlayTracks : IdTimer;
        // The fired timer is removed and its id cleared before PlayTracks, which may arm a new one
        // under the same id.
        FTimerQueue.DeleteTimer(id);
        id = 0;
    }
    // Forgets the start time this wake-up was for; otherwise UpdateTimer would take a track with
    // that time as already armed.
    if (!PlayTracksTimer) NextStartTime = -1;
    PlayTracks();
}

// Pauses the device but leaves it open for DestroySound to close. FActive is not set again here,
// so later blocks for this item are ignored.
void TZkPlayItem::Stop() {
    FActive = false;
    // Outside the item's lock: deleting the queue waits for a running timer callback.
    FTimerQueue.Delete();
    {
        TZkGuard lock(FTimerLock);
        IdTimer = IdTimerPlayTracks = 0;
    }
    if (WaveOut) WaveOut->Pause();
    ClearGuidInfo(GUIDMy);
    TZkGuard lock(CriticalSection);
    FTrackCount = 0;
    FBufferSize = 0;
}

// Answers the device's position in samples, or -1 when there is no device or it cannot tell.
int64_t TZkPlayItem::GetPosition() const {
    if (!WaveOut) return -1;
    uint64_t samples = 0;
    if (WaveOut->GetPosition(samples) != mmOk) return -1;
    return int64_t(samples);
}

// Discards only the pending bytes. Tracks still queued and headers already given to the device are
// not touched.
void TZkPlayItem::ClearBuffer() {
    TZkGuard lock(CriticalSection);
    Buffer.clear();
    FBufferStart = 0;
}

// ---------------------------------------------------------------------------------------------
// TZkPlayList

TZkPlayList::~TZkPlayList() { DeleteAll(); }

// The shared pointer keeps the item alive for the caller even if another thread takes it off the
// list meanwhile.
std::shared_ptr<TZkPlayItem> TZkPlayList::GetGUID(const TGUID& AGUID, uint16_t AAudioIndex) const {
    TZkGuard lock(FLock);
    for (const auto& item : List)
        if (std::memcmp(&item->GUIDMy, &AGUID, sizeof AGUID) == 0 && item->AudioIndex == AAudioIndex) return item;
    return nullptr;
}

std::shared_ptr<TZkPlayItem> TZkPlayList::PlayGUID(const TGUID& AGUID, uint16_t AAudioIndex, TMemoryStream& AStream,
                                                   int32_t ADataSize, uint16_t ABufferDuration, int64_t AStartTime,
                                                   uint32_t ADuration, int32_t ASamplesPerSec,
                                                   TZkBitsPerSample ABitsPerSample, int32_t AChannels,
                                                   bool AAllowUpdateTime, bool AAllowDrop) {
    std::shared_ptr<TZkPlayItem> item = GetGUID(AGUID, AAudioIndex);
    if (!item) {
        // Opened outside the list's lock: other streams go on meanwhile.
        item = std::make_shared<TZkPlayItem>(AGUID, AAudioIndex, FAudioDeviceId, ABufferDuration, ASamplesPerSec,
                                             ABitsPerSample, AChannels, AAllowDrop);
        // Must precede the first AddToBuffer, which works the block's start time out from the
        // latency.
        item->SetAudioLatency(FAudioLatency);
        TZkGuard lock(FLock);
        // An item whose device did not open is listed too, so the stream's next block finds it and
        // does not try the device again.
        List.push_back(item);
    }
    item->AddToBuffer(AStream, ADataSize, AStartTime, ADuration, AAllowUpdateTime);
    return item;
}

void TZkPlayList::DeleteGUID(const TGUID& AGUID, uint16_t AAudioIndex) {
    std::shared_ptr<TZkPlayItem> gone;
    {
        TZkGuard lock(FLock);
        auto it = std::find_if(List.begin(), List.end(), [&](const auto& item) {
            return std::memcmp(&item->GUIDMy, &AGUID, sizeof AGUID) == 0 && item->AudioIndex == AAudioIndex;
        });
        if (it == List.end()) return;
        gone = std::move(*it);
        List.erase(it);
    }
    // The device closes here, outside the list's lock (or with the last user of the item).
}

void TZkPlayList::DeleteAll() {
    std::vector<std::shared_ptr<TZkPlayItem>> gone;
    {
        TZkGuard lock(FLock);
        // The items leave the list under its lock but are destroyed after it is released, since
        // destroying one may wait for timer callbacks and the device.
        gone.swap(List);
    }
}

// Covers every audio index of the GUID. The matches are copied first, so the list's lock is not
// held while waiting for the items' own locks.
void TZkPlayList::ClearBuffer(const TGUID& AGUID) {
    std::vector<std::shared_ptr<TZkPlayItem>> items;
    {
        TZkGuard lock(FLock);
        for (const auto& item : List)
            if (std::memcmp(&item->GUIDMy, &AGUID, sizeof AGUID) == 0) items.push_back(item);
    }
    for (const auto& item : items) item->ClearBuffer();
}

void TZkPlayList::ClearBufferAtAudioIndex(const TGUID& AGUID, uint16_t AAudioIndex) {
    if (auto item = GetGUID(AGUID, AAudioIndex)) item->ClearBuffer();
}

void TZkPlayList::Stop() {
    std::vector<std::shared_ptr<TZkPlayItem>> items;
    {
        TZkGuard lock(FLock);
        // A copy, because stopping an item waits for its running timer callback and would
        // otherwise hold up every other stream's lookup.
        items = List;
    }
    for (const auto& item : items) item->Stop();
}

void TZkPlayList::StopGUID(const TGUID& AGUID, uint16_t AAudioIndex) {
    if (auto item = GetGUID(AGUID, AAudioIndex)) item->Stop();
}

// Items made later take the stored value. Tracks already queued keep the start time they were
// given; only blocks added afterwards use the new latency. The items' locks are taken inside the
// list's lock here, so code holding an item's lock must not ask for the list's.
void TZkPlayList::SetAudioLatency(uint16_t Value) {
    FAudioLatency = Value;
    TZkGuard lock(FLock);
    for (const auto& item : List) item->SetAudioLatency(Value);
}

size_t TZkPlayList::Count() const {
    TZkGuard lock(FLock);
    return List.size();
}

// ---------------------------------------------------------------------------------------------
// TZkPlaySound

TZkPlaySound::TZkPlaySound() = default;

TZkPlaySound::~TZkPlaySound() { Items.DeleteAll(); }

void TZkPlaySound::SetOnError(TZkPlaySoundErrorEvent Event) {
    TZkGuard lock(FErrorLock);
    FOnError = std::move(Event);
}

void TZkPlaySound::Refuse(const TGUID& AGUID, uint16_t AAudioIndex, const std::string& Why) {
    ++FRefused;
    const std::string text = StreamName(AGUID, AAudioIndex) + ": " + Why;
    ZkLog(zkllWarning, zklcAudio, text);
    TZkPlaySoundErrorEvent handler;
    {
        TZkGuard lock(FErrorLock);
        // Copied out so that the handler runs without the lock and may itself call SetOnError.
        handler = FOnError;
    }
    if (handler) handler(text);
}

void TZkPlaySound::PlayAudio(const TGUID& AGUID, uint16_t AAudioIndex, TMemoryStream& AStream, int32_t ADataSize,
                             int64_t AStartTime, uint32_t ADuration, int32_t ASamplesPerSec,
                             TZkBitsPerSample ABitsPerSample, int32_t AChannels, bool AAllowUpdateTime,
                             bool AAllowDrop) {
    if (FMute) return;
    // The block is checked before any device is opened for it.
    std::string why;
    // The first failing test gives the reason, and the order matters: the channel count is known
    // to be above 0 before the frame size divides. A 16-bit stereo frame has 4 bytes, so a block
    // of 4410 is refused with 2 bytes over.
    if (ABitsPerSample != zkbps8 && ABitsPerSample != zkbps16)
        why = "block dropped: unsupported sample size (only 8 and 16 bits play)";
    else if (ASamplesPerSec <= 0) why = "block dropped: sample rate " + std::to_string(ASamplesPerSec);
    else if (AChannels < 1 || AChannels > kMaxChannels)
        why = "block dropped: " + std::to_string(AChannels) + " channels";
    else if (ADataSize <= 0) why = "block dropped: no data";
    else if (int64_t(ADataSize) > AStream.Size())
        why = "block dropped: size " + std::to_string(ADataSize) + " past the stream's " +
              std::to_string(AStream.Size()) + " bytes";
    else if (ADataSize % (BytesPerSample(ABitsPerSample) * AChannels) != 0)
        why = "block dropped: " + std::to_string(ADataSize) + " bytes are not whole frames";
    else if (TZkPlayItem::HeaderSize(ASamplesPerSec, ABitsPerSample, AChannels, FBufferDuration) == 0)
        why = "block dropped: sample rate " + std::to_string(ASamplesPerSec) + " gives no playback buffer";
    if (!why.empty()) {
        Refuse(AGUID, AAudioIndex, why);
        return;
    }
    std::shared_ptr<TZkPlayItem> item = Items.GetGUID(AGUID, AAudioIndex);
    if (item && (item->SamplesPerSec != ASamplesPerSec || item->BitsPerSample != ABitsPerSample ||
                 item->Channels != AChannels)) {
        // A new format: the stream starts again on a device opened for it.
        item.reset();
        // The local reference was dropped just before, so unless another thread still uses the
        // item, its device closes here, before one is opened for the new format.
        Items.DeleteGUID(AGUID, AAudioIndex);
    }
    const bool isNew = !item;
    item = Items.PlayGUID(AGUID, AAudioIndex, AStream, ADataSize, FBufferDuration, AStartTime, ADuration,
                          ASamplesPerSec, ABitsPerSample, AChannels, AAllowUpdateTime, AAllowDrop);
    // Tested only for a new item, so a device that does not open is reported once for the stream
    // and not again with each block.
    if (isNew && !item->Active()) Refuse(AGUID, AAudioIndex, "no playback device: " + item->OpenError());
}

int64_t TZkPlaySound::GetPosition(const TGUID& AGUID, uint16_t AAudioIndex) const {
    const std::shared_ptr<TZkPlayItem> item = Items.GetGUID(AGUID, AAudioIndex);
    return item ? item->GetPosition() : -1;
}

void TZkPlaySound::SetBufferDuration(uint16_t Value) {
    FBufferDuration = Value;
    // The header size is fixed when an item opens its device, so all items go, with whatever they
    // had queued, and each stream's next block opens a device with the new duration.
    Items.DeleteAll();
}

}  // namespace orbusta
