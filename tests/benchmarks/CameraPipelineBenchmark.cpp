// Throughput of the camera's pipeline (intake, decoder, draw stage) on a 1920 x 1080 MJPEG clip
// made by FFmpeg, next to two references on the same frames: a direct TurboJPEG decode loop with
// the camera's decoder settings (fast DCT, no fancy upsampling) and FFmpeg's own single-threaded
// decode to BGRA. Each runs on a 4:2:0 clip (what cameras send; argument 420) and a 4:4:4 one
// (argument 444) and reports frames per second ("fps") and the CPU time of the whole process
// per frame in milliseconds ("cpu_ms"), every thread of the pipeline included.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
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
        const std::string make =
            "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=1920x1080:rate=25 "
            "-t 4 -q:v 3 -pix_fmt " +
            std::string(Subsampling == 420 ? "yuvj420p" : "yuvj444p") + " -f mjpeg " + File;
        const std::string split = "ffmpeg -nostdin -y -loglevel error -f mjpeg -i " + File + " -c copy -f image2 " +
                                  (Dir / "f%04d.jpg").string();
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

// The clip a benchmark's argument names; null, with the benchmark marked failed, when FFmpeg
// could not make it.
TClip* ClipOf(benchmark::State& State) {
    TClip& clip = Clip(static_cast<int>(State.range(0)));
    if (clip.Ok()) return &clip;
    State.SkipWithError("ffmpeg could not make the clip");
    return nullptr;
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

// A consumer that counts, and wakes a waiter once the count reaches what it waits for.
class TCountingRecorder : public TZkCamRecorder {
public:
    void RecorderGetImage(TObject*, TZkMBitmap*, const TGUID&, uint16_t) override {
        if (Count.fetch_add(1) + 1 < Target.load()) return;
        { std::lock_guard lock(FMutex); }
        FReached.notify_all();
    }
    // Waits on the main thread until Count reaches Value or Deadline passes, running what the
    // camera's threads queue for the main thread meanwhile.
    bool WaitFor(int64_t Value, std::chrono::steady_clock::time_point Deadline) {
        Target.store(Value);
        while (Count.load() < Value && std::chrono::steady_clock::now() < Deadline) {
            CheckSynchronize(0);
            std::unique_lock lock(FMutex);
            FReached.wait_for(lock, std::chrono::milliseconds(20), [&] { return Count.load() >= Value; });
        }
        return Count.load() >= Value;
    }
    std::atomic<int64_t> Count{0};

private:
    std::atomic<int64_t> Target{INT64_MAX};
    std::mutex FMutex;
    std::condition_variable FReached;
};

// A camera fed the clip through its intake, as an application feeding a file would.
class TCameraRun {
public:
    TCameraRun() {
        Camera->SetFramePerSec(100000);  // no pacing: as fast as the stages go
        Camera->RegisterCamRecorder(&Recorder);
        Camera->PlayVideoStream();
    }
    ~TCameraRun() { Camera.reset(); }
    // One pass over the clip; false when the pipeline did not deliver every frame in time.
    bool Pass(const TClip& Clip) {
        constexpr size_t kChunk = 64 * 1024;
        TZkGetData& intake = *Camera->GetDataThread();
        const int64_t target = Recorder.Count.load() + static_cast<int64_t>(Clip.Frames.size());
        intake.SetFileMode(true);
        for (size_t at = 0; at < Clip.Clip.size(); at += kChunk) {
            intake.CopyFromBuffer(Clip.Clip.data() + at, static_cast<int64_t>(std::min(kChunk, Clip.Clip.size() - at)));
            while (intake.IsCheckData()) CheckSynchronize(1);
        }
        intake.SetFileMode(false);
        return Recorder.WaitFor(target, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    }

private:
    TCountingRecorder Recorder;
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
};

void BM_CameraPipeline(benchmark::State& State) {
    TClip* made = ClipOf(State);
    if (made == nullptr) return;
    TClip& clip = *made;
    TCameraRun camera;
    const double cpuStart = ProcessCpuMs();
    for (auto _ : State) {
        if (!camera.Pass(clip)) {
            State.SkipWithError("the pipeline lost frames");
            break;
        }
    }
    SetCounters(State, static_cast<int64_t>(clip.Frames.size()), cpuStart);
}
BENCHMARK(BM_CameraPipeline)->Arg(420)->Arg(444)->Unit(benchmark::kMillisecond)->UseRealTime();

// The direct loop: TurboJPEG with the camera's decoder settings into one frame.
class TDirectRun {
public:
    TDirectRun() : Handle(tjInitDecompress()) {}
    ~TDirectRun() { tjDestroy(Handle); }
    void Pass(const TClip& Clip) {
        for (const Bytes& f : Clip.Frames) {
            int width = 0, height = 0, subsampling = 0, colorspace = 0;
            tjDecompressHeader3(Handle, f.data(), static_cast<unsigned long>(f.size()), &width, &height, &subsampling,
                                &colorspace);
            Pixels.resize(size_t(width) * height * 4);
            tjDecompress2(Handle, f.data(), static_cast<unsigned long>(f.size()), Pixels.data(), width, 0, height,
                          TJPF_BGRA, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
            benchmark::DoNotOptimize(Pixels.data());
        }
    }

private:
    tjhandle Handle;
    std::vector<uint8_t> Pixels = std::vector<uint8_t>(size_t{1920} * 1080 * 4);
};

void BM_TurboJpegDirect(benchmark::State& State) {
    TClip* made = ClipOf(State);
    if (made == nullptr) return;
    TClip& clip = *made;
    TDirectRun direct;
    const double cpuStart = ProcessCpuMs();
    for (auto _ : State) direct.Pass(clip);
    SetCounters(State, static_cast<int64_t>(clip.Frames.size()), cpuStart);
}
BENCHMARK(BM_TurboJpegDirect)->Arg(420)->Arg(444)->Unit(benchmark::kMillisecond)->UseRealTime();

// The camera and the direct loop in turn, one pass of the clip each per iteration (the order
// swapped every iteration), so that both see the same machine: on a shared machine the rate
// drifts by more than the difference between them over the seconds separate runs take.
// "ratio" is the median over iterations of the camera's rate over the direct loop's; the CPU
// time per frame of each ("camera_cpu_ms" counts every thread of the pipeline) goes with it.
void BM_CameraAgainstDirect(benchmark::State& State) {
    TClip* made = ClipOf(State);
    if (made == nullptr) return;
    TClip& clip = *made;
    TCameraRun camera;
    TDirectRun direct;
    using TClock = std::chrono::steady_clock;
    double cameraCpuMs = 0, directCpuMs = 0;
    auto timed = [](auto&& Pass, double& CpuMs) {
        const auto start = TClock::now();
        const double cpuStart = ProcessCpuMs();
        const bool ok = Pass();
        CpuMs += ProcessCpuMs() - cpuStart;
        return ok ? std::chrono::duration<double>(TClock::now() - start).count() : -1.0;
    };
    std::vector<double> ratios;
    double cameraSeconds = 0, directSeconds = 0;
    bool cameraFirst = true;
    for (auto _ : State) {
        double c = 0, d = 0;
        auto runCamera = [&] { c = timed([&] { return camera.Pass(clip); }, cameraCpuMs); };
        auto runDirect = [&] {
            d = timed(
                [&] {
                    direct.Pass(clip);
                    return true;
                },
                directCpuMs);
        };
        if (cameraFirst) {
            runCamera();
            runDirect();
        } else {
            runDirect();
            runCamera();
        }
        cameraFirst = !cameraFirst;
        if (c < 0) {
            State.SkipWithError("the pipeline lost frames");
            break;
        }
        cameraSeconds += c;
        directSeconds += d;
        ratios.push_back(d / c);
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const double frames = static_cast<double>(clip.Frames.size() * ratios.size());
    State.counters["camera_fps"] = frames / cameraSeconds;
    State.counters["direct_fps"] = frames / directSeconds;
    State.counters["ratio"] = ratios[ratios.size() / 2];
    State.counters["camera_cpu_ms"] = cameraCpuMs / frames;
    State.counters["direct_cpu_ms"] = directCpuMs / frames;
}
BENCHMARK(BM_CameraAgainstDirect)->Arg(420)->Arg(444)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_FFmpegSingleThread(benchmark::State& State) {
    TClip* made = ClipOf(State);
    if (made == nullptr) return;
    TClip& clip = *made;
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
