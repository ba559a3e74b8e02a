// The GStreamer pipeline worker against real sources on 127.0.0.1 and files made by ffmpeg:
// frames of the source's size and pixels, start / stop / restart / destroy in bounded time, the
// error codes, logins, and outside values that must not change the pipeline; flipped frames.
// The camera plays RTSP and HTTP through the worker when FFmpeg is not used, and hands its flip,
// bit rate and sharpness to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "camera/MZkCamera.h"
#include "engines/MZkGSTLaunch.h"
#include "engines/MZkGSTObject.h"
#include "engines/MZkGStreamer.h"
#include "engines/MediaFixtures.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/net/MZkInetSettings.h"
#include "support/InetTestServers.h"
#include "support/MainLoop.h"
#include "support/PythonPeer.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

using test::PumpUntil;
using test::WallMs;

const std::string kSystemPython = "/usr/bin/python3";  // the one with Debian's GStreamer bindings
const std::string kRtspAuthServer = std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/servers/rtsp_gst_auth_server.py";
const std::string kRtspServer = std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/servers/rtsp_test_server.py";

// The solid colour the test sources show, and its bytes in a frame (blue, green, red).
const char* const kColour = "0x3366CC";
constexpr int kB = 0xCC, kG = 0x66, kR = 0x33;

bool Near(int A, int B, int Tolerance = 12) { return A >= B - Tolerance && A <= B + Tolerance; }

// Whether something listens on 127.0.0.1:Port, read from the kernel's table (no connection is
// made: ffmpeg's one-client server would take it for its client).
bool Listening(int Port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), ":%04X", Port);
    while (std::getline(in, line))
        if (line.find(wanted) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
    return false;
}

bool FileExists(const std::string& Path) {
    struct stat st;
    return ::stat(Path.c_str(), &st) == 0;
}

// What a worker reported, filled on its threads.
struct TReport {
    std::mutex Lock;
    int Frames = 0;
    int Width = 0, Height = 0;
    uint8_t B = 0, G = 0, R = 0;
    std::vector<TZkGState> States;
    std::vector<int32_t> Errors;
    std::vector<std::string> ErrorTexts, Logs;
    std::vector<std::string> ElementsAtError;
    std::atomic<int> Starts{0}, Ends{0};
    std::atomic<int32_t> LastStatus{-100};

    int FrameCount() {
        std::lock_guard<std::mutex> g(Lock);
        return Frames;
    }
    bool HasLog(const std::string& Part) {
        std::lock_guard<std::mutex> g(Lock);
        for (const std::string& l : Logs)
            if (l.find(Part) != std::string::npos) return true;
        return false;
    }
};

class GStreamerWorker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(IsSupportedGStreamer()) << "GStreamer 1.x is not usable: " << GStreamerLoadError();
        Worker = std::make_unique<TZkMGstreamer>(true, nullptr);
        TZkMGstreamer& w = *Worker;
        w.FOnNewImage = [this](TObject*, TZkMBitmap* Img) {
            std::lock_guard<std::mutex> g(Report.Lock);
            ++Report.Frames;
            Report.Width = Img->Width();
            Report.Height = Img->Height();
            const uint8_t* p = Img->ScanLine(Img->Height() / 2) + 4 * (Img->Width() / 2);
            Report.B = p[0];
            Report.G = p[1];
            Report.R = p[2];
        };
        w.FOnChangeState = [this](TObject*, TZkGState S) {
            std::lock_guard<std::mutex> g(Report.Lock);
            Report.States.push_back(S);
        };
        w.FOnError = [this](TObject* Sender, int32_t Code, const std::string& Text) {
            std::vector<std::string> elements = static_cast<TZkMGstreamer*>(Sender)->PipelineElements();
            std::lock_guard<std::mutex> g(Report.Lock);
            Report.Errors.push_back(Code);
            Report.ErrorTexts.push_back(Text);
            Report.ElementsAtError = elements;
        };
        w.FOnLog = [this](TObject*, const std::string& Text) {
            std::lock_guard<std::mutex> g(Report.Lock);
            Report.Logs.push_back(Text);
        };
        w.FStartVideoStream = [this](TObject*) { ++Report.Starts; };
        w.FDoneVideoStream = [this](TObject*, int32_t Status) {
            Report.LastStatus = Status;
            ++Report.Ends;
        };
        StartThread(Worker.get());
    }
    void TearDown() override { Destroy(); }

    void Destroy() {
        if (!Worker) return;
        test::Watchdog dog("destroying the GStreamer worker", 20000);
        const int64_t t0 = WallMs();
        Worker->StopAndWaitFor(true);
        Worker->WaitFinish(Worker, 500, true);
        Worker->WaitFor();
        Worker.reset();
        EXPECT_LT(WallMs() - t0, 5000) << "the worker took long to end";
    }

    void Play(TZkGSourceDevice Kind, TZkGFormat Format, const std::string& Source) {
        Worker->SetSourceDevice(Kind);
        Worker->SourceVideoFormat.VideoType = Format;
        Worker->SetSourceName(Source);
        Worker->PlayVideoStream();
    }

    std::unique_ptr<TZkMGstreamer> Worker;
    TReport Report;
    test::TTempFolder Folder{"orbusta-gst-"};
};

TEST_F(GStreamerWorker, FilesPlayToTheirEndWithFfprobesFrameCountSizeAndPixels) {
    struct TCase {
        const char* Name;
        const char* Codec;
        TZkGFormat Format;
    };
    const TCase cases[] = {
        {"clip.mp4", "-c:v libx264 -pix_fmt yuv420p", zkgfMP4_H264},
        {"clip.avi", "-c:v libx264 -pix_fmt yuv420p", zkgfAVI_H264},
        {"clip.h264", "-c:v libx264 -pix_fmt yuv420p -f h264", zkgfH264},
        {"mpeg4.avi", "-c:v mpeg4 -q:v 2", zkgfAVI_MPEG},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Folder.File(c.Name);
        ASSERT_TRUE(test::MakeMedia(
            path, std::string("-f lavfi -i color=c=") + kColour + ":size=320x240:rate=25 -frames:v 60 " + c.Codec));
        const int expected = test::ProbeFrameCount(path);
        ASSERT_GT(expected, 0);
        {
            std::lock_guard<std::mutex> g(Report.Lock);
            Report.Frames = 0;
        }
        const int ends = Report.Ends.load();
        Play(zkgdsFile, c.Format, path);
        ASSERT_TRUE(PumpUntil([&] { return Report.Ends.load() > ends; }, 20000)) << "the file did not end";
        ASSERT_TRUE(PumpUntil([&] { return !Worker->IsPlaying(); }, 5000));
        EXPECT_EQ(Report.LastStatus.load(), 0);
        std::lock_guard<std::mutex> g(Report.Lock);
        EXPECT_EQ(Report.Frames, expected);
        EXPECT_EQ(Report.Width, 320);
        EXPECT_EQ(Report.Height, 240);
        EXPECT_TRUE(Near(Report.B, kB) && Near(Report.G, kG) && Near(Report.R, kR))
            << int(Report.B) << "," << int(Report.G) << "," << int(Report.R);
        EXPECT_TRUE(Report.Errors.empty());
    }
    EXPECT_TRUE(Report.HasLog("loop quit"));
}

// ffmpeg serving a multipart MJPEG stream to one client at http://127.0.0.1:PORT/.
class TMpjpegServer {
public:
    bool Start(const std::string& Colour, int Seconds) {
        FPort = test::PickFreePort();
        std::ostringstream rate;
        if (!FProcess.Start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                             "color=c=" + Colour + ":size=176x144:rate=25", "-t", std::to_string(Seconds), "-f",
                             "mpjpeg", "-q:v", "3", "-listen", "1", URL()},
                            true))
            return false;
        for (int i = 0; i < 200 && !Listening(FPort); ++i) ::poll(nullptr, 0, 25);
        return Listening(FPort);
    }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }

private:
    test::ChildProcess FProcess;
    int FPort = 0;
};

TEST_F(GStreamerWorker, HttpMjpegPlaysAndARestartOnANewSourceNameTakesTheNewStream) {
    TMpjpegServer first, second;
    ASSERT_TRUE(first.Start(kColour, 30)) << "ffmpeg's MJPEG server did not listen";
    ASSERT_TRUE(second.Start("0x20E040", 30)) << "the second ffmpeg MJPEG server did not listen";
    Play(zkgdsHTTP, zkgfJPEG, first.URL());
    ASSERT_TRUE(PumpUntil([&] { return Report.FrameCount() >= 10; }, 15000)) << "no frames from " << first.URL();
    EXPECT_EQ(Report.Starts.load(), 1);
    {
        std::lock_guard<std::mutex> g(Report.Lock);
        EXPECT_EQ(Report.Width, 176);
        EXPECT_EQ(Report.Height, 144);
        EXPECT_TRUE(Near(Report.B, kB) && Near(Report.G, kG) && Near(Report.R, kR));
    }
    const int64_t t0 = WallMs();
    Worker->SetSourceName(second.URL());
    EXPECT_LT(WallMs() - t0, 3000) << "the restart took long";
    ASSERT_TRUE(PumpUntil(
        [&] {
            std::lock_guard<std::mutex> g(Report.Lock);
            return Near(Report.B, 0x40) && Near(Report.G, 0xE0) && Near(Report.R, 0x20);
        },
        15000))
        << "no frames of the new source";
    EXPECT_TRUE(PumpUntil([&] { return Report.Starts.load() == 2; }, 5000)) << "the new stream's start did not come";
    // A plain stop ends the stream at once.
    const int64_t t1 = WallMs();
    EXPECT_TRUE(Worker->StopAndWaitFor(true));
    EXPECT_LT(WallMs() - t1, 3000);
    EXPECT_FALSE(Worker->IsPlaying());
}

TEST_F(GStreamerWorker, RtspH264AndJpegWithAndWithoutBasicAuthentication) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        TZkGFormat Format;
        std::string User, Password;
    };
    const TCase cases[] = {
        {"jpeg", {kSystemPython, "-u", kRtspServer}, zkgfJPEG, "", ""},
        {"h264", {kSystemPython, "-u", kRtspServer, "h264"}, zkgfH264, "", ""},
        {"jpeg basic",
         {kSystemPython, "-u", kRtspAuthServer, "basic", "viewer", "se\"cret"},
         zkgfJPEG,
         "viewer",
         "se\"cret"},
        {"h264 basic",
         {kSystemPython, "-u", kRtspAuthServer, "basic", "viewer", "pw", "h264"},
         zkgfH264,
         "viewer",
         "pw"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ChildProcess server;
        ASSERT_TRUE(server.Start(c.Args));
        const std::string line = server.ReadLine(20000);
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << "the GStreamer RTSP server did not start (python3-gi, "
                                                 "gir1.2-gst-rtsp-server-1.0): "
                                              << line;
        {
            std::lock_guard<std::mutex> g(Report.Lock);
            Report.Frames = 0;
            Report.Width = Report.Height = 0;
        }
        Worker->UserName = c.User;
        Worker->UserPassword = c.Password;
        Play(zkgdsRTSP, c.Format, "rtsp://127.0.0.1:" + line.substr(5) + "/test");
        ASSERT_TRUE(PumpUntil([&] { return Report.FrameCount() >= 3; }, 20000)) << "no RTSP frames";
        {
            std::lock_guard<std::mutex> g(Report.Lock);
            EXPECT_EQ(Report.Width, 160);
            EXPECT_EQ(Report.Height, 120);
            EXPECT_TRUE(Report.Errors.empty());
        }
        EXPECT_TRUE(Worker->StopAndWaitFor(true));
    }
}

TEST_F(GStreamerWorker, RtpOverUdpPlaysFromThePortTheUrlNames) {
    const int port = test::PickFreePort();
    Play(zkgdsRTSP, zkgfH264, "udp://:" + std::to_string(port));
    test::ChildProcess sender;
    ASSERT_TRUE(sender.Start(
        {"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "num-buffers=500", "!",
         "video/x-raw,width=160,height=120,framerate=25/1", "!", "x264enc", "tune=zerolatency", "key-int-max=10", "!",
         "rtph264pay", "pt=96", "config-interval=1", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(port)},
        true))
        << "gst-launch-1.0 (gstreamer1.0-tools) did not start";
    ASSERT_TRUE(PumpUntil([&] { return Report.FrameCount() >= 5; }, 20000)) << "no frames from RTP over UDP";
    EXPECT_EQ(Worker->SourceDevice(), zkgdsUDP);
    std::lock_guard<std::mutex> g(Report.Lock);
    EXPECT_EQ(Report.Width, 160);
    EXPECT_EQ(Report.Height, 120);
}

TEST_F(GStreamerWorker, AnAlways401ServerEndsInOnLoginFailedAfterTheAttempts) {
    test::ChildProcess server;
    ASSERT_TRUE(server.Start({kSystemPython, "-u", "-c",
                              "import http.server,sys\n"
                              "class H(http.server.BaseHTTPRequestHandler):\n"
                              "  def do_GET(s):\n"
                              "    s.send_response(401); s.send_header('WWW-Authenticate','Basic realm=\"cam\"')\n"
                              "    s.send_header('Content-Length','0'); s.end_headers()\n"
                              "  def log_message(s,*a): pass\n"
                              "srv=http.server.HTTPServer(('127.0.0.1',0),H)\n"
                              "print('PORT %d'%srv.server_address[1],flush=True)\n"
                              "srv.timeout=60\nfor i in range(100): srv.handle_request()\n"},
                             true));
    const std::string line = server.ReadLine(10000);
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << "the refusing HTTP server did not start";
    struct TCase {
        const char* Name;
        int32_t Attempts;
        int Handler;  // 0 none, 1 proceeds, 2 gives up
        int Logins, Failed, Errors;
    };
    const TCase cases[] = {
        {"five attempts, the handler proceeds", 5, 1, 4, 1, 5},
        {"three attempts, the handler proceeds", 3, 1, 2, 1, 3},
        {"the handler gives up", 5, 2, 1, 0, 1},
        {"no handler", 5, 0, 0, 1, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            std::lock_guard<std::mutex> g(Report.Lock);
            Report.Errors.clear();
            Report.Logs.clear();
        }
        Worker->FAuthMaxCount = c.Attempts;
        std::atomic<int> logins{0}, failed{0};
        std::string failedURL;
        if (c.Handler == 0) Worker->FOnLogin = nullptr;
        else
            Worker->FOnLogin = [&, c](TObject*, const std::string& Realm, std::string& User, std::string& Password,
                                      bool& Proceed) {
                EXPECT_EQ(Realm.find("secret"), std::string::npos) << Realm;
                ++logins;
                User = "someone";
                Password = "wrong";
                Proceed = c.Handler == 1;
            };
        Worker->FOnLoginFailed = [&](TObject*, const std::string& URL) {
            failedURL = URL;
            ++failed;
        };
        const int ends = Report.Ends.load();
        Play(zkgdsHTTP, zkgfJPEG, "http://admin:secret@127.0.0.1:" + line.substr(5) + "/video");
        ASSERT_TRUE(PumpUntil(
            [&] {
                return Report.Ends.load() >= ends + c.Errors && !Worker->IsBusy() && !Worker->FReAuthentication.load();
            },
            30000))
            << "the attempts did not end";
        EXPECT_EQ(logins.load(), c.Logins);
        EXPECT_EQ(failed.load(), c.Failed);
        if (c.Failed > 0) {
            EXPECT_EQ(failedURL.find("secret"), std::string::npos) << "the URL given out keeps its password";
        }
        std::lock_guard<std::mutex> g(Report.Lock);
        ASSERT_EQ(Report.Errors.size(), static_cast<size_t>(c.Errors));
        for (int32_t code : Report.Errors) EXPECT_EQ(code, 15);  // GStreamer's "not authorized"
        for (const std::string& l : Report.Logs) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    }
}

TEST_F(GStreamerWorker, AStopIsKeptAndAStopWithoutAPipelineChangesNothing) {
    EXPECT_FALSE(Worker->StopAndWaitFor(false));
    Worker->FLaunchString = "videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48";
    Worker->PlayVideoStream();
    ASSERT_TRUE(PumpUntil([&] { return Report.Ends.load() == 1; }, 10000)) << "the test source did not end";
    EXPECT_EQ(Report.LastStatus.load(), 0);
    EXPECT_EQ(Report.FrameCount(), 5);
    // A stop asked right after the play request ends that play, however far it got.
    for (int i = 0; i < 5; ++i) {
        Worker->FLaunchString = "videotestsrc is-live=true ! video/x-raw,width=64,height=48";
        Worker->PlayVideoStream();
        const int64_t t0 = WallMs();
        Worker->StopAndWaitFor(true);
        ASSERT_TRUE(PumpUntil([&] { return !Worker->IsBusy(); }, 5000)) << "the stop was lost";
        EXPECT_LT(WallMs() - t0, 3000);
    }
}

// Frames 10.. of the clip come 2 s late (40 ms frames): with a threshold above 100 % the first
// frame after the gap is dropped and the next one, 40 ms on, is delivered again.
TEST_F(GStreamerWorker, AFrameThatComesAfterAGapIsDroppedAboveTheThreshold) {
    const std::string clip = Folder.File("gap.mkv");
    ASSERT_TRUE(test::MakeMedia(clip,
                                "-f lavfi -i color=c=red:size=64x48:rate=25 -frames:v 30 -vf "
                                "\"setpts='if(gte(N,10),PTS+2/TB,PTS)'\" -fps_mode passthrough -c:v libx264 "
                                "-bf 0 -pix_fmt yuv420p"));
    struct TCase {
        int32_t Threshold;
        int Frames;
    };
    for (const TCase& c : {TCase{0, 30}, TCase{100, 30}, TCase{150, 29}}) {
        SCOPED_TRACE(c.Threshold);
        {
            std::lock_guard<std::mutex> g(Report.Lock);
            Report.Frames = 0;
        }
        const int ends = Report.Ends.load();
        Worker->FDropFrameDelayThreshold = c.Threshold;
        Worker->SetSourceDevice(zkgdsFile);
        Worker->FLaunchString = "filesrc location=" + ZkGQuote(clip) + " ! matroskademux ! h264parse ! avdec_h264";
        Worker->PlayVideoStream();
        ASSERT_TRUE(PumpUntil([&] { return Report.Ends.load() > ends && !Worker->IsBusy(); }, 15000));
        EXPECT_EQ(Report.LastStatus.load(), 0);
        EXPECT_EQ(Report.FrameCount(), c.Frames);
    }
}

TEST_F(GStreamerWorker, AUrlThatTriesToAddAnElementChangesNothing) {
    const std::string victim = Folder.File("written");
    const int port = test::PickFreePort();  // nobody listens: the source fails at once
    Play(
        zkgdsHTTP, zkgfJPEG,
        "http://127.0.0.1:" + std::to_string(port) + "/a\" ! filesink location=\"" + victim + "\" ! fakesink name=\"x");
    ASSERT_TRUE(PumpUntil([&] { return Report.Ends.load() > 0; }, 15000)) << "the dead source did not end";
    std::lock_guard<std::mutex> g(Report.Lock);
    const std::vector<std::string> expected = {"souphttpsrc",  "multipartdemux", "jpegparse",  "jpegdec",
                                               "videoconvert", "videoscale",     "capsfilter", "appsink"};
    EXPECT_EQ(Report.ElementsAtError, expected);
    EXPECT_FALSE(FileExists(victim));
}

TEST_F(GStreamerWorker, ADeadUrlEndsInAnErrorWithinTheTimeOut) {
    const int64_t t0 = WallMs();
    Play(zkgdsRTSP, zkgfH264, "rtsp://127.0.0.1:" + std::to_string(test::DeadTcpPort()) + "/live");
    ASSERT_TRUE(PumpUntil([&] { return Report.Ends.load() > 0; }, 25000)) << "no end for a dead URL";
    EXPECT_LT(WallMs() - t0, 21000);
    EXPECT_NE(Report.LastStatus.load(), 0);
    std::lock_guard<std::mutex> g(Report.Lock);
    ASSERT_FALSE(Report.Errors.empty());
    EXPECT_EQ(Report.States.back(), zkgsError);
}

TEST_F(GStreamerWorker, ABadDescriptionIsReportedAs4103WithGStreamersText) {
    Worker->FLaunchString = "nosuchelementfactory";
    Worker->PlayVideoStream();
    ASSERT_TRUE(PumpUntil([&] { return Report.Ends.load() > 0; }, 10000));
    EXPECT_EQ(Report.LastStatus.load(), 4103);
    EXPECT_FALSE(Worker->IsPlaying());
    std::lock_guard<std::mutex> g(Report.Lock);
    ASSERT_EQ(Report.Errors.size(), 1u);
    EXPECT_EQ(Report.Errors[0], 4103);
    EXPECT_EQ(Report.ErrorTexts[0], "One element could not be created. Exiting.");
    bool named = false;
    for (const std::string& l : Report.Logs) named = named || l.find("nosuchelementfactory") != std::string::npos;
    EXPECT_TRUE(named) << "GStreamer's own message is not in the log";
}

// GStreamer decodes what it can of a stream damaged in the middle and ends it normally; a file
// whose container cannot be read at all ends in GStreamer's error.
TEST_F(GStreamerWorker, CorruptFilesEndWithoutACrashAfterTheFramesBeforeTheDamage) {
    const std::string good = Folder.File("good.h264");
    ASSERT_TRUE(test::MakeMedia(good,
                                "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 100 -c:v libx264 "
                                "-pix_fmt yuv420p -f h264"));
    const int all = test::ProbeFrameCount(good);
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 4096u);
    struct TCase {
        const char* Name;
        TZkGFormat Format;
        size_t From, To;  // the bytes that become noise
        bool Error;
    };
    const TCase cases[] = {
        {"second half of a raw H.264 stream", zkgfH264, bytes.size() / 2, bytes.size(), false},
        {"an MP4 reader given a damaged stream", zkgfMP4_H264, 0, 64, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string damaged = bytes;
        for (size_t i = c.From; i < c.To; ++i) damaged[i] = static_cast<char>((i * 7919) & 0xFF);
        const std::string bad = Folder.File("bad");
        std::ofstream(bad, std::ios::binary | std::ios::trunc) << damaged;
        {
            std::lock_guard<std::mutex> g(Report.Lock);
            Report.Frames = 0;
            Report.Errors.clear();
        }
        const int ends = Report.Ends.load();
        Play(zkgdsFile, c.Format, bad);
        ASSERT_TRUE(PumpUntil([&] { return Report.Ends.load() > ends; }, 20000)) << "the corrupt file did not end";
        ASSERT_TRUE(PumpUntil([&] { return !Worker->IsPlaying(); }, 5000));
        std::lock_guard<std::mutex> g(Report.Lock);
        EXPECT_LT(Report.Frames, all);
        if (c.Error) {
            EXPECT_FALSE(Report.Errors.empty()) << "the damage was not reported";
            EXPECT_NE(Report.LastStatus.load(), 0);
        } else {
            EXPECT_GT(Report.Frames, 0) << "no frames before the damage";
        }
    }
}

TEST(GStreamerCamera, HttpAndRtspSourcesPlayThroughTheWorkerWhenFFmpegIsNotUsed) {
    ASSERT_TRUE(IsSupportedGStreamer()) << GStreamerLoadError();
    TMpjpegServer http;
    ASSERT_TRUE(http.Start(kColour, 30)) << "ffmpeg's MJPEG server did not listen";
    test::ChildProcess rtsp;
    ASSERT_TRUE(rtsp.Start({kSystemPython, "-u", kRtspServer, "h264"}));
    const std::string line = rtsp.ReadLine(20000);
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << "the GStreamer RTSP server did not start";
    struct TCase {
        TZkDeviceType Kind;
        TZkVideoFormat Format;
        std::string URL;
        int W, H;
    };
    const TCase cases[] = {{zkdtHTTP, zkvfMJPEG, http.URL(), 176, 144},
                           {zkdtRTSP, zkvfH264, "rtsp://127.0.0.1:" + line.substr(5) + "/test", 160, 120}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.URL);
        std::atomic<int> frames{0}, w{0}, h{0}, ends{0};
        {
            TZkCamera camera;
            camera.FFMpegProperty()->SetUseFFMpeg(false);
            camera.OnGetImage = [&](TObject*, TZkMBitmap* Img) {
                w = Img->Width();
                h = Img->Height();
                ++frames;
            };
            camera.SetOnEndVideoStream([&](TObject*, int32_t) { ++ends; });
            camera.SetURL(c.URL);
            camera.InitDevice(c.Kind, c.Format);
            ASSERT_NE(camera.GStreamer(), nullptr);
            camera.PlayVideoStream();
            ASSERT_TRUE(PumpUntil([&] { return frames.load() >= 5; }, 20000)) << "no frames through the camera";
            EXPECT_TRUE(camera.IsVideoPlaying());
            EXPECT_EQ(w.load(), c.W);
            EXPECT_EQ(h.load(), c.H);
            test::Watchdog dog("aborting and freeing the camera", 20000);
            camera.Abort();
            EXPECT_FALSE(camera.IsVideoPlaying());
            EXPECT_EQ(ends.load(), 1) << "the aborted stream's end was not reported";
        }
    }
}

}  // namespace
}  // namespace orbusta

namespace orbusta {
namespace {

TEST(GStreamerCamera, OptionsReachTheWorkerAndTheSwitchMakesAndFreesIt) {
    ASSERT_TRUE(IsSupportedGStreamer()) << GStreamerLoadError();
    TZkCamera camera;
    camera.SetURL("http://127.0.0.1:9/video");
    camera.InitDevice(zkdtHTTP, zkvfMJPEG);
    ASSERT_NE(camera.GStreamer(), nullptr);
    TZkGStreamerProperty& g = *camera.GStreamerProperty();
    g.SetLatency(1234);
    g.SetSharpness(120);
    g.SetMethod(zkgvf4Tap);
    g.SetLaunchStringMiddle("! identity");
    TZkMGstreamer& w = *camera.GStreamer();
    EXPECT_EQ(w.FLatency, 1234);
    EXPECT_DOUBLE_EQ(w.FSharpness, 1.2);
    EXPECT_EQ(w.FMethod, zkgvf4Tap);
    EXPECT_EQ(w.FLaunchStringMiddle, "! identity");
    EXPECT_FALSE(w.IsPlaying()) << "an option change started the worker";
    // Brightness and contrast are kept by the worker.
    camera.SetBrightness(77);
    camera.SetContrast(9);
    EXPECT_EQ(w.FBrightness, 77);
    EXPECT_EQ(camera.Brightness(), 77);
    EXPECT_EQ(camera.Contrast(), 9);
    g.SetUseGStreamer(false);
    EXPECT_EQ(camera.GStreamer(), nullptr);
    g.SetUseGStreamer(true);
    ASSERT_NE(camera.GStreamer(), nullptr);
    EXPECT_EQ(camera.GStreamer()->FLatency, 1234);
    // Other kinds of source have no worker.
    camera.InitDevice(zkdtUserData, zkvfMJPEG);
    EXPECT_EQ(camera.GStreamer(), nullptr);
}

}  // namespace
}  // namespace orbusta

namespace orbusta {
namespace {

// One frame as rows of blue, green, red bytes, top row first as the worker delivered it.
struct TFrame {
    int Width = 0, Height = 0;
    std::vector<uint8_t> Pixels;  // Width * Height * 3

    const uint8_t* At(int X, int Y) const { return Pixels.data() + (size_t(Y) * Width + X) * 3; }
    // This frame turned as the worker's flip bits say: mirrored (1), upside down (2).
    TFrame Flipped(int32_t Flip) const {
        TFrame out = *this;
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) {
                const int fx = (Flip & 1) ? Width - 1 - x : x, fy = (Flip & 2) ? Height - 1 - y : y;
                std::copy_n(At(fx, fy), 3, out.Pixels.data() + (size_t(y) * Width + x) * 3);
            }
        return out;
    }
    // Mean absolute difference of the colour bytes, over the rows From .. To - 1 (all of them
    // by default).
    double Distance(const TFrame& Other, int From = 0, int To = -1) const {
        if (To < 0) To = Height;
        if (Other.Width != Width || Other.Height != Height || Pixels.empty() || From >= To) return 1e9;
        double sum = 0;
        const size_t row = size_t(Width) * 3;
        for (size_t i = From * row; i < To * row; ++i) sum += std::abs(int(Pixels[i]) - int(Other.Pixels[i]));
        return sum / double((To - From) * row);
    }
};

TFrame FrameOf(const TZkMBitmap& Img) {
    TFrame f;
    f.Width = Img.Width();
    f.Height = Img.Height();
    for (int y = 0; y < f.Height; ++y)
        for (int x = 0; x < f.Width; ++x) {
            const uint8_t* p = Img.ScanLine(y) + 4 * x;
            f.Pixels.insert(f.Pixels.end(), {p[0], p[1], p[2]});
        }
    return f;
}

// Rows of 24-bit pixels padded to 4 bytes, as the worker's raw route hands them over.
TFrame FrameOfRows(const uint8_t* Rows, int32_t Size, int32_t Width, int32_t Height) {
    TFrame f;
    const int stride = (Width * 3 + 3) / 4 * 4;
    if (Size < stride * Height) return f;
    f.Width = Width;
    f.Height = Height;
    for (int y = 0; y < Height; ++y) f.Pixels.insert(f.Pixels.end(), Rows + stride * y, Rows + stride * y + Width * 3);
    return f;
}

// The same still frame played with each flip, through the bitmap route and through the raw
// route: a flipped frame is exactly the mirror (or the upside-down copy) of the plain one. The
// width 67 leaves padding at the end of each 24-bit row.
TEST_F(GStreamerWorker, FlippedFramesAreExactMirrorsOnBothDeliveryRoutes) {
    std::mutex lock;
    TFrame last;
    int frames = 0;
    Worker->FOnNewImage = [&](TObject*, TZkMBitmap* Img) {
        TFrame f = FrameOf(*Img);
        std::lock_guard<std::mutex> g(lock);
        last = std::move(f);
        ++frames;
    };
    Worker->FOnNewImageData = [&](TObject*, void* Buf, int32_t Size, int32_t BPP, int32_t Width, int32_t Height) {
        ASSERT_EQ(BPP, 24);
        TFrame f = FrameOfRows(static_cast<const uint8_t*>(Buf), Size, Width, Height);
        std::lock_guard<std::mutex> g(lock);
        last = std::move(f);
        ++frames;
    };
    Worker->FLaunchString = "videotestsrc num-buffers=1 pattern=colors ! video/x-raw,width=67,height=50";
    auto playOnce = [&](bool H, bool V) {
        EXPECT_TRUE(Worker->SetFlipHorizontallyFlipVertically(H, V));
        EXPECT_EQ(Worker->GetFlipHorizontally(), H);
        EXPECT_EQ(Worker->GetFlipVertically(), V);
        const int ends = Report.Ends.load();
        {
            std::lock_guard<std::mutex> g(lock);
            frames = 0;
            last = TFrame();
        }
        Worker->PlayVideoStream();
        EXPECT_TRUE(PumpUntil([&] { return Report.Ends.load() > ends && !Worker->IsBusy(); }, 10000))
            << "the still frame did not play";
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(frames, 1);
        return last;
    };
    struct TCase {
        bool H, V;
    };
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw route" : "bitmap route");
        Worker->FUseZkCameraBuffer = raw;
        const TFrame plain = playOnce(false, false);
        ASSERT_EQ(plain.Width, 67);
        ASSERT_EQ(plain.Height, 50);
        for (TCase c : {TCase{true, false}, TCase{false, true}, TCase{true, true}}) {
            SCOPED_TRACE(std::string("flip") + (c.H ? " horizontal" : "") + (c.V ? " vertical" : ""));
            const TFrame flipped = playOnce(c.H, c.V);
            const int32_t bits = (c.H ? 1 : 0) | (c.V ? 2 : 0);
            EXPECT_EQ(flipped.Distance(plain.Flipped(bits)), 0.0);
            EXPECT_GT(flipped.Distance(plain), 20.0) << "the flip left the frame as it was";
        }
        // Unflipped again, the frame is the plain one.
        EXPECT_EQ(playOnce(false, false).Distance(plain), 0.0);
    }
}

}  // namespace
}  // namespace orbusta

