// The two camera-search animations, their pictures and the counter a position lives in. An
// animation object owns only its pictures and is shared by every camera and viewer; each
// camera owns the counters of its search. The shared object exists from the library's start-up
// to its shutdown and is used on the main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

// The hardware painter a viewer may draw an animation through (viewers/MZkCamViewPainter.h).
class TZkCamViewPainter;
class TZkCamViewPainterData;

// A picture with straight alpha, drawn over what the canvas already holds. The animations'
// pictures are drawn by the library's own code when their animation object is made.
class TZkAnimationImage : public TGraphic {
public:
    // A colour of the drawing helpers below.
    struct TRgb {
        uint8_t R, G, B;
    };

    TZkAnimationImage(std::string Name, int32_t Width, int32_t Height);

    const std::string& Name() const { return FName; }
    int32_t Width() const override { return FPixels.Width(); }
    int32_t Height() const override { return FPixels.Height(); }
    // Blends the picture into Dest (nearest pixel when the sizes differ), clipped to the canvas.
    void Draw(TCanvas& Canvas, const TRect& Dest) const override;
    // The pixels: 32-bit blue, green, red, alpha, not premultiplied.
    TBitmap& Pixels() { return FPixels; }
    const TBitmap& Pixels() const { return FPixels; }

    // Drawing the picture: a disc with a smooth edge centred at (CX, CY), and a box from
    // (L, T) to (R, B) exclusive, both blended over what the picture holds.
    void FillDisc(double CX, double CY, double R, TRgb C, double Alpha = 1.0);
    void FillBox(int32_t L, int32_t T, int32_t R, int32_t B, TRgb C, double Alpha = 1.0);
    // A picture's resource name: Format holds one integer conversion.
    static std::string ResourceName(const char* Format, int Number);

private:
    std::string FName;
    TBitmap FPixels;
};

// The position of one animation.
class TZkCustomCameraAnimationCounter : public TObject {
public:
    int32_t Position = 0;
    virtual void Reset() { Position = 0; }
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

// The shared search animation, made at the library's start-up and freed at its shutdown.
extern TZkCameraSearchAnimation* ZkCameraSearchAnimation;

}  // namespace orbusta
