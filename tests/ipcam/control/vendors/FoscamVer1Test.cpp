// The first-generation Foscam interface against its simulated camera: every group read from the
// camera's replies, every group written and read back, the user table, image settings, moves
// and methods, each with the exact requests the camera received.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "camera/MZkCameraParameters.h"
#include "camera/MZkCameraUsers.h"
#include "ipcam/control/vendors/MZkFoscamAPI_Ver1.h"
#include "tests/ipcam/control/vendors/VendorSimRig.h"

using namespace orbusta;
using namespace orbusta::vendortest;

namespace {

const std::string kLogin = "user=admin&pwd=admin-pw";

struct TFoscam1 : ::testing::Test {
    TSimCamera Sim{"foscam1"};
    TZkCamera Camera;
    void SetUp() override {
        SetUpDetected(Camera, Sim.Port(), {zkctFoscam}, zkpvVer1, "admin", "admin-pw", uaAdmin);
        Camera.OnSetProperty = [this](TObject*, int32_t Status) { Statuses.push_back(Status); };
    }
    std::vector<int32_t> Statuses;
    TZkCameraParameters& P() { return Camera.Parameters(); }
};

TEST_F(TFoscam1, ReadsEachGroupWithOneRequestOfItsScript) {
    const struct {
        TZkCamPropertyGroup Group;
        const char* Script;
        std::function<void(TZkCamera&)> Check;
    } cases[] = {
        {zkcpParameters, "get_params",
         [](TZkCamera& c) {
             EXPECT_EQ(c.Parameters().ID(), "00606E8A1234");
             EXPECT_EQ(c.Parameters().Version(), "11.37.2.49");
             EXPECT_EQ(c.Parameters().Alias(), "Hall");
             EXPECT_TRUE(c.Parameters().UPnPtoMapPort());
         }},
        {zkcpNetwork, "get_params",
         [](TZkCamera& c) {
             const TZkCamNetworkProperties& n = c.Parameters().Network();
             EXPECT_FALSE(n.DynamicIP());
             EXPECT_EQ(n.IPAddr(), "192.168.1.20");
             EXPECT_EQ(n.Gateway(), "192.168.1.1");
             EXPECT_EQ(n.HttpPort(), "80");
         }},
        {zkcpDateTimeParameter, "get_params",
         [](TZkCamera& c) {
             EXPECT_EQ(c.Parameters().DateTimeParameter().TimeZone(), -3600);
             EXPECT_TRUE(c.Parameters().DateTimeParameter().NTPEnabled());
             EXPECT_EQ(c.Parameters().DateTimeParameter().NTPServer(), "pool.ntp.org");
         }},
        {zkcpWirelessLan, "get_params",
         [](TZkCamera& c) {
             TZkWirelessLan& wl = c.Parameters().WirelessLan();
             EXPECT_TRUE(wl.IsUsed());
             ASSERT_EQ(wl.Networks().Count(), 1);
             EXPECT_EQ(wl.Networks().Items(0)->SSID(), "home");
             EXPECT_EQ(wl.Networks().Items(0)->Encryption(), zketWEP);
             EXPECT_EQ(wl.Networks().Items(0)->WEP().KeyFormat(), zkefAscii);
             EXPECT_EQ(wl.Networks().Items(0)->WEP().DefaultTXKey(), 1);
             ASSERT_EQ(wl.Networks().Items(0)->WEP().Keys().Count(), 1);
             EXPECT_EQ(wl.Networks().Items(0)->WEP().Keys().Items(0)->Key(), "abcde");
         }},
        {zkcpMailService, "get_params",
         [](TZkCamera& c) {
             const TZkMailService& m = c.Parameters().MailService();
             EXPECT_EQ(m.SMTPServer(), "smtp.example.com");
             EXPECT_EQ(m.Sender(), "cam@example.com");
             EXPECT_FALSE(m.Authentication().NeedAuthentication());
             ASSERT_EQ(m.Receivers().Count(), 1);
             EXPECT_EQ(m.Receivers().Items(0)->Receiver(), "me@example.com");
         }},
        {zkcpFtpService, "get_params",
         [](TZkCamera& c) {
             const TZkFtpService& f = c.Parameters().FtpService();
             EXPECT_EQ(f.Server(), "ftp.example.com");
             EXPECT_EQ(f.UploadFolder(), "/pics");
             EXPECT_EQ(f.Mode(), ftpmPORT);
             EXPECT_FALSE(f.UploadImageEnabled());
         }},
        {zkcpAlarmService, "get_params",
         [](TZkCamera& c) {
             const TZkAlarmService& a = c.Parameters().AlarmService();
             EXPECT_TRUE(a.MotionDetectEnabled());
             EXPECT_EQ(a.MotionDetectSensitivity(), 5);
             EXPECT_TRUE(a.SendMail());
             // sun_0 holds 0xF in its lowest group: hour 0 of Sunday (column 1).
             EXPECT_EQ(a.SchedulerEnabled(0, 1), 15);
             EXPECT_EQ(a.SchedulerEnabled(1, 1), 0);
             // mon_0 = 0xF << 4: hour 1 of Monday.
             EXPECT_EQ(a.SchedulerEnabled(1, 2), 15);
         }},
        {zkcpDecoder, "get_params", [](TZkCamera& c) { EXPECT_EQ(c.Parameters().Decoder().Bitrate(), 9600); }},
        {zkcpPTZSettings, "get_misc",
         [](TZkCamera& c) {
             const TZkPTZSettings& p = c.Parameters().PTZSettings();
             EXPECT_EQ(p.LedMode(), lmOff);
             EXPECT_EQ(p.PatrolRate(), 80);
             EXPECT_EQ(p.AutoPatrolType(), ptBoth);
         }},
        {zkcpImageSettings, "get_camera_params",
         [](TZkCamera& c) {
             EXPECT_EQ(c.ImageValues().VideoResolution, zk320_240);
             EXPECT_EQ(c.ImageValues().Brightness, 128);
             EXPECT_EQ(c.ImageValues().Contrast, 4);
         }},
        {zkcpUsers, "get_params",
         [](TZkCamera& c) {
             ASSERT_EQ(c.Users().Count(), 3);
             EXPECT_EQ(c.Users().Items(0)->UserName(), "admin");
             EXPECT_EQ(c.Users().Items(0)->Access(), uaAdmin);
             EXPECT_EQ(c.Users().Items(1)->Access(), uaOperator);
             EXPECT_EQ(c.Users().Items(2)->Access(), uaVisitor);
             EXPECT_EQ(c.MaxUsers(), 8);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Script);
        EXPECT_TRUE(TZkIPCameraAPI::GetFromCamera(&Camera, c.Group));
        c.Check(Camera);
        EXPECT_EQ(Sim.Targets(), (std::vector<std::string>{"/" + std::string(c.Script) + ".cgi?" + kLogin}));
    }
}

TEST_F(TFoscam1, WritesAGroupAndReadsBackWhatWasWritten) {
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&Camera, zkcpAll));
    Sim.Targets();
    const struct {
        const char* Name;
        std::function<void(TZkCameraParameters&)> Change;
        TZkCamPropertyGroup Group;
        std::string Target;
        std::function<void(TZkCameraParameters&)> Check;
    } cases[] = {
        {"network", [](TZkCameraParameters& p) { p.Network().SetSubnetMask("255.255.0.0"); }, zkcpNetwork,
         "/set_network.cgi?ip=192.168.1.20&mask=255.255.0.0&gateway=192.168.1.1&dns=192.168.1.1&port=80&" + kLogin,
         [](TZkCameraParameters& p) { EXPECT_EQ(p.Network().SubnetMask(), "255.255.0.0"); }},
        {"date and time", [](TZkCameraParameters& p) { p.DateTimeParameter().SetNTPServer("ntp.example.org"); },
         zkcpDateTimeParameter, "/set_datetime.cgi?tz=-3600&ntp_enable=1&ntp_server=ntp.example.org&" + kLogin,
         [](TZkCameraParameters& p) { EXPECT_EQ(p.DateTimeParameter().NTPServer(), "ntp.example.org"); }},
        {"ADSL", [](TZkCameraParameters& p) { p.ADSL().SetUser("dsl=user@x"); }, zkcpADSL,
         "/set_pppoe.cgi?enable=0&user=dsl%3Duser%40x&pwd=&cam_user=admin&cam_pwd=admin-pw",
         [](TZkCameraParameters& p) { EXPECT_EQ(p.ADSL().User(), "dsl=user@x"); }},
        {"mail", [](TZkCameraParameters& p) { p.MailService().SetSMTPServer("mail.example.net"); }, zkcpMailService,
         "/set_mail.cgi?svr=mail.example.net&port=25&user=&pwd=&receiver1=me%40example.com&receiver2=&receiver3=&"
         "receiver4=&sender=cam%40example.com&mail_inet_ip=0&cam_user=admin&cam_pwd=admin-pw",
         [](TZkCameraParameters& p) { EXPECT_EQ(p.MailService().SMTPServer(), "mail.example.net"); }},
        {"FTP", [](TZkCameraParameters& p) { p.FtpService().SetUploadFolder("/up"); }, zkcpFtpService,
         "/set_ftp.cgi?svr=ftp.example.com&port=21&user=up&pwd=up-pw&dir=%2Fup&mode=0&upload_interval=0&"
         "cam_user=admin&cam_pwd=admin-pw",
         [](TZkCameraParameters& p) { EXPECT_EQ(p.FtpService().UploadFolder(), "/up"); }},
        {"decoder", [](TZkCameraParameters& p) { p.Decoder().SetBitrate(57600); }, zkcpDecoder,
         "/set_decoder.cgi?baud=4097&" + kLogin,
         [](TZkCameraParameters& p) { EXPECT_EQ(p.Decoder().Bitrate(), 57600); }},
        {"pan/tilt", [](TZkCameraParameters& p) { p.PTZSettings().SetPatrolRate(60); }, zkcpPTZSettings,
         "/set_misc.cgi?led_mode=2&ptz_center_onstart=0&ptz_auto_patrol_interval=0&ptz_auto_patrol_type=3&"
         "ptz_patrol_h_rounds=100&ptz_patrol_v_rounds=100&ptz_patrol_rate=40&ptz_patrol_up_rate=100&"
         "ptz_patrol_down_rate=100&ptz_patrol_left_rate=100&ptz_patrol_right_rate=100&" +
             kLogin,
         [](TZkCameraParameters& p) { EXPECT_EQ(p.PTZSettings().PatrolRate(), 60); }},
        {"alias", [](TZkCameraParameters& p) { p.SetAlias("Yard/Gate"); }, zkcpParameters,
         "/set_alias.cgi?alias=Yard%2FGate&" + kLogin,
         [](TZkCameraParameters& p) { EXPECT_EQ(p.Alias(), "Yard/Gate"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Statuses.clear();
        c.Change(P());
        EXPECT_EQ(Statuses, std::vector<int32_t>{0});
        // The write, then the camera's read-back of the group.
        const std::string readBack = c.Group == zkcpPTZSettings ? "/get_misc.cgi?" : "/get_params.cgi?";
        EXPECT_EQ(Sim.Targets(), (std::vector<std::string>{c.Target, readBack + kLogin}));
        // A fresh camera reads the value back from the simulated camera.
        TZkCamera fresh;
        SetUpDetected(fresh, Sim.Port(), {zkctFoscam}, zkpvVer1, "admin", "admin-pw", uaAdmin);
        ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&fresh, c.Group));
        c.Check(fresh.Parameters());
        Sim.Targets();
    }
}

TEST_F(TFoscam1, AlarmScheduleRoundTripsThroughTheCamera) {
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&Camera, zkcpAlarmService));
    Sim.Targets();
    // Hour 23 of Saturday sits in the top group of sat_2, the bit that a signed 32-bit value
    // would lose.
    P().AlarmService().SetSchedulerEnabled(23, 7, 9);
    const std::vector<std::string> sent = Sim.Targets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("&schedule_enable=1&"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("&schedule_sat_2=2415919119&"), std::string::npos) << sent[0];
    TZkCamera fresh;
    SetUpDetected(fresh, Sim.Port(), {zkctFoscam}, zkpvVer1, "admin", "admin-pw", uaAdmin);
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&fresh, zkcpAlarmService));
    for (int day = 1; day <= 7; ++day)
        for (int hour = 0; hour < 24; ++hour)
            EXPECT_EQ(fresh.Parameters().AlarmService().SchedulerEnabled(hour, day),
                      P().AlarmService().SchedulerEnabled(hour, day))
                << "hour " << hour << " day " << day;
}

