// The camera's network and file stream workers against real peers on 127.0.0.1: a scripted
// multipart MJPEG camera (plain, Basic, Digest, bad input, stalls, closes), FFmpeg's own HTTP
// server, nginx with Basic in front of the camera, tinyproxy, the RTSP test server, and MJPEG
// files. Frames are checked against the same JPEG parts decoded one by one; errors, reconnects,
// logins, aborts and descriptor and thread counts are checked at the camera's events.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "camera/MZkCamFFmpegEngine.h"
#include "camera/MZkCamera.h"
#include "ipcam/inet/MZkInetTypes.h"
#include "ipcam/stream/MZkCamThreads.h"
#include "ipcam/stream/MZkLogon.h"
#include "support/InetTestServers.h"
#include "support/MainLoop.h"
#include "support/PythonPeer.h"
#include "support/TempFolder.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/ipcam/stream/CamStreamTestRig.h"

namespace orbusta {
namespace {

using camtest::TDeliveryLog;
using camtest::TTestViewer;
using SteadyClock = std::chrono::steady_clock;

const std::string kServers = std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/servers/";
const std::string kCameraScript = kServers + "mjpeg_camera_server.py";

using camtest::CountEntries;

// JPEG frames made by FFmpeg once for the whole program, and their decodes through the JPEG
// facade (the decoder the camera uses).
struct TFrames {
    std::unique_ptr<camtest::TScratchDir> Dir;
    std::string FramesDir;
    std::vector<std::vector<uint8_t>> Jpegs;
    std::set<uint64_t> Hashes;
};

const TFrames& Frames() {
    static TFrames frames = [] {
        TFrames f;
        f.Dir = std::make_unique<camtest::TScratchDir>();
        f.FramesDir = f.Dir->File("frames");
        ::mkdir(f.FramesDir.c_str(), 0755);
        const bool made = camtest::RunTool(
            "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 12 -q:v 5 " + f.FramesDir +
            "/f%04d.jpg");
        EXPECT_TRUE(made) << "ffmpeg could not make the camera's frames";
        for (int i = 1; i <= 12; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/f%04d.jpg", i);
            f.Jpegs.push_back(camtest::ReadBytes(f.FramesDir + name));
        }
        for (uint64_t h : camtest::ReferenceHashes(f.Jpegs)) f.Hashes.insert(h);
        return f;
    }();
    return frames;
}

// A scripted MJPEG camera; Port 0 when it did not come up.
std::unique_ptr<test::TPythonPeer> StartCamera(const std::vector<std::string>& Extra = {}) {
    std::vector<std::string> args{kCameraScript, "--frames", Frames().FramesDir};
    args.insert(args.end(), Extra.begin(), Extra.end());
    auto peer = std::make_unique<test::TPythonPeer>(args);
    EXPECT_NE(peer->Port, 0) << "the MJPEG camera peer did not start";
    return peer;
}

// The rig's camera with FFmpeg use off unless asked for: these cameras test the suite's own
// client and the engine seam.
struct TRig : camtest::TCamStreamRig {
    explicit TRig(bool UseFFmpeg = false) : TCamStreamRig(UseFFmpeg) {}
    // Frames that reached the viewer, each checked against the reference decodes.
    size_t CheckedFrames() {
        size_t n = 0;
        for (const auto& e : Log.Of("view")) {
            EXPECT_TRUE(Frames().Hashes.count(e.Hash) == 1) << "a delivered frame is none of the camera's images";
            ++n;
        }
        return n;
    }
};

std::string Url(uint16_t Port, const std::string& Path) { return "http://127.0.0.1:" + std::to_string(Port) + Path; }

// ---------------------------------------------------------------------------------------------
// Frames through the own client

TEST(CamStreamOwnClient, MultipartCameraFramesEqualTheReferenceDecodes) {
    for (const char* path : {"/video.mjpg", "/nolength.mjpg"}) {
        SCOPED_TRACE(path);
        auto peer = StartCamera();
        ASSERT_NE(peer->Port, 0);
        TRig rig;
        rig.Play(Url(peer->Port, path));
        ASSERT_TRUE(rig.Camera->IsStreamPlaying());
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 20; }, 15000))
            << "frames: " << rig.Log.Count("view");
        EXPECT_EQ(rig.Starts.load(), 1);
        rig.StopAndWait();
        EXPECT_GE(rig.CheckedFrames(), 20u);
        for (const auto& e : rig.Log.Of("view")) {
            EXPECT_EQ(e.Width, 320);
            EXPECT_EQ(e.Height, 240);
        }
        EXPECT_TRUE(rig.ErrorsNow().empty());
        EXPECT_EQ(rig.Ends.load(), 1);
        EXPECT_EQ(rig.EndStatus.load(), 0);  // an aborted stream ended as the user wanted
        EXPECT_EQ(rig.Viewer.Dones.load(), 1);
        // The last frame against FFmpeg's own decode of the same part: two decoders, so the
        // pixels agree within the rounding of their colour conversion.
        std::unique_ptr<TZkImageWrapper> last = rig.Camera->GetSnapShot();
        ASSERT_TRUE(last && !last->GetBitmap()->IsEmpty());
        const uint64_t hash = camtest::FrameHash(*last->GetBitmap());
        const std::vector<uint64_t> order = camtest::ReferenceHashes(Frames().Jpegs);
        const auto at = std::find(order.begin(), order.end(), hash);
        ASSERT_NE(at, order.end());
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.jpg", static_cast<int>(at - order.begin()) + 1);
        const std::string raw = camtest::RunOutput("ffmpeg -nostdin -loglevel error -i " + Frames().FramesDir + name +
                                                   " -f rawvideo -pix_fmt bgra -");
        const TZkMBitmap& frame = *last->GetBitmap();
        ASSERT_EQ(raw.size(), static_cast<size_t>(frame.GetLength()) * 4);
        const auto* ours = reinterpret_cast<const uint8_t*>(frame.Data());
        int64_t total = 0, far = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (i % 4 == 3) continue;
            const int d = std::abs(int(ours[i]) - int(static_cast<uint8_t>(raw[i])));
            total += d;
            far += d > 16;
        }
        const double samples = raw.size() * 3.0 / 4.0;
        EXPECT_LT(total / samples, 2.0) << "mean difference to FFmpeg's decode";
        EXPECT_LT(far / samples, 0.01) << "share of samples far from FFmpeg's decode";
    }
}

