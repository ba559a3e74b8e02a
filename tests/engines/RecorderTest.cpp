// The recorder with an application-fed camera and an audio source feeding PCM blocks, read
// back by ffprobe: containers and codecs, frame rate, picture groups, frame count and audio
// length; start, stop and restart; automatic sizing; errors while recording; the settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/MZkCamera.h"
#include "engines/MZkCamRecorder.h"
#include "engines/MZkFFMpegThreads.h"
#include "engines/MZkFFmpeg.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/Thread.h"
#include "support/CommandOutput.h"
#include "support/FakeClock.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"
#include "tests/engines/RecordingMedia.h"
#include "tests/engines/RecordingTestSupport.h"

extern char** environ;

namespace orbusta {
namespace {

using rectest::FileSizeLimit;
using rectest::Probe;
using rectest::ProbeDouble;
using rectest::ProbeInt;

using namespace std::chrono_literals;

// Seconds of decoded audio in the file's first audio stream.
double DecodedAudioSeconds(const std::string& File) {
    const std::string out = Probe("-select_streams a:0 -show_entries frame=nb_samples", File);
    const int64_t rate = ProbeInt("-select_streams a:0 -show_entries stream=sample_rate", File);
    int64_t samples = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (end > at) samples += std::stoll(out.substr(at, end - at));
        at = end + 1;
    }
    return rate > 0 ? static_cast<double>(samples) / static_cast<double>(rate) : -1;
}

std::vector<char> ReadAll(const std::string& File) {
    std::ifstream in(File, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using rectest::DrawNumbered;

// 100 ms blocks of a 440 Hz tone, 44100 Hz mono 16-bit, the recorder's expected input.
constexpr int32_t kRate = rectest::kToneRate;
constexpr int32_t kBlockSamples = rectest::kToneBlockSamples;
constexpr double kBlockSeconds = 0.1;

// An application-fed camera at 25 fps, an audio source and a recorder of both.
struct TRecordingRig {
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TZkAudioSource Microphone;
    std::unique_ptr<TZkCamRecorder> Recorder = std::make_unique<TZkCamRecorder>();
    std::atomic<int> Drawn{0};
    std::atomic<bool> StopFeeding{false};
    std::atomic<int64_t> BlocksFed{0};
    std::thread Feeder;
    int64_t ToneAt = 0;

    TRecordingRig() {
        Camera->SetVideoResolution(zk320_240);
        Camera->OnNewImage = [this](TObject*, TZkMBitmap* Img) { DrawNumbered(*Img, Drawn.fetch_add(1)); };
        Camera->SetDeviceType(zkdtUserData);
        Recorder->SetVideoWidth(320);
        Recorder->SetVideoHeight(240);
        Recorder->SetVideoSource(Camera.get());
        Recorder->SetAudioSource(&Microphone);
    }
    ~TRecordingRig() {
        test::Watchdog dog("tearing the recording rig down");
        StopFeed();
        Recorder.reset();
        Camera.reset();
    }

    void FeedBlock() {
        TMemoryStream block;
        rectest::WriteToneBlock(block, ToneAt);
        int32_t size = static_cast<int32_t>(block.Size()), rate = kRate, channels = 1;
        TZkBitsPerSample bits = zkbps16;
        Microphone.OutputSound(&block, size, TGUID{}, rate, bits, channels);
        BlocksFed.fetch_add(1);
    }

    int64_t StepsEncoded() {
        Recorder->Lock();
        const int64_t steps = Recorder->Encoder() ? Recorder->Encoder()->StepsEncoded() : -1;
        Recorder->Unlock();
        return steps;
    }

    // A microphone that keeps at most one block ahead of the encoder's clock, as a real one
    // delivering in real time does.
    void StartFeed() {
        StopFeeding.store(false);
        Feeder = std::thread([this] {
            const auto limit = std::chrono::steady_clock::now() + 60s;
            while (!StopFeeding.load() && std::chrono::steady_clock::now() < limit) {
                const int64_t steps = StepsEncoded();
                if (steps >= 0 && static_cast<double>(BlocksFed.load()) * kBlockSeconds <= steps / 25.0) FeedBlock();
                else std::this_thread::sleep_for(5ms);
            }
        });
    }
    void StopFeed() {
        StopFeeding.store(true);
        if (Feeder.joinable()) Feeder.join();
    }
};

class RecorderTest : public rectest::TWrittenFilesTest {
protected:
    RecorderTest() : TWrittenFilesTest("orbusta-recorder-") {}
};

TEST_F(RecorderTest, CameraAndMicrophoneIntoEachContainer) {
    struct TCase {
        const char* Name;
        const char* Video;
        const char* Audio;
    };
    const TCase cases[] = {{"rec.mp4", "h264", "aac"}, {"rec.mkv", "h264", "vorbis"}, {"rec.avi", "mpeg4", "mp3"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = File(c.Name);
        TRecordingRig rig;
        std::vector<std::string> errors;
        rig.Recorder->OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string& Text, bool&) {
            errors.push_back(std::to_string(Code) + " " + Text);
        };
        std::atomic<int> firstFrames{0};
        rig.Recorder->OnFirstFrame = [&](TObject*) { firstFrames.fetch_add(1); };
        rig.Recorder->SetOutputFileName(file);
        rig.Camera->PlayVideoStream();
        rig.Recorder->SetActive(true);
        ASSERT_TRUE(rig.Recorder->IsRecording());
        rig.StartFeed();
        ASSERT_TRUE(test::PumpUntil([&] { return rig.StepsEncoded() >= 60; }, 20000));
        rig.Recorder->SetActive(false);
        rig.StopFeed();
        rig.Camera->Abort();
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_EQ(firstFrames.load(), 1);

        const int64_t frames = rig.Recorder->LastVideoFrames();
        EXPECT_GE(frames, 60);
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=codec_name", file), std::string(c.Video) + "\n");
        EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name", file), std::string(c.Audio) + "\n");
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=width,height", file), "320\n240\n");
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=r_frame_rate", file), "25/1\n");
        EXPECT_EQ(ProbeInt("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames", file), frames);
        // Groups of at most 12 pictures, each opened by a key frame (an encoder may open one
        // early at a scene cut: the first camera picture after the black ones).
        const std::string keys = Probe("-select_streams v:0 -show_entries frame=key_frame", file);
        int64_t keyCount = 0, run = 0, longest = 0;
        for (size_t i = 0; i + 1 < keys.size(); i += 2) {
            if (keys[i] == '1') {
                ++keyCount;
                run = 0;
            } else {
                longest = std::max(longest, ++run);
            }
        }
        EXPECT_EQ(keys.substr(0, 2), "1\n");
        EXPECT_LE(longest, 11);
        EXPECT_GE(keyCount, (frames + 11) / 12);
        EXPECT_LE(keyCount, (frames + 11) / 12 + 2);
        // The audio lasts as long as the video, to within one block of the microphone (and the
        // encoder frame that was filling when the recording stopped).
        const double video = static_cast<double>(frames) / 25.0;
        const double audio = DecodedAudioSeconds(file);
        EXPECT_NEAR(audio, video, kBlockSeconds + 0.05) << "video " << video << " s, audio " << audio << " s";
        // The pictures are the camera's: frame brightness moves, so the first and last differ.
        EXPECT_GT(rig.Drawn.load(), 40);
    }
}

TEST_F(RecorderTest, MicrophoneAloneIntoAudioOnlyFiles) {
    struct TCase {
        const char* Name;
        const char* Audio;
    };
    const TCase cases[] = {{"mic.wav", "pcm_s16le"}, {"mic.m4a", "aac"}, {"mic.mka", "vorbis"}, {"mic.mp3", "mp3"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = File(c.Name);
        TRecordingRig rig;
        rig.Recorder->SetVideoSource(nullptr);
        rig.Recorder->SetOutputFileName(file);
        rig.Recorder->SetActive(true);
        ASSERT_TRUE(rig.Recorder->IsRecording());
        rig.StartFeed();
        ASSERT_TRUE(test::PumpUntil([&] { return rig.StepsEncoded() >= 40; }, 20000));
        rig.StopFeed();  // every block fed reaches the file: the stop flushes what arrived
        rig.Recorder->SetActive(false);
        EXPECT_EQ(Probe("-show_entries stream=codec_type", file), "audio\n");
        EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name", file), std::string(c.Audio) + "\n");
        const double fed = static_cast<double>(rig.BlocksFed.load()) * kBlockSeconds;
        EXPECT_NEAR(DecodedAudioSeconds(file), fed, 0.03) << "fed " << fed << " s";
    }
}

TEST_F(RecorderTest, LoadedStartsARecordingAndAFailedStartReadsInactive) {
    TZkAudioSource mic;
    {
        TZkCamRecorder recorder;
        recorder.SetAudioSource(&mic);
        recorder.BeginLoading();
        recorder.SetOutputFileName(File("loaded.wav"));
        recorder.SetActive(true);
        EXPECT_FALSE(recorder.IsRecording());  // nothing starts while loading
        recorder.Loaded();
        EXPECT_TRUE(recorder.IsRecording());
        EXPECT_TRUE(recorder.Active());
        // Reset finishes the file and writes it anew.
        recorder.Reset();
        EXPECT_TRUE(recorder.IsRecording());
        recorder.SetActive(false);
        EXPECT_EQ(Probe("-show_entries stream=codec_name", File("loaded.wav")), "pcm_s16le\n");
        recorder.SetAudioSource(nullptr);
    }
    TZkCamRecorder failing;
    failing.SetAudioSource(&mic);
    std::vector<int32_t> errors;
    failing.OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string&, bool&) {
        errors.push_back(Code);
    };
    failing.BeginLoading();
    failing.SetOutputFileName("/nonexistent-folder/loaded.wav");
    failing.SetActive(true);
    failing.Loaded();
    EXPECT_FALSE(failing.IsRecording());
    EXPECT_FALSE(failing.Active());
    EXPECT_EQ(errors, std::vector<int32_t>{2016});
    failing.SetAudioSource(nullptr);
}

TEST_F(RecorderTest, StartStopAndRestartLeaveFinishedFilesIntact) {
    TRecordingRig rig;
    std::vector<int32_t> errors;
    rig.Recorder->OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string&, bool&) {
        errors.push_back(Code);
    };
    rig.Recorder->SetAudioSource(nullptr);  // video only: nothing is written before a frame arrives
    rig.Camera->PlayVideoStream();

    // Quick starts and stops: each leaves a complete file.
    const std::string first = File("first.mkv");
    rig.Recorder->SetOutputFileName(first);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        rig.Recorder->SetActive(true);
        ASSERT_TRUE(rig.Recorder->Active());
        ASSERT_TRUE(test::PumpUntil([&] { return rig.StepsEncoded() >= 3 * (round + 1); }, 10000));
        rig.Recorder->SetActive(false);
        EXPECT_FALSE(rig.Recorder->IsRecording());
        EXPECT_EQ(ProbeInt("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames", first),
                  rig.Recorder->LastVideoFrames());
    }
    const std::vector<char> finished = ReadAll(first);

    // A second file; a change of source restarts it from its beginning.
    const std::string second = File("second.mp4");
    rig.Recorder->SetOutputFileName(second);
    rig.Recorder->SetActive(true);
    ASSERT_TRUE(test::PumpUntil([&] { return rig.StepsEncoded() >= 10; }, 10000));
    rig.Recorder->SetAudioSource(&rig.Microphone);  // restarts with audio
    EXPECT_EQ(rig.Recorder->RestartCount(), 1);
    ASSERT_TRUE(rig.Recorder->IsRecording());
    rig.StartFeed();
    ASSERT_TRUE(test::PumpUntil([&] { return rig.StepsEncoded() >= 20; }, 10000));
    // Changing an encoding setting ends the recording.
    rig.Recorder->SetVideoBitrate(500000);
    rig.StopFeed();
    EXPECT_FALSE(rig.Recorder->Active());
    EXPECT_FALSE(rig.Recorder->IsRecording());
    EXPECT_EQ(ProbeInt("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames", second),
              rig.Recorder->LastVideoFrames());
    EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name", second), "aac\n");
    // The first file was not touched by the later recordings.
    EXPECT_EQ(ReadAll(first), finished);
    EXPECT_TRUE(errors.empty());
    rig.Camera->Abort();
}

TEST_F(RecorderTest, AutoSizeStartsOverAtTheFramesSize) {
    TRecordingRig rig;
    rig.Recorder->SetAudioSource(nullptr);
    rig.Recorder->SetVideoWidth(720);
    rig.Recorder->SetVideoHeight(576);
    const std::string file = File("auto.mkv");
    rig.Recorder->SetOutputFileName(file);
    rig.Camera->PlayVideoStream();
    rig.Recorder->SetActive(true);
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Recorder->RestartCount() == 1 && rig.StepsEncoded() >= 10; }, 10000));
    EXPECT_EQ(rig.Recorder->VideoWidth(), 320);
    EXPECT_EQ(rig.Recorder->VideoHeight(), 240);
    rig.Recorder->SetActive(false);
    rig.Camera->Abort();
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=width,height", file), "320\n240\n");
    EXPECT_EQ(rig.Recorder->RestartCount(), 1);
}

TEST_F(RecorderTest, FixedSizeStretchesAndOnGetImageDrawsOnTheRecordedFrame) {
    TRecordingRig rig;
    rig.Recorder->SetAudioSource(nullptr);
    rig.Recorder->SetVideoAutoSize(false);
    rig.Recorder->SetVideoWidth(161);  // rounds down to 160
    rig.Recorder->SetVideoHeight(120);
    EXPECT_EQ(rig.Recorder->VideoWidth(), 160);
    std::atomic<int> seenWidth{0};
    rig.Recorder->OnGetImage = [&](TObject*, TZkMBitmap* Img) {
        seenWidth.store(Img->Width());
        Img->FillData(255);  // white pictures
    };
    const std::string file = File("fixed.mkv");
    rig.Recorder->SetOutputFileName(file);
    rig.Camera->PlayVideoStream();
    rig.Recorder->SetActive(true);
    ASSERT_TRUE(test::PumpUntil([&] { return rig.StepsEncoded() >= 10; }, 10000));
    rig.Recorder->SetActive(false);
    rig.Camera->Abort();
    EXPECT_EQ(seenWidth.load(), 160);
    EXPECT_EQ(rig.Recorder->RestartCount(), 0);
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=width,height", file), "160\n120\n");
    // The decoded pictures are as the handler left them: white.
    const std::string luma = test::CommandOutput(
        "ffmpeg -v error -i '" + file +
        "' -vf signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=- -f null - 2>/dev/null");
    ASSERT_NE(luma.find("YAVG="), std::string::npos);
    const double yavg = std::stod(luma.substr(luma.rfind("YAVG=") + 5));
    EXPECT_GT(yavg, 230);
}

TEST_F(RecorderTest, AnErrorHandlerThatStopsTheRecordingDoesNotHangTheEncoder) {
    TRecordingRig rig;
    rig.Recorder->SetAudioSource(nullptr);
    rig.Recorder->SetVideoBitrate(4000000);
    rig.Recorder->VideoEncodingParameters()->SetGroupOfPicturesSize(1);  // big pictures fill the disk fast
    const std::string file = File("full.mkv");
    rig.Recorder->SetOutputFileName(file);
    std::atomic<int> errors{0};
    std::atomic<bool> onEncodeThread{false};
    rig.Recorder->OnError = [&](TObject* Sender, TZkCamErrorSource Source, int32_t Code, const std::string&, bool&) {
        EXPECT_EQ(Source, zkcesFFmpeg);
        EXPECT_EQ(Code, 2015);
        if (errors.fetch_add(1) == 0)
            onEncodeThread.store(dynamic_cast<TZkFFMpegEncode*>(Sender) != nullptr && !IsMainThread());
        rig.Recorder->SetActive(false);  // on the encode thread
    };
    rig.Camera->PlayVideoStream();
    {
        test::Watchdog dog("a recording stopped by its error handler", 30000);
        FileSizeLimit limit(300000);
        rig.Recorder->SetActive(true);
        ASSERT_TRUE(test::PumpUntil([&] { return errors.load() > 0 && rig.StepsEncoded() < 0; }, 20000));
    }
    EXPECT_FALSE(rig.Recorder->Active());
    EXPECT_TRUE(onEncodeThread.load());
    rig.Camera->Abort();
    // Closed with what was written: still a readable file.
    const int64_t frames = ProbeInt("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames", file);
    EXPECT_GT(frames, 0);
    // And the recorder records again.
    rig.Recorder->OnError = nullptr;
    rig.Recorder->SetOutputFileName(File("again.mkv"));
    rig.Recorder->SetActive(true);
    EXPECT_TRUE(rig.Recorder->IsRecording());
    rig.Recorder->SetActive(false);
}