TEST_F(TFoscam1, UserChangesRewriteTheCameraTableWithTheRealValues) {
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&Camera, zkcpUsers));
    Sim.Targets();
    Camera.AddUser("guest", "g=x@y/z", uaOperator);
    const std::vector<std::string> sent = Sim.Targets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, sent[0].find("&user5=")),
              "/set_users.cgi?user1=admin&pwd1=admin-pw&pri1=2&user2=operator&pwd2=oper-pw&pri2=1&"
              "user3=visitor&pwd3=visit-pw&pri3=0&user4=guest&pwd4=g%3Dx%40y%2Fz&pri4=1");
    TZkCamera fresh;
    SetUpDetected(fresh, Sim.Port(), {zkctFoscam}, zkpvVer1, "admin", "admin-pw", uaAdmin);
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&fresh, zkcpUsers));
    ASSERT_EQ(fresh.Users().Count(), 4);
    EXPECT_EQ(fresh.Users().Items(3)->UserName(), "guest");
    EXPECT_EQ(fresh.Users().Items(3)->Password(), "g=x@y/z");
    EXPECT_EQ(fresh.Users().Items(3)->Access(), uaOperator);

    // Deleting the operator leaves it out and renumbers the rest.
    Camera.Users().Delete(1);
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&fresh, zkcpUsers));
    ASSERT_EQ(fresh.Users().Count(), 3);
    EXPECT_EQ(fresh.Users().Items(1)->UserName(), "visitor");
}

