// The media object against real network peers on 127.0.0.1: FFmpeg's own HTTP server and
// GStreamer's RTSP server play into frames and PCM blocks; a live RTSP stream with sound over
// UDP and TCP delivers the audio its server sent, and in the no-delay mode runs close behind
// it; a server that refuses every login; a stream that stalls (the 20 s cut-off, with the
// suite's clock moved on); an abort during the open.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MediaFixtures.h"
#include "ipcam/inet/MZkInetTypes.h"
#include "support/FakeClock.h"
#include "support/InetTestServers.h"
#include "support/LogCapture.h"
#include "support/PythonPeer.h"
#include "support/TempFolder.h"

using namespace orbusta;
using test::TPlayLog;

namespace {

const std::string kPeer = std::string(ORBUSTA_SOURCE_DIR) + "/tests/engines/servers/http_media_peer.py";
const std::string kRtspServer = std::string(ORBUSTA_SOURCE_DIR) + "/tests/engines/servers/rtsp_media_server.py";
const std::string kRtspAuthServer = std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/servers/rtsp_gst_auth_server.py";
const std::string kSystemPython = "/usr/bin/python3";  // the one with Debian's GStreamer bindings

// Whether something listens on 127.0.0.1:Port, read from the kernel's table (a probe connection
// would be taken as the one client of a single-client server).
bool IsListening(int Port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof(want), "0100007F:%04X", Port);
    while (std::getline(tcp, line))
        if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
    return false;
}

bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs) {
    int64_t deadline = test::WallMs() + TimeoutMs;
    for (int i = 0; i < 100000 && test::WallMs() < deadline; ++i) {
        if (Done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Done();
}

// Plays on a worker thread and aborts it when Enough says so (or after TimeoutMs, which fails).
void PlayUntil(TZkMFFMPEG& Media, const std::string& URL, TPlayLog& Log, const std::function<bool()>& Enough,
               int TimeoutMs) {
    std::atomic<bool> ended{false};
    std::thread player([&] {
        Media.PlayVideo(URL);
        ended = true;
    });
    WaitUntil([&] { return Enough() || ended.load(); }, TimeoutMs);
    EXPECT_TRUE(Enough()) << "the stream did not deliver enough within " << TimeoutMs << " ms";
    {
        std::lock_guard<std::mutex> g(Log.Lock);
        for (const test::TLoggedError& e : Log.Errors)
            if (e.Critical) ADD_FAILURE() << e.Code << " " << e.Text;
    }
    Media.Abort();
    player.join();
}

// 160x120 frames and 16-bit blocks of the given rate and channels arrived.
void ExpectStreamed(TPlayLog& Log, int32_t Rate, int32_t Channels) {
    std::lock_guard<std::mutex> g(Log.Lock);
    ASSERT_FALSE(Log.Frames.empty());
    EXPECT_EQ(Log.Frames[0].Width, 160);
    EXPECT_EQ(Log.Frames[0].Height, 120);
    ASSERT_FALSE(Log.Audio.empty());
    EXPECT_EQ(Log.Audio[0].Rate, Rate);
    EXPECT_EQ(Log.Audio[0].Channels, Channels);
    EXPECT_EQ(Log.Audio[0].Bits, zkbps16);
}

// GStreamer's RTSP server (H.264 and 8000 Hz A-law) on a port the test picked; after the
// client's connection has closed it says what it sent.
class TRtspMediaServer {
public:
    struct TSent {
        int64_t AudioSamples = 0, VideoFrames = 0;
        std::string Transport;
        int64_t FirstVideoMs = 0;  // the steady clock when the first video frame was sent
        int64_t ClosedMs = 0;      // and when the client's connection closed
    };

    bool Start() {
        FPort = test::PickFreePort();
        if (FPort <= 0 || !FProcess.Start({kSystemPython, "-u", kRtspServer, std::to_string(FPort)})) return false;
        return FProcess.ReadLine(20000) == "PORT " + std::to_string(FPort);
    }
    std::string URL() const { return "rtsp://127.0.0.1:" + std::to_string(FPort) + "/live"; }
    // The report of the closed connection (empty transport when none came within TimeoutMs).
    TSent Sent(int TimeoutMs) {
        TSent sent;
        std::string line = FProcess.ReadLine(TimeoutMs);
        long long audio = 0, video = 0, first = 0, closed = 0;
        char transport[16] = {0};
        if (std::sscanf(line.c_str(), "SENT audio=%lld video=%lld transport=%15s first=%lld closed=%lld", &audio,
                        &video, transport, &first, &closed) == 5) {
            sent.AudioSamples = audio;
            sent.VideoFrames = video;
            sent.Transport = transport;
            sent.FirstVideoMs = first;
            sent.ClosedMs = closed;
        }
        return sent;
    }

private:
    test::ChildProcess FProcess;
    int FPort = 0;
};

// A live play with sound or without, aborted PlayMs after its start (OnStartPlay).
struct TLivePlay {
    TPlayLog Log;
    std::atomic<int64_t> StartMs{0};
    int64_t AbortMs = 0;  // when the abort was asked for

    void Run(TZkMFFMPEG& Media, const std::string& URL, bool WithSound, int PlayMs) {
        Log.Attach(Media, WithSound);
        Media.OnStartPlay = [this](TObject*) { StartMs = test::WallMs(); };
        PlayUntil(
            Media, URL, Log,
            [&] {
                bool enough = StartMs.load() != 0 && test::WallMs() - StartMs.load() >= PlayMs;
                if (enough && AbortMs == 0) AbortMs = test::WallMs();
                return enough;
            },
            PlayMs + 20000);
    }
    int64_t AudioSamples() {
        std::lock_guard<std::mutex> g(Log.Lock);
        int64_t samples = 0;
        for (const test::TLoggedAudio& a : Log.Audio) samples += a.Size / (a.Bits == zkbps16 ? 2 : 1) / a.Channels;
        return samples;
    }
};

class FFmpegNetwork : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error; }
    void TearDown() override { glLoginAttemptCount.store(5); }
};

}  // namespace