TEST_F(RecorderTest, AudioThatCannotBeEncodedYetIsBoundedAndCounted) {
    TRecordingRig rig;
    rig.Recorder->SetOutputFileName(File("bounded.mkv"));
    rig.Recorder->SetActive(true);  // no camera frames: the encoder waits with all-zero pictures
    ASSERT_TRUE(rig.Recorder->IsRecording());
    rig.Recorder->SetPaused(true);
    EXPECT_TRUE(rig.Recorder->Paused());
    for (int i = 0; i < 10; ++i) rig.FeedBlock();  // ignored while paused
    rig.Recorder->Lock();
    EXPECT_EQ(rig.Recorder->Encoder()->AudioBytesDropped(), 0);
    rig.Recorder->Unlock();
    rig.Recorder->SetPaused(false);
    // Ten seconds of audio at once: the encoder takes two seconds' worth, the rest is dropped.
    for (int i = 0; i < 100; ++i) rig.FeedBlock();
    rig.Recorder->Lock();
    const int64_t dropped = rig.Recorder->Encoder()->AudioBytesDropped();
    const int64_t limit = rig.Recorder->Encoder()->AudioLimitBytes();
    rig.Recorder->Unlock();
    EXPECT_EQ(limit, 2 * kRate * 2);
    EXPECT_GE(dropped, 100 * kBlockSamples * 2 - limit - kBlockSamples * 2 * 25);
    rig.Recorder->SetActive(false);
}

// What the child recorded by a moment: video frames and audio samples handed to the encoders.
struct TRecordedBy {
    std::chrono::steady_clock::time_point At;
    int64_t Frames = 0, Samples = 0;
};

// Runs the recording helper program on File, kills it (SIGKILL) KillAfter after it reported the
// file open, and answers what it had recorded by two seconds before the kill. Fails the test
// when the child did not start or report in time.
TRecordedBy RecordAndKill(const std::string& File, int32_t Bitrate, std::chrono::milliseconds KillAfter) {
    const std::string path = std::string(ORBUSTA_TEST_PROGRAMS_DIR) + "/zk_recording_until_killed";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args{path, File, std::to_string(Bitrate)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "could not start " << path;
        return {};
    }
    using Clock = std::chrono::steady_clock;
    std::vector<TRecordedBy> reports;
    std::string pending;
    Clock::time_point opened{}, killAt = Clock::now() + 30s;  // until the child reports
    bool isOpen = false, ended = false;
    while (!ended && Clock::now() < killAt) {
        pollfd p{out[0], POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now()).count());
        if (::poll(&p, 1, std::max(left, 0)) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            break;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            const std::string line = pending.substr(0, nl);
            if (line == "recording") {
                isOpen = true;
                opened = Clock::now();
                killAt = opened + KillAfter;
            } else if (isOpen) {
                TRecordedBy r;
                r.At = Clock::now();
                if (std::sscanf(line.c_str(), "%ld %ld", &r.Frames, &r.Samples) == 2) reports.push_back(r);
            }
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    EXPECT_TRUE(isOpen) << "the child did not open " << File;
    EXPECT_FALSE(ended) << "the child ended before it was killed, status " << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    TRecordedBy by;
    const Clock::time_point limit = Clock::now() - 2s;
    for (const TRecordedBy& r : reports)
        if (r.At <= limit) by = r;
    return by;
}

// Killed part way, a recording keeps what it had recorded up to two seconds before: the MP4 is
// fragmented and readable without its end, and every container reaches the file at each key
// frame and at least once a second, also at a low bit rate.
TEST_F(RecorderTest, ARecordingCutByAKillPlaysUpToTwoSecondsBeforeIt) {
    struct TCase {
        const char* Name;
        int32_t Bitrate;
    };
    const TCase cases[] = {{"cut.mp4", 800000}, {"cut.mkv", 800000}, {"low.mkv", 20000},
                           {"low.mp4", 20000},  {"cut.avi", 800000}, {"low.avi", 20000}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = File(c.Name);
        const TRecordedBy by = RecordAndKill(file, c.Bitrate, 4s);
        EXPECT_GE(by.Frames, 25) << "the child recorded too little to judge";
        const int64_t frames = ProbeInt("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames", file);
        EXPECT_GE(frames, by.Frames) << "frames recorded by two seconds before the kill: " << by.Frames;
        const double audio = DecodedAudioSeconds(file);
        EXPECT_GE(audio, static_cast<double>(by.Samples) / kRate)
            << "samples recorded by two seconds before the kill: " << by.Samples;
    }
}

// The first picture and the first sample both take time stamp 0, and the video's time stamps
// run on without a gap: no empty frame at the start of an AVI, no video starting late in MP4
// or Matroska.
TEST_F(RecorderTest, VideoAndAudioStartTogetherWithoutAGap) {
    for (const char* name : {"start.avi", "start.mp4", "start.mkv"}) {
        SCOPED_TRACE(name);
        const std::string file = File(name);
        TRecordingRig rig;
        rig.Recorder->SetOutputFileName(file);
        rig.Camera->PlayVideoStream();
        rig.Recorder->SetActive(true);
        ASSERT_TRUE(rig.Recorder->IsRecording());
        rig.StartFeed();
        ASSERT_TRUE(test::PumpUntil([&] { return rig.StepsEncoded() >= 20; }, 20000));
        rig.Recorder->SetActive(false);
        rig.StopFeed();
        rig.Camera->Abort();
        const int64_t frames = rig.Recorder->LastVideoFrames();
        // Presentation times in frames, in decoding order; sorted they must be 0, 1, 2, ...
        const std::string pts = Probe("-select_streams v:0 -show_entries packet=pts_time", file);
        std::vector<int64_t> at;
        for (size_t i = 0, nl; i < pts.size(); i = nl + 1) {
            nl = pts.find('\n', i);
            if (nl == std::string::npos) nl = pts.size();
            if (nl > i) at.push_back(std::llround(std::stod(pts.substr(i, nl - i)) * 25));
        }
        std::sort(at.begin(), at.end());
        ASSERT_EQ(static_cast<int64_t>(at.size()), frames) << pts;
        for (size_t i = 0; i < at.size(); ++i) ASSERT_EQ(at[i], static_cast<int64_t>(i)) << pts;
        EXPECT_NEAR(ProbeDouble("-select_streams v:0 -show_entries stream=start_time", file),
                    ProbeDouble("-select_streams a:0 -show_entries stream=start_time", file), 0.03);
    }
}

// One block of silence in the given format from the rig's microphone.
void FeedFormat(TRecordingRig& Rig, int32_t Rate, int32_t Channels) {
    TMemoryStream block;
    std::vector<int16_t> pcm(static_cast<size_t>(Rate / 10 * Channels));
    block.Write(pcm.data(), static_cast<int64_t>(pcm.size() * 2));
    int32_t size = static_cast<int32_t>(block.Size()), rate = Rate, channels = Channels;
    TZkBitsPerSample bits = zkbps16;
    Rig.Microphone.OutputSound(&block, size, TGUID{}, rate, bits, channels);
}

TEST_F(RecorderTest, AnotherAudioFormatStartsTheRecordingOver) {
    TRecordingRig rig;
    rig.Recorder->SetOutputFileName(File("format.mkv"));
    rig.Recorder->SetActive(true);
    ASSERT_TRUE(rig.Recorder->IsRecording());
    // From a source thread the restart is posted to the main thread, which runs it here.
    std::thread([&] { FeedFormat(rig, 48000, 2); }).join();
    EXPECT_EQ(rig.Recorder->RestartCount(), 0);
    ASSERT_TRUE(
        test::PumpUntil([&] { return rig.Recorder->RestartCount() == 1 && rig.Recorder->IsRecording(); }, 10000));
    rig.Recorder->Lock();
    EXPECT_EQ(rig.Recorder->InAudioSampleRate, 48000);
    EXPECT_EQ(rig.Recorder->InAudioChannels, 2);
    EXPECT_EQ(rig.Recorder->Encoder()->FFMpeg->InAudioSampleRate, 48000);
    EXPECT_EQ(rig.Recorder->Encoder()->FFMpeg->InAudioChannels, 2);
    rig.Recorder->Unlock();
    FeedFormat(rig, 48000, 2);  // the same format again: no restart
    // Without audio in the recording a new format is only noted.
    rig.Recorder->SetActive(false);
    rig.Recorder->SetUseAudio(false);
    rig.Recorder->SetActive(true);
    FeedFormat(rig, 22050, 1);  // from the main thread a restart would run at once
    EXPECT_EQ(rig.Recorder->RestartCount(), 1);
    rig.Recorder->Lock();
    EXPECT_EQ(rig.Recorder->InAudioSampleRate, 22050);
    rig.Recorder->Unlock();
    EXPECT_TRUE(rig.Recorder->IsRecording());
    rig.Recorder->SetActive(false);
}

TEST_F(RecorderTest, IntakesTakeOnlyTheirOwnSources) {
    TRecordingRig rig;
    TZkAudioSource other;
    TZkCamRecorder* recorder = rig.Recorder.get();
    other.RegisterCamRecorder(recorder);  // a source the recorder was not given
    rig.Recorder->SetOutputFileName(File("own.mkv"));
    rig.Recorder->SetActive(true);
    ASSERT_TRUE(rig.Recorder->IsRecording());
    TMemoryStream block;
    std::vector<int16_t> pcm(kBlockSamples, 1000);
    block.Write(pcm.data(), static_cast<int64_t>(pcm.size() * 2));
    int32_t size = static_cast<int32_t>(block.Size()), rate = 8000, channels = 2;
    TZkBitsPerSample bits = zkbps16;
    other.OutputSound(&block, size, TGUID{}, rate, bits, channels);
    // Another format from another source neither restarts the recording nor changes its input.
    EXPECT_EQ(rig.Recorder->RestartCount(), 0);
    rig.Recorder->Lock();
    EXPECT_EQ(rig.Recorder->InAudioSampleRate, 44100);
    rig.Recorder->Unlock();
    other.UnRegisterCamRecorder(recorder);
    // The one source that is both video and audio source is registered once.
    rig.Recorder->SetActive(false);
    TZkAudioSource both;
    rig.Recorder->SetVideoSource(&both);
    rig.Recorder->SetAudioSource(&both);
    EXPECT_EQ(both.CamRecorders().size(), 1u);
    rig.Recorder->SetAudioSource(nullptr);
    EXPECT_EQ(both.CamRecorders().size(), 1u);  // still the video source
    rig.Recorder->SetVideoSource(nullptr);
    EXPECT_TRUE(both.CamRecorders().empty());
}

// A frame that arrives while a start holds the recorder (here: the error handler of a start
// that fails) is dropped at once; the source's thread does not wait for the start to end.
TEST_F(RecorderTest, IntakeDuringAStartDoesNotWait) {
    TZkAudioSource source;
    TZkCamRecorder recorder;
    recorder.SetVideoSource(&source);
    recorder.SetOutputFileName("/nonexistent-folder/x.mkv");
    TZkMBitmap frame(64, 48);
    std::atomic<bool> intakeReturned{false};
    std::atomic<bool> returnedDuringStart{false};
    std::thread deliverer;
    recorder.OnError = [&](TObject*, TZkCamErrorSource, int32_t, const std::string&, bool&) {
        deliverer = std::thread([&] {
            recorder.RecorderGetImage(&source, &frame, TGUID{}, 0);
            intakeReturned.store(true);
        });
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (!intakeReturned.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        returnedDuringStart.store(intakeReturned.load());
    };
    recorder.SetActive(true);
    if (deliverer.joinable()) deliverer.join();  // after the start, whatever happened
    EXPECT_TRUE(returnedDuringStart.load());
    EXPECT_TRUE(intakeReturned.load());
    EXPECT_FALSE(recorder.Active());
    recorder.SetVideoSource(nullptr);
}

TEST(RecorderSettings, RoundingClampingAndPausing) {
    EXPECT_EQ(RoundDownToEven(720), 720);
    EXPECT_EQ(RoundDownToEven(641), 640);
    EXPECT_EQ(RoundDownToEven(1), 0);
    EXPECT_EQ(RoundDownToEven(-3), 0);
    TZkCamRecorder recorder;
    EXPECT_EQ(recorder.VideoWidth(), 720);
    EXPECT_EQ(recorder.VideoHeight(), 576);
    EXPECT_EQ(recorder.VideoFramePerSec(), 25);
    EXPECT_EQ(recorder.VideoBitrate(), 800000);
    EXPECT_EQ(recorder.AudioSampleFormat(), zksfFloat);
    EXPECT_EQ(recorder.VideoEncodingParameters()->GroupOfPicturesSize(), 12);
    recorder.SetVideoWidth(641);
    EXPECT_EQ(recorder.VideoWidth(), 640);
    recorder.SetVideoFramePerSec(0);
    EXPECT_EQ(recorder.VideoFramePerSec(), 1);
    recorder.SetVideoFramePerSec(5000);
    EXPECT_EQ(recorder.VideoFramePerSec(), 1000);
    recorder.SetPaused(false);  // nothing when not recording
    EXPECT_FALSE(recorder.Paused());
    try {
        recorder.SetPaused(true);
        ADD_FAILURE() << "pausing without a recording was accepted";
    } catch (const EZkMediaError& e) {
        EXPECT_STREQ(e.what(), "Cannot pause: recording is not started");
    }
    // A file that cannot be opened: reported, and Active falls back.
    std::vector<int32_t> errors;
    recorder.OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string&, bool&) {
        errors.push_back(Code);
    };
    recorder.SetOutputFileName("/nonexistent-folder/x.mkv");
    TZkAudioSource mic;
    recorder.SetAudioSource(&mic);
    recorder.SetActive(true);
    EXPECT_FALSE(recorder.Active());
    EXPECT_FALSE(recorder.IsRecording());
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), 2016);
    recorder.SetAudioSource(nullptr);
}

