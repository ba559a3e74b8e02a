// The search animations and their pictures, drawn here at start-up, and the picture type and
// drawing helpers the viewer's wait animation shares.
#include "camera/MZkSearchAnimation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orbusta {

namespace {

// Spelled out because the C++ standard does not promise an M_PI macro in <cmath>.
constexpr double kPi = 3.14159265358979323846;

using TRgb = TZkAnimationImage::TRgb;

// Source-over of a straight-alpha colour onto a straight-alpha pixel.
void BlendInto(uint8_t* Px, TRgb C, double Alpha) {
    // Leaving here also keeps the division below valid: with Alpha above 0, outA is above 0 even
    // where the pixel was fully transparent.
    if (Alpha <= 0) return;
    Alpha = std::min(Alpha, 1.0);
    const double dstA = Px[3] / 255.0;
    const double outA = Alpha + dstA * (1 - Alpha);
    // The colours are stored unmultiplied, so the weighted sum is divided by the resulting alpha.
    // A source byte of 224 at Alpha 0.5 on an empty pixel gives 224 * 0.5 / 0.5 = 224: the colour
    // keeps its full value, and only the stored alpha, 127.5 rounded to 128, shows the half cover.
    auto mix = [&](uint8_t src, uint8_t dst) {
        return static_cast<uint8_t>(std::lround((src * Alpha + dst * dstA * (1 - Alpha)) / outA));
    };
    Px[0] = mix(C.B, Px[0]);
    Px[1] = mix(C.G, Px[1]);
    Px[2] = mix(C.R, Px[2]);
    Px[3] = static_cast<uint8_t>(std::lround(outA * 255));
}

// A small camera with a searching spot that circles beside it; Index 0-15 places the spot.
std::unique_ptr<TZkAnimationImage> MakeClassicSearchIcon(int32_t Index) {
    auto image = std::make_unique<TZkAnimationImage>(TZkAnimationImage::ResourceName("ZKACAMANI_%02d", Index),
                                                     TZkCameraSearchAnimation1::kWidth,
                                                     TZkCameraSearchAnimation1::kHeight);
    // The order of the shapes matters, since each is blended over what is already there: the body
    // has to come before the lens discs that lie on it.
    image->FillBox(8, 4, 17, 9, TRgb{0x40, 0x40, 0x40});
    image->FillBox(2, 8, 33, 28, TRgb{0x40, 0x40, 0x40});
    image->FillDisc(17.5, 18, 7, TRgb{0xA8, 0xA8, 0xA8});
    image->FillDisc(17.5, 18, 4.5, TRgb{0x30, 0x50, 0x90});
    // The search ring and the spot on it, a sixteenth of a turn per icon.
    for (int i = 0; i < 16; ++i) {
        const double a = i * 2 * kPi / 16;
        image->FillDisc(43 + 6 * std::cos(a), 18 + 6 * std::sin(a), 1.2, TRgb{0x70, 0x70, 0x70}, 0.5);
    }
    // The quarter turn taken off puts icon 0 at the top, at (43, 12). Since y grows downwards,
    // rising indexes go clockwise: icon 4 has angle 0 and sits on the right, at (49, 18).
    const double a = Index * 2 * kPi / 16 - kPi / 2;
    image->FillDisc(43 + 6 * std::cos(a), 18 + 6 * std::sin(a), 2.6, TRgb{0xF0, 0x90, 0x20});
    return image;
}

// Picture 0: a round camera face; pictures 1-11: a bright dot at one of eleven places
// around the face, with a fainter trail behind it.
std::unique_ptr<TZkAnimationImage> MakeModernSearchPicture(int32_t Index) {
    constexpr int32_t side = TZkCameraSearchAnimation2::kSide;
    auto image = std::make_unique<TZkAnimationImage>(TZkAnimationImage::ResourceName("ZKACAMANI_%d", 200 + Index), side,
                                                     side);
    if (Index == 0) {
        image->FillDisc(24, 24, 21, TRgb{0xD8, 0xE2, 0xEC});
        image->FillDisc(24, 24, 10, TRgb{0x50, 0x60, 0x70});
        image->FillDisc(24, 24, 5.5, TRgb{0x20, 0x30, 0x40});
        image->FillDisc(21, 21, 1.8, TRgb{0xF0, 0xF0, 0xF0});
        return image;
    }
    // Index 1 is the top place, at (24, 8.5), and the places follow clockwise. The trail lies half
    // a step, a twenty-second of a turn, behind the dot, and is drawn first so that the dot covers
    // it where they overlap.
    const double a = (Index - 1) * 2 * kPi / 11 - kPi / 2;
    const double trail = a - 2 * kPi / 22;
    image->FillDisc(24 + 15.5 * std::cos(trail), 24 + 15.5 * std::sin(trail), 2.5, TRgb{0x20, 0x80, 0xE0}, 0.45);
    image->FillDisc(24 + 15.5 * std::cos(a), 24 + 15.5 * std::sin(a), 3.5, TRgb{0x20, 0x80, 0xE0});
    return image;
}

}  // namespace

