// Wave input and output over ALSA: a device opened with a PCM format and a callback, buffers
// the caller owns that are prepared, queued, filled (input) or played (output) and handed back
// through the callback, start, stop, pause, reset, position, volume and close. Output hands a
// buffer back once the device has played it, not when it was written to ALSA's ring. The
// virtual output (platform/winmm/VirtualOutput.h) is opened the same way and plays against the
// suite's clock. Each open device runs one callback thread of its own, which alone touches the
// ALSA handle and alone calls the callback; the caller's thread opens, queues and closes. Close
// waits for that thread: once Close has returned, no callback runs any more.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/ThreadSafety.h"

#include "platform/winmm/WaveDevices.h"

struct _snd_pcm;

namespace orbusta {

// Results of the wave calls.
enum TMMResult : uint8_t {
    mmOk,
    mmBadDeviceId,    // no device of that index (or no sound device at all)
    mmBadFormat,      // the device does not take the format
    mmStillPlaying,   // buffers are still queued
    mmUnprepared,     // the buffer was not prepared
    mmInvalidHandle,  // the device is not open
    mmInvalidParam,   // a null or empty buffer, or a call the callback thread may not make
    mmDeviceError,    // the device failed (ALSA's text in LastError)
};

// A readable text of a result ("no device" for mmBadDeviceId).
std::string MMResultText(TMMResult Result);

// What the callback is told.
enum TWaveMessage : uint8_t {
    wmOpen,   // the device was opened
    wmData,   // Buffer is done: recorded (input, BytesRecorded bytes) or played (output)
    wmClose,  // the device is closing; the last call
    wmError,  // the device failed or went away (LastError says why); it records or plays no more
};

// PCM format (the wave format record): 8-bit unsigned or 16-bit signed samples, interleaved.
struct TWaveFormat {
    uint16_t FormatTag = 1;  // PCM
    uint16_t Channels = 1;
    uint32_t SamplesPerSec = 8000;
    uint32_t AvgBytesPerSec = 8000;
    uint16_t BlockAlign = 1;
    uint16_t BitsPerSample = 8;
};

// A PCM format record filled consistently.
TWaveFormat MakeWaveFormat(uint32_t SamplesPerSec, uint16_t BitsPerSample, uint16_t Channels);

// One buffer. The memory belongs to the caller; the device writes the flags and BytesRecorded.
struct TWaveBuffer {
    uint8_t* Data = nullptr;
    uint32_t BufferLength = 0;
    uint32_t BytesRecorded = 0;  // input: bytes filled; output: bytes handed to the device so far
    uintptr_t User = 0;
    bool Prepared = false;
    bool InQueue = false;
    bool Done = false;
};

class TWaveDevice;
// Runs on the device's callback thread.
using TWaveCallback = std::function<void(TWaveDevice& Device, TWaveMessage Message, TWaveBuffer* Buffer)>;

// What input and output share. Not copyable; destroying an open device closes it.
class TWaveDevice {
public:
    virtual ~TWaveDevice();
    TWaveDevice(const TWaveDevice&) = delete;
    TWaveDevice& operator=(const TWaveDevice&) = delete;

    // Opens device Index of the direction (negative: the system's default device) for Format
    // and starts the callback thread (which reports wmOpen). A device that does not exist
    // answers mmBadDeviceId, a format it refuses mmBadFormat.
    TMMResult Open(int32_t DeviceIndex, const TWaveFormat& Format, TWaveCallback Callback);
    TMMResult PrepareHeader(TWaveBuffer& Buffer);
    // mmStillPlaying while the buffer is queued.
    TMMResult UnprepareHeader(TWaveBuffer& Buffer);
    // Queues a prepared buffer; the callback may queue buffers too.
    TMMResult AddBuffer(TWaveBuffer& Buffer);
    // Input: starts recording into the queued buffers. Output: plays are running from the open.
    TMMResult Start();
    // Stops: input hands back a partly filled buffer; output pauses (as TWaveOut::Pause).
    TMMResult Stop();
    // Stops and hands every queued buffer back through the callback (wmData) before it returns;
    // output also sets its position back to 0 and ends a pause.
    TMMResult Reset();
    // mmStillPlaying while buffers are queued; else reports wmClose, ends the callback thread
    // and waits for it, and closes the ALSA device. Not from the callback.
    TMMResult Close();