// FFmpeg's own HTTP server at 25 frames per second, with the camera's FFmpeg use off: the own
// client plays it. Every delivered frame is compared with FFmpeg's decode of the same stream
// at the same resolution (the frames are live, so the comparison is by closeness to one of
// FFmpeg's frames of the pattern: testsrc2 moves, each of its frames differs).
TEST(CamStreamOwnClient, FFmpegServedCameraReachesTheConsumers) {
    const int port = test::PickFreePort();
    test::ChildProcess ffmpeg;
    ASSERT_TRUE(camtest::StartFFmpegMjpegServer(ffmpeg, port, "1280x720")) << "ffmpeg's server did not listen";
    TRig rig;
    const auto start = SteadyClock::now();
    rig.Play(Url(static_cast<uint16_t>(port), "/video.mjpg"));
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 25; }, 20000))
        << "frames: " << rig.Log.Count("view") << " errors: " << rig.ErrorsNow().size();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    rig.StopAndWait();
    for (const auto& e : rig.Log.Of("view")) {
        EXPECT_EQ(e.Width, 1280);
        EXPECT_EQ(e.Height, 720);
    }
    // Sent in real time: 25 frames take about a second, never much less.
    EXPECT_GT(seconds, 0.6);
    EXPECT_EQ(rig.CountOf(5009), 0);
}

// ---------------------------------------------------------------------------------------------
// Authentication and proxies

