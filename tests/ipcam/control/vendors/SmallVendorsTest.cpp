// The Panasonic, D-Link, Axis and Mobotix interfaces against their simulated cameras (Basic and
// Digest logins with the credentials in the URL): what each reads, writes back and moves, with
// the exact requests each camera received.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "camera/MZkCameraParameters.h"
#include "camera/MZkCameraUsers.h"
#include "ipcam/control/vendors/MZkAxisAPI.h"
#include "ipcam/control/vendors/MZkDLinkAPI.h"
#include "ipcam/control/vendors/MZkMobotixAPI.h"
#include "ipcam/control/vendors/MZkPanasonicAPI.h"
#include "tests/ipcam/control/vendors/VendorSimRig.h"

using namespace orbusta;
using namespace orbusta::vendortest;

namespace {

struct TVendorCase {
    const char* Kind;
    TZkCameraType Maker;
    // What the camera does, the requests the simulated camera must have received in order, and
    // what a fresh camera reads back afterwards.
    std::function<void(TZkCamera&)> Act;
    std::vector<std::string> Targets;
    TZkCamPropertyGroup ReadBack;
    std::function<void(TZkCamera&)> Check;
};

void RunCase(const TVendorCase& c) {
    SCOPED_TRACE(c.Kind);
    TSimCamera sim(c.Kind);
    TZkCamera camera;
    SetUpDetected(camera, sim.Port(), {c.Maker}, zkpvVer1, "admin", "admin-pw", uaAdmin);
    c.Act(camera);
    EXPECT_EQ(sim.Targets(), c.Targets);
    TZkCamera fresh;
    SetUpDetected(fresh, sim.Port(), {c.Maker}, zkpvVer1, "admin", "admin-pw", uaAdmin);
    EXPECT_TRUE(TZkIPCameraAPI::GetFromCamera(&fresh, c.ReadBack));
    c.Check(fresh);
}

TEST(SmallVendors, EachInterfaceAgainstItsSimulatedCamera) {
    const TVendorCase cases[] = {
        {"panasonic",
         zkctPanasonic,
         [](TZkCamera& c) {
             c.SetBrightness(1);
             EXPECT_TRUE(c.MoveLeftUp());
             EXPECT_TRUE(c.Parameters().RebootDevice());
         },
         {"/Set?Func=Bright&Kind=1&Data=4&Save=OK", "/Get?Func=Bright&Kind=1",
          "/nphControlCamera?Direction=PanLeft&Resolution=&Quality=Standard&RPeriod=0&Size=STD&PresetOperation=Move",
          "/nphControlCamera?Direction=TiltUp&Resolution=&Quality=Standard&RPeriod=0&Size=STD&PresetOperation=Move",
          "/nphRestart?PAGE=Restart&Restart=OK"},
         zkcpImageSettings,
         [](TZkCamera& c) { EXPECT_EQ(c.ImageValues().Brightness, 1); }},
        {"dlink",
         zkctDLink,
         [](TZkCamera& c) { c.Parameters().SetAlias("Hall/Gate"); },
         {"/system.cgi?CameraName=Hall%2FGate", "/isystem.cgi"},
         zkcpParameters,
         [](TZkCamera& c) {
             EXPECT_EQ(c.Parameters().ID(), "DCS-930");
             EXPECT_EQ(c.Parameters().Version(), "1.04");
             EXPECT_EQ(c.Parameters().Alias(), "Hall/Gate");
         }},
        {"axis",
         zkctAxis,
         [](TZkCamera& c) {
             c.SetBrightness(7000);
             EXPECT_TRUE(c.MoveRight());
             EXPECT_TRUE(c.MoveRightStop());
             c.AddUser("guest", "g=x@y", uaOperator);
         },
         {"/axis-cgi/com/ptz.cgi?brightness=7000", "/axis-cgi/com/ptz.cgi?info=1", "/axis-cgi/com/ptz.cgi?move=right",
          "/axis-cgi/com/ptz.cgi?move=stop",
          "/axis-cgi/pwdgrp.cgi?action=add&user=guest&pwd=g%3Dx%40y&grp=users&sgrp=viewer:operator:ptz"},
         zkcpUsers,
         [](TZkCamera& c) {
             ASSERT_EQ(c.Users().FindUser("guest") >= 0, true);
             EXPECT_EQ(c.Users().Items(c.Users().FindUser("guest"))->Access(), uaOperator);
             EXPECT_EQ(c.Users().Items(c.Users().FindUser("admin"))->Access(), uaAdmin);
         }},
        {"mobotix",
         zkctMobotix,
         [](TZkCamera& c) {
             c.SetBrightness(3);
             EXPECT_TRUE(c.MoveRightDown());
             EXPECT_TRUE(c.MoveHPatrol());
         },
         {"/control/control?set&section=imagecontrol&brightness=3",
          "/control/control?read&section=imagecontrol&brightness", "/control/click.cgi?moverel&x=20&y=-20",
          "/control/click.cgi?moveauto&h=10"},
         zkcpImageSettings,
         [](TZkCamera& c) { EXPECT_EQ(c.ImageValues().Brightness, 3); }},
    };
    for (const TVendorCase& c : cases) RunCase(c);
}

TEST(SmallVendors, AxisReadsItsParameterTreeBelowRoot) {
    TSimCamera sim("axis");
    TZkCamera camera;
    SetUpDetected(camera, sim.Port(), {zkctAxis}, zkpvVer1, "admin", "admin-pw", uaAdmin);
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&camera, zkcpParameters));
    EXPECT_EQ(camera.Parameters().ID(), "00408C123456");
    EXPECT_EQ(camera.Parameters().Version(), "5.40.9");
    EXPECT_EQ(camera.Parameters().Alias(), "AXIS 214 PTZ Network Camera");
    camera.Parameters().SetAlias("Yard");
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&camera, zkcpParameters));
    EXPECT_EQ(camera.Parameters().Alias(), "Yard");
    EXPECT_EQ(sim.Targets(),
              (std::vector<std::string>{"/axis-cgi/param.cgi?action=list",
                                        "/axis-cgi/param.cgi?action=update&Brand.ProdFullName=Yard",
                                        "/axis-cgi/param.cgi?action=list", "/axis-cgi/param.cgi?action=list"}));
}

