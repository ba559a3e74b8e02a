// The audio player on the virtual output: its settings and their limits; sox-made WAV files
// through the microphone's WAV source and MP3 and AAC clips through a camera sound (a camera
// playing them from ffmpeg's HTTP server), each playing the sample count ffprobe sums; the
// recording to .wav, .mp3 and .m4a against ffprobe's durations, and the WAV file left without
// FFmpeg; the levels it hands its viewers; blocks and WAV files it cannot play refused while
// other streams play on; and the device and a recording closed while blocks arrive.
#include "audio/MZkAudioPlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/MZkMicrophone.h"
#include "audio/MZkWavFile.h"
#include "camera/MZkCamSound.h"
#include "camera/MZkCamera.h"
#include "engines/MZkFFmpeg.h"
#include "platform/winmm/VirtualOutput.h"
#include "support/AudioConsumers.h"
#include "support/CommandOutput.h"
#include "support/InetTestServers.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"
#include "tests/engines/MediaFixtures.h"  // also leaves FFmpeg's own thread hand-overs out of TSan
#include "tests/ipcam/stream/CamStreamTestRig.h"

namespace orbusta {
namespace {

using test::CommandOutput;
using test::PumpUntil;

// The samples of a file's first audio stream as ffprobe counts them frame by frame.
int64_t FFprobeSamples(const std::string& Path) {
    // ffprobe prints one number per decoded audio frame, each on its own line, and these are
    // summed. The unit is samples per channel, the same as FramesPlayed counts, so stereo needs no
    // extra factor.
    std::istringstream lines(
        CommandOutput("ffprobe -v error -select_streams a:0 -show_frames -show_entries "
                      "frame=nb_samples -of csv=p=0 '" +
                      Path + "'"));
    int64_t total = 0;
    // Blank lines are skipped because std::stoll throws on an empty string. With no output at all
    // the total stays 0, which callers reject before comparing.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) total += std::stoll(line);
    return total;
}

// Returns seconds, or -1 when ffprobe prints nothing, so that an unreadable file fails the
// comparison instead of raising from std::stod.
double FFprobeDuration(const std::string& Path) {
    const std::string out = CommandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + Path + "'");
    return out.empty() ? -1 : std::stod(out);
}

// Frames played by the virtual output, over every stream opened since the test began.
uint64_t FramesPlayed() {
    uint64_t frames = 0;
    for (const TVirtualOutputStream& s : TVirtualOutput::Streams()) {
        // Bytes per frame: 16-bit stereo gives 2 * 16 / 8 = 4, 8-bit mono gives 1. A stream whose
        // format yields 0 is skipped, as it would divide by zero.
        const uint32_t frame = uint32_t(s.Channels) * s.BitsPerSample / 8;
        if (frame != 0) frames += s.Samples.size() / frame;
    }
    return frames;
}

// Gives each test an inactive player bound to the virtual output, a folder for its files and a
// list of the errors raised. The virtual output is reached through static calls and outlives a
// single player, so it is cleared on both sides of a test to keep one test's streams out of the
// next one's counts.
class AudioPlayer : public testing::Test {
protected:
    void SetUp() override {
        TVirtualOutput::Clear();
        ASSERT_NE(CommandOutput("command -v sox"), "") << "sox is not installed (scripts/setup.sh installs it)";
        ASSERT_NE(CommandOutput("command -v ffprobe"), "") << "ffprobe is not installed (scripts/setup.sh)";
        player.SetAudioOutputDeviceIndex(VirtualOutputIndex());
        // Reading the index back proves that the virtual output is in the device list, since an
        // index past the last device would have been cut to another value.
        ASSERT_EQ(player.GetAudioOutputDeviceIndex(), VirtualOutputIndex());
        // Blocks may be fed from several threads at once, so errors are collected under the lock.
        player.OnError = [this](TObject*, TZkCamErrorSource, int32_t Code, const std::string& Text, bool&) {
            std::lock_guard lock(FLock);
            FErrors.push_back(std::to_string(Code) + " " + Text);
        };
    }
    void TearDown() override { TVirtualOutput::Clear(); }
    // Returns a copy made under the lock, so a test can walk the list while further errors are
    // being added.
    std::vector<std::string> Errors() {
        std::lock_guard lock(FLock);
        return FErrors;
    }
    // With -n as input sox reads no file: Format describes the output and Effect synthesises its
    // content.
    std::string MakeWav(const std::string& Name, const std::string& Format, const std::string& Effect) {
        const std::string path = folder.Path() + "/" + Name;
        CommandOutput("sox -V1 -n " + Format + " '" + path + "' " + Effect);
        return path;
    }
    // A block of Ms milliseconds of a 16-bit tone.
    static TMemoryStream Tone(int32_t Rate, int32_t Channels, int32_t Ms, int64_t& Phase) {
        // Phase counts frames across calls, so consecutive blocks join into one unbroken sine. At
        // 8000 Hz mono, 100 ms gives 800 frames and 1600 bytes. Every channel of a frame carries
        // the same sample.
        TMemoryStream s;
        const int32_t frames = Rate * Ms / 1000;
        s.SetSize(int64_t(frames) * Channels * 2);
        auto* p = reinterpret_cast<int16_t*>(s.Memory());
        for (int32_t i = 0; i < frames; ++i, ++Phase)
            for (int32_t c = 0; c < Channels; ++c)
                p[i * Channels + c] = int16_t(12000 * std::sin(2 * M_PI * 440.0 * double(Phase) / Rate));
        return s;
    }
    // PlayAudio takes most of its values by reference, so they live in locals here and any change
    // made to them is dropped. The duration follows from the size: 1600 bytes at 8000 Hz mono are
    // 1600 * 1000 / 16000 = 100 ms. The product is 32-bit, which limits a block to about 2.1
    // million bytes.
    void Feed(TMemoryStream& Block, int32_t Rate, int32_t Channels, const TGUID& GUID = {}) {
        int32_t size = int32_t(Block.Size());
        int64_t start = 0;
        uint32_t duration = uint32_t(size * 1000 / (Rate * Channels * 2));
        TZkBitsPerSample bits = zkbps16;
        player.PlayAudio(&Block, size, GUID, 0, start, duration, Rate, bits, Channels, false, false);
    }

