// The wait animation (four fading dots) shown in viewers while a stream delivers no frames;
// the search animations and the animation base it shares live in camera/MZkSearchAnimation.h.
// The animation object owns only its pictures and is shared by every viewer; the position
// lives in a counter object that each viewer owns. The shared object exists from the
// library's start-up to its shutdown and is used on the main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "camera/MZkSearchAnimation.h"
#include "platform/rtl/Classes.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

// The wait animation's position: the frame (Position, 0-9) and the leading dot (Phase, 0-3).
class TZkWaitAnimationCounter : public TZkCustomCameraAnimationCounter {
public:
    int32_t Phase = 0;
    void Reset() override {
        TZkCustomCameraAnimationCounter::Reset();
        Phase = 0;
    }
};

// The wait animation: four dots of 24 x 24 side by side (96 x 24), each at a level 0-9;
// pictures "ZKACAMANI_300" .. "ZKACAMANI_309" are the dot of each level.
class TZkCameraWaitAnimation : public TZkCustomCameraAnimation {
public:
    static constexpr int32_t kLevels = 10;
    static constexpr int32_t kDotSide = 24;
    static constexpr int32_t kDots = 4;

    TZkCameraWaitAnimation();
    std::unique_ptr<TZkCustomCameraAnimationCounter> CreateCounter() override;
    int32_t GetWidth() override { return kDotSide * kDots; }
    int32_t GetHeight() override { return kDotSide; }
    // Needs a TZkWaitAnimationCounter; any other counter draws nothing.
    void Draw(TCanvas& Canvas, int32_t X, int32_t Y, TZkCustomCameraAnimationCounter& Counter,
              TZkCamViewPainter* Painter, TZkCamViewPainterData* PainterData) override;
    void Next(TZkCustomCameraAnimationCounter& Counter) override;

    // The level (0-9) of each dot, left to right, for frame F and phase K; all 0 for a
    // frame outside 0-9.
    static std::array<int32_t, kDots> DotLevels(int32_t F, int32_t K);
    // A dot as the painter draws it: grey (g, g, g) and radius for a level.
    static TColor DotColor(int32_t Level);
    static int32_t DotRadius(int32_t Level);
};

// The shared wait animation, made at the library's start-up and freed at its shutdown.
extern TZkCameraWaitAnimation* ZkCameraWaitAnimation;

}  // namespace orbusta
