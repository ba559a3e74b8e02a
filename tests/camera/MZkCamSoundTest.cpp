// The camera sound: its links to a camera (a refusal changes nothing, a freed camera or sound is
// forgotten), its GUID, and the audio of GStreamer's RTSP server (H.264 with A-law) reaching it
// while the camera gets the video: blocks at its output under its GUID, levels only for viewers,
// an abort closing its stream at the output, and unlinking and freeing in every order while the
// camera plays.
#include "camera/MZkCamSound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/MZkAudioPlayer.h"
#include "camera/MZkCamera.h"
#include "engines/MZkFFmpeg.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "platform/winmm/VirtualOutput.h"
#include "support/AudioConsumers.h"
#include "support/InetTestServers.h"
#include "support/MainLoop.h"
#include "tests/engines/MediaFixtures.h"  // also leaves FFmpeg's own thread hand-overs out of TSan
#include "tests/ipcam/stream/CamStreamTestRig.h"

namespace orbusta {
namespace {

using test::PumpUntil;

const std::string kRtspServer = std::string(ORBUSTA_SOURCE_DIR) + "/tests/engines/servers/rtsp_media_server.py";
const std::string kSystemPython = "/usr/bin/python3";  // the one with Debian's GStreamer bindings

// An output that keeps the blocks it is handed and the streams it is told to close.
class TSoundOutput : public test::TTestOutput {
public:
    using TTestOutput::TTestOutput;
    // The sources let go before this class's parts go: they call PlayAudio on their threads.
    ~TSoundOutput() override { DetachAudioSources(); }
    void PlayAudio(TMemoryStream* AStream, int32_t& ADataSize, const TGUID& AGUID, uint16_t AAudioIndex,
                   int64_t& AStartTime, uint32_t& ADuration, int32_t& ASamplesPerSec, TZkBitsPerSample& ABitsPerSample,
                   int32_t& AChannels, bool AAllowUpdateTime, bool AAllowDrop) override {
        {
            std::lock_guard lock(FLock);
            FGUIDs.push_back(AGUID);
        }
        TTestOutput::PlayAudio(AStream, ADataSize, AGUID, AAudioIndex, AStartTime, ADuration, ASamplesPerSec,
                               ABitsPerSample, AChannels, AAllowUpdateTime, AAllowDrop);
    }
    void DeleteGUID(const TGUID& AGUID, uint16_t AAudioIndex) override {
        std::lock_guard lock(FLock);
        FDeleted.emplace_back(AGUID, AAudioIndex);
    }
    std::vector<TGUID> GUIDs() const {
        std::lock_guard lock(FLock);
        return FGUIDs;
    }
    std::vector<std::pair<TGUID, uint16_t>> Deleted() const {
        std::lock_guard lock(FLock);
        return FDeleted;
    }

private:
    mutable std::mutex FLock;
    std::vector<TGUID> FGUIDs;
    std::vector<std::pair<TGUID, uint16_t>> FDeleted;
};

TEST(CamSound, LinksRefusalsAndFreedPartners) {
    TZkCamera a, b;
    TZkCamSound first, second;
    first.SetCamera(&a);
    EXPECT_EQ(a.CamSound(), &first);
    second.SetCamera(&b);
    // A camera that has a sound refuses another, and every link stays as it was.
    try {
        second.SetCamera(&a);
        ADD_FAILURE() << "a second sound was accepted";
    } catch (const EZkMediaError& e) {
        EXPECT_STREQ(e.what(), "TZkCamSound is already assigned to this TZkCamera");
    }
    EXPECT_EQ(second.Camera(), &b);
    EXPECT_EQ(b.CamSound(), &second);
    EXPECT_EQ(first.Camera(), &a);
    EXPECT_EQ(a.CamSound(), &first);
    // Moving a sound unlinks the old camera.
    second.SetCamera(nullptr);
    first.SetCamera(&b);
    EXPECT_EQ(a.CamSound(), nullptr);
    EXPECT_EQ(b.CamSound(), &first);

    {
        auto camera = std::make_unique<TZkCamera>();
        TZkCamSound sound;
        sound.SetCamera(camera.get());
        camera.reset();
        EXPECT_EQ(sound.Camera(), nullptr);
    }
    {
        TZkCamera camera;
        auto sound = std::make_unique<TZkCamSound>();
        sound->SetCamera(&camera);
        sound.reset();
        EXPECT_EQ(camera.CamSound(), nullptr);
    }
}

TEST(CamSound, GUIDAndPosition) {
    TZkCamSound a, b;
    EXPECT_NE(a.GUIDValue(), TGUID{});
    EXPECT_NE(a.GUIDValue(), b.GUIDValue()) << "each sound gets its own GUID";
    EXPECT_EQ(StringToGUIDA(a.GUID()), a.GUIDValue());
    const std::string text = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
    a.SetGUID(text);
    EXPECT_EQ(a.GUID(), text);
    EXPECT_EQ(GUIDToStringA(a.GUIDValue()), text);
    EXPECT_THROW(a.SetGUID("not a guid"), EConvertError);
    EXPECT_EQ(a.GUID(), text) << "a malformed GUID changes nothing";
    a.SetGUID("");
    EXPECT_EQ(a.GUIDValue(), TGUID{});

    // An output that is not an audio player does not tell a position.
    EXPECT_EQ(a.GetPosition(), -1);
    TSoundOutput output;
    a.SetAudioOutput(&output);
    EXPECT_EQ(a.GetPosition(), -1);
    EXPECT_FALSE(a.AllowDropTracks());
    a.SetAudioOutput(nullptr);
}

class CamSoundRtsp : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(IsSupportedFFmpeg()) << "FFmpeg's libraries are needed: " << libFFMPEG_dynamic_dll_error;
        ASSERT_TRUE(server.Start(kSystemPython, kRtspServer))
            << "the GStreamer RTSP server did not start (python3-gi, gir1.2-gst-rtsp-server-1.0)";
        rig = std::make_unique<camtest::TCamStreamRig>(true);
        rig->Camera->SetVideoFormat(zkvfH264);
        rig->Camera->FFMpegProperty()->SetAudio(true);
    }
    void TearDown() override { rig.reset(); }
    void Play() { rig->Play("rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/live"); }
    // Audio and video both arrived.
    bool Flowing(const TSoundOutput& Output, size_t Frames, size_t Bytes) {
        return PumpUntil([&] { return rig->FramesOf(160, 120) >= Frames && Output.Intake.Size() >= Bytes; }, 20000);
    }

    test::ScriptServer server;
    std::unique_ptr<camtest::TCamStreamRig> rig;
};

TEST_F(CamSoundRtsp, AudioReachesTheSoundWhileVideoReachesTheCamera) {
    TZkCamSound sound;
    TSoundOutput output;
    test::TTestLevelViewer viewer;
    sound.SetAudioOutput(&output);
    sound.SetCamera(rig->Camera.get());
    Play();
    // A second of 8000 Hz 16-bit mono sound beside ten frames.
    ASSERT_TRUE(Flowing(output, 10, 16000))
        << "frames " << rig->FramesOf(160, 120) << ", audio bytes " << output.Intake.Size();
    EXPECT_EQ(output.Intake.Rate(), 8000);
    EXPECT_EQ(output.Intake.Channels(), 1);
    EXPECT_TRUE(output.Intake.DurationsOk());
    EXPECT_FALSE(output.DropAllowed()) << "the output may not drop the sound's late blocks";
    EXPECT_EQ(output.Index(), 0);
    for (const TGUID& g : output.GUIDs()) ASSERT_EQ(g, sound.GUIDValue());
    EXPECT_TRUE(viewer.Levels().empty());

    // Levels are measured only while a viewer watches.
    sound.RegisterAudioViewer(&viewer);
    ASSERT_TRUE(PumpUntil([&] { return viewer.Levels().size() >= 3; }, 10000));
    for (uint16_t level : viewer.Levels()) {
        EXPECT_GE(level, 128);
        EXPECT_LE(level, 256);
    }
    sound.UnRegisterAudioViewer(&viewer);

    // An abort closes the sound's stream at the output.
    rig->StopAndWait();
    const auto deleted = output.Deleted();
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].first, sound.GUIDValue());
    EXPECT_EQ(deleted[0].second, 0);
    sound.SetCamera(nullptr);
}

// Through the audio player on the virtual output: the sound plays while the camera shows the
// video, and each frame is shown when the audio heard has reached its time, within one frame.
TEST_F(CamSoundRtsp, PlaysThroughThePlayerWithTheVideoPacedToWhatWasHeard) {
    TVirtualOutput::Clear();
    TZkAudioPlayer player;
    player.SetAudioOutputDeviceIndex(VirtualOutputIndex());
    player.SetActive(true);
    TZkCamSound sound;
    sound.SetAudioOutput(&player);
    sound.SetCamera(rig->Camera.get());
    struct TShown {
        double Pts;
        int64_t Position;
    };
    std::mutex lock;
    std::vector<TShown> shown;
    rig->Camera->OnGetImageEx = [&](TObject*, TZkMBitmap*, double Time) {
        const int64_t position = sound.GetPosition();
        std::lock_guard guard(lock);
        shown.push_back({Time, position});
    };
    Play();
    auto count = [&] {
        std::lock_guard guard(lock);
        return shown.size();
    };
    ASSERT_TRUE(PumpUntil([&] { return count() >= 100; }, 30000)) << "frames shown: " << count();
    rig->StopAndWait();
    ASSERT_EQ(TVirtualOutput::Streams().size(), 1u) << "the sound's one stream at the player";
    EXPECT_GE(TVirtualOutput::Streams()[0].Samples.size(), 2u * 8000) << "less than a second was heard";
    EXPECT_EQ(sound.GetPosition(), -1) << "the abort closed the sound's stream";
    // The distance between a frame's time and the audio heard when it was shown stays within
    // one frame (40 ms at 25 fps) of its median once both run (the first second left out); a
    // loaded machine may show a few frames late, so nine in ten must be within it.
    std::lock_guard guard(lock);
    std::vector<double> d;
    for (const TShown& f : shown)
        if (f.Position >= 8000 && f.Pts >= shown.front().Pts + 1.0) d.push_back(f.Pts - double(f.Position) / 8000.0);
    ASSERT_GT(d.size(), 40u);
    std::sort(d.begin(), d.end());
    const double median = d[d.size() / 2];
    const auto within = std::count_if(d.begin(), d.end(), [&](double x) { return std::fabs(x - median) <= 0.040; });
    RecordProperty("pacing spread ms", int(std::lround((d.back() - d.front()) * 1000)));
    EXPECT_GE(double(within), 0.9 * double(d.size()))
        << within << " of " << d.size() << " frames within a frame; spread " << (d.back() - d.front()) * 1000 << " ms";
}

TEST_F(CamSoundRtsp, ChangingTheOutputStopsThePlayback) {
    TZkCamSound sound;
    TSoundOutput a, b;
    sound.SetAudioOutput(&a);
    sound.SetCamera(rig->Camera.get());
    Play();
    ASSERT_TRUE(Flowing(a, 5, 4000));
    sound.SetAudioOutput(&b);
    EXPECT_FALSE(rig->Camera->IsStreamPlaying()) << "the camera was not stopped before the output changed";
    const size_t had = a.Intake.Size();
    Play();
    ASSERT_TRUE(Flowing(b, 5, 4000));
    EXPECT_EQ(a.Intake.Size(), had) << "the old output got blocks after the change";
    rig->StopAndWait();
}

// Unlinking and freeing the sound, its output and the camera in every order while the camera
// plays: nothing is called after it went (ASan and TSan watch).
TEST_F(CamSoundRtsp, UnlinkingAndFreeingInEveryOrder) {
    enum TStep { kFreeSound, kFreeOutput, kFreeCamera, kUnlinkCamera, kUnlinkOutput };
    const std::vector<std::vector<TStep>> orders = {
        {kFreeSound, kFreeOutput, kFreeCamera},
        {kFreeOutput, kFreeSound, kFreeCamera},
        {kFreeCamera, kFreeSound, kFreeOutput},
        {kFreeOutput, kFreeCamera, kFreeSound},
        {kUnlinkCamera, kFreeCamera, kFreeSound, kFreeOutput},
        {kUnlinkOutput, kFreeOutput, kFreeCamera, kFreeSound},
    };
    for (size_t o = 0; o < orders.size(); ++o) {
        SCOPED_TRACE(o);
        if (!rig) {
            rig = std::make_unique<camtest::TCamStreamRig>(true);
            rig->Camera->SetVideoFormat(zkvfH264);
            rig->Camera->FFMpegProperty()->SetAudio(true);
        }
        auto sound = std::make_unique<TZkCamSound>();
        auto output = std::make_unique<TSoundOutput>();
        sound->SetAudioOutput(output.get());
        sound->SetCamera(rig->Camera.get());
        Play();
        ASSERT_TRUE(Flowing(*output, 3, 1600));
        for (TStep step : orders[o]) {
            test::Watchdog dog("an unlink or free while playing", 15000);
            switch (step) {
                case kFreeSound: sound.reset(); break;
                case kFreeOutput: output.reset(); break;
                case kFreeCamera: rig.reset(); break;
                case kUnlinkCamera: sound->SetCamera(nullptr); break;
                case kUnlinkOutput: sound->SetAudioOutput(nullptr); break;
            }
        }
    }
}

}  // namespace
}  // namespace orbusta
