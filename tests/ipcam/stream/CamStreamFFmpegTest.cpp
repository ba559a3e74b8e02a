// Cameras playing network streams through the library's FFmpeg engine, against real peers on
// 127.0.0.1: GStreamer's RTSP server (H.264, with and without Basic authentication) and the
// scripted MJPEG camera. Checked at the camera's consumers and events: frames, the start and
// end of the stream, errors (never showing credentials), the own client taking over when
// FFmpeg refuses an MJPEG camera, aborts, and descriptor and thread counts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "camera/MZkCamFFmpegEngine.h"
#include "camera/MZkCamera.h"
#include "engines/MZkFFmpeg.h"
#include "support/InetTestServers.h"
#include "support/MainLoop.h"
#include "support/PythonPeer.h"
#include "support/TempFolder.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/engines/MediaFixtures.h"  // also leaves FFmpeg's own thread hand-overs out of TSan
#include "tests/ipcam/stream/CamStreamTestRig.h"

namespace orbusta {
namespace {

using SteadyClock = std::chrono::steady_clock;

const std::string kSource = ORBUSTA_SOURCE_DIR;
const std::string kRtspServer = kSource + "/tests/engines/servers/rtsp_media_server.py";
const std::string kRtspAuthServer = kSource + "/tests/ipcam/servers/rtsp_gst_auth_server.py";
const std::string kCameraScript = kSource + "/tests/ipcam/servers/mjpeg_camera_server.py";
const std::string kSystemPython = "/usr/bin/python3";  // the one with Debian's GStreamer bindings

using camtest::CountEntries;

// The rig's camera with FFmpeg use on (the camera's default); Texts holds the login-failed URLs.
struct TRig : camtest::TCamStreamRig {
    TRig() : TCamStreamRig(true) {}
};

// Count 320x240 JPEG files f0001.jpg... made by ffmpeg in the new folder Folder, for the
// MJPEG camera peer.
bool MakeCameraFrames(const std::string& Folder, int Count) {
    ::mkdir(Folder.c_str(), 0755);
    return camtest::RunTool("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v " +
                            std::to_string(Count) + " -q:v 5 " + Folder + "/f%04d.jpg");
}

class CamStreamFFmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(IsSupportedFFmpeg()) << "FFmpeg's libraries are needed: " << libFFMPEG_dynamic_dll_error;
        ASSERT_TRUE(ZkCamStreamEngineInstalled()) << "the FFmpeg engine is not installed";
        ASSERT_TRUE(TZkCamera().IsSupportedFFMPEG());
    }
};

// The installed engine follows FFmpeg's usability, and a camera's own switch turns it off.
TEST_F(CamStreamFFmpeg, TheEngineIsMadeOnlyForACameraThatUsesFFmpeg) {
    TZkCamera camera;
    EXPECT_NE(ZkMakeCamFFmpegEngine(&camera, "", "", 0, 0), nullptr);
    EXPECT_EQ(ZkMakeCamFFmpegEngine(nullptr, "", "", 0, 0), nullptr);
    // The camera's settings are in the media object before it plays.
    camera.FFMpegProperty()->SetThreads(2);
    camera.ProxyProperty()->SetProxyMode(zkmManualSettings);
    camera.ProxyProperty()->SetHost("127.0.0.1");
    camera.ProxyProperty()->SetPort(3128);
    TZkCamFFmpegEngine engine(&camera, "viewer", "pw", 8080, 8554);
    EXPECT_EQ(engine.Media().CountThreads, 2);
    EXPECT_EQ(engine.Media().ProxyMode, zkmManualSettings);
    EXPECT_EQ(engine.Media().ProxyHost, "127.0.0.1");
    EXPECT_EQ(engine.Media().ProxyPort, 3128);
    EXPECT_EQ(engine.Media().UserName, "viewer");
    EXPECT_EQ(engine.Media().HTTPPort, 8080);
    EXPECT_EQ(engine.Media().RTSPPort, 8554);
    EXPECT_TRUE(engine.ChangeRemuxing(true, "copy.mp4")) << "the switch reaches the media object";
    EXPECT_TRUE(engine.Media().Remuxing);
    EXPECT_EQ(engine.Media().RemuxFileName, "copy.mp4");
}

// An H.264 RTSP camera plays through FFmpeg into the consumers; aborting it returns within a
// second, and nothing is left open or running afterwards.
TEST_F(CamStreamFFmpeg, RtspH264PlaysAbortsPromptlyAndLeavesNothingBehind) {
    test::ScriptServer server;
    ASSERT_TRUE(server.Start(kSystemPython, kRtspServer)) << "the GStreamer RTSP server did not start "
                                                             "(python3-gi, gir1.2-gst-rtsp-server-1.0)";
    const int fdsBefore = CountEntries("/proc/self/fd");
    const int threadsBefore = CountEntries("/proc/self/task");
    {
        TRig rig;
        rig.Camera->SetVideoFormat(zkvfH264);
        rig.Play("rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/live");
        ASSERT_TRUE(rig.Camera->IsStreamPlaying());
        ASSERT_TRUE(test::PumpUntil([&] { return rig.FramesOf(160, 120) >= 10; }, 20000))
            << "frames: " << rig.Log.Count("view") << " errors: " << rig.ErrorsNow().size();
        EXPECT_EQ(rig.Starts.load(), 1);
        EXPECT_EQ(rig.FramesOf(160, 120), rig.Log.Count("view"));
        const auto t0 = SteadyClock::now();
        rig.Camera->Abort();
        rig.Camera->WaitForVideoStream();
        EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(1));
        EXPECT_TRUE(rig.ErrorsNow().empty());
        EXPECT_TRUE(test::PumpUntil([&] { return rig.Ends.load() == 1; }, 5000));
        EXPECT_EQ(rig.EndStatus.load(), 0);
    }
    EXPECT_TRUE(test::PumpUntil([&] { return CountEntries("/proc/self/task") <= threadsBefore; }, 5000))
        << "threads before " << threadsBefore << ", after " << CountEntries("/proc/self/task");
    EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore);
}

// The camera's remux options copy its RTSP stream into a file; a new file name given while it
// plays closes the first file at a key frame and starts the second there. Each holds the
// camera's H.264 packets from a key frame at time 0.
TEST_F(CamStreamFFmpeg, RtspRemuxFollowsTheCamerasOptions) {
    test::ScriptServer server;
    ASSERT_TRUE(server.Start(kSystemPython, kRtspServer)) << "the GStreamer RTSP server did not start";
    test::TTempFolder folder("camremux_");
    const std::string first = folder.Path() + "/first.mkv", second = folder.Path() + "/second.mkv";
    {
        TRig rig;
        rig.Camera->SetVideoFormat(zkvfH264);
        rig.Camera->FFMpegProperty()->Remuxing()->SetFileName(first);
        rig.Camera->FFMpegProperty()->Remuxing()->SetActive(true);
        rig.Play("rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/live");
        ASSERT_TRUE(test::PumpUntil([&] { return rig.FramesOf(160, 120) >= 25; }, 20000));
        rig.Camera->FFMpegProperty()->Remuxing()->SetFileName(second);
        const size_t switchedAt = rig.FramesOf(160, 120);
        ASSERT_TRUE(test::PumpUntil([&] { return rig.FramesOf(160, 120) >= switchedAt + 40; }, 20000));
        rig.StopAndWait();
        EXPECT_TRUE(rig.ErrorsNow().empty());
    }
    for (const std::string& file : {first, second}) {
        SCOPED_TRACE(file);
        std::string probe = test::CommandOutput(
            "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=codec_name,nb_read_packets "
            "-of csv=p=0 '" +
            file + "' 2>/dev/null");
        EXPECT_EQ(probe.substr(0, 5), "h264,");
        EXPECT_GE(std::atoi(probe.c_str() + 5), 10) << probe;
        std::string packet = test::CommandOutput(
            "ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 -read_intervals "
            "'%+#1' '" +
            file + "' 2>/dev/null");
        EXPECT_EQ(packet.substr(0, packet.find('\n')), "0,0,K_");
    }
}

// Credentials given to the camera (or in its URL) open an authenticating RTSP camera; wrong
// ones end the stream with FFmpeg's open error and a login-failed event, neither showing them,
// unless the camera prompts: then the answer to its login event opens it.
TEST_F(CamStreamFFmpeg, RtspWithCredentialsPlaysAndARefusalShowsNoSecret) {
    test::ScriptServer server;
    ASSERT_TRUE(server.Start(kSystemPython, kRtspAuthServer, {"basic", "viewer", "s3cret", "h264"}))
        << "the authenticating GStreamer RTSP server did not start";
    const std::string where = "127.0.0.1:" + std::to_string(server.Port()) + "/test";
    struct TCase {
        const char* Name;
        std::string URL, User, Password;
        bool Plays;
        bool Prompt = false;
    };
    const TCase cases[] = {
        {"camera's credentials", "rtsp://" + where, "viewer", "s3cret", true},
        {"credentials in the URL", "rtsp://viewer:s3cret@" + where, "", "", true},
        {"wrong password", "rtsp://viewer:wr0ng@" + where, "", "", false},
        {"wrong password, the prompt answers", "rtsp://viewer:wr0ng@" + where, "", "", true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRig rig;
        rig.Camera->SetVideoFormat(zkvfH264);
        rig.Camera->FFMpegProperty()->SetRTSPTransport(TZkProtocolsEx{zkpeTCP});
        rig.Camera->SetUserName(c.User);
        rig.Camera->SetUserPassword(c.Password);
        std::vector<std::string> prompts;
        if (c.Prompt) {
            rig.Camera->SetLoginPrompt(true);
            rig.Camera->OnLogin = [&](TObject*, const std::string& Realm, std::string& User, std::string& Password,
                                      bool& Proceed) {
                prompts.push_back(Realm);
                User = "viewer";
                Password = "s3cret";
                Proceed = true;
            };
        }
        rig.Play(c.URL);
        if (c.Plays) {
            ASSERT_TRUE(test::PumpUntil([&] { return rig.FramesOf(160, 120) >= 5; }, 20000))
                << "frames: " << rig.Log.Count("view") << " errors: " << rig.ErrorsNow().size();
            // A prompted login shows the refusal once (not critical) and asks once.
            EXPECT_EQ(rig.Codes(), c.Prompt ? std::vector<int32_t>{2043} : std::vector<int32_t>{});
            EXPECT_EQ(prompts.size(), c.Prompt ? 1u : 0u);
            rig.StopAndWait();
        } else {
            ASSERT_TRUE(test::PumpUntil([&] { return rig.Ended() && rig.Ends.load() == 1; }, 20000));
            EXPECT_EQ(rig.Codes(), std::vector<int32_t>{2001});
            EXPECT_EQ(rig.EndStatus.load(), 1);
            EXPECT_EQ(rig.Log.Count("view"), 0u);
            ASSERT_EQ(rig.Texts.size(), 1u);
            EXPECT_EQ(rig.Texts[0], "failed rtsp://" + where);
        }
        for (const auto& e : rig.ErrorsNow()) EXPECT_EQ(e.Text.find("wr0ng"), std::string::npos) << e.Text;
        for (const auto& u : rig.Texts) EXPECT_EQ(u.find("wr0ng"), std::string::npos) << u;
        for (const auto& u : prompts) EXPECT_EQ(u.find("wr0ng"), std::string::npos) << u;
    }
}

// Nothing listens: FFmpeg's open error is reported once, critical, and the H.264 camera's
// stream ends as failed (no own client tries an H.264 camera).
TEST_F(CamStreamFFmpeg, RtspToAClosedPortReportsTheOpenErrorAndEnds) {
    TRig rig;
    rig.Camera->SetVideoFormat(zkvfH264);
    rig.Play("rtsp://127.0.0.1:" + std::to_string(test::DeadTcpPort()) + "/live");
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Ended() && rig.Ends.load() == 1; }, 15000));
    const auto errors = rig.ErrorsNow();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Code, 2001);
    EXPECT_EQ(errors[0].Text, "Unable to open input file or stream");
    EXPECT_TRUE(errors[0].Critical);
    EXPECT_EQ(rig.EndStatus.load(), 1);
}

// An HTTP MJPEG camera through FFmpeg: the camera's FFmpeg scaling option shapes the frames, so
// 80x60 frames can only have come through the engine. With FFmpeg refusing the camera (its
// options forbid the HTTP protocol), the error is reported and the own client plays the same
// camera at its own size, frame for frame the camera's images.
TEST_F(CamStreamFFmpeg, HttpMjpegThroughFFmpegAndTheOwnClientWhenFFmpegRefuses) {
    camtest::TScratchDir dir;
    const std::string frames = dir.File("frames");
    ASSERT_TRUE(MakeCameraFrames(frames, 6));
    std::vector<std::vector<uint8_t>> jpegs;
    for (int i = 1; i <= 6; ++i) jpegs.push_back(camtest::ReadBytes(frames + "/f000" + std::to_string(i) + ".jpg"));
    const std::vector<uint64_t> reference = camtest::ReferenceHashes(jpegs);
    const std::set<uint64_t> hashes(reference.begin(), reference.end());
    test::TPythonPeer peer({kCameraScript, "--frames", frames});
    ASSERT_NE(peer.Port, 0) << "the MJPEG camera peer did not start";
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port) + "/video.mjpg";
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "FFmpeg refuses" : "FFmpeg plays");
        TRig rig;
        TZkFFMpegProperty& options = *rig.Camera->FFMpegProperty();
        options.SetUseVideoScale(true);
        options.SetVideoWidth(80);
        options.SetVideoHeight(60);
        if (refused) options.GetCustomProperties()->Add("protocol_whitelist=file");
        rig.Play(url);
        if (!refused) {
            ASSERT_TRUE(test::PumpUntil([&] { return rig.FramesOf(80, 60) >= 10; }, 15000))
                << "frames: " << rig.Log.Count("view") << " errors: " << rig.ErrorsNow().size();
            EXPECT_EQ(rig.FramesOf(80, 60), rig.Log.Count("view"));
            EXPECT_TRUE(rig.ErrorsNow().empty());
            EXPECT_EQ(rig.Starts.load(), 1);
        } else {
            ASSERT_TRUE(test::PumpUntil([&] { return rig.FramesOf(320, 240) >= 10; }, 15000))
                << "frames: " << rig.Log.Count("view") << " errors: " << rig.ErrorsNow().size();
            EXPECT_EQ(rig.FramesOf(320, 240), rig.Log.Count("view"));
            for (const auto& e : rig.Log.Of("view"))
                EXPECT_EQ(hashes.count(e.Hash), 1u) << "a delivered frame is none of the camera's images";
            EXPECT_EQ(rig.Codes(), std::vector<int32_t>{2001});
        }
        rig.StopAndWait();
        EXPECT_EQ(rig.EndStatus.load(), 0);
    }
}

