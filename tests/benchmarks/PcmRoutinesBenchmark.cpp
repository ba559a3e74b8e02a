// Throughput of the PCM routines in samples per second, on the blocks the microphone treats:
// 16-bit blocks of 4800 frames (100 ms at 48 kHz, the denoiser's block size) mono and stereo,
// and the power-of-two block of the same duration that the spectral routines work on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "foundation/audio/MZkAudioFuncs.h"

namespace orbusta {
namespace {

TMemoryStream Tone16(int32_t Samples) {
    TMemoryStream s;
    s.SetSize(2 * static_cast<int64_t>(Samples));
    auto* p = reinterpret_cast<int16_t*>(s.Memory());
    for (int32_t i = 0; i < Samples; ++i)
        p[i] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0)));
    return s;
}

void Rate(benchmark::State& State, int64_t SamplesPerIteration) {
    State.SetItemsProcessed(State.iterations() * SamplesPerIteration);
}

// Arg: samples per block (frames x channels).
void BM_SoundLevelS16(benchmark::State& State) {
    TMemoryStream s = Tone16(static_cast<int32_t>(State.range(0)));
    for (auto _ : State)
        benchmark::DoNotOptimize(
            GetSoundLevel_S16(reinterpret_cast<const int16_t*>(s.Memory()), static_cast<int32_t>(State.range(0))));
    Rate(State, State.range(0));
}
BENCHMARK(BM_SoundLevelS16)->Arg(4800)->Arg(9600);

void BM_Silence(benchmark::State& State) {
    TMemoryStream s = Tone16(static_cast<int32_t>(State.range(0)));
    for (auto _ : State) benchmark::DoNotOptimize(Silence(&s, 10, 5, zkbps16, 1, static_cast<int32_t>(s.Size())));
    Rate(State, State.range(0));
}
BENCHMARK(BM_Silence)->Arg(4800)->Arg(9600);

void BM_MulAmplitude(benchmark::State& State) {
    TMemoryStream s = Tone16(static_cast<int32_t>(State.range(0)));
    for (auto _ : State) {
        MulAmplitude(&s, 2.0, zkbps16, 1, static_cast<int32_t>(s.Size()));  // saturates after a few rounds
        benchmark::ClobberMemory();
    }
    Rate(State, State.range(0));
}
BENCHMARK(BM_MulAmplitude)->Arg(4800)->Arg(9600);

// Args: samples, channels.
void BM_NoiseReduction(benchmark::State& State) {
    const TMemoryStream source = Tone16(static_cast<int32_t>(State.range(0)));
    TMemoryStream s;
    for (auto _ : State) {
        State.PauseTiming();
        s.SetSize(0);
        s.WriteBuffer(const_cast<TMemoryStream&>(source).Memory(), const_cast<TMemoryStream&>(source).Size());
        State.ResumeTiming();
        NoiseReduction(&s, zkbps16, static_cast<int32_t>(State.range(1)), 48000, 20, static_cast<int32_t>(s.Size()));
    }
    Rate(State, State.range(0));
}
BENCHMARK(BM_NoiseReduction)->Args({4800, 1})->Args({9600, 2})->Args({4096, 1})->Args({8192, 2});

void BM_VoiceChange(benchmark::State& State) {
    TMemoryStream s = Tone16(static_cast<int32_t>(State.range(0)));
    for (auto _ : State) VoiceChange(&s, 30, zkbps16, 1, static_cast<int32_t>(s.Size()));
    Rate(State, State.range(0));
}
BENCHMARK(BM_VoiceChange)->Arg(4096)->Arg(4800);

void BM_FloatRoundTrip(benchmark::State& State) {
    TMemoryStream s = Tone16(480);
    std::vector<float> f(480);
    auto* p = reinterpret_cast<int16_t*>(s.Memory());
    for (auto _ : State) {
        ConvertS16ToFloat_S16Range(p, f.data(), 0, 480, 1);
        ConvertFloatToS16_S16Range(f.data(), p, 0, 480, 1);
        benchmark::ClobberMemory();
    }
    Rate(State, 480);
}
BENCHMARK(BM_FloatRoundTrip);

}  // namespace
}  // namespace orbusta