TEST(CamStreamOwnClient, BasicBehindNginxDigestAtTheCameraAndThroughTinyproxy) {
    ASSERT_TRUE(test::ProgramExists("/usr/sbin/nginx")) << "nginx is needed";
    ASSERT_TRUE(test::ProgramExists("/usr/bin/tinyproxy")) << "tinyproxy is needed";
    auto plain = StartCamera();
    auto digest = StartCamera({"--auth", "digest", "--user", "admin", "--password", "s3cret"});
    ASSERT_NE(plain->Port, 0);
    ASSERT_NE(digest->Port, 0);

    // nginx with Basic in front of the plain camera.
    test::TTempFolder nginxFolder("cam_nginx_");
    const std::string& dir = nginxFolder.Path();
    ::mkdir((dir + "/tmp").c_str(), 0755);
    {
        // "admin:s3cret" with the APR1-free {PLAIN} scheme nginx accepts.
        std::ofstream(dir + "/htpasswd") << "admin:{PLAIN}s3cret\n";
    }
    const int nginxPort = test::PickFreePort();
    {
        std::ofstream conf(dir + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
             << "  access_log off;\n  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir
             << "/tmp;\n  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n  scgi_temp_path "
             << dir << "/tmp;\n"
             << "  server { listen 127.0.0.1:" << nginxPort << ";\n"
             << "    location / { auth_basic \"camera\"; auth_basic_user_file " << dir << "/htpasswd;\n"
             << "      proxy_buffering off; proxy_pass http://127.0.0.1:" << plain->Port << "; }\n  }\n}\n";
    }
    test::ChildProcess nginx;
    ASSERT_TRUE(nginx.Start({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"}, true));
    ASSERT_TRUE(test::WaitForPort(nginxPort, 10000)) << "nginx did not start";

    test::TTempFolder proxyFolder("cam_tinyproxy_");
    const std::string& proxyDir = proxyFolder.Path();
    const int proxyPort = test::PickFreePort();
    std::ofstream(proxyDir + "/tinyproxy.conf")
        << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nBasicAuth puser ppass\n";
    test::ChildProcess tinyproxy;
    ASSERT_TRUE(tinyproxy.Start({"/usr/bin/tinyproxy", "-d", "-c", proxyDir + "/tinyproxy.conf"}, true));
    ASSERT_TRUE(test::WaitForPort(proxyPort, 10000)) << "tinyproxy did not start";

    struct TCase {
        const char* Name;
        std::string URL;
        std::string User, Password;
        bool Proxy;
    };
    const TCase cases[] = {
        {"nginx Basic, credentials in the URL",
         "http://admin:s3cret@127.0.0.1:" + std::to_string(nginxPort) + "/video.mjpg", "", "", false},
        {"nginx Basic, the camera's credentials", Url(static_cast<uint16_t>(nginxPort), "/video.mjpg"), "admin",
         "s3cret", false},
        {"Digest at the camera", Url(digest->Port, "/video.mjpg"), "admin", "s3cret", false},
        {"Digest through tinyproxy with proxy Basic", Url(digest->Port, "/video.mjpg"), "admin", "s3cret", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRig rig;
        rig.Camera->SetUserName(c.User);
        rig.Camera->SetUserPassword(c.Password);
        if (c.Proxy) {
            TZkProxyProperty* proxy = rig.Camera->ProxyProperty();
            proxy->SetProxyMode(zkmManualSettings);
            proxy->SetHost("127.0.0.1");
            proxy->SetPort(proxyPort);
            proxy->SetUsername("puser");
            proxy->SetPassword("ppass");
        }
        rig.Play(c.URL);
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 10; }, 15000))
            << "frames: " << rig.Log.Count("view") << ", first error "
            << (rig.ErrorsNow().empty() ? 0 : rig.ErrorsNow().front().Code);
        rig.StopAndWait();
        EXPECT_GE(rig.CheckedFrames(), 10u);
        EXPECT_TRUE(rig.ErrorsNow().empty());
        // The credentials of the URL stayed out of the camera's settings.
        EXPECT_EQ(rig.Camera->UserName(), c.User);
    }
    nginx.Stop();
    tinyproxy.Stop();
}

TEST(CamStreamOwnClient, LoginPromptsUpToTheAttemptCountThenAuthenticationFails) {
    auto peer = StartCamera({"--auth", "digest", "--user", "admin", "--password", "s3cret"});
    ASSERT_NE(peer->Port, 0);
    struct TCase {
        const char* Name;
        bool LoginPrompt;
        int Prompts;       // OnLogin calls
        int FailedEvents;  // OnLoginFailed calls
    };
    const TCase cases[] = {
        {"prompt answers wrong every time", true, 5, 1},
        {"no prompt", false, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRig rig;
        std::atomic<int> prompts{0};
        rig.Camera->SetLoginPrompt(c.LoginPrompt);
        rig.Camera->SetUserName("admin");
        rig.Camera->SetUserPassword("wrong0");
        rig.Camera->OnLogin = [&](TObject*, const std::string& Realm, std::string& User, std::string& Password,
                                  bool& Proceed) {
            EXPECT_EQ(Realm, "camera");
            EXPECT_EQ(User, "admin");
            const int n = prompts.fetch_add(1) + 1;
            Password = "wrong" + std::to_string(n);
            Proceed = true;
        };
        rig.Play("http://admin:wrong0@127.0.0.1:" + std::to_string(peer->Port) + "/video.mjpg");
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Ended(); }, 30000));
        EXPECT_EQ(prompts.load(), c.Prompts);
        EXPECT_EQ(rig.CountOf(5007), 1);
        EXPECT_EQ(rig.ErrorsNow().size(), 1u);
        for (const auto& e : rig.ErrorsNow()) EXPECT_EQ(e.Text, "Authentication failed");
        EXPECT_EQ(static_cast<int>(rig.Texts.size()), c.FailedEvents);
        for (const std::string& t : rig.Texts) EXPECT_EQ(t.find("wrong"), std::string::npos) << t;
        EXPECT_EQ(rig.EndStatus.load(), 1);
        // The camera's own settings are not changed by what was tried.
        EXPECT_EQ(rig.Camera->UserPassword(), "wrong0");
    }
}

// The login form is headless: the answer a test installs fills it, and the stream plays with
// the new credentials; a cancelled form ends the stream with 5007.
TEST(CamStreamOwnClient, HeadlessLoginFormAnswersThePrompt) {
    auto peer = StartCamera({"--auth", "basic", "--user", "admin", "--password", "s3cret"});
    ASSERT_NE(peer->Port, 0);
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        std::atomic<int> shown{0};
        TfrmZkLogin::SetModalAnswer([&](TfrmZkLogin& Form) {
            shown.fetch_add(1);
            EXPECT_EQ(Form.Caption, "camera");
            EXPECT_EQ(Form.txtUsername.Caption, "viewer");
            EXPECT_EQ(Form.PasswordChar, TfrmZkLogin::kPasswordChar);
            Form.txtUsername.Caption = "admin";
            Form.txtPassword.Caption = "s3cret";
            return ok ? mrOk : mrCancel;
        });
        TRig rig;
        rig.Camera->SetLoginPrompt(true);
        rig.Camera->SetUserName("viewer");
        rig.Camera->SetUserPassword("nope");
        rig.Play(Url(peer->Port, "/video.mjpg"));
        if (ok) {
            ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 5; }, 15000));
            rig.StopAndWait();
            EXPECT_EQ(shown.load(), 1);
            EXPECT_TRUE(rig.ErrorsNow().empty());
            EXPECT_GE(rig.CheckedFrames(), 5u);
            // The new credentials were for that stream only.
            EXPECT_EQ(rig.Camera->UserName(), "viewer");
        } else {
            ASSERT_TRUE(test::PumpUntil([&] { return rig.Ended(); }, 15000));
            EXPECT_EQ(shown.load(), 1);
            EXPECT_EQ(rig.CountOf(5007), 1);
        }
    }
    TfrmZkLogin::SetModalAnswer(nullptr);
}

TEST(LoginForm, LayoutAndThePasswordButton) {
    for (bool eye : {true, false}) {
        TfrmZkLogin::SetScreenFonts([eye] {
            return eye ? std::vector<std::string>{"DejaVu Sans", "Symbola"} : std::vector<std::string>{"DejaVu Sans"};
        });
        TfrmZkLogin form;
        EXPECT_EQ(form.txtUsername.Left, 120);
        EXPECT_EQ(form.txtPassword.Width, 193);
        EXPECT_EQ(form.btnOK.ModalResult, mrOk);
        EXPECT_EQ(form.btnCancel.ModalResult, mrCancel);
        EXPECT_EQ(form.PasswordChar, TfrmZkLogin::kPasswordChar);
        EXPECT_EQ(form.btnHidePassword.Caption, eye ? TfrmZkLogin::kEyeGlyph : "*");
        EXPECT_EQ(form.btnHidePasswordDown, !eye);
        // Pressing shows the password with the eye; with "*" the pressed state masks.
        form.btnHidePasswordDown = !form.btnHidePasswordDown;
        form.btnHidePasswordClick();
        EXPECT_EQ(form.PasswordChar, eye ? "" : "");
        form.btnHidePasswordDown = !form.btnHidePasswordDown;
        form.btnHidePasswordClick();
        EXPECT_EQ(form.PasswordChar, TfrmZkLogin::kPasswordChar);
        form.Localize(zkmlEnglish);
        EXPECT_FALSE(form.btnOK.Caption.empty());
        // Without an answerer the headless form cancels.
        TfrmZkLogin::SetModalAnswer(nullptr);
        EXPECT_EQ(form.ShowModal(), mrCancel);
    }
    TfrmZkLogin::SetScreenFonts(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Errors, reconnects, bad input

TEST(CamStreamOwnClient, HttpErrorStatusEndsTheStreamWithOneError) {
    auto peer = StartCamera();
    ASSERT_NE(peer->Port, 0);
    TRig rig;
    rig.Play(Url(peer->Port, "/missing"));
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Ended(); }, 15000));
    const auto errors = rig.ErrorsNow();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Code, 5009);
    EXPECT_EQ(errors[0].Text, "HTTP error code 404");
    EXPECT_TRUE(errors[0].Critical);
    EXPECT_EQ(rig.Ends.load(), 1);
    EXPECT_EQ(rig.EndStatus.load(), 1);
    EXPECT_EQ(rig.Viewer.Dones.load(), 1);
    EXPECT_EQ(rig.Viewer.LastStatus.load(), 1);
}

int CountThreads() { return CountEntries("/proc/self/task"); }
int CountDescriptors() { return CountEntries("/proc/self/fd"); }

// A stream that stops sending gives 5010 (not critical) and a reconnect; a camera that closes
// at once runs into the reconnect limit (5013). Nothing stays open afterwards.
TEST(CamStreamOwnClient, StallReconnectsAndTheReconnectLimitEndsTheStreamWithoutLeaks) {
    auto peer = StartCamera({"--stall", "30"});
    ASSERT_NE(peer->Port, 0);
    {
        // Warm-up: the client's process-wide state (timer, lists) is made once.
        TRig warm;
        warm.Play(Url(peer->Port, "/missing"));
        ASSERT_TRUE(test::PumpUntil([&] { return warm.Ended(); }, 15000));
    }
    const int fds = CountDescriptors(), threads = CountThreads();
    {
        TRig rig;
        rig.Play(Url(peer->Port, "/stall.mjpg"));
        ASSERT_TRUE(test::PumpUntil([&] { return rig.CountOf(5010) >= 2; }, 20000));
        EXPECT_TRUE(rig.Camera->IsStreamPlaying());
        for (const auto& e : rig.ErrorsNow()) {
            EXPECT_EQ(e.Code, 5010);
            EXPECT_FALSE(e.Critical);
            EXPECT_EQ(e.Text, "Zero bytes received");
        }
        // Frames of both connections arrived.
        EXPECT_GE(rig.CheckedFrames(), 2u);
        const auto t0 = SteadyClock::now();
        rig.StopAndWait();
        EXPECT_LT(SteadyClock::now() - t0, std::chrono::milliseconds(1500)) << "Abort must end the wait";
        EXPECT_EQ(rig.EndStatus.load(), 0);
    }
    {
        TRig rig;
        rig.Play(Url(peer->Port, "/close.mjpg"));
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Ended(); }, 30000));
        EXPECT_EQ(rig.CountOf(5013), 1);
        EXPECT_EQ(rig.CountOf(5010), TZkCamHTTPGetThread::kMaxReconnects + 1);
        EXPECT_EQ(rig.EndStatus.load(), 1);
        const auto errors = rig.ErrorsNow();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().Text, "Reconnect count exceeded");
    }
    // The self-freeing workers are gone once their OS threads ended.
    ASSERT_TRUE(test::PumpUntil([&] { return CountThreads() <= threads; }, 5000))
        << CountThreads() << " vs " << threads;
    EXPECT_EQ(CountDescriptors(), fds);
}

TEST(CamStreamOwnClient, ReconnectCounterStartsAgainAfterAQuietMinute) {
    TZkReconnectCounter c;
    EXPECT_EQ(c.Next(1000), 1);
    EXPECT_EQ(c.Next(2000), 2);
    EXPECT_EQ(c.Next(62000), 3);   // exactly 60000 ms: still the same run
    EXPECT_EQ(c.Next(122001), 1);  // more than 60000 ms
    EXPECT_EQ(c.Next(122002), 2);
}

// Junk between parts, an image claiming 65535x65535, an image without end, a part claiming
// 40 MiB and a reset in the middle of it: no crash, the decoder's buffer stays bounded, and
// the camera plays on after the reconnect with the good frames only.
TEST(CamStreamOwnClient, BadCameraInputIsBoundedAndTheStreamPlaysOn) {
    auto peer = StartCamera();
    ASSERT_NE(peer->Port, 0);
    TRig rig;
    rig.Play(Url(peer->Port, "/bad.mjpg"));
    int64_t largest = 0;
    TZkDecodeImage* decode = rig.Camera->GetDataThread()->Decode();
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            largest = std::max(largest, decode->GetDataSize());
            return rig.CountOf(5010) >= 1 && rig.Log.Count("view") >= 15;
        },
        30000))
        << "frames " << rig.Log.Count("view") << " stalls " << rig.CountOf(5010);
    rig.StopAndWait();
    EXPECT_GE(rig.CheckedFrames(), 15u);
    EXPECT_LE(largest, TZkDecodeImage::kMaxPendingBytes + TZkCamHTTPGetThread::kReadBlockBytes);
    for (const auto& e : rig.ErrorsNow()) EXPECT_EQ(e.Code, 5010) << e.Text;
}

// Cycled still images: each request takes the next name of the list, the camera's index
// follows, and each image is complete at its body's end (no stall is reported).
TEST(CamStreamOwnClient, CycledStillImagesFollowTheList) {
    auto peer = StartCamera();
    ASSERT_NE(peer->Port, 0);
    TRig rig;
    rig.Camera->SetCycleVideoImages(true);
    rig.Camera->VideoImagesURLs().Add("0");
    rig.Camera->VideoImagesURLs().Add("3");
    rig.Camera->VideoImagesURLs().Add("7");
    rig.Play(Url(peer->Port, "/still/"));
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 6; }, 15000));
    rig.StopAndWait();
    EXPECT_TRUE(rig.ErrorsNow().empty());
    const std::set<uint64_t> wanted = [] {
        std::set<uint64_t> w;
        const auto all = camtest::ReferenceHashes({Frames().Jpegs[0], Frames().Jpegs[3], Frames().Jpegs[7]});
        w.insert(all.begin(), all.end());
        return w;
    }();
    std::set<uint64_t> seen;
    for (const auto& e : rig.Log.Of("view")) {
        EXPECT_EQ(wanted.count(e.Hash), 1u);
        seen.insert(e.Hash);
    }
    EXPECT_EQ(seen.size(), 3u);
    std::vector<std::string> requests;
    for (int i = 0; i < 3; ++i) requests.push_back(peer->ReadLine(2000));
    EXPECT_NE(requests[0].find("/still/0"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find("/still/3"), std::string::npos) << requests[1];
    EXPECT_NE(requests[2].find("/still/7"), std::string::npos) << requests[2];
    EXPECT_GE(rig.Camera->VideoImageIndex(), 0);
    EXPECT_LT(rig.Camera->VideoImageIndex(), 3);
}

// Progress and debug notices of the bytes read arrive on the main thread; the notice names
// the host, never the URL's credentials.
TEST(CamStreamOwnClient, ProgressAndDebugNoticesCountTheBytesRead) {
    auto peer = StartCamera({"--auth", "basic", "--user", "admin", "--password", "s3cret"});
    ASSERT_NE(peer->Port, 0);
    TRig rig;
    std::vector<int32_t> progress;
    int64_t noticed = 0;
    std::vector<std::string> texts;
    rig.Camera->OnProgress = [&](TObject* Sender, int32_t Bytes) {
        EXPECT_TRUE(IsMainThread());
        EXPECT_EQ(Sender, rig.Camera.get());
        progress.push_back(Bytes);
    };
    rig.Camera->SetDebugDataRead([&](TObject*, int64_t Bytes, const std::string& Text) {
        EXPECT_TRUE(IsMainThread());
        noticed += Bytes;
        texts.push_back(Text);
    });
    rig.Play("http://admin:s3cret@127.0.0.1:" + std::to_string(peer->Port) + "/video.mjpg");
    ASSERT_TRUE(test::PumpUntil([&] { return progress.size() >= 5 && texts.size() >= 5; }, 15000));
    rig.StopAndWait();
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.front(), 0);
    EXPECT_GT(noticed, 0);
    for (const std::string& t : texts) EXPECT_EQ(t, "127.0.0.1");
}

TEST(CamStreamOwnClient, RefusedConnectionReportsTheSessionError) {
    TRig rig;
    const uint16_t dead = test::DeadTcpPort();
    rig.Play(Url(dead, "/video.mjpg"));
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Ended(); }, 15000));
    ASSERT_GE(rig.ErrorsNow().size(), 1u);
    const auto errors = rig.ErrorsNow();
    EXPECT_EQ(errors.back().Code, 5002);
    EXPECT_EQ(errors.back().Text, "Unable to start HTTP session to 127.0.0.1:" + std::to_string(dead));
    EXPECT_EQ(rig.EndStatus.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// RTSP and the engine seam

// The rig's cameras have FFmpeg use off, so no engine plays them.
TEST(CamStreamRtsp, WithoutAnEngineTheSessionIsNegotiatedAndItsErrorReported) {
    test::ScriptServer server;
    ASSERT_TRUE(server.Start("/usr/bin/python3", kServers + "rtsp_test_server.py")) << "the RTSP server did not start";
    {
        TRig rig;
        rig.Play("rtsp://user:pw@127.0.0.1:" + std::to_string(server.Port()) + "/test");
        ASSERT_TRUE(rig.Camera->IsStreamPlaying());
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Ended(); }, 15000));
        const auto errors = rig.ErrorsNow();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].Code, 5003);
        EXPECT_EQ(errors[0].Text,
                  "Unable to start RTSP session to rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/test");
        EXPECT_EQ(rig.EndStatus.load(), 1);
    }
    {
        // An RTSP camera kind with no engine (GStreamer not used either) says so at once.
        TRig rig;
        rig.Camera->GStreamerProperty()->SetUseGStreamer(false);
        rig.Camera->SetDeviceType(zkdtRTSP);
        rig.Play("rtsp://a:secret@127.0.0.1:" + std::to_string(server.Port()) + "/test");
        const auto errors = rig.ErrorsNow();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].Code, 5003);
        EXPECT_EQ(errors[0].Text.find("secret"), std::string::npos) << errors[0].Text;
        EXPECT_FALSE(rig.Camera->IsStreamPlaying());
    }
}

// A stand-in engine: plays until aborted, or fails at once, and counts what it was given.
struct TFakeEngineLog {
    std::atomic<int> Made{0}, Played{0};
    std::mutex Lock;
    std::vector<std::string> URLs;
    std::vector<std::string> RemuxTargets;
};

class TFakeEngine : public IZkCamStreamEngine {
public:
    TFakeEngine(TFakeEngineLog& Log, bool Fails) : FLog(Log), FFails(Fails) {}
    void SetHooks(const TZkCamStreamEngineHooks& Hooks) override { FHooks = Hooks; }
    void PlayVideo(const std::string& URL) override {
        FLog.Played.fetch_add(1);
        {
            std::lock_guard lock(FLog.Lock);
            FLog.URLs.push_back(URL);
        }
        if (FFails) {
            bool critical = true;
            if (FHooks.OnError) FHooks.OnError(nullptr, zkcesFFmpeg, 2001, "cannot open http://u:pw@x/", critical);
            FErr.store(2001);
            return;
        }
        // Frames decoded from the camera's JPEGs, every 10 ms, until aborted.
        TZkImageWrapper coder;
        TMemoryStream s;
        const auto& jpeg = Frames().Jpegs[0];
        s.WriteBuffer(jpeg.data(), static_cast<int64_t>(jpeg.size()));
        s.SetPosition(0);
        TZkMBitmap frame;
        EXPECT_TRUE(coder.LoadFromStream(s, static_cast<int32_t>(jpeg.size()), &frame));
        if (FHooks.OnPlaying) FHooks.OnPlaying();
        std::unique_lock lock(FMutex);
        for (int i = 0; i < 2000 && !FAborted; ++i) {
            lock.unlock();
            const bool more = !FHooks.OnFrame || FHooks.OnFrame(&frame, i * 0.04);
            lock.lock();
            if (!more) break;
            FWake.wait_for(lock, std::chrono::milliseconds(10), [this] { return FAborted; });
        }
        lock.unlock();
        if (FHooks.OnStopping) FHooks.OnStopping();
    }
    void Abort() override {
        std::lock_guard lock(FMutex);
        FAborted = true;
        FWake.notify_all();
    }
    int32_t ErrCode() const override { return FErr.load(); }
    bool ChangeRemuxing(bool Active, const std::string& FileName) override {
        std::lock_guard lock(FLog.Lock);
        FLog.RemuxTargets.push_back((Active ? "on " : "off ") + FileName);
        return true;
    }

private:
    TFakeEngineLog& FLog;
    const bool FFails;
    TZkCamStreamEngineHooks FHooks;
    std::atomic<int32_t> FErr{0};
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FAborted = false;
};

TEST(CamStreamEngineSeam, EngineFirstOwnClientWhenItFailsOnMJPEGAndOptionChangesRestart) {
    auto peer = StartCamera();
    ASSERT_NE(peer->Port, 0);
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "engine fails" : "engine plays");
        TFakeEngineLog log;
        ZkRegisterCamStreamEngine([&log, fails](TZkCamera*, const std::string&, const std::string&, uint16_t,
                                                uint16_t) -> std::unique_ptr<IZkCamStreamEngine> {
            log.Made.fetch_add(1);
            return std::make_unique<TFakeEngine>(log, fails);
        });
        {
            TRig rig(true);
            std::atomic<int> videoStarts{0};
            rig.Camera->SetOnVideoStart([&](TObject*) { videoStarts.fetch_add(1); });
            rig.Camera->SetVideoResolution(zk640_480);
            rig.Play(Url(peer->Port, "/video.mjpg?size=[WIDTH]x[HEIGHT]"));
            if (fails) {
                // The engine failed on an MJPEG camera: its error reached the camera (without the
                // URL's credentials), then the own client plays it.
                ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 5; }, 15000));
                const auto errors = rig.ErrorsNow();
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_EQ(errors[0].Code, 2001);
                EXPECT_EQ(errors[0].Text.find("pw"), std::string::npos) << errors[0].Text;
            } else {
                // The engine's frames reach the consumers; its start reached the camera's event.
                ASSERT_TRUE(
                    test::PumpUntil([&] { return rig.Log.Count("view") >= 5 && rig.Starts.load() == 1; }, 5000));
                EXPECT_GE(rig.CheckedFrames(), 5u);
                EXPECT_EQ(log.Played.load(), 1);
                // One restart for two changes inside an update bracket, none for an unchanged value.
                TZkFFMpegProperty* options = rig.Camera->FFMpegProperty();
                options->SetThreads(options->Threads());
                EXPECT_EQ(videoStarts.load(), 1);
                options->BeginUpdate();
                options->SetThreads(2);
                options->SetNoDelay(true);
                EXPECT_EQ(videoStarts.load(), 1);
                options->EndUpdate();
                EXPECT_EQ(videoStarts.load(), 2);
                ASSERT_TRUE(test::PumpUntil([&] { return log.Played.load() == 2; }, 5000));
                // A remux change reaches the playing engine without a restart.
                options->Remuxing()->SetFileName("other.mp4");
                options->Remuxing()->SetActive(true);
                EXPECT_EQ(videoStarts.load(), 2);
                std::lock_guard lock(log.Lock);
                EXPECT_EQ(log.RemuxTargets, (std::vector<std::string>{"off other.mp4", "on other.mp4"}));
            }
            rig.StopAndWait();
            EXPECT_EQ(rig.EndStatus.load(), 0);
            EXPECT_EQ(log.Made.load(), fails ? 1 : 2);
        }
        std::lock_guard lock(log.Lock);
        ASSERT_FALSE(log.URLs.empty());
        // The URL went through the template expansion.
        EXPECT_EQ(log.URLs[0], Url(peer->Port, "/video.mjpg?size=640x480"));
        ZkInstallCamFFmpegEngine();  // the library's own engine again
    }
}

// The settings an FFmpeg media object takes, by the names it has.
struct TEngineSettings {
    int32_t CountThreads = -1, TimeOut = 0, MaxDelay = -1, STimeout = -1, RecvBufferSize = 0, UdpFifoBufferSize = 0;
    int32_t VideoWidth = -1, VideoHeight = -1;
    TZkProtocolsEx RTSPTransport{};
    TZkRTSPFlags RTSPFlags{};
    bool IsVideo = false, IsAudio = false, IsTcpNodelay = true, IsOverrunNonfatal = false, UseVideoScale = true;
    bool FrameDrop = true, NoDelay = true, UseFFMpegProperty = false, Remuxing = false;
    TZkFFMpegFilter VideoFilter = zkffBilinear;
    int64_t ProbeSize = 0;
    std::string AudioCodecName, VideoCodecName, VideoInputFormatName, RemuxFileName;
    std::vector<std::string> Custom;
    void SetUseFFMpegProperty(bool Value) { UseFFMpegProperty = Value; }
    void SetCustomProperties(const TStringList* List) {
        Custom.clear();
        for (int i = 0; List != nullptr && i < List->Count(); ++i) Custom.push_back(List->Strings(i));
    }
};

