// The CGI-proxy Foscam interface against its simulated camera: groups read and written back
// with the exact commands sent, users, image settings, moves, and the refusals a camera answers
// with a CGI result instead of values.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "camera/MZkCameraParameters.h"
#include "camera/MZkCameraUsers.h"
#include "ipcam/control/vendors/MZkFoscamAPI_Ver1_2.h"
#include "tests/ipcam/control/vendors/VendorSimRig.h"

using namespace orbusta;
using namespace orbusta::vendortest;

namespace {

const std::string kProxy = "/cgi-bin/CGIProxy.fcgi?cmd=";
const std::string kLogin = "&usr=admin&pwd=admin-pw";
std::string Cmd(const std::string& Command) { return kProxy + Command + kLogin; }

struct TFoscam2 : ::testing::Test {
    TSimCamera Sim{"foscam2"};
    TZkCamera Camera;
    std::vector<int32_t> Statuses;
    void SetUp() override {
        SetUpDetected(Camera, Sim.Port(), {zkctFoscam}, zkpvVer1_2, "admin", "admin-pw", uaAdmin);
        Camera.OnSetProperty = [this](TObject*, int32_t Status) { Statuses.push_back(Status); };
    }
    void Fresh(TZkCamera& C) { SetUpDetected(C, Sim.Port(), {zkctFoscam}, zkpvVer1_2, "admin", "admin-pw", uaAdmin); }
};

TEST_F(TFoscam2, ReadsEachGroupThroughItsCommands) {
    const struct {
        TZkCamPropertyGroup Group;
        std::vector<std::string> Commands;
        std::function<void(TZkCamera&)> Check;
    } cases[] = {
        {zkcpParameters,
         {Cmd("getDevInfo"), Cmd("getUPnPConfig")},
         [](TZkCamera& c) {
             EXPECT_EQ(c.Parameters().ID(), "FI9821W");
             EXPECT_EQ(c.Parameters().Version(), "1.11.1.8");
             EXPECT_EQ(c.Parameters().Alias(), "Hall");
             EXPECT_TRUE(c.Parameters().UPnPtoMapPort());
         }},
        {zkcpImageSettings,
         {Cmd("getSubVideoStreamType"), Cmd("getVideoStreamParam"), Cmd("getImageSetting"),
          Cmd("getMirrorAndFlipSetting")},
         [](TZkCamera& c) {
             EXPECT_EQ(c.ImageValues().VideoResolution, zk640_480);
             EXPECT_EQ(c.ImageValues().Brightness, 50);
             EXPECT_EQ(c.ImageValues().Flip, 0);
         }},
        {zkcpNetwork,
         {Cmd("getIPInfo")},
         [](TZkCamera& c) {
             EXPECT_EQ(c.Parameters().Network().IPAddr(), "192.168.1.30");
             EXPECT_EQ(c.Parameters().Network().Gateway(), "192.168.1.1");
         }},
        {zkcpMailService,
         {Cmd("getSMTPConfig")},
         [](TZkCamera& c) {
             const TZkMailService& m = c.Parameters().MailService();
             EXPECT_TRUE(m.Authentication().NeedAuthentication());
             EXPECT_EQ(m.Authentication().SMTPUser(), "mailer");
             ASSERT_EQ(m.Receivers().Count(), 2);
             EXPECT_EQ(m.Receivers().Items(1)->Receiver(), "b@example.com");
         }},
        {zkcpFtpService,
         {Cmd("getFtpConfig")},
         [](TZkCamera& c) {
             EXPECT_EQ(c.Parameters().FtpService().Server(), "ftp.example.com");
             EXPECT_EQ(c.Parameters().FtpService().UploadFolder(), "pics");
             EXPECT_EQ(c.Parameters().FtpService().Mode(), ftpmPASV);
         }},
        {zkcpAlarmService,
         {Cmd("getLocalAlarmRecordConfig"), Cmd("getSnapConfig"), Cmd("getIOAlarmConfig"),
          Cmd("getMotionDetectConfig")},
         [](TZkCamera& c) {
             const TZkAlarmService& a = c.Parameters().AlarmService();
             EXPECT_TRUE(a.MotionDetectEnabled());
             EXPECT_EQ(a.MotionDetectSensitivity(), 5);
             EXPECT_TRUE(a.SendMail());
             EXPECT_TRUE(a.UploadImageEnabled());
             EXPECT_EQ(a.AlarmTriggerLevel(), zkalHigh);
             // Monday to Friday all day in the second bit (the 48-bit value), weekends none
             // in hours 8 .. 23.
             EXPECT_EQ(a.SchedulerEnabled(23, 2), 4);
             EXPECT_EQ(a.SchedulerEnabled(0, 6), 1);
             EXPECT_EQ(a.SchedulerEnabled(12, 6), 0);
         }},
        {zkcpPTZSettings,
         {Cmd("getPTZSpeed")},
         [](TZkCamera& c) { EXPECT_EQ(c.Parameters().PTZSettings().PatrolUpRate(), 50); }},
        {zkcpUsers,
         {Cmd("getUserList"), kProxy + "getPassword&usrName=operator" + kLogin,
          kProxy + "getPassword&usrName=visitor" + kLogin},
         [](TZkCamera& c) {
             ASSERT_EQ(c.Users().Count(), 3);
             EXPECT_EQ(c.Users().Items(0)->Access(), uaAdmin);
             // The logged-in first user's password is never asked for.
             EXPECT_EQ(c.Users().Items(0)->Password(), "");
             EXPECT_EQ(c.Users().Items(1)->Password(), "oper-pw");
             EXPECT_EQ(c.Users().Items(2)->Access(), uaVisitor);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Commands[0]);
        EXPECT_TRUE(TZkIPCameraAPI::GetFromCamera(&Camera, c.Group));
        c.Check(Camera);
        EXPECT_EQ(Sim.Targets(), c.Commands);
    }
}

TEST_F(TFoscam2, WritesAreReadBackAndTheMailLoginCarriesOnePassword) {
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&Camera, zkcpAll));
    Sim.Targets();
    const struct {
        const char* Name;
        std::function<void(TZkCameraParameters&)> Change;
        TZkCamPropertyGroup Group;
        std::string Target;
        std::function<void(TZkCameraParameters&)> Check;
    } cases[] = {
        {"network", [](TZkCameraParameters& p) { p.Network().SetGateway("10.1.1.1"); }, zkcpNetwork,
         kProxy + "setIpInfo&isDHCP=0&ip=192.168.1.30&gate=10.1.1.1&mask=255.255.255.0&dns1=192.168.1.1" + kLogin,
         [](TZkCameraParameters& p) { EXPECT_EQ(p.Network().Gateway(), "10.1.1.1"); }},
        {"mail without authentication",
         [](TZkCameraParameters& p) { p.MailService().Authentication().SetNeedAuthentication(false); }, zkcpMailService,
         kProxy +
             "setSMTPConfig&isEnable=1&server=smtp.example.com&port=25&isNeedAuth=0&tls=0&user=&password=&"
             "sender=cam%40example.com&receiver=a%40example.com%2Cb%40example.com" +
             kLogin,
         [](TZkCameraParameters& p) {
             EXPECT_FALSE(p.MailService().Authentication().NeedAuthentication());
             EXPECT_EQ(p.MailService().Receivers().Count(), 2);
         }},
        {"FTP", [](TZkCameraParameters& p) { p.FtpService().SetUploadFolder("up/day"); }, zkcpFtpService,
         kProxy +
             "setFtpConfig&ftpAddr=ftp%3A%2F%2Fftp.example.com%2Fup%2Fday&ftpPort=21&mode=1&userName=up&"
             "password=up-pw" +
             kLogin,
         [](TZkCameraParameters& p) { EXPECT_EQ(p.FtpService().UploadFolder(), "up/day"); }},
        {"pan/tilt speed",
         [](TZkCameraParameters& p) {
             // The camera keeps one speed for all directions: the four rates go in one write.
             TZkPTZSettings rates(nullptr);
             rates.Assign(&p.PTZSettings());
             rates.SetPatrolUpRate(75);
             rates.SetPatrolDownRate(75);
             rates.SetPatrolLeftRate(75);
             rates.SetPatrolRightRate(75);
             p.SetPTZSettings(&rates);
         },
         zkcpPTZSettings, kProxy + "setPTZSpeed&speed=3" + kLogin,
         [](TZkCameraParameters& p) { EXPECT_EQ(p.PTZSettings().PatrolUpRate(), 75); }},
        {"alias", [](TZkCameraParameters& p) { p.SetAlias("Back door"); }, zkcpParameters,
         kProxy + "setDevName&devName=Back%20door" + kLogin,
         [](TZkCameraParameters& p) { EXPECT_EQ(p.Alias(), "Back door"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Statuses.clear();
        c.Change(Camera.Parameters());
        const std::vector<std::string> sent = Sim.Targets();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], c.Target) << Joined(sent);
        for (const std::string& l : Sim.Lines()) EXPECT_EQ(l.find(" dup="), std::string::npos) << l;
        TZkCamera fresh;
        Fresh(fresh);
        ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&fresh, c.Group));
        c.Check(fresh.Parameters());
        Sim.Targets();
        for (int32_t s : Statuses) EXPECT_EQ(s, 0);
    }
}

TEST_F(TFoscam2, AlarmScheduleKeepsAllTwentyFourHours) {
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&Camera, zkcpAlarmService));
    Sim.Targets();
    // Hour 23 of Sunday: bits 46 and 47 of the day's number.
    Camera.Parameters().AlarmService().SetSchedulerEnabled(23, 1, 4);
    TZkCamera fresh;
    Fresh(fresh);
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&fresh, zkcpAlarmService));
    for (int day = 1; day <= 7; ++day)
        for (int hour = 0; hour < 24; ++hour)
            EXPECT_EQ(fresh.Parameters().AlarmService().SchedulerEnabled(hour, day),
                      Camera.Parameters().AlarmService().SchedulerEnabled(hour, day))
                << hour << "/" << day;
    EXPECT_EQ(fresh.Parameters().AlarmService().AlarmTriggerInterval(),
              Camera.Parameters().AlarmService().AlarmTriggerInterval());
}

TEST_F(TFoscam2, UsersAreAddedModifiedAndRemovedOneByOne) {
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&Camera, zkcpUsers));
    Sim.Targets();
    Camera.AddUser("guest", "g=x@y", uaOperator);
    EXPECT_EQ(Sim.Targets(),
              std::vector<std::string>{kProxy + "addAccount&usrName=guest&usrPwd=g%3Dx%40y&privilege=1" + kLogin});
    // The table as the camera keeps it now (the new user's previous values are its own).
    ASSERT_TRUE(Camera.RefreshUsers());
    Sim.Targets();
    ASSERT_EQ(Camera.Users().FindUser("guest"), 3);
    Camera.ModifyUser(3, "guest2", "new-pw", uaOperator);
    EXPECT_EQ(Sim.Targets(),
              std::vector<std::string>{kProxy +
                                       "changeUserNameAndPwdTogether&usrName=guest&newUsrName=guest2&oldPwd=g%3Dx%40y&"
                                       "newPwd=new-pw" +
                                       kLogin});
    Camera.Users().Delete(3);
    EXPECT_EQ(Sim.Targets(), std::vector<std::string>{kProxy + "delAccount&usrName=guest2" + kLogin});
}

