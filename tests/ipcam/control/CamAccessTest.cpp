// Access levels and the facade's dispatch: what each level may reach per group (one table),
// the refusals of a locked or unknown camera, the maker order, Trendnet's stream URL, and a
// visitor who may not steer a playing camera while an operator may.
#include <gtest/gtest.h>

#include "ipcam/control/CamControlTestRig.h"

namespace orbusta {
namespace {

using ctltest::TControlledCamera;
using ctltest::TControlPeer;
using ctltest::TControlScope;

const TZkCamProperties kAll = TZkCamProperties::All();
const TZkCamProperties kImageSwitches = {zkcp_FlipHorizontally, zkcp_FlipVertically, zkcp_VideoResolution,
                                         zkcp_VideoMode,        zkcp_Brightness,     zkcp_Contrast};

TEST(CamAccess, EachLevelReachesWhatItsGroupAllows) {
    struct TCase {
        TZkUserAccess Level;
        TZkCamPropertyGroup Group;
        TZkCamProperties Expected;
    } cases[] = {
        {uaNone, zkcpNone, {}},
        {uaNone, zkcpParameters, {}},
        {uaNone, zkcpNetwork, {}},
        {uaPresent, zkcpNone, kAll - TZkCamProperties{zkcp_Users, zkcp_Switch} - kImageSwitches},
        {uaPresent, zkcpUsers, kAll - TZkCamProperties{zkcp_Users, zkcp_Switch} - kImageSwitches},
        {uaPresent, zkcpParameters, kAll - TZkCamProperties{zkcp_dmUPnPtoMapPort}},
        {uaPresent, zkcpNetwork, {}},
        {uaVisitor, zkcpNone, kAll - TZkCamProperties{zkcp_Users, zkcp_Switch}},
        {uaVisitor, zkcpParameters, kAll - TZkCamProperties{zkcp_dmUPnPtoMapPort}},
        {uaVisitor, zkcpAlarmService, {}},
        {uaOperator, zkcpNone, kAll - TZkCamProperties{zkcp_Users}},
        {uaOperator, zkcpUsers, kAll - TZkCamProperties{zkcp_Users}},
        {uaOperator, zkcpNetwork, {}},
        {uaOperator, zkcpParameters, kAll - TZkCamProperties{zkcp_dmUPnPtoMapPort}},
        {uaAdmin, zkcpNone, kAll},
        {uaAdmin, zkcpParameters, kAll},
        {uaAdmin, zkcpNetwork, kAll},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.Level) + " group " + std::to_string(c.Group));
        EXPECT_TRUE(TZkIPCameraAPI::FilterProperties(c.Level, c.Group, kAll) == c.Expected);
    }
    const TZkCamMethods all = TZkCamMethods::All();
    const TZkCamMethods view = {zkcm_VideoStream, zkcm_SnapShot};
    const struct {
        TZkUserAccess Level;
        TZkCamMethods Expected;
    } methods[] = {{uaNone, all},
                   // The lowest level is held at least as tightly as a visitor.
                   {uaPresent, view},
                   {uaVisitor, view},
                   {uaOperator, view | TZkCamMethods{zkcm_Move}},
                   {uaAdmin, all}};
    for (const auto& m : methods) EXPECT_EQ(TZkIPCameraAPI::FilterMethods(m.Level, all), m.Expected) << m.Level;
}

