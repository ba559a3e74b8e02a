// Demo step: the application feeds a drawn frame to a camera from a worker thread, the
// camera hands it to its viewer, the main loop runs until the viewer painted it, and the
// painted viewer is written as PNG.
#include "DemoViewer.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/vcl/Controls.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/PngImage.h"
#include "viewers/MZkCamView.h"

using namespace orbusta;

namespace demo {

namespace {

constexpr int32_t kFrameWidth = 320;
constexpr int32_t kFrameHeight = 240;

// Colour bars over a grey ramp, with a white frame line.
void DrawTestPattern(TZkMBitmap& Frame) {
    const TColor bars[] = {clWhite, clYellow, clAqua, clLime, clFuchsia, clRed, clBlue};
    const int32_t count = 7, barsBottom = kFrameHeight * 2 / 3;
    for (int32_t i = 0; i < count; ++i)
        Frame.FillRect(Rect(i * kFrameWidth / count, 0, (i + 1) * kFrameWidth / count, barsBottom), bars[i]);
    for (int32_t i = 0; i < 16; ++i) {
        const uint32_t v = static_cast<uint32_t>(i * 255 / 15);
        Frame.FillRect(Rect(i * kFrameWidth / 16, barsBottom, (i + 1) * kFrameWidth / 16, kFrameHeight),
                       static_cast<TColor>(v | (v << 8) | (v << 16)));
    }
    Frame.Rectangle(0, 0, kFrameWidth, kFrameHeight, clWhite);
}

}  // namespace

bool ShowViewer(const std::string& OutputDir) {
    TWinControl window;
    window.SetBounds(0, 0, 480, 300);
    window.HandleNeeded();
    auto* view = new TZkCamView(&window);  // the window owns it
    view->SetBounds(0, 0, 480, 300);
    view->SetTitle("Orbusta viewer");
    TZkCamera camera;
    camera.SetDeviceType(zkdtUserData);  // frames come from the application
    camera.PlayVideoStream();
    view->SetVideoSource(&camera);

    TZkMBitmap frame(kFrameWidth, kFrameHeight);
    DrawTestPattern(frame);
    const int64_t paintsBefore = view->PaintCount();
    std::thread([&] { camera.CamDrawImage(&frame, 0); }).join();

    // Pump the main loop until the frame is painted (the repaint comes as a message).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto painted = [&] {
        bool hasImage;
        int32_t count, w, h, waiting;
        view->GetLastImageInfo(hasImage, count, w, h, waiting);
        return count > 0 && waiting == 0 && view->PaintCount() > paintsBefore && IsRectEmpty(view->UpdateRect());
    };
    while (!painted() && std::chrono::steady_clock::now() < deadline) Application()->HandleMessage(10);
    const bool shown = painted();
    view->SetVideoSource(nullptr);
    if (!shown) {
        std::fprintf(stderr, "viewer: the frame was not painted in time\n");
        return false;
    }

    TBitmap rgb;
    rgb.Assign(&view->Surface());
    rgb.SetPixelFormat(pf24bit);
    TPngImage png;
    png.Assign(&rgb);
    const std::string path = OutputDir + "/viewer.png";
    png.SaveToFile(path);
    const TRect r = view->FrameRect();
    std::printf("viewer: a %dx%d frame painted into a %dx%d viewer at (%d,%d)-(%d,%d): %s\n", kFrameWidth, kFrameHeight,
                view->Width(), view->Height(), r.Left, r.Top, r.Right, r.Bottom, path.c_str());
    return true;
}

}  // namespace demo