TEST_F(TFoscam2, MovesImageAndRefusals) {
    EXPECT_TRUE(Camera.MoveRight());
    EXPECT_TRUE(Camera.MoveRightStop());
    EXPECT_EQ(Sim.Targets(), (std::vector<std::string>{Cmd("ptzMoveRight"), Cmd("ptzStopRun")}));
    std::string a, b;
    TZkIPCameraAPI::GetMoveURLs(&Camera, zkdHPatrol, a, b);
    EXPECT_EQ(a, "");

    // A visitor: the values come as a refusal, which fails the read and changes nothing.
    Camera.SetUserName("visitor");
    Camera.SetUserPassword("visit-pw");
    const std::string before = Camera.Parameters().Network().IPAddr();
    EXPECT_FALSE(TZkIPCameraAPI::GetFromCamera(&Camera, zkcpNetwork));
    EXPECT_EQ(Camera.Parameters().Network().IPAddr(), before);
}

TEST(Foscam2Streams, ACameraWithoutMJPEGIsStreamedThroughSnapshots) {
    TSimCamera sim("foscam2", {"--no-mjpeg"});
    TZkCamera camera;
    SetUpDetected(camera, sim.Port(), {zkctFoscam}, zkpvVer1_2, "admin", "admin-pw", uaAdmin);
    EXPECT_EQ(TZkIPCameraAPI::GetMJpegURL(&camera),
              "http://127.0.0.1:" + std::to_string(sim.Port()) + kProxy + "snapPicture2" + kLogin);
    TSimCamera withStream("foscam2");
    SetUpDetected(camera, withStream.Port(), {zkctFoscam}, zkpvVer1_2, "admin", "admin-pw", uaAdmin);
    EXPECT_EQ(TZkIPCameraAPI::GetMJpegURL(&camera),
              "http://127.0.0.1:" + std::to_string(withStream.Port()) + kProxy + "GetMJStream" + kLogin);
}

}  // namespace
