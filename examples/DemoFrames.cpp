// Demo step: a frame drawn with the frame routines and the canvas of its bitmap view,
// written to files a person can open.
#include <cstdio>

#include "DemoSteps.h"
#include "foundation/base/MZkCore.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/Types.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/Graphics.h"
#include "platform/vcl/PngImage.h"

using namespace orbusta;

namespace demo {

namespace {

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;

// Seven vertical colour bars over the top two thirds, a grey ramp below.
void DrawTestPattern(TZkMBitmap& Frame) {
    const TColor bars[] = {clWhite, clYellow, clAqua, clLime, clFuchsia, clRed, clBlue};
    const int32_t barCount = static_cast<int32_t>(sizeof(bars) / sizeof(bars[0]));
    const int32_t barsBottom = kHeight * 2 / 3;
    for (int32_t i = 0; i < barCount; ++i)
        Frame.FillRect(Rect(i * kWidth / barCount, 0, (i + 1) * kWidth / barCount, barsBottom), bars[i]);
    const int32_t steps = 16;
    for (int32_t i = 0; i < steps; ++i) {
        int32_t v = i * 255 / (steps - 1);
        Frame.FillRect(Rect(i * kWidth / steps, barsBottom, (i + 1) * kWidth / steps, kHeight),
                       zkmRGB(static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v), false));
    }
    Frame.Rectangle(0, 0, kWidth, kHeight, clBlack);
}

// Writes a caption on the frame through its class-library bitmap view, then takes the
// drawing back into the pixels.
void DrawCaption(TZkMBitmap& Frame, const std::string& Text) {
    TBitmap* view = Frame.GetBitmap();
    TCanvas& canvas = view->Canvas();
    canvas.Lock();
    canvas.Brush().SetColor(clBlack);
    canvas.FillRect(Rect(10, 10, kWidth - 10, 40));
    canvas.Font().SetColor(clWhite);
    canvas.Font().SetSize(14);
    TRect box = Rect(14, 10, kWidth - 14, 40);
    ZkMDrawText(canvas, box, Text, true);
    canvas.Unlock();
    Frame.SetModified(true);
    Frame.Update();
}

}  // namespace

bool DrawAndSaveTestFrame(const std::string& OutputDir) {
    TZkMBitmap frame(kWidth, kHeight);
    DrawTestPattern(frame);
    DrawCaption(frame, "Orbusta test frame");

    const std::string bmp24 = OutputDir + "/test-frame-24bit.bmp";
    const std::string bmp32 = OutputDir + "/test-frame-32bit.bmp";
    const std::string png = OutputDir + "/test-frame.png";
    frame.SaveToFile(bmp24, zkmtb24);
    frame.SaveToFile(bmp32, zkmtb32);
    TPngImage image;
    image.Assign(frame.GetBitmap());
    image.SaveToFile(png);

    // Read one back to show the round trip.
    TZkMBitmap loaded;
    loaded.LoadFromFile(bmp24);
    bool same = loaded.Width() == frame.Width() && loaded.Height() == frame.Height();
    for (int32_t y = 0; same && y < frame.Height(); ++y)
        for (int32_t x = 0; same && x < frame.Width(); ++x)
            same = (loaded.Data()[y * kWidth + x] & 0xFFFFFF) == (frame.Data()[y * kWidth + x] & 0xFFFFFF);

    std::printf("frame: drew a %dx%d test frame\n", kWidth, kHeight);
    std::printf("frame: wrote %s\n       wrote %s\n       wrote %s\n", bmp24.c_str(), bmp32.c_str(), png.c_str());
    std::printf("frame: loaded the 24-bit BMP back: %s\n", same ? "same pixels" : "PIXELS DIFFER");
    return same;
}

}  // namespace demo