TEST_F(TFoscam1, ImageSettingsMovesAndMethods) {
    ASSERT_TRUE(TZkIPCameraAPI::GetFromCamera(&Camera, zkcpImageSettings));
    Sim.Targets();
    Camera.SetBrightness(200);
    // The command, then the read-back of every image setting.
    EXPECT_EQ(Sim.Targets(), (std::vector<std::string>{"/camera_control.cgi?param=1&value=200&" + kLogin,
                                                       "/get_camera_params.cgi?" + kLogin}));
    EXPECT_EQ(Camera.ImageValues().Brightness, 200);

    EXPECT_TRUE(Camera.MoveLeft());
    EXPECT_TRUE(Camera.MoveLeftStop());
    EXPECT_TRUE(Camera.SwitchLEDOn());
    std::string log;
    EXPECT_TRUE(TZkIPCameraAPI::CallMethod(&Camera, zkcm_dmLog, "", log));
    EXPECT_EQ(log, "log=camera started\n");
    EXPECT_TRUE(Camera.Parameters().RebootDevice());
    EXPECT_EQ(Sim.Targets(),
              (std::vector<std::string>{
                  "/decoder_control.cgi?command=4&" + kLogin, "/decoder_control.cgi?command=5&" + kLogin,
                  "/decoder_control.cgi?command=94&" + kLogin, "/get_log.cgi?" + kLogin, "/reboot.cgi?" + kLogin}));

    EXPECT_TRUE(Camera.Parameters().WirelessLan().GetScanResults());
    ASSERT_EQ(Camera.Parameters().WirelessLan().Networks().Count(), 2);
    EXPECT_EQ(Camera.Parameters().WirelessLan().Networks().Items(1)->SSID(), "office");
    EXPECT_EQ(Camera.Parameters().WirelessLan().Networks().Items(1)->Encryption(), zketWPA_Personal_AES);
}

TEST_F(TFoscam1, AVisitorIsRefusedAndTheGroupStaysAsItWas) {
    Camera.SetUserName("visitor");
    Camera.SetUserPassword("visit-pw");
    const std::string before = P().Network().IPAddr();
    EXPECT_FALSE(TZkIPCameraAPI::GetFromCamera(&Camera, zkcpNetwork));
    EXPECT_EQ(P().Network().IPAddr(), before);
    EXPECT_TRUE(TZkIPCameraAPI::GetFromCamera(&Camera, zkcpImageSettings));
}

}  // namespace
