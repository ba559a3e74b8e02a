// Motion detection in the camera's delivery: OnGetRegions sees the changed regions of the frames
// handed to the camera, on the delivering thread, with the camera's detector keeping its
// reference frame up to date; without a handler nothing is detected.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkFuncImg.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

constexpr int32_t kW = 640, kH = 480;
const TRect kBlock = Rect(160, 120, 320, 240);

TZkMBitmap Plain() {
    TZkMBitmap f(kW, kH);
    f.FillRect(f.ClientRect(), static_cast<TColor>(0x646464));
    return f;
}

TZkMBitmap WithBlock() {
    TZkMBitmap f = Plain();
    f.FillRect(kBlock, static_cast<TColor>(0xF0F0F0));
    return f;
}

// What OnGetRegions saw, per call.
struct TRegionLog {
    std::mutex Lock;
    std::vector<std::vector<TRect>> Calls;
    std::vector<std::thread::id> Threads;

    TZkGetRegionsEvent Handler(TObject* ExpectedSender) {
        return [this, ExpectedSender](TObject* Sender, TZkMBitmap* Img, TZkMotionDetector* Det) {
            EXPECT_EQ(Sender, ExpectedSender);
            EXPECT_EQ(Img->Width(), kW);
            std::vector<TRect> regions;
            for (int32_t i = 0; i < Det->RegionCount(); ++i)
                if (Det->IsRectValid(i)) regions.push_back(Det->GetRect(i));
            std::lock_guard guard(Lock);
            Calls.push_back(regions);
            Threads.push_back(std::this_thread::get_id());
        };
    }
    size_t Count() {
        std::lock_guard guard(Lock);
        return Calls.size();
    }
};

bool Covers(const TRect& Outer, const TRect& Inner) {
    return Outer.Left <= Inner.Left && Outer.Top <= Inner.Top && Outer.Right >= Inner.Right &&
           Outer.Bottom >= Inner.Bottom;
}

TEST(CameraMotion, RegionsOfDeliveredFrames) {
    // Frames: plain, block, block, block, plain, plain, plain. The first frame meets an empty
    // reference and counts as changed everywhere; after that each change is reported for its
    // frame and once more for the next.
    struct TCase {
        TZkChangedAreaProcessingMode Mode;
        uint16_t Latency;
    };
    for (const TCase& c :
         {TCase{zkcapmOriginalSize, 0}, TCase{zkcapmAuto, 0}, TCase{zkcapmAuto, 40}, TCase{zkcapmOriginalSize, 40}}) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.Mode) << " latency " << c.Latency);
        auto camera = std::make_unique<TZkCamera>();
        TRegionLog log;
        camera->MotionDetectorProperties()->SetChangedAreaProcessingMode(c.Mode);
        camera->SetOnGetRegions(log.Handler(camera.get()));
        camera->SetLatency(c.Latency);
        if (c.Latency > 0) camera->PlayVideoStream();

        const TZkMBitmap plain = Plain(), block = WithBlock();
        const TZkMBitmap* frames[] = {&plain, &block, &block, &block, &plain, &plain, &plain};
        size_t handed = 0;
        for (const TZkMBitmap* f : frames) {
            TZkMBitmap copy(*f);
            camera->CamDrawImage(&copy, 0);
            ++handed;
            ASSERT_TRUE(test::PumpUntil([&] { return log.Count() >= handed; }, 10000));
        }
        std::lock_guard guard(log.Lock);
        ASSERT_EQ(log.Calls.size(), 7u);
        ASSERT_EQ(log.Calls[0].size(), 1u);
        EXPECT_TRUE(Covers(log.Calls[0][0], Rect(0, 0, kW - 1, kH - 1)));
        ASSERT_FALSE(log.Calls[1].empty());
        EXPECT_TRUE(Covers(log.Calls[1][0], kBlock));
        EXPECT_EQ(log.Calls[2], std::vector<TRect>{kBlock});
        EXPECT_TRUE(log.Calls[3].empty());
        EXPECT_EQ(log.Calls[4], std::vector<TRect>{kBlock}) << "the block leaving is a change too";
        EXPECT_EQ(log.Calls[5], std::vector<TRect>{kBlock});
        EXPECT_TRUE(log.Calls[6].empty());
        const std::thread::id expected = c.Latency > 0 ? log.Threads[0] : std::this_thread::get_id();
        for (const auto& id : log.Threads) EXPECT_EQ(id, expected);
        if (c.Latency > 0) {
            EXPECT_NE(expected, std::this_thread::get_id()) << "runs on the draw thread";
        }
    }
}

TEST(CameraMotion, NoHandlerNoDetection) {
    TZkCamera camera;
    TZkMotionDetector* det = camera.MotionDetectorProperties()->GetMotionDetector();
    TZkMBitmap f = WithBlock();
    camera.CamDrawImage(&f, 0);
    EXPECT_TRUE(det->oImg.IsEmpty()) << "the reference is not updated without OnGetRegions";

    // Once a handler is set, the same kept detector is used.
    TRegionLog log;
    camera.SetOnGetRegions(log.Handler(&camera));
    camera.CamDrawImage(&f, 0);
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_EQ(camera.MotionDetectorProperties()->GetMotionDetector(), det);
    EXPECT_EQ(det->oImg.Width(), kW);
}

TEST(CameraMotion, SettingsReachTheDetectorAndAssigningCopies) {
    TZkCamera camera;
    TRegionLog log;
    camera.SetOnGetRegions(log.Handler(&camera));
    TZkGlobalMotionDetectorProperties wanted(nullptr);
    wanted.SetChangedAreaProcessingMode(zkcapmOriginalSize);
    wanted.SetTestMode(zkstmRectangles);
    camera.SetMotionDetectorProperties(&wanted);
    camera.SetMotionDetectorProperties(nullptr);  // ignored
    EXPECT_NE(camera.MotionDetectorProperties(), &wanted);
    EXPECT_EQ(camera.MotionDetectorProperties()->TestMode(), zkstmRectangles);
    EXPECT_EQ(camera.GetMotionDetectorProperties(), camera.MotionDetectorProperties());

    // In test mode the whole frame becomes the reference after each detection.
    TZkMBitmap f = WithBlock();
    camera.CamDrawImage(&f, 0);
    TZkMotionDetector* det = camera.MotionDetectorProperties()->GetMotionDetector();
    EXPECT_EQ(det->ChangedAreaProcessingMode(), zkcapmOriginalSize);
    ASSERT_EQ(det->oImg.Width(), kW);
    EXPECT_EQ(det->oImg.ScanLine(kBlock.Top)[kBlock.Left * 4], 0xF0);
    EXPECT_EQ(log.Count(), 1u);
}

}  // namespace
}  // namespace orbusta
