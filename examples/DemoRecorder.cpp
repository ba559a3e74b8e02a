// Demo step: the camera draws a picture with a sweeping bar and a frame counter strip in
// OnNewImage (worker thread) and shows it to the recorder like to any consumer; a tone thread
// hands 100 ms blocks of PCM to an audio source in real time. The recorder writes both into one
// file at 25 frames a second; the main loop runs meanwhile.
#include "DemoRecorder.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "camera/MZkCamera.h"
#include "engines/MZkCamRecorder.h"
#include "engines/MZkFFmpeg.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/Forms.h"

using namespace orbusta;

namespace demo {

namespace {

constexpr auto kRecordFor = std::chrono::seconds(3);
constexpr int32_t kToneRate = 44100;
constexpr int32_t kToneBlock = kToneRate / 10;

// A dark blue picture with a bright bar that sweeps across it and, along the bottom, the frame
// number in binary (one white box per set bit).
void DrawSweep(TZkMBitmap& Frame, int Number) {
    const int32_t w = Frame.Width(), h = Frame.Height();
    Frame.FillRect(Rect(0, 0, w, h), TColor(0x402010));
    const int32_t x = (Number * 6) % w;
    Frame.FillRect(Rect(x, 0, std::min(w, x + 24), h - 20), clYellow);
    for (int bit = 0; bit < 12; ++bit)
        if (Number & (1 << bit)) Frame.FillRect(Rect(w - (bit + 1) * 18, h - 16, w - bit * 18 - 4, h - 4), clWhite);
}

// One block of a 440 Hz tone, 16-bit mono, continuing from sample Start.
void MakeToneBlock(TMemoryStream& Block, int64_t Start) {
    std::vector<int16_t> pcm(kToneBlock);
    for (int32_t i = 0; i < kToneBlock; ++i)
        pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(Start + i) / kToneRate));
    Block.SetSize(0);
    Block.Write(pcm.data(), static_cast<int64_t>(pcm.size() * sizeof(int16_t)));
}

}  // namespace

bool RecordCameraAndTone(const std::string& OutputDir) {
    if (!IsSupportedFFmpeg()) {
        std::printf("recorder: skipped, FFmpeg libraries not found (%s)\n", libFFMPEG_dynamic_dll_error.c_str());
        return true;
    }
    const std::string file = OutputDir + "/recording.mp4";
    auto camera = std::make_unique<TZkCamera>();
    TZkAudioSource tone;
    auto recorder = std::make_unique<TZkCamRecorder>();
    std::atomic<int> drawn{0};
    std::atomic<int> errors{0};
    camera->SetVideoResolution(zk320_240);
    camera->OnNewImage = [&](TObject*, TZkMBitmap* Img) { DrawSweep(*Img, drawn.fetch_add(1)); };
    camera->SetDeviceType(zkdtUserData);
    recorder->SetVideoWidth(320);
    recorder->SetVideoHeight(240);
    recorder->SetOutputFileName(file);
    recorder->SetVideoSource(camera.get());
    recorder->SetAudioSource(&tone);
    recorder->OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string& Text, bool&) {
        std::fprintf(stderr, "recorder: error %d: %s\n", Code, Text.c_str());
        errors.fetch_add(1);
    };

    camera->PlayVideoStream();
    recorder->SetActive(true);
    std::atomic<bool> stop{false};
    std::thread toneThread([&] {
        TMemoryStream block;
        const auto start = std::chrono::steady_clock::now();
        for (int64_t n = 0; !stop.load(); ++n) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * n));
            MakeToneBlock(block, n * kToneBlock);
            int32_t size = static_cast<int32_t>(block.Size()), rate = kToneRate, channels = 1;
            TZkBitsPerSample bits = zkbps16;
            tone.OutputSound(&block, size, TGUID{}, rate, bits, channels);
        }
    });
    const auto until = std::chrono::steady_clock::now() + kRecordFor;
    while (std::chrono::steady_clock::now() < until) Application()->HandleMessage(10);
    const bool recorded = recorder->IsRecording();
    recorder->SetActive(false);
    stop.store(true);
    toneThread.join();
    camera->Abort();
    const int64_t frames = recorder->LastVideoFrames();
    const int64_t samples = recorder->LastAudioSamples();
    recorder.reset();
    camera.reset();

    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file, ec);
    if (!recorded || errors.load() != 0 || frames == 0 || samples == 0 || ec) {
        std::fprintf(stderr, "recorder: recording failed (%lld frames, %lld samples)\n", static_cast<long long>(frames),
                     static_cast<long long>(samples));
        return false;
    }
    std::printf(
        "recorder: %lld frames of the %d the camera drew (%.2f s at 25 fps) and %.2f s of tone in %s (%lld bytes)\n",
        static_cast<long long>(frames), drawn.load(), static_cast<double>(frames) / 25.0,
        static_cast<double>(samples) / kToneRate, file.c_str(), static_cast<long long>(bytes));
    return true;
}

}  // namespace demo