    bool IsOpen() const;
    const TWaveFormat& Format() const { return FFormat; }
    // The ALSA name that was opened, and the text of the last failure.
    std::string DeviceName() const;
    std::string LastError() const;

protected:
    enum TRequest : uint8_t { rqNone, rqStart, rqStop, rqReset, rqClose, rqPause, rqRestart };

    explicit TWaveDevice(TWaveDirection Direction) : FDirection(Direction) {}
    // Moves bytes between the ALSA handle and Data (on the callback thread): at most what the
    // device has ready; answers the frames moved or a negative ALSA error.
    virtual long Transfer(_snd_pcm* Pcm, uint8_t* Data, uint32_t Frames) = 0;
    TMMResult Ask(TRequest Request);
    // Output: frames played since the open or the last reset; the handle's own volume.
    TMMResult PlayedFrames(uint64_t& Frames) const;
    TMMResult SetHandleVolume(uint32_t Value);
    uint32_t HandleVolume() const;

private:
    // One buffer written whole to ALSA's ring, done once the device has played up to End.
    struct TWritten {
        TWaveBuffer* Buffer;
        uint64_t End;  // frames written to the ring up to and with this buffer
    };

    void Run();
    // Callback thread, lock released: waits until the device can move at least Frames (input:
    // the rest of the front buffer, so it wakes once per buffer rather than once per period)
    // or a request comes; answers > 0 when the device is ready, 0 when woken for something
    // else, or a negative ALSA error.
    long WaitForDevice(uint32_t Frames);
    // Any thread: ends the callback thread's wait for the device.
    void WakeWaiter();
    // Callback thread: carries out a request; the lock is held and released around callbacks
    // (Call gives it up for the callback and has it back before it returns).
    void Serve(TZkUniqueLock& Lock, TRequest Request) ZK_REQUIRES(FLock);
    void DeliverDone(TZkUniqueLock& Lock) ZK_REQUIRES(FLock);
    // Input: moves what the device has recorded into the queued buffers (callback thread).
    void ReadReady() ZK_REQUIRES(FLock);
    void Fail(TZkUniqueLock& Lock, const std::string& What, int Error) ZK_REQUIRES(FLock);
    void Call(TZkUniqueLock& Lock, TWaveMessage Message, TWaveBuffer* Buffer) ZK_REQUIRES(FLock);
    // Output, one turn of the callback thread: on a sound card writes the front buffer and
    // hands back what has played; on the virtual output plays what the clock has reached.
    void PlayStep(TZkUniqueLock& Lock) ZK_REQUIRES(FLock);
    void VirtualStep(TZkUniqueLock& Lock) ZK_REQUIRES(FLock);
    // The virtual output: plays the queued frames the clock has reached by Now.
    void VirtualPlayDue(int64_t Now) ZK_REQUIRES(FLock);
    // Output on a sound card: moves the written buffers the device has played to FFinished.
    void UpdatePlayed() ZK_REQUIRES(FLock);
    // The front buffer's bytes from Offset with the handle's volume applied (a copy when it is
    // not full volume).
    uint8_t* Scaled(TWaveBuffer& Buffer, uint32_t Offset, uint32_t Bytes) ZK_REQUIRES(FLock);
    // The virtual output's frames due by now (from the last anchor).
    uint64_t VirtualDue(int64_t Now) const ZK_REQUIRES(FLock);
    uint64_t QueuedFrames() const ZK_REQUIRES(FLock);