TEST(CamAccess, TheFacadeAnswersOnlyForAKnownMakerWithFreeCommands) {
    TZkCamera camera;
    TZkIPCamAPIType type = zkcatMobotix;
    EXPECT_FALSE(TZkIPCameraAPI::GetAPIType(&camera, type)) << "no maker known";
    camera.DoSetIPCameraTypes({zkctAxis, zkctFoscam});
    ASSERT_TRUE(TZkIPCameraAPI::GetAPIType(&camera, type));
    EXPECT_EQ(type, zkcatFoscam_ver1) << "Foscam is tested first";
    camera.DoSetProtocolVersion(zkpvVer1_2);
    ASSERT_TRUE(TZkIPCameraAPI::GetAPIType(&camera, type));
    EXPECT_EQ(type, zkcatFoscam_ver1_2);
    EXPECT_EQ(TZkIPCameraAPI::GetAvailableMethods(&camera, zkcpNone).ContainsAll({zkcm_VideoStream, zkcm_SnapShot}),
              true);
    camera.LockCommands();
    EXPECT_FALSE(TZkIPCameraAPI::GetAPIType(&camera, type));
    EXPECT_TRUE(TZkIPCameraAPI::GetAvailableMethods(&camera, zkcpNone).Empty());
    camera.UnlockCommands();
    camera.SetDeviceType(zkdtWebCamera);
    EXPECT_FALSE(TZkIPCameraAPI::GetAPIType(&camera, type));
    camera.SetDeviceType(zkdtIPCamera);
    for (TZkCamMovementEx d : {zkdHome, zkdHPatrol, zkdVPatrol}) {
        for (TZkCameraType maker : {zkctPanasonic, zkctAxis, zkctMobotix}) {
            camera.DoSetIPCameraTypes({maker});
            EXPECT_FALSE(TZkIPCameraAPI::NeedsMoveTimer(&camera, d));
        }
    }
    EXPECT_TRUE(TZkIPCameraAPI::NeedsMoveTimer(&camera, zkdLeft));
}

TEST(CamAccess, TrendnetIsKnownByItsRTSPStreamOnly) {
    TZkCamera camera;
    camera.DoSetIPCameraTypes({zkctTrendnet});
    camera.SetCameraHost("10.0.0.5");
    camera.SetCameraChannel(2);
    EXPECT_EQ(TZkIPCameraAPI::GetH264URL(&camera), "rtsp://10.0.0.5/Streaming/Channels/2");
    camera.SetUserName("admin");
    camera.SetUserPassword("p@ss:w/rd");
    camera.SetRTSPPort(8554);
    EXPECT_EQ(TZkIPCameraAPI::GetH264URL(&camera), "rtsp://admin:p%40ss%3Aw%2Frd@10.0.0.5:8554/Streaming/Channels/2");
    EXPECT_EQ(TZkIPCameraAPI::GetMJpegURL(&camera), "");
    EXPECT_EQ(TZkIPCameraAPI::GetAvailableMethods(&camera, zkcpNone), (TZkCamMethods{zkcm_VideoStream, zkcm_SnapShot}));
    std::string result = "x";
    EXPECT_FALSE(TZkIPCameraAPI::CallMethod(&camera, zkcm_dmRebootDevice, "", result));
    EXPECT_EQ(result, "");
}

TEST(CamAccess, AVisitorMayNotSteerAPlayingCameraAnOperatorMay) {
    TControlScope scope;
    // The stream's request is answered late, so the stream plays for the whole test.
    TControlPeer peer({"--move-ms", "4000"});
    ASSERT_NE(peer.Port(), 0) << "the control peer (python3) did not start";
    TControlledCamera cam(zksmWait, peer.Port());
    cam.Camera->FFMpegProperty()->SetUseFFMpeg(false);
    cam.Camera->SetURL(peer.URL("/move/video"));
    cam.Camera->PlayVideoStream();
    ASSERT_TRUE(test::PumpUntil([&] { return cam.Camera->IsVideoPlaying(); })) << "the stream did not start";
    const struct {
        TZkUserAccess Level;
        bool CanMove;
    } cases[] = {{uaPresent, false}, {uaVisitor, false}, {uaOperator, true}, {uaAdmin, true}};
    for (const auto& c : cases) {
        cam.Camera->DoSetUserAccess(c.Level);
        EXPECT_EQ(cam.Camera->CanMove(zkdLeft), c.CanMove) << "level " << c.Level;
        EXPECT_EQ(cam.Camera->GetAccessibleCamMethods().Contains(zkcm_Move), c.CanMove);
    }
    // A command the camera refuses reports status 1.
    scope.Control.PropURLs[zkcp_Contrast] = peer.URL("/refuse/contrast?v=");
    cam.Camera->SetContrast(9);
    EXPECT_EQ(cam.SetPropertyStatus, std::vector<int32_t>{1});
    EXPECT_EQ(cam.MovedStatus, std::vector<int32_t>{1});
    cam.Camera->Abort();
    ASSERT_TRUE(test::PumpUntil([&] { return !cam.Camera->IsStreamPlaying(); }, 10000));
}

}  // namespace
}  // namespace orbusta