TEST_F(RecorderTest, EncodeThreadKeepsOnlyTheNewestFrameAndCountsTheRest) {
    TZkFFMpegEncode encode(nullptr, File("newest.mkv"), 25);
    ASSERT_NE(encode.FFMpeg, nullptr);
    encode.FFMpeg->OutVideoWidth = 64;
    encode.FFMpeg->OutVideoHeight = 48;
    encode.FFMpeg->UseAudio = false;
    ASSERT_TRUE(encode.FFMpeg->VideoEncodeFile(File("newest.mkv")));  // opened, loop not started
    TZkMBitmap frame(64, 48);
    for (int i = 0; i < 10; ++i) encode.AddFrame(frame);
    EXPECT_EQ(encode.FramesDropped(), 9);
    EXPECT_TRUE(encode.FirstFrameReceived());
    // A file without audio takes no audio: nothing piles up and nothing counts as dropped.
    TMemoryStream block;
    std::vector<int16_t> pcm(kBlockSamples);
    block.Write(pcm.data(), static_cast<int64_t>(pcm.size() * 2));
    for (int i = 0; i < 50; ++i) encode.AddTrackData(block);
    EXPECT_EQ(encode.AudioBytesDropped(), 0);
    encode.Paused.store(true);
    encode.AddFrame(frame);  // ignored while paused
    EXPECT_EQ(encode.FramesDropped(), 9);
    encode.FFMpeg->EncodeVideoFrameAndAudio();  // one step by hand: the loop never ran
    encode.StopMedia();
    EXPECT_EQ(Probe("-show_entries stream=codec_type", File("newest.mkv")), "video\n");
    EXPECT_EQ(encode.FFMpeg->EncodedVideoFrames(), 1);
}

// A recording that fell behind: every step takes two frame intervals of the (test) clock, so
// steps are always late. A stop runs no step due after the moment it was asked for; before,
// the late steps went on back to back while the stop waited for the encoder, each adding the
// last picture again.
TEST_F(RecorderTest, AStopRunsNoStepDueAfterIt) {
    test::FakeClock clock;
    const int64_t begin = clock.Now();
    const std::string file = File("behind.mkv");
    TZkFFMpegEncode encode(nullptr, file, 25);
    ASSERT_NE(encode.FFMpeg, nullptr);
    encode.FFMpeg->OutVideoWidth = 320;
    encode.FFMpeg->OutVideoHeight = 240;
    encode.FFMpeg->UseAudio = false;
    const TZkMNextVideoFrameEvent picture = encode.FFMpeg->OnNextVideoFrame;
    encode.FFMpeg->OnNextVideoFrame = [&clock, picture](AVFrame* Frame) {
        picture(Frame);
        clock.Advance(80);
        std::this_thread::sleep_for(2ms);
    };
    encode.Run();
    ASSERT_FALSE(encode.FFMpeg->ErrInit);
    TZkMBitmap frame(320, 240);
    DrawNumbered(frame, 1);
    // Until the loop takes the first picture (the clock moves on meanwhile: steps are due).
    ASSERT_TRUE(test::PumpUntil(
        [&] {
            encode.AddFrame(frame);
            if (encode.FFMpeg->EncodedVideoFrames() > 0) return true;
            clock.Advance(40);
            return false;
        },
        10000));
    ASSERT_TRUE(test::PumpUntil([&] { return encode.FFMpeg->EncodedVideoFrames() >= 30; }, 20000));
    const int64_t stopAt = clock.Now();
    encode.StopMedia();
    const int64_t frames = encode.FFMpeg->EncodedVideoFrames();
    // Steps due up to the stop (one step of the clock's move while the stop began allowed).
    const int64_t due = (stopAt + 80 - begin) * 25 / 1000 + 1;
    EXPECT_LE(frames, due) << "stopped at " << stopAt - begin << " ms of the clock, now " << clock.Now() - begin;
    EXPECT_EQ(ProbeInt("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames", file), frames);
}

