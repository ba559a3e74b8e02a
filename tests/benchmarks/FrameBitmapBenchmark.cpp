// Throughput of the frame bitmap's hot paths on full-HD frames, beside a plain memcpy of the
// same bytes: whole-frame copy, same-size rectangle copy, half-size stretch, DIB import.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"

namespace orbusta {
namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
// Widening the first factor makes the whole product 64-bit: 1920 x 1080 x 4 = 8,294,400 bytes for
// a frame of 32-bit pixels.
constexpr int64_t kFrameBytes = int64_t{kWidth} * kHeight * 4;

void FillPattern(TZkMBitmap& F) {
    // The product is formed in 64 bits and cut to its low 32. Index 0 gives 0, 1 gives 2654435761
    // and 2 gives 1013904226. The multiplier is odd, so no two pixels of the frame are equal.
    for (int64_t i = 0; i < F.GetLength(); ++i) F.Data()[i] = static_cast<uint32_t>(i * 2654435761u);
}

void BM_Memcpy(benchmark::State& State) {
    // Both vectors are written in full here, so first-touch page faults stay out of the timed
    // loop.
    std::vector<uint8_t> src(static_cast<size_t>(kFrameBytes), 7), dst(static_cast<size_t>(kFrameBytes));
    for (auto _ : State) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the copy as a dead
        // store.
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(State.iterations() * kFrameBytes);
}
BENCHMARK(BM_Memcpy);

void BM_AssignZkMBitmap(benchmark::State& State) {
    TZkMBitmap src(kWidth, kHeight), dst(kWidth, kHeight);
    FillPattern(src);
    for (auto _ : State) {
        dst.AssignZkMBitmap(src);
        benchmark::DoNotOptimize(dst.Data());
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(State.iterations() * kFrameBytes);
}
BENCHMARK(BM_AssignZkMBitmap);

// The row-by-row path: the whole source into a wider destination.
void BM_CopyRectSameSize(benchmark::State& State) {
    // A destination row holds 1984 pixels against the source's 1920, so the frame cannot be copied
    // as one contiguous block.
    TZkMBitmap src(kWidth, kHeight), dst(kWidth + 64, kHeight);
    FillPattern(src);
    for (auto _ : State) {
        // The target starts at column 32 and ends before 1952, which leaves 32 untouched pixels on
        // each side. Both rectangles measure 1920 x 1080, so nothing is scaled.
        dst.CopyRect(Bounds(32, 0, kWidth, kHeight), src, src.ClientRect());
        benchmark::DoNotOptimize(dst.Data());
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(State.iterations() * kFrameBytes);
}
BENCHMARK(BM_CopyRectSameSize);

// Bytes counted are the source frame's.
void BM_StretchHalf(benchmark::State& State) {
    TZkMBitmap src(kWidth, kHeight), dst(kWidth / 2, kHeight / 2);
    FillPattern(src);
    for (auto _ : State) {
        dst.StretchDraw(dst.ClientRect(), src);
        benchmark::DoNotOptimize(dst.Data());
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(State.iterations() * kFrameBytes);
}
BENCHMARK(BM_StretchHalf);

// Bytes counted are the DIB's.
void BM_AssignFromDIB(benchmark::State& State) {
    const auto bits = static_cast<int32_t>(State.range(0));
    const bool bottomUp = State.range(1) != 0;
    // DIB rows are padded to whole 32-bit units. At 24 bits, 46,080 bits make 1440 units or 5760
    // bytes; at 32 bits a row takes 7680 bytes.
    const int64_t stride = ((int64_t{kWidth} * bits + 31) / 32) * 4;
    std::vector<uint8_t> dib(static_cast<size_t>(stride * kHeight));
    for (size_t i = 0; i < dib.size(); ++i) dib[i] = static_cast<uint8_t>(i * 31);
    TZkMBitmap dst(kWidth, kHeight);
    for (auto _ : State) {
        dst.AssignFromDIB(bits, kWidth, kHeight, dib.data(), static_cast<int64_t>(dib.size()), bottomUp, false);
        benchmark::DoNotOptimize(dst.Data());
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(dib.size()));
}
BENCHMARK(BM_AssignFromDIB)->ArgNames({"bits", "bottomUp"})->Args({24, 1})->Args({32, 0})->Args({32, 1});

}  // namespace
}  // namespace orbusta
