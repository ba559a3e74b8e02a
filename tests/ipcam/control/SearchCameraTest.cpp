// Camera detection against the simulated cameras: a search with no maker given finds each
// maker, its Foscam generation and the level of the camera's login; a camera known only by a
// table URL is found by that row, also with GStreamer's RTSP server or ffmpeg's MJPEG server
// as the stream; the table probe keeps to MaxCameraSearchThreadCount; an abort ends a search
// within a second, and a stalled reachability check at once; a camera destroyed mid-search
// joins every thread; the search animation's counters exist and step only while a search runs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera/MZkCameraParameters.h"
#include "foundation/media/MZkMediaConsumers.h"
#include "ipcam/control/MZkIPCamAPI.h"
#include "support/InetTestServers.h"
#include "support/MainLoop.h"
#include "support/PythonPeer.h"
#include "tests/ipcam/control/vendors/VendorSimRig.h"

using namespace orbusta;
using namespace orbusta::vendortest;

namespace {

struct TSearchCase {
    const char* Kind;
    std::vector<std::string> Extra;
    const char* User;
    const char* Password;
    TZkCameraType Maker;
    TZkProtocolVersion Version;
    TZkUserAccess Level;
};

std::string Name(TZkUserAccess A) {
    static const char* const kNames[] = {"none", "present", "visitor", "operator", "admin"};
    return kNames[A];
}

TEST(SearchCamera, FindsEachMakerGenerationAndLevel) {
    const TSearchCase cases[] = {
        {"foscam1", {}, "admin", "admin-pw", zkctFoscam, zkpvVer1, uaAdmin},
        {"foscam1", {}, "operator", "oper-pw", zkctFoscam, zkpvVer1, uaOperator},
        {"foscam1", {}, "visitor", "visit-pw", zkctFoscam, zkpvVer1, uaVisitor},
        {"foscam1", {}, "nobody", "x", zkctFoscam, zkpvVer1, uaPresent},
        {"foscam2", {}, "admin", "admin-pw", zkctFoscam, zkpvVer1_2, uaAdmin},
        {"foscam2", {}, "operator", "oper-pw", zkctFoscam, zkpvVer1_2, uaOperator},
        {"foscam2", {}, "nobody", "x", zkctFoscam, zkpvVer1_2, uaPresent},
        {"panasonic", {}, "admin", "admin-pw", zkctPanasonic, zkpvVer1, uaOperator},
        {"panasonic", {}, "present", "pres-pw", zkctPanasonic, zkpvVer1, uaPresent},
        {"dlink", {}, "admin", "admin-pw", zkctDLink, zkpvVer1, uaAdmin},
        {"dlink", {}, "visitor", "visit-pw", zkctDLink, zkpvVer1, uaVisitor},
        {"dlink",
         {"--dlink-style", "getparam", "--model", "DCS-920"},
         "operator",
         "oper-pw",
         zkctDLink,
         zkpvVer1,
         uaOperator},
        {"axis", {}, "admin", "admin-pw", zkctAxis, zkpvVer1, uaAdmin},
        {"axis", {}, "visitor", "visit-pw", zkctAxis, zkpvVer1, uaVisitor},
        {"axis", {}, "present", "pres-pw", zkctAxis, zkpvVer1, uaPresent},
        {"mobotix", {}, "operator", "oper-pw", zkctMobotix, zkpvVer1, uaOperator},
        {"mobotix", {}, "present", "pres-pw", zkctMobotix, zkpvVer1, uaPresent},
    };
    for (const TSearchCase& c : cases) {
        SCOPED_TRACE(std::string(c.Kind) + " as " + c.User);
        TSimCamera sim(c.Kind, c.Extra);
        TZkCamera camera;
        camera.SetCameraHost("127.0.0.1");
        camera.SetCameraPort(sim.Port());
        camera.SetUserName(c.User);
        camera.SetUserPassword(c.Password);
        // A loaded machine may keep a simulated camera's answer waiting past the medium time-out.
        camera.SetSearchHTTPTimeOut(zktLong);
        int completes = 0, status = -1;
        camera.OnSearchComplete = [&](TObject*, int32_t Status) { ++completes, status = Status; };
        EXPECT_TRUE(camera.SearchCamera({}));
        EXPECT_EQ(completes, 1);
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(camera.Searching());
        EXPECT_EQ(camera.IPCameraTypes(), TZkCameraTypes{c.Maker});
        EXPECT_EQ(camera.ProtocolVersion(), c.Version);
        EXPECT_EQ(Name(camera.UserAccess()), Name(c.Level));
        EXPECT_EQ(camera.CameraHost(), "127.0.0.1");
        if (c.Maker == zkctDLink) {
            EXPECT_EQ(camera.DLinkModelIndex(), c.Extra.empty() ? 1 : 2);
        }
        // What the camera saw, for a case that went wrong.
        if (::testing::Test::HasFailure()) ADD_FAILURE() << Joined(sim.Lines());
    }
}

TEST(SearchCamera, ThePreparationReadsTheSettingsOfTheCameraFound) {
    TSimCamera sim("foscam1");
    TZkCamera camera;
    camera.SetCameraHost("127.0.0.1");
    camera.SetCameraPort(sim.Port());
    camera.SetUserName("admin");
    camera.SetUserPassword("admin-pw");
    ASSERT_TRUE(camera.SearchCamera({}));
    EXPECT_EQ(camera.Parameters().ID(), "00606E8A1234");
    EXPECT_EQ(camera.Parameters().Network().IPAddr(), "192.168.1.20");
    EXPECT_EQ(camera.Users().Count(), 3);
    EXPECT_EQ(camera.ImageValues().VideoResolution, zk320_240);
    EXPECT_EQ(camera.Parameters().PTZSettings().PatrolRate(), 80);
}

TEST(SearchCamera, ACameraWithoutControlInterfaceIsFoundByItsTableRow) {
    TSimCamera sim("plain", {"--mjpeg-path", "/goform/video2"});
    TZkCamera camera;
    camera.SetCameraHost("127.0.0.1");
    camera.SetCameraPort(sim.Port());
    EXPECT_TRUE(camera.SearchCamera({}));
    EXPECT_EQ(camera.IPCameraTypes(), TZkCameraTypes{zkctTrendnet});
    EXPECT_EQ(camera.URL(), "http://127.0.0.1:" + std::to_string(sim.Port()) + "/goform/video2");
    EXPECT_EQ(camera.CameraHost(), "");
    EXPECT_EQ(camera.CameraPort(), 0);
    EXPECT_EQ(camera.Parameters().Alias(), "TV-IP572WI, TV-IP551W, TV-IP512WN, TV-IP512P");
}

// What a search that found a camera by one table row leaves: the row's maker and URL, its
// models as the alias, and no host or port (the camera is played by that URL from now on).
void ExpectFoundByRow(TZkCamera& Camera, TZkCameraType Maker, const std::string& URL, const std::string& Models) {
    EXPECT_EQ(Camera.IPCameraTypes(), TZkCameraTypes{Maker});
    EXPECT_EQ(Camera.URL(), URL);
    EXPECT_EQ(Camera.Parameters().Alias(), Models);
    EXPECT_EQ(Camera.CameraHost(), "");
    EXPECT_EQ(Camera.CameraPort(), 0);
}

// The searches against real stream servers name one table maker only, so that no maker
// probe runs: the reachability check and the rows are all the servers see. ffmpeg's own
// server answers every path with its stream, so a Mobotix probe (its faststream.jpg reads
// JPEG data) would take it for a Mobotix camera; the front keeps to the one row's path.

TEST(SearchCamera, GStreamersRTSPServerIsFoundByTheH264RowOfItsPath) {
    // The system Python carries the GStreamer bindings.
    const std::string python = "/usr/bin/python3";
    ASSERT_TRUE(test::ProgramExists(python));
    const std::string path = "/ipcam.sdp";  // the Planet row 19 of the H.264 table
    test::ScriptServer rtsp;
    ASSERT_TRUE(rtsp.Start(python, std::string(ORBUSTA_SOURCE_DIR) + "/tests/engines/servers/rtsp_media_server.py",
                           {"0", path}))
        << "GStreamer's RTSP server did not start (python3-gi, gir1.2-gst-rtsp-server-1.0)";
    // The camera's HTTP port answers the reachability check and refuses every row path.
    TSimCamera http("plain");
    TZkCamera camera;
    camera.SetVideoFormat(zkvfH264);
    camera.SetCameraHost("127.0.0.1");
    camera.SetCameraPort(http.Port());
    camera.SetRTSPPort(uint16_t(rtsp.Port()));
    // The server builds its media pipeline on the first DESCRIBE, which may take a while on a
    // loaded machine.
    camera.SetSearchRTSPTimeOut(zktHuge);
    EXPECT_TRUE(camera.SearchCamera({zkctPlanet}));
    ExpectFoundByRow(camera, zkctPlanet, "rtsp://127.0.0.1:" + std::to_string(rtsp.Port()) + path,
                     "Other, ICA-HM230, ICA-HM132/136/316, ICA-HM100");
    const std::vector<std::string> lines = http.Lines();
    EXPECT_TRUE(test::LinesHave(lines, "method=HEAD")) << Joined(lines);
}

TEST(SearchCamera, FFmpegsMJPEGServerIsFoundByTheMJPEGRowOfItsPath) {
    ASSERT_TRUE(test::ProgramExists("/usr/bin/ffmpeg")) << "ffmpeg is needed";
    const std::string path = "/img/mjpeg.cgi";  // the Planet row 20 of the MJPEG table
    test::TPythonPeer front(
        {std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/servers/ffmpeg_mjpeg_front.py", "--path", path});
    ASSERT_NE(front.Port, 0) << "the ffmpeg front did not start";
    TZkCamera camera;
    camera.SetCameraHost("127.0.0.1");
    camera.SetCameraPort(front.Port);
    // ffmpeg starts when the row is asked for; its first bytes may take longer than the
    // medium receive wait on a loaded machine.
    camera.SetMJPEGTimeOut(zktHuge);
    EXPECT_TRUE(camera.SearchCamera({zkctPlanet}));
    ExpectFoundByRow(camera, zkctPlanet, "http://127.0.0.1:" + std::to_string(front.Port) + path,
                     "Other, ICA-108W, ICA-108, ICA-100C, Unknown");
    // The front's account: the reachability check answered there, the row relayed from ffmpeg.
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 200 && !test::LinesHave(lines, "answer=relay"); ++i) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        const std::string line = left > 0 ? front.ReadLine(int(left)) : std::string();
        if (line.empty()) break;
        lines.push_back(line);
    }
    EXPECT_TRUE(test::LinesHave(lines, "request method=HEAD path=/ answer=head")) << Joined(lines);
    const std::string relayed = "request method=GET path=" + path + " answer=relay bytes=";
    bool streamed = false;
    for (const std::string& l : lines)
        if (l.rfind(relayed, 0) == 0) streamed = std::stol(l.substr(relayed.size())) > 0;
    EXPECT_TRUE(streamed) << "no stream bytes came from ffmpeg\n" << Joined(lines);
}

TEST(SearchCamera, AnUnreachableHostFindsNothingAtOnce) {
    TZkCamera camera;
    camera.SetCameraHost("127.0.0.1");
    camera.SetCameraPort(test::DeadTcpPort());
    int status = -1;
    camera.OnSearchComplete = [&](TObject*, int32_t Status) { status = Status; };
    EXPECT_FALSE(camera.SearchCamera({}));
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(camera.IPCameraTypes().Empty());
}

// A viewer and a sender registered with the camera, writing what they are told into Journal.
struct TSearchSpies {
    std::vector<std::string> Journal;
    struct TView final : public TComponent, public IZkCamViewer {
        explicit TView(std::vector<std::string>& J) : Journal(J) {}
        void ViewerGetImageBMP(TObject*, TZkMBitmap*, const TGUID&, uint16_t, bool) override {}
        void ViewerBeginVideoStream(TObject*) override {}
        void ViewerDoneVideoStream(TObject*, int32_t) override {}
        void ClearLastFrame(bool) override {}
        bool ViewerFullScreen() const override { return false; }
        void ViewerSearchCamera(TObject*) override { Journal.push_back("viewer search"); }
        void ViewerDoneSearchCamera(TObject*, int32_t S) override {
            Journal.push_back("viewer done " + std::to_string(S));
        }
        void ViewerSearchAnimationTimer() override {
            if (OnTick) OnTick();
        }
        std::vector<std::string>& Journal;
        std::function<void()> OnTick;
    } View{Journal};
    struct TSender final : public TComponent, public IZkSenderIntake {
        explicit TSender(std::vector<std::string>& J) : Journal(J) {}
        void SenderGetImage(TObject*, TZkImageWrapper*, const TGUID&, uint16_t) override {}
        void SenderGetAudio(TObject*, TMemoryStream*, int32_t, const TGUID&, uint16_t, int64_t, uint32_t, int32_t,
                            TZkBitsPerSample, int32_t) override {}
        void SenderBeginVideoStream(TObject*) override {}
        void SenderDoneVideoStream(TObject*, int32_t) override {}
        int64_t GetTickCountSinceStart() override { return 0; }
        void SenderSearchCamera(TObject*) override { Journal.push_back("sender search"); }
        void SenderDoneSearchCamera(TObject*, int32_t S) override {
            Journal.push_back("sender done " + std::to_string(S));
        }
        std::vector<std::string>& Journal;
    } Sender{Journal};
};

TEST(SearchCamera, ViewersAndSendersAreToldWhenASearchStartsAndEnds) {
    TSimCamera sim("foscam1");
    struct TCase {
        const char* Name;
        uint16_t Port;
        int32_t Status;
    };
    const TCase cases[] = {{"a camera found", sim.Port(), 0}, {"nothing found", test::DeadTcpPort(), 1}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSearchSpies spies;
        TZkCamera camera;
        camera.SetCameraHost("127.0.0.1");
        camera.SetCameraPort(c.Port);
        camera.SetUserName("admin");
        camera.SetUserPassword("admin-pw");
        camera.SetSearchHTTPTimeOut(zktLong);
        camera.RegisterCamView(&spies.View);
        camera.RegisterCamSender(&spies.Sender);
        camera.OnSearchComplete = [&](TObject*, int32_t S) {
            spies.Journal.push_back("complete " + std::to_string(S));
        };
        camera.SearchCamera({});
        const std::string s = std::to_string(c.Status);
        EXPECT_EQ(spies.Journal, (std::vector<std::string>{"viewer search", "sender search", "complete " + s,
                                                           "viewer done " + s, "sender done " + s}));
        camera.UnRegisterCamView(&spies.View);
        camera.UnRegisterCamSender(&spies.Sender);
    }
}

TEST(SearchCamera, TheTableProbeRunsAtMostMaxCameraSearchThreadCountRowsAtOnce) {
    TSimCamera sim("plain", {"--delay", "60"});
    TZkCamera camera;
    camera.SetCameraHost("127.0.0.1");
    camera.SetCameraPort(sim.Port());
    camera.SetMaxCameraSearchThreadCount(3);
    EXPECT_FALSE(camera.SearchCamera({zkctUnknown}));
    const std::vector<std::string> lines = sim.Lines();
    // The reachability request and every row of the MJPEG table.
    EXPECT_GE(lines.size(), size_t(60)) << Joined(lines);
    EXPECT_LE(sim.MaxInflight, 3) << Joined(lines);
    EXPECT_GE(sim.MaxInflight, 2) << "the rows were not probed in parallel";
}

struct TStalledSearch {
    // Every request the camera's rows make waits 5 s before the camera answers.
    TSimCamera Sim{"plain", {"--delay", "5000"}};
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TStalledSearch() {
        Camera->SetCameraHost("127.0.0.1");
        Camera->SetCameraPort(Sim.Port());
        Camera->SetCommandMode(zksmNoWait);
    }
    // Starts a search of the table only (the reachability request itself is delayed too).
    void Start() {
        EXPECT_FALSE(Camera->SearchCamera({zkctUnknown}));
        EXPECT_TRUE(Camera->Searching());
        // Let the probes reach the camera and stall there.
        test::PumpUntil([] { return false; }, 300);
    }
};

TEST(SearchCamera, AnAbortEndsTheSearchWithinOneSecond) {
    TStalledSearch s;
    int status = -1;
    s.Camera->OnSearchComplete = [&](TObject*, int32_t Status) { status = Status; };
    s.Start();
    const auto t0 = std::chrono::steady_clock::now();
    s.Camera->Abort();
    s.Camera->WaitForSearch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                        .count();
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(s.Camera->Searching());
}

TEST(SearchCamera, AnAbortEndsTheReachabilityCheckAtOnce) {
    // A listener that takes the connection and never answers the HEAD request: the check
    // would wait its whole receive time (1.5 s on the medium preset).
    TSimCamera sim("silent");
    TZkCamera camera;
    camera.SetCameraHost("127.0.0.1");
    camera.SetCameraPort(sim.Port());
    camera.SetCommandMode(zksmNoWait);
    int status = -1;
    camera.OnSearchComplete = [&](TObject*, int32_t Status) { status = Status; };
    EXPECT_FALSE(camera.SearchCamera({}));
    ASSERT_TRUE(camera.Searching());
    test::PumpUntil([] { return false; }, 300);
    const auto t0 = std::chrono::steady_clock::now();
    camera.Abort();
    camera.WaitForSearch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                        .count();
    EXPECT_LT(ms, 200);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(camera.Searching());
}

TEST(SearchCamera, ACameraDestroyedMidSearchJoinsEveryThread) {
    TStalledSearch s;
    s.Start();
    const auto t0 = std::chrono::steady_clock::now();
    s.Camera.reset();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                        .count();
    EXPECT_LT(ms, 3000);
}

TEST(SearchCamera, TheSearchAnimationStepsOnlyWhileASearchRuns) {
    TStalledSearch s;
    TSearchSpies spies;
    s.Camera->RegisterCamView(&spies.View);
    // The positions of both counters at each tick the viewers hear of.
    std::vector<std::pair<int32_t, int32_t>> ticks;
    spies.View.OnTick = [&] {
        TZkCustomCameraAnimationCounter* classic = s.Camera->AniSearchCounter1();
        TZkCustomCameraAnimationCounter* modern = s.Camera->AniSearchCounter2();
        ASSERT_NE(classic, nullptr);
        ASSERT_NE(modern, nullptr);
        ticks.emplace_back(classic->Position, modern->Position);
    };
    EXPECT_EQ(s.Camera->AniSearchCounter1(), nullptr) << "no counter before a search";
    EXPECT_EQ(s.Camera->AniSearchCounter2(), nullptr);
    s.Start();
    EXPECT_NE(s.Camera->AniSearchCounter1(), nullptr);
    EXPECT_NE(s.Camera->AniSearchCounter2(), nullptr);
    // Four ticks of 250 ms: each steps both counters before the viewers are told.
    ASSERT_TRUE(test::PumpUntil([&] { return ticks.size() >= 6; }, 4000))
        << "the search animation ticked " << ticks.size() << " times";
    const std::vector<std::pair<int32_t, int32_t>> expected = {{2, 2}, {4, 4}, {6, 6}, {8, 8}, {10, 10}, {12, 1}};
    const std::vector<std::pair<int32_t, int32_t>> first(ticks.begin(), ticks.begin() + 6);
    EXPECT_EQ(first, expected);

    s.Camera->Abort();
    s.Camera->WaitForSearch();
    EXPECT_FALSE(s.Camera->Searching());
    EXPECT_EQ(s.Camera->AniSearchCounter1(), nullptr) << "the counters go with the search";
    EXPECT_EQ(s.Camera->AniSearchCounter2(), nullptr);
    EXPECT_FALSE(s.Camera->IsAbort()) << "the search's end clears the abort it was ended by";
    const size_t after = ticks.size();
    test::PumpUntil([] { return false; }, 700);
    EXPECT_EQ(ticks.size(), after) << "the animation timer stops with the search";
    s.Camera->UnRegisterCamView(&spies.View);
}

}  // namespace
