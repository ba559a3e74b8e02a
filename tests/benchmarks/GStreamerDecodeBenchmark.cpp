// Decoding of a 1920 x 1080 H.264 clip (made by ffmpeg at start-up) by the GStreamer worker into
// frames, next to gst-launch-1.0 running the same launch description with a fakesink in place
// of the worker's application sink, each without and with a queue before the sink. Both
// report frames per second ("fps").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engines/MZkGSTObject.h"
#include "engines/MZkGStreamer.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/vcl/Thread.h"

namespace orbusta {
namespace {

constexpr int kFrames = 100;

struct TClip {
    std::filesystem::path Dir;
    std::string Path;

    TClip() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orbusta-gstbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        Dir = pattern;
        Path = (Dir / "clip_h264.mp4").string();
        const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                                 std::to_string(kFrames) + " -c:v libx264 -pix_fmt yuv420p -preset fast " + Path;
        if (std::system(make.c_str()) != 0) Path.clear();
    }
    ~TClip() {
        std::error_code ec;
        if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
    }
};

TClip& Clip() {
    static TClip clip;
    return clip;
}

// The worker's description of the clip, with or without a queue before the sink.
std::string Description(bool Queue) {
    TZkMGstreamer worker(true, nullptr);
    worker.FUseQueue = Queue;
    worker.SetSourceDevice(zkgdsFile);
    worker.SourceVideoFormat.VideoType = zkgfMP4_H264;
    worker.SetSourceName(Clip().Path);
    return worker.LaunchDescription();
}

void WorkerDecode(benchmark::State& State) {
    if (Clip().Path.empty() || !IsSupportedGStreamer()) {
        State.SkipWithError("no clip or no GStreamer");
        return;
    }
    int64_t frames = 0;
    for (auto _ : State) {
        auto worker = std::make_unique<TZkMGstreamer>(true, nullptr);
        std::atomic<int64_t> seen{0};
        std::atomic<bool> ended{false};
        worker->FOnNewImage = [&](TObject*, TZkMBitmap* Img) {
            benchmark::DoNotOptimize(Img->Data());
            ++seen;
        };
        worker->FDoneVideoStream = [&](TObject*, int32_t) { ended = true; };
        worker->FUseQueue = State.range(0) != 0;
        worker->SetSourceDevice(zkgdsFile);
        worker->SourceVideoFormat.VideoType = zkgfMP4_H264;
        worker->SetSourceName(Clip().Path);
        StartThread(worker.get());
        worker->PlayVideoStream();
        for (int i = 0; i < 60000 && !ended.load(); ++i) CheckSynchronize(1);
        worker->StopAndWaitFor(true);
        worker->WaitFinish(worker, 500, true);
        worker->WaitFor();
        frames += seen.load();
    }
    State.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void GstLaunchDecode(benchmark::State& State) {
    if (Clip().Path.empty()) {
        State.SkipWithError("no clip");
        return;
    }
    std::string d = Description(State.range(0) != 0);
    const std::string sink = "appsink name=mysink sync=false";
    d.replace(d.find(sink), sink.size(), "fakesink");
    const std::string command = "gst-launch-1.0 -q " + d + " >/dev/null 2>&1";
    int64_t frames = 0;
    for (auto _ : State) {
        if (std::system(command.c_str()) != 0) {
            State.SkipWithError("gst-launch-1.0 failed");
            return;
        }
        frames += kFrames;
    }
    State.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Argument: a queue before the sink (FUseQueue), so that the frame copy runs beside the decoder.
BENCHMARK(WorkerDecode)->Arg(0)->Arg(1)->ArgName("queue")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GstLaunchDecode)->Arg(0)->Arg(1)->ArgName("queue")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbusta
