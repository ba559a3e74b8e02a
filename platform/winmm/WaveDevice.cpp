#include "platform/winmm/WaveDevice.h"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace orbusta {

namespace {

// Longest single wait for the device; a request ends a wait at once (through the wake-up
// descriptor), so this only bounds a wait on a device that stopped answering.
constexpr int kPollMs = 1000;
// The ALSA ring: long enough that a busy machine does not overrun it, short enough to keep
// latency low (half a second in periods of 20 ms).
constexpr unsigned kRingMicroseconds = 500000;
constexpr unsigned kPeriodMicroseconds = 20000;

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
    const snd_pcm_stream_t stream = FDirection == wdCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
    if (err < 0) {
        FLastError = "no device: " + name + ": " + AlsaText(err);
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
        return mmBadFormat;
    }
    snd_pcm_uframes_t ringFrames = 0, periodFrames = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &ringFrames);
    snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr);
    if (FWakeFd < 0) FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWakeFd < 0) {
        snd_pcm_close(pcm);
        FLastError = name + ": wake-up descriptor: " + std::strerror(errno);
        return mmDeviceError;
    }
    FPcm = pcm;
    FRingFrames = ringFrames;
    FAvailMin = periodFrames;  // ALSA's default wake-up level
    FFormat = Format;
    FCallback = std::move(Callback);
    FDeviceName = name;
    FLastError.clear();
    FQueue.clear();
    FFinished.clear();
    FRequest = rqNone;
    FOpen = true;
    FFailed = false;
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
        if (!FQueue.empty() || !FFinished.empty()) return mmStillPlaying;
    }
    Ask(rqClose);
    FThread.join();
    TZkGuard lock(FLock);
    snd_pcm_close(FPcm);
    FPcm = nullptr;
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
        const long moved = frames == 0 ? 0 : Transfer(FPcm, *b, b->BytesRecorded, frames);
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
    switch (Request) {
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
            if (!FFailed) {
                snd_pcm_drop(FPcm);
                snd_pcm_prepare(FPcm);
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
            if (!capture && Request == rqStop) break;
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
        if (moved > 0) moved = Transfer(FPcm, *buffer, offset, frames);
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

long TWaveIn::Transfer(_snd_pcm* Pcm, TWaveBuffer& Buffer, uint32_t Offset, uint32_t Frames) {
    return snd_pcm_readi(Pcm, Buffer.Data + Offset, Frames);
}

long TWaveOut::Transfer(_snd_pcm* Pcm, TWaveBuffer& Buffer, uint32_t Offset, uint32_t Frames) {
    return snd_pcm_writei(Pcm, Buffer.Data + Offset, Frames);
}

}  // namespace orbusta
