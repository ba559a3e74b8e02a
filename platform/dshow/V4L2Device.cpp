/*
 * Drives a V4L2 capture node with ioctls and presents its formats, controls and frames as media
 * types, control ranges and samples. Open accepts a streaming capture node, and SetFormat has to
 * come before Start because it refuses while streaming. Start maps and queues the driver's buffers
 * and launches a thread that takes each filled buffer, passes it to the sample handler and queues
 * it again. Stop wakes that thread through an eventfd, joins it, and then releases the buffers.
 * Formats and controls are translated through fixed tables, and errno values become HRESULTs.
 */
#include "platform/dshow/V4L2Device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

namespace orbusta::dshow {

namespace {

// Repeats a call interrupted by a signal, so callers see real failures only, with errno still set
// for Errno().
int Xioctl(int Fd, unsigned long Request, void* Arg) {
    int r;
    do {
        r = ioctl(Fd, Request, Arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// The pixel formats the capture layer names, with the subtype and bit count they carry.
// Top-down RGB is given a negative height (V4L2 rows run top to bottom).
struct TFormatMap {
    uint32_t PixelFormat;
    const TGUID* Subtype;
    uint16_t BitCount;
    bool TopDownRGB;
};

// The table stores addresses of the subtype constants, not copies, so it does not depend on when
// those constants are initialised.
const TFormatMap* FormatTable(size_t& Count) {
    static const TFormatMap table[] = {
        {V4L2_PIX_FMT_YUYV, &MEDIASUBTYPE_YUY2, 16, false},    {V4L2_PIX_FMT_UYVY, &MEDIASUBTYPE_UYVY, 16, false},
        {V4L2_PIX_FMT_YVYU, &MEDIASUBTYPE_YVYU, 16, false},    {V4L2_PIX_FMT_YUV420, &MEDIASUBTYPE_I420, 12, false},
        {V4L2_PIX_FMT_YVU420, &MEDIASUBTYPE_YV12, 12, false},  {V4L2_PIX_FMT_NV12, &MEDIASUBTYPE_NV12, 12, false},
        {V4L2_PIX_FMT_BGR24, &MEDIASUBTYPE_RGB24, 24, true},   {V4L2_PIX_FMT_XBGR32, &MEDIASUBTYPE_RGB32, 32, true},
        {V4L2_PIX_FMT_RGB565, &MEDIASUBTYPE_RGB565, 16, true}, {V4L2_PIX_FMT_RGB555, &MEDIASUBTYPE_RGB555, 16, true},
        {V4L2_PIX_FMT_MJPEG, &MEDIASUBTYPE_MJPG, 24, false},
    };
    Count = sizeof table / sizeof table[0];
    return table;
}

const TFormatMap* ByPixelFormat(uint32_t PixelFormat) {
    size_t n = 0;
    const TFormatMap* t = FormatTable(n);
    for (size_t i = 0; i < n; ++i)
        if (t[i].PixelFormat == PixelFormat) return &t[i];
    return nullptr;
}

const TFormatMap* BySubtype(const TGUID& Subtype) {
    size_t n = 0;
    const TFormatMap* t = FormatTable(n);
    for (size_t i = 0; i < n; ++i)
        if (*t[i].Subtype == Subtype) return &t[i];
    // These two subtypes are other names for layouts already in the table. They are accepted as
    // input here, while types built from the table carry YUY2 and I420.
    if (Subtype == MEDIASUBTYPE_YUYV) return ByPixelFormat(V4L2_PIX_FMT_YUYV);
    if (Subtype == MEDIASUBTYPE_IYUV) return ByPixelFormat(V4L2_PIX_FMT_YUV420);
    return nullptr;
}

// Bytes of a tightly packed picture of the format; 0 when the format is compressed.
uint32_t TightImageSize(const TFormatMap& F, uint32_t W, uint32_t H) {
    if (F.PixelFormat == V4L2_PIX_FMT_MJPEG) return 0;
    // One full luma plane plus chroma at half height. For even sizes this equals the three-plane
    // sum below: 640x480 gives 307200 + 153600 = 460800 bytes.
    if (F.PixelFormat == V4L2_PIX_FMT_NV12) return W * H + W * (H / 2);
    if (F.BitCount == 12) return W * H + 2 * (W / 2) * (H / 2);
    return W * H * (F.BitCount / 8u);
}

uint32_t TightBytesPerLine(const TFormatMap& F, uint32_t W) {
    if (F.PixelFormat == V4L2_PIX_FMT_MJPEG) return 0;
    // The 12-bit formats are planar, so a line means a luma line of one byte per pixel, not 1.5.
    // The 0 returned for MJPEG tells SetFormat that there is no row length to check.
    if (F.BitCount == 12) return W;
    return W * (F.BitCount / 8u);
}

// Seconds per frame as a fraction, turned into 100 ns units and rounded: 1/30 gives 333333 and
// 1001/30000 gives 333667. A zero denominator gives 0, which SetFormat treats as "leave the rate
// alone".
int64_t IntervalToAvgTime(const v4l2_fract& F) {
    if (F.denominator == 0) return 0;
    return static_cast<int64_t>(std::llround(1e7 * F.numerator / F.denominator));
}

TAMMediaType TypeFor(const TFormatMap& F, uint32_t W, uint32_t H, uint32_t SizeImage, int64_t AvgTime) {
    // The sign carries the row order: a 480-row RGB picture gets -480, a YUV or MJPEG one +480.
    const int32_t height = F.TopDownRGB ? -static_cast<int32_t>(H) : static_cast<int32_t>(H);
    const uint32_t compression = F.TopDownRGB                          ? 0u
                                 : F.PixelFormat == V4L2_PIX_FMT_MJPEG ? MakeFourCC('M', 'J', 'P', 'G')
                                                                       : F.Subtype->D1;
    return MakeVideoInfoType(*F.Subtype, static_cast<int32_t>(W), height, F.BitCount, compression, SizeImage, AvgTime);
}

// Control ids by group and property id; 0 where V4L2 has no such control. The second table
// holds the automatic-mode partner of a control, 0 where it has none.
constexpr uint32_t kCameraCids[7] = {V4L2_CID_PAN_ABSOLUTE,  V4L2_CID_TILT_ABSOLUTE,     0,
                                     V4L2_CID_ZOOM_ABSOLUTE, V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_IRIS_ABSOLUTE,
                                     V4L2_CID_FOCUS_ABSOLUTE};
// Indexed by the same property id as kCameraCids, so the two tables must stay aligned; kAmpCids
// and kAmpAuto pair up the same way.
constexpr uint32_t kCameraAuto[7] = {0, 0, 0, 0, V4L2_CID_EXPOSURE_AUTO, 0, V4L2_CID_FOCUS_AUTO};
constexpr uint32_t kAmpCids[10] = {V4L2_CID_BRIGHTNESS,
                                   V4L2_CID_CONTRAST,
                                   V4L2_CID_HUE,
                                   V4L2_CID_SATURATION,
                                   V4L2_CID_SHARPNESS,
                                   V4L2_CID_GAMMA,
                                   0,
                                   V4L2_CID_WHITE_BALANCE_TEMPERATURE,
                                   V4L2_CID_BACKLIGHT_COMPENSATION,
                                   V4L2_CID_GAIN};
constexpr uint32_t kAmpAuto[10] = {0, 0, V4L2_CID_HUE_AUTO,           0, 0,
                                   0, 0, V4L2_CID_AUTO_WHITE_BALANCE, 0, V4L2_CID_AUTOGAIN};

// False means an unknown group, an id out of range or a property without a V4L2 control. On
// success Auto may still be 0, which ControlExists reports as absent.
bool Cids(TControlGroup Group, int32_t Id, uint32_t& Cid, uint32_t& Auto) {
    if (Group == cgCameraControl && Id >= 0 && Id < 7) {
        Cid = kCameraCids[Id];
        Auto = kCameraAuto[Id];
    } else if (Group == cgVideoProcAmp && Id >= 0 && Id < 10) {
        Cid = kAmpCids[Id];
        Auto = kAmpAuto[Id];
    } else {
        return false;
    }
    return Cid != 0;
}

// Must be called before any further system call, which could overwrite errno.
HRESULT Errno() { return HResultFromError(errno); }

}  // namespace

// Returns an empty string when the node cannot be opened or queried, or is not a streaming capture
// node.
std::string TV4L2Device::CaptureCardName(const std::string& Path) {
    const int fd = open(Path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    v4l2_capability cap{};
    std::string name;
    if (Xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
        // With V4L2_CAP_DEVICE_CAPS set, capabilities describes the whole physical device and
        // device_caps this one node. A device can expose several nodes, so the node's own set
        // decides.
        const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING))
            name.assign(reinterpret_cast<const char*>(cap.card),
                        strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    }
    close(fd);
    return name;
}

std::unique_ptr<TV4L2Device> TV4L2Device::Open(const std::string& Path) {
    struct stat st {};
    // Rejects anything but a character device before opening it.
    if (stat(Path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return nullptr;
    // Non-blocking mode lets the dequeue in StreamLoop return EAGAIN instead of hanging where Stop
    // could not wake it.
    const int fd = open(Path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    v4l2_capability cap{};
    if (Xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
        close(fd);
        return nullptr;
    }
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
        close(fd);
        return nullptr;
    }
    // The descriptor now belongs to the object, whose destructor closes it; the failure paths
    // above close it themselves.
    return std::unique_ptr<TV4L2Device>(new TV4L2Device(fd));
}

TV4L2Device::~TV4L2Device() {
    // Stop comes first because the streaming thread uses the descriptor until it is joined.
    Stop();
    close(FFd);
}

// Lists one media type for each known pixel format and frame size found, with a single frame time
// each. A format for which the driver enumerates no sizes adds nothing.
std::vector<TAMMediaType> TV4L2Device::Capabilities() {
    std::vector<TAMMediaType> out;
    for (uint32_t fi = 0;; ++fi) {
        v4l2_fmtdesc desc{};
        desc.index = fi;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Enumeration has no count: the driver fails the first index past the end, and that ends
        // the loop.
        if (Xioctl(FFd, VIDIOC_ENUM_FMT, &desc) != 0) break;
        const TFormatMap* f = ByPixelFormat(desc.pixelformat);
        if (f == nullptr) continue;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        for (uint32_t si = 0;; ++si) {
            v4l2_frmsizeenum fs{};
            fs.index = si;
            fs.pixel_format = desc.pixelformat;
            if (Xioctl(FFd, VIDIOC_ENUM_FRAMESIZES, &fs) != 0) break;
            if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.emplace_back(fs.discrete.width, fs.discrete.height);
                continue;
            }
            // Stepwise or continuous ranges: the common sizes inside the range.
            static const uint32_t common[][2] = {{160, 120},  {320, 240},  {640, 480},  {800, 600},
                                                 {1024, 768}, {1280, 720}, {1920, 1080}};
            const auto& sw = fs.stepwise;
            for (const auto& c : common) {
                const bool inside = c[0] >= sw.min_width && c[0] <= sw.max_width && c[1] >= sw.min_height &&
                                    c[1] <= sw.max_height;
                // A zero step counts as "any size". With a minimum of 48x32 and steps of 16,
                // 1920x1080 is dropped because 1080 - 32 = 1048 leaves 8. If a size is below the
                // minimum the unsigned difference wraps, but inside is already false.
                const bool onStep = sw.step_width == 0 || sw.step_height == 0 ||
                                    ((c[0] - sw.min_width) % sw.step_width == 0 &&
                                     (c[1] - sw.min_height) % sw.step_height == 0);
                if (inside && onStep) sizes.emplace_back(c[0], c[1]);
            }
            // A range is described completely by its first entry, so there is no further index to
            // ask for.
            break;
        }
        for (const auto& [w, h] : sizes) {
            int64_t avg = 0;
            v4l2_frmivalenum iv{};
            iv.index = 0;
            iv.pixel_format = desc.pixelformat;
            iv.width = w;
            iv.height = h;
            // Asks for the first interval only; for a range the minimum is taken, which is the
            // shortest frame time and so the highest rate. On failure the time stays 0.
            if (Xioctl(FFd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0)
                avg = IntervalToAvgTime(iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min);
            out.push_back(TypeFor(*f, w, h, TightImageSize(*f, w, h), avg));
        }
    }
    return out;
}

// Mt is written only on success. The image size is the driver's own figure, so unlike in
// Capabilities it need not be 0 for MJPEG. A failed rate query is not an error and leaves the
// frame time 0.
HRESULT TV4L2Device::GetFormat(TAMMediaType& Mt) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(FFd, VIDIOC_G_FMT, &fmt) != 0) return Errno();
    const TFormatMap* f = ByPixelFormat(fmt.fmt.pix.pixelformat);
    if (f == nullptr) return VFW_E_INVALIDMEDIATYPE;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int64_t avg = 0;
    if (Xioctl(FFd, VIDIOC_G_PARM, &parm) == 0) avg = IntervalToAvgTime(parm.parm.capture.timeperframe);
    Mt = TypeFor(*f, fmt.fmt.pix.width, fmt.fmt.pix.height, fmt.fmt.pix.sizeimage, avg);
    return S_OK;
}

HRESULT TV4L2Device::SetFormat(const TAMMediaType& Mt) {
    if (FStreaming.load()) return VFW_E_NOT_STOPPED;
    const TFormatMap* f = BySubtype(Mt.subtype);
    const auto header = GetBitmapHeader(Mt);
    // INT32_MIN is excluded because std::abs below cannot represent its positive value. The sign
    // of the height is otherwise ignored, so 480 and -480 request the same format.
    if (f == nullptr || !header || header->biWidth <= 0 || header->biHeight == 0 || header->biHeight == INT32_MIN)
        return VFW_E_INVALIDMEDIATYPE;
    const uint32_t w = static_cast<uint32_t>(header->biWidth);
    const uint32_t h = static_cast<uint32_t>(std::abs(header->biHeight));
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = w;
    fmt.fmt.pix.height = h;
    fmt.fmt.pix.pixelformat = f->PixelFormat;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // A driver may adjust the request and still report success, hence the comparison that follows.
    // A refusal after this point does not restore the previous format.
    if (Xioctl(FFd, VIDIOC_S_FMT, &fmt) != 0) return Errno();
    // The converters read tightly packed rows of exactly the asked size.
    if (fmt.fmt.pix.pixelformat != f->PixelFormat || fmt.fmt.pix.width != w || fmt.fmt.pix.height != h)
        return VFW_E_INVALIDMEDIATYPE;
    // For YUY2 at width 640 this is 1280; a driver that pads its rows to 1344 bytes is refused.
    const uint32_t tight = TightBytesPerLine(*f, w);
    if (tight != 0 && fmt.fmt.pix.bytesperline != tight) return VFW_E_INVALIDMEDIATYPE;
    const auto avg = GetAvgTimePerFrame(Mt);
    if (avg && *avg > 0) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // A device that cannot set its frame time keeps its own rate, and the call still succeeds.
        // Starting from the driver's current parameters preserves the fields not changed here.
        if (Xioctl(FFd, VIDIOC_G_PARM, &parm) == 0 && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
            // Reduces avg / 10000000 seconds to lowest terms: 400000 becomes 1/25, while 333333
            // has no common factor and stays 333333/10000000.
            const int64_t g = std::gcd(*avg, int64_t{10000000});
            parm.parm.capture.timeperframe.numerator = static_cast<uint32_t>(*avg / g);
            parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(10000000 / g);
            if (Xioctl(FFd, VIDIOC_S_PARM, &parm) != 0) return Errno();
        }
    }
    return S_OK;
}

bool TV4L2Device::ControlExists(uint32_t Cid) {
    // Id 0 means "no such control", so callers can pass an automatic partner without testing it
    // first.
    if (Cid == 0) return false;
    v4l2_queryctrl q{};
    q.id = Cid;
    return Xioctl(FFd, VIDIOC_QUERYCTRL, &q) == 0 && !(q.flags & V4L2_CTRL_FLAG_DISABLED);
}

bool TV4L2Device::HasControlGroup(TControlGroup Group) {
    // These counts must match the lengths of the control tables and the bounds in Cids.
    const int32_t n = Group == cgCameraControl ? 7 : 10;
    for (int32_t id = 0; id < n; ++id) {
        uint32_t cid = 0, autoCid = 0;
        if (Cids(Group, id, cid, autoCid) && ControlExists(cid)) return true;
    }
    return false;
}

HRESULT TV4L2Device::GetRange(TControlGroup Group, int32_t Id, TControlRange& Range) {
    uint32_t cid = 0, autoCid = 0;
    if (!Cids(Group, Id, cid, autoCid)) return E_INVALIDARG;
    v4l2_queryctrl q{};
    q.id = cid;
    if (Xioctl(FFd, VIDIOC_QUERYCTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED)) return E_INVALIDARG;
    Range.Min = q.minimum;
    Range.Max = q.maximum;
    Range.Step = q.step;
    Range.Default = q.default_value;
    // Manual is always offered; automatic is added when this device really has the partner
    // control.
    Range.Flags = kControlFlagsManual | (ControlExists(autoCid) ? kControlFlagsAuto : 0);
    return S_OK;
}

HRESULT TV4L2Device::Get(TControlGroup Group, int32_t Id, int32_t& Value, int32_t& Flags) {
    uint32_t cid = 0, autoCid = 0;
    if (!Cids(Group, Id, cid, autoCid)) return E_INVALIDARG;
    v4l2_control c{};
    c.id = cid;
    if (Xioctl(FFd, VIDIOC_G_CTRL, &c) != 0) return Errno();
    Value = c.value;
    // Flags ends up as either manual or automatic, never both. Manual also stands when the partner
    // is missing or cannot be read.
    Flags = kControlFlagsManual;
    if (ControlExists(autoCid)) {
        v4l2_control a{};
        a.id = autoCid;
        if (Xioctl(FFd, VIDIOC_G_CTRL, &a) == 0) {
            // Exposure mode is a menu in which manual has the value 1 and full automatic 0, so the
            // plain non-zero test used for the other partners would give the wrong answer.
            const bool isAuto = autoCid == V4L2_CID_EXPOSURE_AUTO ? a.value != V4L2_EXPOSURE_MANUAL : a.value != 0;
            if (isAuto) Flags = kControlFlagsAuto;
        }
    }
    return S_OK;
}

// Switches the automatic partner first and writes the value second, since a driver may refuse or
// ignore a manual value while automatic mode is on. Flags without the automatic bit count as
// manual.
HRESULT TV4L2Device::Set(TControlGroup Group, int32_t Id, int32_t Value, int32_t Flags) {
    uint32_t cid = 0, autoCid = 0;
    if (!Cids(Group, Id, cid, autoCid)) return E_INVALIDARG;
    const bool wantAuto = (Flags & kControlFlagsAuto) != 0;
    if (ControlExists(autoCid)) {
        v4l2_control a{};
        a.id = autoCid;
        if (autoCid == V4L2_CID_EXPOSURE_AUTO)
            a.value = wantAuto ? V4L2_EXPOSURE_APERTURE_PRIORITY : V4L2_EXPOSURE_MANUAL;
        else a.value = wantAuto ? 1 : 0;
        if (Xioctl(FFd, VIDIOC_S_CTRL, &a) != 0 && !(wantAuto && autoCid == V4L2_CID_EXPOSURE_AUTO)) return Errno();
        // In automatic mode the device chooses the value, so Value is not used.
        if (wantAuto) return S_OK;
    } else if (wantAuto) {
        return E_INVALIDARG;
    }
    v4l2_control c{};
    c.id = cid;
    c.value = Value;
    if (Xioctl(FFd, VIDIOC_S_CTRL, &c) != 0) return Errno();
    return S_OK;
}

// Both handlers run on the streaming thread. A second call while streaming returns S_FALSE, which
// Succeeded accepts, and the new handlers are dropped.
HRESULT TV4L2Device::Start(TSampleHandler OnSample, TDeviceLostHandler OnLost) {
    if (FStreaming.load()) return S_FALSE;
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (Xioctl(FFd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) return Errno();
    // The driver may grant a different number of buffers than requested, so the loop follows the
    // returned count.
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (Xioctl(FFd, VIDIOC_QUERYBUF, &b) != 0) {
            // The error is captured first because the system calls in ReleaseBuffers can overwrite
            // errno.
            const HRESULT hr = Errno();
            ReleaseBuffers();
            return hr;
        }
        void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, FFd, b.m.offset);
        if (p == MAP_FAILED) {
            const HRESULT hr = Errno();
            ReleaseBuffers();
            return hr;
        }
        // Stored in index order, so FBuffers[b.index] later finds the right mapping. Adding it
        // before the queue call lets ReleaseBuffers unmap this one too if queuing fails.
        FBuffers.push_back({p, b.length});
        if (Xioctl(FFd, VIDIOC_QBUF, &b) != 0) {
            const HRESULT hr = Errno();
            ReleaseBuffers();
            return hr;
        }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(FFd, VIDIOC_STREAMON, &type) != 0) {
        const HRESULT hr = Errno();
        ReleaseBuffers();
        return hr;
    }
    FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd < 0) {
        const HRESULT hr = Errno();
        Xioctl(FFd, VIDIOC_STREAMOFF, &type);
        ReleaseBuffers();
        return hr;
    }
    // From here Stop has something to undo; earlier failures clean up after themselves.
    FStreaming.store(true);
    FThread = std::thread(
        [this, OnSample = std::move(OnSample), OnLost = std::move(OnLost)] { StreamLoop(OnSample, OnLost); });
    return S_OK;
}

// Runs until Stop signals or the device fails. After a failure the thread ends, but the buffers
// stay mapped and the object still counts as streaming until Stop is called. Neither handler may
// call Stop, as the thread would then be joining itself.
void TV4L2Device::StreamLoop(TSampleHandler OnSample, TDeviceLostHandler OnLost) {
    pthread_setname_np(pthread_self(), "V4L2Stream");
    for (;;) {
        pollfd fds[2] = {{FFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
        // Waits without a timeout, so an idle device costs nothing and the eventfd is what lets
        // Stop interrupt it.
        const int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (OnLost) OnLost(Errno());
            return;
        }
        // Tested before the device's events, so a requested stop is not reported as a lost device.
        if (fds[1].revents & POLLIN) return;  // Stop
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (OnLost) OnLost(E_DEVICE_NOT_CONNECTED);
            return;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (Xioctl(FFd, VIDIOC_DQBUF, &b) != 0) {
            // Nothing was ready after all, so go back to waiting.
            if (errno == EAGAIN) continue;
            if (OnLost) OnLost(Errno());
            return;
        }
        // A frame flagged as damaged is not delivered, but its buffer still goes back to the
        // driver below.
        if (b.index < FBuffers.size() && !(b.flags & V4L2_BUF_FLAG_ERROR)) {
            TMediaSample s;
            // Points into the mapped buffer without copying. The data is valid only during the
            // handler call, because the buffer is queued again right afterwards and may be
            // overwritten.
            s.Data = static_cast<const uint8_t*>(FBuffers[b.index].Start);
            s.BufferSize = static_cast<int32_t>(FBuffers[b.index].Length);
            s.ActualDataLength = static_cast<int32_t>(std::min<size_t>(b.bytesused, FBuffers[b.index].Length));
            // Converts to 100 ns units: 2 s and 500000 us become 25000000.
            s.TimeStamp = int64_t{b.timestamp.tv_sec} * 10000000 + int64_t{b.timestamp.tv_usec} * 10;
            if (OnSample) OnSample(s);
        }
        // Each dequeued buffer must be returned, or the driver runs out of buffers to fill. A slow
        // handler delays this step.
        if (Xioctl(FFd, VIDIOC_QBUF, &b) != 0) {
            if (OnLost) OnLost(Errno());
            return;
        }
    }
}

void TV4L2Device::Stop() {
    // The exchange lets one caller do the teardown; repeated calls, or calls before Start, return
    // at once.
    if (!FStreaming.exchange(false)) return;
    const uint64_t one = 1;
    if (write(FWakeFd, &one, sizeof one) < 0) {
        // The eventfd cannot be full with one write; nothing else can fail here.
    }
    // The join must precede the closing and unmapping below, since the thread may still be polling
    // the eventfd or reading a buffer.
    if (FThread.joinable()) FThread.join();
    close(FWakeFd);
    FWakeFd = -1;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Streaming ends before the memory is released, so the driver is no longer filling the
    // buffers.
    Xioctl(FFd, VIDIOC_STREAMOFF, &type);
    ReleaseBuffers();
}

// Used by Stop and by the failure paths of Start, so it copes with a partly filled or empty list.
void TV4L2Device::ReleaseBuffers() {
    for (const TBuffer& b : FBuffers) munmap(b.Start, b.Length);
    FBuffers.clear();
    v4l2_requestbuffers req{};
    // A count of 0 asks the driver to free its buffers. The unmapping comes first because a driver
    // may refuse while they are mapped, and buffers left allocated can block a later format
    // change.
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    Xioctl(FFd, VIDIOC_REQBUFS, &req);
}

}  // namespace orbusta::dshow