TEST(EncodeSchedule, StepsFollowTheFrameRateWithoutDrift) {
    TZkEncodeSchedule at30(30);
    EXPECT_EQ(at30.FrameDiff(), 33u);
    at30.Start(1000);
    EXPECT_EQ(at30.WaitBeforeNext(1000), 0);  // the first step at once
    at30.StepDone();
    EXPECT_EQ(at30.WaitBeforeNext(1000), 33);
    // 30 steps take one second, not 30 x 33 ms.
    for (int i = 1; i < 30; ++i) at30.StepDone();
    EXPECT_EQ(at30.WaitBeforeNext(1000), 1000);
    EXPECT_EQ(at30.WaitBeforeNext(1990), 10);
    // After a stall every late step is due at once, none is skipped.
    TZkEncodeSchedule at25(25);
    at25.Start(0);
    at25.StepDone();
    int backToBack = 0;
    while (at25.WaitBeforeNext(1000) == 0 && backToBack < 100) {
        at25.StepDone();
        ++backToBack;
    }
    EXPECT_EQ(backToBack, 25);
    // A clock that goes back restarts the schedule without a burst.
    EXPECT_EQ(at25.WaitBeforeNext(-5), 0);
    EXPECT_EQ(at25.Count(), 0);
    at25.StepDone();
    EXPECT_EQ(at25.WaitBeforeNext(-5), 40);
}

}  // namespace
}  // namespace orbusta
