#include "platform/winmm/WaveDevice.h"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/rtl/Clock.h"
#include "platform/winmm/VirtualOutput.h"

namespace orbusta {

namespace {

// Longest single wait for the device; a request ends a wait at once (through the wake-up
// descriptor), so this only bounds a wait on a device that stopped answering.
constexpr int kPollMs = 1000;
// The ALSA ring: long enough that a busy machine does not overrun it, short enough to keep
// latency low (half a second in periods of 20 ms).
constexpr unsigned kRingMicroseconds = 500000;
constexpr unsigned kPeriodMicroseconds = 20000;
// Output with nothing more to write looks at what the card has played this often, so a buffer
// is handed back within this time of its last sample playing.
constexpr int64_t kPlayedPollMs = 20;
// The virtual output under a test clock looks at the clock this often (real time); on the real
// clock it sleeps until its front buffer has played.
constexpr int64_t kTestClockPollMs = 2;
// The virtual output counts an overrun for a buffer queued while this much audio is queued.
constexpr uint64_t kVirtualHoldMs = 10000;
constexpr uint32_t kFullVolume = 65535;

std::string AlsaText(int Error) { return snd_strerror(Error); }

bool FormatIsValid(const TWaveFormat& F) {
    return F.FormatTag == 1 && (F.BitsPerSample == 8 || F.BitsPerSample == 16) && F.Channels >= 1 &&
           F.SamplesPerSec >= 1 && F.BlockAlign == F.Channels * F.BitsPerSample / 8;
}

}  // namespace

std::string MMResultText(TMMResult Result) {
    switch (Result) {
        case mmOk: return "no error";
        case mmBadDeviceId: return "no device";
        case mmBadFormat: return "the device does not take this format";
        case mmStillPlaying: return "buffers are still queued";
        case mmUnprepared: return "the buffer is not prepared";
        case mmInvalidHandle: return "the device is not open";
        case mmInvalidParam: return "invalid parameter";
        case mmDeviceError: return "device error";
    }
    return "unknown result";
}

TWaveFormat MakeWaveFormat(uint32_t SamplesPerSec, uint16_t BitsPerSample, uint16_t Channels) {
    TWaveFormat f;
    f.Channels = Channels;
    f.SamplesPerSec = SamplesPerSec;
    f.BitsPerSample = BitsPerSample;
    f.BlockAlign = static_cast<uint16_t>(Channels * BitsPerSample / 8);
    f.AvgBytesPerSec = f.BlockAlign * SamplesPerSec;
    return f;
}

TWaveDevice::~TWaveDevice() {
    // The derived destructors close the device (the callback thread calls their Transfer);
    // this only frees what a failed close may have left.
    if (FThread.joinable()) FThread.join();
    if (FPcm != nullptr) snd_pcm_close(FPcm);
    if (FWakeFd >= 0) ::close(FWakeFd);
}

TWaveIn::~TWaveIn() {
    Reset();
    Close();
}

TWaveOut::~TWaveOut() {
    Reset();
    Close();
}

TMMResult TWaveDevice::Open(int32_t DeviceIndex, const TWaveFormat& Format, TWaveCallback Callback) {
    TZkUniqueLock lock(FLock);
    if (FOpen) return mmInvalidParam;
    if (!FormatIsValid(Format)) {
        FLastError = MMResultText(mmBadFormat);
        return mmBadFormat;
    }
    const std::string name = WaveDeviceOpenName(FDirection, DeviceIndex);
    if (name.empty()) {
        FLastError = "no device";
        return mmBadDeviceId;
    }
    FFormat = Format;
    FCallback = std::move(Callback);
    FDeviceName = name;
    FLastError.clear();
    FQueue.clear();
    FFinished.clear();
    FWritten.clear();
    FRequest = rqNone;
    FFailed = false;
    FPaused = false;
    FVolume = kFullVolume;
    FWrittenFrames = FPlayed = 0;
    FStarving = FNewRun = true;
    FStartAt = -1;
    if (FDirection == wdPlayback && name == kVirtualOutputOpenName) {
        // The virtual output needs no ALSA handle: the callback thread plays against the clock.
        FVirtualId = TVirtualOutput::OpenStream(Format);
        FOpen = true;
        FRunning = true;
        FThread = std::thread([this] { Run(); });
        FThreadId = FThread.get_id();
        return mmOk;
    }
    FVirtualId = 0;
    const snd_pcm_stream_t stream = FDirection == wdCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
    if (err < 0) {
        FLastError = "no device: " + name + ": " + AlsaText(err);
        FCallback = nullptr;
        return mmBadDeviceId;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = Format.SamplesPerSec, ring = kRingMicroseconds, period = kPeriodMicroseconds;
    const char* step = "hardware parameters";
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (step = "sample format", err = snd_pcm_hw_params_set_format(
                                     pcm, hw, Format.BitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE)) <
            0 ||
        (step = "channels", err = snd_pcm_hw_params_set_channels(pcm, hw, Format.Channels)) < 0 ||
        (step = "rate", err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0 ||
        (step = "ring size", err = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &ring, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, nullptr)) < 0 ||
        (step = "hardware parameters", err = snd_pcm_hw_params(pcm, hw)) < 0 ||
        (step = "prepare", err = snd_pcm_prepare(pcm)) < 0) {
        snd_pcm_close(pcm);
        FLastError = name + ": " + step + ": " + AlsaText(err);
        FCallback = nullptr;
        return mmBadFormat;
    }
    snd_pcm_uframes_t ringFrames = 0, periodFrames = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &ringFrames);
    snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr);
    if (FWakeFd < 0) FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWakeFd < 0) {
        snd_pcm_close(pcm);
        FLastError = name + ": wake-up descriptor: " + std::strerror(errno);
        FCallback = nullptr;
        return mmDeviceError;
    }
    FPcm = pcm;
    FRingFrames = ringFrames;
    FAvailMin = periodFrames;  // ALSA's default wake-up level
    FOpen = true;
    FRunning = FDirection == wdPlayback;  // output plays what is queued from the start
    FThread = std::thread([this] { Run(); });
    FThreadId = FThread.get_id();
    return mmOk;
}

