// Stream copy while playing: files (MP4, Matroska with sound), a UDP target caught by a Python
// listener, an RTMP target recorded by nginx's RTMP module, switches in the middle of a stream
// from another thread, and targets that cannot be opened. ffprobe checks every output: the
// source's codec and packet count, the first packet a key frame at time 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MediaFixtures.h"
#include "support/InetTestServers.h"
#include "support/PythonPeer.h"
#include "support/TempFolder.h"

using namespace orbusta;
using test::TPlayLog;

namespace {

// 48 frames at 25 fps with a key frame every 12, no B-frames (so time stamps start at 0 for
// both pts and dts); optionally with AAC sound.
constexpr int kFrames = 48;
constexpr int kGop = 12;
const char* const kVideoIn = "-f lavfi -i testsrc=size=320x240:rate=25:duration=1.92";
const char* const kSoundIn = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.92";
const char* const kVideoCodec = "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 12 -keyint_min 12 -sc_threshold 0";
const char* const kSoundCodec = "-c:a aac -shortest";

struct TStreamProbe {
    std::string Codec;
    int Packets = -1;
};

// Codec and packet count of the first stream of a kind ("v" or "a") as ffprobe reads the file.
TStreamProbe ProbeStream(const std::string& Path, const char* Kind) {
    std::string out = test::CommandOutput(std::string("ffprobe -v error -count_packets -select_streams ") + Kind +
                                          ":0 -show_entries stream=codec_name,nb_read_packets -of csv=p=0 '" + Path +
                                          "' 2>/dev/null");
    TStreamProbe p;
    size_t comma = out.find(',');
    if (comma == std::string::npos) return p;
    p.Codec = out.substr(0, comma);
    p.Packets = std::atoi(out.c_str() + comma + 1);
    return p;
}

// "pts,dts,flags" of the first packet of a kind ("v" or "a").
std::string FirstPacket(const std::string& Path, const char* Kind = "v") {
    std::string out = test::CommandOutput(std::string("ffprobe -v error -select_streams ") + Kind +
                                          ":0 -show_entries packet=pts,dts,flags -of csv=p=0 -read_intervals '%+#1' '" +
                                          Path + "' 2>/dev/null");
    return out.substr(0, out.find('\n'));
}

// Audio packets of the file whose time is not below 0 (an encoder's priming packet lies
// before the first picture).
int AudioPacketsFromZero(const std::string& Path) {
    std::istringstream out(test::CommandOutput(
        "ffprobe -v error -select_streams a:0 -show_entries packet=pts -of csv=p=0 '" + Path + "' 2>/dev/null"));
    int count = 0;
    for (std::string line; std::getline(out, line);)
        if (!line.empty() && std::atol(line.c_str()) >= 0) ++count;
    return count;
}

std::string FormatName(const std::string& Path) {
    std::string out = test::CommandOutput("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" +
                                          Path + "' 2>/dev/null");
    return out.substr(0, out.find('\n'));
}

class FFmpegRemux : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error;
        ASSERT_FALSE(Folder.Path().empty());
    }
    std::string File(const std::string& Name) { return Folder.Path() + "/" + Name; }
    // The clip, made once per test.
    std::string Clip(bool WithSound) {
        std::string path = File(WithSound ? "source_av.mp4" : "source.mp4");
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            std::string args = std::string(kVideoIn) + " " + (WithSound ? std::string(kSoundIn) + " " : "") +
                               kVideoCodec + (WithSound ? std::string(" ") + kSoundCodec : "");
            EXPECT_TRUE(test::MakeMedia(path, args));
        }
        return path;
    }

    test::TTempFolder Folder{"zkff_remux_"};
};

// Plays the clip on a thread of its own, as the camera's stream threads do; the test's thread
// is free to switch the remuxing meanwhile.
class TPlayThread {
public:
    TPlayThread(TZkMFFMPEG& Media, const std::string& Clip) : FThread([&Media, Clip] { Media.PlayVideo(Clip); }) {}
    ~TPlayThread() { Join(); }
    void Join() {
        if (FThread.joinable()) FThread.join();
    }

private:
    std::thread FThread;
};

