// Frames per second of the viewer's software paint: a 1920x1080 frame taken in by the view
// and painted into a 1280x720 and a 1920x1080 viewer, at both scale qualities. Each
// iteration is one frame: the intake's copy, the paint's copy and the drawing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/Controls.h"
#include "viewers/MZkCamView.h"

namespace orbusta {
namespace {

constexpr int32_t kFrameWidth = 1920;
constexpr int32_t kFrameHeight = 1080;

// A source that only exists so that the view accepts frames.
class TBenchSource : public TZkVideoSource {
public:
    void Abort() override {}
};

void FillPattern(TZkMBitmap& F) {
    for (int64_t i = 0; i < F.GetLength(); ++i) F.Data()[i] = static_cast<uint32_t>(i * 2654435761u) | 0xFF000000u;
}

// Args: viewer width, height, quality (0 low, 1 normal). The caption is off, so that a
// 1920x1080 viewer shows the frame at its own size (a plain copy).
void BM_ViewerSoftwarePaint(benchmark::State& State) {
    const auto w = static_cast<int32_t>(State.range(0)), h = static_cast<int32_t>(State.range(1));
    TWinControl host;
    host.SetBounds(0, 0, w, h);
    host.HandleNeeded();
    auto view = std::make_unique<TZkCamView>(&host);
    view->SetBounds(0, 0, w, h);
    view->SetShowCaption(false);
    view->SetShowFrameRect(false);
    view->SetFrameScaleQuality(State.range(2) == 0 ? zkmfscLow : zkmfscNormal);
    TBenchSource source;
    view->SetVideoSource(&source);
    TZkMBitmap frame(kFrameWidth, kFrameHeight);
    FillPattern(frame);
    for (auto _ : State) {
        // Locked, the intake posts no repaint message (nothing pumps the loop here) and
        // lets the next frame in; the paint is then asked for directly.
        view->LockUpdates();
        view->ViewerGetImageBMP(&source, &frame, TGUID{}, 0, true);
        view->UnlockUpdates(false);
        view->Repaint();
        benchmark::DoNotOptimize(view->Surface().ScanLine(h / 2));
    }
    State.counters["fps"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
    view->SetVideoSource(nullptr);
}
BENCHMARK(BM_ViewerSoftwarePaint)
    ->ArgNames({"w", "h", "quality"})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orbusta