// ---- TZkAnimationImage ----------------------------------------------------------------

TZkAnimationImage::TZkAnimationImage(std::string Name, int32_t Width, int32_t Height) : FName(std::move(Name)) {
    FPixels.SetPixelFormat(pf32bit);
    FPixels.SetSize(Width, Height);  // new pixels are zero: fully transparent
}

// Source pixels are chosen from the offset inside the whole of Dest, while clipping limits only
// the loops, so a picture partly off the canvas keeps its scale and alignment. With a 48 pixel
// picture drawn 96 wide, column 5 of Dest reads source column 5 * 48 / 96 = 2.
void TZkAnimationImage::Draw(TCanvas& Canvas, const TRect& Dest) const {
    const int32_t dw = Dest.Right - Dest.Left, dh = Dest.Bottom - Dest.Top;
    if (dw <= 0 || dh <= 0 || Empty()) return;
    TBitmap& target = Canvas.Bitmap();
    const int32_t x0 = std::max(Dest.Left, 0), x1 = std::min(Dest.Right, target.Width());
    const int32_t y0 = std::max(Dest.Top, 0), y1 = std::min(Dest.Bottom, target.Height());
    for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* src = FPixels.ScanLine(static_cast<int32_t>(int64_t{y - Dest.Top} * Height() / dh));
        for (int32_t x = x0; x < x1; ++x) {
            // The division by dw comes before the step of 4 bytes, so that the address falls on a
            // whole pixel.
            const uint8_t* p = src + int64_t{x - Dest.Left} * Width() / dw * 4;
            const uint32_t a = p[3];
            if (a == 0) continue;
            TColor under = target.GetPixelColor(x, y);
            // The 127 rounds to the nearest value instead of down; with a = 255 the result is
            // exactly the source value. The picture holds blue first, whereas TColor holds red in
            // its lowest byte, hence the crossed indexes below.
            auto mix = [a](uint32_t s, uint32_t d) { return (s * a + d * (255 - a) + 127) / 255; };
            const uint32_t r = mix(p[2], under & 0xFF), g = mix(p[1], (under >> 8) & 0xFF),
                           b = mix(p[0], (under >> 16) & 0xFF);
            target.SetPixelColor(x, y, static_cast<TColor>(r | (g << 8) | (b << 16)));
        }
    }
}

// Each pixel is covered by the share of its 4 x 4 sample points that fall inside the circle.
void TZkAnimationImage::FillDisc(double CX, double CY, double R, TRgb C, double Alpha) {
    // The ranges are clamped to the picture, so a disc may hang over its edge or lie wholly
    // outside, where the loops do not run.
    TBitmap& b = FPixels;
    const int32_t x0 = std::max(0, static_cast<int32_t>(std::floor(CX - R)));
    const int32_t x1 = std::min(b.Width() - 1, static_cast<int32_t>(std::ceil(CX + R)));
    const int32_t y0 = std::max(0, static_cast<int32_t>(std::floor(CY - R)));
    const int32_t y1 = std::min(b.Height() - 1, static_cast<int32_t>(std::ceil(CY + R)));
    for (int32_t y = y0; y <= y1; ++y) {
        uint8_t* row = b.ScanLine(y);
        for (int32_t x = x0; x <= x1; ++x) {
            int inside = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    const double dx = x + (sx + 0.5) / 4 - CX, dy = y + (sy + 0.5) / 4 - CY;
                    if (dx * dx + dy * dy <= R * R) ++inside;
                }
            // A pixel with 8 of its 16 samples inside gets half of Alpha, which is what smooths
            // the edge. Pixels without a sample inside are not touched.
            if (inside > 0) BlendInto(row + x * 4, C, Alpha * inside / 16.0);
        }
    }
}

// R and B are exclusive, so FillBox(8, 4, 17, 9) covers columns 8-16 and rows 4-8. An empty or
// reversed box draws nothing.
void TZkAnimationImage::FillBox(int32_t L, int32_t T, int32_t R, int32_t B, TRgb C, double Alpha) {
    for (int32_t y = std::max(T, 0); y < std::min(B, FPixels.Height()); ++y)
        for (int32_t x = std::max(L, 0); x < std::min(R, FPixels.Width()); ++x)
            BlendInto(FPixels.ScanLine(y) + x * 4, C, Alpha);
}

std::string TZkAnimationImage::ResourceName(const char* Format, int Number) {
    char name[32];
    // The result is cut to 31 characters if the format yields more. "ZKACAMANI_%02d" with 5 gives
    // "ZKACAMANI_05".
    std::snprintf(name, sizeof name, Format, Number);
    return name;
}

