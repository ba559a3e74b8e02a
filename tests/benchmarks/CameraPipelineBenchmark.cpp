// Throughput of the camera's pipeline (intake, decoder, draw stage) on a 1920 x 1080 MJPEG clip
// made by FFmpeg, next to two references on the same frames: a direct TurboJPEG decode loop with
// the camera's decoder settings (fast DCT, no fancy upsampling) and FFmpeg's own single-threaded
// decode to BGRA. Each runs on a 4:2:0 clip (what cameras send; argument 420) and a 4:4:4 one
// (argument 444) and reports frames per second ("fps") and the CPU time of the whole process
// per frame in milliseconds ("cpu_ms"), every thread of the pipeline included.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

#include "camera/MZkCamera.h"
#include "engines/MZkCamRecorder.h"
#include "platform/vcl/Thread.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& FileName) {
    std::ifstream in(FileName, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The clip and its frames, made once per run in a folder of their own.
struct TClip {
    test::TTempFolder Folder{"orbusta-bench-"};
    std::filesystem::path Dir{Folder.Path()};
    std::string File;
    Bytes Clip;
    std::vector<Bytes> Frames;

    explicit TClip(int Subsampling) {
        File = (Dir / "clip.mjpg").string();
        const std::string make = "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=1920x1080:rate=25 "
                                 "-t 4 -q:v 3 -pix_fmt " + std::string(Subsampling == 420 ? "yuvj420p" : "yuvj444p") +
                                 " -f mjpeg " + File;
        const std::string split = "ffmpeg -nostdin -y -loglevel error -f mjpeg -i " + File +
                                  " -c copy -f image2 " + (Dir / "f%04d.jpg").string();
        if (std::system(make.c_str()) != 0 || std::system(split.c_str()) != 0) return;
        Clip = ReadBytes(File);
        for (int i = 1; i < 100000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04d.jpg", i);
            if (!std::filesystem::exists(Dir / name)) break;
            Frames.push_back(ReadBytes((Dir / name).string()));
        }
    }
    bool Ok() const { return !Clip.empty() && !Frames.empty(); }
};

TClip& Clip(int Subsampling) {
    static TClip yuv420(420), yuv444(444);
    return Subsampling == 420 ? yuv420 : yuv444;
}

// CPU time of every thread of this process so far, in milliseconds.
double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The fps and cpu_ms counters of a run that decoded Frames frames per iteration.
void SetCounters(benchmark::State& State, int64_t Frames, double CpuStartMs) {
    const double decoded = static_cast<double>(Frames * State.iterations());
    State.counters["fps"] = benchmark::Counter(decoded, benchmark::Counter::kIsRate);
    State.counters["cpu_ms"] = decoded > 0 ? (ProcessCpuMs() - CpuStartMs) / decoded : 0;
}

// A consumer that only counts.
class TCountingRecorder : public TZkCamRecorder {
public:
    void RecorderGetImage(TObject*, TZkMBitmap*, const TGUID&, uint16_t) override { Count.fetch_add(1); }
    std::atomic<int64_t> Count{0};
};

void BM_CameraPipeline(benchmark::State& State) {
    TClip& clip = Clip(static_cast<int>(State.range(0)));
    if (!clip.Ok()) {
        State.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    TCountingRecorder recorder;
    auto camera = std::make_unique<TZkCamera>();
    camera->SetFramePerSec(100000);  // no pacing: as fast as the stages go
    camera->RegisterCamRecorder(&recorder);
    camera->PlayVideoStream();
    TZkGetData& intake = *camera->GetDataThread();
    constexpr size_t kChunk = 64 * 1024;
    const int64_t frames = static_cast<int64_t>(clip.Frames.size());
    const double cpuStart = ProcessCpuMs();
    for (auto _ : State) {
        const int64_t target = recorder.Count.load() + frames;
        intake.SetFileMode(true);
        for (size_t at = 0; at < clip.Clip.size(); at += kChunk) {
            intake.CopyFromBuffer(clip.Clip.data() + at, static_cast<int64_t>(std::min(kChunk, clip.Clip.size() - at)));
            while (intake.IsCheckData()) CheckSynchronize(1);
        }
        intake.SetFileMode(false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (recorder.Count.load() < target && std::chrono::steady_clock::now() < deadline) CheckSynchronize(1);
        if (recorder.Count.load() < target) {
            State.SkipWithError("the pipeline lost frames");
            break;
        }
    }
    SetCounters(State, frames, cpuStart);
    camera.reset();
}
BENCHMARK(BM_CameraPipeline)->Arg(420)->Arg(444)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurboJpegDirect(benchmark::State& State) {
    TClip& clip = Clip(static_cast<int>(State.range(0)));
    if (!clip.Ok()) {
        State.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    tjhandle handle = tjInitDecompress();
    std::vector<uint8_t> pixels(size_t{1920} * 1080 * 4);
    const double cpuStart = ProcessCpuMs();
    for (auto _ : State) {
        for (const Bytes& f : clip.Frames) {
            int width = 0, height = 0, subsampling = 0, colorspace = 0;
            tjDecompressHeader3(handle, f.data(), static_cast<unsigned long>(f.size()), &width, &height,
                                &subsampling, &colorspace);
            pixels.resize(size_t(width) * height * 4);
            tjDecompress2(handle, f.data(), static_cast<unsigned long>(f.size()), pixels.data(), width, 0, height,
                          TJPF_BGRA, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
            benchmark::DoNotOptimize(pixels.data());
        }
    }
    tjDestroy(handle);
    SetCounters(State, static_cast<int64_t>(clip.Frames.size()), cpuStart);
}
BENCHMARK(BM_TurboJpegDirect)->Arg(420)->Arg(444)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FFmpegSingleThread(benchmark::State& State) {
    TClip& clip = Clip(static_cast<int>(State.range(0)));
    if (!clip.Ok()) {
        State.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    const std::string command = "ffmpeg -nostdin -loglevel error -threads 1 -f mjpeg -i " + clip.File +
                                " -pix_fmt bgra -f null - >/dev/null 2>&1";
    for (auto _ : State) {
        if (std::system(command.c_str()) != 0) {
            State.SkipWithError("ffmpeg failed");
            break;
        }
    }
    State.counters["fps"] = benchmark::Counter(static_cast<double>(clip.Frames.size() * State.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FFmpegSingleThread)->Arg(420)->Arg(444)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orbusta
