// Recording 1080p at 25 fps with H.264 at the recorder's defaults (libx264, 800 kbit/s, picture
// groups of 12, YUV 4:2:0 scaled from BGRA): the media object encoding as fast as it can, FFmpeg's
// own command-line tool encoding the same frames with the same settings from a raw file, and the
// encode thread recording in real time with the CPU it takes.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFMpegThreads.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "foundation/imaging/MZkBitmap.h"
#include "support/BenchmarkFrames.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

constexpr int kWidth = 1920, kHeight = 1080, kDistinct = 25, kLoops = 4;
constexpr int kFrames = kDistinct * kLoops;

const std::vector<TZkMBitmap>& Frames() {
    static const std::vector<TZkMBitmap> frames = [] {
        std::vector<TZkMBitmap> out(kDistinct);
        for (int i = 0; i < kDistinct; ++i) test::FillTestPicture(out[i], kWidth, kHeight, 1234u + i, 26);
        return out;
    }();
    return frames;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ChildrenCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds summed over the runs of a benchmark.
struct TTimes {
    double Wall = 0, Cpu = 0;
    // Runs Body once and adds its times (CPU from CpuClock); false when Body failed.
    template <class TBody>
    bool Add(double (*CpuClock)(), TBody&& Body) {
        const double cpu0 = CpuClock();
        const auto t0 = std::chrono::steady_clock::now();
        if (!Body()) return false;
        Wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        Cpu += CpuClock() - cpu0;
        return true;
    }
    // Frames encoded per second of wall time, and the cores busy meanwhile.
    void Report(benchmark::State& State, int64_t Frames) const {
        State.counters["fps"] = static_cast<double>(Frames) / Wall;
        State.counters["cpu_cores"] = Cpu / Wall;
    }
};

void CopyInto(AVFrame* Frame, const TZkMBitmap& Source) {
    for (int y = 0; y < kHeight; ++y)
        std::memcpy(Frame->data[0] + static_cast<ptrdiff_t>(y) * Frame->linesize[0], Source.ScanLine(y),
                    static_cast<size_t>(kWidth) * 4);
}

// The recorder's settings for a 1080p25 video-only recording.
void RecorderDefaults(TZkMFFMPEG& Ff) {
    Ff.OutVideoWidth = kWidth;
    Ff.OutVideoHeight = kHeight;
    Ff.OutVideoFramePerSec = 25;
    Ff.OutVideoBitrate = 800000;
    Ff.OutGoPSize = 12;
    Ff.UseAudio = false;
}

void BM_MediaObjectH264_1080p(benchmark::State& State) {
    if (!IsSupportedFFmpeg()) {
        State.SkipWithError("FFmpeg libraries not found");
        return;
    }
    test::TTempFolder dir("orbusta-recbench-");
    const auto& frames = Frames();
    TTimes times;
    for (auto _ : State) {
        TZkMFFMPEG ff(nullptr);
        RecorderDefaults(ff);
        int next = 0;
        ff.OnNextVideoFrame = [&](AVFrame* Frame) { CopyInto(Frame, frames[next++ % kDistinct]); };
        const bool ok = times.Add(&ProcessCpuSeconds, [&] {
            if (!ff.VideoEncodeFile(dir.Path() + "/inprocess.mp4")) return false;
            for (int i = 0; i < kFrames; ++i) ff.EncodeVideoFrameAndAudio();
            ff.VideoEncodeDeinit();
            return true;
        });
        if (!ok) {
            State.SkipWithError("could not open the output");
            return;
        }
    }
    times.Report(State, kFrames * State.iterations());
}
BENCHMARK(BM_MediaObjectH264_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FFmpegToolH264_1080p(benchmark::State& State) {
    test::TTempFolder dir("orbusta-recbench-");
    const std::string raw = dir.Path() + "/frames.bgra";
    {
        std::ofstream out(raw, std::ios::binary);
        for (const auto& f : Frames())
            out.write(reinterpret_cast<const char*>(f.Data()), static_cast<std::streamsize>(f.GetSize()));
    }
    // The same frames, the same encoder and settings; the tool reads the raw file kLoops times.
    const std::string command =
        "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 25 -stream_loop " +
        std::to_string(kLoops - 1) + " -i '" + raw + "' -c:v libx264 -b:v 800k -g 12 -pix_fmt yuv420p -f mp4 '" +
        dir.Path() + "/tool.mp4'";
    TTimes times;
    for (auto _ : State) {
        if (!times.Add(&ChildrenCpuSeconds, [&] { return std::system(command.c_str()) == 0; })) {
            State.SkipWithError("ffmpeg failed");
            return;
        }
    }
    times.Report(State, kFrames * State.iterations());
}
BENCHMARK(BM_FFmpegToolH264_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The encode thread recording a 1080p source that delivers 25 frames a second for four seconds.
void BM_EncodeThreadRealTime_1080p25(benchmark::State& State) {
    if (!IsSupportedFFmpeg()) {
        State.SkipWithError("FFmpeg libraries not found");
        return;
    }
    test::TTempFolder dir("orbusta-recbench-");
    const auto& frames = Frames();
    double cpu = 0, wall = 0;
    int64_t steps = 0, dropped = 0;
    for (auto _ : State) {
        auto encode = std::make_unique<TZkFFMpegEncode>(nullptr, dir.Path() + "/realtime.mp4", 25);
        RecorderDefaults(*encode->FFMpeg);
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        encode->Run();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * i));
            encode->AddFrame(frames[i % kDistinct]);
        }
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(4000));
        steps += encode->StepsEncoded();
        dropped += encode->FramesDropped();
        encode->StopMedia();
        ZkMFreeThread(encode);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += ProcessCpuSeconds() - cpu0;
    }
    State.counters["encoded_fps"] = static_cast<double>(steps) / (4.0 * static_cast<double>(State.iterations()));
    State.counters["dropped"] = static_cast<double>(dropped);
    State.counters["cpu_cores"] = cpu / wall;
}
BENCHMARK(BM_EncodeThreadRealTime_1080p25)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace orbusta
