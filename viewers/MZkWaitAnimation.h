// The wait animation (four fading dots) and the two camera-search animations shown in
// viewers. An animation object owns only its pictures and is shared by every viewer; the
// position lives in a counter object that each viewer owns. The shared objects exist from
// the library's start-up to its shutdown and are used on the main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

class TZkCamViewPainter;
class TZkCamViewPainterData;

// A picture with straight alpha, drawn over what the canvas already holds. The animations'
// pictures are drawn by the library's own code when their animation object is made.
class TZkAnimationImage : public TGraphic {
public:
    TZkAnimationImage(std::string Name, int32_t Width, int32_t Height);

    const std::string& Name() const { return FName; }
    int32_t Width() const override { return FPixels.Width(); }
    int32_t Height() const override { return FPixels.Height(); }
    // Blends the picture into Dest (nearest pixel when the sizes differ), clipped to the canvas.
    void Draw(TCanvas& Canvas, const TRect& Dest) const override;
    // The pixels: 32-bit blue, green, red, alpha, not premultiplied.
    TBitmap& Pixels() { return FPixels; }
    const TBitmap& Pixels() const { return FPixels; }

private:
    std::string FName;
    TBitmap FPixels;
};

// The position of one viewer's animation.
class TZkCustomCameraAnimationCounter : public TObject {
public:
    int32_t Position = 0;
    virtual void Reset() { Position = 0; }
};

// The wait animation's position: the frame (Position, 0-9) and the leading dot (Phase, 0-3).
class TZkWaitAnimationCounter : public TZkCustomCameraAnimationCounter {
public:
    int32_t Phase = 0;
    void Reset() override {
        TZkCustomCameraAnimationCounter::Reset();
        Phase = 0;
    }
};

class TZkCustomCameraAnimation : public TObject {
public:
    virtual std::unique_ptr<TZkCustomCameraAnimationCounter> CreateCounter();
    virtual int32_t GetWidth() = 0;
    virtual int32_t GetHeight() = 0;
    // Draws the counter's picture with its top-left corner at (X, Y); through the painter
    // when one is given, else on the canvas.
    virtual void Draw(TCanvas& Canvas, int32_t X, int32_t Y, TZkCustomCameraAnimationCounter& Counter,
                      TZkCamViewPainter* Painter, TZkCamViewPainterData* PainterData) = 0;
    // Moves the counter to the next picture.
    virtual void Next(TZkCustomCameraAnimationCounter& Counter) = 0;

    // Picture Index of the animation (its frames, or the wait animation's dot per level).
    const TZkAnimationImage& Image(int32_t Index) const { return *FImages.at(static_cast<size_t>(Index)); }

    // Draws the graphic at (X, Y) when there is one.
    static void DrawImage(const TGraphic* Graphic, TCanvas& Canvas, int32_t X, int32_t Y);

protected:
    // Made by each animation's constructor, owned here.
    std::vector<std::unique_ptr<TZkAnimationImage>> FImages;
};

// The classic search animation: 16 icons of 52 x 32 ("ZKACAMANI_00" .. "ZKACAMANI_15").
// Position p in 1..16 shows icon p - 1; the step skips every other icon.
class TZkCameraSearchAnimation1 : public TZkCustomCameraAnimation {
public:
    static constexpr int32_t kCount = 16;
    static constexpr int32_t kWidth = 52;
    static constexpr int32_t kHeight = 32;

    TZkCameraSearchAnimation1();
    int32_t GetWidth() override { return kWidth; }
    int32_t GetHeight() override { return kHeight; }
    void Draw(TCanvas& Canvas, int32_t X, int32_t Y, TZkCustomCameraAnimationCounter& Counter,
              TZkCamViewPainter* Painter, TZkCamViewPainterData* PainterData) override;
    void Next(TZkCustomCameraAnimationCounter& Counter) override;
};

// The modern search animation: 12 pictures of 48 x 48 ("ZKACAMANI_200" .. "ZKACAMANI_211");
// picture 0 is the background under every position.
class TZkCameraSearchAnimation2 : public TZkCustomCameraAnimation {
public:
    static constexpr int32_t kCount = 12;
    static constexpr int32_t kSide = 48;

    TZkCameraSearchAnimation2();
    int32_t GetWidth() override { return kSide; }
    int32_t GetHeight() override { return kSide; }
    void Draw(TCanvas& Canvas, int32_t X, int32_t Y, TZkCustomCameraAnimationCounter& Counter,
              TZkCamViewPainter* Painter, TZkCamViewPainterData* PainterData) override;
    void Next(TZkCustomCameraAnimationCounter& Counter) override;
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

// Both search animations behind one object; Variant2 picks the modern one.
class TZkCameraSearchAnimation : public TObject {
public:
    TZkCameraSearchAnimation();
    ~TZkCameraSearchAnimation() override;

    TZkCustomCameraAnimation* GetAnimation(bool Variant2);
    int32_t GetWidth(bool Variant2) { return GetAnimation(Variant2)->GetWidth(); }
    int32_t GetHeight(bool Variant2) { return GetAnimation(Variant2)->GetHeight(); }
    std::unique_ptr<TZkCustomCameraAnimationCounter> CreateCounter(bool Variant2) {
        return GetAnimation(Variant2)->CreateCounter();
    }
    void Next(bool Variant2, TZkCustomCameraAnimationCounter& Counter) { GetAnimation(Variant2)->Next(Counter); }
    // Drawn on the canvas, without a painter.
    void Draw(bool Variant2, TCanvas& Canvas, int32_t X, int32_t Y, TZkCustomCameraAnimationCounter& Counter) {
        GetAnimation(Variant2)->Draw(Canvas, X, Y, Counter, nullptr, nullptr);
    }

private:
    std::unique_ptr<TZkCameraSearchAnimation1> FVariant1;
    std::unique_ptr<TZkCameraSearchAnimation2> FVariant2;
};

// The shared animation objects, made at the library's start-up and freed at its shutdown.
extern TZkCameraSearchAnimation* ZkCameraSearchAnimation;
extern TZkCameraWaitAnimation* ZkCameraWaitAnimation;

}  // namespace orbusta
