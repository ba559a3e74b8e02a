// The IP-camera settings tree and user list of the camera: initial values, the store-only and
// write paths, the clock conversions, the indexed tables, the apply chains of the collections,
// copies, capability strings and the user hooks. The control layer is scripted and sends
// nothing, so the tests see what the camera asked for.
#include <gtest/gtest.h>

#include <cmath>

#include "ipcam/control/CamControlTestRig.h"
#include "platform/rtl/StringList.h"

namespace orbusta {
namespace {

using ctltest::TControlledCamera;
using ctltest::TControlScope;

// Drives a camera's parameter tree and user list through their setters, then checks the stored
// values and what the camera tried to send. Traffic shows up in two records: the status list of
// the controlled camera, and the requests, device methods and user changes noted by the scripted
// control. A test scripts the URLs or switches the network off first, then calls setters. Both
// records accumulate until cleared, so most expectations are running totals and the order of steps
// within a test matters.
TEST(CameraSettings, AFreshTreeHoldsTheDocumentedDefaults) {
    TZkCamera camera;
    TZkCameraParameters& p = camera.Parameters();
    EXPECT_EQ(p.Network().IPAddr(), "192.168.0.1");
    EXPECT_EQ(p.Network().SubnetMask(), "255.255.255.0");
    EXPECT_EQ(p.Network().Gateway(), "192.168.1.0");
    EXPECT_EQ(p.Network().DNSServer(), "192.168.1.0");
    EXPECT_EQ(p.Network().HttpPort(), "80");
    EXPECT_FALSE(p.Network().DynamicIP());
    EXPECT_EQ(p.MailService().SMTPPort(), "25");
    EXPECT_EQ(p.FtpService().Port(), "21");
    EXPECT_EQ(p.FtpService().Mode(), ftpmPASV);
    EXPECT_EQ(p.FtpService().UploadInterval(), 1);
    EXPECT_EQ(p.AlarmService().MotionDetectSensitivity(), 5);
    EXPECT_EQ(p.AlarmService().RecordSec(), 30);
    EXPECT_EQ(p.AlarmService().SchedulerSnapPicQuality(), zkmpqNormal);
    EXPECT_EQ(p.AlarmService().SchedulerSaveLocation(), zkmslNotUse);
    // An untouched area cell reads -1, which keeps it distinct from the 0 that a cell outside the
    // table gives in the range test further down.
    EXPECT_EQ(p.AlarmService().Area(0, 0), -1);
    EXPECT_FALSE(p.AlarmService().IsSchedulerSet());
    EXPECT_EQ(p.PTZSettings().LedMode(), lmOff);
    EXPECT_EQ(p.PTZSettings().AutoPatrolType(), ptBoth);
    for (int32_t v : {p.PTZSettings().PatrolHoriz(), p.PTZSettings().PatrolVert(), p.PTZSettings().PatrolRate(),
                      p.PTZSettings().PatrolUpRate(), p.PTZSettings().PatrolDownRate(),
                      p.PTZSettings().PatrolLeftRate(), p.PTZSettings().PatrolRightRate()})
        EXPECT_EQ(v, 100);
    EXPECT_EQ(p.Decoder().Bitrate(), 0);
    EXPECT_EQ(p.WirelessLan().CurrentConnectionIndex(), -1);
    EXPECT_TRUE(p.AutoUpdateAlias());
    EXPECT_EQ(camera.UserAccess(), uaNone);
    EXPECT_FALSE(camera.IsControllableCamera());
    EXPECT_EQ(p.UserAccessStr(), "None");
    EXPECT_EQ(p.IPCameraTypesStr(), "NoCamera");
    // Image settings an IP camera reports before any read.
    EXPECT_EQ(camera.Brightness(), 96);
    EXPECT_EQ(camera.Contrast(), 4);
    EXPECT_EQ(camera.Hue(), 50);
    EXPECT_EQ(camera.Saturation(), 50);
    EXPECT_EQ(camera.Sharpness(), 50);
    EXPECT_EQ(camera.CommandMode(), zksmWait);
    EXPECT_EQ(camera.CameraChannel(), 1);
    EXPECT_EQ(camera.CameraSearchTimeOut(), 3000);
    EXPECT_EQ(camera.MaxCameraSearchThreadCount(), 40);
    EXPECT_EQ(camera.MJPEGTimeOut(), zktMedium);
}

TEST(CameraSettings, TheClockIsAnOffsetAndConvertsToSecondsSinceTheDateOrigin) {
    TZkCamera camera;
    TZkDateTimeParameter& dt = camera.Parameters().DateTimeParameter();
    // Days from the TDateTime origin, 30 December 1899, to 1 January 1970. Times 86400 this is
    // 2209161600 seconds, which fits an unsigned 32-bit value but would overflow a signed one.
    constexpr uint32_t kDaysTo1970 = 25569;
    EXPECT_EQ(dt.Sec1970(), kDaysTo1970 * 86400u);
    // 1970-01-01 plus the time since construction (a second at most here).
    EXPECT_NEAR(dt.Now(), 25569.0, 1.0 / 86400);
    // 12:30:15.9 is 45015.9 seconds into the day. The .9 is there to tell truncation from
    // rounding: the expected result is 2209161600 + 45015 = 2209206615.
    const TDateTime halfPast = 25569.0 + (12 * 3600 + 30 * 60 + 15.9) / 86400.0;
    const uint32_t secs = TZkDateTimeParameter::ConvertDateTimeToSec(halfPast);
    EXPECT_EQ(secs, dt.Sec1970() + 12 * 3600 + 30 * 60 + 15);
    // The way back gives the whole second, not 15.9, because the fraction was dropped on the way
    // in. The tolerance of 1e-9 day is under a tenth of a millisecond.
    EXPECT_NEAR(TZkDateTimeParameter::SecondToTime(secs), 25569.0 + (12 * 3600 + 30 * 60 + 15) / 86400.0, 1e-9);
    // The zone is held in seconds with the opposite sign of the text: 18000 / 3600 = 5 is shown as
    // -5, and -3600 as 1. Part hours are cut toward zero, so -1800 shows 0.
    const struct {
        int32_t Zone;
        const char* Text;
    } zones[] = {{0, "GMT 0"}, {-3600, "GMT 1"}, {18000, "GMT -5"}, {-1800, "GMT 0"}};
    for (const auto& z : zones) {
        dt.DoSetTimeZone(z.Zone);
        EXPECT_EQ(dt.GetTimeZoneStr(), z.Text);
    }
    // A camera time taken from a read runs on with the computer's clock.
    dt.DoSetNowCam(40000.0, ZkNowDateTime());
    EXPECT_NEAR(dt.Now(), 40000.0, 1.0 / 86400);
}

TEST(CameraSettings, IndexedTablesAndClampedIndicesKeepToTheirRanges) {
    // The scope is declared before the camera and so destroyed after it, which keeps the scripted
    // control in place for the camera's whole life.
    TControlScope scope;
    TControlledCamera cam;
    TZkAlarmService& alarm = cam.Camera->Parameters().AlarmService();
    // The alarm group gets an entry with an empty URL list, so applying it has nowhere to send to
    // and a change ends in status 1.
    scope.Control.WriteURLs[zkcpAlarmService] = {};
    alarm.DoSetSchedulerCell(1, 1, 77);
    // Hour 25 wraps to 25 mod 24 = 1 and so finds the 77 stored in cell (1, 1).
    EXPECT_EQ(alarm.SchedulerEnabled(25, 1), 77) << "the hour is taken mod 24";
    EXPECT_EQ(alarm.SchedulerEnabled(3, 0), 0);
    EXPECT_EQ(alarm.SchedulerEnabled(-1, 1), 0);
    // One non-zero cell is enough for the schedule to count as set; the fresh tree above reports
    // false.
    EXPECT_TRUE(alarm.IsSchedulerSet());
    cam.SetPropertyStatus.clear();
    alarm.SetSchedulerEnabled(3, 8, 5);
    alarm.SetArea(9, 10, 5);
    alarm.SetSchedulerEnabled(1, 1, 77);
    // The first two calls use an index outside the table and still report 1. The third repeats the
    // stored 77, so it counts as unchanged and reports 0.
    EXPECT_EQ(cam.SetPropertyStatus, (std::vector<int32_t>{1, 1, 0}));
    // Reading outside the table gives 0 even after the write of 5, and the neighbour (9, 9) keeps
    // its initial -1, so the stray write did not spill into it.
    EXPECT_EQ(alarm.Area(9, 10), 0);
    EXPECT_EQ(alarm.Area(9, 9), -1);

    TZkWirelessLan& wifi = cam.Camera->Parameters().WirelessLan();
    wifi.Networks().BeginUpdate();
    wifi.Networks().Add();
    wifi.Networks().Add();
    wifi.Networks().EndUpdate();
    // The index is clamped to the list, not refused: with two networks 5 becomes 1, and -3 becomes
    // 0. This needs the networks added first.
    wifi.SetCurrentConnectionIndex(5);
    EXPECT_EQ(wifi.CurrentConnectionIndex(), 1);
    wifi.SetCurrentConnectionIndex(-3);
    EXPECT_EQ(wifi.CurrentConnectionIndex(), 0);
    wifi.Clear();
    ASSERT_NE(wifi.CurrentConnection(), nullptr) << "an empty list gets its first network";
    EXPECT_EQ(wifi.Networks().Count(), 1);
    EXPECT_EQ(wifi.CurrentConnection()->SSID(), "SSID0");

    for (const char* u : {"a.jpg", "b.jpg", "c.jpg"}) cam.Camera->VideoImagesURLs().Add(u);
    // The same clamping against the URL list: with three entries 7 becomes 2 and -5 becomes 0.
    cam.Camera->SetVideoImageIndex(7);
    EXPECT_EQ(cam.Camera->VideoImageIndex(), 2);
    cam.Camera->SetVideoImageIndex(-5);
    EXPECT_EQ(cam.Camera->VideoImageIndex(), 0);
}

TEST(CameraSettings, SetterSideEffectsAndStoreOnlyPaths) {
    TControlScope scope;
    TControlledCamera cam;
    // With the network off a request is still counted but fails, so the counter tells an attempt
    // from a change that was only stored.
    scope.Control.Network = false;
    TZkCamNetworkProperties& net = cam.Camera->Parameters().Network();
    net.Init(true, "", "255.0.0.0", "10.0.0.1", "10.0.0.2", "8080");
    EXPECT_TRUE(cam.SetPropertyStatus.empty()) << "Init stores without sending";
    EXPECT_EQ(scope.Control.Requests.load(), 0);
    // Init left the address empty with dynamic addressing on. Switching that off has to supply an
    // address, so the default is filled in.
    net.SetDynamicIP(false);
    EXPECT_EQ(net.IPAddr(), "192.168.0.1") << "a fixed address is never empty";
    // The link also works the other way: an empty address switches dynamic addressing on and a
    // non-empty one switches it off. Each setter still reports one status, although two values
    // change.
    net.SetIPAddr("");
    EXPECT_TRUE(net.DynamicIP());
    net.SetIPAddr("10.1.1.1");
    EXPECT_FALSE(net.DynamicIP());
    // Without write URLs every change ends in status 1, an unchanged value in 0.
    EXPECT_EQ(cam.SetPropertyStatus, (std::vector<int32_t>{1, 1, 1}));
    net.SetIPAddr("10.1.1.1");
    EXPECT_EQ(cam.SetPropertyStatus.back(), 0);

    TZkCameraParameters& root = cam.Camera->Parameters();
    cam.SetPropertyStatus.clear();
    root.SetAutoUpdateAlias(false);
    root.SetAlias("porch");
    EXPECT_EQ(root.Alias(), "porch");
    root.SetAliasFromAPI("from camera");
    EXPECT_EQ(root.Alias(), "porch") << "the camera's alias is kept only when updating automatically";
    // Changing the flag, setting the alias and offering the camera's alias leave a single 0
    // between them: with automatic updating off, the new alias is stored without a request.
    EXPECT_EQ(cam.SetPropertyStatus, std::vector<int32_t>{0});
    root.SetAutoUpdateAlias(true);
    // The alias is sent through a URL of its own, looked up by property, while the groups use the
    // WriteURLs lists.
    scope.Control.PropURLs[zkcp_dmAlias] = "http://127.0.0.1:9/alias?name=";
    root.SetAlias("garden");
    EXPECT_EQ(cam.SetPropertyStatus, (std::vector<int32_t>{0, 1})) << "the request failed";
    EXPECT_EQ(scope.Control.Requests.load(), 1);
}

TEST(CameraSettings, CollectionChangesApplyTheirGroupOnce) {
    TControlScope scope;
    TControlledCamera cam;
    scope.Control.Network = false;
    scope.Control.WriteURLs[zkcpWirelessLan] = {"http://127.0.0.1:9/wifi"};
    scope.Control.WriteURLs[zkcpMailService] = {"http://127.0.0.1:9/mail"};
    TZkWirelessLan& wifi = cam.Camera->Parameters().WirelessLan();
    // A new network applies the group; so does a WEP key of it and a change of that key.
    TZkWirelessNetworkItem* net = wifi.Networks().Add();
    EXPECT_EQ(cam.SetPropertyStatus.size(), 1u);
    net->WEP().Keys().BeginUpdate();
    TZkWEPKey* key = static_cast<TZkWEPKey*>(net->WEP().Keys().Add());
    net->WEP().Keys().EndUpdate();
    EXPECT_EQ(key->Key(), "Key0");
    key->SetKey("secret");
    key->SetKey("secret");
    net->WPA().SetShareKey("psk");
    // In order: adding the network, the first SetKey, the repeated SetKey with nothing changed,
    // and the share key. The key added between BeginUpdate and EndUpdate has no entry of its own.
    // The three 1s match the three requests.
    EXPECT_EQ(cam.SetPropertyStatus, (std::vector<int32_t>{1, 1, 0, 1})) << "one apply per change";
    EXPECT_EQ(scope.Control.Requests.load(), 3);

    cam.SetPropertyStatus.clear();
    TZkMailService& mail = cam.Camera->Parameters().MailService();
    mail.Receivers().AddReceiver("a@example.org");
    mail.Receivers().AddReceiver("b@example.org");
    EXPECT_TRUE(cam.SetPropertyStatus.empty()) << "AddReceiver stores directly";
    mail.Authentication().SetSMTPUser("smtp");
    // Deleting an item takes it out of its collection and applies the mail group, which makes the
    // second status after the SMTP user. The later receiver moves down to index 0.
    delete mail.Receivers().Items(0);
    EXPECT_EQ(mail.Receivers().Count(), 1);
    EXPECT_EQ(mail.Receivers().Addresses(), std::vector<std::string>{"b@example.org"});
    EXPECT_EQ(cam.SetPropertyStatus.size(), 2u);
    // A null source is accepted as no change: it reports 0, and the remaining receiver is still
    // listed below.
    mail.SetReceivers(nullptr);
    EXPECT_EQ(cam.SetPropertyStatus.back(), 0);

    TStringList names;
    mail.Receivers().AssignToStrings(names);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names.Strings(0), "b@example.org");
}

TEST(CameraSettings, ACopySendsNothingAndTheCameraCopyKeepsEveryGroup) {
    TControlScope scope;
    TControlledCamera cam;
    scope.Control.Network = false;
    // A tree without a camera can be filled on its own. Several groups get a value that differs
    // from the default, so a group left out of the copy would show.
    TZkCameraParameters source(nullptr);
    source.SetID("cam-1");
    source.Network().Init(false, "10.0.0.9", "255.0.0.0", "10.0.0.1", "10.0.0.1", "81");
    source.MailService().Receivers().AddReceiver("x@example.org");
    source.WirelessLan().Networks().BeginUpdate();
    source.WirelessLan().Networks().Add()->Init("home", zketWPA2_Personal_AES, zkntInfra, "", 70);
    source.WirelessLan().Networks().EndUpdate();
    source.AlarmService().DoSetAreaCell(2, 3, 9);
    source.DoSetUPnPtoMapPort(true);
    cam.Camera->SetCameraParameters(&source);
    const TZkCameraParameters& p = cam.Camera->Parameters();
    EXPECT_EQ(p.ID(), "cam-1");
    EXPECT_EQ(p.Network().IPAddr(), "10.0.0.9");
    EXPECT_EQ(p.MailService().Receivers().Count(), 1);
    EXPECT_EQ(p.WirelessLan().Networks().Items(0)->SSID(), "home");
    EXPECT_EQ(p.AlarmService().Area(2, 3), 9);
    EXPECT_TRUE(p.UPnPtoMapPort());
    EXPECT_TRUE(cam.SetPropertyStatus.empty());
    EXPECT_EQ(scope.Control.Requests.load(), 0);
    // Assigning from an object of an unrelated class throws instead of being ignored.
    EXPECT_THROW(cam.Camera->Parameters().Assign(&cam.Camera->Users()), Exception);
}

TEST(CameraSettings, MakerNamesAndDeviceMethods) {
    TControlScope scope;
    TControlledCamera cam;
    cam.Camera->DoSetIPCameraTypes({zkctFoscam, zkctAxis});
    EXPECT_EQ(cam.Camera->Parameters().IPCameraTypesStr(), "Foscam, Axis");
    // A maker without a name in the text table reads the same as no maker at all.
    cam.Camera->DoSetIPCameraTypes({zkctMobotix});
    EXPECT_EQ(cam.Camera->Parameters().IPCameraTypesStr(), "NoCamera");
    cam.Camera->DoSetIPCameraTypes({zkctFoscam});
    // The levels are compared by order, so control starts at uaOperator. The loop ends on uaAdmin,
    // and the device methods below run with that level.
    for (auto [level, text] :
         {std::pair{uaPresent, "Present"}, {uaVisitor, "Visitor"}, {uaOperator, "Operator"}, {uaAdmin, "Admin"}}) {
        cam.Camera->DoSetUserAccess(level);
        EXPECT_EQ(cam.Camera->Parameters().UserAccessStr(), text);
        EXPECT_EQ(cam.Camera->IsControllableCamera(), level >= uaOperator);
    }
    TZkCameraParameters& p = cam.Camera->Parameters();
    EXPECT_EQ(p.Log(), "log text");
    EXPECT_TRUE(p.Restore("cfg.bin"));
    EXPECT_TRUE(p.RestoreFactorySettings());
    // Restore accounts for two entries, the restore with its file name and then the reboot. The
    // log and the factory reset send one each.
    const std::vector<std::pair<TZkCamMethod, std::string>> sent = {
        {zkcm_dmLog, ""}, {zkcm_dmRestore, "cfg.bin"}, {zkcm_dmRebootDevice, ""}, {zkcm_dmRestoreFactorySettings, ""}};
    EXPECT_EQ(scope.Control.Methods, sent) << "a log does not reboot; a restore does";
    scope.Control.Methods.clear();
    // As a web camera the device methods return false or an empty text and never reach the control
    // layer.
    cam.Camera->SetDeviceType(zkdtWebCamera);
    EXPECT_FALSE(p.RebootDevice());
    EXPECT_EQ(p.Log(), "");
    EXPECT_TRUE(scope.Control.Methods.empty());
}

TEST(CameraUsers, HooksSendEachChangeWithTheValuesTheCameraNeeds) {
    TControlScope scope;
    TControlledCamera cam;
    TZkCamUserCollection& users = cam.Camera->Users();
    auto& changes = scope.Control.UserChanges;

    users.Add();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Operation, zkcioAdd);
    EXPECT_EQ(changes[0].UserName, "User0");