bool WaitFrames(TPlayLog& Log, size_t Count, int TimeoutMs) {
    int64_t deadline = test::WallMs() + TimeoutMs;
    while (Log.FrameCount() < Count) {
        if (test::WallMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST_F(FFmpegRemux, FilesGetTheSourcesPacketsUnchangedFromAKeyFrameAtZero) {
    struct TCase {
        const char* Name;
        bool WithSound;
        const char* Format;  // ffprobe's format name of the output
    };
    const TCase cases[] = {{"copy.mp4", false, "mov,mp4,m4a,3gp,3g2,mj2"}, {"copy.mkv", true, "matroska,webm"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string clip = Clip(c.WithSound);
        TStreamProbe sourceVideo = ProbeStream(clip, "v");
        ASSERT_EQ(sourceVideo.Codec, "h264");
        ASSERT_EQ(sourceVideo.Packets, kFrames);
        std::string target = File(c.Name);
        TPlayLog log;
        {
            TZkMFFMPEG media(nullptr);
            log.Attach(media, c.WithSound);
            media.Remuxing = true;
            media.RemuxFileName = target;
            media.PlayVideo(clip);
            EXPECT_EQ(media.ErrCode(), 0);
            EXPECT_EQ(media.ScaledVideoWidth(), 320);
            EXPECT_EQ(media.ScaledVideoHeight(), 240);
            EXPECT_EQ(media.RemuxState(), zkrsIdle) << "the output is closed when the play ends";
        }
        EXPECT_TRUE(log.Errors.empty()) << log.Errors.front().Text;
        EXPECT_EQ(static_cast<int>(log.Frames.size()), kFrames) << "remuxing leaves the play unchanged";
        EXPECT_EQ(FormatName(target), c.Format);
        TStreamProbe copied = ProbeStream(target, "v");
        EXPECT_EQ(copied.Codec, sourceVideo.Codec) << "no re-encoding";
        EXPECT_EQ(copied.Packets, sourceVideo.Packets);
        EXPECT_EQ(FirstPacket(target), "0,0,K_");
        TStreamProbe copiedAudio = ProbeStream(target, "a");
        if (c.WithSound) {
            TStreamProbe sourceAudio = ProbeStream(clip, "a");
            EXPECT_EQ(copiedAudio.Codec, "aac");
            // Audio read before the first picture is kept; only what lies before its time (the
            // priming packet) is left out, so that both streams start at 0 together.
            ASSERT_GT(sourceAudio.Packets, 80);
            EXPECT_EQ(copiedAudio.Packets, AudioPacketsFromZero(clip));
            EXPECT_GE(copiedAudio.Packets, sourceAudio.Packets - 1);
            EXPECT_EQ(FirstPacket(target, "a").substr(0, 4), "0,0,") << "audio in step with the pictures";
        } else {
            EXPECT_EQ(copiedAudio.Packets, -1) << "without sound only the video is copied";
        }
    }
}

// Switched on from another thread while the stream plays, the output starts at the next key
// frame with time 0; switched off, it ends at the key frame after that. A new name closes the
// old file at a key frame and starts the new one there: together they hold every packet.
TEST_F(FFmpegRemux, SwitchesTakeEffectAtKeyFrames) {
    std::string clip = Clip(false);
    std::string on = File("on.mp4"), first = File("first.mkv"), second = File("second.mkv");
    {
        TPlayLog log;
        TZkMFFMPEG media(nullptr);
        log.Attach(media, false);
        TPlayThread play(media, clip);
        ASSERT_TRUE(WaitFrames(log, 4, 10000));
        media.ChangeRemuxing(true, on);
        ASSERT_TRUE(WaitFrames(log, 30, 10000));
        media.ChangeRemuxing(false, on);
        play.Join();
        EXPECT_TRUE(log.Errors.empty()) << log.Errors.front().Text;
    }
    TStreamProbe p = ProbeStream(on, "v");
    EXPECT_EQ(p.Codec, "h264");
    EXPECT_GT(p.Packets, 0);
    EXPECT_LT(p.Packets, kFrames) << "nothing before the switch";
    EXPECT_EQ(p.Packets % kGop, 0) << "from one key frame up to another";
    EXPECT_EQ(FirstPacket(on), "0,0,K_");

    {
        TPlayLog log;
        TZkMFFMPEG media(nullptr);
        log.Attach(media, false);
        media.ChangeRemuxing(true, first);  // before the play: used when it starts
        EXPECT_EQ(media.RemuxState(), zkrsIdle);
        TPlayThread play(media, clip);
        ASSERT_TRUE(WaitFrames(log, 16, 10000));
        media.ChangeRemuxing(true, second);
        play.Join();
        EXPECT_TRUE(log.Errors.empty()) << log.Errors.front().Text;
    }
    TStreamProbe a = ProbeStream(first, "v"), b = ProbeStream(second, "v");
    EXPECT_GT(a.Packets, 0);
    EXPECT_GT(b.Packets, 0);
    EXPECT_EQ(a.Packets % kGop, 0) << "the old file ends before a key frame";
    EXPECT_EQ(a.Packets + b.Packets, kFrames) << "no packet is lost or doubled at the switch";
    EXPECT_EQ(FirstPacket(second), "0,0,K_");
}

// "udp://" is written as MPEG-TS: a listener on 127.0.0.1 saves the datagrams, and the saved
// stream holds the source's packets.
TEST_F(FFmpegRemux, UdpTargetGetsMpegTs) {
    std::string clip = Clip(false);
    std::string saved = File("udp.ts");
    const std::string listener =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,8<<20)\n"
        "s.bind(('127.0.0.1',0))\n"
        "print('port',s.getsockname()[1],flush=True)\n"
        "s.settimeout(20)\n"
        "n=0\n"
        "with open(sys.argv[1],'wb') as f:\n"
        "  while True:\n"
        "    try: d,_=s.recvfrom(65536)\n"
        "    except socket.timeout: break\n"
        "    if d==b'ZKSTOP': break\n"
        "    f.write(d); n+=1\n"
        "print('datagrams',n)\n"
        "print('end',flush=True)\n";
    test::TPythonPeer peer({"-c", listener, saved});
    ASSERT_NE(peer.Port, 0) << "the UDP listener did not start";
    TPlayLog log;
    {
        TZkMFFMPEG media(nullptr);
        log.Attach(media, false);
        media.Remuxing = true;
        media.RemuxFileName = "udp://127.0.0.1:" + std::to_string(peer.Port);
        media.PlayVideo(clip);
    }
    test::SendUdpStop(peer.Port);
    std::vector<std::string> report = peer.Report(10000);
    EXPECT_TRUE(log.Errors.empty()) << log.Errors.front().Text;
    ASSERT_FALSE(report.empty()) << "the listener did not report";
    EXPECT_EQ(FormatName(saved), "mpegts");
    TStreamProbe p = ProbeStream(saved, "v");
    EXPECT_EQ(p.Codec, "h264");
    EXPECT_EQ(p.Packets, kFrames);
}

// "rtmp://" is written as FLV to a real RTMP server: nginx's RTMP module, run by the test on a
// port it picked, records what it gets.
TEST_F(FFmpegRemux, RtmpTargetIsRecordedByNginx) {
    const std::string module = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
    ASSERT_TRUE(test::ProgramExists("/usr/sbin/nginx")) << "nginx is needed (scripts/setup.sh)";
    struct stat st {};
    ASSERT_EQ(::stat(module.c_str(), &st), 0) << "libnginx-mod-rtmp is needed (scripts/setup.sh)";
    std::string clip = Clip(false);
    std::string dir = Folder.Path();
    ::mkdir((dir + "/rec").c_str(), 0755);
    int port = test::PickFreePort();
    {
        std::ofstream conf(dir + "/nginx.conf");
        conf << "load_module " << module << ";\ndaemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log info;\n"
             << "events { worker_connections 64; }\n"
             << "rtmp { server { listen 127.0.0.1:" << port << "; application live { live on; record all; "
             << "record_path " << dir << "/rec; record_unique off; } } }\n";
    }
    test::ChildProcess nginx;
    ASSERT_TRUE(nginx.Start({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"}, true));
    ASSERT_TRUE(test::WaitForPort(port, 10000)) << "nginx did not start: " << test::ReadFileText(dir + "/error.log");
    TPlayLog log;
    {
        TZkMFFMPEG media(nullptr);
        log.Attach(media, false);
        media.Remuxing = true;
        media.RemuxFileName = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam";
        media.PlayVideo(clip);
    }
    EXPECT_TRUE(log.Errors.empty()) << log.Errors.front().Text;
    // nginx closes the recording when the publisher leaves.
    std::string recorded = dir + "/rec/cam.flv";
    TStreamProbe p;
    for (int i = 0; i < 100 && p.Packets != kFrames; ++i) {
        p = ProbeStream(recorded, "v");
        if (p.Packets != kFrames) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(FormatName(recorded), "flv");
    EXPECT_EQ(p.Codec, "h264");
    EXPECT_EQ(p.Packets, kFrames) << test::ReadFileText(dir + "/error.log");
}

// A network target that accepts the connection and then never answers does not hold the play:
// Abort ends it promptly, as it ends a stalled read.
TEST_F(FFmpegRemux, AbortEndsAPlayWhoseTargetStalls) {
    std::string clip = Clip(false);
    const std::string stalling =
        "import socket,time\n"
        "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(1)\n"
        "print('port',s.getsockname()[1],flush=True)\n"
        "s.settimeout(15)\n"
        "try:\n"
        "  c,_=s.accept(); print('accepted',flush=True); time.sleep(15)\n"
        "except socket.timeout: pass\n"
        "print('end',flush=True)\n";
    test::TPythonPeer peer({"-c", stalling});
    ASSERT_NE(peer.Port, 0) << "the stalling peer did not start";
    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    log.Attach(media, false);
    media.Remuxing = true;
    media.RemuxFileName = "rtmp://127.0.0.1:" + std::to_string(peer.Port) + "/live/cam";
    TPlayThread play(media, clip);
    ASSERT_EQ(peer.ReadLine(10000), "accepted") << "the target was never opened";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the stalled handshake
    int64_t t0 = test::WallMs();
    media.Abort();
    play.Join();
    EXPECT_LT(test::WallMs() - t0, 1500);
    EXPECT_TRUE(log.Aborted);
    EXPECT_TRUE(log.Frames.empty());
    EXPECT_TRUE(log.Errors.empty()) << "an abort is no failure of the target: " << log.Errors.front().Text;
    EXPECT_EQ(media.State(), zkffmsInit);
}

// A target that cannot be opened ends the play with the error and its target, never with the
// credentials in it; remuxing without a target name copies nothing and the stream plays on.
TEST_F(FFmpegRemux, TargetsThatCannotBeOpenedEndThePlayWithTheirError) {
    std::string clip = Clip(false);
    struct TCase {
        std::string Target;
        int32_t Code;
    };
    const TCase cases[] = {
        {"rtmp://viewer:s3cret@127.0.0.1:" + std::to_string(test::DeadTcpPort()) + "/live/cam?key=k3y", 2016},
        {File("no/such/folder/copy.mp4"), 2016},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Target);
        TPlayLog log;
        {
            TZkMFFMPEG media(nullptr);
            log.Attach(media, false);
            media.Remuxing = true;
            media.RemuxFileName = c.Target;
            int64_t t0 = test::WallMs();
            media.PlayVideo(clip);
            EXPECT_LT(test::WallMs() - t0, 5000);
            EXPECT_EQ(media.ErrCode(), c.Code);
        }
        EXPECT_TRUE(log.Frames.empty()) << "the read loop does not run";
        ASSERT_TRUE(log.HasError(c.Code));
        for (const test::TLoggedError& e : log.Errors) {
            EXPECT_EQ(e.Text.find("s3cret"), std::string::npos) << e.Text;
            EXPECT_EQ(e.Text.find("k3y"), std::string::npos) << e.Text;
        }
    }
    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    log.Attach(media, false);
    media.Remuxing = true;
    media.PlayVideo(clip);
    EXPECT_EQ(static_cast<int>(log.Frames.size()), kFrames);
    EXPECT_TRUE(log.Errors.empty());
    EXPECT_EQ(media.RemuxState(), zkrsIdle);
}

// Libraries of a generation that cannot copy streams: the play with remuxing ends with the
// exception, its input closed and the object ready again; without remuxing it plays.
TEST_F(FFmpegRemux, TooOldFFmpegRaisesAndClosesThePlay) {
    std::string clip = Clip(false);
    struct TGeneration {
        TZkVER_FFMPEG Saved = zkFFMPEG;
        ~TGeneration() { zkFFMPEG = Saved; }
    } restore;
    zkFFMPEG = zkffmpeg_Ver3;
    TPlayLog log;
    TZkMFFMPEG media(nullptr);
    log.Attach(media, false);
    media.Remuxing = true;
    media.RemuxFileName = File("old.mp4");
    try {
        media.PlayVideo(clip);
        ADD_FAILURE() << "no exception";
    } catch (const EZkMediaError& e) {
        EXPECT_STREQ(e.what(), "Too old version of FFmpeg");
    }
    EXPECT_EQ(media.State(), zkffmsInit);
    EXPECT_EQ(log.States.back(), zkffmsInit);
    EXPECT_TRUE(log.Frames.empty());
    media.Remuxing = false;
    media.PlayVideo(clip);
    EXPECT_EQ(static_cast<int>(log.Frames.size()), kFrames);
}
