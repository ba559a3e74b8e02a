// The camera's command channel against a scripted control peer: settings writes and image
// commands with their events in both command modes, the lock and refusal rules, the credential
// retry, body reads and the JPEG probe (also of a stream written in pieces), and a camera
// destroyed with a command in flight.
#include <gtest/gtest.h>

#include <chrono>

#include "ipcam/control/CamControlTestRig.h"

namespace orbusta {
namespace {

using ctltest::TControlledCamera;
using ctltest::TControlPeer;
using ctltest::TControlScope;

#define ASSERT_PEER(peer) ASSERT_NE((peer).Port(), 0) << "the control peer (python3) did not start"

TEST(CamSettingsWrite, ReportsItsStatusInBothModesAndReadsBackOnSuccess) {
    TControlScope scope;
    TControlPeer peer;
    ASSERT_PEER(peer);
    struct TCase {
        TZkSendMode Mode;
        const char* Path;
        int32_t Status;
    } cases[] = {{zksmWait, "/ok/net", 0},
                 {zksmWait, "/refuse/net", 1},
                 {zksmWait, "/missing/net", 1},
                 {zksmNoWait, "/ok/net", 0},
                 {zksmNoWait, "/refuse/net", 1}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Path) + (c.Mode == zksmWait ? " wait" : " no-wait"));
        TControlledCamera cam(c.Mode, peer.Port());
        scope.Control.WriteURLs[zkcpNetwork] = {peer.URL(c.Path)};
        scope.Control.Reads.clear();
        cam.Camera->Parameters().Network().SetHttpPort("81");
        if (c.Mode == zksmWait) {
            // The write has ended, its event fired, before the setter returned.
            EXPECT_EQ(cam.SetPropertyStatus, std::vector<int32_t>{c.Status});
            EXPECT_EQ(cam.Camera->SetPropertyThread(), nullptr);
        } else {
            EXPECT_TRUE(cam.SetPropertyStatus.empty());
            ASSERT_TRUE(test::PumpUntil([&] { return cam.SetPropertyStatus.size() == 1; }));
            EXPECT_EQ(cam.SetPropertyStatus[0], c.Status);
        }
        // The stored value keeps the new value either way; only success reads the group back.
        EXPECT_EQ(cam.Camera->Parameters().Network().HttpPort(), "81");
        const std::vector<TZkCamPropertyGroup> readBack = c.Status == 0 ? std::vector<TZkCamPropertyGroup>{zkcpNetwork}
                                                                        : std::vector<TZkCamPropertyGroup>{};
        EXPECT_EQ(scope.Control.Reads, readBack);
        EXPECT_TRUE(cam.Idle());
    }
}

TEST(CamSettingsWrite, SendsNothingWhereThePatternSaysSo) {
    TControlScope scope;
    TControlPeer peer;
    ASSERT_PEER(peer);
    scope.Control.WriteURLs[zkcpNetwork] = {peer.URL("/ok/a")};
    scope.Control.WriteURLs[zkcpMailService] = {peer.URL("/ok/m1"), peer.URL("/ok/m2")};

    {
        SCOPED_TRACE("unchanged value: status 0, nothing sent");
        TControlledCamera cam(zksmWait, peer.Port());
        cam.Camera->Parameters().Network().SetHttpPort("80");
        EXPECT_EQ(cam.SetPropertyStatus, std::vector<int32_t>{0});
    }
    {
        SCOPED_TRACE("commands locked: the value is stored, nothing sent, no event");
        TControlledCamera cam(zksmWait, peer.Port());
        cam.Camera->LockCommands();
        cam.Camera->Parameters().Network().SetHttpPort("82");
        cam.Camera->UnlockCommands();
        EXPECT_EQ(cam.Camera->Parameters().Network().HttpPort(), "82");
        EXPECT_TRUE(cam.SetPropertyStatus.empty());
    }
    {
        SCOPED_TRACE("no maker known: stored, no event");
        TControlledCamera cam(zksmWait, peer.Port());
        cam.Camera->DoSetIPCameraTypes({});
        cam.Camera->Parameters().Network().SetHttpPort("83");
        EXPECT_TRUE(cam.SetPropertyStatus.empty());
    }
    {
        SCOPED_TRACE("a web camera: status 1");
        TControlledCamera cam(zksmWait, peer.Port());
        cam.Camera->SetDeviceType(zkdtWebCamera);
        cam.Camera->Parameters().Network().SetHttpPort("84");
        EXPECT_EQ(cam.SetPropertyStatus, std::vector<int32_t>{1});
    }
    peer.Collect();
    EXPECT_TRUE(peer.Begun().empty()) << "nothing of the above reaches the camera";
    {
        SCOPED_TRACE("a group with two write URLs: two requests, two events, in order");
        TControlledCamera cam(zksmWait, peer.Port());
        cam.Camera->Parameters().MailService().SetSender("cam@example.org");
        EXPECT_EQ(cam.SetPropertyStatus, (std::vector<int32_t>{0, 0}));
        ASSERT_TRUE(peer.WaitEnded(2));
        EXPECT_EQ(peer.Begun(), (std::vector<std::string>{"/ok/m1", "/ok/m2"}));
    }
}

TEST(CamSettingsWrite, AWriteEndingWhileACommandRunsIsStillReported) {
    TControlScope scope;
    TControlPeer peer({"--move-ms", "300"});
    ASSERT_PEER(peer);
    TControlledCamera cam(zksmNoWait, peer.Port());
    scope.Control.WriteURLs[zkcpNetwork] = {peer.URL("/move/write")};
    cam.Camera->Parameters().Network().SetHttpPort("81");
    ASSERT_TRUE(test::PumpUntil([&] {
        peer.Collect(20);
        return !peer.Begun().empty();
    }));
    // The command takes the lock while the write is still on its way.
    ASSERT_TRUE(cam.Camera->MultiExecute(peer.URL("/move/cmd"), zkcmdNone));
    ASSERT_TRUE(test::PumpUntil([&] { return cam.SetPropertyStatus.size() == 1; }));
    EXPECT_EQ(cam.SetPropertyStatus[0], 0);
    EXPECT_TRUE(cam.Idle());
}

TEST(CamImageCommand, EndsInOnMovedWithItsStatusAndReadsTheImageBack) {
    TControlScope scope;
    TControlPeer peer;
    ASSERT_PEER(peer);
    struct TCase {
        TZkSendMode Mode;
        const char* Path;
        int32_t Moved;
        int32_t StoredAfter;
        std::vector<int32_t> SetProperty;
    } cases[] = {{zksmWait, "/ok/b?v=", 0, 50, {}},
                 {zksmWait, "/refuse/b?v=", 1, 96, {1}},
                 // Without waiting the value is stored once the command started.
                 {zksmNoWait, "/ok/b?v=", 0, 50, {}},
                 {zksmNoWait, "/refuse/b?v=", 1, 50, {}}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Path) + (c.Mode == zksmWait ? " wait" : " no-wait"));
        TControlledCamera cam(c.Mode, peer.Port());
        scope.Control.PropURLs[zkcp_Brightness] = peer.URL(c.Path);
        scope.Control.Reads.clear();
        cam.Camera->SetBrightness(50);
        ASSERT_TRUE(test::PumpUntil([&] { return !cam.MovedStatus.empty(); }));
        EXPECT_EQ(cam.MovedStatus, std::vector<int32_t>{c.Moved});
        EXPECT_EQ(cam.Camera->Brightness(), c.StoredAfter);
        EXPECT_EQ(cam.SetPropertyStatus, c.SetProperty);
        const std::vector<TZkCamPropertyGroup> readBack = c.Moved == 0
                                                              ? std::vector<TZkCamPropertyGroup>{zkcpImageSettings}
                                                              : std::vector<TZkCamPropertyGroup>{};
        EXPECT_EQ(scope.Control.Reads, readBack);
        EXPECT_TRUE(cam.Idle());
    }
}