    // AddUser on the collection sends the given values, never the generated name and an
    // empty password.
    users.AddUser("alice", "s3cret", uaOperator);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].UserName, "alice");
    EXPECT_EQ(changes[1].Password, "s3cret");
    EXPECT_EQ(changes[1].Access, uaOperator);

    // During the change the old name is still the previous one; afterwards it is the new one.
    users.Items(1)->SetUserName("alice");
    EXPECT_EQ(changes.size(), 2u) << "an unchanged value sends nothing";
    users.Items(1)->SetUserName("alicia");
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].Operation, zkcioModify);
    EXPECT_EQ(changes[2].OldUserName, "alice");
    EXPECT_EQ(users.Items(1)->OldUserName(), "alicia");

    // One change for three values, the old values those before the call.
    cam.Camera->ModifyUser(1, "al", "new", uaAdmin);
    // The new name, password and access level travel in one change, so the total rises from 3 to
    // 4, not to 6.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[3].OldUserName, "alicia");
    EXPECT_EQ(changes[3].Password, "new");
    cam.Camera->AddUser("bob", "pw", uaVisitor);
    ASSERT_EQ(changes.size(), 5u);
    EXPECT_EQ(changes[4].UserName, "bob");

    // A removal is told while the item still holds its index.
    delete users.Items(1);
    ASSERT_EQ(changes.size(), 6u);
    EXPECT_EQ(changes[5].Operation, zkcioDelete);
    EXPECT_EQ(changes[5].Index, 1);
    EXPECT_EQ(changes[5].UserName, "al");

    // Bob was at index 2 and moved to 1 when the item before him was deleted. The search is
    // case-sensitive and gives -1 when nothing matches.
    EXPECT_EQ(users.FindUser("bob"), 1);
    EXPECT_EQ(users.FindUser("BOB"), -1);
    // A copy sends nothing and keeps the hooks working.
    TZkCamUserCollection other(nullptr);
    other.AddUser("carol", "x", uaAdmin);
    cam.Camera->SetUsers(&other);
    EXPECT_EQ(changes.size(), 6u);
    // The copy replaces the old entries, so carol takes index 0 in place of User0.
    EXPECT_EQ(users.Items(0)->UserName(), "carol");
    users.Items(0)->SetAccess(uaVisitor);
    EXPECT_EQ(changes.size(), 7u);

    // On a web camera the list is only local.
    cam.Camera->SetDeviceType(zkdtWebCamera);
    cam.Camera->AddUser("dave", "pw", uaAdmin);
    EXPECT_EQ(changes.size(), 7u);
    // Carol and dave: the user is still stored in the list although no change was sent.
    EXPECT_EQ(users.Count(), 2);
    TZkCamUserCollection empty(nullptr);
    EXPECT_EQ(empty.FindUser("x"), -1);
}

}  // namespace
}  // namespace orbusta