// ---- TZkCustomCameraAnimation ---------------------------------------------------------

std::unique_ptr<TZkCustomCameraAnimationCounter> TZkCustomCameraAnimation::CreateCounter() {
    return std::make_unique<TZkCustomCameraAnimationCounter>();
}

void TZkCustomCameraAnimation::DrawImage(const TGraphic* Graphic, TCanvas& Canvas, int32_t X, int32_t Y) {
    if (Graphic != nullptr) Canvas.Draw(X, Y, *Graphic);
}

// ---- search animation 1 ---------------------------------------------------------------

TZkCameraSearchAnimation1::TZkCameraSearchAnimation1() {
    // The order of the pictures is relied on later: Draw finds the icon for position p at index p
    // - 1.
    for (int32_t i = 0; i < kCount; ++i) FImages.push_back(MakeClassicSearchIcon(i));
}

void TZkCameraSearchAnimation1::Draw(TCanvas& Canvas, int32_t X, int32_t Y, TZkCustomCameraAnimationCounter& Counter,
                                     TZkCamViewPainter* /*Painter*/, TZkCamViewPainterData* /*PainterData*/) {
    const int32_t p = Counter.Position;
    // A counter fresh from Reset stands at 0 and so draws nothing until Next has run once.
    if (p < 1 || p > kCount) return;
    const TZkAnimationImage& icon = *FImages[static_cast<size_t>(p - 1)];
    icon.Draw(Canvas, Bounds(X, Y, kWidth, kHeight));
}

void TZkCameraSearchAnimation1::Next(TZkCustomCameraAnimationCounter& Counter) {
    // The step is two positions. From 0 the counter goes 2, 4 and so on to 16, then (17 % 16) + 1
    // = 2 again, so a counter that begins at 0 shows just the eight icons with odd indexes. From
    // an odd position it would stay on the odd ones.
    Counter.Position = ((Counter.Position + 1) % kCount) + 1;
}

// ---- search animation 2 ---------------------------------------------------------------

TZkCameraSearchAnimation2::TZkCameraSearchAnimation2() {
    for (int32_t i = 0; i < kCount; ++i) FImages.push_back(MakeModernSearchPicture(i));
}

void TZkCameraSearchAnimation2::Draw(TCanvas& Canvas, int32_t X, int32_t Y, TZkCustomCameraAnimationCounter& Counter,
                                     TZkCamViewPainter* /*Painter*/, TZkCamViewPainterData* /*PainterData*/) {
    const int32_t p = Counter.Position;
    // Position 0 is accepted here, unlike in the classic animation: it shows the camera face
    // without a dot.
    if (p < 0 || p >= kCount) return;
    DrawImage(FImages[0].get(), Canvas, X, Y);
    DrawImage(FImages[static_cast<size_t>(p)].get(), Canvas, X, Y);
}

void TZkCameraSearchAnimation2::Next(TZkCustomCameraAnimationCounter& Counter) {
    // The step is two among eleven places, and since eleven is odd, every dot gets its turn: 2, 4,
    // 6, 8, 10, then (11 % 11) + 1 = 1, 3, 5, 7, 9, 11 and back to 2. Position 0 is left at the
    // first step and never returned to.
    Counter.Position = ((Counter.Position + 1) % (kCount - 1)) + 1;
}

// ---- both search animations -----------------------------------------------------------

TZkCameraSearchAnimation::TZkCameraSearchAnimation()
    : FVariant1(std::make_unique<TZkCameraSearchAnimation1>()),
      FVariant2(std::make_unique<TZkCameraSearchAnimation2>()) {}

TZkCameraSearchAnimation::~TZkCameraSearchAnimation() = default;

TZkCustomCameraAnimation* TZkCameraSearchAnimation::GetAnimation(bool Variant2) {
    if (Variant2) return FVariant2.get();
    return FVariant1.get();
}

// ---- the shared object ----------------------------------------------------------------

TZkCameraSearchAnimation* ZkCameraSearchAnimation = nullptr;

namespace {

// Makes the shared search animation when the library loads and frees it when it unloads.
struct TSharedSearchAnimation {
    // The member initialiser runs before the constructor body, so the object is complete when the
    // global pointer is set. On the way out the destructor body clears the pointer first, and only
    // then is the object freed.
    std::unique_ptr<TZkCameraSearchAnimation> Search = std::make_unique<TZkCameraSearchAnimation>();
    TSharedSearchAnimation() { ZkCameraSearchAnimation = Search.get(); }
    ~TSharedSearchAnimation() { ZkCameraSearchAnimation = nullptr; }
};

// Initialised with this source's other statics. The order against those of other sources is not
// fixed by the language, so static initialisers elsewhere must expect the pointer to be null
// still.
const TSharedSearchAnimation gSharedSearchAnimation;

}  // namespace

}  // namespace orbusta
