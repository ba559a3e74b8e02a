// The media object playing files that ffmpeg makes in the test's own folder: paced BGRA frames
// with the state sequence and ffprobe's frame count, scaled sizes, a mid-stream size change,
// audio blocks as the consumers take them, the drop rule, the URL rebuild and bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MediaFixtures.h"
#include "support/PythonPeer.h"
#include "support/TempFolder.h"

using namespace orbusta;
using test::TPlayLog;

namespace {

class FFmpegPlay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error;
        ASSERT_FALSE(Folder.Path().empty());
    }
    std::string File(const std::string& Name) { return Folder.Path() + "/" + Name; }

    test::TTempFolder Folder{"zkff_play_"};
};

const std::vector<TZkFFMState> kPlayed{zkffmsStarting, zkffmsPlaying, zkffmsStopping, zkffmsInit};
const std::vector<TZkFFMState> kFailed{zkffmsStarting, zkffmsError, zkffmsInit};

}  // namespace

TEST_F(FFmpegPlay, File25FpsPlaysPacedBgraFramesWithTheStateSequenceAndEveryFrame) {
    std::string clip = File("clip25.mp4");
    ASSERT_TRUE(test::MakeMedia(clip,
                                "-f lavfi -i testsrc=size=320x240:rate=25:duration=1.2 -c:v libx264 "
                                "-pix_fmt yuv420p -bf 2 -g 12"));
    int probed = test::ProbeFrameCount(clip);
    ASSERT_EQ(probed, 30);

    TPlayLog log;  // outlives the object, whose destructor reports a state
    TZkMFFMPEG media(nullptr);
    log.Attach(media, false);
    int64_t before = test::WallMs();
    media.PlayVideo(clip);
    EXPECT_EQ(log.States, kPlayed);
    EXPECT_TRUE(log.Errors.empty()) << log.Errors.front().Text;
    ASSERT_EQ(static_cast<int>(log.Frames.size()), probed) << "the decoder's held-back frames are delivered too";
    // The first frame at once, the others 40 ms apart by their time stamps.
    EXPECT_LT(log.Frames.front().AtMs - log.StartMs, 200);
    for (size_t i = 1; i < log.Frames.size(); ++i) {
        EXPECT_NEAR(log.Frames[i].Pts - log.Frames[i - 1].Pts, 0.04, 1e-6) << "frame " << i;
        EXPECT_NEAR(static_cast<double>(log.Frames[i].AtMs - log.Frames[i - 1].AtMs), 40.0, 25.0) << "frame " << i;
    }
    double span = static_cast<double>(log.Frames.back().AtMs - log.Frames.front().AtMs);
    EXPECT_NEAR(span, 29 * 40.0, 120.0) << "frames follow the wall clock";
    EXPECT_GE(log.Frames.back().AtMs - before, 29 * 40 - 50);
    for (const test::TLoggedFrame& f : log.Frames) {
        EXPECT_EQ(f.Width, 320);
        EXPECT_EQ(f.Height, 240);
        EXPECT_EQ(f.Sender, nullptr) << "the owner is the sender in the read loop";
        EXPECT_EQ(f.CenterPixel >> 24, 0xFFu) << "opaque BGRA";
    }
    EXPECT_EQ(media.PixelCopies(), probed) << "one copy per frame: the scale into the delivered bitmap";
    EXPECT_EQ(media.State(), zkffmsInit);
    EXPECT_EQ(media.ErrCode(), 0);
}

