/*
 * Runs a DirectShow-style capture graph in which a capture filter feeds a sample grabber and a
 * null renderer. The enumerated monikers and the device list are filled side by side and share one
 * index, so enumeration has to come before a device is selected. Building the graph opens the
 * device, picks a mode and connects the filters; samples then arrive on the streaming thread, are
 * converted into one reused bitmap and go to the camera. Control calls and samples share one lock,
 * and an abort flag makes samples give way while the graph is stopped or changed.
 */
#include "camera/MZkWebCam.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "camera/MZkCamera.h"
#include "foundation/base/MZkFormatInfo.h"
#include "foundation/base/MZkStr.h"
#include "foundation/base/MZkTypeDevices.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZkYUVToRGB.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

using namespace dshow;

// ---------------------------------------------------------------------------------------------
// Names, colour models, mode records

namespace {

// A subtype that has no row in the table is "Other" by name and zkcmOther by model, since both
// lookups walk the same rows.
struct TSubtypeName {
    const TGUID* Subtype;
    const char* Name;
    TZkColorModel Model;
};

// Built once on first use. The rows point at the GUID constants, and the first matching row wins.
// MJPG has a row for the sake of its name: its model is the same as that of an unlisted subtype.
const std::vector<TSubtypeName>& SubtypeNames() {
    static const std::vector<TSubtypeName> names = {
        {&MEDIASUBTYPE_AYUV, "AYUV", zkcmYV},      {&MEDIASUBTYPE_YUY2, "YUY2", zkcmYV},
        {&MEDIASUBTYPE_UYVY, "UYVY", zkcmYV},      {&MEDIASUBTYPE_IMC1, "IMC1", zkcmYV},
        {&MEDIASUBTYPE_IMC2, "IMC2", zkcmYV},      {&MEDIASUBTYPE_IMC3, "IMC3", zkcmYV},
        {&MEDIASUBTYPE_IMC4, "IMC4", zkcmYV},      {&MEDIASUBTYPE_YV12, "YV12", zkcmYV},
        {&MEDIASUBTYPE_NV12, "NV12", zkcmYV},      {&MEDIASUBTYPE_IYUV, "IYUV", zkcmYV},
        {&MEDIASUBTYPE_I420, "I420", zkcmYV},      {&MEDIASUBTYPE_Y211, "Y211", zkcmYV},
        {&MEDIASUBTYPE_Y411, "Y411", zkcmYV},      {&MEDIASUBTYPE_Y41P, "Y41P", zkcmYV},
        {&MEDIASUBTYPE_YVU9, "YVU9", zkcmYV},      {&MEDIASUBTYPE_YVYU, "YVYU", zkcmYV},
        {&MEDIASUBTYPE_RGB1, "RGB1", zkcmRGB},     {&MEDIASUBTYPE_RGB4, "RGB4", zkcmRGB},
        {&MEDIASUBTYPE_RGB8, "RGB8", zkcmRGB},     {&MEDIASUBTYPE_RGB565, "RGB565", zkcmRGB},
        {&MEDIASUBTYPE_RGB555, "RGB555", zkcmRGB}, {&MEDIASUBTYPE_RGB24, "RGB24", zkcmRGB},
        {&MEDIASUBTYPE_RGB32, "RGB32", zkcmRGB},   {&MEDIASUBTYPE_ARGB32, "ARGB32", zkcmARGB},
        {&MEDIASUBTYPE_MJPG, "MJPEG", zkcmOther},
    };
    return names;
}

// The subtype's name, or its GUID text where a message needs one for an unnamed subtype.
std::string SubtypeText(const TGUID& SubType) {
    const std::string name = ConvertMediaSubTypeToString(SubType);
    return name == "Other" ? GUIDToString(SubType) : name;
}

// Gives text such as "(VideoInfo, YUY2)" for error messages; a format or subtype without a name
// appears as its GUID.
std::string MediaTypeText(const TAMMediaType& Mt) {
    std::string format = ConvertMediaFormatTypeString(Mt.formattype);
    if (format == "Other") format = GUIDToString(Mt.formattype);
    return "(" + format + ", " + SubtypeText(Mt.subtype) + ")";
}

// The camera-control group holds ordinals 0-6, the video amplifier 7-16.
bool IsCameraGroup(TZkWebCamProperty P) { return P <= zkwcpFocus; }
// The device interfaces number each group from 0, so amplifier ordinal 9 becomes 9 - 7 = 2, while
// camera ordinals pass unchanged.
int32_t GroupId(TZkWebCamProperty P) { return IsCameraGroup(P) ? P : P - zkwcpBrightness; }

// Frames larger than this on a side are refused (a header from a driver is outside input).
constexpr int32_t kMaxFrameSide = 16384;

}  // namespace

std::string ConvertMediaSubTypeToString(const TGUID& SubType) {
    for (const TSubtypeName& n : SubtypeNames())
        if (*n.Subtype == SubType) return n.Name;
    return "Other";
}

std::string ConvertMediaFormatTypeString(const TGUID& FormatType) {
    if (FormatType == FORMAT_VideoInfo) return "VideoInfo";
    if (FormatType == FORMAT_VideoInfo2) return "VideoInfo2";
    return "Other";
}

TZkColorModel ConvertMediaSubTypeToColorModel(const TGUID& SubType) {
    for (const TSubtypeName& n : SubtypeNames())
        if (*n.Subtype == SubType) return n.Model;
    return zkcmOther;
}

// Index is stored as given: FillCamVideoMode passes the capability number, GetCamCurrentVideoMode
// passes -1. A type without a bitmap header keeps sides of -1 and depth 0 but still gets its name
// and model from the subtype.
TZkCamVideoMode GetDeviceVideoMode(const TAMMediaType& Mt, int32_t Index) {
    TZkCamVideoMode m;
    m.Index = -1;
    m.Width = -1;
    m.Height = -1;
    m.ColorDepth = 0;
    m.ColorModel = zkcmOther;
    m.VideoFormat = "Other";
    m.majortype = Mt.majortype;
    m.subtype = Mt.subtype;
    m.formattype = Mt.formattype;
    if (auto h = GetBitmapHeader(Mt)) {
        // The sign of the height gives the row order; a side of INT32_MIN has no size that
        // fits the record and stays unknown.
        if (h->biWidth != INT32_MIN && h->biHeight != INT32_MIN) {
            m.Width = std::abs(h->biWidth);
            m.Height = std::abs(h->biHeight);
        }
        m.ColorDepth = static_cast<uint8_t>(h->biBitCount);
    }
    m.ColorModel = ConvertMediaSubTypeToColorModel(Mt.subtype);
    m.VideoFormat = ConvertMediaSubTypeToString(Mt.subtype);
    m.Index = Index;
    return m;
}

int64_t ZkAvgTimePerFrame(double Fps) {
    // Written as a negation so that NaN, which fails any comparison, is refused too. A valid rate
    // gives units of 100 ns: 30 frames a second become 1e7 / 30, rounded to 333333.
    if (!(Fps > 0) || !std::isfinite(Fps)) return 0;
    const double t = std::nearbyint(1e7 / Fps);
    // Tested on the double, before the cast: a value beyond the int64_t range (about 9.22e18)
    // would make the conversion undefined.
    if (t >= 9.2e18) return INT64_MAX;
    // A very high rate rounds to 0, which is the answer for an invalid rate; the lower bound of 1
    // keeps the two apart.
    return std::max<int64_t>(1, static_cast<int64_t>(t));
}

uint32_t ZkModeImageSize(int32_t Width, int32_t Height, uint16_t BitCount) {
    // Rounds the width up to a multiple of four pixels, not bytes: 641 x 480 at 24 bits counts as
    // 644 * 480 * 24 / 8 = 927360 bytes.
    const uint32_t w = (static_cast<uint32_t>(Width) + 3u) & ~3u;
    // The height's magnitude in unsigned arithmetic: INT32_MIN has none as a signed number.
    const uint32_t h = Height < 0 ? 0u - static_cast<uint32_t>(Height) : static_cast<uint32_t>(Height);
    return (w * h * BitCount) >> 3;
}

namespace {

// Writes Header into Mt with the image size its sides and depth give, the sample size alike.
void SetHeaderWithImageSize(TAMMediaType& Mt, TBitmapInfoHeader& Header) {
    // The header and the sample size must agree, so both are derived anew whenever a format is
    // about to be sent to the device.
    Header.biSizeImage = ZkModeImageSize(Header.biWidth, Header.biHeight, Header.biBitCount);
    Mt.lSampleSize = Header.biSizeImage;
    SetBitmapHeader(Mt, Header);
}

}  // namespace

// Matches exact sizes only: 800 x 600, for example, comes back as zkDefault.
TZkVideoResolution GetVideoResolutionBySize(int32_t W, int32_t H) {
    if (W == 160 && H == 120) return zk160_120;
    if (W == 320 && H == 240) return zk320_240;
    if (W == 640 && H == 480) return zk640_480;
    if (W == 1024 && H == 768) return zk1024_768;
    if (W == 1280 && H == 720) return zk1280_720;
    if (W == 1900 && H == 1280) return zk1900_1280;
    return zkDefault;
}

// ---------------------------------------------------------------------------------------------
// Construction

TZkWebCam::TZkWebCam(TZkCamera* Camera) : TZkCustomWebCam(Camera), FCamera(Camera) {
    CameraObject = Camera;
    FilterGraph = std::make_unique<TZkFilterGraph>();
    VideoCaptureFilter = std::make_unique<TZkFilter>("Video Capture");
    SampleGrabber = std::make_unique<TZkSampleGrabber>("Sample Grabber");
    VideoCaptureFilter->SetFilterGraph(FilterGraph.get());
    // This callback and OnEventQueued below hold a bare this. DestroyVideoDevice clears both
    // before it releases the graph and the filters.
    SampleGrabber->SetOnSample([this](TObject*, double, const TMediaSample& Sample) { return SampleCB(Sample); });
    SampleGrabber->SetFilterGraph(FilterGraph.get());
    // A device that stops delivering for good ends the stream on the worker's thread.
    FilterGraph->OnEventQueued = [this] { RequestLostDeviceEnd(); };
}

TZkWebCam::~TZkWebCam() {
    // The device goes first. Once it is destroyed FilterGraph is empty, so a LostDevice call that
    // still runs on the loop returns at its first test.
    DestroyVideoDevice();
    // The command loop uses this object's members: it ends before they go.
    StopAndJoin();
}

// ---------------------------------------------------------------------------------------------
// Device list

void TZkWebCam::CreateVideoDeviceList() {
    FCriticalSection.SafeEnter();
    // With the index at -1 DeviceOpen is false while the lists are refilled. A device that was
    // selected before has to be selected again.
    FVideoDeviceIndex.store(-1);
    VideoDevices().Clear();
    MArray.clear();
    for (const TDeviceMoniker& m : CaptureDeviceProvider()->Enumerate()) {
        // A device already listed under the same name and path is skipped in both lists alike.
        // That keeps MArray[i] and device i the same device, which BuildGraph relies on.
        if (VideoDevices().FindVideoDevice(m.FriendlyName, m.DevicePath)) continue;
        MArray.push_back(m);
        VideoDevices().AddVideoDevice(m.FriendlyName, m.DevicePath);
    }
    FCriticalSection.Leave();
}

int32_t TZkWebCam::GetVideoDeviceCount() { return VideoDevices().GetVideoDeviceCount(); }

// An index outside the list yields an empty string, as in GetVideoDeviceIdList.
std::string TZkWebCam::GetVideoDeviceList(int32_t Index) {
    if (Index < 0 || Index >= GetVideoDeviceCount()) return {};
    return VideoDevices().GetVideoDeviceList(Index).DeviceName;
}

std::string TZkWebCam::GetVideoDeviceIdList(int32_t Index) {
    if (Index < 0 || Index >= GetVideoDeviceCount()) return {};
    return VideoDevices().GetVideoDeviceList(Index).DeviceId;
}

void TZkWebCam::FillVideoDeviceList(TStringList& Strings) {
    Strings.Clear();
    for (int32_t i = 0; i < GetVideoDeviceCount(); ++i) Strings.Add(GetVideoDeviceList(i));
}

// Too large an index selects the last device. With an empty list the bound is -1, which BuildGraph
// turns away.
void TZkWebCam::SetVideoDeviceIndex(int32_t Index) { SetVideoDevice(std::min(Index, GetVideoDeviceCount() - 1)); }

void TZkWebCam::SetVideoDevice(int32_t Index) {
    // A negative mode index asks for no particular mode: BuildGraph then leaves the choice to
    // SetVideoResolutionOnStart.
    BuildGraph(Index, -2);
    // The cached property ranges belong to the device selected before; clearing both flags makes
    // RefreshGroup read them again at the next query.
    FCamControlPropInitialized = false;
    FVideoProcAmpPropInitialized = false;
}

// The index has to address both MArray and the device list. BuildGraph holds it at -1 during the
// early part of a rebuild and puts it back to -1 when a later step fails.
bool TZkWebCam::DeviceOpen() const {
    const int32_t i = FVideoDeviceIndex.load();
    return i >= 0 && i < static_cast<int32_t>(MArray.size()) && i < VideoDevices().GetVideoDeviceCount();
}

// The returned pointer owns nothing; the filter wrapper has to outlive its use.
TBaseFilter* TZkWebCam::CaptureFilter() const {
    return VideoCaptureFilter ? VideoCaptureFilter->GetFilter().get() : nullptr;
}

// Null while the graph is inactive, so callers test the result before each use.
IAMStreamConfig* TZkWebCam::StreamConfig() {
    if (!FilterGraph || !FilterGraph->Active()) return nullptr;
    return FilterGraph->CaptureGraph()->FindStreamConfig(CaptureFilter());
}

// Rebuilds the graph for one device. The inner lambda lets a failing step return early while the
// unlock and the FDoneOperation call after it still run. Such a step leaves completed false, so a
// stream that was running is restarted only on a graph that was fully built.
void TZkWebCam::BuildGraph(int32_t Index, int32_t ModeIndex) {
    FAlias.clear();
    if (!FilterGraph || Index < 0 || Index >= static_cast<int32_t>(MArray.size())) return;
    if (FCamera && FBeginOperation) FBeginOperation(CameraObject, zkdoInit);
    const bool wasRunning = IsVideoPlaying();
    // Called before the lock is taken here, so that its FAborting flag is already up while it
    // waits for a sample in progress to release the lock.
    if (wasRunning) Stop();
    bool completed = false;
    FCriticalSection.SafeEnter();
    try {
        [&] {
            try {
                FilterGraph->ClearGraph();
            } catch (const EZkMediaError&) {
                // A graph that cannot be emptied is dropped whole just below.
            }
            NullRenderer.reset();
            FilterGraph->SetActive(false);
            // From here until the modes are known DeviceOpen is false, so nothing takes the
            // half-built graph for an open device.
            FVideoDeviceIndex.store(-1);
            VideoCaptureFilter->SetMoniker(MArray[static_cast<size_t>(Index)]);
            FilterGraph->SetActive(true);
            // The device's modes and the grabber's first type; a device without any cannot open.
            FillCamVideoMode(Index);
            const TZkMVideoDevice dev = VideoDevices().GetVideoDeviceList(Index);
            if (dev.GetVideoModeCount() == 0) {
                DoErrorSetCode(6, true);
                return;
            }
            const TZkCamVideoMode first = dev.GetVideoModeList(std::max(ModeIndex, 0));
            // A provisional type taken from the requested or first mode; Set_CamVideoMode replaces
            // it with the type of the mode it actually sets.
            SetGrabberType(first.majortype, first.subtype, first.formattype);
            // Published before the graph is complete because the mode calls below depend on
            // DeviceOpen. Each later failure sets it back to -1.
            FVideoDeviceIndex.store(Index);
            // Set_CamVideoMode enters FCriticalSection again on this thread, so the section has to
            // be re-entrant.
            if (ModeIndex >= 0) Set_CamVideoMode(ModeIndex);
            else SetVideoResolutionOnStart(FVideoResolution);
            // A device left in a format the worker cannot name starts in its first listed mode.
            TAMMediaType current;
            IAMStreamConfig* config = StreamConfig();
            if (config == nullptr || Failed(config->GetFormat(current))) Set_CamVideoMode(0);
            // SetVideoResolutionOnStart may leave the device in its present mode without calling
            // Set_CamVideoMode, which would otherwise write the rate; this call covers that case.
            // NullRenderer is still empty, so ReconnectCapture does nothing yet and the
            // connections are left to RenderStream.
            SetParamFramePerSec(FFramePerSec);
            NullRenderer = std::make_shared<TNullRenderer>();
            if (Failed(FilterGraph->GraphBuilder()->AddFilter(NullRenderer, "NullRender"))) {
                NullRenderer.reset();
                FVideoDeviceIndex.store(-1);
                DoErrorSetCode(5, true);
                return;
            }
            // Connects the capture filter through the grabber to the null renderer. Frames leave
            // the graph through the grabber's callback, and the renderer only gives the chain an
            // end.
            if (Failed(FilterGraph->CaptureGraph()->RenderStream(PIN_CATEGORY_PREVIEW, GUID_NULL, CaptureFilter(),
                                                                 SampleGrabber->GetFilter().get(),
                                                                 NullRenderer.get()))) {
                FVideoDeviceIndex.store(-1);
                DoErrorSetCode(4, true);
                return;
            }
            FVideoDeviceIndex.store(Index);
            completed = true;
        }();
    } catch (const std::exception&) {
        FVideoDeviceIndex.store(-1);
        DoErrorSetCode(6, true);
    }
    FCriticalSection.Leave();
    if (FCamera && FDoneOperation) FDoneOperation(CameraObject, zkdoInit);
    // Comes after the unlock because PlayVideoStream calls its start and end hooks outside the
    // lock.
    if (completed && wasRunning) PlayVideoStream();
}

// ---------------------------------------------------------------------------------------------
// Running

bool TZkWebCam::IsVideoPlaying() { return FilterGraph && FilterGraph->State() == 2; }

void TZkWebCam::PlayVideoStream() {
    // A start that cannot go ahead, such as one made while a Stop is in progress, raises no error;
    // the camera is only told to clear its last frame.
    if (FCamera == nullptr || !FilterGraph || !FilterGraph->Active() || FAborting.load() || !DeviceOpen()) {
        if (FCamera) FCamera->CallClearLastFrame();
        return;
    }
    // Runs before Play, so the preparation is done when the first sample arrives. If Play fails,
    // DoWhenVideoEnds_Sync below balances this call.
    DoWhenVideoStarts_Sync();
    bool started = false;
    FCriticalSection.SafeEnter();
    try {
        started = FilterGraph->Play();
    } catch (const EZkMediaError&) {
        started = false;
    }
    FCriticalSection.Leave();
    if (started) DoOnStartVideoStream_Sync();
    else DoErrorSetCode(12, true);
    if (!started) DoWhenVideoEnds_Sync();
}

void TZkWebCam::Stop() {
    // The exchange lets only one stop through: a second caller finds the flag already set and
    // returns at once, without waiting for the first to finish.
    if (!FilterGraph || FAborting.exchange(true)) return;
    // Aborting is raised before the lock is taken: samples arriving meanwhile are dropped at
    // once and leave the lock to this thread instead of competing for it frame after frame.
    FCriticalSection.SafeEnter();
    // Cleared ahead of the stop, so that an error reported below is not wiped out again.
    FErrCode.store(0);
    if (FilterGraph->Active()) {
        if (FilterGraph->State() == 2 && !FilterGraph->Stop()) DoErrorSetCode(13, true);
        DoWhenVideoEnds_Sync();
    }
    FAborting.store(false);
    FCriticalSection.Leave();
}

// Ends a stream whose device has gone. Unlike Stop it has the graph handle its events first, does
// not return when FAborting is already set, and leaves kLostDeviceStatus in FErrCode before the
// end hook runs. A graph that is no longer running gets neither the status nor the hook.
void TZkWebCam::LostDevice() {
    if (!FilterGraph) return;
    FAborting.store(true);
    FCriticalSection.SafeEnter();
    FilterGraph->HandleEvents();
    const bool wasRunning = FilterGraph->State() == 2;
    if (wasRunning) {
        FilterGraph->Stop();
        FErrCode.store(kLostDeviceStatus);
    }
    FCriticalSection.Leave();
    if (wasRunning) DoWhenVideoEnds_Sync();
    FAborting.store(false);
}

// Works in two locked stages with the end hook between them. The first stops the samples and
// detaches the callbacks, the second releases the objects. The hook therefore runs without the
// lock, but while the graph object still exists.
void TZkWebCam::DestroyVideoDevice() {
    if (!FilterGraph) return;
    FAborting.store(true);  // samples are dropped from here on (see Stop)
    FCriticalSection.SafeEnter();
    const bool wasPlaying = IsVideoPlaying();
    // Stopping joins the capture device's streaming thread: no sample runs after this.
    if (wasPlaying && !FilterGraph->Stop()) DoErrorSetCode(13, true);
    FilterGraph->SetActive(false);
    FVideoDeviceIndex.store(-1);
    SampleGrabber->SetOnBuffer(nullptr);
    SampleGrabber->SetOnSample(nullptr);
    FCriticalSection.Leave();
    if (wasPlaying) DoWhenVideoEnds_Sync();
    FCriticalSection.SafeEnter();
    FAborting.store(false);
    // The wrappers were given the graph as a raw pointer, so they are detached before it is
    // released.
    SampleGrabber->SetFilterGraph(nullptr);
    VideoCaptureFilter->SetFilterGraph(nullptr);
    FilterGraph->OnEventQueued = nullptr;
    // An empty FilterGraph marks the object as closed. BuildGraph, Stop, StreamConfig and others
    // test it before they touch the filters, which are released next.
    FilterGraph.reset();
    NullRenderer.reset();
    SampleGrabber.reset();
    VideoCaptureFilter.reset();
    FCriticalSection.Leave();
}

// ---------------------------------------------------------------------------------------------
// Video modes

void TZkWebCam::FillCamVideoMode(int32_t DeviceIndex) {
    if (DeviceIndex < 0 || DeviceIndex >= VideoDevices().GetVideoDeviceCount()) return;
    // The modes are read once per list entry: a count other than 0 means they are already there.
    // Only an entry renewed by CreateVideoDeviceList is read afresh.
    if (VideoDevices().GetVideoDeviceList(DeviceIndex).GetVideoModeCount() != 0) return;
    IAMStreamConfig* config = StreamConfig();
    if (config == nullptr) return;
    int32_t count = 0, size = 0;
    // A capability record of another size than the video one is not interpreted. The list then
    // stays empty, and BuildGraph reports error 6.
    if (Failed(config->GetNumberOfCapabilities(count, size)) || size != IAMStreamConfig::kVideoCapsSize) return;
    std::vector<TZkCamVideoMode> modes;
    for (int32_t c = 0; c < count; ++c) {
        TAMMediaType mt;
        if (config->GetStreamCaps(c, mt) != S_OK) continue;
        // The capability number c is stored with the mode because skipped capabilities shift the
        // positions: if number 1 is incompatible, list positions 0 and 1 hold capabilities 0 and
        // 2.
        if (IsCompatibleMode(mt.formattype)) modes.push_back(GetDeviceVideoMode(mt, c));
    }
    VideoDevices().ModifyVideoDevice(DeviceIndex, [&](TZkMVideoDevice& D) {
        // Tested again inside the modification, so that modes added since the first test are not
        // doubled.
        if (D.GetVideoModeCount() == 0)
            for (const TZkCamVideoMode& m : modes) D.AddVideoMode(m);
    });
}

// Translates a position in the mode list into the driver's capability number, which GetStreamCaps
// expects; -1 when no device is open or the position is outside the list.
int32_t TZkWebCam::GetRealVideoModeIndex(int32_t Index) {
    if (!DeviceOpen()) return -1;
    const TZkMVideoDevice dev = VideoDevices().GetVideoDeviceList(FVideoDeviceIndex.load());
    if (Index < 0 || Index >= dev.GetVideoModeCount()) return -1;
    return dev.GetVideoModeList(Index).Index;
}

int32_t TZkWebCam::GetCamVideoModeCount() {
    if (!FilterGraph || !FilterGraph->Active() || !DeviceOpen()) return 0;
    FillCamVideoMode(FVideoDeviceIndex.load());
    return VideoDevices().GetVideoDeviceList(FVideoDeviceIndex.load()).GetVideoModeCount();
}

// Does not fill the list itself, unlike GetCamVideoModeCount: Index is checked against the modes
// read so far.
bool TZkWebCam::GetCamVideoMode(int32_t Index, TZkCamVideoMode& Mode) {
    if (!FilterGraph || !FilterGraph->Active() || !DeviceOpen()) return false;
    const TZkMVideoDevice dev = VideoDevices().GetVideoDeviceList(FVideoDeviceIndex.load());
    if (Index < 0 || Index >= dev.GetVideoModeCount()) return false;
    Mode = dev.GetVideoModeList(Index);
    return true;
}

bool TZkWebCam::GetCamCurrentVideoMode(TZkCamVideoMode& Mode) {
    if (!DeviceOpen()) return false;
    const int32_t dev = FVideoDeviceIndex.load();
    const TZkCamVideoMode cached = VideoDevices().GetVideoDeviceList(dev).DeviceCurVideoMode;
    // A width of -1 marks an empty cache; otherwise the driver is not asked. Set_CamVideoMode
    // refreshes the cache after each accepted format.
    if (cached.Width != -1) {
        Mode = cached;
        return true;
    }
    IAMStreamConfig* config = StreamConfig();
    if (config == nullptr) {
        DoError(9, true);
        return false;
    }
    TAMMediaType mt;
    if (Failed(config->GetFormat(mt)) || mt.majortype != MEDIATYPE_Video) return false;
    Mode = GetDeviceVideoMode(mt, -1);
    VideoDevices().ModifyVideoDevice(dev, [&](TZkMVideoDevice& D) { D.DeviceCurVideoMode = Mode; });
    return true;
}

// Finds the current mode in the list by its properties. Index is left out of the comparison
// because a mode read back from the driver carries -1 there. The return value is the list
// position, while the cache receives the capability number; among identical entries the first is
// returned.
int32_t TZkWebCam::GetCamVideoModeIndex() {
    TZkCamVideoMode cur;
    if (!GetCamCurrentVideoMode(cur)) return -1;
    const int32_t dev = FVideoDeviceIndex.load();
    const TZkMVideoDevice d = VideoDevices().GetVideoDeviceList(dev);
    for (int32_t i = 0; i < d.GetVideoModeCount(); ++i) {
        const TZkCamVideoMode m = d.GetVideoModeList(i);
        if (m.Width == cur.Width && m.Height == cur.Height && m.ColorDepth == cur.ColorDepth &&
            m.ColorModel == cur.ColorModel && m.VideoFormat == cur.VideoFormat && m.majortype == cur.majortype &&
            m.subtype == cur.subtype && m.formattype == cur.formattype) {
            VideoDevices().ModifyVideoDevice(dev, [&](TZkMVideoDevice& D) { D.DeviceCurVideoMode.Index = m.Index; });
            return i;
        }
    }
    return -1;
}

bool TZkWebCam::SetCamVideoMode(int32_t Index) {
    if (!DeviceOpen()) return false;
    const int32_t previous = GetCamVideoModeIndex();
    if (Index == previous) return true;
    if (Set_CamVideoMode(Index)) return true;
    // Restores the mode that worked before. The answer is still false, so the caller learns that
    // its own choice is not in force.
    if (previous >= 0) Set_CamVideoMode(previous);
    return false;
}

void TZkWebCam::ReconnectCapture() {
    // While BuildGraph is still choosing a mode there is no NullRenderer and so no chain to
    // repair.
    if (!NullRenderer || CaptureFilter() == nullptr || !SampleGrabber->GetFilter()) return;
    TPin* out = CaptureFilter()->GetPin(PINDIR_OUTPUT);
    TPin* in = SampleGrabber->GetFilter()->GetPin(PINDIR_INPUT);
    // Acts only when the output pin stands unconnected, as after a format change that broke the
    // link; an intact connection is left alone.
    if (out != nullptr && in != nullptr && out->ConnectedTo() == nullptr)
        FilterGraph->GraphBuilder()->ConnectDirect(out, in);
}

// Index is a list position, not a capability number. Stopping, setting the format, reconnecting
// and restarting all happen under one hold of the lock. The restart is tried even if the format
// was refused, so a failed change need not end a running stream.
bool TZkWebCam::Set_CamVideoMode(int32_t Index) {
    if (!FilterGraph || !FilterGraph->Active() || Index < 0) return false;
    bool result = false;
    FAborting.store(true);  // before the lock, as in Stop
    FCriticalSection.SafeEnter();
    const bool wasRunning = FilterGraph->State() == 2;
    if (wasRunning && !FilterGraph->Stop()) DoError(13, true);
    try {
        [&] {
            FillCamVideoMode(FVideoDeviceIndex.load());
            const int32_t c = GetRealVideoModeIndex(Index);
            IAMStreamConfig* config = StreamConfig();
            if (config == nullptr) {
                DoErrorSetCode(9, true);
                return;
            }
            int32_t count = 0, size = 0;
            if (Failed(config->GetNumberOfCapabilities(count, size)) || size != IAMStreamConfig::kVideoCapsSize) {
                DoErrorSetCode(10, true);
                return;
            }
            TAMMediaType mt;
            if (config->GetStreamCaps(c, mt) != S_OK) {
                DoErrorSetCode(11, true);
                return;
            }
            // The frame time is written only into the two VideoInfo formats; at 25 frames a second
            // it is 400000.
            if (mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_VideoInfo2)
                SetAvgTimePerFrame(mt, ZkAvgTimePerFrame(FFramePerSec));
            auto h = GetBitmapHeader(mt);
            if (h) {
                SetHeaderWithImageSize(mt, *h);
            }
            // The grabber gets the new type before ReconnectCapture joins the pins, because the
            // connection is made against this type.
            SetGrabberType(mt.majortype, mt.subtype, mt.formattype);
            if (Failed(config->SetFormat(mt))) {
                DoErrorSetCode(8, true);
                return;
            }
            // Caches the mode as it was sent, together with its capability number, so that
            // GetCamCurrentVideoMode can answer without the driver.
            TZkCamVideoMode mode = GetDeviceVideoMode(mt, c);
            VideoDevices().ModifyVideoDevice(FVideoDeviceIndex.load(),
                                             [&](TZkMVideoDevice& D) { D.DeviceCurVideoMode = mode; });
            result = true;
        }();
    } catch (const std::exception&) {
        DoErrorSetCode(7, true);
    }
    ReconnectCapture();
    if (wasRunning) {
        bool played = false;
        try {
            played = FilterGraph->Play();
        } catch (const EZkMediaError&) {
        }
        // The stream was running before the change. If it cannot be resumed, the end hook is
        // called here and the change counts as failed, even where the device took the format.
        if (!played) {
            DoErrorSetCode(12, true);
            result = false;
            DoWhenVideoEnds_Sync();
        }
    }
    FAborting.store(false);
    FCriticalSection.Leave();
    return result;
}

// UpdateMediaType comes last, so that it sees all three parts of the new type rather than a
// mixture with the old one.
void TZkWebCam::SetGrabberType(const TGUID& Major, const TGUID& Sub, const TGUID& Format) {
    SampleGrabber->MediaType().SetMajorType(Major);
    SampleGrabber->MediaType().SetSubType(Sub);
    SampleGrabber->MediaType().SetFormatType(Format);
    SampleGrabber->UpdateMediaType();
}

void TZkWebCam::SetParamFramePerSec(double Fps) {
    if (!FilterGraph || !FilterGraph->Active() || !(Fps > 0)) return;
    IAMStreamConfig* config = StreamConfig();
    if (config == nullptr) return;
    TAMMediaType mt;
    if (Failed(config->GetFormat(mt))) return;
    if (auto h = GetBitmapHeader(mt)) {
        SetAvgTimePerFrame(mt, ZkAvgTimePerFrame(Fps));
        SetHeaderWithImageSize(mt, *h);
        SetGrabberType(mt.majortype, mt.subtype, mt.formattype);
    }
    // Within this method the rate is stored only after the driver has accepted the format; a
    // refused one leaves FFramePerSec as it was.
    if (Succeeded(config->SetFormat(mt))) FFramePerSec = Fps;
    ReconnectCapture();
}

void TZkWebCam::SetVideoResolutionOnStart(TZkVideoResolution Res) {
    // IsSetResolution keeps a nested call from starting a second selection while one is under way.
    if (IsSetResolution || !DeviceOpen()) return;
    IsSetResolution = true;
    int32_t w = 0, h = 0;
    GetSizeFromResolution(Res, w, h);
    // zkDefault has no size, so the device stays in its present mode.
    if (w != 0) {
        const TZkMVideoDevice dev = VideoDevices().GetVideoDeviceList(FVideoDeviceIndex.load());
        int32_t best = -1, bw = 0, bh = 0;
        for (int32_t i = 0; i < dev.GetVideoModeCount(); ++i) {
            const TZkCamVideoMode m = dev.GetVideoModeList(i);
            // A mode must fit within w x h and exceed the best so far on both sides. For 640 x 480
            // and the modes 320 x 240, 800 x 600, 640 x 480, best goes from 0 to 2, the second
            // being too large. Of several modes with equal size the first is kept, and with it its
            // colour format.
            if (m.Width <= w && m.Height <= h && m.Width > bw && m.Height > bh) best = i, bw = m.Width, bh = m.Height;
        }
        if (best >= 0 && best != GetCamVideoModeIndex()) Set_CamVideoMode(best);
    }
    IsSetResolution = false;
}

// Without a selected device the request is ignored, not remembered. With an inactive graph it is
// only stored, and the next BuildGraph applies it. On an active graph a size is stored only after
// a mode has been set, while zkDefault is stored without touching the mode.
void TZkWebCam::SetVideoResolution(TZkVideoResolution Res) {
    if (Res == FVideoResolution) return;
    const int32_t dev = FVideoDeviceIndex.load();
    if (dev == -1) return;
    if (!FilterGraph || !FilterGraph->Active()) {
        FVideoResolution = Res;
        return;
    }
    if (Res == zkDefault) {
        FVideoResolution = zkDefault;
        return;
    }
    if (!DeviceOpen()) return;
    int32_t w = 0, h = 0;
    GetSizeFromResolution(Res, w, h);
    // The mode change stops and restarts a running graph itself, under the graph lock.
    const TZkMVideoDevice d = VideoDevices().GetVideoDeviceList(dev);
    const int32_t idx = d.FindMostAppropriateVideoMode(w, h);
    bool set = SetCamVideoMode(idx);
    // If the best match is refused, the first listed mode is tried once; a match that was itself
    // mode 0 is not tried twice.
    if (!set && idx != 0 && d.GetVideoModeCount() > 0) set = SetCamVideoMode(0);
    if (set) FVideoResolution = Res;
}

void TZkWebCam::SetFramePerSec(double Fps) {
    if (!(Fps > 0) || !std::isfinite(Fps)) return;  // the rate divides the frame time
    // Rates this close count as equal, which spares a rebuild that would interrupt the stream.
    if (std::abs(FFramePerSec - Fps) <= 0.00001) return;
    // Stored before the rebuild, because BuildGraph reads FFramePerSec when it sets up the mode.
    FFramePerSec = Fps;
    // The rebuild applies the rate and restarts a running graph once.
    if (FilterGraph && FilterGraph->Active() && DeviceOpen()) SetVideoDevice(FVideoDeviceIndex.load());
}

// Only answers which list position would suit the resolution and leaves the device as it is; -1
// for zkDefault or when no device is open.
int32_t TZkWebCam::GetIndexByVideoResolutionOnStart(TZkVideoResolution Res) {
    if (!DeviceOpen() || Res == zkDefault) return -1;
    int32_t w = 0, h = 0;
    GetSizeFromResolution(Res, w, h);
    return VideoDevices().GetVideoDeviceList(FVideoDeviceIndex.load()).FindMostAppropriateVideoMode(w, h);
}

TZkVideoResolution TZkWebCam::GetVideoResolutionByIndex(int32_t Index) {
    TZkCamVideoMode m;
    // A mode that cannot be read and a size without a named resolution both give zkDefault.
    if (!GetCamVideoMode(Index, m)) return zkDefault;
    return GetVideoResolutionBySize(m.Width, m.Height);
}

// ---------------------------------------------------------------------------------------------
// Properties

IAMControlGroup* TZkWebCam::GroupInterface(TZkWebCamProperty P, bool ReportMissing) {
    IAMControlGroup* g = nullptr;
    if (FilterGraph && FilterGraph->Active() && CaptureFilter() != nullptr)
        g = IsCameraGroup(P) ? FilterGraph->CaptureGraph()->FindCameraControl(CaptureFilter())
                             : FilterGraph->CaptureGraph()->FindVideoProcAmp(CaptureFilter());
    // RefreshGroup asks for this report. AvailableGroup does not, because it throws an exception
    // of its own for a missing interface.
    if (g == nullptr && ReportMissing) DoError(IsCameraGroup(P) ? 1 : 2, true);
    return g;
}

// Reads the ranges of one group into the cache. The flag is set only after the interface was
// found, so a missing interface is looked for, and reported, again at the next query.
void TZkWebCam::RefreshGroup(bool CameraGroup) {
    bool& initialised = CameraGroup ? FCamControlPropInitialized : FVideoProcAmpPropInitialized;
    if (initialised) return;
    const int32_t first = CameraGroup ? zkwcpPan : zkwcpBrightness;
    const int32_t last = CameraGroup ? zkwcpFocus : zkwcpGain;
    // The group's bits are cleared before the interface is looked up, so that properties of an
    // earlier device do not survive a failed lookup.
    for (int32_t p = first; p <= last; ++p) FAvailableProperties &= ~ZkWebCamBit(TZkWebCamProperty(p));
    IAMControlGroup* g = GroupInterface(TZkWebCamProperty(first), true);
    if (g == nullptr) return;
    for (int32_t p = first; p <= last; ++p) {
        // The five slots take minimum, maximum, step, default and flags in this order. If the
        // range cannot be read the property's bit stays clear, and CheckAvailable keeps callers
        // away from its slots.
        int32_t* info = FWebCamPropInfos[p];
        if (g->GetRange(GroupId(TZkWebCamProperty(p)), info[0], info[1], info[2], info[3], info[4]) == S_OK)
            FAvailableProperties |= ZkWebCamBit(TZkWebCamProperty(p));
    }
    initialised = true;
}

TZkWebCamProperties TZkWebCam::GetAvailableProperties() {
    if (!DeviceOpen()) return 0;
    RefreshGroup(true);
    RefreshGroup(false);
    return FAvailableProperties;
}

void TZkWebCam::CheckAvailable(TZkWebCamProperty P) {
    // The bound is tested first because P forms a bit here and indexes FWebCamPropInfos in the
    // callers.
    if (P >= kZkWebCamPropertyCount || !(GetAvailableProperties() & ZkWebCamBit(P)))
        throw EZkMediaError(ZkLoadResString(mzkmsgErrorWebCamDoesNotSupportProperty.Id));
}

[[noreturn]] static void ThrowPropertyAccessError() {
    throw EZkMediaError(ZkLoadResString(mzkmsgErrorWebCamPropertyAccessError.Id));
}

// The result is never null: an unsupported property and a missing interface both throw, each with
// its own message.
IAMControlGroup* TZkWebCam::AvailableGroup(TZkWebCamProperty P) {
    CheckAvailable(P);
    IAMControlGroup* g = GroupInterface(P, false);
    if (g == nullptr) ThrowPropertyAccessError();
    return g;
}

int32_t TZkWebCam::GetPropertyValue(TZkWebCamProperty P) {
    int32_t v = 0, flags = 0;
    if (AvailableGroup(P)->Get(GroupId(P), v, flags) != S_OK) ThrowPropertyAccessError();
    return v;
}

void TZkWebCam::SetPropertyValue(TZkWebCamProperty P, int32_t Value) {
    // The value is written with the manual flag, so setting it also takes the property out of
    // automatic mode.
    if (AvailableGroup(P)->Set(GroupId(P), Value, kControlFlagsManual) != S_OK) ThrowPropertyAccessError();
}

bool TZkWebCam::GetPropertyAutoMode(TZkWebCamProperty P) {
    int32_t v = 0, flags = 0;
    if (AvailableGroup(P)->Get(GroupId(P), v, flags) != S_OK) ThrowPropertyAccessError();
    return flags == kControlFlagsAuto;
}

void TZkWebCam::SetPropertyAutoMode(TZkWebCamProperty P, bool Auto) {
    IAMControlGroup* g = AvailableGroup(P);
    int32_t v = 0, flags = 0;
    // Set takes the value and the mode together, so the present value is read first and written
    // back with the new flag.
    if (g->Get(GroupId(P), v, flags) != S_OK ||
        g->Set(GroupId(P), v, Auto ? kControlFlagsAuto : kControlFlagsManual) != S_OK)
        ThrowPropertyAccessError();
}

// Answers from the cached ranges without asking the device for them again. Slot 3, the default, is
// left to GetPropertyDefaultValue.
void TZkWebCam::GetPropertyRange(TZkWebCamProperty P, int32_t& Min, int32_t& Max, int32_t& Step, int32_t& Flags) {
    CheckAvailable(P);
    Min = FWebCamPropInfos[P][0];
    Max = FWebCamPropInfos[P][1];
    Step = FWebCamPropInfos[P][2];
    Flags = FWebCamPropInfos[P][4];
}

int32_t TZkWebCam::GetPropertyDefaultValue(TZkWebCamProperty P) {
    CheckAvailable(P);
    return FWebCamPropInfos[P][3];
}

// ---------------------------------------------------------------------------------------------
// Samples (streaming thread)

HRESULT TZkWebCam::Report(int32_t Code, const std::string& Text) {
    // A critical error becomes E_FAIL for the grabber; any other is reported, and the sample
    // counts as handled.
    const bool critical = Text.empty() ? DoErrorSetCode(Code, true) : DoErrorSetCodeEx(Code, {Text}, true);
    return critical ? E_FAIL : S_OK;
}

HRESULT TZkWebCam::SampleCB(const TMediaSample& Sample) {
    if (FAborting.load()) return S_OK;
    // Must not wait for the lock: Stop and the mode change hold it while they stop the graph, and
    // stopping joins this streaming thread, so each would wait for the other. The sample is
    // dropped under code 17 instead.
    if (!FCriticalSection.TryEnter_()) return DoError(17, false) ? E_FAIL : S_OK;
    HRESULT hr = S_OK;
    try {
        hr = ConvertSample(Sample);
    } catch (...) {
        // The lock is given back before the exception travels on; otherwise later control calls
        // would find it held.
        FCriticalSection.Leave();
        throw;
    }
    FCriticalSection.Leave();
    // Gives the graph's owner a chance at the lock between samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return hr;
}

HRESULT TZkWebCam::ConvertSample(const TMediaSample& Sample) {
    // The checks up to BeforeCamDrawImageFromWebCam may return at any point, since nothing has
    // been begun that needs the matching After call.
    if (Sample.GetSize() == 0) return S_OK;
    TAMMediaType mt;
    // The type that was actually connected describes the data. When there is none, the message
    // names the type the grabber was set to.
    if (Failed(SampleGrabber->GetConnectedMediaType(mt)))
        return Report(16, MediaTypeText(SampleGrabber->MediaType().Record()));
    const std::string subtype = SubtypeText(mt.subtype);
    const auto header = GetBitmapHeader(mt);
    if (!header) return Report(18, subtype);
    // The sides are checked before any size is computed from them: the header is the driver's.
    const int32_t w = header->biWidth, h = header->biHeight == INT32_MIN ? 0 : std::abs(header->biHeight);
    if (w <= 0 || h <= 0 || w > kMaxFrameSide || h > kMaxFrameSide) return Report(18, subtype);
    // Without an image size the header's fields give one; with the sides bounded the 64-bit
    // product cannot overflow (at most 8191 * 16384 * 16384 * 65535).
    int64_t imageSize = static_cast<int32_t>(header->biSizeImage);
    // For 640 x 480 at 24 bits with one plane this gives 3 * 640 * 480 = 921600. The size only has
    // to be positive; the length checks further down use the bytes actually delivered.
    if (imageSize <= 0) imageSize = int64_t{header->biBitCount / 8} * w * int64_t{header->biHeight} * header->biPlanes;
    if (imageSize <= 0) return Report(18, subtype);
    const uint8_t* data = nullptr;
    if (Failed(Sample.GetPointer(data))) return Report(19, subtype);
    if (FCamera == nullptr) return S_OK;

    // The layout of the subtype and the bytes it needs: a sample shorter than its format is
    // refused, never read past.
    struct TYUV {
        const TGUID* Subtype;
        TZkYUVLayout Layout;
    };
    // Several subtypes share a layout: YUYV is read as YUY2, and IYUV as I420. A subtype that is
    // neither here, nor among the RGB ones below, nor MJPG ends in error 14.
    const TYUV yuv[] = {{&MEDIASUBTYPE_YV12, zkyuvYV12}, {&MEDIASUBTYPE_YUYV, zkyuvYUY2},
                        {&MEDIASUBTYPE_YUY2, zkyuvYUY2}, {&MEDIASUBTYPE_YVYU, zkyuvYVYU},
                        {&MEDIASUBTYPE_UYVY, zkyuvUYVY}, {&MEDIASUBTYPE_IYUV, zkyuvI420},
                        {&MEDIASUBTYPE_I420, zkyuvI420}, {&MEDIASUBTYPE_NV12, zkyuvNV12}};
    const bool rgb = mt.subtype == MEDIASUBTYPE_RGB565 || mt.subtype == MEDIASUBTYPE_RGB555 ||
                     mt.subtype == MEDIASUBTYPE_RGB24 || mt.subtype == MEDIASUBTYPE_RGB32;
    const TYUV* layout = nullptr;
    for (const TYUV& y : yuv)
        if (*y.Subtype == mt.subtype) layout = &y;
    // The bytes the device wrote, which can be fewer than the buffer holds. AssignFromDIB and the
    // MJPG stream receive the same figure.
    const int64_t have = Sample.GetActualDataLength();
    if (layout != nullptr && have < ZkYUVSampleSize(layout->Layout, w, h)) return Report(19, subtype);

    HRESULT hr = S_OK;
    // Must be paired with AfterCamDrawImageFromWebCam. That is why the block below contains no
    // return and turns standard exceptions into error 15.
    FCamera->BeforeCamDrawImageFromWebCam();
    try {
        // Created with the first sample and reused for later ones. The camera is handed a pointer
        // to this bitmap, whose contents the next sample overwrites.
        if (!DevImg) DevImg = std::make_unique<TZkImageWrapper>();
        TZkMBitmap* frame = DevImg->GetBitmap();
        frame->SetModified(true);
        frame->SetModifiedData(true);
        frame->SetSize(w, h);
        if (rgb) {
            // Device rows: bottom-up for a positive height, top-down for a negative one.
            const int32_t bits = mt.subtype == MEDIASUBTYPE_RGB555 ? 15 : header->biBitCount;
            frame->AssignFromDIB(bits, w, h, data, have, header->biHeight > 0, false);
        } else if (layout != nullptr) {
            ZkYUVConverter(layout->Layout)(data, frame->Data(), frame->GetLength() - 1, w, h);
        } else if (mt.subtype == MEDIASUBTYPE_MJPG) {
            // Only the bytes the device wrote; the rest of the buffer is stale.
            TMemoryStream stream;
            stream.Write(data, have);
            // Writing leaves the position at the end of the stream, so it is set back for the
            // loader to read from the start.
            stream.SetPosition(0);
            VclLoadImgFromStream(stream, *frame);
        } else {
            hr = Report(14, subtype);
        }
        FCamera->CamDrawImage(frame, 0);
    } catch (const std::exception&) {
        hr = Report(15, subtype);
    }
    FCamera->AfterCamDrawImageFromWebCam();
    return hr;
}

}  // namespace orbusta
