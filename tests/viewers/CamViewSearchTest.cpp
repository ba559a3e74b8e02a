// A viewer linked to a camera that searches a simulated camera for its device type: the search
// panel shows while the search runs (also for a viewer linked mid-search, never with
// ShowCameraSearch off), frames are dropped while it shows, every tick of the camera's search
// animation reaches the viewer's hook, and the end of the search hides the panel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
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
        if (!c.LinkMidSearch) EXPECT_TRUE(t.Deliver()) << "before the search, frames show";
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

}  // namespace