    // Declared before the player and therefore destroyed after it, so the folder still exists
    // while the player shuts down.
    test::TTempFolder folder{"orbusta-player-"};
    TZkAudioPlayer player;
    std::mutex FLock;
    std::vector<std::string> FErrors;
};

TEST_F(AudioPlayer, SettingsAndTheirLimits) {
    // A fresh player, because SetUp has already changed the device index of the fixture's one and
    // its defaults would no longer show.
    TZkAudioPlayer p;
    EXPECT_FALSE(p.Active());
    EXPECT_FALSE(p.Mute());
    EXPECT_EQ(p.VolumeMultiplier(), 1.0);
    EXPECT_FALSE(p.NoiseReduction());
    EXPECT_EQ(p.NoiseReductionLevel(), 20);
    EXPECT_EQ(p.Pitch(), 0);
    EXPECT_EQ(p.BufferDuration(), 1000);
    EXPECT_EQ(p.GetAudioOutputDeviceIndex(), -1);
    EXPECT_TRUE(p.UseFFMpeg());
    EXPECT_EQ(p.EncodeBitrate(), 64000);
    EXPECT_EQ(p.EncodeSampleRate(), 8000);
    EXPECT_EQ(p.EncodeChannels(), 1);
    EXPECT_EQ(p.EncodeAudioCodec(), zkacWAV);
    EXPECT_EQ(p.EncodeSampleFormat(), zksf8);
    EXPECT_FALSE(p.Recording());
    // Values out of range are moved to the nearest limit rather than refused: 0 becomes 0.001 and
    // 1e9 becomes 9999.
    p.SetVolumeMultiplier(0);
    EXPECT_EQ(p.VolumeMultiplier(), 0.001);
    p.SetVolumeMultiplier(1e9);
    EXPECT_EQ(p.VolumeMultiplier(), 9999);
    p.SetBufferDuration(0);
    EXPECT_EQ(p.BufferDuration(), 1);
    EXPECT_EQ(p.GetPosition(TGUID{}, 0), -1) << "inactive";
    // An index past the last device is cut to it; a negative one is the default device.
    p.SetAudioOutputDeviceIndex(7);
    EXPECT_EQ(p.GetAudioOutputDeviceIndex(), p.GetAudioOutputDeviceCount() - 1);
    p.SetAudioOutputDeviceIndex(-5);
    EXPECT_EQ(p.GetAudioOutputDeviceIndex(), -1);
    EXPECT_NE(p.GetAudioOutputDeviceList(VirtualOutputIndex()).find("Virtual output"), std::string::npos);
    // A changed index restarts an active player.
    p.SetAudioOutputDeviceIndex(VirtualOutputIndex());
    p.SetActive(true);
    ASSERT_TRUE(p.Active());
    p.SetAudioOutputDeviceIndex(7);
    EXPECT_TRUE(p.Active());
    // Starts at -2, which is neither the default device nor an index, so an id left unwritten
    // fails the check. Index 7 was cut to the last device, and that has to be the virtual output.
    int32_t id = -2;
    EXPECT_TRUE(p.GetAudioDeviceId(id));
    EXPECT_EQ(id, VirtualOutputIndex());
}

TEST_F(AudioPlayer, WavFilesThroughTheMicrophonePlayEverySample) {
    struct Case {
        const char* Name;
        const char* Format;
    };
    // The three formats have frames of 1, 2 and 4 bytes, so a mistake in frame size shows up as a
    // wrong sample count.
    const Case cases[] = {
        {"8-bit mono 8000", "-r 8000 -b 8 -c 1"},
        {"16-bit mono 22050", "-r 22050 -b 16 -c 1"},
        {"16-bit stereo 44100", "-r 44100 -b 16 -c 2"},
    };
    player.SetActive(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The previous file's stream closes, so that the output lists only this one's.
        player.DeleteGUID(TGUID{}, 0);
        TVirtualOutput::Clear();
        const std::string path = MakeWav("tone.wav", c.Format, "synth 0.7 sine 300 gain -n -3");
        // The reference is what ffprobe decodes from the file just made; 0.7 s at 8000 Hz should
        // come to 5600 samples.
        const int64_t expected = FFprobeSamples(path);
        ASSERT_GT(expected, 0);
        TZkMicrophone mic;
        mic.SetSourceType(zksstWav);
        mic.SetWavFileName(path);
        mic.SetBufferDuration(200);
        mic.SetAudioOutput(&player);
        // Activated last, once source, file, buffer length and output are set, so that playing
        // starts with all of them in place.
        mic.SetActive(true);
        ASSERT_TRUE(PumpUntil([&] { return int64_t(FramesPlayed()) >= expected; }, 10000))
            << "played " << FramesPlayed() << " of " << expected;
        // The wait above ends as soon as the count is reached, so equality is checked separately:
        // it fails if padding or a repeated block has been played on top.
        EXPECT_EQ(int64_t(FramesPlayed()), expected);
        mic.SetActive(false);
        EXPECT_EQ(TVirtualOutput::Streams().size(), 1u) << "one device for the file";
    }
    EXPECT_TRUE(Errors().empty());
}

// MP3 and AAC clips (with a video track) served by ffmpeg over HTTP, played by a camera whose
// sound plays through the player.
TEST_F(AudioPlayer, Mp3AndAacThroughACameraSoundPlayEverySample) {
    ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error;
    struct Case {
        const char* Name;
        const char* Codec;
    };
    player.SetActive(true);
    for (const Case& c : {Case{"mp3", "libmp3lame"}, Case{"aac", "aac"}}) {
        SCOPED_TRACE(c.Name);
        TVirtualOutput::Clear();
        const std::string clip = folder.Path() + "/clip-" + c.Name + ".ts";
        ASSERT_TRUE(test::MakeMedia(clip, std::string("-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi "
                                                      "-i sine=frequency=440:sample_rate=44100:duration=2 -c:v "
                                                      "libx264 -pix_fmt yuv420p -c:a ") +
                                              c.Codec + " -ac 1"));
        // Counted from the encoded clip, not computed as 2 * 44100 = 88200: MP3 and AAC code whole
        // frames of 1152 and 1024 samples, so the decoded total need not be that number.
        const int64_t expected = FFprobeSamples(clip);
        ASSERT_GT(expected, 0);
        const int port = test::PickFreePort();
        test::ChildProcess server;
        // Stream copy keeps the coded audio frames as they are, so the count taken from the clip
        // also holds for what is served. -re sends at playing speed, and -listen 1 turns ffmpeg
        // into the HTTP server.
        ASSERT_TRUE(server.Start({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f",
                                  "mpegts", "-listen", "1", "http://127.0.0.1:" + std::to_string(port) + "/clip.ts"},
                                 true));
        // The port must be open before the camera connects, as a refused connection would leave
        // nothing to play.
        ASSERT_TRUE(PumpUntil([&] { return camtest::IsListening(port); }, 10000)) << "ffmpeg did not listen";
        camtest::TCamStreamRig rig(true);
        rig.Camera->SetVideoFormat(zkvfH264);
        rig.Camera->FFMpegProperty()->SetAudio(true);
        TZkCamSound sound;
        // The sound is connected to both the player and the camera before playing starts; a first
        // block with nowhere to go would leave the count short.
        sound.SetAudioOutput(&player);
        sound.SetCamera(rig.Camera.get());
        rig.Play("http://127.0.0.1:" + std::to_string(port) + "/clip.ts");
        // Two waits in sequence: the end of the clip at the camera does not mean that the output
        // has taken the last samples, so the played count gets its own time limit.
        ASSERT_TRUE(PumpUntil([&] { return rig.Ends.load() > 0; }, 20000)) << "the clip never ended";
        ASSERT_TRUE(PumpUntil([&] { return int64_t(FramesPlayed()) >= expected; }, 10000))
            << "played " << FramesPlayed() << " of " << expected;
        EXPECT_EQ(int64_t(FramesPlayed()), expected);
        EXPECT_GT(rig.FramesOf(160, 120), 0u) << "no video reached the camera";
        sound.SetCamera(nullptr);
    }
}

TEST_F(AudioPlayer, RecordingsLastAsLongAsWhatWasFed) {
    ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error;
    struct Case {
        const char* File;
        TZkAudioCodec Codec;
        TZkSampleFormat Format;
        int32_t Rate;
        int32_t Channels;
    };
    // The tone is fed as 16-bit mono at 16000 Hz and no case records at that rate, so every
    // recording has to be resampled. The AAC case also goes from one channel to two. None of this
    // may change the duration.
    const Case cases[] = {
        {"rec.wav", zkacWAV, zksf16, 8000, 1},
        {"rec.mp3", zkacMP3, zksfFloat, 22050, 1},
        {"rec.m4a", zkacAAC, zksfFloat, 44100, 2},
    };
    constexpr int32_t kBlockMs = 100, kBlocks = 15;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        const std::string path = folder.Path() + "/" + c.File;
        // All settings come before SetRecording, because changing an encoding setting during a
        // recording ends it.
        player.SetOutputFileName(path);
        player.SetEncodeAudioCodec(c.Codec);
        player.SetEncodeSampleFormat(c.Format);
        player.SetEncodeSampleRate(c.Rate);
        player.SetEncodeChannels(c.Channels);
        player.SetRecording(true);
        ASSERT_TRUE(player.IsRecording()) << (Errors().empty() ? "" : Errors().back());
        int64_t phase = 0;
        for (int i = 0; i < kBlocks; ++i) {
            TMemoryStream block = Tone(16000, 1, kBlockMs, phase);
            Feed(block, 16000, 1);
        }
        // The handler refers to this round's counter, so it has to be replaced, as each round and
        // the code after the loop do, before another recording is stopped.
        int stops = 0;
        player.OnStopRecording = [&](TObject*) { ++stops; };
        // The file has to be finished before ffprobe reads it; an .m4a, for one, gets its index
        // when it is closed.
        player.Stop();
        EXPECT_EQ(stops, 1);
        EXPECT_FALSE(player.Recording());
        const double seconds = FFprobeDuration(path);
        // 15 blocks of 100 ms make 1.5 s. The tolerance of one block, 0.1 s, leaves room for
        // encoders that pad to whole frames.
        EXPECT_NEAR(seconds, kBlocks * kBlockMs / 1000.0, kBlockMs / 1000.0) << "ffprobe's duration";
    }
    EXPECT_TRUE(Errors().empty()) << Errors().front();

    // A changed encoding setting ends a running recording, as Stop does.
    int stops = 0;
    player.OnStopRecording = [&](TObject*) { ++stops; };
    player.SetOutputFileName(folder.Path() + "/changed.wav");
    player.SetEncodeAudioCodec(zkacWAV);
    player.SetRecording(true);
    ASSERT_TRUE(player.IsRecording());
    // A real change, as the bitrate was still at its default of 64000.
    player.SetEncodeBitrate(32000);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(player.Recording());
    EXPECT_FALSE(player.IsRecording());

    // More channels than this FFmpeg generation lays out: the property itself is lowered when
    // the recording starts, and stays so.
    player.SetEncodeChannels(12);
    player.SetRecording(true);
    EXPECT_EQ(player.EncodeChannels(), 8);
    player.Stop();
    EXPECT_EQ(player.EncodeChannels(), 8);
}

TEST_F(AudioPlayer, SampleRateListIsTheEncodersOwn) {
    ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error;
    // The MP3 encoder states its rates in FFmpeg's help text; the list holds exactly those.
    const std::string help = CommandOutput("ffmpeg -hide_banner -h encoder=libmp3lame");
    const size_t at = help.find("Supported sample rates:");
    ASSERT_NE(at, std::string::npos) << help;
    // 23 is the length of the label searched for, so the substring runs from just behind the colon
    // to the end of that line, and the stream splits it at blanks.
    std::istringstream rates(help.substr(at + 23, help.find('\n', at) - at - 23));
    std::vector<std::string> expected;
    for (std::string r; rates >> r;) expected.push_back(r);
    ASSERT_FALSE(expected.empty());

    player.SetEncodeAudioCodec(zkacMP3);
    player.SetEncodeSampleFormat(zksfFloat);
    TStringList list;
    // An entry from before the call must be gone afterwards, which shows that the list is replaced
    // and not appended to.
    list.Add("stale");
    player.GetSampleRateList(list);
    std::vector<std::string> got;
    for (int i = 0; i < list.Count(); ++i) got.push_back(list.Strings(i));
    EXPECT_EQ(got, expected);
}

