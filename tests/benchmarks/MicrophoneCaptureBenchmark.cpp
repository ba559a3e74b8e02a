// CPU of the microphone's capture path for one 48 kHz stereo 16-bit stream handed to three
// consumers (a recorder, a sender and an audio output), beside arecord writing the same loopback
// stream to /dev/null. Needs the kernel test machine's loopback card:
//   scripts/vm-test.sh build/default/tests/bench_MicrophoneCaptureBenchmark
// Elsewhere each benchmark reports an error. The machine's software CPU makes the absolute
// figures large and their level varies from boot to boot; the ratio of the two is what to read,
// and BM_MicrophoneBesideArecord48kStereo measures both in one run and reports it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "audio/MZkMicrophone.h"
#include "platform/vcl/Forms.h"
#include "platform/winmm/WaveDevices.h"
#include "support/AudioConsumers.h"
#include "support/CommandOutput.h"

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

// What one capture cost: CPU seconds (user and system), wall seconds, blocks delivered.
struct TCaptureCost {
    double Cpu = 0, Wall = 0;
    int32_t Blocks = 0;
    std::string Error;  // why it did not run ("" when it did)
    double Percent() const { return 100.0 * Cpu / Wall; }
};

// Runs the main loop until Done or TimeoutMs. Capture needs nothing of the main thread but
// its error messages, so the loop waits in slices of 50 ms: a test's 5 ms slices would add
// two hundred wake-ups a second of the waiting program to what is measured.
void WaitMainLoop(const std::function<bool()>& Done, int TimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done() && std::chrono::steady_clock::now() < deadline) Application()->HandleMessage(50);
}

// The microphone capturing kSeconds of the loopback for every kind of consumer.
TCaptureCost MicrophoneCapture(int32_t Device) {
    TCaptureCost cost;
    TZkMicrophone mic;
    test::TAllAudioConsumers consumers;
    mic.SetAudioInputDeviceIndex(Device);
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
        cost.Error = "capture did not start: " + mic.LastDeviceError();
        consumers.Detach(mic);
        return cost;
    }
    const size_t wanted = static_cast<size_t>(48000 * kSeconds) * 4;
    WaitMainLoop([&] { return consumers.recorder.Intake.Size() >= wanted; }, 60000);
    cost.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    consumers.Detach(mic);
    cost.Cpu = ProcessCpuSeconds() - cpu0;
    cost.Blocks = consumers.recorder.Intake.Blocks();
    if (consumers.recorder.Intake.Size() < wanted) cost.Error = "capture delivered too little within 60 s";
    return cost;
}

// arecord writing the same stream to /dev/null for kSeconds: its own CPU, from bash's time.
TCaptureCost ArecordCapture() {
    TCaptureCost cost;
    const std::string out = test::CommandOutput(
        "bash -c 'TIMEFORMAT=\"%U %S %R\"; { time arecord -q -D hw:Loopback,1,0 -f S16_LE -r 48000 -c 2 -d 2 "
        "/dev/null ; } 2>&1'");
    std::istringstream in(out.substr(out.find_last_of('\n', out.size() - 2) + 1));
    double user = 0, sys = 0;
    in >> user >> sys >> cost.Wall;
    cost.Cpu = user + sys;
    if (cost.Wall <= 0) cost.Error = "arecord did not run: " + out;
    return cost;
}

// The loopback's capture device, or -1 with the row marked as not run.
int32_t LoopbackOrSkip(benchmark::State& State) {
    const int32_t device = HaveLoopback() ? LoopbackCapture() : -1;
    if (device < 0) State.SkipWithError("no ALSA Loopback card: run this program in the kernel test machine");
    return device;
}

void BM_MicrophoneCapture48kStereo(benchmark::State& State) {
    const int32_t device = LoopbackOrSkip(State);
    if (device < 0) return;
    Player player;
    for (auto _ : State) {
        const TCaptureCost mic = MicrophoneCapture(device);
        if (!mic.Error.empty()) {
            State.SkipWithError(mic.Error.c_str());
            return;
        }
        State.SetIterationTime(mic.Wall);
        State.counters["cpu_percent"] = mic.Percent();
        State.counters["blocks"] = mic.Blocks;
    }
}
BENCHMARK(BM_MicrophoneCapture48kStereo)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ArecordToDevNull48kStereo(benchmark::State& State) {
    if (LoopbackOrSkip(State) < 0) return;
    Player player;
    for (auto _ : State) {
        const TCaptureCost arecord = ArecordCapture();
        if (!arecord.Error.empty()) {
            State.SkipWithError(arecord.Error.c_str());
            return;
        }
        State.SetIterationTime(arecord.Wall);
        State.counters["cpu_percent"] = arecord.Percent();
    }
}
BENCHMARK(BM_ArecordToDevNull48kStereo)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Both, one after the other from the same player in the same run (one capture device cannot
// be opened twice), and the ratio of their CPU shares: the figure to hold against the anchor.
void BM_MicrophoneBesideArecord48kStereo(benchmark::State& State) {
    const int32_t device = LoopbackOrSkip(State);
    if (device < 0) return;
    Player player;
    for (auto _ : State) {
        const TCaptureCost mic = MicrophoneCapture(device);
        const TCaptureCost arecord = ArecordCapture();
        if (!mic.Error.empty() || !arecord.Error.empty()) {
            State.SkipWithError((mic.Error.empty() ? arecord.Error : mic.Error).c_str());
            return;
        }
        State.SetIterationTime(mic.Wall + arecord.Wall);
        State.counters["mic_cpu_percent"] = mic.Percent();
        State.counters["arecord_cpu_percent"] = arecord.Percent();
        State.counters["mic_to_arecord"] = mic.Percent() / arecord.Percent();
        State.counters["blocks"] = mic.Blocks;
    }
}
BENCHMARK(BM_MicrophoneBesideArecord48kStereo)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbusta
