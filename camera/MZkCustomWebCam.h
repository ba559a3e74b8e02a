// What the camera, the properties dialog and the pan/tilt code may ask of a web camera: the
// device list, the graph's start and stop, video modes, the camera-control and video-amplifier
// properties, pan and tilt. The camera owns its one worker; control calls come from the main
// thread, the worker's own thread runs only queued start/stop commands (and a lost device's end).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

enum TZkWebCamProperty : uint8_t {
    zkwcpPan,
    zkwcpTilt,
    zkwcpRoll,
    zkwcpZoom,
    zkwcpExposure,
    zkwcpIris,
    zkwcpFocus,
    zkwcpBrightness,
    zkwcpContrast,
    zkwcpHue,
    zkwcpSaturation,
    zkwcpSharpness,
    zkwcpGamma,
    zkwcpColorEnable,
    zkwcpWhiteBalance,
    zkwcpBacklightCompensation,
    zkwcpGain
};
inline constexpr int32_t kZkWebCamPropertyCount = 17;
// Bit n = property of ordinal n.
using TZkWebCamProperties = uint32_t;
inline constexpr TZkWebCamProperties ZkWebCamBit(TZkWebCamProperty P) { return TZkWebCamProperties{1} << P; }

enum TZkWebCamInternalCommand : uint8_t { zkwcicNone, zkwcicStart, zkwcicStop };

// Brightness, contrast, saturation, hue and sharpness to their web-camera property.
bool ConvertColorControlToWebCamProperty(TZkColorControlProperty Prop, TZkWebCamProperty& WebCamProp);

class TZkCustomWebCam : public TZkBaseThreadDeviceVideoStreamSource {
public:
    TZkCustomWebCam(IZkStreamOwner* Camera);
    ~TZkCustomWebCam() override;

    std::string GetErrorCodeString(int32_t Code) override;
    int32_t GetErrorCodeBaseValue() override { return 1000; }

    // ---- devices (calling thread)
    virtual void CreateVideoDeviceList() = 0;
    virtual int32_t GetVideoDeviceCount() = 0;
    virtual std::string GetVideoDeviceList(int32_t Index) = 0;
    virtual std::string GetVideoDeviceIdList(int32_t Index) = 0;
    virtual void FillVideoDeviceList(TStringList& Strings) = 0;
    virtual void SetVideoDeviceIndex(int32_t Index) = 0;
    virtual void SetVideoDevice(int32_t Index) = 0;
    virtual void DestroyVideoDevice() = 0;
    int32_t VideoDeviceIndex() const { return FVideoDeviceIndex.load(); }

    // ---- running (calling thread)
    virtual bool IsVideoPlaying() = 0;
    virtual void PlayVideoStream() = 0;
    virtual void Stop() = 0;
    // Queue a start / stop for the worker's thread.
    void RunVideo();
    void StopVideo();

    // ---- modes, resolution, rate
    virtual int32_t GetCamVideoModeCount() = 0;
    virtual bool GetCamVideoMode(int32_t Index, TZkCamVideoMode& Mode) = 0;
    virtual bool GetCamCurrentVideoMode(TZkCamVideoMode& Mode) = 0;
    virtual int32_t GetCamVideoModeIndex() = 0;
    virtual bool SetCamVideoMode(int32_t Index) = 0;
    virtual void SetVideoResolution(TZkVideoResolution Res) = 0;
    virtual void SetFramePerSec(double Fps) = 0;
    TZkVideoResolution VideoResolution() const { return FVideoResolution; }
    double FramePerSec() const { return FFramePerSec; }

    // ---- properties
    virtual TZkWebCamProperties GetAvailableProperties() { return 0; }
    virtual int32_t GetPropertyValue(TZkWebCamProperty) { return 0; }
    virtual void SetPropertyValue(TZkWebCamProperty, int32_t) {}
    virtual bool GetPropertyAutoMode(TZkWebCamProperty) { return false; }
    virtual void SetPropertyAutoMode(TZkWebCamProperty, bool) {}
    virtual void GetPropertyRange(TZkWebCamProperty, int32_t& Min, int32_t& Max, int32_t& Step, int32_t& Flags) {
        Min = 0, Max = 0, Step = 1, Flags = 0;
    }
    virtual int32_t GetPropertyDefaultValue(TZkWebCamProperty) { return 0; }
    void SetColorControlProperty(TZkColorControlProperty Prop, int32_t Value);
    int32_t GetColorControlProperty(TZkColorControlProperty Prop);
    int32_t GetFocusDistance();
    void SetFocusDistance(int32_t Value);
    virtual bool GetFlipHorizontally() { return false; }
    virtual bool GetFlipVertically() { return false; }
    // Pan and tilt by one step of the device's range.
    bool Move(TZkCamMovementEx Direction);
    bool CanMove(TZkCamMovementEx Direction);
    void ResetColorControlProperties();

    // ---- the camera's callbacks (main thread)
    TZkDeviceOperationEvent FBeginOperation;
    TZkDeviceOperationEvent FDoneOperation;
    TNotifyEvent OnStoppingDevice;
    TNotifyEvent OnStopDevice;
    // The object the device-operation events name as their camera; null: none.
    TObject* CameraObject = nullptr;

protected:
    // The command loop; started by the camera.
    void Execute() override;
    void TerminatedSet() override;
    // A device that stopped delivering: the thread ends the stream (LostDevice on the thread).
    void RequestLostDeviceEnd();
    virtual void LostDevice() = 0;

    std::atomic<int32_t> FVideoDeviceIndex{0};
    TZkCamFocus FFocusType = zkcfFocusAuto;
    TZkVideoMode FVideoMode = vm50HZ;
    std::string FAlias;
    TZkVideoResolution FVideoResolution = zkDefault;
    std::atomic<bool> FAborting{false};
    std::atomic<bool> FStarting{false};
    double FFramePerSec = 25.0;

private:
    bool MoveStep(TZkWebCamProperty P, int32_t Step);
    bool CanMoveStep(TZkWebCamProperty P, int32_t Step);

    // Guards FInternalCommand. RunVideo and StopVideo call the camera's FBeginOperation and the
    // OnStoppingDevice event under it (main thread), so a command and its announcement stay in
    // order; the worker only swaps the command under it and starts or stops without it.
    TZkMutex FInternalCommandCriticalSection;
    TZkWebCamInternalCommand FInternalCommand ZK_GUARDED_BY(FInternalCommandCriticalSection) = zkwcicNone;
    std::atomic<bool> FLostDevice{false};
};

}  // namespace orbusta