TEST(CamCommandChannel, HoldsOneCommandAtATimeAndJudgesTheFinalStatus) {
    TControlScope scope;
    TControlPeer peer({"--move-ms", "300"});
    ASSERT_PEER(peer);
    {
        SCOPED_TRACE("not an IP camera: refused, nothing started");
        TControlledCamera cam(zksmWait, peer.Port());
        cam.Camera->SetDeviceType(zkdtDesktop);
        EXPECT_FALSE(cam.Camera->MultiExecute(peer.URL("/ok/x"), zkcmdNone));
        EXPECT_FALSE(cam.Camera->AreCommandsLocked());
    }
    {
        SCOPED_TRACE("a second command while one runs is refused; after its end one is taken");
        TControlledCamera cam(zksmNoWait, peer.Port());
        EXPECT_TRUE(cam.Camera->MultiExecute(peer.URL("/move/slow"), zkcmdNone));
        EXPECT_TRUE(cam.Camera->AreCommandsLocked());
        EXPECT_FALSE(cam.Camera->MultiExecute(peer.URL("/ok/second"), zkcmdNone));
        // The mode does not change under a running command.
        EXPECT_TRUE(cam.Camera->SetSendModeCMD(zksmWait));
        EXPECT_EQ(cam.Camera->CommandMode(), zksmNoWait);
        ASSERT_TRUE(cam.Idle());
        EXPECT_TRUE(cam.Camera->Result());
        EXPECT_TRUE(cam.Camera->MultiExecute(peer.URL("/ok/third"), zkcmdNone));
        ASSERT_TRUE(cam.Idle());
    }
    struct TCase {
        const char* What;
        std::string User, Password;
        const char* Path;
        bool Result;
    } cases[] = {{"200", "", "", "/ok/c", true},
                 {"404 is a failure", "", "", "/missing/c", false},
                 {"403 is a failure", "", "", "/refuse/c", false},
                 {"401, then the right credentials", "admin", "pw", "/auth/c", true},
                 {"401, then wrong credentials: the retry's status decides", "admin", "bad", "/auth/c", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TControlledCamera cam(zksmWait, peer.Port());
        cam.Camera->SetUserName(c.User);
        cam.Camera->SetUserPassword(c.Password);
        EXPECT_EQ(cam.Camera->MultiExecute(peer.URL(c.Path), zkcmdNone), c.Result);
        EXPECT_EQ(cam.Camera->ExecuteURL(peer.URL(c.Path)), c.Result);
        EXPECT_FALSE(cam.Camera->AreCommandsLocked());
    }
    {
        SCOPED_TRACE("two URLs: the second only after the first succeeded");
        TControlledCamera cam(zksmWait, peer.Port());
        peer.Collect();
        peer.Log.clear();
        EXPECT_FALSE(cam.Camera->MultiExecute2(peer.URL("/refuse/first"), peer.URL("/ok/second"), zkcmdNone));
        EXPECT_TRUE(cam.Camera->MultiExecute2(peer.URL("/ok/one"), peer.URL("/ok/two"), zkcmdNone));
        ASSERT_TRUE(peer.WaitEnded(3));
        EXPECT_EQ(peer.Begun(), (std::vector<std::string>{"/refuse/first", "/ok/one", "/ok/two"}));
    }
}

TEST(CamCommandChannel, ReadsBodiesAndProbesForImages) {
    TControlScope scope;
    TControlPeer peer;
    ASSERT_PEER(peer);
    TControlledCamera cam(zksmWait, peer.Port());
    EXPECT_EQ(cam.Camera->ExecuteStr(peer.URL("/reply/good"), nullptr, false),
              "var brightness=40;\nvar contrast=3;\nvar hue=7;\n");
    // Reading stops after the block that crossed the limit.
    const std::string part = cam.Camera->ExecuteStr(peer.URL("/reply/pastcap"), nullptr, false, 20000);
    EXPECT_GE(part.size(), 20000u);
    EXPECT_LT(part.size(), 100000u);
    // A failure status gives no text.
    EXPECT_EQ(cam.Camera->ExecuteStr(peer.URL("/missing/x"), nullptr, false), "");
    // Bytes that are not UTF-8 come back one character each.
    const std::string noise = cam.Camera->ExecuteStr(peer.URL("/reply/random"), nullptr, false);
    EXPECT_GT(noise.size(), 4096u);
    // A raised flag of the caller stops the request before it starts.
    std::atomic<bool> stop{true};
    EXPECT_EQ(cam.Camera->ExecuteStr(peer.URL("/reply/good"), &stop, false), "");
    // A locked channel refuses, unless the caller lets it through.
    cam.Camera->LockCommands();
    EXPECT_EQ(cam.Camera->ExecuteStr(peer.URL("/ok/x"), nullptr, false), "");
    EXPECT_EQ(cam.Camera->ExecuteStr(peer.URL("/ok/x"), nullptr, true), "ok\n");
    cam.Camera->UnlockCommands();

    EXPECT_TRUE(cam.Camera->CheckConnectMJPEG(peer.URL("/jpeg/x"), 8000, nullptr));
    EXPECT_FALSE(cam.Camera->CheckConnectMJPEG(peer.URL("/nojpeg/x"), 8000, nullptr));
    EXPECT_FALSE(cam.Camera->CheckConnectMJPEG(peer.URL("/ok/x"), 8000, nullptr));
    EXPECT_FALSE(cam.Camera->CheckConnectMJPEG(peer.URL("/missing/x"), 8000, nullptr));
}

TEST(CamCommandChannel, TheProbeReadsOnUntilTheStreamDecides) {
    TControlScope scope;
    TControlPeer peer;
    ASSERT_PEER(peer);
    TControlledCamera cam(zksmWait, peer.Port());
    // Each stream writes its boundary line alone, then the part 50 ms later.
    struct TCase {
        const char* Path;
        bool JPEG;
    };
    const TCase cases[] = {
        {"/parts/jpeg", true},      // the image comes in the second piece
        {"/parts/text", false},     // a text part, then the end of the body
        {"/parts/endless", false},  // text parts for 2 s: the probe stops after its few KiB
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(cam.Camera->CheckConnectMJPEG(peer.URL(c.Path), 8000, nullptr), c.JPEG);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                            .count();
        EXPECT_LT(ms, 1500) << "the probe read on past what decides";
    }
}

TEST(CamCommandChannel, CredentialTailIsEncodedAsValues) {
    TZkCamera camera;
    camera.SetUserName("u");
    camera.SetUserPassword("");
    EXPECT_EQ(camera.GetFoscamUserAndPasswordCGI(), "&usr=u&pwd=");
    camera.SetUserName("a&b=c");
    camera.SetUserPassword("p@ss/w&rd");
    EXPECT_EQ(camera.GetFoscamUserAndPasswordCGI(), "&usr=a%26b%3Dc&pwd=p%40ss%2Fw%26rd");
}

TEST(CamCommandChannel, ACameraDestroyedWithWorkersInFlightJoinsThem) {
    TControlScope scope;
    TControlPeer peer({"--move-ms", "400"});
    ASSERT_PEER(peer);
    test::Watchdog watchdog("destroying cameras with workers in flight", 10000);
    auto commanding = std::make_unique<TControlledCamera>(zksmNoWait, peer.Port());
    auto writing = std::make_unique<TControlledCamera>(zksmNoWait, peer.Port());
    scope.Control.WriteURLs[zkcpNetwork] = {peer.URL("/move/w1"), peer.URL("/move/w2")};
    ASSERT_TRUE(commanding->Camera->MultiExecute(peer.URL("/move/cmd"), zkcmdNone));
    writing->Camera->Parameters().Network().SetHttpPort("85");
    ASSERT_NE(writing->Camera->SetPropertyThread(), nullptr);
    ASSERT_TRUE(test::PumpUntil([&] {
        peer.Collect(20);
        return peer.Begun().size() == 3;
    }));
    // Each destructor aborts its workers and waits for them; their end events do not fire.
    commanding.reset();
    writing.reset();
    SUCCEED();
}

}  // namespace
}  // namespace orbusta
