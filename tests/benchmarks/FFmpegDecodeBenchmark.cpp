// Decoding of a 1920 x 1080 H.264 clip and a 1920 x 1080 MJPEG clip (both made by ffmpeg at
// start-up) into BGRA frames through the media object, next to ffmpeg's own command line
// ("ffmpeg -threads N -i clip -pix_fmt bgra -f null -") with the same thread count, for N = 1
// and 4. Each reports frames per second ("fps"); the media object also its pixel copies per
// frame ("copies").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"

namespace orbusta {
namespace {

constexpr int kFrames = 100;

// The two clips, made once per run in a folder of their own.
struct TClips {
    std::filesystem::path Dir;
    std::string H264, MJPEG;

    TClips() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orbusta-ffbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        Dir = pattern;
        H264 = (Dir / "clip_h264.mp4").string();
        MJPEG = (Dir / "clip_mjpeg.avi").string();
        const std::string source =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
            std::to_string(kFrames);
        if (std::system((source + " -c:v libx264 -pix_fmt yuv420p -preset fast " + H264).c_str()) != 0) H264.clear();
        if (std::system((source + " -c:v mjpeg -q:v 3 -pix_fmt yuvj420p " + MJPEG).c_str()) != 0) MJPEG.clear();
    }
    ~TClips() {
        std::error_code ec;
        if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
    }
};

TClips& Clips() {
    static TClips clips;
    return clips;
}

const std::string& ClipOf(int Kind) { return Kind == 0 ? Clips().H264 : Clips().MJPEG; }

void MediaObjectDecode(benchmark::State& State) {
    const std::string& clip = ClipOf(static_cast<int>(State.range(0)));
    if (clip.empty() || !IsSupportedFFmpeg()) {
        State.SkipWithError("no clip or no FFmpeg");
        return;
    }
    int64_t frames = 0, copies = 0;
    for (auto _ : State) {
        TZkMFFMPEG media(nullptr);
        media.CountThreads = static_cast<int32_t>(State.range(1));
        media.NoDelay = true;  // "file:" below is not a file name, so frames are not paced
        std::atomic<int64_t> seen{0};
        media.OnNewImage = [&](TObject*, TZkMBitmap* Img, double) {
            benchmark::DoNotOptimize(Img);
            ++seen;
            return true;
        };
        media.PlayVideo("file:" + clip);
        frames += seen.load();
        copies += media.PixelCopies();
    }
    State.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    State.counters["copies"] = frames ? static_cast<double>(copies) / frames : 0;
}

void CommandLineDecode(benchmark::State& State) {
    const std::string& clip = ClipOf(static_cast<int>(State.range(0)));
    if (clip.empty()) {
        State.SkipWithError("no clip");
        return;
    }
    std::string command = "ffmpeg -nostdin -v error -threads " + std::to_string(State.range(1)) + " -i " + clip +
                          " -pix_fmt bgra -f null -";
    int64_t frames = 0;
    for (auto _ : State) {
        if (std::system(command.c_str()) != 0) {
            State.SkipWithError("ffmpeg failed");
            return;
        }
        frames += kFrames;
    }
    State.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Arguments: clip (0 H.264, 1 MJPEG), thread count.
BENCHMARK(MediaObjectDecode)
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->ArgNames({"mjpeg", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CommandLineDecode)
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->ArgNames({"mjpeg", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbusta
