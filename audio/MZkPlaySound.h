// Playback of received audio: PCM blocks of any number of streams, one per (sender GUID, audio
// index), each scheduled against its sender's timing record and played on a wave output of its
// own. TZkPlaySound (owned by the receiver or the audio player) owns the list, the list owns its
// items, an item owns its device, headers, queue and timer queue. Blocks come on the owner's
// delivery thread; the device's callback thread and the item's timer-queue thread drive the rest.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/MZkAudioDeviceCollection.h"
#include "foundation/base/MZkType.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/winmm/TimerQueue.h"
#include "platform/winmm/WaveDevice.h"

namespace orbusta {

class TZkTrackData;

// A block refused or a device that failed: what happened, to which stream.
using TZkPlaySoundErrorEvent = std::function<void(const std::string& Text)>;

// One stream: an open wave output with its eight headers, its queue of tracks in start-time
// order and its two one-shot timers.
class TZkPlayItem {
public:
    // The device is opened here; one that cannot be opened leaves the item inactive.
    TZkPlayItem(const TGUID& AGUID, uint16_t AAudioIndex, int32_t AAudioDeviceId, uint16_t ABufferDuration,
                int32_t ASamplesPerSec, TZkBitsPerSample ABitsPerSample, int32_t AChannels, bool AAllowDrop);
    // Deletes the timers (waiting for a running one), resets and closes the device.
    ~TZkPlayItem();
    TZkPlayItem(const TZkPlayItem&) = delete;
    TZkPlayItem& operator=(const TZkPlayItem&) = delete;

    // Queues ADataSize bytes of AStream (from its start) as a track and plays what is due.
    void AddToBuffer(TMemoryStream& AStream, int32_t ADataSize, int64_t AStartTime, uint32_t ADuration,
                     bool AAllowUpdateTime);
    // Deactivates the item: no more playback, the queue emptied, the sender's timing record
    // cleared. It ignores further blocks until it is deleted.
    void Stop();
    // Samples played by the device; -1 without a device.
    int64_t GetPosition() const;
    // Empties the bytes already taken from the queue (queued tracks stay).
    void ClearBuffer();

    bool Active() const { return FActive; }
    // Why the device could not be opened (empty when it was).
    std::string OpenError() const;
    int64_t Position() const { return GetPosition(); }
    void SetAudioLatency(int64_t Value);

    // Bytes per header for a format and buffer duration: the rule's power of two (at most
    // 64 KiB), cut to whole frames; 0 for a format that gives none.
    static uint32_t HeaderSize(int32_t ASamplesPerSec, TZkBitsPerSample ABitsPerSample, int32_t AChannels,
                               uint16_t ABufferDuration);

    // What identifies and describes the stream (fixed at construction).
    const TGUID GUIDMy;
    const uint16_t AudioIndex;
    const int32_t AudioDeviceId;
    const int32_t SamplesPerSec;
    const TZkBitsPerSample BitsPerSample;
    const int32_t Channels;
    const uint16_t BufferDuration;
    const bool AllowDrop;

    // Queue figures, for the owner's tests and diagnostics.
    int32_t TrackCount() const;
    int32_t BufferSize() const;
    int64_t DroppedTracks() const { return FDroppedTracks; }  // late or overflowing tracks dropped
    int64_t DroppedBytes() const { return FDroppedBytes; }

    static constexpr int32_t kHeaderCount = 8;
    // The bytes of queued tracks at which the oldest are dropped (400 KiB).
    static constexpr int32_t kMaxQueuedBytes = 409600;
    static constexpr uint32_t kMaxHeaderSize = 65536;

private:
    void InitSound();
    void DestroySound();
    // The timers' and the device's callbacks.
    void OnWaveOutDone(TWaveMessage Message);
    void OnAudioTimer(bool PlayTracksTimer);

    // With the item's lock held.
    void PlayTracks() ZK_REQUIRES(CriticalSection);
    bool CanStartTrack() ZK_REQUIRES(CriticalSection);
    void MoveDueTracksToBuffer(bool AAllowDrop) ZK_REQUIRES(CriticalSection);
    void WriteBufferToDevice() ZK_REQUIRES(CriticalSection);
    void UpdateTimer() ZK_REQUIRES(CriticalSection);
    void ConsumeFirstTrack() ZK_REQUIRES(CriticalSection);
    void ArmTimer(TTimerQueue::TTimerId& Id, uint32_t DueMs, bool PlayTracksTimer) ZK_REQUIRES(FTimerLock);

    // Set by InitSound, then read on every thread.
    uint32_t BufSize = 0;
    std::string FOpenError;
    TWaveFormat WaveFormatOut;
    std::unique_ptr<TWaveOut> WaveOut;  // open while the item has a device
    std::array<TWaveBuffer, kHeaderCount> WAVEHDR;
    std::array<std::vector<uint8_t>, kHeaderCount> FHeaderData;
    TTimerQueue FTimerQueue;

    std::atomic<bool> FActive{false};
    std::atomic<int32_t> FreeBuffer{0};  // headers the device does not hold
    std::atomic<int64_t> FDroppedTracks{0}, FDroppedBytes{0};