TEST_F(FFmpegNetwork, FFmpegHttpServerPlaysIntoFramesAndPcmBlocks) {
    test::TTempFolder folder("zkff_http_");
    std::string clip = folder.Path() + "/live.ts";
    ASSERT_TRUE(test::MakeMedia(clip,
                                "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -f lavfi -i "
                                "sine=sample_rate=44100:duration=3 -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2"));
    int port = test::PickFreePort();
    test::ChildProcess server;
    ASSERT_TRUE(server.Start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f",
                              "mpegts", "-listen", "1", "http://127.0.0.1:" + std::to_string(port) + "/live.ts"},
                             true));
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10000)) << "ffmpeg's HTTP server did not listen";

    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    log.Attach(media, true);
    // The server takes any credentials; FFmpeg's stream dump (in the library's log, caught
    // here; nothing on the error output) must not show them.
    test::TLogCapture capture;
    media.UserName = "viewer";
    media.UserPassword = "s3cret-word";
    std::string dumpFile = folder.Path() + "/stderr.txt";
    std::fflush(stderr);
    int savedErr = ::dup(2);
    int dumpFd = ::open(dumpFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(dumpFd, 0);
    ::dup2(dumpFd, 2);
    PlayUntil(
        media, "http://127.0.0.1:" + std::to_string(port) + "/live.ts", log,
        [&] {
            std::lock_guard<std::mutex> g(log.Lock);
            return log.Frames.size() >= 15 && log.Audio.size() >= 10;
        },
        20000);
    std::fflush(stderr);
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(dumpFd);
    EXPECT_EQ(test::ReadFileText(dumpFile), "");
    std::string dump;
    for (const test::TLogCapture::TEntry& e : capture.Entries())
        if (e.Category == "ffmpeg") dump += e.Text + "\n";
    EXPECT_NE(dump.find("Input #0"), std::string::npos) << dump;
    EXPECT_NE(dump.find("http://127.0.0.1:"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("s3cret"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("viewer"), std::string::npos) << dump;
    ExpectStreamed(log, 44100, 2);
    std::lock_guard<std::mutex> g(log.Lock);
    EXPECT_TRUE(log.Aborted);
    EXPECT_EQ(log.States.front(), zkffmsStarting);
    EXPECT_EQ(log.States.back(), zkffmsInit);
}

TEST_F(FFmpegNetwork, GStreamerRtspServerPlaysH264AndAudio) {
    test::ScriptServer server;
    ASSERT_TRUE(test::ProgramExists(kSystemPython));
    ASSERT_TRUE(server.Start(kSystemPython, kRtspServer)) << "the GStreamer RTSP server did not start "
                                                             "(python3-gi, gir1.2-gst-rtsp-server-1.0, plugins-ugly)";
    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    media.SetUseFFMpegProperty(true);
    media.RTSPTransport = TZkProtocolsEx{zkpeTCP};
    media.RTSPPort = server.Port();
    log.Attach(media, true);
    PlayUntil(
        media, "rtsp://127.0.0.1/live", log,
        [&] {
            std::lock_guard<std::mutex> g(log.Lock);
            return log.Frames.size() >= 10 && log.Audio.size() >= 5;
        },
        20000);
    ExpectStreamed(log, 8000, 1);
}

TEST_F(FFmpegNetwork, RtspLoginRefusedOnceThenAnsweredByTheLoginEventPlays) {
    test::ScriptServer server;
    ASSERT_TRUE(server.Start(kSystemPython, kRtspAuthServer, {"basic", "viewer", "right:pass@word"}))
        << "the authenticating GStreamer RTSP server did not start";
    glLoginAttemptCount.store(3);
    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    log.Attach(media, false);
    media.SetUseFFMpegProperty(true);
    media.RTSPTransport = TZkProtocolsEx{zkpeTCP};
    media.UserName = "viewer";
    media.UserPassword = "wrong";
    int logins = 0;
    media.OnLogin = [&](TObject*, const std::string& URL, std::string& User, std::string& Password, bool& Proceed) {
        ++logins;
        EXPECT_EQ(URL.find("wrong"), std::string::npos) << URL;
        User = "viewer";
        Password = "right:pass@word";  // reserved characters travel encoded
        Proceed = true;
    };
    PlayUntil(
        media, "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/test", log,
        [&] { return log.FrameCount() >= 3; }, 20000);
    EXPECT_EQ(logins, 1);
    std::lock_guard<std::mutex> g(log.Lock);
    ASSERT_EQ(log.Errors.size(), 1u);
    EXPECT_EQ(log.Errors[0].Code, 2043) << "an RTSP refusal counts as a refused login";
}

TEST_F(FFmpegNetwork, RefusedLoginsAreRetriedThenReportedWithoutCredentials) {
    struct TCase {
        bool WithLogin;
        bool Proceed;
        int Opens;  // opens the object makes
    };
    for (const TCase& c : {TCase{true, true, 3}, TCase{true, false, 1}, TCase{false, false, 1}}) {
        test::TPythonPeer peer({kPeer, "refuse"});
        ASSERT_GT(peer.Port, 0) << "the refusing HTTP peer did not start";
        glLoginAttemptCount.store(3);
        TPlayLog log;
        TZkMFFMPEG media(nullptr);
        log.Attach(media, false);
        media.UserName = "user";
        media.UserPassword = "secret";
        int logins = 0;
        if (c.WithLogin)
            media.OnLogin = [&](TObject*, const std::string& Realm, std::string& User, std::string& Password,
                                bool& Proceed) {
                ++logins;
                EXPECT_EQ(Realm.find("secret"), std::string::npos) << Realm;
                EXPECT_EQ(Realm.find('@'), std::string::npos) << Realm;
                User = "user";
                Password = "secret";
                Proceed = c.Proceed;
            };
        std::vector<std::string> failed;
        media.OnLoginFailed = [&](TObject*, const std::string& URL) { failed.push_back(URL); };
        media.PlayVideo("http://127.0.0.1:" + std::to_string(peer.Port) + "/video.ts");

        std::vector<std::string> wrong;
        for (const test::TLoggedError& e : log.Errors)
            if (e.Code == 2043) {
                wrong.push_back(e.Text);
                EXPECT_FALSE(e.Critical);
            }
        std::vector<std::string> want;
        if (c.WithLogin) want.push_back("Wrong username or password. Login attempts left: 3");
        if (c.WithLogin && c.Proceed) want.push_back("Wrong username or password. Login attempts left: 2");
        EXPECT_EQ(wrong, want);
        EXPECT_EQ(logins, c.WithLogin ? (c.Proceed ? 2 : 1) : 0) << "one login question per refusal before the last";
        ASSERT_FALSE(log.Errors.empty());
        EXPECT_EQ(log.Errors.back().Code, 2001);
        EXPECT_TRUE(log.Errors.back().Critical);
        EXPECT_EQ(media.ErrCode(), 2001);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0], "http://127.0.0.1:" + std::to_string(peer.Port) + "/video.ts") << "no credentials";

        // Each open of the object sends the credentials (FFmpeg asks once without them first).
        int withSecret = 0;
        for (std::string line = peer.ReadLine(500); !line.empty(); line = peer.ReadLine(200))
            if (line == "request auth=1 secret=1") ++withSecret;
        EXPECT_EQ(withSecret, c.Opens);
    }
}

// A 4 s H.264 clip in a transport stream, for the peer that serves half of it and stalls.
static void MakeStallClip(const test::TTempFolder& Folder, const std::string& Name, std::string& Clip) {
    Clip = Folder.Path() + "/" + Name;
    ASSERT_TRUE(
        test::MakeMedia(Clip, "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -c:v libx264 -pix_fmt yuv420p"));
}

// Half the size of a file, as the stalling peer's byte count.
static std::string HalfOf(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary | std::ios::ate);
    return std::to_string(static_cast<int64_t>(in.tellg()) / 2);
}

TEST_F(FFmpegNetwork, StalledStreamEndsAtTheCutOffOfTheBlockingRead) {
    test::TTempFolder folder("zkff_stall_");
    std::string clip;
    ASSERT_NO_FATAL_FAILURE(MakeStallClip(folder, "stall.ts", clip));
    test::TPythonPeer peer({kPeer, "stall", clip, HalfOf(clip)});
    ASSERT_GT(peer.Port, 0);

    test::FakeClock clock;
    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    media.NoDelay = true;
    log.Attach(media, false);
    std::atomic<bool> done{false};
    std::thread player([&] {
        media.PlayVideo("http://127.0.0.1:" + std::to_string(peer.Port) + "/stall.ts");
        done = true;
    });
    ASSERT_EQ(peer.ReadLine(10000), "stalled");
    // The first half plays, then the read blocks: nothing ends it while the clock stands still.
    EXPECT_TRUE(WaitUntil([&] { return log.FrameCount() >= 10; }, 10000));
    EXPECT_FALSE(WaitUntil([&] { return done.load(); }, 300)) << "the play ended before its cut-off";
    // Move the suite's clock past the 20 s cut-off until the blocked read gives up.
    int64_t started = test::WallMs();
    bool ended = WaitUntil(
        [&] {
            clock.Advance(20001);
            return done.load();
        },
        10000);
    if (!ended) media.Abort();
    player.join();
    EXPECT_TRUE(ended) << "the stalled read was not cut off";
    EXPECT_LT(test::WallMs() - started, 5000);
    EXPECT_FALSE(log.Aborted);
    EXPECT_EQ(log.States.back(), zkffmsInit);
}

TEST_F(FFmpegNetwork, TheStreamDumpNamesTheStreamWithoutItsQuery) {
    // A camera table may put the password into the query; FFmpeg's dump of the opened
    // stream, which reaches the library's log, must not carry it.
    test::TTempFolder folder("zkff_dump_");
    std::string clip;
    ASSERT_NO_FATAL_FAILURE(MakeStallClip(folder, "dump.ts", clip));
    test::TPythonPeer peer({kPeer, "stall", clip, HalfOf(clip)});
    ASSERT_GT(peer.Port, 0);

    test::TLogCapture capture;
    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    media.NoDelay = true;
    log.Attach(media, false);
    std::thread player(
        [&] { media.PlayVideo("http://127.0.0.1:" + std::to_string(peer.Port) + "/dump.ts?user=cam&pwd=hidden4711"); });
    ASSERT_EQ(peer.ReadLine(10000), "stalled");
    EXPECT_TRUE(WaitUntil([&] { return log.FrameCount() >= 1; }, 10000));
    media.Abort();
    player.join();
    EXPECT_TRUE(capture.Has("ffmpeg", "dump.ts")) << "the stream dump did not reach the log:\n" << capture.Text();
    EXPECT_EQ(capture.Text().find("hidden4711"), std::string::npos) << capture.Text();
}

TEST_F(FFmpegNetwork, AbortDuringTheOpenReturnsWithinASecond) {
    test::TPythonPeer peer({kPeer, "silent"});
    ASSERT_GT(peer.Port, 0);
    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    log.Attach(media, false);
    std::promise<int64_t> returned;
    std::thread player([&] {
        media.PlayVideo("http://127.0.0.1:" + std::to_string(peer.Port) + "/never.ts");
        returned.set_value(test::WallMs());
    });
    ASSERT_EQ(peer.ReadLine(10000), "accepted");
    int64_t aborted = test::WallMs();
    media.Abort();
    auto future = returned.get_future();
    bool back = future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    player.join();
    ASSERT_TRUE(back);
    EXPECT_LT(future.get() - aborted, 1000);
    EXPECT_TRUE(log.Aborted);
    EXPECT_TRUE(log.HasError(2001));
    EXPECT_EQ(log.States.back(), zkffmsInit);
}

TEST_F(FFmpegNetwork, RtspWithSoundDeliversTheAudioSentAndEverySecondOfVideoOverUdpAndTcp) {
    struct TCase {
        const char* Transport;
        bool Properties;  // without them FFmpeg's own default applies: UDP
    };
    for (const TCase& c : {TCase{"udp", false}, TCase{"tcp", true}}) {
        TRtspMediaServer server;
        ASSERT_TRUE(server.Start()) << "the GStreamer RTSP server did not start on its port";
        test::TLogCapture capture;
        TLivePlay play;  // outlives the object, whose destructor reports a state
        TZkMFFMPEG media(nullptr);
        if (c.Properties) {
            media.SetUseFFMpegProperty(true);
            media.RTSPTransport = TZkProtocolsEx{zkpeTCP};
        }
        play.Run(media, server.URL(), true, 10000);
        TRtspMediaServer::TSent sent = server.Sent(10000);
        ASSERT_EQ(sent.Transport, c.Transport) << "the server's report of the play";
        // What the server sent until the abort: the 8000 samples a second it went on sending
        // while the client closed are not counted.
        int64_t sentAudio = sent.AudioSamples - 8 * std::max<int64_t>(sent.ClosedMs - play.AbortMs, 0);
        ASSERT_GT(sentAudio, 10 * 8000);
        int64_t delivered = play.AudioSamples();
        std::printf("%s: %lld of %lld audio samples delivered (%.1f %%), %zu of %lld video frames\n", c.Transport,
                    static_cast<long long>(delivered), static_cast<long long>(sentAudio),
                    100.0 * static_cast<double>(delivered) / static_cast<double>(sentAudio), play.Log.FrameCount(),
                    static_cast<long long>(sent.VideoFrames));
        EXPECT_GE(static_cast<double>(delivered), 0.95 * static_cast<double>(sentAudio)) << c.Transport;
        // Video in every second of the play, and on average at least ten frames a second (a
        // sanitizer build on a loaded machine may decode the first second's frames late).
        std::lock_guard<std::mutex> g(play.Log.Lock);
        int64_t total = 0;
        for (int64_t second = 0; second < 10; ++second) {
            int64_t from = play.StartMs.load() + second * 1000, to = from + 1000, frames = 0;
            for (const test::TLoggedFrame& f : play.Log.Frames) frames += f.AtMs >= from && f.AtMs < to ? 1 : 0;
            EXPECT_GE(frames, 1) << c.Transport << ": second " << second << " of the play";
            total += frames;
        }
        EXPECT_GE(total, 100) << c.Transport << ": frames in the ten seconds of the play";
        EXPECT_TRUE(capture.Has("ffmpeg", "the frame queue of a live stream was full"))
            << c.Transport << ": what the probe held comes at once, and a full queue drops its oldest frame";
    }
}

TEST_F(FFmpegNetwork, NoDelayLiveStreamRunsCloseBehindWithSoundAndWithout) {
    // Without the mode frames follow their time stamps from the first one shown, which the
    // stream probe held back; with it each frame is shown as soon as it is decoded.
    for (bool withSound : {false, true}) {
        TRtspMediaServer server;
        ASSERT_TRUE(server.Start()) << "the GStreamer RTSP server did not start on its port";
        TLivePlay play;  // outlives the object, whose destructor reports a state
        TZkMFFMPEG media(nullptr);
        media.SetUseFFMpegProperty(true);
        media.RTSPTransport = TZkProtocolsEx{zkpeTCP};
        media.NoDelay = true;
        // One decoder thread: frame threads hold a frame each, a delay of their own that is
        // not the pacing measured here.
        media.CountThreads = 1;
        play.Run(media, server.URL(), withSound, 5000);
        TRtspMediaServer::TSent sent = server.Sent(10000);
        ASSERT_EQ(sent.Transport, "tcp");
        // How long after it was sent each frame of the last two seconds was shown: the frame's
        // time from the first frame's, on from when the server sent the first frame.
        std::lock_guard<std::mutex> g(play.Log.Lock);
        ASSERT_GT(play.Log.Frames.size(), 50u);
        double firstPts = play.Log.Frames.front().Pts;
        std::vector<double> lags;
        for (const test::TLoggedFrame& f : play.Log.Frames)
            if (f.AtMs >= play.AbortMs - 2000)
                lags.push_back(static_cast<double>(f.AtMs - sent.FirstVideoMs) / 1000.0 - (f.Pts - firstPts));
        ASSERT_GT(lags.size(), 20u);
        std::sort(lags.begin(), lags.end());
        double median = lags[lags.size() / 2];
        std::printf("sound %d: lag %.3f s (median of %zu frames, %.3f to %.3f)\n", withSound, median, lags.size(),
                    lags.front(), lags.back());
        // Shown as decoded, a frame is about 0.2 s behind here (the network and one decode);
        // held back by the probe's backlog it is 1.3 s or more. A loaded machine running the
        // sanitizer builds adds a few hundred milliseconds of decoding, not the backlog.
        EXPECT_LT(median, 1.0) << (withSound ? "with sound" : "without sound");
    }
}
