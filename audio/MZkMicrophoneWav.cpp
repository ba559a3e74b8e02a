// The microphone's WAV-file source: a file played as if it were recorded, block by block, from
// a timer on the main thread, at the pace of the file's own rate.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/MZkMicrophone.h"
#include "audio/MZkWavFile.h"
#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/base/MZkTypeUtils.h"
#include "platform/vcl/ExtCtrls.h"

namespace orbusta {

namespace {

int32_t ReadFrames(TStream& File, std::vector<uint8_t>& Into, int32_t AtFrame, int32_t Frames, int32_t FrameBytes) {
    if (Frames <= 0) return 0;
    const int64_t got = File.Read(Into.data() + static_cast<size_t>(AtFrame) * FrameBytes,
                                  static_cast<int64_t>(Frames) * FrameBytes);
    // Counts whole frames only: 10 bytes read with 4-byte frames answer 2. A negative result from
    // the read counts as 0.
    return static_cast<int32_t>(std::max<int64_t>(got, 0) / FrameBytes);
}

}  // namespace

// Reads the header, sizes the buffer, loads its first part and starts the timer. Any exception on
// the way releases the file and buffer, reports the reason and answers false before the source has
// become active.
bool TCustomZkMicrophone::OpenWavFile() {
    WavSampleCount = WavSamplesPerSec = CurSample = 0;
    WavBitsPerSample = WavChannels = 0;
    WavSampleSize = WavBufferSample = WavAccessSampleCount = WavReadSample = 0;
    try {
        WavFileStream = std::make_unique<TFileStream>(FWavFileName, fmOpenRead | fmShareDenyNone);
        ReadWaveHeader(*WavFileStream, WavSampleCount, WavSamplesPerSec, WavBitsPerSample, WavChannels);
        if (WavBitsPerSample != 8 && WavBitsPerSample != 16)
            throw EZkMediaError("WAV file " + FWavFileName + " has " + std::to_string(WavBitsPerSample) +
                                "-bit samples; only 8 and 16 bits are played");
        WavDataStart = WavFileStream->Position();
        WavSampleSize = WavChannels * WavBitsPerSample / 8;
        int64_t bufferBytes;
        // A buffer size of 0, or playing with the options on, loads the whole file at once.
        // Otherwise the buffer takes the configured bytes in whole frames, limited to the file's
        // length, but at least one second: for 16-bit stereo at 44100, 81920 bytes are less than
        // the 176400 of a second, so 44100 frames are held.
        if (FAudioBufferSize == 0 || FWavUseOptions) bufferBytes = static_cast<int64_t>(WavSampleCount) * WavSampleSize;
        else
            bufferBytes = std::max<int64_t>(static_cast<int64_t>(WavSampleSize) *
                                                std::min<int64_t>(FAudioBufferSize / WavSampleSize, WavSampleCount),
                                            static_cast<int64_t>(WavSamplesPerSec) * WavSampleSize);
        WavBufferSample = static_cast<int32_t>(std::max<int64_t>(bufferBytes / WavSampleSize, 1));
        WavData.assign(static_cast<size_t>(WavBufferSample) * WavSampleSize, 0);
        WavAccessSampleCount = ReadFrames(*WavFileStream, WavData, 0, std::min(WavBufferSample, WavSampleCount),
                                          WavSampleSize);
    } catch (const std::exception& e) {
        WavFileStream.reset();
        WavData = {};
        PostDeviceError(std::string("WAV file not played: ") + e.what());
        return false;
    }
    // The qualified call sets the base class's state without entering this class's own SetActive,
    // which is what starts a source.
    TZkAudioSource::SetActive(true);
    FDelivering = true;
    if (OnOpenWavFile) OnOpenWavFile(this, WavSampleCount, WavSamplesPerSec, WavBitsPerSample, WavChannels);
    InitRNNoise(true, FWavUseMonoChannels ? 1 : WavChannels);
    // The clock starts after the open event and the denoiser's set-up, so the time they take is
    // not counted as playing time.
    WavStartTick = ZkMGetTickCountSinceStart();
    WavDeliveredFrames = 0;
    if (FWavTimer) {
        // The first look comes almost at once; ReadWavFile then sets the regular interval.
        FWavTimer->SetInterval(1);
        FWavTimer->SetEnabled(true);
    }
    return true;
}

void TCustomZkMicrophone::CloseWavFile() {
    // The open stream marks an open file, so a second call does nothing and the close event fires
    // once for each opened file.
    if (!WavFileStream) return;
    DoneRNNoise();
    if (FWavTimer) FWavTimer->SetEnabled(false);
    WavFileStream.reset();
    WavData = {};
    SetLevelNoSound();
    if (OnCloseWavFile) OnCloseWavFile(this, CurSample, WavSampleCount);
}

void TCustomZkMicrophone::ReadWavFile(TObject* /*Sender*/) {
    if (!WavFileStream || !FDelivering) return;
    if (FWavTimer) FWavTimer->SetInterval(std::max<uint32_t>(FBufferDuration / 10, 1));
    // A block is due once the time since the file began has reached what was delivered, so
    // the file plays at its own rate while the timer looks ten times per block.
    const int64_t elapsed = ZkMGetTickCountSinceStart() - WavStartTick;
    // Multiplying instead of dividing keeps this exact. At 8000 Hz with blocks of 1000 ms the
    // first block goes out at once; then 8000 * 1000 is delivered, and the next is due when
    // elapsed reaches 1000.
    if (WavDeliveredFrames * 1000 > elapsed * static_cast<int64_t>(WavSamplesPerSec)) return;

    auto count = static_cast<int32_t>(std::nearbyint(static_cast<double>(WavSamplesPerSec) * FBufferDuration / 1000.0));
    if (FWavUseOptions) count = GetSampleCountForNoiseReduction(count, false);
    // The last block is cut to the frames left, so it can be shorter than the length chosen for
    // noise suppression.
    count = std::min(count, WavSampleCount - CurSample);
    if (count > 0) {
        if (OnReadWavFile) OnReadWavFile(this, CurSample, count);
        if (WavAccessSampleCount < count) {
            // Refill: the frames not yet delivered move to the front, the rest comes from the file.
            const size_t frameBytes = static_cast<size_t>(WavSampleSize);
            // The ranges may overlap, hence memmove. With 20480 frames buffered and blocks of
            // 8000, two blocks leave 4480 at frame 16000; they move to the front and only the
            // missing 3520 are read.
            std::memmove(WavData.data(), WavData.data() + static_cast<size_t>(WavReadSample) * frameBytes,
                         static_cast<size_t>(WavAccessSampleCount) * frameBytes);
            if (WavBufferSample < count) {
                WavBufferSample = count;
                WavData.resize(static_cast<size_t>(count) * frameBytes);
            }
            WavAccessSampleCount += ReadFrames(*WavFileStream, WavData, WavAccessSampleCount,
                                               count - WavAccessSampleCount, WavSampleSize);
            WavReadSample = 0;
            // A short read shortens the block, so no frame beyond the data obtained is delivered.
            count = std::min(count, WavAccessSampleCount);
        }
        const bool is16 = WavBitsPerSample == 16;
        const bool mono = FWavUseMonoChannels;
        const int32_t outChannels = mono ? 1 : WavChannels;
        // Read once, so a change from another thread cannot alter the gain within a block.
        const double multiplier = FVolumeMultiplier;
        TMemoryStream block;
        block.SetSize(static_cast<int64_t>(count) * outChannels * (is16 ? 2 : 1));
        uint8_t* out = block.Memory();
        const uint8_t* in = WavData.data() + static_cast<size_t>(WavReadSample) * WavSampleSize;
        int32_t peak = 0;
        for (int32_t i = 0; i < count; ++i) {
            int64_t sum = 0;
            for (int32_t c = 0; c < WavChannels; ++c) {
                int32_t v;
                if (is16) {
                    v = static_cast<int16_t>(in[0] | (in[1] << 8));
                    // The peak is kept in 8-bit steps for both sample sizes: a 16-bit value of
                    // -32768 gives 128 and 32767 gives 127.
                    peak = std::max(peak, std::abs(v) >> 8);
                    if (!mono) {
                        std::memcpy(out, in, 2);
                        out += 2;
                    }
                    in += 2;
                } else {
                    v = *in;
                    peak = std::max(peak, std::abs(v - 128));
                    if (!mono) *out++ = *in;
                    ++in;
                }
                sum += v;
            }
            if (mono) {
                // The mix-down scales around silence and stays inside the sample range.
                if (is16) {
                    // The sum is scaled before it is divided, and the clamp comes last: 30000 and
                    // 20000 at a multiplier of 2 give 100000 / 2 = 50000, stored as 32767.
                    const auto v = static_cast<int64_t>(std::nearbyint(static_cast<double>(sum) * multiplier)) /
                                   WavChannels;
                    const auto s = static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
                    out[0] = static_cast<uint8_t>(s & 0xFF);
                    out[1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
                    out += 2;
                } else {
                    const auto scaled = static_cast<int64_t>(
                        std::nearbyint(static_cast<double>(sum - 128 * WavChannels) * multiplier));
                    // Rounds downward for negative values too, where plain division would go
                    // towards zero. Samples 100 and 127 lie 29 below silence in total; half of
                    // that, -14.5, becomes -15 and the output is 113.
                    const int64_t q = scaled >= 0 ? scaled / WavChannels : -((-scaled + WavChannels - 1) / WavChannels);
                    *out++ = static_cast<uint8_t>(std::clamp<int64_t>(128 + q, 0, 255));
                }
            }
        }
        CurSample += count;
        WavReadSample += count;
        WavAccessSampleCount -= count;
        // The counters advance before the silence test, so a block it holds back still takes its
        // playing time.
        WavDeliveredFrames += count;
        // Silence gives 128, never the 0 that stands for no data. The peak is that of the file's
        // own samples, before suppression, pitch and amplification, and it is shown even if the
        // block is not delivered.
        SetLevel(peak + 128);
        const TZkBitsPerSample bits = is16 ? zkbps16 : zkbps8;
        const auto size = static_cast<int32_t>(block.Size());
        bool deliver = true;
        if (FWavUseOptions) {
            DoNoiseReduction(block.Memory(), bits, outChannels, WavSamplesPerSec, size);
            deliver = SilenceTest(block, bits, outChannels);
        }
        if (deliver) {
            if (FWavUseOptions) {
                if (const int8_t pitch = FPitch; pitch != 0) VoiceChange(&block, pitch, bits, outChannels, size);
                if (multiplier != 1.0) MulAmplitude(&block, multiplier, bits, outChannels, size);
            }
            GetAudio(block, TGUID{}, WavSamplesPerSec, bits, outChannels, size);
        }
    }
    if (CurSample >= WavSampleCount) {
        if (FWavRepeat) {
            // Only the place in the file starts again. WavStartTick and WavDeliveredFrames run on,
            // so the pace continues across the seam, and the emptied buffer makes the next block
            // read from the first sample.
            CurSample = 0;
            WavAccessSampleCount = WavReadSample = 0;
            WavFileStream->SetPosition(WavDataStart);
        } else {
            CloseWavFile();  // Active stays true; nothing more comes until a restart
        }
    }
}

}  // namespace orbusta
