// Playback of received audio on the virtual output, on the real clock:
// - CPU per stream of 1, 8 and 32 streams of 48 kHz stereo 16-bit audio handed over in 100 ms
//   blocks for two seconds (the process's CPU time per second of audio per stream), beside the
//   goal of 0.5 % of a core per stream and, measured in the same run, the cost of only copying
//   the same bytes twice (what a block costs at the least: into its track, into the headers).
// - The latency from a microphone's intake through a sender and a receiver over TCP on
//   127.0.0.1 to the output, beside the figure the schedule gives: block duration + max(
//   AudioLatency - duration, 100 ms) + the audio queued at the device (none on the virtual
//   output, which plays what it is handed at once).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/MZkMicrophone.h"
#include "audio/MZkPlaySound.h"
#include "platform/rtl/Clock.h"
#include "platform/vcl/Forms.h"
#include "platform/winmm/VirtualOutput.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/sender/MZkSender.h"
#include "support/CommandOutput.h"
#include "support/LoopbackSockets.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

constexpr int32_t kRate = 48000, kChannels = 2;
constexpr int32_t kBlockMs = 100;
constexpr int32_t kBlockBytes = kRate / 1000 * kBlockMs * kChannels * 2;
constexpr int kBlocks = 20;  // two seconds
constexpr double kGoalPercentPerStream = 0.5;

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Hands N streams a block each every 100 ms for two seconds and waits until all has played.
double PlaybackCpuPercentPerStream(int N, std::string& Error) {
    TVirtualOutput::Clear();
    TVirtualOutput::SetKeepSamples(false);
    TZkPlaySound sound;
    sound.Items.SetAudioDeviceId(VirtualOutputIndex());
    sound.SetAudioLatency(300);
    std::vector<TGUID> senders(static_cast<size_t>(N));
    for (TGUID& g : senders) g = CreateGUID();
    std::vector<uint8_t> bytes(kBlockBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31);
    TMemoryStream block;
    block.Write(bytes.data(), kBlockBytes);
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kBlocks; ++k) {
        std::this_thread::sleep_until(wall0 + std::chrono::milliseconds(k * kBlockMs));
        for (const TGUID& g : senders)
            sound.PlayAudio(g, 0, block, kBlockBytes, int64_t(k) * kBlockMs, kBlockMs, kRate, zkbps16, kChannels, true,
                            true);
    }
    // Until every stream has played all it got (bounded).
    const int64_t frames = int64_t(kBlocks) * kRate / 1000 * kBlockMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool all = true;
        for (const TGUID& g : senders) all = all && sound.GetPosition(g, 0) >= frames;
        if (all) break;
        if (std::chrono::steady_clock::now() > deadline) {
            Error = "the streams did not play to their end within 10 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    for (const TVirtualOutputStream& s : TVirtualOutput::Streams())
        if (s.Underruns != 0) Error = "a stream had an underrun";
    sound.Items.DeleteAll();
    TVirtualOutput::Clear();
    // CPU per second of audio per stream.
    return 100.0 * cpu / (kBlocks * kBlockMs / 1000.0) / N;
}

// The least any playback does with the same audio: two copies of every block.
double CopyCpuPercentPerStream(int N) {
    std::vector<uint8_t> src(kBlockBytes, 3), track(kBlockBytes), header(kBlockBytes);
    const double cpu0 = ProcessCpuSeconds();
    for (int k = 0; k < kBlocks; ++k)
        for (int s = 0; s < N; ++s) {
            std::memcpy(track.data(), src.data(), track.size());
            benchmark::DoNotOptimize(track.data());
            std::memcpy(header.data(), track.data(), header.size());
            benchmark::DoNotOptimize(header.data());
        }
    return 100.0 * (ProcessCpuSeconds() - cpu0) / (kBlocks * kBlockMs / 1000.0) / N;
}