TEST_F(AudioPlayer, WithoutAnEngineARecordingLeavesAValidEmptyWav) {
    player.SetUseFFMpeg(false);
    struct Case {
        TZkSampleFormat Format;
        int32_t Channels;
        bool HeaderWritten;
    };
    // The first two cases can be stated in the header; 32-bit samples and six channels are each
    // refused, tried one at a time with the other value acceptable.
    for (const Case& c :
         {Case{zksf16, 2, true}, Case{zksf8, 1, true}, Case{zksf32, 1, false}, Case{zksf16, 6, false}}) {
        SCOPED_TRACE(testing::Message() << int(c.Format) << " " << c.Channels);
        const std::string path = folder.Path() + "/empty.wav";
        // All cases share one path, so the file is removed first; otherwise a header left by the
        // previous case could pass for this one's.
        std::remove(path.c_str());
        player.SetOutputFileName(path);
        player.SetEncodeSampleFormat(c.Format);
        player.SetEncodeChannels(c.Channels);
        // Errors accumulate over the cases, so each compares against the count before it instead
        // of expecting an empty list.
        const size_t errorsBefore = Errors().size();
        EXPECT_NO_THROW(player.SetRecording(true));
        EXPECT_FALSE(player.Recording()) << "without an engine a recording falls back at once";
        std::ifstream f(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        if (c.HeaderWritten) {
            // 44 bytes are a bare PCM header: 12 for RIFF and WAVE, 24 for the format chunk and 8
            // for the data chunk's own header, with no samples after it.
            ASSERT_EQ(bytes.size(), 44u);
            EXPECT_EQ(CommandOutput("soxi -s '" + path + "'"), "0\n");
            EXPECT_EQ(Errors().size(), errorsBefore);
        } else {
            // A format a WAV header cannot state is reported, not raised.
            EXPECT_EQ(Errors().size(), errorsBefore + 1);
        }
    }
}

TEST_F(AudioPlayer, MuteVolumeAndTheLevelsItsViewersSee) {
    player.SetActive(true);
    test::TTestLevelViewer viewer;
    player.RegisterAudioViewer(&viewer);
    int events = 0;
    player.OnGetAudio = [&](TObject*, TMemoryStream*, int32_t&, uint16_t, int64_t&, uint32_t&, int32_t&,
                            TZkBitsPerSample&, int32_t&, bool) { ++events; };
    int64_t phase = 0;
    player.SetMute(true);
    TMemoryStream block = Tone(8000, 1, 100, phase);
    Feed(block, 8000, 1);
    EXPECT_EQ(events, 1) << "a muted player still fires OnGetAudio";
    EXPECT_TRUE(viewer.Levels().empty());
    EXPECT_TRUE(TVirtualOutput::Streams().empty()) << "a muted player plays nothing";
    player.SetMute(false);
    // 0.5 leaves the samples as they are; the level is that of the tone's peak 12000.
    player.SetVolumeMultiplier(0.5);
    TMemoryStream again = Tone(8000, 1, 100, phase);
    // Copied before the call because the player gets a pointer to the stream itself and could
    // scale the samples in place.
    const std::vector<uint8_t> sent(again.Memory(), again.Memory() + again.Size());
    Feed(again, 8000, 1);
    EXPECT_EQ(std::vector<uint8_t>(again.Memory(), again.Memory() + again.Size()), sent);
    ASSERT_EQ(viewer.Levels().size(), 1u);
    // The level is the high byte of the peak, offset by 128: 12000 >> 8 is 46, so 174 is expected.
    // The muted block left no level, hence exactly one entry.
    EXPECT_EQ(viewer.Levels()[0], 128 + (12000 >> 8));
    // The viewer is a local and goes before the fixture's player does, so it is removed here to
    // leave no dangling pointer in the registry.
    player.UnRegisterAudioViewer(&viewer);
}

TEST_F(AudioPlayer, BlocksItCannotPlayAreRefusedWhileOthersPlayOn) {
    player.SetActive(true);
    int64_t phase = 0;
    // Two senders make two separate streams, so refusing the blocks of one must leave the other's
    // device alone.
    const TGUID good{1, 0, 0, {0}}, bad{2, 0, 0, {0}};
    TMemoryStream first = Tone(8000, 1, 200, phase);
    Feed(first, 8000, 1, good);
    // The good stream's device must be open before the refusals start, since each case then
    // expects exactly one stream.
    ASSERT_TRUE(PumpUntil([] { return TVirtualOutput::OpenCount() == 1; }));
    struct Case {
        const char* Name;
        int32_t Rate, Channels, Bits, Size;  // Size -1: the whole block
    };
    // The block holds 1600 bytes. 301 is no whole number of 2-byte frames, and 1 << 20 reaches far
    // beyond the block's end.
    const Case cases[] = {
        {"rate 0", 0, 1, 16, -1},       {"no channels", 8000, 0, 16, -1},          {"24 bits", 8000, 1, 24, -1},
        {"odd size", 8000, 1, 16, 301}, {"past the stream", 8000, 1, 16, 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t errorsBefore = Errors().size();
        TMemoryStream block = Tone(8000, 1, 100, phase);
        int32_t size = c.Size < 0 ? int32_t(block.Size()) : c.Size;
        int64_t start = 0;
        uint32_t duration = 100;
        int32_t rate = c.Rate, channels = c.Channels;
        // 16 and 8 map to their enumerators; the 24-bit case passes the raw value 7, which has to
        // be refused.
        auto bits = static_cast<TZkBitsPerSample>(c.Bits == 16 ? zkbps16 : c.Bits == 8 ? zkbps8 : 7);
        EXPECT_NO_THROW(player.PlayAudio(&block, size, bad, 0, start, duration, rate, bits, channels, false, false));
        ASSERT_EQ(Errors().size(), errorsBefore + 1);
        EXPECT_NE(Errors().back().find("cannot be played"), std::string::npos) << Errors().back();
        EXPECT_EQ(TVirtualOutput::Streams().size(), 1u) << "a device was opened for a refused block";
    }
    // The good stream plays on.
    TMemoryStream second = Tone(8000, 1, 200, phase);
    Feed(second, 8000, 1, good);
    // Two good blocks of 200 ms at 8000 Hz are 1600 frames each, so 3200 shows that both were
    // played around the refusals.
    ASSERT_TRUE(PumpUntil([] { return FramesPlayed() >= 3200; }, 5000)) << FramesPlayed();
    EXPECT_EQ(TVirtualOutput::Streams().size(), 1u);
}

TEST_F(AudioPlayer, BadWavFilesAreRefusedWhileAnotherPlaysOn) {
    player.SetActive(true);
    const std::string goodPath = MakeWav("good.wav", "-r 8000 -b 16 -c 1", "synth 0.6 sine 300 gain -n -3");
    // Writes a copy of the good file with some bytes overwritten from offset At. The length stays
    // the same, so At plus the number of bytes must lie within the file.
    auto withBytes = [&](const std::string& Name, size_t At, std::vector<uint8_t> Bytes) {
        std::ifstream in(goodPath, std::ios::binary);
        std::vector<char> all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::copy(Bytes.begin(), Bytes.end(), all.begin() + long(At));
        const std::string path = folder.Path() + "/" + Name;
        std::ofstream(path, std::ios::binary).write(all.data(), long(all.size()));
        return path;
    };
    // In this header the channel count is at offset 22 and the data length at 40, both
    // little-endian. 00 00 10 00 therefore claims 1048576 bytes, while 0.6 s of 16-bit mono at
    // 8000 Hz has 9600.
    const std::string bad[] = {
        withBytes("lying.wav", 40, {0x00, 0x00, 0x10, 0x00}),  // a data length past the file's end
        withBytes("nochannels.wav", 22, {0x00, 0x00}),         // zero channels
        withBytes("huge.wav", 40, {0xFF, 0xFF, 0xFF, 0xFF}),   // a 4 GiB chunk size
    };
    TZkMicrophone good;
    good.SetSourceType(zksstWav);
    good.SetWavFileName(goodPath);
    good.SetBufferDuration(100);
    good.SetAudioOutput(&player);
    // Started before the bad files, so that they are refused while this one still has audio to
    // deliver.
    good.SetActive(true);
    for (const std::string& path : bad) {
        SCOPED_TRACE(path);
        TZkMicrophone mic;
        std::string error;
        mic.OnError = [&](TObject*, const std::string& Text) { error = Text; };
        mic.SetSourceType(zksstWav);
        mic.SetWavFileName(path);
        mic.SetAudioOutput(&player);
        mic.SetActive(true);
        // The error may arrive after SetActive has returned, so the main loop is pumped until it
        // does.
        ASSERT_TRUE(PumpUntil([&] { return !error.empty(); }, 5000)) << "no error for a bad file";
        EXPECT_NE(error.find("WAV file not played"), std::string::npos) << error;
        // At most one, not exactly one: the good file's stream may not be open yet when the first
        // bad file is refused.
        EXPECT_LE(TVirtualOutput::Streams().size(), 1u) << "a device was opened for a bad file";
    }
    // 0.6 s at 8000 Hz are 4800 frames, the whole of the good file.
    ASSERT_TRUE(PumpUntil([] { return FramesPlayed() >= 4800; }, 5000)) << "the good file stopped: " << FramesPlayed();
}

// Closing the device and ending recordings while blocks arrive on other threads: no block
// finds a freed device or encoder (ASan and TSan watch), nothing raises.
TEST_F(AudioPlayer, DeviceAndRecordingClosedWhileBlocksArrive) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    for (int t = 0; t < 3; ++t)
        feeders.emplace_back([&, t] {
            int64_t phase = 0;
            // Each thread sends under its own GUID, numbered from 1, so three streams are being
            // opened, fed and closed side by side.
            const TGUID guid{uint32_t(t + 1), 0, 0, {0}};
            // The upper bound ends the thread even if the stop flag is never set.
            for (int i = 0; !stop.load() && i < 20000; ++i) {
                TMemoryStream block = Tone(8000, 1, 20, phase);
                Feed(block, 8000, 1, guid);
            }
        });
    const bool engine = IsSupportedFFmpeg();
    for (int round = 0; round < 20; ++round) {
        // Even rounds open the device and odd ones close it, while a recording is requested in
        // every round if the engine is there, so Stop is met both with and without an active
        // output.
        player.SetActive(round % 2 == 0);
        if (engine) {
            // Three names are used in turn, so later rounds record over files that earlier ones
            // have closed.
            player.SetOutputFileName(folder.Path() + "/race" + std::to_string(round % 3) + ".wav");
            player.SetRecording(true);
        }
        // The condition is never true, so this just runs the main loop for 5 ms, giving the
        // feeders time to send blocks into the current state.
        PumpUntil([] { return false; }, 5);
        player.Stop();
    }
    stop.store(true);
    // All feeders are joined before the final deactivation, so no late block can affect the device
    // count checked last.
    for (std::thread& f : feeders) f.join();
    player.SetActive(false);
    EXPECT_EQ(TVirtualOutput::OpenCount(), 0u);
}

}  // namespace
}  // namespace orbusta