    // Guards the queue, the pending bytes and the scheduling state. Never held while the timer
    // queue is deleted or the device is reset or closed (their callbacks take it).
    mutable TZkMutex CriticalSection ZK_ACQUIRED_BEFORE(FTimerLock);
    int32_t CurIndex ZK_GUARDED_BY(CriticalSection) = 0;
    std::vector<uint8_t> Buffer ZK_GUARDED_BY(CriticalSection);  // pending bytes from FBufferStart on
    size_t FBufferStart ZK_GUARDED_BY(CriticalSection) = 0;
    int32_t FBufferSize ZK_GUARDED_BY(CriticalSection) = 0;  // bytes of the queued tracks
    int32_t FTrackCount ZK_GUARDED_BY(CriticalSection) = 0;
    // Queued tracks (the first FTrackCount) in start-time order, then spare ones for reuse.
    std::vector<std::unique_ptr<TZkTrackData>> TrackData ZK_GUARDED_BY(CriticalSection);
    int64_t NextStartTime ZK_GUARDED_BY(CriticalSection) = -1;
    int64_t AudioTimeInterval ZK_GUARDED_BY(CriticalSection) = 10000;
    int64_t AudioLatency ZK_GUARDED_BY(CriticalSection) = 1000;

    // Guards the two timer handles: the device's callback re-arms one without the item's lock.
    mutable TZkMutex FTimerLock;
    TTimerQueue::TTimerId IdTimer ZK_GUARDED_BY(FTimerLock) = 0;
    TTimerQueue::TTimerId IdTimerPlayTracks ZK_GUARDED_BY(FTimerLock) = 0;
};

// The streams, by sender GUID and audio index, and the settings new items get. Its own lock
// guards the list; items are found under it and used outside it, so a stream being deleted
// never waits on another stream's playback.
class TZkPlayList {
public:
    TZkPlayList() = default;
    ~TZkPlayList();
    TZkPlayList(const TZkPlayList&) = delete;
    TZkPlayList& operator=(const TZkPlayList&) = delete;

    std::shared_ptr<TZkPlayItem> GetGUID(const TGUID& AGUID, uint16_t AAudioIndex) const;
    // Finds or makes the item and queues the block on it; answers the item.
    std::shared_ptr<TZkPlayItem> PlayGUID(const TGUID& AGUID, uint16_t AAudioIndex, TMemoryStream& AStream,
                                          int32_t ADataSize, uint16_t ABufferDuration, int64_t AStartTime,
                                          uint32_t ADuration, int32_t ASamplesPerSec, TZkBitsPerSample ABitsPerSample,
                                          int32_t AChannels, bool AAllowUpdateTime, bool AAllowDrop);
    void DeleteGUID(const TGUID& AGUID, uint16_t AAudioIndex);
    void DeleteAll();
    void ClearBuffer(const TGUID& AGUID);
    void ClearBufferAtAudioIndex(const TGUID& AGUID, uint16_t AAudioIndex);
    void Stop();
    void StopGUID(const TGUID& AGUID, uint16_t AAudioIndex);
    void SetAudioLatency(uint16_t Value);
    uint16_t AudioLatency() const { return FAudioLatency; }
    // The wave-output device items made from now on play on (the owner sets it).
    void SetAudioDeviceId(int32_t Value) { FAudioDeviceId = Value; }
    int32_t AudioDeviceId() const { return FAudioDeviceId; }
    size_t Count() const;

private:
    std::atomic<uint16_t> FAudioLatency{1000};
    std::atomic<int32_t> FAudioDeviceId{0};
    // Guards the list only; no item's lock or device is taken under it.
    mutable TZkMutex FLock;
    std::vector<std::shared_ptr<TZkPlayItem>> List ZK_GUARDED_BY(FLock);
};

class TZkPlaySound {
public:
    TZkPlaySound();
    ~TZkPlaySound();
    TZkPlaySound(const TZkPlaySound&) = delete;
    TZkPlaySound& operator=(const TZkPlaySound&) = delete;

    // One block, on the owner's delivery thread. Nothing when muted. A block that cannot be
    // played (no data, past the stream's end, a size that is not whole frames, a rate, sample
    // size or channel count the devices do not take) is refused with an error and dropped; a
    // stream whose format changes gets a new device.
    void PlayAudio(const TGUID& AGUID, uint16_t AAudioIndex, TMemoryStream& AStream, int32_t ADataSize,
                   int64_t AStartTime, uint32_t ADuration, int32_t ASamplesPerSec, TZkBitsPerSample ABitsPerSample,
                   int32_t AChannels, bool AAllowUpdateTime, bool AAllowDrop);
    // Samples played by the stream's device, -1 without one.
    int64_t GetPosition(const TGUID& AGUID, uint16_t AAudioIndex) const;
    void ClearBuffer(const TGUID& AGUID) { Items.ClearBuffer(AGUID); }
    // Drops a stream: its device is closed, its queue lost.
    void DeleteGUID(const TGUID& AGUID, uint16_t AAudioIndex) { Items.DeleteGUID(AGUID, AAudioIndex); }

    bool Mute() const { return FMute; }
    void SetMute(bool Value) { FMute = Value; }
    uint16_t BufferDuration() const { return FBufferDuration; }
    // Remakes every stream with the new header size (from its next block).
    void SetBufferDuration(uint16_t Value);
    void SetAudioLatency(uint16_t Value) { Items.SetAudioLatency(Value); }
    // Refused blocks and devices that failed; called on the thread that found it.
    void SetOnError(TZkPlaySoundErrorEvent Event);

    TZkPlayList Items;
    TZkAudioDeviceCollection AudioDeviceCollection{0};
    // Blocks refused so far.
    int64_t RefusedBlocks() const { return FRefused; }

private:
    void Refuse(const TGUID& AGUID, uint16_t AAudioIndex, const std::string& Why);

    std::atomic<bool> FMute{false};
    std::atomic<uint16_t> FBufferDuration{1000};
    std::atomic<int64_t> FRefused{0};
    mutable TZkMutex FErrorLock;  // guards OnError; the handler runs without it
    TZkPlaySoundErrorEvent FOnError ZK_GUARDED_BY(FErrorLock);
};

}  // namespace orbusta