TMMResult TWaveDevice::PrepareHeader(TWaveBuffer& Buffer) {
    if (Buffer.Data == nullptr || Buffer.BufferLength == 0) return mmInvalidParam;
    TZkGuard lock(FLock);
    if (!FOpen) return mmInvalidHandle;
    Buffer.Prepared = true;
    return mmOk;
}

TMMResult TWaveDevice::UnprepareHeader(TWaveBuffer& Buffer) {
    TZkGuard lock(FLock);
    if (Buffer.InQueue) return mmStillPlaying;
    Buffer.Prepared = false;
    return mmOk;
}

TMMResult TWaveDevice::AddBuffer(TWaveBuffer& Buffer) {
    TZkGuard lock(FLock);
    if (!FOpen) return mmInvalidHandle;
    if (!Buffer.Prepared) return mmUnprepared;
    if (Buffer.InQueue) return mmStillPlaying;
    if (FVirtualId != 0) {
        if (QueuedFrames() * 1000 > kVirtualHoldMs * FFormat.SamplesPerSec) TVirtualOutput::CountOverrun(FVirtualId);
        // A device with nothing to play starts on what comes at once: it plays from now.
        if (FStarving && !FPaused && FStartAt < 0) FStartAt = TickCountMs();
    }
    Buffer.InQueue = true;
    Buffer.Done = false;
    Buffer.BytesRecorded = 0;
    FQueue.push_back(&Buffer);
    FWake.notify_all();
    return mmOk;
}

TMMResult TWaveDevice::Start() { return Ask(rqStart); }
TMMResult TWaveDevice::Stop() { return Ask(rqStop); }
TMMResult TWaveDevice::Reset() { return Ask(rqReset); }

