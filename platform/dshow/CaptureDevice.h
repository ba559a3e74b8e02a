// Capture devices behind the capture filter: the device interface (formats, format setting,
// camera-control and video-amplifier controls, streaming on the device's own thread), the
// provider that enumerates and opens devices (V4L2 video-capture nodes unless a test installs
// its own), and the moniker that names one device. A device is owned by its capture filter;
// samples and the loss notice arrive on the device's streaming thread, every other call comes
// from the thread that drives the graph.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/MediaTypes.h"

namespace orbusta::dshow {

// One buffer the device filled. Valid only during the sample callback.
struct TMediaSample {
    const uint8_t* Data = nullptr;
    int32_t BufferSize = 0;        // the buffer's length
    int32_t ActualDataLength = 0;  // bytes the device wrote
    int64_t TimeStamp = 0;         // 100 ns units of the device clock
    int32_t GetSize() const { return BufferSize; }
    int32_t GetActualDataLength() const { return ActualDataLength; }
    HRESULT GetPointer(const uint8_t*& Buffer) const {
        Buffer = Data;
        return Data != nullptr ? S_OK : E_POINTER;
    }
};

// Control groups and the flags of their values: 1 automatic, 2 manual.
enum TControlGroup : uint8_t { cgCameraControl, cgVideoProcAmp };
inline constexpr int32_t kControlFlagsAuto = 1, kControlFlagsManual = 2;
// Property ids: camera control 0 pan, 1 tilt, 2 roll, 3 zoom, 4 exposure, 5 iris, 6 focus;
// video amplifier 0 brightness, 1 contrast, 2 hue, 3 saturation, 4 sharpness, 5 gamma,
// 6 colour enable, 7 white balance, 8 backlight compensation, 9 gain.
struct TControlRange {
    int32_t Min = 0, Max = 0, Step = 0, Default = 0, Flags = 0;
};

using TSampleHandler = std::function<void(const TMediaSample& Sample)>;
// The device stopped delivering for good (unplugged, driver error); the result says why.
using TDeviceLostHandler = std::function<void(HRESULT Reason)>;

class IZkCaptureDevice {
public:
    virtual ~IZkCaptureDevice() = default;
    // Every format the device offers, as VideoInfo media types, in the device's order.
    virtual std::vector<TAMMediaType> Capabilities() = 0;
    virtual HRESULT GetFormat(TAMMediaType& Mt) = 0;
    // Only while not streaming (VFW_E_NOT_STOPPED otherwise).
    virtual HRESULT SetFormat(const TAMMediaType& Mt) = 0;

    // Whether the device has any control of the group.
    virtual bool HasControlGroup(TControlGroup Group) = 0;
    virtual HRESULT GetRange(TControlGroup Group, int32_t Id, TControlRange& Range) = 0;
    virtual HRESULT Get(TControlGroup Group, int32_t Id, int32_t& Value, int32_t& Flags) = 0;
    virtual HRESULT Set(TControlGroup Group, int32_t Id, int32_t Value, int32_t Flags) = 0;

    // Starts streaming: OnSample runs on the device's own thread for each buffer, OnLost once
    // when the device stops delivering for good (the thread then ends by itself).
    virtual HRESULT Start(TSampleHandler OnSample, TDeviceLostHandler OnLost) = 0;
    // Ends streaming and joins the streaming thread: no handler runs after it returns.
    virtual void Stop() = 0;
};

// A device's identity as the enumerator lists it.
struct TDeviceMoniker {
    std::string FriendlyName;
    std::string DevicePath;
    bool operator==(const TDeviceMoniker&) const = default;
};

class ICaptureDeviceProvider {
public:
    virtual ~ICaptureDeviceProvider() = default;
    virtual std::vector<TDeviceMoniker> Enumerate() = 0;
    // Opens the device the moniker names; null when it cannot be opened.
    virtual std::unique_ptr<IZkCaptureDevice> Open(const TDeviceMoniker& Moniker) = 0;
};

// The provider in use: V4L2 video-capture nodes (/dev/video*) unless one was installed.
std::shared_ptr<ICaptureDeviceProvider> CaptureDeviceProvider();
// Installs a provider (tests); null restores the V4L2 one.
void SetCaptureDeviceProvider(std::shared_ptr<ICaptureDeviceProvider> Provider);

// Opens the device a stored moniker names only when the provider lists exactly that name and
// path now; null otherwise (a device that went away or a path that names something else).
std::unique_ptr<IZkCaptureDevice> BindMoniker(const TDeviceMoniker& Moniker);

}  // namespace orbusta::dshow
