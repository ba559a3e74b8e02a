// The CPU time that stream copy adds to a play of a 1920 x 1080 H.264 clip (made by ffmpeg at
// start-up), next to the CPU time of ffmpeg's own copy of the clip into the same container
// ("ffmpeg -i clip -c copy out.mp4"), in one run. Counters per play, in milliseconds:
//   remux_ms        CPU time the media object's playing thread spent on the output (open,
//                   packet copies, trailer), measured on that thread around those calls (the
//                   whole process's difference between plays with and without the copy is
//                   smaller than the decoding's own spread from play to play)
//   ffmpeg_ms       ffmpeg's CPU time for the copy, start-up and reading included
//   ffmpeg_null_ms  ffmpeg's CPU time for the same read into the null muxer, for scale
//   ratio           remux_ms / ffmpeg_ms (the goal: at most 1.0)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"

namespace orbusta {
namespace {

constexpr int kFrames = 250;

struct TClip {
    std::filesystem::path Dir;
    std::string Path;

    TClip() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orbusta-remuxbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        Dir = pattern;
        Path = (Dir / "clip.mp4").string();
        std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                           std::to_string(kFrames) + " -c:v libx264 -pix_fmt yuv420p -preset veryfast -g 50 " + Path;
        if (std::system(make.c_str()) != 0) Path.clear();
    }
    ~TClip() {
        std::error_code ec;
        if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
    }
    std::string Out(const char* Name) const { return (Dir / Name).string(); }
};

const TClip& Clip() {
    static TClip clip;
    return clip;
}

double CpuMs(int Who) {
    rusage u{};
    ::getrusage(Who, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// One unpaced play ("file:" is not a file name, so frames are not paced); the remux CPU time.
double Play(const std::string& Clip, const std::string& Target) {
    TZkMFFMPEG media(nullptr);
    media.NoDelay = true;
    media.OnNewImage = [](TObject*, TZkMBitmap* Img, double) {
        benchmark::DoNotOptimize(Img);
        return true;
    };
    media.Remuxing = !Target.empty();
    media.RemuxFileName = Target;
    media.PlayVideo("file:" + Clip);
    return static_cast<double>(media.RemuxCpuNs()) / 1e6;
}

// ffmpeg's CPU time for one command, or a negative value when it failed.
double CommandCpuMs(const std::string& Command) {
    double before = CpuMs(RUSAGE_CHILDREN);
    if (std::system(Command.c_str()) != 0) return -1;
    return CpuMs(RUSAGE_CHILDREN) - before;
}

void RemuxBesideFFmpegCopy(benchmark::State& State) {
    const TClip& clip = Clip();
    if (clip.Path.empty() || !IsSupportedFFmpeg()) {
        State.SkipWithError("no clip or no FFmpeg");
        return;
    }
    const std::string copy = "ffmpeg -nostdin -v error -y -i " + clip.Path + " -c copy " + clip.Out("ffmpeg.mp4");
    const std::string null = "ffmpeg -nostdin -v error -y -i " + clip.Path + " -c copy -f null -";
    double remux = 0, ffmpeg = 0, ffmpegNull = 0;
    int64_t plays = 0;
    for (auto _ : State) {
        remux += Play(clip.Path, clip.Out("ours.mp4"));
        double c = CommandCpuMs(copy), n = CommandCpuMs(null);
        if (c < 0 || n < 0) {
            State.SkipWithError("ffmpeg failed");
            return;
        }
        ffmpeg += c;
        ffmpegNull += n;
        ++plays;
    }
    const double p = static_cast<double>(plays);
    State.counters["remux_ms"] = remux / p;
    State.counters["ffmpeg_ms"] = ffmpeg / p;
    State.counters["ffmpeg_null_ms"] = ffmpegNull / p;
    State.counters["ratio"] = ffmpeg > 0 ? remux / ffmpeg : 0;
}

BENCHMARK(RemuxBesideFFmpegCopy)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbusta
