// The camera's flip, bit rate and sharpness on sources whose worker takes none of them: the
// change is answered with OnSetProperty status 1 (flip) or ignored (bit rate, sharpness), the
// camera reads what it had, and an application-fed source, whose worker flips, is the contrast.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/MZkCamera.h"
#include "camera/MZkCameraOptions.h"

namespace orbusta {
namespace {

TEST(ImageSettingRoutes, SourcesWithoutAFlippingWorkerRefuseTheFlipAndKeepTheirValues) {
    struct TCase {
        const char* Name;
        TZkDeviceType Kind;
        TZkVideoFormat Format;
        bool Flips;
    };
    const TCase cases[] = {
        {"web camera", zkdtWebCamera, zkvfMJPEG, false},
        {"media file", zkdtFile, zkvfMJPEG, false},
        {"RTSP without a GStreamer worker", zkdtRTSP, zkvfH264, false},
        {"HTTP without a GStreamer worker", zkdtHTTP, zkvfMJPEG, false},
        {"application-fed", zkdtUserData, zkvfMJPEG, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkCamera camera;
        std::vector<int32_t> statuses;
        camera.OnSetProperty = [&](TObject*, int32_t Status) { statuses.push_back(Status); };
        camera.GStreamerProperty()->SetUseGStreamer(false);
        camera.SetURL(c.Kind == zkdtRTSP ? "rtsp://127.0.0.1:9/live" : "http://127.0.0.1:9/video");
        camera.InitDevice(c.Kind, c.Format);
        ASSERT_EQ(camera.GStreamer(), nullptr);

        camera.SetFlipHorizontally(true);
        EXPECT_EQ(camera.FlipHorizontally(), c.Flips);
        EXPECT_EQ(camera.SetFlipHorizontallyFlipVertically(c.Flips, true), c.Flips);
        EXPECT_EQ(camera.FlipVertically(), c.Flips);
        EXPECT_EQ(camera.Flip(), c.Flips ? 3 : 0);
        EXPECT_EQ(statuses, c.Flips ? std::vector<int32_t>{} : std::vector<int32_t>({1, 1}));

        // Bit rate and sharpness belong to the IP camera and the GStreamer worker only.
        camera.SetBitrate(4096);
        EXPECT_EQ(camera.Bitrate(), 0);
        camera.SetSharpness(120);
        EXPECT_EQ(camera.Sharpness(), 0);
        EXPECT_EQ(camera.GStreamerProperty()->Sharpness(), 100) << "the option changed without a worker";
        EXPECT_EQ(camera.GStreamerProperty()->KBitrate(), 2048) << "the option changed without a worker";
    }
}

}  // namespace
}  // namespace orbusta