TEST(SmallVendors, URLsOfTheModelTablesAndMoves) {
    TZkCamera camera;
    SetUpDetected(camera, 8080, {zkctDLink}, zkpvVer1, "u@x", "p/w", uaAdmin);
    EXPECT_EQ(TZkDLinkAPI::GetModelIndex("dcs-920"), 2);
    EXPECT_EQ(TZkDLinkAPI::GetModelIndex("DCS-3110"), 1);
    EXPECT_EQ(TZkDLinkAPI::GetModelIndex("DCS-1"), 0);
    EXPECT_EQ(TZkDLinkAPI::GetModelName("<root><product>DCS-930</product></root>"), "DCS-930");
    EXPECT_EQ(TZkDLinkAPI::GetModelName("system.ModelName=DCS-920\nsystem.SerialNumber=1\n"), "DCS-920");
    camera.DoSetDLinkModelIndex(2);
    // Credentials go into the user information encoded, so "@" and "/" move no host.
    EXPECT_EQ(TZkIPCameraAPI::GetMJpegURL(&camera), "http://u%40x:p%2Fw@127.0.0.1:8080/mjpeg.cgi");
    camera.DoSetDLinkModelIndex(0);
    EXPECT_EQ(TZkIPCameraAPI::GetMJpegURL(&camera), "");

    camera.DoSetIPCameraTypes({zkctPanasonic});
    camera.DoSetVideoResolution(zk1280_720);
    EXPECT_EQ(TZkIPCameraAPI::GetMJpegURL(&camera),
              "http://u%40x:p%2Fw@127.0.0.1:8080/nphMotionJpeg?Resolution=640x480&Quality=Standard");
    std::string a, b;
    TZkIPCameraAPI::GetMoveURLs(&camera, zkdLeft, a, b);
    EXPECT_NE(a.find("Direction=PanLeft"), std::string::npos);
    EXPECT_EQ(b, "");
    camera.DoSetIPCameraTypes({zkctMobotix});
    EXPECT_EQ(TZkIPCameraAPI::GetStopURL(&camera, zkdLeft), "");
    EXPECT_EQ(TZkIPCameraAPI::GetH264URL(&camera), "");
}

TEST(SmallVendors, ReadsRefusedByALowerLevelChangeNothing) {
    TSimCamera sim("axis");
    TZkCamera camera;
    SetUpDetected(camera, sim.Port(), {zkctAxis}, zkpvVer1, "visitor", "visit-pw", uaVisitor);
    const std::string alias = camera.Parameters().Alias();
    EXPECT_FALSE(TZkIPCameraAPI::GetFromCamera(&camera, zkcpParameters));  // param.cgi is an administrator's
    EXPECT_FALSE(TZkIPCameraAPI::GetFromCamera(&camera, zkcpUsers));
    EXPECT_EQ(camera.Parameters().Alias(), alias);
    EXPECT_TRUE(TZkIPCameraAPI::GetFromCamera(&camera, zkcpImageSettings));
}

}  // namespace