TMMResult TWaveDevice::Close() {
    {
        TZkGuard lock(FLock);
        if (!FOpen) return mmInvalidHandle;
        if (std::this_thread::get_id() == FThreadId) return mmInvalidParam;
        if (!FQueue.empty() || !FFinished.empty() || !FWritten.empty()) return mmStillPlaying;
    }
    Ask(rqClose);
    FThread.join();
    TZkGuard lock(FLock);
    if (FPcm != nullptr) snd_pcm_close(FPcm);
    FPcm = nullptr;
    if (FVirtualId != 0) TVirtualOutput::CloseStream(FVirtualId);
    FVirtualId = 0;
    FOpen = false;
    FRunning = false;
    FCallback = nullptr;
    FThreadId = {};
    return mmOk;
}

bool TWaveDevice::IsOpen() const {
    TZkGuard lock(FLock);
    return FOpen;
}

std::string TWaveDevice::DeviceName() const {
    TZkGuard lock(FLock);
    return FDeviceName;
}

std::string TWaveDevice::LastError() const {
    TZkGuard lock(FLock);
    return FLastError;
}

TMMResult TWaveDevice::Ask(TRequest Request) {
    TZkUniqueLock lock(FLock);
    if (!FOpen) return mmInvalidHandle;
    if (std::this_thread::get_id() == FThreadId) {
        // From inside the callback: served as soon as the callback returns.
        if (Request == rqClose) return mmInvalidParam;
        FRequest = Request;
        return mmOk;
    }
    while (FRequest != rqNone) FDone.wait(lock.Std());
    FRequest = Request;
    const uint64_t ticket = FServed + 1;
    FWake.notify_all();
    WakeWaiter();
    while (FServed < ticket) FDone.wait(lock.Std());
    return mmOk;
}

void TWaveDevice::WakeWaiter() {
    if (FWakeFd < 0) return;
    const uint64_t one = 1;
    // The counter only has to be non-zero; a full counter (EAGAIN) wakes the waiter as well.
    [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof one);
}

long TWaveDevice::WaitForDevice(uint32_t Frames) {
    // Capture wakes when the rest of the front buffer is there (at most half the ring, so a
    // late reader does not overrun it); output keeps ALSA's level of one period.
    if (FDirection == wdCapture && Frames > 0) {
        const unsigned long want = std::clamp<unsigned long>(Frames, 1, std::max<unsigned long>(FRingFrames / 2, 1));
        if (want != FAvailMin) {
            snd_pcm_sw_params_t* sw;
            snd_pcm_sw_params_alloca(&sw);
            int err = snd_pcm_sw_params_current(FPcm, sw);
            if (err == 0) err = snd_pcm_sw_params_set_avail_min(FPcm, sw, want);
            if (err == 0) err = snd_pcm_sw_params(FPcm, sw);
            if (err < 0) return err;
            FAvailMin = want;
        }
    }
    const int count = snd_pcm_poll_descriptors_count(FPcm);
    if (count <= 0) return count < 0 ? count : -EIO;
    pollfd fds[8];
    std::vector<pollfd> more;
    pollfd* all = fds;
    if (count + 1 > 8) {
        more.resize(static_cast<size_t>(count) + 1);
        all = more.data();
    }
    all[0] = pollfd{FWakeFd, POLLIN, 0};
    const int got = snd_pcm_poll_descriptors(FPcm, all + 1, static_cast<unsigned>(count));
    if (got < 0) return got;
    const int n = ::poll(all, static_cast<nfds_t>(got) + 1, kPollMs);
    if (n < 0) return errno == EINTR ? 0 : -errno;
    if (all[0].revents & POLLIN) {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t r = ::read(FWakeFd, &value, sizeof value);
    }
    if (n == 0) return 0;
    unsigned short revents = 0;
    const int err = snd_pcm_poll_descriptors_revents(FPcm, all + 1, static_cast<unsigned>(got), &revents);
    if (err < 0) return err;
    // An error or hang-up is left to the transfer, which reports what ALSA says.
    return (revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) != 0 ? 1 : 0;
}

