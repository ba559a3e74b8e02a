// Time of one stretched copy between bitmaps, per stretch mode and pixel format pair: a
// full-HD frame shrunk into the viewer's usual 1280x720, and a small frame enlarged into it.
// The 8-bit pair goes through the per-pixel path that formats without row kernels take.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/vcl/BitBlt.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {
namespace {

void FillPattern(TBitmap& B) {
    const int32_t bytes = B.BitsPerPixel() / 8;
    for (int32_t y = 0; y < B.Height(); ++y) {
        uint8_t* row = B.ScanLine(y);
        for (int32_t i = 0; i < B.Width() * bytes; ++i)
            row[i] = static_cast<uint8_t>((static_cast<uint32_t>(y * 7919 + i) * 2654435761u) >> 24);
    }
}

TPixelFormat FormatOf(int64_t Bits) { return Bits == 8 ? pf8bit : Bits == 24 ? pf24bit : pf32bit; }

// Args: source width, height, source bits, destination bits, mode (0 colour on colour, 1 halftone).
void BM_StretchBlt(benchmark::State& State) {
    TBitmap source, dest;
    source.SetPixelFormat(FormatOf(State.range(2)));
    source.SetSize(static_cast<int32_t>(State.range(0)), static_cast<int32_t>(State.range(1)));
    FillPattern(source);
    dest.SetPixelFormat(FormatOf(State.range(3)));
    dest.SetSize(1280, 720);
    const TStretchBltMode mode = State.range(4) == 0 ? COLORONCOLOR : HALFTONE;
    for (auto _ : State) {
        StretchBlt(dest.Canvas(), Rect(0, 0, 1280, 720), source.Canvas(), Rect(0, 0, source.Width(), source.Height()),
                   mode);
        benchmark::DoNotOptimize(dest.ScanLine(360));
    }
    State.counters["fps"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StretchBlt)
    ->ArgNames({"sw", "sh", "from", "to", "halftone"})
    ->Args({1920, 1080, 32, 32, 0})
    ->Args({1920, 1080, 32, 32, 1})
    ->Args({1920, 1080, 24, 32, 1})
    ->Args({1920, 1080, 32, 24, 1})
    ->Args({1920, 1080, 24, 24, 1})
    ->Args({1921, 1081, 32, 32, 1})
    ->Args({640, 360, 32, 32, 0})
    ->Args({640, 360, 32, 32, 1})
    ->Args({1920, 1080, 8, 8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orbusta
