// Source selection and start of the camera: the worker InitDevice makes for each kind, the
// answers of kinds whose source is not available, Abort and the waits in bounded time for every
// kind, the switch of an HTTP URL to RTSP, the frame rate and events reaching a live worker,
// device forwarding, and a local worker plugged in from outside the camera.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "camera/MZkCamera.h"
#include "camera/MZkCustomBase.h"
#include "camera/MZkUserVideoPlayer.h"
#include "foundation/imaging/MZkBitmap.h"
#include "support/MainLoop.h"
#include "tests/camera/CameraTestSupport.h"

namespace orbusta {
namespace {

using camtest::TDeliveryLog;
using camtest::TTestViewer;
using Clock = std::chrono::steady_clock;

// A camera with a viewer, its end events counted.
struct TRig {
    TDeliveryLog Log;
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TTestViewer Viewer{Log, "view"};
    std::atomic<int> Ends{0}, EndStatus{-1}, VideoStarts{0};
    TRig() {
        Camera->SetOnEndVideoStream([this](TObject*, int32_t Status) {
            EndStatus.store(Status);
            Ends.fetch_add(1);
        });
        Camera->SetOnVideoStart([this](TObject*) { VideoStarts.fetch_add(1); });
        Camera->OnNewImage = [](TObject*, TZkMBitmap* Img) { Img->FillData(0x40); };
        Camera->RegisterCamView(&Viewer);
    }
    ~TRig() {
        test::Watchdog dog("destroying a camera");
        Camera.reset();
    }
};

TEST(SourceSelection, EveryKindStartsOrAnswersAndStopsInBoundedTime) {
    struct TCase {
        const char* Name;
        TZkDeviceType Kind;
        std::string URL;
        bool Plays;        // a worker exists and delivers
        int ClearsOnPlay;  // viewer clears from PlayVideoStream alone
        TZkDeviceType KindAfterPlay;
        bool Streams = false;   // a network stream worker starts (its peer refuses)
        bool UseFFmpeg = true;  // the camera's FFmpeg option (RTSP plays only through FFmpeg)
    };
    const TCase cases[] = {
        {"application-fed", zkdtUserData, "", true, 0, zkdtUserData},
        {"IP camera without URL", zkdtIPCamera, "", false, 0, zkdtIPCamera},
        {"IP camera with URL", zkdtIPCamera, "http://127.0.0.1:9/video.mjpg", false, 0, zkdtIPCamera, true},
        {"web camera", zkdtWebCamera, "", false, 1, zkdtWebCamera},
        {"desktop", zkdtDesktop, "", false, 1, zkdtDesktop},
        {"file", zkdtFile, "", false, 1, zkdtFile},
        {"RTSP without FFmpeg", zkdtRTSP, "rtsp://127.0.0.1:9/stream", false, 1, zkdtRTSP, false, false},
        {"RTSP through FFmpeg", zkdtRTSP, "rtsp://127.0.0.1:9/stream", false, 0, zkdtRTSP, true},
        {"HTTP", zkdtHTTP, "http://127.0.0.1:9/video.mjpg", false, 0, zkdtHTTP, true},
        // The scheme counts only as a prefix, in any letter case.
        {"HTTP with an RTSP URL", zkdtHTTP, "RTSP://127.0.0.1:9/stream", false, 1, zkdtRTSP, false, false},
        {"HTTP naming RTSP in its query", zkdtHTTP, "http://127.0.0.1:9/?next=rtsp://x", false, 0, zkdtHTTP, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRig rig;
        rig.Camera->FFMpegProperty()->SetUseFFMpeg(c.UseFFmpeg);
        // Without FFmpeg an RTSP source would play through GStreamer; these cases are about a
        // kind that no engine plays.
        if (!c.UseFFmpeg) rig.Camera->GStreamerProperty()->SetUseGStreamer(false);
        rig.Camera->SetURL(c.URL);
        rig.Camera->SetDeviceType(c.Kind);
        EXPECT_EQ(rig.Camera->UserThread() != nullptr, c.Kind == zkdtUserData);
        rig.Camera->PlayVideoStream();
        EXPECT_EQ(rig.Camera->DeviceType(), c.KindAfterPlay);
        const bool starts = c.Plays || c.Streams;
        EXPECT_EQ(rig.Camera->IsVideoPlaying(), starts);
        EXPECT_EQ(rig.Camera->IsStreamPlaying(), c.Streams);
        EXPECT_EQ(rig.Viewer.Clears.load(), c.ClearsOnPlay);
        EXPECT_EQ(rig.Viewer.Begins.load(), starts ? 1 : 0);
        EXPECT_EQ(rig.VideoStarts.load(), starts ? 1 : 0);
        if (c.Plays) {
            ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") > 0; }));
        }

        const auto started = Clock::now();
        {
            test::Watchdog dog(std::string("Abort and waits: ") + c.Name, 10000);
            rig.Camera->Abort();
            rig.Camera->WaitForVideo();
            rig.Camera->WaitForVideoStream();
            rig.Camera->WaitForVideoFile();
        }
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
        EXPECT_FALSE(rig.Camera->IsVideoPlaying());
        // Only a source that existed was stopped; a stream's end handler clears the flag again; a
        // web camera's worker exists without devices.
        EXPECT_EQ(rig.Camera->IsAborted(), c.Plays || c.Kind == zkdtWebCamera);
        EXPECT_EQ(rig.Ends.load(), starts ? 1 : 0);
        if (starts) {
            EXPECT_EQ(rig.EndStatus.load(), 0);
        }
        EXPECT_EQ(rig.Viewer.Dones.load(), starts ? 1 : 0);
        EXPECT_EQ(rig.Viewer.Clears.load(), c.ClearsOnPlay + 1);  // Abort clears the video
        EXPECT_FALSE(rig.Camera->IsFilePlaying());
        EXPECT_FALSE(rig.Camera->IsStreamPlaying());
    }
}

TEST(SourceSelection, PlayVideoFileOfAMissingFileReportsItAndEnds) {
    TRig rig;
    std::atomic<int> fileEnds{0}, fileStatus{-1}, errorCode{0};
    rig.Camera->OnEndVideoFile = [&](TObject*, int32_t Status) {
        fileStatus.store(Status);
        fileEnds.fetch_add(1);
    };
    rig.Camera->OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string&, bool&) {
        errorCode.store(Code);
    };
    rig.Camera->PlayVideoFile("/nonexistent/clip.mjpeg");
    EXPECT_TRUE(rig.Camera->IsFilePlaying());
    EXPECT_EQ(rig.VideoStarts.load(), 1);
    EXPECT_EQ(rig.Viewer.Begins.load(), 1);
    ASSERT_TRUE(test::PumpUntil([&] { return !rig.Camera->IsFilePlaying(); }));
    EXPECT_EQ(errorCode.load(), 5012);
    EXPECT_EQ(fileEnds.load(), 1);
    EXPECT_EQ(fileStatus.load(), 1);
    EXPECT_EQ(rig.Viewer.Dones.load(), 1);
}

TEST(SourceSelection, ChangingTheKindStopsWhatPlaysAndMakesOneWorker) {
    TRig rig;
    rig.Camera->SetDeviceType(zkdtUserData);
    rig.Camera->PlayVideoStream();
    ASSERT_TRUE(rig.Camera->IsVideoPlaying());
    // Handlers set while the worker exists reach it.
    std::atomic<int> lateEnds{0};
    rig.Camera->SetOnEndVideoStream([&](TObject*, int32_t Status) {
        EXPECT_EQ(Status, 0);
        lateEnds.fetch_add(1);
    });
    {
        test::Watchdog dog("switching from a playing application-fed camera", 10000);
        rig.Camera->SetDeviceType(zkdtWebCamera);
    }
    EXPECT_EQ(lateEnds.load(), 1);
    EXPECT_EQ(rig.Ends.load(), 0);
    EXPECT_EQ(rig.Viewer.Dones.load(), 1);
    EXPECT_EQ(rig.Camera->UserThread(), nullptr);
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());

    // Back to the application-fed kind: a new worker with the camera's current settings.
    rig.Camera->SetFramePerSec(10);
    rig.Camera->SetVideoResolution(zk320_240);
    rig.Camera->SetDeviceType(zkdtUserData);
    ASSERT_NE(rig.Camera->UserThread(), nullptr);
    EXPECT_EQ(rig.Camera->UserThread()->Interval(), 100);
    EXPECT_EQ(rig.Camera->UserThread()->ResWidth(), 320);
    // A rate and a resolution set later reach the live worker.
    rig.Camera->SetFramePerSec(20);
    rig.Camera->SetVideoResolution(zk640_480);
    EXPECT_EQ(rig.Camera->UserThread()->Interval(), 50);
    EXPECT_EQ(rig.Camera->UserThread()->ResWidth(), 640);

    // The kind recreates its worker when its device list is updated; it plays as before.
    rig.Camera->UpdateVideoDeviceList();
    ASSERT_NE(rig.Camera->UserThread(), nullptr);
    EXPECT_EQ(rig.Camera->UserThread()->Interval(), 50);
    rig.Camera->PlayVideoStream();
    EXPECT_TRUE(rig.Camera->IsVideoPlaying());
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") > 0; }));
}

TEST(SourceSelection, DestroyingAPlayingCameraFiresNoEndEvents) {
    auto rig = std::make_unique<TRig>();
    rig->Camera->SetDeviceType(zkdtUserData);
    rig->Camera->PlayVideoStream();
    ASSERT_TRUE(test::PumpUntil([&] { return rig->Log.Count("view") > 0; }));
    {
        test::Watchdog dog("destroying a playing camera", 10000);
        rig->Camera.reset();
    }
    EXPECT_EQ(rig->Ends.load(), 0);
    EXPECT_EQ(rig->Viewer.Dones.load(), 0);
}

TEST(SourceSelection, KindsWithoutDevicesAnswerFromTheCamera) {
    // (A web camera answers from its worker: tests/camera/WebCamGraphTest.cpp.)
    for (TZkDeviceType kind : {zkdtUserData, zkdtIPCamera, zkdtFile}) {
        TRig rig;
        rig.Camera->SetDeviceType(kind);
        EXPECT_EQ(rig.Camera->GetVideoDeviceCount(), -1) << int(kind);
        EXPECT_EQ(rig.Camera->GetVideoDeviceList(0), "") << int(kind);
        EXPECT_EQ(rig.Camera->GetVideoDeviceIdList(0), "") << int(kind);
        rig.Camera->SetVideoDeviceIndex(3);
        EXPECT_EQ(rig.Camera->GetVideoDeviceIndex(), 3) << int(kind);
        TStringList names;
        names.Add("kept");
        rig.Camera->FillVideoDeviceList(names);
        EXPECT_EQ(names.Count(), 1) << int(kind);
    }
}

// A desktop-like worker from outside the camera: two screens, a grey frame per tick.
class TTestScreenGrabber : public TZkCustomBase {
public:
    using TZkCustomBase::TZkCustomBase;
    ~TTestScreenGrabber() override { EndLoop(); }
    void SetVideoResolution(TZkVideoResolution Value) override { FVideoResolution = Value; }
    int32_t GetVideoDeviceCount() override { return 2; }
    std::string GetVideoDeviceList(int32_t Index) override { return "Screen " + std::to_string(Index); }
    void SetVideoDeviceIndex(int32_t Index) override { FVideoDeviceIndex = Index; }
    void CreateVideoDeviceList() override {}
    void SetVideoDevice(int32_t Index) override { SetVideoDeviceIndex(Index); }
    void FillVideoDeviceList(TStringList& Strings) override {
        Strings.Clear();
        for (int32_t i = 0; i < GetVideoDeviceCount(); ++i) Strings.Add(GetVideoDeviceList(i));
    }

protected:
    void NextFrame() override {
        Frame->SetSize(32, 24);
        Frame->FillData(static_cast<uint8_t>(0x10 * (FVideoDeviceIndex + 1)));
        if (ZkCamera != nullptr) ZkCamera->CamDrawImage(Frame.get(), 0);
    }
};

TEST(SourceSelection, LocalWorkerPluggedInFromOutsideIsSelectedAndForwarded) {
    TZkCamera::RegisterLocalWorker(zkdtDesktop, [](const std::string& Alias, TZkCamera* Camera) {
        return std::unique_ptr<TZkCustomBase>(std::make_unique<TTestScreenGrabber>(true, Alias, Camera));
    });
    {
        TRig rig;
        rig.Camera->SetDeviceType(zkdtDesktop);
        ASSERT_NE(rig.Camera->DesktopThread(), nullptr);
        EXPECT_EQ(rig.Camera->DesktopThread()->Interval(), 40);
        EXPECT_EQ(rig.Camera->GetVideoDeviceCount(), 2);
        EXPECT_EQ(rig.Camera->GetVideoDeviceList(1), "Screen 1");
        rig.Camera->SetVideoDeviceIndex(1);
        EXPECT_EQ(rig.Camera->GetVideoDeviceIndex(), 1);
        TStringList names;
        rig.Camera->FillVideoDeviceList(names);
        EXPECT_EQ(names.Count(), 2);

        rig.Camera->PlayVideoStream();
        EXPECT_TRUE(rig.Camera->IsVideoPlaying());
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 3; }));
        rig.Camera->Abort();
        EXPECT_EQ(rig.Ends.load(), 1);
        EXPECT_FALSE(rig.Camera->IsVideoPlaying());

        // Switching to the application-fed kind leaves one worker only.
        rig.Camera->SetDeviceType(zkdtUserData);
        EXPECT_EQ(rig.Camera->DesktopThread(), nullptr);
        EXPECT_NE(rig.Camera->UserThread(), nullptr);
    }
    TZkCamera::RegisterLocalWorker(zkdtDesktop, nullptr);
    TRig rig;
    rig.Camera->SetDeviceType(zkdtDesktop);
    EXPECT_EQ(rig.Camera->DesktopThread(), nullptr);
}

}  // namespace
}  // namespace orbusta