void TWaveDevice::ReadReady() {
    while (!FQueue.empty()) {
        TWaveBuffer* b = FQueue.front();
        const uint32_t frames = (b->BufferLength - b->BytesRecorded) / FFormat.BlockAlign;
        const long moved = frames == 0 ? 0 : Transfer(FPcm, b->Data + b->BytesRecorded, frames);
        if (moved > 0) b->BytesRecorded += static_cast<uint32_t>(moved) * FFormat.BlockAlign;
        if (b->BufferLength - b->BytesRecorded >= FFormat.BlockAlign) return;  // the device is empty
        FQueue.pop_front();
        b->InQueue = false;
        b->Done = true;
        FFinished.push_back(b);
    }
}

void TWaveDevice::Call(TZkUniqueLock& Lock, TWaveMessage Message, TWaveBuffer* Buffer) {
    Lock.Std().unlock();
    if (FCallback) FCallback(*this, Message, Buffer);
    Lock.Std().lock();
}

void TWaveDevice::DeliverDone(TZkUniqueLock& Lock) {
    while (!FFinished.empty()) {
        TWaveBuffer* b = FFinished.front();
        FFinished.pop_front();
        Call(Lock, wmData, b);
    }
}

void TWaveDevice::Fail(TZkUniqueLock& Lock, const std::string& What, int Error) {
    FFailed = true;
    FRunning = false;
    FLastError = FDeviceName + ": " + What + ": " + AlsaText(Error);
    Call(Lock, wmError, nullptr);
}

void TWaveDevice::Serve(TZkUniqueLock& Lock, TRequest Request) {
    const bool capture = FDirection == wdCapture;
    if (!capture && Request == rqStop) Request = rqPause;  // an output stops by pausing
    if (!capture && Request == rqStart) Request = rqRestart;
    switch (Request) {
        case rqPause:
            if (capture || FPaused) break;
            if (FVirtualId != 0) {
                // What the clock has reached is played before the hold.
                if (FRunning && !FFailed && !FStarving && !FQueue.empty()) VirtualPlayDue(TickCountMs());
                FStarving = true;
            } else if (!FFailed && snd_pcm_state(FPcm) == SND_PCM_STATE_RUNNING) {
                // A card that cannot pause is no longer fed; its ring plays out.
                snd_pcm_pause(FPcm, 1);
            }
            FPaused = true;
            break;
        case rqRestart:
            if (capture || !FPaused) break;
            FPaused = false;
            if (FVirtualId != 0) {
                FStarving = true;  // counts on from now, without an underrun
                FNewRun = true;
                FStartAt = TickCountMs();
            } else if (!FFailed && snd_pcm_state(FPcm) == SND_PCM_STATE_PAUSED) {
                snd_pcm_pause(FPcm, 0);
            }
            break;
        case rqStart:
            if (FFailed || FRunning) break;
            FRunning = true;
            if (capture) {
                const int err = snd_pcm_start(FPcm);
                if (err < 0) Fail(Lock, "start", err);
            }
            break;
        case rqStop:
        case rqReset: {
            // Input waits for whole buffers: what the device holds already goes into the queued
            // buffers before it is dropped, so stopping loses nothing that was recorded.
            if (capture && FRunning && !FFailed) ReadReady();
            FRunning = false;
            if (!FFailed && FPcm != nullptr) {
                snd_pcm_drop(FPcm);
                snd_pcm_prepare(FPcm);
            }
            if (!capture) {
                // Output: everything in the ring goes back first, then the queue; the position
                // starts again at 0.
                for (const TWritten& w : FWritten) {
                    w.Buffer->InQueue = false;
                    w.Buffer->Done = true;
                    FFinished.push_back(w.Buffer);
                }
                FWritten.clear();
                FWrittenFrames = FPlayed = 0;
                FPaused = false;
                FStarving = FNewRun = true;
                FStartAt = -1;
            }
            // Stopping hands back a partly filled input buffer; a reset hands back every one.
            while (!FQueue.empty()) {
                TWaveBuffer* b = FQueue.front();
                if (Request == rqStop && (!capture || b->BytesRecorded == 0)) break;
                FQueue.pop_front();
                b->InQueue = false;
                b->Done = true;
                FFinished.push_back(b);
                if (Request == rqStop) break;
            }
            DeliverDone(Lock);
            if (Request == rqReset && !capture) FRunning = !FFailed;  // output plays again what comes
            break;
        }
        case rqClose:
        case rqNone: break;
    }
}

