// The status the camera's control events carry, through the first-generation Foscam interface
// against its simulated camera, in both command modes: a settings write ends in OnSetProperty,
// an image command in OnMoved, each with 0 when the camera took it and 1 when it refused the
// user (the camera is told the user is an administrator; the simulated camera knows better).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MainLoop.h"
#include "tests/ipcam/control/vendors/VendorSimRig.h"

using namespace orbusta;
using namespace orbusta::vendortest;

namespace {

TEST(EventStatusSim, WritesAndImageCommandsReportTheCamerasAnswerInBothModes) {
    TSimCamera sim("foscam1");
    const struct {
        TZkSendMode Mode;
        const char* User;
        const char* Password;
        int32_t Status;
    } cases[] = {{zksmWait, "admin", "admin-pw", 0},
                 {zksmNoWait, "admin", "admin-pw", 0},
                 {zksmWait, "visitor", "visit-pw", 1},
                 {zksmNoWait, "visitor", "visit-pw", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.User) + (c.Mode == zksmWait ? " wait" : " no-wait"));
        TZkCamera camera;
        SetUpDetected(camera, sim.Port(), {zkctFoscam}, zkpvVer1, c.User, c.Password, uaAdmin);
        camera.SetCommandMode(c.Mode);
        std::vector<int32_t> setProperty, moved;
        camera.OnSetProperty = [&](TObject*, int32_t Status) { setProperty.push_back(Status); };
        camera.OnMoved = [&](TObject*, int32_t Status) { moved.push_back(Status); };

        camera.Parameters().FtpService().SetServer("ftp.example.org");
        ASSERT_TRUE(test::PumpUntil([&] { return !setProperty.empty() && camera.SetPropertyThread() == nullptr; }));
        EXPECT_EQ(setProperty, std::vector<int32_t>{c.Status});

        camera.SetBrightness(150);
        ASSERT_TRUE(test::PumpUntil([&] { return !moved.empty() && !camera.AreCommandsLocked(); }));
        EXPECT_EQ(moved, std::vector<int32_t>{c.Status});
        // Waiting, a refused command also ends in OnSetProperty with status 1.
        const size_t writes = c.Mode == zksmWait && c.Status == 1 ? 2 : 1;
        EXPECT_EQ(setProperty.size(), writes);
        EXPECT_EQ(camera.Brightness() == 150, c.Status == 0 || c.Mode == zksmNoWait);
    }
    sim.Lines();
    EXPECT_LE(sim.MaxInflight, 1);
}

}  // namespace