TEST_F(FFmpegPlay, ScaledSizesFollowTheSettingsAndLateFramesAreShownOrDropped) {
    std::string clip = File("hd.mp4");
    ASSERT_TRUE(
        test::MakeMedia(clip, "-f lavfi -i testsrc=size=1280x720:rate=25:duration=0.2 -c:v libx264 -pix_fmt yuv420p"));
    struct TCase {
        bool Use;
        int32_t W, H, WantW, WantH;
    };
    const TCase cases[] = {{true, 320, 0, 320, 180},
                           {true, 0, 240, 427, 240},
                           {true, 200, 100, 200, 100},
                           {false, 320, 240, 1280, 720},
                           {true, 0, 0, 1280, 720}};
    for (const TCase& c : cases) {
        TPlayLog log;  // outlives the object, whose destructor reports a state
        TZkMFFMPEG media(nullptr);
        media.UseVideoScale = c.Use;
        media.VideoWidth = c.W;
        media.VideoHeight = c.H;
        log.Attach(media, false);
        media.PlayVideo(clip);
        ASSERT_EQ(log.Frames.size(), 5u) << c.W << "x" << c.H << (log.Errors.empty() ? "" : log.Errors[0].Text);
        EXPECT_EQ(log.Frames[0].Width, c.WantW) << c.W << "x" << c.H;
        EXPECT_EQ(log.Frames[0].Height, c.WantH) << c.W << "x" << c.H;
    }
}

TEST_F(FFmpegPlay, SlowConsumerGetsEveryFrameWithoutDropAndAtMostFiveDroppedInARowWithIt) {
    std::string clip = File("late.mp4");
    ASSERT_TRUE(
        test::MakeMedia(clip, "-f lavfi -i testsrc=size=160x120:rate=25:duration=1.2 -c:v libx264 -pix_fmt yuv420p"));
    for (bool drop : {false, true}) {
        TPlayLog log;  // outlives the object, whose destructor reports a state
        TZkMFFMPEG media(nullptr);
        media.FrameDrop = drop;
        log.Attach(media, false);
        auto record = media.OnNewImage;
        // A consumer that needs 100 ms per frame, 2.5 frame times.
        media.OnNewImage = [&](TObject* S, TZkMBitmap* I, double P) {
            bool r = record(S, I, P);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return r;
        };
        media.PlayVideo(clip);
        if (!drop) {
            EXPECT_EQ(log.Frames.size(), 30u) << "without FrameDrop late frames are shown";
            continue;
        }
        ASSERT_FALSE(log.Frames.empty());
        EXPECT_DOUBLE_EQ(log.Frames.front().Pts, 0.0) << "the first frame is never dropped";
        EXPECT_LT(log.Frames.size(), 30u) << "late frames were dropped";
        for (size_t i = 1; i < log.Frames.size(); ++i)
            EXPECT_LE(log.Frames[i].Pts - log.Frames[i - 1].Pts, 6 * 0.04 + 1e-6) << "at most 5 dropped in a row";
    }
}

TEST_F(FFmpegPlay, ResolutionChangeMidStreamRebuildsTheScaler) {
    std::string a = File("a.ts"), b = File("b.ts"), c = File("c.ts"), all = File("abc.ts");
    ASSERT_TRUE(
        test::MakeMedia(a, "-f lavfi -i testsrc=size=320x240:rate=25:duration=0.4 -c:v libx264 -pix_fmt yuv420p"));
    ASSERT_TRUE(
        test::MakeMedia(b, "-f lavfi -i testsrc=size=640x480:rate=25:duration=0.4 -c:v libx264 -pix_fmt yuv420p"));
    ASSERT_TRUE(
        test::MakeMedia(c, "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 -c:v libx264 -pix_fmt yuv420p"));
    test::CommandOutput("cat '" + a + "' '" + b + "' '" + c + "' > '" + all + "'");
    TPlayLog log;  // outlives the object, whose destructor reports a state
    TZkMFFMPEG media(nullptr);
    media.NoDelay = true;
    log.Attach(media, false);
    media.PlayVideo("file:" + all);  // not a file name: the no-delay mode applies
    EXPECT_TRUE(log.Errors.empty()) << log.Errors.front().Text;
    std::vector<std::pair<int, int>> sizes;
    for (const test::TLoggedFrame& f : log.Frames)
        if (sizes.empty() || sizes.back() != std::make_pair(f.Width, f.Height)) sizes.push_back({f.Width, f.Height});
    std::vector<std::pair<int, int>> want{{320, 240}, {640, 480}, {160, 120}};
    EXPECT_EQ(sizes, want);
    EXPECT_EQ(log.Frames.size(), 30u);
}

TEST_F(FFmpegPlay, AudioBlocksArriveAsInterleavedPcmAndFramesThroughTheQueue) {
    struct TCase {
        const char* Name;
        const char* Audio;
        int32_t Rate, Channels;
        TZkBitsPerSample Bits;
    };
    const TCase cases[] = {
        {"stereo.mp4", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a aac", 44100, 2, zkbps16},
        {"six.mp4", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 6 -c:a aac", 48000, 2, zkbps16},
        {"mono.mkv", "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 -ac 1 -c:a pcm_s16le", 22050, 1,
         zkbps16},
        {"u8.mkv", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -ac 1 -c:a pcm_u8", 8000, 1, zkbps8},
    };
    for (const TCase& c : cases) {
        std::string clip = File(c.Name);
        ASSERT_TRUE(test::MakeMedia(clip, std::string("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 ") +
                                              c.Audio + " -c:v libx264 -pix_fmt yuv420p -shortest"));
        TPlayLog log;  // outlives the object, whose destructor reports a state
        TZkMFFMPEG media(nullptr);
        log.Attach(media, true);
        media.PlayVideo(clip);
        EXPECT_EQ(log.States, kPlayed) << c.Name;
        ASSERT_FALSE(log.Audio.empty()) << c.Name;
        int64_t bytes = 0;
        for (const test::TLoggedAudio& block : log.Audio) {
            EXPECT_EQ(block.Rate, c.Rate) << c.Name;
            EXPECT_EQ(block.Channels, c.Channels) << c.Name;
            EXPECT_EQ(block.Bits, c.Bits) << c.Name;
            EXPECT_EQ(block.Sender, &media) << c.Name;
            bytes += block.Size;
        }
        int32_t frameBytes = c.Channels * (c.Bits == zkbps16 ? 2 : 1);
        EXPECT_NEAR(static_cast<double>(bytes) / frameBytes, static_cast<double>(c.Rate), c.Rate * 0.1) << c.Name;
        // Decoding runs ahead of display by up to the queue's ten frames; at the end of the file
        // they are shown before the play ends.
        EXPECT_GE(log.Frames.size(), 25u - 12u) << c.Name;
        for (const test::TLoggedFrame& f : log.Frames) EXPECT_EQ(f.Sender, &media) << "the queue thread delivers";
        EXPECT_EQ(media.FrameQueueThreadEndEvent()->WaitFor(0), wrSignaled);
    }
}

TEST_F(FFmpegPlay, FileWithSoundShowsEveryFrameAtItsTimeBeforeThePlayEnds) {
    std::string clip = File("av250.mp4");
    ASSERT_TRUE(test::MakeMedia(clip,
                                "-f lavfi -i testsrc=size=160x120:rate=50:duration=5 -f lavfi -i "
                                "sine=sample_rate=44100:duration=5 -c:v libx264 -pix_fmt yuv420p -bf 2 "
                                "-c:a aac -shortest"));
    ASSERT_EQ(test::ProbeFrameCount(clip), 250);
    TPlayLog log;  // outlives the object, whose destructor reports a state
    TZkMFFMPEG media(nullptr);
    log.Attach(media, true);
    auto record = media.OnChangeState;
    size_t shownWhenStopping = 0;
    media.OnChangeState = [&](TObject* Sender, TZkFFMState State) {
        if (State == zkffmsStopping) shownWhenStopping = log.FrameCount();
        record(Sender, State);
    };
    media.PlayVideo(clip);
    EXPECT_EQ(log.States, kPlayed);
    EXPECT_TRUE(log.Errors.empty()) << log.Errors.front().Text;
    ASSERT_EQ(log.Frames.size(), 250u) << "the frames queued at the end of the file are shown too";
    EXPECT_EQ(shownWhenStopping, 250u) << "all of them before the play ends";
    for (size_t i = 1; i < log.Frames.size(); ++i)
        ASSERT_NEAR(log.Frames[i].Pts - log.Frames[i - 1].Pts, 0.02, 1e-6) << "in order, none twice: frame " << i;
    EXPECT_NEAR(static_cast<double>(log.Frames.back().AtMs - log.Frames[log.Frames.size() - 12].AtMs), 11 * 20.0, 60.0)
        << "the last ones at their times, not all at once";
    EXPECT_NEAR(static_cast<double>(log.Frames.back().AtMs - log.Frames.front().AtMs), 249 * 20.0, 300.0);
}

TEST_F(FFmpegPlay, NewImageAnsweringFalseStopsAndPlayWhilePlayingDoesNothing) {
    std::string clip = File("stop.mp4");
    ASSERT_TRUE(
        test::MakeMedia(clip, "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p"));
    TPlayLog log;  // outlives the object, whose destructor reports a state
    TZkMFFMPEG media(nullptr);
    log.Attach(media, false);
    auto record = media.OnNewImage;
    int nested = 0;
    media.OnNewImage = [&](TObject* S, TZkMBitmap* I, double P) {
        media.PlayVideo(clip);  // not in the init state: nothing happens
        ++nested;
        record(S, I, P);
        return false;
    };
    media.PlayVideo(clip);
    EXPECT_EQ(log.Frames.size(), 1u);
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(log.States, kPlayed);
}

TEST_F(FFmpegPlay, LavfiGraphNeedsNoFileAndOnlyAudioIsAnError) {
    {
        TPlayLog log;  // outlives the object, whose destructor reports a state
        TZkMFFMPEG media(nullptr);
        media.VideoInputFormatName = "lavfi";
        media.NoDelay = true;
        log.Attach(media, false);
        media.PlayVideo("testsrc=size=64x48:rate=25:duration=0.2");
        EXPECT_EQ(log.Frames.size(), 5u);
        EXPECT_EQ(log.States, kPlayed);
    }
    std::string audio = File("only.m4a");
    ASSERT_TRUE(test::MakeMedia(audio, "-f lavfi -i sine=duration=0.3 -c:a aac"));
    TPlayLog log;  // outlives the object, whose destructor reports a state
    TZkMFFMPEG media(nullptr);
    log.Attach(media, true);
    media.PlayVideo(audio);
    EXPECT_EQ(log.States, kFailed);
    ASSERT_EQ(log.Errors.size(), 1u);
    EXPECT_EQ(log.Errors[0].Code, 2003);
    EXPECT_EQ(log.Errors[0].Text, "Unable to find video stream");
    EXPECT_TRUE(log.Errors[0].Critical);
    EXPECT_EQ(media.ErrCode(), 2003);
}

TEST_F(FFmpegPlay, BadInputGivesErrorsWithCodes) {
    std::string good = File("good.mp4"), truncated = File("truncated.mp4"), noise = File("noise.bin");
    ASSERT_TRUE(
        test::MakeMedia(good, "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p"));
    {
        std::ifstream in(good, std::ios::binary);
        std::vector<char> head(4000);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(truncated, std::ios::binary).write(head.data(), in.gcount());
        std::mt19937 rng(15);
        std::vector<char> bytes(64 * 1024);
        for (char& b : bytes) b = static_cast<char>(rng());
        std::ofstream(noise, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string urls[] = {truncated, noise, File("missing.mp4"),
                                "http://127.0.0.1:" + std::to_string(test::DeadTcpPort()) + "/x.ts"};
    for (const std::string& url : urls) {
        TPlayLog log;  // outlives the object, whose destructor reports a state
        TZkMFFMPEG media(nullptr);
        log.Attach(media, true);
        media.PlayVideo(url);
        EXPECT_EQ(log.States, kFailed) << url;
        ASSERT_FALSE(log.Errors.empty()) << url;
        const test::TLoggedError& e = log.Errors.back();
        EXPECT_TRUE(e.Critical) << url;
        EXPECT_TRUE(e.Code == 2001 || e.Code == 2002 || e.Code == 2003) << url << ": " << e.Code;
        EXPECT_EQ(e.Text, ZkFFmpegErrorText(e.Code));
        EXPECT_EQ(media.ErrCode(), e.Code);
        EXPECT_TRUE(log.Frames.empty());
    }
}

TEST_F(FFmpegPlay, ErrorHandlerMayRaiseButNotLowerCriticality) {
    std::string audio = File("silent.mkv");
    // Video only: asking for audio reports 2037, not critical unless the handler says so.
    ASSERT_TRUE(
        test::MakeMedia(audio, "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.2 -c:v libx264 -pix_fmt yuv420p"));
    for (bool raise : {false, true}) {
        TPlayLog log;  // outlives the object, whose destructor reports a state
        TZkMFFMPEG media(nullptr);
        log.Attach(media, true);
        media.OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string&, bool& Critical) {
            log.Errors.push_back({Code, "", Critical});
            Critical = raise;
        };
        media.PlayVideo(audio);
        ASSERT_FALSE(log.Errors.empty());
        EXPECT_EQ(log.Errors[0].Code, 2037);
        EXPECT_FALSE(log.Errors[0].Critical);
        EXPECT_EQ(log.States, raise ? kFailed : kPlayed);
        EXPECT_EQ(media.ErrCode(), raise ? 2037 : 0);
    }
}

TEST(FFmpegURL, CredentialsAndPortsGoIntoNetworkURLsOnly) {
    ASSERT_TRUE(IsSupportedFFmpeg());
    struct TCase {
        const char* Url;
        const char* User;
        const char* Password;
        const char* Want;
        const char* WantUser;
    };
    const TCase cases[] = {
        {"rtsp://cam.local/live", "admin", "secret", "rtsp://admin:secret@cam.local:8554/live", "admin"},
        {"RTSP://cam.local:1554/live", "admin", "secret", "RTSP://admin:secret@cam.local:1554/live", "admin"},
        {"rtsp://bob:pw@cam.local/live", "admin", "secret", "rtsp://bob:pw@cam.local:8554/live", "bob"},
        {"http://cam.local/video.mjpg", "", "", "http://cam.local:8080/video.mjpg", ""},
        {"rtsp://cam.local/x", "us@er", "p:w/d@", "rtsp://us%40er:p%3Aw%2Fd%40@cam.local:8554/x", "us@er"},
        {"rtsp://us%40er:p%3Aw@cam.local/x", "", "", "rtsp://us%40er:p%3Aw@cam.local:8554/x", "us@er"},
        {"/media/clip@2x.mp4", "admin", "secret", "/media/clip@2x.mp4", "admin"},
        {"testsrc=size=64x48:rate=25", "admin", "secret", "testsrc=size=64x48:rate=25", "admin"},
        {"udp://239.0.0.1:1234", "", "", "udp://239.0.0.1:1234", ""},
    };
    for (const TCase& c : cases) {
        TZkMFFMPEG media(nullptr);
        media.RTSPPort = 8554;
        media.HTTPPort = 8080;
        media.UserName = c.User;
        media.UserPassword = c.Password;
        EXPECT_EQ(media.MakeURL(c.Url), c.Want) << c.Url;
        EXPECT_EQ(media.UserName, c.WantUser) << c.Url;
    }
    TZkMFFMPEG media(nullptr);
    media.RTSPPort = 8554;
    EXPECT_EQ(media.GetPort("rtsp://x/y"), ":8554");
    EXPECT_EQ(media.GetPort("http://x/y"), "");
    media.HTTPPort = 81;
    EXPECT_EQ(media.GetPort("HTTP://x/y"), ":81");
    EXPECT_EQ(media.GetPort("file:///x"), "");
}