void TWaveDevice::Run() {
    TZkUniqueLock lock(FLock);
    Call(lock, wmOpen, nullptr);
    for (;;) {
        if (FRequest != rqNone) {
            const TRequest request = FRequest;
            Serve(lock, request);
            FRequest = rqNone;
            ++FServed;
            FDone.notify_all();
            if (request == rqClose) break;
            continue;
        }
        DeliverDone(lock);
        if (FRequest != rqNone) continue;
        if (FDirection == wdPlayback) {
            PlayStep(lock);
            continue;
        }
        if (!FRunning || FFailed || FQueue.empty()) {
            while (!(FRequest != rqNone || !FFinished.empty() || (FRunning && !FFailed && !FQueue.empty())))
                FWake.wait(lock.Std());
            continue;
        }
        TWaveBuffer* buffer = FQueue.front();
        const uint32_t offset = buffer->BytesRecorded;
        const uint32_t frames = (buffer->BufferLength - offset) / FFormat.BlockAlign;
        // The device is waited for and read or written with the lock released.
        lock.Std().unlock();
        long moved = WaitForDevice(frames);
        if (moved > 0) moved = Transfer(FPcm, buffer->Data + offset, frames);
        lock.Std().lock();
        if (moved == -EAGAIN || moved == 0) continue;
        if (moved == -EPIPE || moved == -ESTRPIPE) {
            // Overrun (no buffer was queued in time) or underrun: start the stream again.
            int err = snd_pcm_recover(FPcm, static_cast<int>(moved), 1);
            if (err == 0 && FDirection == wdCapture) err = snd_pcm_start(FPcm);
            if (err < 0) Fail(lock, "recover", err);
            continue;
        }
        if (moved < 0) {
            Fail(lock, FDirection == wdCapture ? "read" : "write", static_cast<int>(moved));
            continue;
        }
        buffer->BytesRecorded += static_cast<uint32_t>(moved) * FFormat.BlockAlign;
        if (buffer->BufferLength - buffer->BytesRecorded < FFormat.BlockAlign) {
            FQueue.pop_front();
            buffer->InQueue = false;
            buffer->Done = true;
            FFinished.push_back(buffer);
        }
    }
    Call(lock, wmClose, nullptr);
}

TMMResult TWaveDevice::PlayedFrames(uint64_t& Frames) const {
    TZkGuard lock(FLock);
    if (!FOpen) return mmInvalidHandle;
    Frames = FPlayed;
    // The virtual output's thread sleeps until its front buffer has played: between its turns
    // the clock tells how far it got.
    if (FVirtualId != 0 && FRunning && !FPaused && !FStarving)
        Frames = std::min(VirtualDue(TickCountMs()), FPlayed + QueuedFrames());
    return mmOk;
}

TMMResult TWaveDevice::SetHandleVolume(uint32_t Value) {
    TZkGuard lock(FLock);
    if (!FOpen) return mmInvalidHandle;
    FVolume = std::min(Value, kFullVolume);
    return mmOk;
}

uint32_t TWaveDevice::HandleVolume() const {
    TZkGuard lock(FLock);
    return FVolume;
}

uint64_t TWaveDevice::QueuedFrames() const {
    uint64_t bytes = 0;
    for (const TWaveBuffer* b : FQueue) bytes += b->BufferLength - b->BytesRecorded;
    return bytes / std::max<uint16_t>(FFormat.BlockAlign, 1);
}

