// Time of one motion detection in steady state: a moving square over a still background,
// each frame compared with the previous one. Auto mode works on a copy of at most 320 pixels
// on the longer side, so its cost hardly grows with the camera's resolution; original size
// works on every pixel. Beside it, the plain cost of copying the frame once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkFuncImg.h"

namespace orbusta {
namespace {

// Two frames of W x H: a grey background with a square at two positions.
void MakeFrames(int32_t W, int32_t H, TZkMBitmap& A, TZkMBitmap& B) {
    for (TZkMBitmap* f : {&A, &B}) {
        f->SetSize(W, H);
        f->FillRect(f->ClientRect(), static_cast<TColor>(0x606060));
    }
    const int32_t side = H / 6;
    A.FillRect(Rect(W / 4, H / 3, W / 4 + side, H / 3 + side), clWhite);
    B.FillRect(Rect(W / 4 + side / 4, H / 3, W / 4 + side / 4 + side, H / 3 + side), clWhite);
}

// Args: width, height, mode (0 original size, 1 auto).
void BM_DetectChanges(benchmark::State& State) {
    TZkMBitmap a, b;
    MakeFrames(static_cast<int32_t>(State.range(0)), static_cast<int32_t>(State.range(1)), a, b);
    TZkMotionDetector detector;
    detector.SetChangedAreaProcessingMode(State.range(2) == 0 ? zkcapmOriginalSize : zkcapmAuto);
    TZkMBitmap reference;
    reference.AssignZkMBitmap(a);
    std::unique_ptr<TZkMBitmap> test;
    int64_t regions = 0, frame = 0;
    for (auto _ : State) {
        TZkMBitmap& next = (frame++ % 2 == 0) ? b : a;
        regions += detector.DetectChanges(next, reference, test);
        reference.AssignZkMBitmap(next);
    }
    State.counters["regions_per_frame"] = static_cast<double>(regions) / static_cast<double>(frame);
    State.counters["fps"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DetectChanges)
    ->Args({640, 480, 1})
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 1})
    ->Args({640, 480, 0})
    ->Args({1280, 720, 0})
    ->Unit(benchmark::kMillisecond);

// Args: width, height. The reference copy each detection above also pays for.
void BM_FrameCopy(benchmark::State& State) {
    TZkMBitmap a, b, copy;
    MakeFrames(static_cast<int32_t>(State.range(0)), static_cast<int32_t>(State.range(1)), a, b);
    for (auto _ : State) {
        copy.AssignZkMBitmap(a);
        benchmark::DoNotOptimize(copy.Data());
    }
}
BENCHMARK(BM_FrameCopy)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbusta
