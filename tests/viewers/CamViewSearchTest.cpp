// A viewer linked to a camera that searches a simulated camera for its device type: the search
// panel shows while the search runs (also for a viewer linked mid-search, never with
// ShowCameraSearch off), frames are dropped while it shows, every tick of the camera's search
// animation reaches the viewer's hook (or, without one, redraws the panel with the animation in
// it), and the end of the search hides the panel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "camera/MZkCamera.h"
#include "foundation/base/MZkCore.h"
#include "foundation/base/MZkLocalize.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Controls.h"
#include "support/MainLoop.h"
#include "tests/ipcam/control/vendors/VendorSimRig.h"
#include "viewers/MZkCamView.h"

using namespace orbusta;
using namespace orbusta::vendortest;
using orbusta::test::PumpUntil;

namespace {

// A camera searching a simulated camera whose every answer waits 5 s, so that the search runs
// until the test aborts it; and a window with a viewer in it.
struct TSearchingView {
    TSimCamera Sim{"plain", {"--delay", "5000"}};
    TZkCamera Camera;
    std::unique_ptr<TWinControl> Host = std::make_unique<TWinControl>();
    TZkCamView* View = nullptr;  // owned by Host
    int Ticks = 0;

    TSearchingView() {
        Camera.SetCameraHost("127.0.0.1");
        Camera.SetCameraPort(Sim.Port());
        Camera.SetCommandMode(zksmNoWait);
        Host->SetBounds(0, 0, 400, 300);
        Host->HandleNeeded();
        View = new TZkCamView(Host.get());
        View->SetBounds(0, 0, 320, 240);
        View->OnOwnerCameraSearch = [this](TObject* Sender) {
            EXPECT_EQ(Sender, View);
            ++Ticks;
        };
    }
    ~TSearchingView() { View->SetVideoSource(nullptr); }

