// Demo step: a thread hands 100 ms blocks of a 440 Hz tone to an audio source whose output is
// the audio player; the player plays them on the virtual output (the always-listed device that
// keeps what it plays), records them through FFmpeg when it is there, and hands their level to a
// meter, which is painted into a PNG file.
#include "DemoAudioPlayer.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio/MZkAudioPlayer.h"
#include "audio/MZkAudioSourceWithOutput.h"
#include "audio/MZkMicrophoneView.h"
#include "engines/MZkFFmpeg.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/PngImage.h"
#include "platform/winmm/VirtualOutput.h"

using namespace orbusta;

namespace demo {

namespace {

constexpr int32_t kRate = 16000;
// 100 ms of mono sound: 16000 / 10 = 1600 samples, or 3200 bytes at 16 bits.
constexpr int32_t kBlockFrames = kRate / 10;
constexpr int kBlocks = 10;

}  // namespace

// Succeeds when no error was reported, the virtual output gained data and, if recording, the
// file's size can be read.
bool PlayAndRecordTone(const std::string& OutputDir) {
    const std::string file = OutputDir + "/player.wav";
    const std::string meterFile = OutputDir + "/meter.png";
    TZkAudioPlayer player;
    player.SetAudioOutputDeviceIndex(VirtualOutputIndex());
    // Atomic, so the count holds whichever thread raises OnError.
    std::atomic<int> errors{0};
    player.OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string& Text, bool&) {
        std::fprintf(stderr, "audio player: error %d: %s\n", Code, Text.c_str());
        errors.fetch_add(1);
    };
    player.SetActive(true);
    // Recording is optional: without FFmpeg the tone is still played and metered, and the step can
    // succeed.
    const bool recording = IsSupportedFFmpeg();
    if (recording) {
        player.SetOutputFileName(file);
        player.SetEncodeAudioCodec(zkacWAV);
        player.SetEncodeSampleFormat(zksf16);
        player.SetEncodeSampleRate(kRate);
        player.SetRecording(true);
    }
    TZkMicrophoneView meter;
    meter.SetStyle(zkmpsSimple);
    meter.SetAudioOutput(&player);
    TZkAudioSourceWithOutput tone;
    tone.SetAudioOutput(&player);
    // Streams of earlier playback may still be listed, so their bytes are counted first and
    // subtracted later.
    const uint64_t playedBefore = [] {
        uint64_t n = 0;
        for (const TVirtualOutputStream& s : TVirtualOutput::Streams()) n += s.Samples.size();
        return n;
    }();

    std::thread feeder([&] {
        const auto start = std::chrono::steady_clock::now();
        std::vector<int16_t> pcm(kBlockFrames);
        for (int n = 0; n < kBlocks; ++n) {
            // Each deadline is taken from the start, not from the previous block: block 3 is due
            // at 300 ms, so delays don't add up.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * n));
            // The sample index runs on across blocks (block 2 starts at 3200), which keeps the
            // sine continuous at the seams.
            for (int32_t i = 0; i < kBlockFrames; ++i)
                pcm[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 440.0 * (n * kBlockFrames + i) / kRate));
            TMemoryStream block;
            block.Write(pcm.data(), static_cast<int64_t>(pcm.size() * sizeof(int16_t)));
            int32_t size = static_cast<int32_t>(block.Size()), rate = kRate, channels = 1;
            TZkBitsPerSample bits = zkbps16;
            tone.OutputSound(&block, size, TGUID{}, rate, bits, channels);
        }
    });
    // The last block is handed over at about 900 ms and lasts 100 ms; waiting 1500 ms leaves time
    // for buffered sound, while this thread handles messages.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 * kBlocks + 500);
    while (std::chrono::steady_clock::now() < until) Application()->HandleMessage(10);
    // The thread uses tone by reference, so it must end before tone is detached and destroyed.
    feeder.join();
    if (recording) player.Stop();

    TZkMBitmap frame;
    meter.DrawAudioViewerImg(frame);
    TPngImage png;
    png.Assign(frame.GetBitmap());
    png.SaveToFile(meterFile);
    uint64_t played = 0;
    for (const TVirtualOutputStream& s : TVirtualOutput::Streams()) played += s.Samples.size();
    // Clamped because the values are unsigned: if old streams were dropped, 400 now against 1000
    // before gives 0 instead of wrapping.
    played -= std::min(played, playedBefore);
    tone.SetAudioOutput(nullptr);
    meter.SetAudioOutput(nullptr);
    player.SetActive(false);

    std::error_code ec;
    // With ec a missing file sets an error instead of throwing; without recording ec stays clear.
    const auto bytes = recording ? std::filesystem::file_size(file, ec) : 0;
    if (errors.load() != 0 || played == 0 || ec) {
        std::fprintf(stderr, "audio player: playing the tone failed (%llu bytes played)\n",
                     static_cast<unsigned long long>(played));
        return false;
    }
    // Bytes become seconds at two bytes a sample: 32000 / 2 / 16000 = 1.00 s.
    std::printf("audio player: played %.2f s of tone on the virtual output, meter at level %d (%s)",
                played / 2.0 / kRate, meter.Level(), meterFile.c_str());
    if (recording) std::printf(", recorded into %s (%lld bytes)", file.c_str(), static_cast<long long>(bytes));
    else std::printf(", not recorded: FFmpeg libraries not found");
    std::printf("\n");
    return true;
}

}  // namespace demo
