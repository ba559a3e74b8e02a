// The camera's properties and life cycle: defaults, ranges, the option objects, linked
// components, design time, debug notices with masked credentials and the MJPEG file switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "audio/MZkAudioViewer.h"
#include "camera/MZkCamera.h"
#include "foundation/base/MZkTypePosting.h"
#include "support/MainLoop.h"
#include "tests/camera/CameraTestSupport.h"

namespace orbusta {
namespace {

// The camera accepts its sound source by class name; this stands in for the audio component's.
class TZkCamSound : public TZkAudioSource {
public:
    using TZkAudioSource::TZkAudioSource;
};

class TOtherSound : public TZkAudioSource {
public:
    using TZkAudioSource::TZkAudioSource;
};

class TLevelViewer : public TZkAudioViewer {
public:
    void GetViewerAudio(TObject* /*Sender*/, uint16_t Level) override { Levels.push_back(Level); }
    std::vector<uint16_t> Levels;
};

TEST(CameraProperties, DefaultsAfterConstruction) {
    TZkCamera camera;
    EXPECT_EQ(camera.DeviceType(), zkdtIPCamera);
    EXPECT_EQ(camera.VideoFormat(), zkvfMJPEG);
    EXPECT_EQ(camera.Agent(), "IP Camera");
    EXPECT_EQ(camera.Latency(), 0);
    EXPECT_FALSE(camera.ToFile());
    EXPECT_FALSE(camera.SmoothImage());
    EXPECT_EQ(camera.Rotation(), zkrNone);
    EXPECT_EQ(camera.JpegIntegrity(), zkjiNone);
    EXPECT_EQ(camera.DesktopMode(), zkdmFull);
    EXPECT_EQ(camera.DesktopZoomPercent(), 100);
    EXPECT_DOUBLE_EQ(camera.FramePerSec(), 25);
    EXPECT_EQ(camera.Language(), zkmlEnglish);
    EXPECT_EQ(camera.VideoDeviceIndex(), -1);
    EXPECT_FALSE(camera.LoginPrompt());
    EXPECT_EQ(camera.VideoImagesURLs().Count(), 0);
    // The pipeline exists but waits for the first play.
    ASSERT_NE(camera.GetDataThread(), nullptr);
    EXPECT_FALSE(camera.GetDataThread()->Started());
    EXPECT_DOUBLE_EQ(camera.GetDataThread()->Decode()->FramePerSec(), 25);
    camera.PlayVideoStream();
    EXPECT_TRUE(camera.GetDataThread()->Started());
}

TEST(CameraProperties, SettingsReachThePipeline) {
    TZkCamera camera;
    camera.SetFramePerSec(12.5);
    camera.SetLatency(300);
    camera.SetJpegIntegrity(zkjiFull);
    camera.SetRotation(zkr270);
    camera.SetSmoothImage(true);
    EXPECT_DOUBLE_EQ(camera.GetDataThread()->Decode()->FramePerSec(), 12.5);
    EXPECT_EQ(camera.GetDataThread()->Paint()->Latency(), 300);
    EXPECT_EQ(camera.GetDataThread()->Decode()->JpegIntegrity(), zkjiFull);
    EXPECT_EQ(camera.GetDataThread()->Paint()->Rotation(), zkr270);
    EXPECT_TRUE(camera.GetDataThread()->Paint()->SmoothImage());
}

TEST(CameraProperties, DesktopZoomOutsideItsRangeIsIgnored) {
    struct TCase {
        int32_t Value, Expected;
    };
    for (TCase c : {TCase{0, 100}, TCase{10001, 100}, TCase{-5, 100}, TCase{1, 1}, TCase{10000, 10000}}) {
        TZkCamera camera;
        camera.SetDesktopZoomPercent(c.Value);
        EXPECT_EQ(camera.DesktopZoomPercent(), c.Expected) << c.Value;
    }
}

TEST(CameraProperties, GStreamerOptionsAreClamped) {
    TZkCamera camera;
    TZkGStreamerProperty& g = *camera.GStreamerProperty();
    struct TCase {
        const char* Name;
        void (TZkGStreamerProperty::*Set)(int32_t);
        int32_t (TZkGStreamerProperty::*Get)() const;
        int32_t Value, Expected;
    };
    const TCase cases[] = {
        {"KBitrate high", &TZkGStreamerProperty::SetKBitrate, &TZkGStreamerProperty::KBitrate, 200000, 102400},
        {"KBitrate negative", &TZkGStreamerProperty::SetKBitrate, &TZkGStreamerProperty::KBitrate, -5, 0},
        {"Threads", &TZkGStreamerProperty::SetThreads, &TZkGStreamerProperty::Threads, 9, 4},
        {"Envelope", &TZkGStreamerProperty::SetEnvelope, &TZkGStreamerProperty::Envelope, 50, 100},
        {"Envelope high", &TZkGStreamerProperty::SetEnvelope, &TZkGStreamerProperty::Envelope, 501, 500},
        {"Sharpen", &TZkGStreamerProperty::SetSharpen, &TZkGStreamerProperty::Sharpen, 101, 100},
        {"Sharpness", &TZkGStreamerProperty::SetSharpness, &TZkGStreamerProperty::Sharpness, 10, 50},
        {"Sharpness in range", &TZkGStreamerProperty::SetSharpness, &TZkGStreamerProperty::Sharpness, 120, 120},
    };
    for (const TCase& c : cases) {
        (g.*c.Set)(c.Value);
        EXPECT_EQ((g.*c.Get)(), c.Expected) << c.Name;
    }
    TZkFFMpegProperty& f = *camera.FFMpegProperty();
    for (auto [value, expected] : {std::pair<int64_t, int64_t>{10, 32}, {-1, 32}, {5000, 5000}}) {
        f.SetProbeSize(value);
        EXPECT_EQ(f.ProbeSize(), expected) << value;
    }
}

TEST(CameraProperties, OptionObjectsCopyOnAssignAndIgnoreNull) {
    TZkCamera a, b;
    // FFmpeg defaults that the stored format relies on.
    EXPECT_EQ(a.FFMpegProperty()->RTSPFlags(), TZkRTSPFlags({zkfPreferTCP}));
    EXPECT_EQ(a.FFMpegProperty()->RTSPTransport(), TZkProtocolsEx({zkpeTCP, zkpeUDP}));
    EXPECT_EQ(a.FFMpegProperty()->TimeOut(), -1);
    EXPECT_EQ(a.FFMpegProperty()->Remuxing()->FileName(), "video.mp4");
    EXPECT_FALSE(a.FFMpegProperty()->HasCustomProperties());

    a.GStreamerProperty()->SetLatency(123);
    a.GStreamerProperty()->SetLaunchString("videotestsrc ! fakesink");
    a.FFMpegProperty()->SetThreads(3);
    a.FFMpegProperty()->GetCustomProperties()->Add("rtsp_flags=prefer_tcp");
    a.FFMpegProperty()->Remuxing()->SetActive(true);
    a.FFMpegProperty()->Remuxing()->SetFileName("out.mkv");
    a.ProxyProperty()->SetHost("proxy.local");

    TZkGStreamerProperty* gBefore = b.GStreamerProperty();
    b.SetGStreamerProperty(nullptr);
    b.SetFFMpegProperty(nullptr);
    b.SetProxyProperty(nullptr);
    EXPECT_EQ(b.GStreamerProperty(), gBefore);
    EXPECT_EQ(b.GStreamerProperty()->Latency(), 2000);

    b.SetGStreamerProperty(a.GStreamerProperty());
    b.SetFFMpegProperty(a.FFMpegProperty());
    b.SetProxyProperty(a.ProxyProperty());
    EXPECT_EQ(b.GStreamerProperty(), gBefore);  // the same object, new values
    EXPECT_EQ(b.GStreamerProperty()->Latency(), 123);
    EXPECT_EQ(b.GStreamerProperty()->LaunchString(), "videotestsrc ! fakesink");
    EXPECT_EQ(b.FFMpegProperty()->Threads(), 3);
    ASSERT_TRUE(b.FFMpegProperty()->HasCustomProperties());
    EXPECT_EQ(b.FFMpegProperty()->GetCustomProperties()->Strings(0), "rtsp_flags=prefer_tcp");
    EXPECT_TRUE(b.FFMpegProperty()->Remuxing()->Active());
    EXPECT_EQ(b.FFMpegProperty()->Remuxing()->FileName(), "out.mkv");
    EXPECT_EQ(b.ProxyProperty()->Host(), "proxy.local");
    // The copies are independent.
    a.FFMpegProperty()->GetCustomProperties()->Add("probesize=32");
    EXPECT_EQ(b.FFMpegProperty()->GetCustomProperties()->Count(), 1);
    b.FFMpegProperty()->SetCustomProperties(nullptr);
    EXPECT_FALSE(b.FFMpegProperty()->HasCustomProperties());
}

TEST(CameraProperties, SoundSourceMustBeOneCameraSound) {
    TZkCamera camera;
    TZkCamSound first, second;
    TOtherSound other;
    try {
        camera.SetCamSound(&other);
        FAIL() << "another class was accepted";
    } catch (const EZkMediaError& e) {
        EXPECT_STREQ(e.what(), "TZkCamSound is expected");
    }
    camera.SetCamSound(&first);
    EXPECT_NO_THROW(camera.SetCamSound(&first));  // the same one again
    try {
        camera.SetCamSound(&second);
        FAIL() << "a second sound source was accepted";
    } catch (const EZkMediaError& e) {
        EXPECT_STREQ(e.what(), "TZkCamSound is already assigned to this TZkCamera");
    }
    EXPECT_EQ(camera.CamSound(), &first);
    camera.SetCamSound(nullptr);
    EXPECT_EQ(camera.CamSound(), nullptr);
}

TEST(CameraProperties, EndOfStreamSilencesTheSoundAndReportsTheStatus) {
    TZkCamera camera;
    TLevelViewer meter;
    std::vector<int32_t> statuses;
    {
        TZkCamSound sound;
        sound.RegisterAudioViewer(&meter);
        camera.SetCamSound(&sound);
        camera.SetOnEndVideoStream([&](TObject* Sender, int32_t Status) {
            EXPECT_EQ(Sender, &camera);
            statuses.push_back(Status);
        });
        camera.SetLastStatus(2005);
        camera.DoOnEndVideoStream();
        EXPECT_EQ(meter.Levels, std::vector<uint16_t>{128});
        sound.UnRegisterAudioViewer(&meter);
    }  // the sound source goes: the camera forgets it
    EXPECT_EQ(camera.CamSound(), nullptr);
    camera.DoOnEndVideoStream();
    EXPECT_EQ(statuses, (std::vector<int32_t>{2005, 2005}));
}

TEST(CameraProperties, CameraControlIsForgottenWhenFreed) {
    TZkCamera camera;
    auto control = std::make_unique<TComponent>();
    camera.SetCameraControl(control.get());
    EXPECT_EQ(camera.GetCameraControl(), control.get());
    control.reset();
    EXPECT_EQ(camera.GetCameraControl(), nullptr);
}

TEST(CameraProperties, DebugNoticesArriveOnTheMainThreadWithCredentialsMasked) {
    // A camera at design time registers no handler; one at run time does.
    TComponent form;
    form.SetDesigning(true);
    auto* designed = new TZkCamera(&form);
    TZkCamera running;
    std::vector<std::pair<int64_t, std::string>> seen;
    int designSeen = 0;
    designed->SetDebugDataRead([&](TObject*, int64_t, const std::string&) { ++designSeen; });
    running.SetDebugDataRead([&](TObject* Sender, int64_t Size, const std::string& Text) {
        EXPECT_EQ(Sender, &running);
        seen.emplace_back(Size, Text);
    });
    ASSERT_TRUE(ZkPostMessageDebug(designed, 1, "x"));
    ASSERT_TRUE(ZkPostMessageDebug(&running, 4096, "read rtsp://admin:s3cret@10.0.0.5:554/live"));
    ASSERT_TRUE(test::PumpUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].first, 4096);
    EXPECT_EQ(seen[0].second, "read rtsp://***@10.0.0.5:554/live");
    EXPECT_EQ(designSeen, 0);
    // Design time: no snapshots, nothing started.
    EXPECT_EQ(designed->GetCurrentImage(), nullptr);
    EXPECT_EQ(designed->GetSnapShot(), nullptr);
    designed->PlayVideoStream();
    EXPECT_FALSE(designed->GetDataThread()->Started());
}

TEST(CameraProperties, MaskURLCredentialsHidesOnlyUserInformation) {
    struct TCase {
        const char* In;
        const char* Out;
    };
    const TCase cases[] = {
        {"no address here", "no address here"},
        {"http://camera.local/video.cgi", "http://camera.local/video.cgi"},
        {"http://user:pw@camera.local/video.cgi", "http://***@camera.local/video.cgi"},
        {"http://user@camera.local", "http://***@camera.local"},
        {"rtsp://a:b@c@host:554/x", "rtsp://***@host:554/x"},
        {"http://host/path?mail=me@example.org", "http://host/path?mail=me@example.org"},
        {"a http://u:p@h/ and rtsp://v:q@k/s", "a http://***@h/ and rtsp://***@k/s"},
        {"://u:p@h", "://u:p@h"},
    };
    for (const TCase& c : cases) EXPECT_EQ(TZkCamera::MaskURLCredentials(c.In), c.Out) << c.In;
}

TEST(CameraProperties, ToFileOpensAndClosesTheFile) {
    camtest::TScratchDir dir;
    const std::string name = dir.File("frames.mjpg");
    camtest::WriteBytes(name, {1, 2, 3});
    TZkCamera camera;
    camera.SetFilename(name);
    camera.SetToFile(true);
    EXPECT_TRUE(camera.GetDataThread()->Paint()->FileOpen());
    EXPECT_EQ(std::filesystem::file_size(name), 0u);  // an existing file is replaced
    camera.SetToFile(false);
    EXPECT_FALSE(camera.GetDataThread()->Paint()->FileOpen());
    // A file that cannot be made: the error reaches the caller and nothing is switched on.
    camera.SetFilename(dir.File("missing/frames.mjpg"));
    EXPECT_THROW(camera.SetToFile(true), EFCreateError);
    EXPECT_FALSE(camera.ToFile());
}

}  // namespace
}  // namespace orbusta