// A camera URL whose query carries the login through placeholders, with a user name and a
// password full of URL syntax: the query-login camera peer decodes exactly the camera's values
// from the request FFmpeg sends and streams, without an error or a failed login.
TEST_F(CamStreamFFmpeg, HostileCredentialsInAQueryLoginReachTheCameraIntact) {
    camtest::TScratchDir dir;
    const std::string frames = dir.File("frames");
    ASSERT_TRUE(MakeCameraFrames(frames, 3));
    const std::string user = "ad min&x=1", password = "p&w=d?#/@ %41%+:";
    test::TPythonPeer peer({kCameraScript, "--frames", frames, "--auth", "query", "--user=" + user,
                            "--password=" + password, "--lifetime", "60"});
    ASSERT_NE(peer.Port, 0) << "the MJPEG camera peer did not start";
    TRig rig;
    rig.Camera->SetUserName(user);
    rig.Camera->SetUserPassword(password);
    rig.Play("http://127.0.0.1:" + std::to_string(peer.Port) + "/video.mjpg?user=[USERNAME]&pwd=[PASSWORD]");
    ASSERT_TRUE(test::PumpUntil([&] { return rig.FramesOf(320, 240) >= 5; }, 15000))
        << "frames: " << rig.Log.Count("view") << " errors: " << rig.ErrorsNow().size()
        << " camera: " << peer.ReadLine(100);
    rig.StopAndWait();
    EXPECT_EQ(peer.ReadLine(5000), "request 1 /video.mjpg auth=ok");
    EXPECT_TRUE(rig.ErrorsNow().empty());
    EXPECT_TRUE(rig.Texts.empty());
}

// FFmpeg's own HTTP server (one client, live at 25 frames per second) through the FFmpeg engine:
// its frames reach the consumers in real time at the size the camera's scaling option asks.
TEST_F(CamStreamFFmpeg, FFmpegServedMjpegCameraPlaysThroughTheEngine) {
    const int port = test::PickFreePort();
    test::ChildProcess ffmpeg;
    ASSERT_TRUE(camtest::StartFFmpegMjpegServer(ffmpeg, port, "320x240")) << "ffmpeg's server did not listen";
    TRig rig;
    TZkFFMpegProperty& options = *rig.Camera->FFMpegProperty();
    options.SetUseVideoScale(true);
    options.SetVideoWidth(160);
    options.SetVideoHeight(90);
    const auto start = SteadyClock::now();
    rig.Play("http://127.0.0.1:" + std::to_string(port) + "/video.mjpg");
    ASSERT_TRUE(test::PumpUntil([&] { return rig.FramesOf(160, 90) >= 25; }, 20000))
        << "frames: " << rig.Log.Count("view") << " errors: " << rig.ErrorsNow().size();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    rig.StopAndWait();
    EXPECT_EQ(rig.FramesOf(160, 90), rig.Log.Count("view"));
    EXPECT_GT(seconds, 0.6) << "sent in real time: 25 frames take about a second";
    EXPECT_TRUE(rig.ErrorsNow().empty());
    EXPECT_EQ(rig.Starts.load(), 1);
    EXPECT_EQ(rig.EndStatus.load(), 0);
}

}  // namespace
}  // namespace orbusta