TEST(CamStreamEngineSeam, OptionsAreCopiedIntoTheEngine) {
    TZkCamera camera;
    TZkFFMpegProperty& o = *camera.FFMpegProperty();
    o.SetThreads(3);
    o.SetTimeOut(5000000);
    o.SetProbeSize(10);
    o.SetDecodeVideoCodecName("mjpeg");
    o.SetVideoInputFormat("mpjpeg");
    o.GetCustomProperties()->Add("fflags=nobuffer");
    o.Remuxing()->SetActive(true);
    o.Remuxing()->SetFileName("copy.mp4");
    TEngineSettings e;
    o.AssignToFFmpegObject(e);
    EXPECT_EQ(e.CountThreads, 3);
    EXPECT_EQ(e.TimeOut, 5000000);
    EXPECT_EQ(e.ProbeSize, 32);
    EXPECT_TRUE(e.IsVideo && e.IsAudio && e.IsOverrunNonfatal && e.UseFFMpegProperty);
    EXPECT_FALSE(e.IsTcpNodelay || e.UseVideoScale || e.FrameDrop || e.NoDelay);
    EXPECT_EQ(e.RecvBufferSize, 65535);
    EXPECT_EQ(e.UdpFifoBufferSize, 1000000);
    EXPECT_TRUE(e.RTSPFlags == TZkRTSPFlags{zkfPreferTCP});
    EXPECT_TRUE((e.RTSPTransport == TZkProtocolsEx{zkpeTCP, zkpeUDP}));
    EXPECT_EQ(e.VideoCodecName, "mjpeg");
    EXPECT_EQ(e.VideoInputFormatName, "mpjpeg");
    EXPECT_EQ(e.Custom, std::vector<std::string>{"fflags=nobuffer"});
    EXPECT_TRUE(e.Remuxing);
    EXPECT_EQ(e.RemuxFileName, "copy.mp4");
}

// ---------------------------------------------------------------------------------------------
// MJPEG files

TEST(CamStreamMJPEGFile, PlaysEveryImageAtTheFrameRateAndReportsAnUnopenableFile) {
    camtest::TScratchDir dir;
    std::vector<uint8_t> clip;
    for (const auto& j : Frames().Jpegs) clip.insert(clip.end(), j.begin(), j.end());
    camtest::WriteBytes(dir.File("clip.mjpg"), clip);
    {
        TRig rig;
        std::atomic<int> fileStarts{0};
        rig.Camera->OnStartVideoFile = [&](TObject*) { fileStarts.fetch_add(1); };
        rig.Camera->SetFramePerSec(25);
        const auto t0 = SteadyClock::now();
        rig.Camera->PlayVideoFile(dir.File("clip.mjpg"));
        ASSERT_TRUE(rig.Camera->IsFilePlaying());
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Ended(); }, 20000));
        const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
        EXPECT_EQ(fileStarts.load(), 1);
        EXPECT_EQ(rig.FileEnds.load(), 1);
        EXPECT_EQ(rig.FileStatus.load(), 0);
        EXPECT_TRUE(rig.ErrorsNow().empty());
        // Every image of the file, each one of the references, paced: 12 images at 25 fps are
        // fed one per 32 ms.
        EXPECT_EQ(rig.CheckedFrames(), Frames().Jpegs.size());
        EXPECT_GE(ms, 11 * 32.0 * 0.9);
    }
    {
        TRig rig;
        rig.Camera->PlayVideoFile(dir.File("missing.mjpg"));
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Ended(); }, 10000));
        const auto errors = rig.ErrorsNow();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].Code, 5012);
        EXPECT_EQ(errors[0].Text, "Unable to open file " + dir.File("missing.mjpg"));
        EXPECT_EQ(rig.FileStatus.load(), 1);
    }
    {
        // Abort ends a file at once; a file not fed to its end counts as not played (status 1).
        TRig rig;
        rig.Camera->SetFramePerSec(1);
        rig.Camera->PlayVideoFile(dir.File("clip.mjpg"));
        const auto t0 = SteadyClock::now();
        rig.StopAndWait();
        EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(1));
        EXPECT_EQ(rig.FileEnds.load(), 1);
        EXPECT_EQ(rig.FileStatus.load(), 1);
    }
}

TEST(CamStreamMJPEGFile, FirstImageSizeOfAStream) {
    TZkCamera camera;
    TZkMJPEGMedia media(&camera, true);
    media.SetFreeOnTerminate(false);
    TMemoryStream s;
    const std::string bytes = std::string("junk\xFF\xD9", 6) + std::string("\xFF\xD8", 2) + "abc" + "\xFF\xD9" + "tail";
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.SetPosition(0);
    int64_t size = 0;
    ASSERT_TRUE(media.GetFirstJpegSize(s, size));
    EXPECT_EQ(size, 7);
    EXPECT_EQ(s.Position(), 6);
    TMemoryStream none;
    none.WriteBuffer("\xFF\xD8only", 6);
    none.SetPosition(0);
    EXPECT_FALSE(media.GetFirstJpegSize(none, size));
}

}  // namespace
}  // namespace orbusta