void BM_PlaybackCpuPerStream48kStereo(benchmark::State& State) {
    const int n = int(State.range(0));
    for (auto _ : State) {
        std::string error;
        const auto t0 = std::chrono::steady_clock::now();
        const double ours = PlaybackCpuPercentPerStream(n, error);
        const double copy = CopyCpuPercentPerStream(n);
        State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!error.empty()) {
            State.SkipWithError(error.c_str());
            return;
        }
        State.counters["cpu_percent_per_stream"] = ours;
        State.counters["goal_percent_per_stream"] = kGoalPercentPerStream;
        State.counters["copy_percent_per_stream"] = copy;
        State.counters["streams"] = n;
    }
}
BENCHMARK(BM_PlaybackCpuPerStream48kStereo)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Microphone (a WAV file) -> sender -> receiver (TCP, 127.0.0.1) -> own playback -> virtual
// output: for every block, the output's device time of its first sample minus the moment a
// live microphone would have taken that sample in (the block's delivery less its duration).
void BM_EndToEndLatency(benchmark::State& State) {
    const uint16_t latency = uint16_t(State.range(0));
    test::TTempFolder folder{"orbusta-latency-"};
    const std::string wav = folder.Path() + "/tone.wav";
    test::CommandOutput("sox -n -r 48000 -b 16 -c 2 '" + wav + "' synth 2 sine 440 vol 0.3");
    for (auto _ : State) {
        TVirtualOutput::Clear();
        const uint16_t port = test::FreeLoopbackPort(SOCK_STREAM);
        TZkCamReceiver receiver;
        receiver.SetProtocol(zkpTCP);
        receiver.SetPort(port);
        receiver.SetAudioLatency(latency);
        receiver.PlaySound().Items.SetAudioDeviceId(VirtualOutputIndex());
        receiver.SetActive(true);
        TZkMicrophone mic;
        mic.SetSourceType(zksstWav);
        mic.SetWavFileName(wav);
        mic.SetBufferDuration(kBlockMs);
        std::mutex lock;
        std::vector<int64_t> intake;  // per block: when its first sample was taken in
        std::vector<int32_t> sizes;
        mic.OnGetAudio = [&](TObject*, TMemoryStream*, int32_t& Size, uint16_t, int64_t&, uint32_t& Duration, int32_t&,
                             TZkBitsPerSample&, int32_t&) {
            std::lock_guard g(lock);
            intake.push_back(TickCountMs() - int64_t(Duration));
            sizes.push_back(Size);
        };
        TZkCamSender sender;
        sender.SetReceiverHost("127.0.0.1");
        sender.SetReceiverPort(port);
        sender.SetProtocol(zkpTCP);
        sender.SetAudioSource(&mic);
        sender.SetActive(true);
        mic.SetActive(true);
        const size_t want = size_t(2 * kRate * kChannels * 2);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto streams = TVirtualOutput::Streams();
            if (!streams.empty() && streams[0].Samples.size() >= want) break;
            Application()->HandleMessage(20);
        }
        mic.SetActive(false);
        sender.SetActive(false);
        sender.SetAudioSource(nullptr);
        const auto streams = TVirtualOutput::Streams();
        if (streams.empty() || streams[0].Runs.empty() || streams[0].Samples.size() < want) {
            State.SkipWithError("the audio did not reach the output within 20 s");
            return;
        }
        const TVirtualOutputStream& s = streams[0];
        std::lock_guard g(lock);
        // Device time of each block's first byte, from the run that holds it.
        double sum = 0, worst = 0;
        uint64_t offset = 0;
        const uint64_t frameBytes = uint64_t(kChannels) * 2;
        for (size_t k = 0; k < intake.size(); ++k) {
            const TVirtualOutputRun* run = nullptr;
            for (const TVirtualOutputRun& r : s.Runs)
                if (offset >= r.Offset && offset < r.Offset + r.Frames * frameBytes) run = &r;
            if (run == nullptr) break;
            const double at = double(run->StartMs) + double((offset - run->Offset) / frameBytes) * 1000.0 / kRate;
            const double l = at - double(intake[k]);
            sum += l;
            worst = std::max(worst, l);
            offset += uint64_t(sizes[k]);
        }
        const double mean = intake.empty() ? 0 : sum / double(intake.size());
        State.SetIterationTime(mean / 1000.0);
        State.counters["latency_ms_mean"] = mean;
        State.counters["latency_ms_max"] = worst;
        State.counters["figure_ms"] = kBlockMs + std::max<int>(latency - kBlockMs, 100) + 0;
        // The headers' length: "within one header of it".
        State.counters["header_ms"] = 1000.0 *
                                      TZkPlayItem::HeaderSize(kRate, zkbps16, kChannels, receiver.BufferDuration()) /
                                      (kRate * 4.0);
        State.counters["underruns"] = s.Underruns;
        State.counters["runs"] = double(s.Runs.size());
        receiver.SetActive(false);
        TVirtualOutput::Clear();
    }
}
BENCHMARK(BM_EndToEndLatency)->Arg(1000)->Arg(300)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbusta
