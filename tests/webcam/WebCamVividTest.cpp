// The web camera against the kernel's vivid capture driver (inside the kernel test machine):
// device listing, graph start and stop, four YUV formats at two sizes converted exactly as an
// independent reference of the colour formula and within 3 levels of FFmpeg's full-range BT.601
// conversion of the same raw frames, mode, resolution and rate changes, the colour controls read
// back with v4l2-ctl, and a stop and a destroy while frames flow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/MZkCamera.h"
#include "camera/MZkCustomWebCam.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkYUVToRGB.h"
#include "support/MainLoop.h"
#include "tests/camera/CameraTestSupport.h"

namespace orbusta {
namespace {

using camtest::RunOutput;
using camtest::RunTool;
using camtest::TDeliveryLog;
using camtest::TScratchDir;
using camtest::TTestViewer;
using Clock = std::chrono::steady_clock;

// The tests' direct stat and v4l2-ctl calls use this path, while the camera under test is chosen
// by index 0. Both must mean the same device, which the listing test checks through
// GetVideoDeviceIdList(0).
constexpr const char* kDevice = "/dev/video0";

// A path that exists but is not a character device, such as a plain file left in its place, also
// answers false.
bool HaveDevice() {
    struct stat st {};
    return stat(kDevice, &st) == 0 && S_ISCHR(st.st_mode);
}

// A macro and not a function, because a failed ASSERT_TRUE returns from the function it stands in.
// Inside a helper it would leave just the helper, and the test body would run on without a device.
#define REQUIRE_VIVID()                                                                               \
    ASSERT_TRUE(HaveDevice()) << "no " << kDevice                                                     \
                              << ": this program needs the vivid capture driver and runs inside the " \
                                 "kernel test machine (ctest -L webcam, or scripts/vm-test.sh PROGRAM)"

// A camera on the web camera with a viewer that keeps the last frame.
struct TRig {
    // Declared before Viewer, which is built with a reference to it; members are initialised in
    // the order of declaration.
    TDeliveryLog Log;
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TTestViewer Viewer{Log, "view"};
    std::mutex Lock;  // guards Last and Errors
    std::vector<uint32_t> Last;
    int32_t LastW = 0, LastH = 0;
    std::vector<int32_t> Errors;
    // Atomic because the camera's handlers add to them while a test reads them without taking
    // Lock.
    std::atomic<int> Starts{0}, Ends{0}, Frames{0};
    TRig() {
        // Pixels, size and count change under one hold of Lock, with the count last. A reader that
        // holds Lock and sees a higher count therefore also sees the picture and size that belong
        // to it.
        Viewer.OnFrame = [this](TZkMBitmap& F) {
            std::lock_guard lock(Lock);
            Last.assign(F.Data(), F.Data() + F.GetLength());
            LastW = F.Width();
            LastH = F.Height();
            Frames.fetch_add(1);
        };
        Camera->RegisterCamView(&Viewer);
        Camera->SetOnVideoStart([this](TObject*) { Starts.fetch_add(1); });
        Camera->SetOnEndVideoStream([this](TObject*, int32_t) { Ends.fetch_add(1); });
        Camera->OnError = [this](TObject*, TZkCamErrorSource, int32_t Code, const std::string&, bool&) {
            std::lock_guard lock(Lock);
            Errors.push_back(Code);
        };
        Camera->SetDeviceType(zkdtWebCamera);
        Camera->SetVideoDeviceIndex(0);
    }
    // The camera is destroyed here, in the body, while the viewer, the lock and the counters that
    // its handlers use through this still exist. Left to the members' own order, Viewer would go
    // before Camera, since destruction runs in reverse. The watchdog lives until the body ends, so
    // it spans the whole reset.
    ~TRig() {
        test::Watchdog dog("destroying the camera", 20000);
        Camera.reset();
    }
    TZkCustomWebCam& Worker() { return *Camera->WebCam(); }
    // Scans the worker's list and returns the first index whose format, width and height all
    // match, or -1. The format is compared by the worker's own name, so packed YUV is asked for as
    // "YUY2" and not by V4L2's "YUYV". An index that cannot be read is passed over.
    int32_t FindMode(const std::string& Format, int32_t W, int32_t H) {
        for (int32_t i = 0; i < Worker().GetCamVideoModeCount(); ++i) {
            TZkCamVideoMode m;
            if (Worker().GetCamVideoMode(i, m) && m.VideoFormat == Format && m.Width == W && m.Height == H) return i;
        }
        return -1;
    }
    // Waits for a frame of that size delivered after the call; copies it out.
    bool NextFrame(int32_t W, int32_t H, std::vector<uint32_t>& Out, int TimeoutMs = 60000) {
        // Taken before the wait, so a frame that is already stored does not count. With 7 frames
        // seen so far, the wait ends at the earliest with frame 8, and not before the stored size
        // is W x H.
        const int before = Frames.load();
        const bool got = test::PumpUntil(
            [&] {
                // Count and size are read under the lock OnFrame writes them with; otherwise a new
                // count could be paired with the size of the frame before it.
                std::lock_guard lock(Lock);
                return Frames.load() > before && LastW == W && LastH == H;
            },
            TimeoutMs);
        // The predicate's lock is gone by now, so it is taken again for the copy. After a timeout
        // Out still receives the last stored frame, whatever its size, and just the result tells
        // that the wait failed.
        std::lock_guard lock(Lock);
        Out = Last;
        return got;
    }
};

TEST(WebCamVivid, ListsTheDevicesByTheirNames) {
    REQUIRE_VIVID();
    TRig rig;
    ASSERT_GE(rig.Camera->GetVideoDeviceCount(), 1);
    const std::string info = RunOutput(std::string("v4l2-ctl -d ") + kDevice + " --info");
    const std::string name = rig.Camera->GetVideoDeviceList(0);
    EXPECT_FALSE(name.empty());
    // The run of blanks before the colon is part of the text searched for and must equal the
    // column layout v4l2-ctl prints.
    EXPECT_NE(info.find("Card type        : " + name), std::string::npos) << info;
    EXPECT_EQ(rig.Camera->GetVideoDeviceIdList(0), kDevice);
    EXPECT_EQ(rig.Camera->GetVideoDeviceIndex(), 0);
    TStringList names;
    rig.Camera->FillVideoDeviceList(names);
    EXPECT_EQ(names.Count(), rig.Camera->GetVideoDeviceCount());
}

// The formula's reference in plain Python: exact rational arithmetic, with the extended-precision
// evaluation (64-bit significands, each operation rounded) where a value lies exactly on a half.
const char* kReferenceScript = R"PY(
import sys
from fractions import Fraction as F
def ext(x):
    if x == 0: return x
    s = -1 if x < 0 else 1; a = abs(x); e = a.numerator.bit_length() - a.denominator.bit_length()
    while F(2) ** e > a: e -= 1
    while F(2) ** (e + 1) <= a: e += 1
    q = a / F(2) ** (e - 63); n = q.numerator // q.denominator; r = q - n
    if r > F(1, 2) or (r == F(1, 2) and n % 2 == 1): n += 1
    return s * F(n) * F(2) ** (e - 63)
C = {k: ext(F(v)) for k, v in (('rv', '1.4075'), ('gu', '0.3455'), ('gv', '0.7169'), ('bu', '1.779'))}
def rnd(x):
    n = x.numerator // x.denominator; r = x - n
    if r > F(1, 2) or (r == F(1, 2) and n % 2 == 1): n += 1
    return max(0, min(255, n))
def chan(y, num, den, slow):
    q, r = divmod(num, den)
    if 2 * r != den: return max(0, min(255, q + (1 if 2 * r > den else 0)))
    return rnd(slow())
cache = {}
def pixel(y, u, v):
    k = (y, u, v)
    if k in cache: return cache[k]
    U, V = u - 128, v - 128
    r = chan(y, 10000 * y + 14075 * V, 10000, lambda: ext(y + ext(C['rv'] * V)))
    g = chan(y, 10000 * y - 3455 * U - 7169 * V, 10000, lambda: ext(ext(y - ext(C['gu'] * U)) - ext(C['gv'] * V)))
    b = chan(y, 1000 * y + 1779 * U, 1000, lambda: ext(y + ext(C['bu'] * U)))
    cache[k] = bytes((b, g, r, 255)); return cache[k]
fmt, w, h, step, src, dst = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
s = open(src, 'rb').read(); out = bytearray()
for y in range(0, h, step):
    for x in range(w):
        if fmt in ('YUYV', 'UYVY'):
            g = y * 2 * w + 4 * (x // 2)
            if fmt == 'YUYV': Y, U, V = s[g + (2 if x % 2 else 0)], s[g + 1], s[g + 3]
            else: Y, U, V = s[g + (3 if x % 2 else 1)], s[g], s[g + 2]
        elif fmt == 'NV12':
            Y = s[y * w + x]; c = w * h + (y // 2) * w + 2 * (x // 2); U, V = s[c], s[c + 1]
        else:
            Y = s[y * w + x]; q = (y // 2) * (w // 2) + x // 2; U, V = s[w * h + q], s[w * h + w * h // 4 + q]
        out += pixel(Y, U, V)
open(dst, 'wb').write(out)
)PY";

// One pixel format under the names its four users know it by: the worker, V4L2, FFmpeg and our
// converter. They differ: planar 4:2:0 is I420 for the worker, YU12 for V4L2 and yuv420p for
// FFmpeg.
struct TFormatCase {
    const char* Name;    // the mode's format name
    const char* FourCC;  // V4L2's
    const char* FFmpegFormat;
    TZkYUVLayout Layout;
};

// Each of the eight cases plays a mode, keeps one delivered frame and stops, then has v4l2-ctl
// capture a raw frame of the same mode. The delivered frame is compared with our conversion of the
// raw one, with the Python reference and with FFmpeg. This rests on the driver giving the same
// picture in both captures.
TEST(WebCamVivid, FourFormatsAtTwoSizesMatchTheReferenceAndFFmpeg) {
    REQUIRE_VIVID();
    ASSERT_TRUE(RunTool("python3 -c 'import fractions'")) << "python3 is needed for the reference";
    ASSERT_TRUE(RunTool("ffmpeg -hide_banner -version")) << "ffmpeg is needed for the comparison";
    TScratchDir dir;
    const std::string script = dir.File("reference.py");
    // The length comes from strlen, so the literal's closing zero byte stays out of the script
    // file.
    camtest::WriteBytes(script, std::vector<uint8_t>(kReferenceScript, kReferenceScript + strlen(kReferenceScript)));
    const TFormatCase formats[] = {{"YUY2", "YUYV", "yuyv422", zkyuvYUY2},
                                   {"UYVY", "UYVY", "uyvy422", zkyuvUYVY},
                                   {"NV12", "NV12", "nv12", zkyuvNV12},
                                   {"I420", "YU12", "yuv420p", zkyuvI420}};
    const int32_t sizes[][2] = {{640, 480}, {1280, 720}};
    // One rig serves all cases. Every case stops the stream before it ends, so the next
    // SetCamVideoMode works on a stopped camera.
    TRig rig;
    for (const TFormatCase& f : formats) {
        for (const auto& s : sizes) {
            const int32_t W = s[0], H = s[1];
            SCOPED_TRACE(std::string(f.Name) + " " + std::to_string(W) + "x" + std::to_string(H));
            const auto t0 = Clock::now();
            auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
            const int32_t mode = rig.FindMode(f.Name, W, H);
            ASSERT_GE(mode, 0) << "vivid lists no such mode";
            ASSERT_TRUE(rig.Worker().SetCamVideoMode(mode));
            rig.Camera->PlayVideoStream();
            ASSERT_TRUE(rig.Camera->IsVideoPlaying());
            std::vector<uint32_t> ours;
            ASSERT_TRUE(rig.NextFrame(W, H, ours)) << "no frame of the mode arrived";
            // The stream must be stopped before v4l2-ctl runs: V4L2 refuses a format change as
            // busy while another user has the device streaming.
            rig.Camera->Abort();
            ASSERT_FALSE(rig.Camera->IsVideoPlaying());
            const double captured = seconds();

            // The same picture, captured raw through V4L2 by v4l2-ctl.
            const std::string raw = dir.File("frame.raw");
            ASSERT_TRUE(RunTool(std::string("v4l2-ctl -d ") + kDevice + " --set-fmt-video=width=" + std::to_string(W) +
                                ",height=" + std::to_string(H) + ",pixelformat=" + f.FourCC +
                                " --stream-mmap --stream-count=1 --stream-to=" + raw));
            const std::vector<uint8_t> bytes = camtest::ReadBytes(raw);
            // An exact size proves that the lines carry no padding: 640 x 480 takes 614400 bytes
            // in the packed formats and 460800 in the 4:2:0 ones. Padding would otherwise show up
            // later as wrong colours.
            ASSERT_EQ(int64_t(bytes.size()), ZkYUVSampleSize(f.Layout, W, H));
            // What we delivered is the raw frame converted.
            std::vector<uint32_t> converted(size_t(W) * H);
            // The third argument is the index of the last pixel and not the pixel count: 307199
            // for 640 x 480.
            ZkYUVConverter(f.Layout)(bytes.data(), converted.data(), W * H - 1, W, H);
            // Once this holds, the comparisons of ours below judge the converter and the delivered
            // frame alike.
            ASSERT_EQ(ours, converted) << "the delivered frame is not the device's frame converted";

            // Exactly the independent reference on sampled rows (the guest's Python is slow).
            const int step = W == 640 ? 8 : 24;
            const std::string ref = dir.File("ref.bgra");
            ASSERT_TRUE(RunTool("python3 " + script + " " + f.FourCC + " " + std::to_string(W) + " " +
                                std::to_string(H) + " " + std::to_string(step) + " " + raw + " " + ref));
            const std::vector<uint8_t> want = camtest::ReadBytes(ref);
            size_t k = 0, bad = 0;
            // The reference holds just the sampled rows, packed one after another, so k runs on by
            // itself and is not computed from y. Steps of 8 and 24 give 60 rows of 640 or 30 rows
            // of 1280, which is 38400 pixels in both cases.
            for (int32_t y = 0; y < H; y += step)
                for (int32_t x = 0; x < W; ++x, k += 4) {
                    ASSERT_LT(k + 3, want.size());
                    // The script writes blue, green, red, 255, and blue belongs in the lowest byte
                    // of our pixel. The last byte is widened to unsigned before its shift, as 255
                    // shifted by 24 does not fit a signed int.
                    const uint32_t p = want[k] | want[k + 1] << 8 | want[k + 2] << 16 | uint32_t(want[k + 3]) << 24;
                    // Differences are counted and reported once after the loop, instead of one
                    // failure message for each pixel.
                    if (p != ours[size_t(y) * W + x]) ++bad;
                }
            EXPECT_EQ(bad, 0u) << "pixels differing from the reference";
            const double referenced = seconds();

            // Within 3 levels of FFmpeg's full-range BT.601 conversion.
            const std::string ff = dir.File("ff.bgra");
            // Full range is named on both sides so that FFmpeg does not stretch the 16 to 235
            // video range. The neighbour flag makes it repeat chroma samples, as the reference
            // does, where interpolation would add differences at colour edges.
            ASSERT_TRUE(RunTool(std::string("ffmpeg -hide_banner -y -f rawvideo -pix_fmt ") + f.FFmpegFormat + " -s " +
                                std::to_string(W) + "x" + std::to_string(H) + " -i " + raw +
                                " -vf scale=in_range=full:out_range=full:in_color_matrix=bt601:flags=neighbor"
                                " -pix_fmt bgra -f rawvideo " +
                                ff));
            const std::vector<uint8_t> ffb = camtest::ReadBytes(ff);
            ASSERT_EQ(ffb.size(), size_t(W) * H * 4);
            int worst = 0;
            // Channels 0 to 2 are blue, green and red in both buffers; alpha is not compared. Both
            // bytes become int before the subtraction, so a negative difference keeps its sign for
            // abs.
            for (size_t i = 0; i < size_t(W) * H; ++i)
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int((ours[i] >> (8 * c)) & 0xFF) - int(ffb[i * 4 + c])));
            EXPECT_LE(worst, 3) << "largest channel difference from FFmpeg";
            // The times all count from the start of the case, so they add up: the reference time
            // includes the capture, and the FFmpeg time includes both.
            std::printf("  %s %dx%d: played %.1f s, reference at %.1f s, FFmpeg at %.1f s; largest difference %d\n",
                        f.Name, W, H, captured, referenced, seconds(), worst);
        }
    }
}

// The driver's frame rate as v4l2-ctl reads it; 0 when it reads none.
double FramesPerSecond() {
    const std::string parm = RunOutput(std::string("v4l2-ctl -d ") + kDevice + " --get-parm");
    const size_t at = parm.find("Frames per second:");
    // 18 is the length of "Frames per second:". atof skips the blanks after it and stops at the
    // first character that is not part of a number, so " 5.000 (5/1)" reads as 5.
    return at == std::string::npos ? 0.0 : std::atof(parm.c_str() + at + 18);
}

TEST(WebCamVivid, ModeResolutionAndRateChangesRestartOnce) {
    REQUIRE_VIVID();
    TRig rig;
    const int32_t small = rig.FindMode("YUY2", 640, 480);
    ASSERT_GE(small, 0);
    ASSERT_TRUE(rig.Worker().SetCamVideoMode(small));
    rig.Camera->PlayVideoStream();
    std::vector<uint32_t> frame;
    ASSERT_TRUE(rig.NextFrame(640, 480, frame));
    EXPECT_EQ(rig.Starts.load(), 1);
    // A resolution change while playing: the graph restarts inside the change, the stream goes on.
    rig.Camera->SetVideoResolution(zk1280_720);
    ASSERT_TRUE(rig.NextFrame(1280, 720, frame)) << "the new size did not arrive";
    // The counters show what an application sees: a resolution change brings neither an end nor a
    // second start, unlike the rate change below.
    EXPECT_EQ(rig.Starts.load(), 1);
    EXPECT_EQ(rig.Ends.load(), 0);
    // A rate change rebuilds the graph: one end and one new start, and the driver runs at the
    // rate nearest the asked one that it offers (not above it).
    const double before = FramesPerSecond();
    rig.Camera->SetFramePerSec(5);
    // The size stays the same here, so the frame count taken when NextFrame is called is what
    // tells a new frame from the stored one.
    ASSERT_TRUE(rig.NextFrame(1280, 720, frame));
    EXPECT_EQ(rig.Starts.load(), 2);
    EXPECT_EQ(rig.Ends.load(), 1);
    const double after = FramesPerSecond();
    // Without a rate above 5 beforehand, the check of the rate afterwards would prove nothing
    // about the change.
    EXPECT_GT(before, 5.0);
    EXPECT_LE(after, 5.0);
    // FramesPerSecond answers 0 when it reads nothing, and that alone would pass the upper bound.
    EXPECT_GT(after, 0.0);
    rig.Camera->Abort();
}

TEST(WebCamVivid, ColourPropertiesReachTheDriverControls) {
    REQUIRE_VIVID();
    TRig rig;
    TZkCustomWebCam& w = rig.Worker();
    const TZkWebCamProperties avail = w.GetAvailableProperties();
    // One control under the worker's two enumerations and under the name v4l2-ctl uses, so that a
    // wrong pairing of the two shows as a difference.
    struct TCtl {
        TZkWebCamProperty P;
        TZkColorControlProperty C;
        const char* Name;
    };
    const TCtl ctls[] = {{zkwcpBrightness, zkccpBrightness, "brightness"},
                         {zkwcpContrast, zkccpContrast, "contrast"},
                         {zkwcpSaturation, zkccpSaturation, "saturation"},
                         {zkwcpHue, zkccpHue, "hue"}};
    for (const TCtl& c : ctls) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(avail & ZkWebCamBit(c.P));
        int32_t mn = 0, mx = 0, st = 0, flags = 0;
        w.GetPropertyRange(c.P, mn, mx, st, flags);
        ASSERT_LT(mn, mx);
        // A third of the way up is inside the range and also works for ranges below zero: 0 to 255
        // gives 85, and -128 to 127 gives -43.
        const int32_t value = mn + (mx - mn) / 3;
        w.SetColorControlProperty(c.C, value);
        EXPECT_EQ(w.GetPropertyValue(c.P), value);
        EXPECT_EQ(w.GetColorControlProperty(c.C), value);
        const std::string got = RunOutput(std::string("v4l2-ctl -d ") + kDevice + " --get-ctrl=" + c.Name);
        // The whole output is compared, line end included, so an extra message from the tool fails
        // the check too.
        EXPECT_EQ(got, std::string(c.Name) + ": " + std::to_string(value) + "\n");
        // The driver's own change is what the worker reads.
        ASSERT_TRUE(RunTool(std::string("v4l2-ctl -d ") + kDevice + " --set-ctrl=" + c.Name + "=" +
                            std::to_string(w.GetPropertyDefaultValue(c.P))));
        // The change was made behind the worker's back. A value remembered from the set above
        // would fail here, unless it happens to equal the default.
        EXPECT_EQ(w.GetPropertyValue(c.P), w.GetPropertyDefaultValue(c.P));
    }
    // vivid has no pan or tilt: moving answers false and reads nothing.
    EXPECT_FALSE(w.CanMove(zkdLeft));
    EXPECT_FALSE(w.Move(zkdUpLeft));
}

// v4l2-ctl's value of one control, e.g. "brightness: 128\n" → 128; -99999 when it reads none.
int32_t DriverControl(const std::string& Name) {
    const std::string got = RunOutput(std::string("v4l2-ctl -d ") + kDevice + " --get-ctrl=" + Name);
    const size_t at = got.find(": ");
    // The two characters skipped are the colon and the blank. The fallback is a number far from
    // usual control values, because 0 and small negative values can be real settings.
    return at == std::string::npos ? -99999 : std::atoi(got.c_str() + at + 2);
}

TEST(WebCamVivid, TheCameraSwitchesModesThroughItsWorker) {
    REQUIRE_VIVID();
    TRig rig;
    TZkCamera& cam = *rig.Camera;
    // The camera lists exactly what the worker lists.
    const int32_t count = cam.GetCamVideoModeCount();
    ASSERT_GT(count, 0);
    ASSERT_EQ(count, rig.Worker().GetCamVideoModeCount());
    for (int32_t i = 0; i < count; ++i) {
        TZkCamVideoMode a, b;
        ASSERT_TRUE(cam.GetCamVideoMode(i, a));
        ASSERT_TRUE(rig.Worker().GetCamVideoMode(i, b));
        EXPECT_TRUE(a.Width == b.Width && a.Height == b.Height && a.VideoFormat == b.VideoFormat && a.Index == b.Index)
            << "mode " << i;
    }
    TZkCamVideoMode none;
    // count is one past the last index, the nearest one that has to be refused.
    EXPECT_FALSE(cam.GetCamVideoMode(count, none));
    // The two modes differ in format and in size, so the switch can be seen both in the delivered
    // frames and in the driver's own report.
    const int32_t small = rig.FindMode("YUY2", 640, 480), large = rig.FindMode("UYVY", 1280, 720);
    ASSERT_GE(small, 0);
    ASSERT_GE(large, 0);
    ASSERT_TRUE(cam.SetCamVideoMode(small));
    cam.PlayVideoStream();
    std::vector<uint32_t> frame;
    ASSERT_TRUE(rig.NextFrame(640, 480, frame));
    // Switched while playing: the new size arrives, the camera reads the mode back, the driver
    // runs in it.
    ASSERT_TRUE(cam.SetCamVideoMode(large));
    ASSERT_TRUE(rig.NextFrame(1280, 720, frame)) << "the new size did not arrive";
    EXPECT_EQ(cam.GetCamVideoModeIndex(), large);
    TZkCamVideoMode cur;
    ASSERT_TRUE(cam.GetCamCurrentVideoMode(cur));
    EXPECT_EQ(cur.Width, 1280);
    EXPECT_EQ(cur.Height, 720);
    EXPECT_EQ(cur.VideoFormat, "UYVY");
    const std::string fmt = RunOutput(std::string("v4l2-ctl -d ") + kDevice + " --get-fmt-video");
    // v4l2-ctl prints the size as width/height and puts the format code in single quotes; both
    // searches depend on that layout.
    EXPECT_NE(fmt.find("1280/720"), std::string::npos) << fmt;
    EXPECT_NE(fmt.find("'UYVY'"), std::string::npos) << fmt;
    EXPECT_EQ(rig.Starts.load(), 1);
    EXPECT_EQ(rig.Ends.load(), 0);
    cam.Abort();
}

TEST(WebCamVivid, TheCameraImageSettingsReachTheDriver) {
    REQUIRE_VIVID();
    TRig rig;
    TZkCamera& cam = *rig.Camera;
    // Pairs a control with the camera's getter and setter as member pointers, so one loop drives
    // the four named property pairs.
    struct TSetting {
        TZkColorControlProperty C;
        const char* Name;
        int32_t (TZkCamera::*Get)();
        void (TZkCamera::*Set)(int32_t);
    };
    const TSetting settings[] = {{zkccpBrightness, "brightness", &TZkCamera::Brightness, &TZkCamera::SetBrightness},
                                 {zkccpContrast, "contrast", &TZkCamera::Contrast, &TZkCamera::SetContrast},
                                 {zkccpSaturation, "saturation", &TZkCamera::Saturation, &TZkCamera::SetSaturation},
                                 {zkccpHue, "hue", &TZkCamera::Hue, &TZkCamera::SetHue}};
    std::vector<int32_t> defaults;
    for (const TSetting& c : settings) {
        SCOPED_TRACE(c.Name);
        int32_t mn = 0, mx = 0, def = 0, st = 0;
        ASSERT_TRUE(cam.GetColorControlPropertyRange(c.C, mn, mx, def, st));
        ASSERT_LT(mn, mx);
        defaults.push_back(def);
        // The value must differ from the default, or the set could pass without doing anything.
        // For 0 to 255 with a default of 85 the third would be 85 itself, so the minimum is used.
        const int32_t value = mn + (mx - mn) / 3 == def ? mn : mn + (mx - mn) / 3;
        (cam.*c.Set)(value);
        EXPECT_EQ(DriverControl(c.Name), value);
        EXPECT_EQ((cam.*c.Get)(), value);
        // The driver's own change is what the camera reads.
        ASSERT_TRUE(
            RunTool(std::string("v4l2-ctl -d ") + kDevice + " --set-ctrl=" + c.Name + "=" + std::to_string(mx)));
        // Every control is left at its maximum here, which gives the reset below something to
        // undo.
        EXPECT_EQ((cam.*c.Get)(), mx);
    }
    // One reset brings every colour control back to the driver's default.
    EXPECT_TRUE(cam.ResetImageSetting());
    for (size_t i = 0; i < std::size(settings); ++i)
        EXPECT_EQ(DriverControl(settings[i].Name), defaults[i]) << settings[i].Name;
    // defaults follows the order of settings, so index 1 is contrast. One step above the default
    // makes the single-control reset visible.
    cam.SetColorControlProperty(zkccpContrast, defaults[1] + 1);
    EXPECT_EQ(DriverControl("contrast"), defaults[1] + 1);
    EXPECT_TRUE(cam.ResetColorControlProperty(zkccpContrast));
    EXPECT_EQ(DriverControl("contrast"), defaults[1]);
}

// The stop bound: one second; ThreadSanitizer's instrumentation (about ten times slower on the
// guest's emulated processor, and measured at 1.4 to 3.1 s there) gets six.
#if defined(__SANITIZE_THREAD__)
constexpr auto kStopBound = std::chrono::seconds(6);
#else
constexpr auto kStopBound = std::chrono::seconds(1);
#endif

TEST(WebCamVivid, StopAndDestroyWhileFramesFlowAreBoundedAndClean) {
    REQUIRE_VIVID();
    for (int round = 0; round < 2; ++round) {
        // Held by pointer so that the second round can destroy the whole rig in the middle of
        // play.
        auto rig = std::make_unique<TRig>();
        const int32_t mode = rig->FindMode("NV12", 640, 480);
        ASSERT_GE(mode, 0);
        ASSERT_TRUE(rig->Worker().SetCamVideoMode(mode));
        rig->Camera->PlayVideoStream();
        // Three frames show that the stream is running steadily, and not just starting, when it is
        // stopped.
        ASSERT_TRUE(test::PumpUntil([&] { return rig->Frames.load() >= 3; }, 60000));
        const auto started = Clock::now();
        if (round == 0) {
            rig->Camera->Abort();
            EXPECT_FALSE(rig->Camera->IsVideoPlaying());
            // Nothing is pumped between Abort and this check, so the end event has to arrive
            // before Abort returns.
            EXPECT_EQ(rig->Ends.load(), 1);
            const int after = rig->Frames.load();
            EXPECT_LT(Clock::now() - started, kStopBound);
            // Nothing arrives after the stop returned.
            test::PumpUntil([] { return false; }, 300);
            // The loop was pumped for 300 ms with a condition that never holds, so a frame still
            // queued at the stop would have raised the count.
            EXPECT_EQ(rig->Frames.load(), after);
        } else {
            rig.reset();  // destroyed while playing
            EXPECT_LT(Clock::now() - started, kStopBound);
        }
    }
}

}  // namespace
}  // namespace orbusta
