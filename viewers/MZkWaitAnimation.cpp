// The wait animation and its dots, drawn here at start-up.
#include "viewers/MZkWaitAnimation.h"

#include <algorithm>
#include <cmath>

#include "viewers/MZkCamViewPainter.h"

namespace orbusta {

namespace {

// The wait animation's dot of one level: the same grey and radius as the painter's form.
std::unique_ptr<TZkAnimationImage> MakeWaitDot(int32_t Level) {
    auto image = std::make_unique<TZkAnimationImage>(TZkAnimationImage::ResourceName("ZKACAMANI_%d", 300 + Level),
                                                     TZkCameraWaitAnimation::kDotSide,
                                                     TZkCameraWaitAnimation::kDotSide);
    const TColor c = TZkCameraWaitAnimation::DotColor(Level);
    const auto g = static_cast<uint8_t>(c & 0xFF);
    // The disc is centred at (12, 12), the same offset Draw uses for a painter's circle, so both
    // paths place the dot alike.
    image->FillDisc(12, 12, TZkCameraWaitAnimation::DotRadius(Level), TZkAnimationImage::TRgb{g, g, g});
    return image;
}

}  // namespace

TZkCameraWaitAnimation::TZkCameraWaitAnimation() {
    // Images are added in level order because Draw uses a dot's level as its index here.
    for (int32_t level = 0; level < kLevels; ++level) FImages.push_back(MakeWaitDot(level));
}

// The caller owns the counter. Draw and Next cast back to this type: with another one, Draw paints
// nothing.
std::unique_ptr<TZkCustomCameraAnimationCounter> TZkCameraWaitAnimation::CreateCounter() {
    return std::make_unique<TZkWaitAnimationCounter>();
}

// Gives each dot its level for step F of phase K. With F = 4, dot K gets 4, dot K + 3 gets 9 - 2 =
// 7 and dot K + 2 gets 4 - 2 = 2, indices wrapping at kDots. An F out of range leaves all levels
// at 0.
std::array<int32_t, TZkCameraWaitAnimation::kDots> TZkCameraWaitAnimation::DotLevels(int32_t F, int32_t K) {
    std::array<int32_t, kDots> levels{};
    if (F < 0 || F >= kLevels) return levels;
    // The second modulo brings a negative K into range, since C++ remainders keep the sign.
    K = ((K % kDots) + kDots) % kDots;
    levels[static_cast<size_t>(K)] = F;
    levels[static_cast<size_t>((K + 3) % kDots)] = 9 - F / 2;
    levels[static_cast<size_t>((K + 2) % kDots)] = std::max(4 - F / 2, 0);
    return levels;
}

TColor TZkCameraWaitAnimation::DotColor(int32_t Level) {
    // A higher level is darker: level 0 gives 229, level 9 gives 0. All three bytes are equal, so
    // MakeWaitDot can read just the low one.
    const uint32_t g = static_cast<uint32_t>((9 - Level) * 255 / 10);
    return static_cast<TColor>(g | (g << 8) | (g << 16));
}

int32_t TZkCameraWaitAnimation::DotRadius(int32_t Level) {
    // Level 0 gives radius 3; level 9 gives 9.48, rounded to 9.
    return static_cast<int32_t>(std::lround(Level * 0.6 * 24 / 20 + 3));
}

void TZkCameraWaitAnimation::Draw(TCanvas& Canvas, int32_t X, int32_t Y, TZkCustomCameraAnimationCounter& Counter,
                                  TZkCamViewPainter* Painter, TZkCamViewPainterData* PainterData) {
    auto* counter = dynamic_cast<TZkWaitAnimationCounter*>(&Counter);
    if (counter == nullptr || counter->Position < 0 || counter->Position >= kLevels) return;
    const auto levels = DotLevels(counter->Position, counter->Phase);
    int32_t x = X;
    for (int32_t level : levels) {
        if (Painter != nullptr) {
            const int32_t r = DotRadius(level);
            const int32_t cx = x + 12, cy = Y + 12;
            Painter->DrawCircle(PainterData, DotColor(level), Rect(cx - r, cy - r, cx + r, cy + r));
            x += kDotSide;
        } else {
            const TZkAnimationImage* dot = FImages[static_cast<size_t>(level)].get();
            DrawImage(dot, Canvas, x, Y);
            x += dot->Width();
        }
    }
}

void TZkCameraWaitAnimation::Next(TZkCustomCameraAnimationCounter& Counter) {
    auto* counter = dynamic_cast<TZkWaitAnimationCounter*>(&Counter);
    if (counter == nullptr) {
        Counter.Position = (Counter.Position + 1) % kLevels;
        return;
    }
    // The phase moves on only after a full run of positions, which shifts the pattern by one dot.
    if (++counter->Position >= kLevels) {
        counter->Position = 0;
        counter->Phase = (counter->Phase + 1) % kDots;
    }
}

// ---- the shared object ----------------------------------------------------------------

TZkCameraWaitAnimation* ZkCameraWaitAnimation = nullptr;

namespace {

// Makes the shared wait animation when the library loads and frees it when it unloads.
struct TSharedWaitAnimation {
    std::unique_ptr<TZkCameraWaitAnimation> Wait = std::make_unique<TZkCameraWaitAnimation>();
    TSharedWaitAnimation() { ZkCameraWaitAnimation = Wait.get(); }
    // This body runs before the member Wait is destroyed, so the global pointer is null by the
    // time the object is freed.
    ~TSharedWaitAnimation() { ZkCameraWaitAnimation = nullptr; }
};

const TSharedWaitAnimation gSharedWaitAnimation;

}  // namespace

}  // namespace orbusta