namespace orbusta {
namespace {

// The flip the camera reports is the one a new worker applies; a worker made for another kind
// of source, or none, refuses it and the camera keeps what it had.
TEST(GStreamerCamera, ANewWorkerTakesTheCamerasFlip) {
    ASSERT_TRUE(IsSupportedGStreamer()) << GStreamerLoadError();
    TZkCamera camera;
    std::vector<int32_t> statuses;
    camera.OnSetProperty = [&](TObject*, int32_t Status) { statuses.push_back(Status); };
    camera.SetURL("rtsp://127.0.0.1:9/live");
    camera.InitDevice(zkdtRTSP, zkvfH264);
    ASSERT_NE(camera.GStreamer(), nullptr);
    EXPECT_TRUE(camera.SetFlipHorizontallyFlipVertically(true, false));
    camera.GStreamerProperty()->SetUseGStreamer(false);
    EXPECT_EQ(camera.GStreamer(), nullptr);
    camera.SetFlipVertically(true);
    EXPECT_EQ(statuses, std::vector<int32_t>({1})) << "a flip without a worker was not refused";
    EXPECT_TRUE(camera.FlipHorizontally());
    EXPECT_FALSE(camera.FlipVertically());
    camera.GStreamerProperty()->SetUseGStreamer(true);
    camera.InitDevice(zkdtHTTP, zkvfMJPEG);
    ASSERT_NE(camera.GStreamer(), nullptr);
    EXPECT_TRUE(camera.GStreamer()->GetFlipHorizontally());
    EXPECT_FALSE(camera.GStreamer()->GetFlipVertically());
}

// A camera playing the H.264 test server's colour bars through its GStreamer worker, keeping
// the last frame it showed.
class GStreamerCameraImage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(IsSupportedGStreamer()) << GStreamerLoadError();
        ASSERT_TRUE(Server.Start({kSystemPython, "-u", kRtspServer, "h264"}));
        const std::string line = Server.ReadLine(20000);
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << "the GStreamer RTSP server did not start (python3-gi, "
                                                 "gir1.2-gst-rtsp-server-1.0): "
                                              << line;
        Camera = std::make_unique<TZkCamera>();
        Camera->FFMpegProperty()->SetUseFFMpeg(false);
        Camera->OnGetImage = [this](TObject*, TZkMBitmap* Img) {
            TFrame f = FrameOf(*Img);
            std::lock_guard<std::mutex> g(Lock);
            Last = std::move(f);
            ++Frames;
        };
        Camera->OnSetProperty = [this](TObject*, int32_t Status) { Statuses.push_back(Status); };
        Camera->SetOnStartVideoStream([this](TObject*) { ++Starts; });
        Camera->SetURL("rtsp://127.0.0.1:" + line.substr(5) + "/test");
        Camera->InitDevice(zkdtRTSP, zkvfH264);
        ASSERT_NE(Camera->GStreamer(), nullptr);
    }
    void TearDown() override {
        if (!Camera) return;
        test::Watchdog dog("aborting and freeing the camera", 20000);
        Camera->Abort();
        Camera.reset();
    }

    int FrameCount() {
        std::lock_guard<std::mutex> g(Lock);
        return Frames;
    }
    // A frame shown after the next few (the ones decoded before a change are past by then).
    TFrame FrameAfterAFew() {
        const int from = FrameCount();
        EXPECT_TRUE(PumpUntil([&] { return FrameCount() >= from + 4; }, 20000)) << "the frames stopped";
        std::lock_guard<std::mutex> g(Lock);
        return Last;
    }

    test::ChildProcess Server;
    std::unique_ptr<TZkCamera> Camera;
    std::mutex Lock;
    TFrame Last;
    int Frames = 0;
    std::vector<int32_t> Statuses;  // main thread
    int Starts = 0;                 // main thread
};

// Each flip reaches the playing pipeline without a restart: the frames shown after it are the
// mirror (or the upside-down copy) of the unflipped bars, within the coding noise of H.264.
TEST_F(GStreamerCameraImage, AFlipTurnsThePlayingStreamsFrames) {
    Camera->PlayVideoStream();
    ASSERT_TRUE(PumpUntil([&] { return FrameCount() >= 3; }, 20000)) << "no frames through the camera";
    const TFrame plain = FrameAfterAFew();
    constexpr int kHeight = 120, kStill = 30;
    ASSERT_EQ(plain.Width, 160);
    ASSERT_EQ(plain.Height, kHeight);
    struct TCase {
        bool H, V;
    };
    for (TCase c : {TCase{true, false}, TCase{false, true}, TCase{true, true}, TCase{false, false}}) {
        SCOPED_TRACE(std::string("flip") + (c.H ? " horizontal" : "") + (c.V ? " vertical" : ""));
        EXPECT_TRUE(Camera->SetFlipHorizontallyFlipVertically(c.H, c.V));
        EXPECT_EQ(Camera->FlipHorizontally(), c.H);
        EXPECT_EQ(Camera->FlipVertically(), c.V);
        EXPECT_EQ(Camera->GStreamer()->GetFlipHorizontally(), c.H);
        EXPECT_EQ(Camera->GStreamer()->GetFlipVertically(), c.V);
        const TFrame shown = FrameAfterAFew();
        const int32_t bits = (c.H ? 1 : 0) | (c.V ? 2 : 0);
        // The bottom quarter of the bars holds moving noise: only rows whose source row is
        // above it are compared.
        const double turned = shown.Distance(plain.Flipped(bits), kStill, kHeight - kStill);
        const double same = shown.Distance(plain, kStill, kHeight - kStill);
        EXPECT_LT(turned, 2.0) << "not the turned frame; distance to the plain one " << same;
        if (bits != 0) {
            EXPECT_GT(same, 30.0) << "the frame did not change";
        }
    }
    EXPECT_TRUE(Statuses.empty()) << "a flip was reported as not applied";
    EXPECT_EQ(Starts, 1) << "a flip restarted the stream";
    EXPECT_TRUE(Camera->GStreamer()->IsPlaying()) << "a flip stopped the stream";
}

// The worker counts kilobits of 1024 bits: a rate reads back rounded down to a multiple of 1024,
// a negative one as 0; the camera's GStreamer option holds the same rate, so the next play keeps
// it. Sharpness is videoscale's factor in percent, clamped to 50 .. 150, and a playing pipeline
// restarts with it.
TEST_F(GStreamerCameraImage, BitrateAndSharpnessReachTheWorkerAndOutliveARestart) {
    TZkMGstreamer& w = *Camera->GStreamer();
    EXPECT_EQ(Camera->Bitrate(), 2097152);  // the option's 2048 kilobits
    struct TRate {
        int32_t Set, Read;
    };
    for (TRate r : {TRate{1000000, 999424}, TRate{1024, 1024}, TRate{1023, 0}, TRate{-5, 0}, TRate{2097152, 2097152},
                    TRate{2000000000, 104857600}}) {
        SCOPED_TRACE(r.Set);
        Camera->SetBitrate(r.Set);
        EXPECT_EQ(Camera->Bitrate(), r.Read);
        EXPECT_EQ(w.FKBitrate, r.Read / 1024);
        EXPECT_EQ(Camera->GStreamerProperty()->KBitrate(), r.Read / 1024);
    }
    struct TSharp {
        int32_t Set, Read;
        const char* Option;  // in the description of a pipeline with videoscale options
    };
    Camera->GStreamerProperty()->SetUseVideoScale(true);
    for (TSharp s : {TSharp{120, 120, "sharpness=1.2"}, TSharp{10, 50, "sharpness=0.5"},
                     TSharp{400, 150, "sharpness=1.5"}, TSharp{100, 100, nullptr}}) {
        SCOPED_TRACE(s.Set);
        Camera->SetSharpness(s.Set);
        EXPECT_EQ(Camera->Sharpness(), s.Read);
        const std::string description = w.LaunchDescription();
        if (s.Option != nullptr) EXPECT_NE(description.find(s.Option), std::string::npos) << description;
        else EXPECT_EQ(description.find("sharpness="), std::string::npos) << description;
    }
    // Hue and saturation have no counterpart in the worker.
    Camera->SetHue(70);
    Camera->SetSaturation(70);
    EXPECT_EQ(Camera->Hue(), 0);
    EXPECT_EQ(Camera->Saturation(), 0);
    // While the stream plays: the new sharpness restarts it, frames come again, and both values
    // are still there after a stop and a new play.
    Camera->SetBitrate(524288);
    Camera->PlayVideoStream();
    ASSERT_TRUE(PumpUntil([&] { return FrameCount() >= 3; }, 20000)) << "no frames through the camera";
    ASSERT_TRUE(PumpUntil([&] { return Starts == 1; }, 5000)) << "the stream's start was not reported";
    Camera->SetSharpness(80);
    EXPECT_TRUE(PumpUntil([&] { return Starts == 2; }, 20000)) << "the pipeline did not start again";
    FrameAfterAFew();
    EXPECT_NE(w.LaunchDescription().find("sharpness=0.8"), std::string::npos);
    Camera->Abort();
    Camera->PlayVideoStream();
    FrameAfterAFew();
    EXPECT_EQ(Camera->Sharpness(), 80);
    EXPECT_EQ(Camera->Bitrate(), 524288);
    EXPECT_TRUE(Statuses.empty());
}

}  // namespace
}  // namespace orbusta
