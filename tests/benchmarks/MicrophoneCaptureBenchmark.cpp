// CPU of the microphone's capture path for one 48 kHz stereo 16-bit stream handed to three
// consumers (a recorder, a sender and an audio output), beside arecord writing the same loopback
// stream to /dev/null. Needs the kernel test machine's loopback card:
//   scripts/vm-test.sh build/default/tests/bench_MicrophoneCaptureBenchmark
// Elsewhere each benchmark reports an error. The machine's software CPU makes the absolute
// figures large; the ratio of the two is what to read.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "audio/MZkMicrophone.h"
#include "platform/winmm/WaveDevices.h"
#include "support/AudioConsumers.h"
#include "support/CommandOutput.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

constexpr double kSeconds = 2.0;

bool HaveLoopback() {
    std::ifstream cards("/proc/asound/cards");
    std::stringstream s;
    s << cards.rdbuf();
    return s.str().find("Loopback") != std::string::npos;
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A player feeding the loopback for the whole measurement; ended (only it) afterwards.
struct Player {
    Player() {
        const std::string out = test::CommandOutput(
            "aplay -q -D hw:Loopback,0,0 -t raw -f S16_LE -r 48000 -c 2 -d 30 /dev/urandom >/dev/null 2>&1 & echo $!");
        Pid = out.substr(0, out.find('\n'));
    }
    ~Player() {
        test::CommandOutput("kill " + Pid + " 2>/dev/null; for i in $(seq 100); do kill -0 " + Pid +
                            " 2>/dev/null || break; sleep 0.05; done");
    }
    std::string Pid;
};

int32_t LoopbackCapture() {
    const std::vector<TWaveDeviceCaps> devices = WaveDevices(wdCapture);
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].EndpointId == "hw:CARD=Loopback,DEV=1") return static_cast<int32_t>(i);
    return -1;
}

void BM_MicrophoneCapture48kStereo(benchmark::State& State) {
    const int32_t device = LoopbackCapture();
    if (!HaveLoopback() || device < 0) {
        State.SkipWithError("no ALSA Loopback card: run this program in the kernel test machine");
        return;
    }
    Player player;
    for (auto _ : State) {
        TZkMicrophone mic;
        test::TAllAudioConsumers consumers;
        mic.SetAudioInputDeviceIndex(device);
        mic.SetSamplesPerSec(zksps48000);
        mic.SetBitsPerSample(zkbps16);
        mic.SetChannels(2);
        mic.SetBufferDuration(100);
        mic.SetNoiseReduction(false);
        consumers.Attach(mic);
        const double cpu0 = ProcessCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        mic.SetActive(true);
        if (!mic.Active()) {
            State.SkipWithError(("capture did not start: " + mic.LastDeviceError()).c_str());
            return;
        }
        const size_t wanted = static_cast<size_t>(48000 * kSeconds) * 4;
        test::PumpUntil([&] { return consumers.recorder.Intake.Size() >= wanted; }, 60000);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        consumers.Detach(mic);
        const double cpu = ProcessCpuSeconds() - cpu0;
        State.SetIterationTime(wall);
        State.counters["cpu_percent"] = 100.0 * cpu / wall;
        State.counters["blocks"] = consumers.recorder.Intake.Blocks();
    }
}
BENCHMARK(BM_MicrophoneCapture48kStereo)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ArecordToDevNull48kStereo(benchmark::State& State) {
    if (!HaveLoopback()) {
        State.SkipWithError("no ALSA Loopback card: run this program in the kernel test machine");
        return;
    }
    Player player;
    for (auto _ : State) {
        // bash's time keyword: user and system seconds of arecord alone, then the wall time.
        const std::string out = test::CommandOutput(
            "bash -c 'TIMEFORMAT=\"%U %S %R\"; { time arecord -q -D hw:Loopback,1,0 -f S16_LE -r 48000 -c 2 -d 2 "
            "/dev/null ; } 2>&1'");
        std::istringstream in(out.substr(out.find_last_of('\n', out.size() - 2) + 1));
        double user = 0, sys = 0, wall = 0;
        in >> user >> sys >> wall;
        if (wall <= 0) {
            State.SkipWithError(("arecord did not run: " + out).c_str());
            return;
        }
        State.SetIterationTime(wall);
        State.counters["cpu_percent"] = 100.0 * (user + sys) / wall;
    }
}
BENCHMARK(BM_ArecordToDevNull48kStereo)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbusta
