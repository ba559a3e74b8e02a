// The web-camera worker and its capture graph on fake capture devices, for what a real driver
// cannot be made to do: short samples, a device that vanishes mid-stream, a stored identity that
// no longer names a listed device, a device without a camera-control group; also the device
// list, frames and their pixels, stop bounds, mode and rate changes, the mode arithmetic and
// the media type's byte form.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "camera/MZkCamera.h"
#include "camera/MZkCustomWebCam.h"
#include "camera/MZkDSGrabber.h"
#include "camera/MZkUserVideoPlayer.h"
#include "camera/MZkWebCam.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkYUVToRGB.h"
#include "platform/dshow/CaptureDevice.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/Streams.h"
#include "support/MainLoop.h"
#include "tests/camera/CameraTestSupport.h"

namespace orbusta {
namespace {

using namespace dshow;
using camtest::TDeliveryLog;
using camtest::TTestViewer;
using Clock = std::chrono::steady_clock;

// YUY2 takes two bytes per pixel, so 64x48 gives an image size of 6144. The fake device sizes its
// sample buffer by this field, so it has to match the sides.
TAMMediaType Yuy2(int32_t W, int32_t H) {
    return MakeVideoInfoType(MEDIASUBTYPE_YUY2, W, H, 16, MakeFourCC('Y', 'U', 'Y', '2'), uint32_t(W * H * 2), 400000);
}

// The sample bytes a fake device delivers for a size: a fixed pattern.
std::vector<uint8_t> Pattern(size_t Size) {
    std::vector<uint8_t> b(Size);
    // The i >> 8 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is 1792 + 1 = 1793, stored as 1. Data shifted by 256 bytes therefore still shows up as a
    // difference.
    for (size_t i = 0; i < Size; ++i) b[i] = uint8_t(i * 7 + (i >> 8));
    return b;
}

// The defaults describe a healthy device with two modes and no camera-control group; a test
// changes just the trait it is about.
struct TFakeTraits {
    std::vector<TAMMediaType> Caps = {Yuy2(64, 48), Yuy2(160, 120)};
    bool CameraControl = false;
    // The frame counter starts at 0, so -1 never matches and the device stays. With 3, frames 0, 1
    // and 2 are delivered and the loss comes in place of the fourth.
    int FramesBeforeLoss = -1;  // the device vanishes after that many frames
    int32_t ShortBy = 0;        // samples this many bytes shorter than the format
    // The current format the device claims, whatever was set (samples keep the set size).
    std::optional<TAMMediaType> Reported;
    bool FailSets = false;  // every control write fails
};

// A capture device that delivers its samples from a thread of its own, started by Start and joined
// by Stop. Both handlers run on that thread. FLock guards FStop alone; the thread gets its buffer
// size by value, so it never reads the format.
class TFakeDevice : public IZkCaptureDevice {
public:
    // FCurrent is initialised from the member FTraits, because the parameter has been moved from
    // by then. This depends on FTraits being declared before FCurrent. A device without modes gets
    // an empty format.
    explicit TFakeDevice(TFakeTraits Traits)
        : FTraits(std::move(Traits)), FCurrent(FTraits.Caps.empty() ? TAMMediaType{} : FTraits.Caps[0]) {}
    // Destroying a joinable std::thread ends the process, so the thread is joined first, also when
    // nobody called Stop.
    ~TFakeDevice() override { Stop(); }
    std::vector<TAMMediaType> Capabilities() override { return FTraits.Caps; }
    HRESULT GetFormat(TAMMediaType& Mt) override {
        if (FTraits.Caps.empty()) return VFW_E_INVALIDMEDIATYPE;
        // A Reported format replaces only the answer given here. Start still sizes the samples by
        // FCurrent, so a test can have the header and the delivered bytes disagree.
        Mt = FTraits.Reported ? *FTraits.Reported : FCurrent;
        return S_OK;
    }
    HRESULT SetFormat(const TAMMediaType& Mt) override {
        // The buffer size is fixed when the thread starts, so a format change while running would
        // leave the samples at the old size. The caller has to stop first.
        if (FRunning) return VFW_E_NOT_STOPPED;
        for (const TAMMediaType& c : FTraits.Caps)
            if (c.subtype == Mt.subtype && GetBitmapHeader(c)->biWidth == GetBitmapHeader(Mt)->biWidth &&
                GetBitmapHeader(c)->biHeight == GetBitmapHeader(Mt)->biHeight) {
                // Only subtype, width and height are matched, but the caller's whole type is
                // stored, with its own image size and timing.
                FCurrent = Mt;
                return S_OK;
            }
        return VFW_E_INVALIDMEDIATYPE;
    }
    bool HasControlGroup(TControlGroup Group) override { return Group == cgVideoProcAmp || FTraits.CameraControl; }
    // Also serves Get and Set as the test whether a control exists. Only id 0 is known in each
    // group, and the values stand as minimum, maximum, step, default: brightness is 0 to 255 by 1
    // around 128, pan is -10 to 10 by 2 around 0.
    HRESULT GetRange(TControlGroup Group, int32_t Id, TControlRange& R) override {
        if (Group == cgVideoProcAmp && Id == 0) R = {0, 255, 1, 128, kControlFlagsManual};
        else if (Group == cgCameraControl && Id == 0 && FTraits.CameraControl) R = {-10, 10, 2, 0, kControlFlagsManual};
        else return E_INVALIDARG;
        return S_OK;
    }
    HRESULT Get(TControlGroup Group, int32_t Id, int32_t& Value, int32_t& Flags) override {
        TControlRange r;
        if (GetRange(Group, Id, r) != S_OK) return E_INVALIDARG;
        // A control that was never written is created here with 0, not with the default from its
        // range. Brightness thus reads 0 before the first write, although its default is 128.
        Value = FValues[{Group, Id}];
        Flags = kControlFlagsManual;
        return S_OK;
    }
    // An unknown control is answered with E_INVALIDARG even when FailSets is on. The value itself
    // is not checked against the range, so whatever a caller writes is read back unchanged.
    HRESULT Set(TControlGroup Group, int32_t Id, int32_t Value, int32_t) override {
        TControlRange r;
        if (GetRange(Group, Id, r) != S_OK) return E_INVALIDARG;
        if (FTraits.FailSets) return E_FAIL;
        FValues[{Group, Id}] = Value;
        ++Writes;
        return S_OK;
    }
    // A second Start needs a Stop in between: assigning to a std::thread that is still joinable
    // ends the process.
    HRESULT Start(TSampleHandler OnSample, TDeviceLostHandler OnLost) override {
        FRunning = true;
        // Left over as true from an earlier Stop, this flag would end the new thread at its first
        // wait.
        FStop = false;
        const auto h = GetBitmapHeader(FCurrent);
        // With the 64x48 format and ShortBy 2 this is 6144 - 2 = 6142 bytes, while the format goes
        // on claiming 6144.
        const size_t size = size_t(h->biSizeImage) - size_t(FTraits.ShortBy);
        // The handlers are captured by value because the thread uses them after Start has
        // returned.
        FThread = std::thread([this, OnSample, OnLost, size] {
            std::vector<uint8_t> buffer = Pattern(size);
            for (int n = 0;; ++n) {
                {
                    std::unique_lock lock(FLock);
                    // The device's frame clock: one frame per 5 ms, ended early by Stop.
                    if (FWake.wait_for(lock, std::chrono::milliseconds(5), [&] { return FStop; })) return;
                }
                if (n == FTraits.FramesBeforeLoss) {
                    // This runs on the streaming thread, so the handler must not call Stop from
                    // here: the thread would be joining itself. After the return the thread is
                    // still joinable, and a later Stop cleans it up.
                    OnLost(E_DEVICE_NOT_CONNECTED);
                    return;
                }
                TMediaSample s;
                s.Data = buffer.data();
                s.BufferSize = int32_t(buffer.size());
                s.ActualDataLength = int32_t(buffer.size());
                // FLock is not held during the call, so Stop can set its flag while a handler is
                // busy. The data pointer refers to this thread's buffer, which goes when the
                // thread ends.
                OnSample(s);
            }
        });
        return S_OK;
    }
    // Once this returns no handler runs any more, because the thread has been joined. It may be
    // called repeatedly or without a Start: the joinable check skips the join.
    void Stop() override {
        {
            // The lock is released before the join, since the thread has to take it again to leave
            // its wait.
            std::lock_guard lock(FLock);
            FStop = true;
        }
        FWake.notify_all();
        if (FThread.joinable()) FThread.join();
        FRunning = false;
    }
    std::atomic<int> Writes{0};

private:
    TFakeTraits FTraits;
    TAMMediaType FCurrent;
    // Keyed by group and id together, because brightness and pan both have id 0 and must not share
    // a value.
    std::map<std::pair<int, int>, int32_t> FValues;
    bool FRunning = false;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false;
    std::thread FThread;
};

// The position in Listed is the device index the tests use. Opens lets them tell a rebuilt graph,
// which opens the device anew, from a call that did nothing.
class TFakeProvider : public ICaptureDeviceProvider {
public:
    std::vector<TDeviceMoniker> Listed;
    std::map<std::string, TFakeTraits> Traits;
    std::atomic<int> Opens{0};
    std::vector<TDeviceMoniker> Enumerate() override { return Listed; }
    std::unique_ptr<IZkCaptureDevice> Open(const TDeviceMoniker& M) override {
        ++Opens;
        // The traits are found by path alone, so a path still opens after its listed name has
        // changed. The device gets a copy: later edits to Traits reach only devices opened
        // afterwards.
        return std::make_unique<TFakeDevice>(Traits[M.DevicePath]);
    }
};

// Installs fake devices for one test and the V4L2 provider again afterwards.
struct TFakeDevices {
    // Declare this before the TRig in a test: locals go in reverse order, so the camera is then
    // gone before the provider is taken away. The shared pointer lets a test edit the list while
    // the provider is installed.
    std::shared_ptr<TFakeProvider> Provider = std::make_shared<TFakeProvider>();
    TFakeDevices() { SetCaptureDeviceProvider(Provider); }
    ~TFakeDevices() { SetCaptureDeviceProvider(nullptr); }
    void Add(const std::string& Name, const std::string& Path, TFakeTraits Traits = {}) {
        Provider->Listed.push_back({Name, Path});
        Provider->Traits[Path] = std::move(Traits);
    }
};

// A camera with a viewer and recording handlers. Frames come from the device's streaming thread,
// so the vectors are used under Lock and the counters are atomic.
struct TRig {
    TDeliveryLog Log;
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TTestViewer Viewer{Log, "view"};
    std::mutex Lock;  // guards Errors and Last
    std::vector<int32_t> Errors;
    std::vector<uint32_t> Last;
    std::atomic<int> Starts{0}, Ends{0}, EndStatus{-1};
    TRig() {
        Viewer.OnFrame = [this](TZkMBitmap& F) {
            std::lock_guard lock(Lock);
            // The pixels are copied rather than the frame kept, since only the copy is under this
            // rig's control after the handler returns.
            Last.assign(F.Data(), F.Data() + F.GetLength());
        };
        Camera->RegisterCamView(&Viewer);
        Camera->SetOnVideoStart([this](TObject*) { Starts.fetch_add(1); });
        Camera->SetOnEndVideoStream([this](TObject*, int32_t Status) {
            EndStatus.store(Status);
            Ends.fetch_add(1);
        });
        Camera->OnError = [this](TObject*, TZkCamErrorSource, int32_t Code, const std::string&, bool&) {
            std::lock_guard lock(Lock);
            Errors.push_back(Code);
        };
    }
    ~TRig() {
        test::Watchdog dog("destroying the camera", 10000);
        // Members would go in reverse order, the viewer and the vectors before the camera. Freeing
        // the camera here first ends its streaming while everything its handlers write to is still
        // alive.
        Camera.reset();
    }
    // The kind comes first, so that the web-camera worker exists when the index chooses the
    // device.
    void Open(int32_t Index) {
        Camera->SetDeviceType(zkdtWebCamera);
        Camera->SetVideoDeviceIndex(Index);
    }
    bool HasError(int32_t Code) {
        std::lock_guard lock(Lock);
        return std::find(Errors.begin(), Errors.end(), Code) != Errors.end();
    }
    // Valid only while the camera is a web camera; for another kind there may be no worker to
    // refer to.
    TZkCustomWebCam& Worker() { return *Camera->WebCam(); }
};

TEST(WebCamGraph, ListsDevicesAndOpensTheChosenOne) {
    TFakeDevices fakes;
    fakes.Add("Cam A", "/fake/a");
    fakes.Add("Cam B", "/fake/b");
    fakes.Add("Cam C", "/fake/c");
    TRig rig;
    rig.Open(99);  // beyond the list: the last device
    EXPECT_EQ(rig.Camera->GetVideoDeviceCount(), 3);
    EXPECT_EQ(rig.Camera->GetVideoDeviceList(1), "Cam B");
    EXPECT_EQ(rig.Camera->GetVideoDeviceIdList(2), "/fake/c");
    EXPECT_EQ(rig.Camera->GetVideoDeviceList(-1), "");
    EXPECT_EQ(rig.Camera->GetVideoDeviceIndex(), 2);
    TStringList names;
    // Three names afterwards instead of four show that the list is replaced, not appended to.
    names.Add("stale");
    rig.Camera->FillVideoDeviceList(names);
    ASSERT_EQ(names.Count(), 3);
    EXPECT_EQ(names.Strings(0), "Cam A");
    // The same index again rebuilds the graph: the device is opened anew.
    const int opens = fakes.Provider->Opens.load();
    rig.Camera->SetVideoDevice(2);
    EXPECT_EQ(fakes.Provider->Opens.load(), opens + 1);
}

TEST(WebCamGraph, NoDevicesLeavesNothingOpen) {
    TFakeDevices fakes;
    TRig rig;
    rig.Open(0);
    EXPECT_EQ(rig.Camera->GetVideoDeviceCount(), 0);
    EXPECT_EQ(rig.Camera->GetVideoDeviceIndex(), -1);
    rig.Camera->PlayVideoStream();
    // Playing without an open device does not raise: it leaves the camera stopped and clears the
    // viewer once. Reading a property straight from the worker, below, does throw.
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());
    EXPECT_EQ(rig.Viewer.Clears.load(), 1);
    EXPECT_THROW(rig.Worker().GetPropertyValue(zkwcpBrightness), EZkMediaError);
}

TEST(WebCamGraph, PlaysConvertedFramesAndStopsInBoundedTime) {
    TFakeDevices fakes;
    fakes.Add("Cam", "/fake/a");
    TRig rig;
    rig.Open(0);
    rig.Camera->PlayVideoStream();
    ASSERT_TRUE(rig.Camera->IsVideoPlaying());
    EXPECT_EQ(rig.Starts.load(), 1);
    EXPECT_EQ(rig.Viewer.Begins.load(), 1);
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 3; }));
    // The expected picture is made from the same byte pattern with the same converter, so this
    // checks that the worker passes the right bytes, size and order through. The last index handed
    // to the converter is 64 * 48 - 1 = 3071.
    std::vector<uint32_t> want(64 * 48);
    const std::vector<uint8_t> sample = Pattern(64 * 48 * 2);
    YUY2ToRGB(sample.data(), want.data(), int64_t(want.size()) - 1, 64, 48);
    {
        std::lock_guard lock(rig.Lock);
        EXPECT_EQ(rig.Last, want);
    }
    for (const auto& e : rig.Log.Of("view")) {
        EXPECT_EQ(e.Width, 64);
        EXPECT_EQ(e.Height, 48);
    }
    const auto started = Clock::now();
    rig.Camera->Abort();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());
    EXPECT_EQ(rig.Ends.load(), 1);
    // A stop that was asked for ends with status 0; a lost device ends with kLostDeviceStatus
    // instead.
    EXPECT_EQ(rig.EndStatus.load(), 0);
    EXPECT_EQ(rig.Viewer.Dones.load(), 1);
    // Counted after Abort, so frames from the first run cannot satisfy the wait below.
    const size_t after = rig.Log.Count("view");
    // Stop joined the streaming thread: a new start is needed for any further frame.
    rig.Camera->PlayVideoStream();
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") > after; }));
}

TEST(WebCamGraph, ShortSamplesAreRefusedAndNeverRead) {
    TFakeDevices fakes;
    TFakeTraits traits;
    traits.ShortBy = 2;  // one YUY2 group short
    fakes.Add("Cam", "/fake/a", traits);
    TRig rig;
    rig.Open(0);
    rig.Camera->PlayVideoStream();
    // Waiting for the error first shows that samples did arrive; otherwise the count of 0 below
    // could just mean that none had come yet.
    ASSERT_TRUE(test::PumpUntil([&] { return rig.HasError(1019); }));
    EXPECT_EQ(rig.Log.Count("view"), 0u);
    rig.Camera->Abort();
}

TEST(WebCamGraph, ExtremeFrameHeadersAreRefusedWithoutOverflow) {
    // Headers without an image size, whose sides would overflow the size computed from them or
    // are out of bounds: every sample is refused with 1018 and no frame is delivered. The last
    // case is a sound header without an image size: its frames arrive.
    struct Case {
        const char* Name;
        int32_t W, H;
        uint16_t Planes, Bits;
        bool Delivered;
    };
    const Case cases[] = {
        {"largest sides, planes and depth", INT32_MAX, INT32_MAX, 65535, 65535, false},
        {"largest sides", INT32_MAX, INT32_MAX, 1, 16, false},
        {"lowest height", 64, INT32_MIN, 65535, 65535, false},
        {"negative width", -64, 48, 1, 16, false},
        {"one beyond the side bound", 16385, 48, 1, 16, false},
        {"sound, no image size", 64, 48, 1, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeDevices fakes;
        TFakeTraits traits;
        // Starting from a valid type keeps everything but the header fields under test. Only the
        // claimed format is changed: the samples stay 6144 bytes long.
        TAMMediaType mt = Yuy2(64, 48);
        TBitmapInfoHeader h = *GetBitmapHeader(mt);
        h.biWidth = c.W;
        h.biHeight = c.H;
        h.biPlanes = c.Planes;
        h.biBitCount = c.Bits;
        // With no image size given, the needed size has to be computed from sides, planes and
        // depth. In the sound case that is 64 * 48 * 2 = 6144, just what the fake delivers.
        h.biSizeImage = 0;
        ASSERT_TRUE(SetBitmapHeader(mt, h));
        traits.Reported = mt;
        fakes.Add("Cam", "/fake/a", traits);
        TRig rig;
        rig.Open(0);
        rig.Camera->PlayVideoStream();
        // The refusal comes with the samples, not at the start, so the camera counts as playing
        // even with an impossible header.
        ASSERT_TRUE(rig.Camera->IsVideoPlaying());
        if (c.Delivered) {
            ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") > 0; }));
            EXPECT_EQ(rig.Log.Of("view").front().Width, 64);
            EXPECT_FALSE(rig.HasError(1018));
        } else {
            ASSERT_TRUE(test::PumpUntil([&] { return rig.HasError(1018); })) << "the header was not refused";
            EXPECT_EQ(rig.Log.Count("view"), 0u);
        }
        rig.Camera->Abort();
    }
}

TEST(WebCamGraph, AVanishedDeviceEndsTheStream) {
    TFakeDevices fakes;
    TFakeTraits traits;
    traits.FramesBeforeLoss = 3;
    fakes.Add("Cam", "/fake/a", traits);
    TRig rig;
    rig.Open(0);
    rig.Camera->PlayVideoStream();
    // Both counts are awaited, so the checks below do not depend on whether the camera's event or
    // the viewer's call comes first.
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Ends.load() == 1 && rig.Viewer.Dones.load() == 1; }))
        << "the stream never ended";
    EXPECT_EQ(rig.EndStatus.load(), TZkWebCam::kLostDeviceStatus);
    EXPECT_EQ(rig.Viewer.Dones.load(), 1);
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());
    // Frames 0, 1 and 2 went out before the loss, and all of them must have reached the viewer.
    EXPECT_EQ(rig.Log.Count("view"), 3u);
}

TEST(WebCamGraph, AStoredIdentityIsCheckedAgainstTheListBeforeOpening) {
    TFakeDevices fakes;
    fakes.Add("Cam A", "/fake/a");
    fakes.Add("Cam B", "/fake/b");
    TRig rig;
    rig.Open(0);
    ASSERT_EQ(rig.Camera->GetVideoDeviceIndex(), 0);
    const int opens = fakes.Provider->Opens.load();
    // Device B goes away, and a different device now answers at its path.
    fakes.Provider->Listed[1] = {"Something else", "/fake/b"};
    // The path still exists in the list but its name no longer fits the stored one, so the device
    // must not be opened: the open count stays, error 1006 is reported and the index falls to -1.
    // Device A is not kept as a fallback.
    rig.Camera->SetVideoDevice(1);
    EXPECT_EQ(fakes.Provider->Opens.load(), opens);
    EXPECT_EQ(rig.Camera->GetVideoDeviceIndex(), -1);
    EXPECT_TRUE(rig.HasError(1006));
    rig.Camera->PlayVideoStream();
    EXPECT_FALSE(rig.Camera->IsVideoPlaying());
}

TEST(WebCamGraph, ModeChangeRestartsOnceAndTheNewSizeArrives) {
    TFakeDevices fakes;
    fakes.Add("Cam", "/fake/a");
    TRig rig;
    rig.Open(0);
    TZkCustomWebCam& w = rig.Worker();
    ASSERT_EQ(w.GetCamVideoModeCount(), 2);
    TZkCamVideoMode m;
    ASSERT_TRUE(w.GetCamVideoMode(1, m));
    EXPECT_EQ(m.VideoFormat, "YUY2");
    EXPECT_EQ(m.ColorModel, zkcmYV);
    EXPECT_EQ(m.Width, 160);
    rig.Camera->PlayVideoStream();
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") > 0; }));
    EXPECT_EQ(w.GetCamVideoModeIndex(), 0);
    EXPECT_TRUE(w.SetCamVideoMode(0));  // the current mode: nothing changes
    ASSERT_TRUE(w.SetCamVideoMode(1));
    EXPECT_EQ(w.GetCamVideoModeIndex(), 1);
    ASSERT_TRUE(test::PumpUntil([&] {
        // Only the newest entry is looked at, because the log still holds the 64-wide frames from
        // before the change.
        auto v = rig.Log.Of("view");
        return !v.empty() && v.back().Width == 160;
    }));
    // A mode change restarts the graph without telling the application: no second start event and
    // no end event.
    EXPECT_EQ(rig.Starts.load(), 1);
    EXPECT_EQ(rig.Ends.load(), 0);
    // A frame-rate change rebuilds the graph once; a change below 0.00001 does nothing.
    rig.Camera->SetFramePerSec(rig.Camera->FramePerSec() + 0.000001);
    EXPECT_EQ(rig.Starts.load(), 1);
    // Unlike the mode change, a new frame rate is visible outside: the stream ends once and starts
    // again, so Starts goes to 2 and Ends to 1 while the camera plays on.
    rig.Camera->SetFramePerSec(10);
    EXPECT_TRUE(rig.Camera->IsVideoPlaying());
    EXPECT_EQ(rig.Starts.load(), 2);
    EXPECT_EQ(rig.Ends.load(), 1);
    rig.Camera->Abort();
}

TEST(WebCamGraph, CameraVideoModesForwardToTheWorkerOnly) {
    // Without a web-camera worker answering for the camera the calls answer 0, -1 or false and
    // leave the mode record alone: at design time, for another kind of source (also after the
    // web camera was left), and with a worker that has no device open.
    TFakeDevices fakes;
    fakes.Add("Cam", "/fake/a");
    TComponent form;
    // Set before the camera is made, so the first case's camera belongs to a form that is already
    // in design mode.
    form.SetDesigning(true);
    struct Case {
        const char* Name;
        // Returns the camera to question, which is not always the rig's own: the design-time case
        // makes a separate one.
        std::function<TZkCamera*(TRig&)> Make;
    };
    const Case cases[] = {
        {"design time",
         [&](TRig&) {
             auto* c = new TZkCamera(&form);
             c->SetDeviceType(zkdtWebCamera);
             c->SetVideoDeviceIndex(0);
             return c;
         }},
        {"application-fed source",
         [](TRig& R) {
             R.Camera->SetDeviceType(zkdtUserData);
             return R.Camera.get();
         }},
        {"web camera left for an IP camera",
         [](TRig& R) {
             R.Open(0);
             R.Camera->SetDeviceType(zkdtIPCamera);
             return R.Camera.get();
         }},
        {"web camera without an open device",
         [](TRig& R) {
             R.Open(0);
             // Closes the device but leaves the worker in place, so the calls do reach a worker
             // and must still answer as if there were none.
             R.Worker().DestroyVideoDevice();
             return R.Camera.get();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TRig rig;
        TZkCamera* cam = c.Make(rig);
        TZkCamVideoMode m;
        // A value no mode has, so that any write to the record by a refused call would show.
        m.Width = 12345;
        EXPECT_EQ(cam->GetCamVideoModeCount(), 0);
        EXPECT_EQ(cam->GetCamVideoModeIndex(), -1);
        EXPECT_FALSE(cam->GetCamCurrentVideoMode(m));
        EXPECT_FALSE(cam->GetCamVideoMode(0, m));
        EXPECT_FALSE(cam->SetCamVideoMode(1));
        EXPECT_EQ(m.Width, 12345);
        // None of the four cases is a desktop source, so the desktop calls have to refuse in the
        // same way.
        TZkDesktopVideoMode d;
        d.Width = 12345;
        EXPECT_EQ(cam->GetDesktopVideoModeCount(), 0);
        EXPECT_EQ(cam->GetDesktopVideoModeIndex(), -1);
        EXPECT_FALSE(cam->GetDesktopCurrentVideoMode(d));
        EXPECT_FALSE(cam->GetDesktopVideoMode(0, d));
        EXPECT_FALSE(cam->SetDesktopVideoMode(0));
        EXPECT_EQ(d.Width, 12345);
    }

    // A web camera with its device open answers what its worker answers.
    TRig rig;
    rig.Open(0);
    TZkCamera& cam = *rig.Camera;
    // Compared with the worker and then with the fake's two modes, so that two equally wrong
    // answers would not pass.
    ASSERT_EQ(cam.GetCamVideoModeCount(), rig.Worker().GetCamVideoModeCount());
    ASSERT_EQ(cam.GetCamVideoModeCount(), 2);
    EXPECT_EQ(cam.GetCamVideoModeIndex(), 0);
    cam.PlayVideoStream();
    ASSERT_TRUE(cam.SetCamVideoMode(1));
    TZkCamVideoMode cur, listed;
    ASSERT_TRUE(cam.GetCamCurrentVideoMode(cur));
    ASSERT_TRUE(cam.GetCamVideoMode(1, listed));
    EXPECT_EQ(cur.Width, 160);
    EXPECT_EQ(listed.Width, 160);
    EXPECT_EQ(cam.GetCamVideoModeIndex(), 1);
    ASSERT_TRUE(test::PumpUntil([&] {
        auto v = rig.Log.Of("view");
        return !v.empty() && v.back().Width == 160;
    }));
    // Valid indexes are 0 and 1; the one just past the end is refused.
    EXPECT_FALSE(cam.GetCamVideoMode(2, listed));
    cam.Abort();
}

TEST(WebCamGraph, CameraImageSettingsReachTheWorker) {
    TFakeDevices fakes;
    fakes.Add("Cam", "/fake/a");  // brightness 0..255 step 1, default 128; nothing else
    TRig rig;
    std::vector<int32_t> applied;
    rig.Camera->OnSetProperty = [&](TObject*, int32_t Status) { applied.push_back(Status); };
    rig.Open(0);
    TZkCamera& cam = *rig.Camera;
    TZkCustomWebCam& w = rig.Worker();
    cam.SetBrightness(77);
    EXPECT_EQ(w.GetPropertyValue(zkwcpBrightness), 77);
    EXPECT_EQ(cam.Brightness(), 77);
    // Written past the camera on purpose: had the camera kept its own copy, it would still read
    // 77.
    w.SetPropertyValue(zkwcpBrightness, 90);  // the device's value is what the camera reads
    EXPECT_EQ(cam.Brightness(), 90);
    cam.SetColorControlProperty(zkccpBrightness, 12);
    EXPECT_EQ(cam.Brightness(), 12);
    // What the device lacks is neither written nor raised, and reads 0.
    for (TZkColorControlProperty p : {zkccpContrast, zkccpSaturation, zkccpHue, zkccpSharpness}) {
        SCOPED_TRACE(int(p));
        EXPECT_NO_THROW(cam.SetColorControlProperty(p, 5));
        // Still 12, so the 5 meant for a missing control did not land on brightness.
        EXPECT_EQ(cam.Brightness(), 12);
        // The -7 start values show that the outputs are filled even when the call returns false:
        // 0, 0, 0 and a step of 1.
        int32_t mn = -7, mx = -7, def = -7, st = -7;
        EXPECT_FALSE(cam.GetColorControlPropertyRange(p, mn, mx, def, st));
        EXPECT_EQ(std::vector<int32_t>({mn, mx, def, st}), std::vector<int32_t>({0, 0, 0, 1}));
        EXPECT_FALSE(cam.ResetColorControlProperty(p));
    }
    EXPECT_EQ(cam.Contrast(), 0);
    EXPECT_EQ(cam.Saturation(), 0);
    EXPECT_EQ(cam.Hue(), 0);
    EXPECT_EQ(cam.Sharpness(), 0);
    int32_t mn = 0, mx = 0, def = 0, st = 0;
    ASSERT_TRUE(cam.GetColorControlPropertyRange(zkccpBrightness, mn, mx, def, st));
    EXPECT_EQ(std::vector<int32_t>({mn, mx, def, st}), std::vector<int32_t>({0, 255, 128, 1}));
    EXPECT_TRUE(cam.ResetColorControlProperty(zkccpBrightness));
    EXPECT_EQ(cam.Brightness(), 128);
    cam.SetBrightness(3);
    // One control that could be reset is enough for true, although the device lacks all the
    // others.
    EXPECT_TRUE(cam.ResetImageSetting());
    EXPECT_EQ(cam.Brightness(), 128);
    // No focus control: reads 0; a focus change is answered as not applied.
    EXPECT_EQ(cam.FocusDistance(), 0);
    cam.SetFocusDistance(4);
    // The list covers the whole test, so the brightness changes and resets above raised no
    // OnSetProperty; only the refused focus change did.
    EXPECT_EQ(applied, std::vector<int32_t>({1}));
}

TEST(WebCamGraph, AFailingControlWriteIsLoggedNotRaised) {
    TFakeDevices fakes;
    TFakeTraits traits;
    traits.FailSets = true;
    fakes.Add("Cam", "/fake/a", traits);
    std::mutex lock;
    std::vector<std::string> logged;
    // The sink gets every log line of the process, possibly from other threads, hence the lock and
    // the filter on category and text.
    ZkSetLogSink([&](TZkLogLevel, const std::string& Category, const std::string& Text) {
        std::lock_guard g(lock);
        if (Category == "camera" && Text.find("web camera's") != std::string::npos) logged.push_back(Text);
    });
    {
        TRig rig;
        rig.Open(0);
        EXPECT_NO_THROW(rig.Camera->SetBrightness(40));
        EXPECT_NO_THROW(rig.Camera->ResetImageSetting());
        EXPECT_EQ(rig.Camera->Brightness(), 0);  // never written
    }
    // Taken out before the vector and the mutex it refers to go; the inner block has already freed
    // the camera by then.
    ZkSetLogSink(nullptr);
    // One line for each failed operation: the colour setting and the reset.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find("setting a web camera's colour property"), std::string::npos) << logged[0];
    EXPECT_NE(logged[1].find("resetting"), std::string::npos) << logged[1];
}

TEST(WebCamGraph, ImageSettingsOfTheOtherSources) {
    struct Case {
        const char* Name;
        TZkDeviceType Kind;
        int32_t Brightness, Contrast, Saturation, Hue, Sharpness, Focus;
    };
    // A fresh IP camera shows its stored values; the application-fed worker its neutral
    // brightness and contrast; a file source has none.
    const Case cases[] = {{"IP camera", zkdtIPCamera, 96, 4, 50, 50, 50, 1},
                          {"application-fed", zkdtUserData, 96, 4, 0, 0, 0, 0},
                          {"file", zkdtFile, 0, 0, 0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkCamera cam;
        cam.SetDeviceType(c.Kind);
        // Comparing all six values as one vector prints the full set when any of them differs.
        EXPECT_EQ(std::vector<int32_t>({cam.Brightness(), cam.Contrast(), cam.Saturation(), cam.Hue(), cam.Sharpness(),
                                        cam.FocusDistance()}),
                  std::vector<int32_t>({c.Brightness, c.Contrast, c.Saturation, c.Hue, c.Sharpness, c.Focus}));
        EXPECT_FALSE(cam.ResetImageSetting());
    }
    TZkCamera fed;
    fed.SetDeviceType(zkdtUserData);
    fed.SetBrightness(120);
    fed.SetContrast(9);
    fed.SetSaturation(9);
    EXPECT_EQ(fed.UserThread()->Brightness(), 120);
    EXPECT_EQ(fed.UserThread()->Contrast(), 9);
    EXPECT_EQ(fed.Brightness(), 120);
    // The application-fed worker takes brightness and contrast only, so the 9 given for saturation
    // is dropped.
    EXPECT_EQ(fed.Saturation(), 0);
    // The desktop's ranges: brightness and contrast 0..255 around 128, yet not answered as known.
    TZkCamera desk;
    desk.SetDeviceType(zkdtDesktop);
    int32_t mn = -1, mx = -1, def = -1, st = -1;
    // False does not mean untouched: the range is filled in, yet reported as not known. A caller
    // that ignores the outputs on false loses it.
    EXPECT_FALSE(desk.GetColorControlPropertyRange(zkccpContrast, mn, mx, def, st));
    EXPECT_EQ(std::vector<int32_t>({mn, mx, def, st}), std::vector<int32_t>({0, 255, 128, 1}));
    EXPECT_FALSE(desk.GetColorControlPropertyRange(zkccpHue, mn, mx, def, st));
    EXPECT_EQ(std::vector<int32_t>({mn, mx, def, st}), std::vector<int32_t>({0, 0, 0, 1}));
}

TEST(WebCamGraph, PropertyGroupsAndMoves) {
    TFakeDevices fakes;
    fakes.Add("No PTZ", "/fake/a");
    TFakeTraits ptz;
    ptz.CameraControl = true;
    fakes.Add("Pan", "/fake/b", ptz);
    TRig rig;
    rig.Open(0);
    TZkCustomWebCam& w = rig.Worker();
    // No camera-control group: reported on every refresh, and none of its properties listed.
    EXPECT_EQ(w.GetAvailableProperties(), ZkWebCamBit(zkwcpBrightness));
    EXPECT_TRUE(rig.HasError(1001));
    EXPECT_THROW(w.GetPropertyValue(zkwcpPan), EZkMediaError);
    w.SetColorControlProperty(zkccpBrightness, 77);
    EXPECT_EQ(w.GetColorControlProperty(zkccpBrightness), 77);
    EXPECT_EQ(w.GetColorControlProperty(zkccpContrast), 0);  // not available: 0
    EXPECT_FALSE(w.Move(zkdUpLeft));
    EXPECT_FALSE(w.CanMove(zkdUp));

    // The switch rebuilds the device under the same worker, so the reference w stays usable.
    rig.Camera->SetVideoDevice(1);
    ASSERT_TRUE(w.GetAvailableProperties() & ZkWebCamBit(zkwcpPan));
    int32_t mn = 0, mx = 0, st = 0, flags = 0;
    w.GetPropertyRange(zkwcpPan, mn, mx, st, flags);
    EXPECT_EQ(mn, -10);
    EXPECT_EQ(st, 2);
    EXPECT_FALSE(w.Move(zkdUpLeft));  // pan without tilt
    EXPECT_FALSE(w.CanMove(zkdUp));
    // Pan was never written and reads 0, so one move to the right adds one step: 0 + 2 = 2.
    ASSERT_TRUE(w.Move(zkdRight));
    EXPECT_EQ(w.GetPropertyValue(zkwcpPan), 2);
    w.SetPropertyValue(zkwcpPan, -10);
    EXPECT_FALSE(w.CanMove(zkdLeft));
    EXPECT_TRUE(w.Move(zkdLeft));  // at the minimum: nothing written, still true
    EXPECT_EQ(w.GetPropertyValue(zkwcpPan), -10);
    // Home goes to the default of the range, from -10 back to 0.
    EXPECT_TRUE(w.Move(zkdHome));
    EXPECT_EQ(w.GetPropertyValue(zkwcpPan), 0);
}

TEST(WebCamGraph, ModeArithmetic) {
    // Counted in units of 100 ns: 10,000,000 / 30 = 333,333.3, cut to a whole number. Rates of
    // zero or below give 0 instead of a division.
    EXPECT_EQ(ZkAvgTimePerFrame(30), 333333);
    EXPECT_EQ(ZkAvgTimePerFrame(0.1), 100000000);
    EXPECT_EQ(ZkAvgTimePerFrame(0), 0);
    EXPECT_EQ(ZkAvgTimePerFrame(-5), 0);
    // The width is rounded up to a multiple of 4 pixels: 642 becomes 644, and 644 * 3 * 480 =
    // 927360.
    EXPECT_EQ(ZkModeImageSize(642, 480, 24), 927360u);
    EXPECT_EQ(ZkModeImageSize(640, -480, 16), 614400u);  // a top-down height counts by its size
    EXPECT_EQ(ZkModeImageSize(640, INT32_MIN, 16), 0u);  // wraps as the unsigned product does
    // INT32_MAX rounds up to 2^31, and times 2 rows that is 2^32, which wraps to 0 in 32 bits.
    EXPECT_EQ(ZkModeImageSize(INT32_MAX, 2, 8), 0u);
    EXPECT_EQ(ConvertMediaSubTypeToString(MEDIASUBTYPE_MJPG), "MJPEG");
    // A subtype without a known name gives a fixed word rather than an empty string or its four
    // letters.
    EXPECT_EQ(ConvertMediaSubTypeToString(FourCCSubtype(MakeFourCC('Y', '4', '1', 'Q'))), "Other");
    EXPECT_EQ(ConvertMediaSubTypeToColorModel(MEDIASUBTYPE_ARGB32), zkcmARGB);
    EXPECT_EQ(ConvertMediaFormatTypeString(FORMAT_VideoInfo2), "VideoInfo2");
}

TEST(WebCamGraph, ModeRecordOfAStoredMediaTypeHasNoNegativeSize) {
    // Sizes as a stored byte form may carry them: a bottom-up height counts by its size, and a
    // side of INT32_MIN (whose size no 32-bit number holds) leaves the size unknown.
    struct Case {
        int32_t W, H, ModeW, ModeH;
    };
    // One side without a usable size makes both -1, so a caller never gets half a size. Depth and
    // index do not depend on the sides and stay valid.
    for (const Case& c : {Case{640, 480, 640, 480}, Case{640, -480, 640, 480}, Case{640, INT32_MIN, -1, -1},
                          Case{INT32_MIN, 480, -1, -1}}) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
        TAMMediaType mt = Yuy2(64, 48);
        TBitmapInfoHeader h = *GetBitmapHeader(mt);
        h.biWidth = c.W;
        h.biHeight = c.H;
        ASSERT_TRUE(SetBitmapHeader(mt, h));
        TMemoryStream s;
        WriteMediaType(s, mt);
        // Writing leaves the position at the end of the stream, so it has to go back before the
        // type can be read.
        s.SetPosition(0);
        TAMMediaType back;
        ASSERT_TRUE(ReadMediaType(s, back));
        const TZkCamVideoMode m = GetDeviceVideoMode(back, 3);
        EXPECT_EQ(m.Width, c.ModeW);
        EXPECT_EQ(m.Height, c.ModeH);
        EXPECT_EQ(m.ColorDepth, 16);
        EXPECT_EQ(m.Index, 3);
    }
}

TEST(WebCamGraph, StartResolutionTakesTheLargestFittingMode) {
    TFakeDevices fakes;
    TFakeTraits traits;
    traits.Caps = {Yuy2(640, 480), Yuy2(1280, 720)};
    fakes.Add("Cam", "/fake/a", traits);
    TRig rig;
    // Set before the device is opened, so it decides the starting mode. 1280x720 is too wide for
    // 1024x768, which leaves 640x480.
    rig.Camera->SetVideoResolution(zk1024_768);
    rig.Open(0);
    TZkCamVideoMode m;
    ASSERT_TRUE(rig.Worker().GetCamCurrentVideoMode(m));
    EXPECT_EQ(m.Width, 640);
    // Set again with the device open, the resolution picks a new mode at once: 1280x720 now fits
    // exactly, and going back to 1024x768 returns to 640.
    rig.Camera->SetVideoResolution(zk1280_720);
    ASSERT_TRUE(rig.Worker().GetCamCurrentVideoMode(m));
    EXPECT_EQ(m.Width, 1280);
    rig.Camera->SetVideoResolution(zk1024_768);
    ASSERT_TRUE(rig.Worker().GetCamCurrentVideoMode(m));
    EXPECT_EQ(m.Width, 640);
}

TEST(WebCamGraph, MediaTypeByteFormCarriesNoPointers) {
    TZkDSMediaType t;
    t.SetSubType(MEDIASUBTYPE_YUY2);
    t.SetFormatType(FORMAT_None);
    TMemoryStream s;
    t.WriteData(s);
    // With no format block the byte form is the fixed record alone; below, a video type adds its
    // kVideoInfoSize bytes after it.
    EXPECT_EQ(s.Size(), int64_t(kMediaTypeRecordSize));
    TZkDSMediaType u;
    u.Read(Yuy2(64, 48));
    TMemoryStream s2;
    u.WriteData(s2);
    ASSERT_EQ(s2.Size(), int64_t(kMediaTypeRecordSize + kVideoInfoSize));
    const auto* bytes = static_cast<const uint8_t*>(s2.Memory());
    // A pointer is meaningless once stored, so both pointer fields are written as zero; the size
    // between them, from byte 64, is what tells a reader that a format block follows.
    for (int i : {60, 61, 62, 63, 68, 69, 70, 71}) EXPECT_EQ(bytes[i], 0) << i;  // pUnk, pbFormat
    EXPECT_EQ(bytes[64], kVideoInfoSize);
    s2.SetPosition(0);
    TZkDSMediaType back;
    ASSERT_TRUE(back.ReadData(s2));
    EXPECT_TRUE(back.Equal(u));
    // A byte form claiming a huge format block is refused and changes nothing.
    std::vector<uint8_t> bad(bytes, bytes + kMediaTypeRecordSize);
    bad[66] = 0x10;  // cbFormat 0x1000058
    TMemoryStream s3;
    s3.Write(bad.data(), int64_t(bad.size()));
    s3.SetPosition(0);
    EXPECT_FALSE(back.ReadData(s3));
    // A failed read leaves the earlier content whole, so a caller can keep using the object after
    // a refusal.
    EXPECT_TRUE(back.Equal(u));
}

TEST(WebCamGraph, GraphLogic) {
    // Grabber accepting only NV12 refuses a YUY2 source; ClearGraph keeps the own filters.
    TFakeDevices fakes;
    fakes.Add("Cam", "/fake/a");
    TZkFilterGraph graph;
    TZkFilter capture("Video Capture");
    TZkSampleGrabber grabber("Sample Grabber");
    capture.SetMoniker({"Cam", "/fake/a"});
    capture.SetFilterGraph(&graph);
    grabber.SetFilterGraph(&graph);
    // Activating the graph is what creates the underlying filters; the checks below need GetFilter
    // to return one.
    graph.SetActive(true);
    graph.SetActive(true);  // same value: nothing
    ASSERT_NE(capture.GetFilter(), nullptr);
    grabber.MediaType().SetSubType(MEDIASUBTYPE_NV12);
    // Setting the subtype only changes the stored description; this call hands it to the filter.
    // The same pair is needed again before the second render.
    grabber.UpdateMediaType();
    auto renderer = std::make_shared<TNullRenderer>();
    ASSERT_EQ(graph.GraphBuilder()->AddFilter(renderer, "NullRender"), S_OK);
    // The fake device offers YUY2 only, so a grabber set to NV12 cannot be connected. The failed
    // attempt must leave the graph fit for the second one, which uses the same three filters.
    EXPECT_EQ(graph.CaptureGraph()->RenderStream(PIN_CATEGORY_PREVIEW, GUID_NULL, capture.GetFilter().get(),
                                                 grabber.GetFilter().get(), renderer.get()),
              VFW_E_INVALIDMEDIATYPE);
    grabber.MediaType().SetSubType(MEDIASUBTYPE_YUY2);
    grabber.UpdateMediaType();
    EXPECT_EQ(graph.CaptureGraph()->RenderStream(PIN_CATEGORY_PREVIEW, GUID_NULL, capture.GetFilter().get(),
                                                 grabber.GetFilter().get(), renderer.get()),
              S_OK);
    EXPECT_TRUE(graph.Play());
    // DirectShow's filter states: 2 is running and 0 is stopped, so ClearGraph below has to stop
    // the graph as well.
    EXPECT_EQ(graph.State(), 2);
    graph.ClearGraph();
    EXPECT_EQ(graph.State(), 0);
    // The capture filter and the grabber are left; the renderer, added directly to the builder, is
    // gone.
    EXPECT_EQ(graph.GraphBuilder()->EnumFilters().size(), 2u);
    EXPECT_EQ(graph.GraphBuilder()->FindFilterByName("NullRender"), nullptr);
    EXPECT_THROW(CheckDSError(E_FAIL), EZkMediaError);
    try {
        CheckDSError(E_FAIL);
    } catch (const EZkMediaError& e) {
        // The message must carry the result code in hexadecimal, so that a failure can be looked
        // up from the text alone.
        EXPECT_NE(std::string(e.what()).find(" ($80004005)."), std::string::npos);
    }
    TAMMediaType rgb = MakeVideoInfoType(MEDIASUBTYPE_RGB24, 8, 8, 24, 0, 192, 0);
    // Without a source type the second argument decides: 0 gives RGB24 and 100 gives RGB32. With
    // an RGB24 source type the same 100 leaves RGB24, so the source's own format goes first.
    grabber.SetBMPCompatible(nullptr, 0);
    EXPECT_EQ(grabber.MediaType().SubType(), MEDIASUBTYPE_RGB24);
    grabber.SetBMPCompatible(nullptr, 100);
    EXPECT_EQ(grabber.MediaType().SubType(), MEDIASUBTYPE_RGB32);
    grabber.SetBMPCompatible(&rgb, 100);
    EXPECT_EQ(grabber.MediaType().SubType(), MEDIASUBTYPE_RGB24);
    grabber.SetFilterGraph(nullptr);
    capture.SetFilterGraph(nullptr);
}

}  // namespace
}  // namespace orbusta