    int32_t ImageCount() {
        bool has;
        int32_t count, w, h, waiting;
        View->GetLastImageInfo(has, count, w, h, waiting);
        return count;
    }
    // Hands the view a frame on a thread of its own, as the camera's delivery does; answers
    // whether the view took it.
    bool Deliver() {
        // A frame taken before waits for its paint, and a later one would be dropped for that.
        EXPECT_TRUE(PumpUntil([&] {
            bool has;
            int32_t count, w, h, waiting;
            View->GetLastImageInfo(has, count, w, h, waiting);
            return waiting == 0;
        })) << "the view never painted its last frame";
        TZkMBitmap frame(64, 48);
        frame.FillRect(frame.ClientRect(), 0x0000FF);
        const int32_t before = ImageCount();
        std::thread([&] { View->ViewerGetImageBMP(&Camera, &frame, TGUID{}, 0, true); }).join();
        return ImageCount() > before;
    }
};

TEST(CamViewSearch, ThePanelShowsWhileTheCameraSearchesAndDropsFrames) {
    struct TCase {
        const char* Name;
        bool ShowCameraSearch;
        bool LinkMidSearch;  // the view is linked after the search started
        bool PanelShows;
    };
    const TCase cases[] = {
        {"linked before the search", true, false, true},
        {"linked mid-search", true, true, true},
        {"panel turned off", false, false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSearchingView t;
        t.View->SetShowCameraSearch(c.ShowCameraSearch);
        if (!c.LinkMidSearch) t.View->SetVideoSource(&t.Camera);
        if (!c.LinkMidSearch) {
            EXPECT_TRUE(t.Deliver()) << "before the search, frames show";
        }
        EXPECT_FALSE(t.Camera.SearchCamera({zkctUnknown}));
        ASSERT_TRUE(t.Camera.Searching());
        if (c.LinkMidSearch) t.View->SetVideoSource(&t.Camera);
        EXPECT_EQ(t.View->CameraSearchPanelVisible(), c.PanelShows);

        // The camera's animation ticks every 250 ms and each tick reaches the viewer's hook.
        ASSERT_TRUE(PumpUntil([&] { return t.Ticks >= 3; }, 4000)) << "ticks seen: " << t.Ticks;
        EXPECT_EQ(t.View->CameraSearchPanelVisible(), c.PanelShows);
        EXPECT_EQ(t.Deliver(), !c.PanelShows) << "frames are dropped exactly while the panel shows";
        EXPECT_EQ(t.View->CameraSearchPanelVisible(), c.PanelShows);

        t.Camera.Abort();
        t.Camera.WaitForSearch();
        EXPECT_FALSE(t.View->CameraSearchPanelVisible()) << "the end of the search hides the panel";
        const int ticks = t.Ticks;
        PumpUntil([] { return false; }, 600);
        EXPECT_EQ(t.Ticks, ticks) << "no tick after the search ended";
        EXPECT_TRUE(t.Deliver()) << "after the search, frames show again";
    }
}

TEST(CamViewSearch, TurningThePanelOffHidesItAndLetsFramesIn) {
    TSearchingView t;
    t.View->SetVideoSource(&t.Camera);
    EXPECT_FALSE(t.Camera.SearchCamera({zkctUnknown}));
    ASSERT_TRUE(t.View->CameraSearchPanelVisible());
    EXPECT_FALSE(t.Deliver());
    t.View->SetShowCameraSearch(false);
    EXPECT_FALSE(t.View->CameraSearchPanelVisible());
    EXPECT_TRUE(t.Deliver());
    t.View->SetShowCameraSearch(true);
    EXPECT_FALSE(t.View->CameraSearchPanelVisible()) << "turning it on again does not show it";
    t.Camera.Abort();
    t.Camera.WaitForSearch();
}

TEST(CamViewSearch, WithoutAHookEachTickDrawsThePanelWithTheAnimation) {
    struct TCase {
        const char* Name;
        TZkMIconStyle Style;
        TColor PanelColor;  // set on the view; clNone takes the style's own
        TColor Expected;
        int32_t IconWidth, IconHeight;
    };
    const TCase cases[] = {
        {"classic", zkisClassic, clNone, ZkMColorToRGB(clInfoBk), 52, 32},
        {"modern", zkisModern, clNone, 11829573, 48, 48},
        {"own colour", zkisClassic, 0x00C000, 0x00C000, 52, 32},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSearchingView t;
        t.View->OnOwnerCameraSearch = nullptr;
        t.View->SetIconStyle(c.Style);
        t.View->SetSearchPanelColor(c.PanelColor);
        t.View->SetVideoSource(&t.Camera);
        EXPECT_FALSE(t.Camera.SearchCamera({zkctUnknown}));
        ASSERT_TRUE(t.View->CameraSearchPanelVisible());
        const std::string text = Format(ZkMGetMessage(zkmlEnglish, zkmmAccessingCamera),
                                        {"127.0.0.1:" + std::to_string(t.Sim.Port())});
        const TZkCamView::TCameraSearchLayout l = t.View->GetRectCameraSearch(t.View->Canvas(), text, true);
        ASSERT_TRUE(l.IconShown && l.TextShown && l.ButtonFits);
        EXPECT_EQ(l.Icon.Width(), c.IconWidth);
        EXPECT_EQ(l.Icon.Height(), c.IconHeight);
        // The panel is centred in the client area, its parts side by side inside it.
        const TRect client = t.View->ClientArea();
        EXPECT_LE(std::abs((l.Panel.Left - client.Left) - (client.Right - l.Panel.Right)), 1);
        EXPECT_LE(std::abs((l.Panel.Top - client.Top) - (client.Bottom - l.Panel.Bottom)), 1);
        EXPECT_LT(l.Abort.Right, l.Icon.Left);
        EXPECT_LT(l.Icon.Right, l.Text.Left);

        // After a tick (and the paints the search asked for), blank the view and let the next
        // tick draw the panel again.
        const auto position = [&] {
            TZkCustomCameraAnimationCounter* counter = c.Style == zkisModern ? t.Camera.AniSearchCounter2()
                                                                             : t.Camera.AniSearchCounter1();
            return counter != nullptr ? counter->Position : -1;
        };
        ASSERT_TRUE(PumpUntil([&] { return position() > 0; }, 3000)) << "the animation never ticked";
        const int32_t before = position();
        ASSERT_TRUE(PumpUntil([&] { return IsRectEmpty(t.View->UpdateRect()); }, 3000));
        t.View->Canvas().Brush().SetStyle(bsSolid);
        t.View->Canvas().Brush().SetColor(clBlack);
        t.View->Canvas().FillRect(Rect(0, 0, t.View->Width(), t.View->Height()));
        const auto pixel = [&](int32_t X, int32_t Y) { return t.View->Surface().GetPixelColor(X, Y); };
        ASSERT_EQ(pixel(l.Panel.Left + 2, l.Panel.Top + 2), clBlack);
        ASSERT_TRUE(PumpUntil([&] { return pixel(l.Panel.Left + 2, l.Panel.Top + 2) == c.Expected; }, 3000))
            << "panel colour " << std::hex << pixel(l.Panel.Left + 2, l.Panel.Top + 2);
        EXPECT_NE(position(), before) << "the panel was drawn again by the next tick";
        EXPECT_NE(pixel(l.Abort.Left + 2, l.Abort.Top + 2), c.Expected) << "the abort button";
        // The animation's picture for the camera's counter of the style lies in the icon's place.
        bool drawn = false;
        for (int32_t y = l.Icon.Top; y < l.Icon.Bottom && !drawn; ++y)
            for (int32_t x = l.Icon.Left; x < l.Icon.Right && !drawn; ++x) drawn = pixel(x, y) != c.Expected;
        EXPECT_TRUE(drawn) << "no animation picture in the icon's place";
        t.Camera.Abort();
        t.Camera.WaitForSearch();
    }
}

}  // namespace