uint64_t TWaveDevice::VirtualDue(int64_t Now) const {
    const int64_t elapsed = std::max<int64_t>(Now - FAnchorMs, 0);
    return FAnchorFrames + static_cast<uint64_t>(elapsed) * FFormat.SamplesPerSec / 1000;
}

uint8_t* TWaveDevice::Scaled(TWaveBuffer& Buffer, uint32_t Offset, uint32_t Bytes) {
    if (FVolume >= kFullVolume) return Buffer.Data + Offset;
    if (FScratch.size() < Bytes) FScratch.resize(Bytes);
    std::memcpy(FScratch.data(), Buffer.Data + Offset, Bytes);
    ScaleSamples(FScratch.data(), Bytes, FFormat.BitsPerSample, FVolume);
    return FScratch.data();
}

void TWaveDevice::UpdatePlayed() {
    if (FWritten.empty() || FFailed) return;
    snd_pcm_sframes_t delay = 0;
    const int err = snd_pcm_delay(FPcm, &delay);
    uint64_t played = FPlayed;
    if (err == -EPIPE || snd_pcm_state(FPcm) == SND_PCM_STATE_XRUN) {
        // The ring ran dry: all that was written has played. The next write starts it again.
        played = FWrittenFrames;
        snd_pcm_prepare(FPcm);
    } else if (err == 0) {
        const uint64_t inRing = static_cast<uint64_t>(std::max<snd_pcm_sframes_t>(delay, 0));
        played = FWrittenFrames > inRing ? FWrittenFrames - inRing : 0;
    }
    FPlayed = std::max(FPlayed, played);
    while (!FWritten.empty() && FWritten.front().End <= FPlayed) {
        TWaveBuffer* b = FWritten.front().Buffer;
        FWritten.pop_front();
        b->InQueue = false;
        b->Done = true;
        FFinished.push_back(b);
    }
}

void TWaveDevice::PlayStep(TZkUniqueLock& Lock) {
    if (FVirtualId != 0) {
        VirtualStep(Lock);
        return;
    }
    UpdatePlayed();
    if (!FFinished.empty()) return;
    const bool playing = FRunning && !FPaused && !FFailed;
    if (!playing || FQueue.empty()) {
        if (playing && !FWritten.empty()) {
            // Nothing more to write: look again when the card has played a little more.
            FWake.wait_for(Lock.Std(), std::chrono::milliseconds(kPlayedPollMs));
            return;
        }
        while (!(FRequest != rqNone || !FFinished.empty() || (FRunning && !FPaused && !FFailed && !FQueue.empty())))
            FWake.wait(Lock.Std());
        return;
    }
    TWaveBuffer* buffer = FQueue.front();
    const uint32_t offset = buffer->BytesRecorded;
    const uint32_t frames = (buffer->BufferLength - offset) / FFormat.BlockAlign;
    uint8_t* data = Scaled(*buffer, offset, frames * FFormat.BlockAlign);
    // The device is waited for and written with the lock released; only this thread changes
    // the scratch copy and the front buffer's progress.
    Lock.Std().unlock();
    long moved = WaitForDevice(frames);
    if (moved > 0) moved = Transfer(FPcm, data, frames);
    Lock.Std().lock();
    if (moved == -EAGAIN || moved == 0) return;
    if (moved == -EPIPE || moved == -ESTRPIPE) {
        // Underrun: what was written has played; start the stream again.
        FPlayed = FWrittenFrames;
        UpdatePlayed();
        const int err = snd_pcm_recover(FPcm, static_cast<int>(moved), 1);
        if (err < 0) Fail(Lock, "recover", err);
        return;
    }
    if (moved < 0) {
        Fail(Lock, "write", static_cast<int>(moved));
        return;
    }
    if (FQueue.empty() || FQueue.front() != buffer) return;  // a reset came in meanwhile
    buffer->BytesRecorded += static_cast<uint32_t>(moved) * FFormat.BlockAlign;
    FWrittenFrames += static_cast<uint64_t>(moved);
    if (buffer->BufferLength - buffer->BytesRecorded < FFormat.BlockAlign) {
        FQueue.pop_front();
        FWritten.push_back({buffer, FWrittenFrames});
    }
}