    const TWaveDirection FDirection;
    TWaveFormat FFormat;
    TWaveCallback FCallback;        // set by Open before the thread starts, cleared after it ended
    _snd_pcm* FPcm = nullptr;       // used by the callback thread only while it runs
    int FWakeFd = -1;               // eventfd polled beside the device: a request is waiting
    unsigned long FRingFrames = 0;  // the ALSA ring, set by Open
    unsigned long FAvailMin = 0;    // the device's wake-up level now (callback thread)
    std::thread FThread;
    std::thread::id FThreadId;

    // Guards everything below and the queued buffers' flags; the device's one lock. The
    // application's callback runs with it released.
    mutable TZkMutex FLock;
    std::condition_variable FWake;  // work for the callback thread
    std::condition_variable FDone;  // a request was served
    std::deque<TWaveBuffer*> FQueue ZK_GUARDED_BY(FLock);
    std::deque<TWaveBuffer*> FFinished ZK_GUARDED_BY(FLock);  // done, not yet handed back
    std::deque<TWritten> FWritten ZK_GUARDED_BY(FLock);       // output: in the ring, not yet played
    TRequest FRequest ZK_GUARDED_BY(FLock) = rqNone;
    uint64_t FServed ZK_GUARDED_BY(FLock) = 0;  // requests served so far
    bool FOpen ZK_GUARDED_BY(FLock) = false;
    bool FRunning ZK_GUARDED_BY(FLock) = false;  // input recording / output playing
    bool FFailed ZK_GUARDED_BY(FLock) = false;   // the device failed; nothing more moves
    std::string FDeviceName ZK_GUARDED_BY(FLock);
    std::string FLastError ZK_GUARDED_BY(FLock);

    // Output only.
    bool FPaused ZK_GUARDED_BY(FLock) = false;
    uint32_t FVolume ZK_GUARDED_BY(FLock) = 65535;       // the handle's own volume
    uint64_t FWrittenFrames ZK_GUARDED_BY(FLock) = 0;    // sound card: into the ring since open/reset
    uint64_t FPlayed ZK_GUARDED_BY(FLock) = 0;           // frames played since open/reset
    std::vector<uint8_t> FScratch ZK_GUARDED_BY(FLock);  // the front buffer with the volume applied
    // The virtual output: its stream in the store, and the anchor its clock counts from
    // (tick count and frames played then); Starving while it has nothing to play.
    uint64_t FVirtualId = 0;
    int64_t FAnchorMs ZK_GUARDED_BY(FLock) = 0;
    uint64_t FAnchorFrames ZK_GUARDED_BY(FLock) = 0;
    bool FStarving ZK_GUARDED_BY(FLock) = true;
    int64_t FStartAt ZK_GUARDED_BY(FLock) = -1;  // tick count the next audio starts at, if set
    bool FNewRun ZK_GUARDED_BY(FLock) = true;
};

class TWaveIn : public TWaveDevice {
public:
    TWaveIn() : TWaveDevice(wdCapture) {}
    ~TWaveIn() override;

protected:
    long Transfer(_snd_pcm* Pcm, uint8_t* Data, uint32_t Frames) override;
};

class TWaveOut : public TWaveDevice {
public:
    TWaveOut() : TWaveDevice(wdPlayback) {}
    ~TWaveOut() override;

    // Holds playback where it is (the buffers stay queued) and goes on from there. A sound card
    // that cannot pause is no longer fed: what its ring holds (at most half a second) plays out.
    TMMResult Pause() { return Ask(rqPause); }
    TMMResult Restart() { return Ask(rqRestart); }
    // Samples (frames) played since the open or the last reset.
    TMMResult GetPosition(uint64_t& Samples) const { return PlayedFrames(Samples); }
    // The handle's own volume, 0..65535 for every channel (65535 at the open): each sample is
    // scaled by it (sample x v / 65535, halves to even) before it reaches the device.
    TMMResult SetVolume(uint32_t Value) { return SetHandleVolume(Value); }
    uint32_t GetVolume() const { return HandleVolume(); }

protected:
    long Transfer(_snd_pcm* Pcm, uint8_t* Data, uint32_t Frames) override;
};

}  // namespace orbusta
