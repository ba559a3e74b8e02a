// Pan/tilt through the real vendor interfaces against their simulated cameras, in the command
// mode a held control uses (no waiting): what each camera receives while a direction is held
// and released, mirrored by the camera's flip, never two commands at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/MainLoop.h"
#include "tests/ipcam/control/vendors/VendorSimRig.h"

using namespace orbusta;
using namespace orbusta::vendortest;

namespace {

void PumpFor(int Ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    test::PumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, Ms + 1000);
}

// Holds Direction for HoldMs, releases it, and answers the camera's requests in order.
std::vector<std::string> HoldAndRelease(TSimCamera& Sim, TZkCamera& Camera, TZkCamMovementEx Direction, int HoldMs) {
    Camera.SetCommandMode(zksmNoWait);
    std::vector<int32_t> moved;
    Camera.OnMoved = [&](TObject*, int32_t Status) { moved.push_back(Status); };
    EXPECT_TRUE(Camera.Move(Direction));
    PumpFor(HoldMs);
    EXPECT_TRUE(Camera.MoveStop(Direction));
    EXPECT_TRUE(test::PumpUntil([&] { return !Camera.AreCommandsLocked(); }));
    PumpFor(250);  // nothing more may follow
    for (int32_t s : moved) EXPECT_EQ(s, 0);
    const std::vector<std::string> targets = Sim.Targets();
    EXPECT_LE(Sim.MaxInflight, 1) << "two commands reached the camera at once";
    EXPECT_EQ(moved.size(), targets.size());
    return targets;
}

TEST(PanTiltSim, FirstGenerationFoscamGetsOneMoveAndOneStop) {
    const std::string login = "&user=operator&pwd=oper-pw";
    const struct {
        int32_t Flip;
        TZkCamMovementEx Direction;
        int Start, Stop;
    } cases[] = {{0, zkdLeft, 4, 5}, {2, zkdLeft, 6, 7}, {0, zkdUp, 0, 1}, {1, zkdUp, 2, 3}, {3, zkdRight, 4, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE("flip " + std::to_string(c.Flip) + " direction " + std::to_string(c.Direction));
        TSimCamera sim("foscam1");
        TZkCamera camera;
        SetUpDetected(camera, sim.Port(), {zkctFoscam}, zkpvVer1, "operator", "oper-pw", uaOperator);
        camera.DoSetFlip(c.Flip);
        const std::vector<std::string> targets = HoldAndRelease(sim, camera, c.Direction, 500);
        EXPECT_EQ(targets,
                  (std::vector<std::string>{"/decoder_control.cgi?command=" + std::to_string(c.Start) + login,
                                            "/decoder_control.cgi?command=" + std::to_string(c.Stop) + login}));
    }
}

TEST(PanTiltSim, AxisHeldOneSecondStepsEveryTenthOfASecondThenStopsOnce) {
    TSimCamera sim("axis");
    TZkCamera camera;
    SetUpDetected(camera, sim.Port(), {zkctAxis}, zkpvVer1, "operator", "oper-pw", uaOperator);
    const std::vector<std::string> targets = HoldAndRelease(sim, camera, zkdLeft, 1000);
    ASSERT_GE(targets.size(), 7u) << Joined(targets);
    EXPECT_LE(targets.size(), 12u) << Joined(targets);
    for (size_t i = 0; i + 1 < targets.size(); ++i) EXPECT_EQ(targets[i], "/axis-cgi/com/ptz.cgi?move=left");
    EXPECT_EQ(targets.back(), "/axis-cgi/com/ptz.cgi?move=stop");
}

TEST(PanTiltSim, APanasonicDiagonalSendsItsTwoRequestsInOrder) {
    TSimCamera sim("panasonic");
    TZkCamera camera;
    SetUpDetected(camera, sim.Port(), {zkctPanasonic}, zkpvVer1, "operator", "oper-pw", uaOperator);
    ASSERT_TRUE(camera.MoveLeftUp());
    // Stopping a diagonal stops its two parts; this camera stops by itself (no stop request).
    camera.MoveStop(zkdUpLeft);
    EXPECT_FALSE(camera.IsTimerMoveEnabled());
    PumpFor(250);
    const std::vector<std::string> targets = sim.Targets();
    ASSERT_EQ(targets.size(), 2u) << Joined(targets);
    EXPECT_NE(targets[0].find("PanLeft"), std::string::npos) << targets[0];
    EXPECT_NE(targets[1].find("TiltUp"), std::string::npos) << targets[1];
    EXPECT_LE(sim.MaxInflight, 1);
}

}  // namespace
