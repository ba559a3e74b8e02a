// Launch descriptions of the GStreamer worker, the worker's error table and the loader's answers
// on this machine (GStreamer 1.x from the system's packages).
#include <gtest/gtest.h>

#include <string>

#include "engines/MZkGError.h"
#include "engines/MZkGSTLaunch.h"
#include "engines/MZkGSTObject.h"
#include "engines/MZkGStreamer.h"
#include "support/CommandOutput.h"

namespace orbusta {
namespace {

const std::string kCaps =
    "capsfilter caps=video/x-raw,format=BGR,depth=24,bpp=24,red_mask=16711680,green_mask=65280,blue_mask=255";

TEST(GStreamerLaunch, GeneratedDescriptionsFollowTheTemplates) {
    struct TCase {
        const char* Name;
        TZkGSourceDevice Kind;
        TZkGFormat Format;
        std::string Url, User, Password;
        std::string Expected;
        TZkGSourceDevice KindAfter;
    };
    const TCase cases[] = {
        {"rtsp h264 with credentials", zkgdsRTSP, zkgfH264, "rtsp://cam:554/live", "USER", "PASSWORD",
         "rtspsrc location=\"rtsp://cam:554/live\" latency=100 user-id=\"USER\" user-pw=\"PASSWORD\" ! rtph264depay ! "
         "h264parse ! avdec_h264 ! videoconvert ! videoscale  ! " +
             kCaps + " ! appsink name=mysink",
         zkgdsRTSP},
        {"http mjpeg, credentials in the URL", zkgdsMJPEG, zkgfJPEG, "http://bob:se%cr@host:8080/video.cgi", "", "",
         "souphttpsrc location=\"http://host:8080/video.cgi\" user-id=\"bob\" user-pw=\"se%cr\" ! multipartdemux ! "
         "jpegparse ! jpegdec ! videoconvert ! videoscale  ! " +
             kCaps + " ! appsink name=mysink",
         zkgdsHTTP},
        {"udp by port", zkgdsUDP, zkgfH264, "udp://:5000", "", "",
         "udpsrc port=5000 caps=application/x-rtp,encoding-name=H264,payload=96 ! rtph264depay ! h264parse ! "
         "avdec_h264 ! videoconvert ! videoscale  ! " +
             kCaps + " ! appsink name=mysink",
         zkgdsUDP},
        {"mp4 file", zkgdsFile, zkgfMP4_H264, "/media/clip \"1\".mp4", "", "",
         "filesrc location=\"/media/clip \\\"1\\\".mp4\" ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! "
         "videoscale  ! " +
             kCaps + " ! appsink name=mysink sync=false",
         zkgdsFile},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkGLaunchSettings s;
        s.SourceDevice = c.Kind;
        s.VideoType = c.Format;
        s.SourceName = c.Url;
        s.UserName = c.User;
        s.UserPassword = c.Password;
        EXPECT_EQ(ZkGBuildLaunchDescription(s), c.Expected);
        EXPECT_EQ(s.SourceDevice, c.KindAfter);
    }
}

TEST(GStreamerLaunch, OutsideValuesAreQuotedAndCannotAddElements) {
    TZkGLaunchSettings s;
    s.SourceDevice = zkgdsHTTP;
    s.VideoType = zkgfJPEG;
    s.SourceName = "http://127.0.0.1:81/a\" ! filesink location=\"/tmp/x";
    s.UserName = "u\\\" ! fakesink";
    s.UserPassword = "p\"w";
    s.ProxyMode = zkmManualSettings;
    s.ProxyHost = "proxy\" ! identity";
    s.ProxyPort = 3128;
    s.ProxyUsername = "pu";
    s.ProxyPassword = "pp\\";
    const std::string d = ZkGBuildLaunchDescription(s);
    EXPECT_EQ(d.substr(0, d.find(" ! multipartdemux")),
              "souphttpsrc location=\"http://127.0.0.1:81/a\\\" ! filesink location=\\\"/tmp/x\" "
              "user-id=\"u\\\\\\\" ! fakesink\" user-pw=\"p\\\"w\" proxy=\"proxy\\\" ! identity:3128\" "
              "proxy-id=\"pu\" proxy-pw=\"pp\\\\\"");
    EXPECT_EQ(ZkGQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(GStreamerLaunch, LaunchStringsVideoScaleAndQueue) {
    TZkGLaunchSettings s;
    s.LaunchString = "videotestsrc num-buffers=3";
    EXPECT_EQ(ZkGBuildLaunchDescription(s),
              "videotestsrc num-buffers=3 ! videoconvert ! videoscale  ! " + kCaps + " ! appsink name=mysink");
    s.LaunchString.clear();
    s.SourceDevice = zkgdsRTSP;
    s.SourceName = "rtsp://h/p";
    s.VideoType = zkgfJPEG;
    s.Latency = 2000;
    s.UDPBufferSize = 1000;
    s.LaunchStringMiddle = "! identity";
    s.UseVideoScale = true;
    s.FrameWidth = 640;
    s.FrameHeight = 480;
    s.Sharpen = 0.000001;
    s.Sharpness = 0.5;
    s.Method = zkgvf4Tap;
    s.Dither = true;
    s.Envelope = 2.5;
    s.UseQueue = true;
    EXPECT_EQ(ZkGBuildLaunchDescription(s),
              "rtspsrc location=\"rtsp://h/p\" udp-buffer-size=1000 ! rtpjpegdepay ! jpegparse ! jpegdec ! identity ! "
              "videoconvert ! videoscale add-borders=0 dither=1 sharpness=0.5 method=2 envelope=2.5 ! " +
                  kCaps + ",width=640,height=480 ! queue2 ! appsink name=mysink");
    // Raw formats have no generated decoder: the description has two link marks in a row.
    EXPECT_EQ(ZkGDecoderPart(zkgfRAW, zkgdsHTTP), "");
}

TEST(GStreamerErrors, OneTableOfTexts) {
    EXPECT_EQ(GetErrorMessage(4097), "Error link image_filter to encode");
    EXPECT_EQ(GetErrorMessage(4103), "One element could not be created. Exiting.");
    EXPECT_EQ(GetErrorMessage(4132), "Error set add-borders");
    EXPECT_EQ(GetErrorMessage(4137), "Error set videoscale method");
    EXPECT_EQ(GetErrorMessage(4145), "Error link rtpjitterbuffer to mux");
    EXPECT_EQ(GetErrorMessage(4096), "");
    EXPECT_EQ(GetErrorMessage(4146), "");
    for (int32_t code = 4097; code <= 4145; ++code) EXPECT_FALSE(GetErrorMessage(code).empty()) << code;
    ShowError(nullptr, 4103);  // nothing happens

    TZkMGstreamer worker(true, nullptr);
    std::string error, log;
    int32_t code = 0;
    worker.FOnError = [&](TObject* Sender, int32_t Code, const std::string& Text) {
        EXPECT_EQ(Sender, &worker);
        code = Code;
        error = Text;
    };
    worker.FOnLog = [&](TObject*, const std::string& Text) { log = Text; };
    ShowError(&worker, 4106);
    EXPECT_EQ(code, 4106);
    EXPECT_EQ(error, "Error set location");
    EXPECT_EQ(log, "Error set location");
}

TEST(GStreamerLoader, LoadsTheSystemsGStreamerOnceAndRefusesAReload) {
    ASSERT_TRUE(IsSupportedGStreamer()) << "GStreamer 1.x is not usable: " << GStreamerLoadError()
                                        << " (libgstreamer1.0-0, libgstreamer-plugins-base1.0-0)";
    EXPECT_EQ(libGst_VER, "1.0");
    EXPECT_EQ(libGlib_VER, "2.0");
    EXPECT_EQ(LibPrefix, "lib");
    EXPECT_NE(GST_TYPE_FRACTION, 0u);
    // The version text is the one GStreamer's own tool reports.
    const std::string tool = test::CommandOutput("gst-launch-1.0 --version 2>&1");
    EXPECT_NE(tool.find(GSTVersion), std::string::npos) << GSTVersion << " / " << tool;
    EXPECT_TRUE(IsSupportedGStreamer());
    EXPECT_FALSE(LoadGStreamerLibraries("/nonexistent"));
    EXPECT_NE(GStreamerLoadError().find("loaded once per process"), std::string::npos);
    EXPECT_TRUE(IsSupportedGStreamer());
}

}  // namespace
}  // namespace orbusta