void TWaveDevice::VirtualStep(TZkUniqueLock& Lock) {
    const bool playing = FRunning && !FPaused && !FFailed;
    if (!playing || FQueue.empty()) {
        if (playing) FStarving = true;
        if (FRequest != rqNone || !FFinished.empty()) return;
        FWake.wait(Lock.Std());
        return;
    }
    const int64_t now = TickCountMs();
    if (FStarving) {
        // Audio again after the device had nothing, from the moment it was queued: a gap
        // unless the clock had not moved past the end of what was played.
        const int64_t start = FStartAt >= 0 ? FStartAt : now;
        const bool gap = VirtualDue(start) > FPlayed;
        if (gap && FPlayed > 0 && !FNewRun) TVirtualOutput::CountUnderrun(FVirtualId);
        if (gap || FNewRun) {
            FAnchorMs = start;
            FAnchorFrames = FPlayed;
            FNewRun = true;
        }
        FStarving = false;
        FStartAt = -1;
    }
    VirtualPlayDue(now);
    if (FQueue.empty()) {
        FStarving = true;
        return;
    }
    if (!FFinished.empty() || FRequest != rqNone) return;
    // Sleep until the front buffer has played (the real clock), or look again soon (a test
    // clock, which moves without waking anyone).
    const uint32_t rate = std::max<uint32_t>(FFormat.SamplesPerSec, 1);
    int64_t wait = kTestClockPollMs;
    if (TickSourceIsMonotonic()) {
        const TWaveBuffer* b = FQueue.front();
        const uint64_t left = (b->BufferLength - b->BytesRecorded) / FFormat.BlockAlign;
        const uint64_t end = FPlayed + left;
        wait = static_cast<int64_t>((end - FAnchorFrames) * 1000 / rate) + FAnchorMs - now + 1;
        wait = std::clamp<int64_t>(wait, 1, kPollMs);
    }
    FWake.wait_for(Lock.Std(), std::chrono::milliseconds(wait));
}

void TWaveDevice::VirtualPlayDue(int64_t Now) {
    const uint64_t due = VirtualDue(Now);
    const uint32_t rate = std::max<uint32_t>(FFormat.SamplesPerSec, 1);
    while (FPlayed < due && !FQueue.empty()) {
        TWaveBuffer* b = FQueue.front();
        const uint64_t left = (b->BufferLength - b->BytesRecorded) / FFormat.BlockAlign;
        const uint64_t n = std::min(left, due - FPlayed);
        if (left == 0) b->BytesRecorded = b->BufferLength;  // less than a frame: nothing to play
        const uint32_t bytes = static_cast<uint32_t>(n) * FFormat.BlockAlign;
        const int64_t at = FAnchorMs + static_cast<int64_t>((FPlayed - FAnchorFrames) * 1000 / rate);
        TVirtualOutput::Played(FVirtualId, at, Scaled(*b, b->BytesRecorded, bytes), bytes, FNewRun);
        FNewRun = false;
        FPlayed += n;
        b->BytesRecorded += bytes;
        if (b->BufferLength - b->BytesRecorded < FFormat.BlockAlign) {
            FQueue.pop_front();
            b->InQueue = false;
            b->Done = true;
            FFinished.push_back(b);
        }
    }
}

long TWaveIn::Transfer(_snd_pcm* Pcm, uint8_t* Data, uint32_t Frames) { return snd_pcm_readi(Pcm, Data, Frames); }

long TWaveOut::Transfer(_snd_pcm* Pcm, uint8_t* Data, uint32_t Frames) { return snd_pcm_writei(Pcm, Data, Frames); }

}  // namespace orbusta
