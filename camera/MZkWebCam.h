// The web-camera worker over the capture graph: device list, graph building (capture filter,
// sample grabber, null renderer), start, stop and teardown, video modes, resolution and frame
// rate, the two property groups, and the conversion of every sample into the worker's frame for
// the camera. Owned by the camera; control calls on the main thread under the graph lock,
// samples on the capture device's streaming thread (which only tries the lock).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "camera/MZkCustomWebCam.h"
#include "camera/MZkDSGrabber.h"
#include "platform/dshow/CaptureDevice.h"

namespace orbusta {

class TZkCamera;
class TZkImageWrapper;

// Subtype and format-type names of video modes, and the colour model of a subtype.
std::string ConvertMediaSubTypeToString(const TGUID& SubType);
std::string ConvertMediaFormatTypeString(const TGUID& FormatType);
TZkColorModel ConvertMediaSubTypeToColorModel(const TGUID& SubType);
// A mode record of a media type (Index as given); defaults where the type has no bitmap header.
TZkCamVideoMode GetDeviceVideoMode(const dshow::TAMMediaType& Mt, int32_t Index);
// Only VideoInfo formats are listed as modes.
inline bool IsCompatibleMode(const TGUID& FormatType) { return FormatType == dshow::FORMAT_VideoInfo; }
// Average time per frame (100 ns) of a rate: 10 000 000 / Fps to the nearest, halves to even,
// at least 1; 0 for a rate that is not a positive number.
int64_t ZkAvgTimePerFrame(double Fps);
// The image size written with a mode: ((width + 3) with the low two bits cleared) * |height| *
// bit count / 8, as an unsigned 32-bit product.
uint32_t ZkModeImageSize(int32_t Width, int32_t Height, uint16_t BitCount);
TZkVideoResolution GetVideoResolutionBySize(int32_t Width, int32_t Height);

class TZkWebCam : public TZkCustomWebCam {
public:
    // Camera may be null (no frames are delivered then).
    explicit TZkWebCam(TZkCamera* Camera);
    ~TZkWebCam() override;

    void CreateVideoDeviceList() override;
    int32_t GetVideoDeviceCount() override;
    std::string GetVideoDeviceList(int32_t Index) override;
    std::string GetVideoDeviceIdList(int32_t Index) override;
    void FillVideoDeviceList(TStringList& Strings) override;
    void SetVideoDeviceIndex(int32_t Index) override;
    void SetVideoDevice(int32_t Index) override;
    void DestroyVideoDevice() override;

    bool IsVideoPlaying() override;
    void PlayVideoStream() override;
    void Stop() override;

    int32_t GetCamVideoModeCount() override;
    bool GetCamVideoMode(int32_t Index, TZkCamVideoMode& Mode) override;
    bool GetCamCurrentVideoMode(TZkCamVideoMode& Mode) override;
    int32_t GetCamVideoModeIndex() override;
    bool SetCamVideoMode(int32_t Index) override;
    void SetVideoResolution(TZkVideoResolution Res) override;
    void SetFramePerSec(double Fps) override;
    int32_t GetRealVideoModeIndex(int32_t Index);
    int32_t GetIndexByVideoResolutionOnStart(TZkVideoResolution Res);
    TZkVideoResolution GetVideoResolutionByIndex(int32_t Index);

    TZkWebCamProperties GetAvailableProperties() override;
    int32_t GetPropertyValue(TZkWebCamProperty P) override;
    void SetPropertyValue(TZkWebCamProperty P, int32_t Value) override;
    bool GetPropertyAutoMode(TZkWebCamProperty P) override;
    void SetPropertyAutoMode(TZkWebCamProperty P, bool Auto) override;
    void GetPropertyRange(TZkWebCamProperty P, int32_t& Min, int32_t& Max, int32_t& Step, int32_t& Flags) override;
    int32_t GetPropertyDefaultValue(TZkWebCamProperty P) override;

    // The end status a lost device gives the stream's end notification.
    static constexpr int32_t kLostDeviceStatus = 1;

protected:
    void LostDevice() override;

private:
    // The graph build of SetVideoDevice: mode index -2 lets the resolution choose.
    void BuildGraph(int32_t Index, int32_t ModeIndex);
    bool Set_CamVideoMode(int32_t Index);
    void SetVideoResolutionOnStart(TZkVideoResolution Res);
    void SetParamFramePerSec(double Fps);
    // Reconnects capture and grabber after a format change of a rendered graph.
    void ReconnectCapture();
    // Tells the sample grabber the media type the capture pin is about to deliver.
    void SetGrabberType(const TGUID& Major, const TGUID& Sub, const TGUID& Format);
    void FillCamVideoMode(int32_t DeviceIndex);
    bool DeviceOpen() const;
    dshow::TBaseFilter* CaptureFilter() const;
    dshow::IAMStreamConfig* StreamConfig();
    dshow::IAMControlGroup* GroupInterface(TZkWebCamProperty P, bool Report);
    void RefreshGroup(bool CameraGroup);
    void CheckAvailable(TZkWebCamProperty P);
    // The control group of P once P is known to be available; raises the access error when the
    // device gives none.
    dshow::IAMControlGroup* AvailableGroup(TZkWebCamProperty P);

    // The sample path (streaming thread).
    dshow::HRESULT SampleCB(const dshow::TMediaSample& Sample);
    dshow::HRESULT ConvertSample(const dshow::TMediaSample& Sample);
    dshow::HRESULT Report(int32_t Code, const std::string& Text);

    TZkCamera* const FCamera;  // not owned
    // The graph lock: held while the graph is built, run, stopped, changed or torn down, and by
    // the streaming thread while it converts a sample (it only tries it).
    TZkCriticalSection FCriticalSection;

    // Built in the constructor, freed by DestroyVideoDevice; main thread under the graph lock.
    std::unique_ptr<TZkFilterGraph> FilterGraph;
    std::unique_ptr<TZkFilter> VideoCaptureFilter;
    std::unique_ptr<TZkSampleGrabber> SampleGrabber;
    std::shared_ptr<dshow::TNullRenderer> NullRenderer;
    std::vector<dshow::TDeviceMoniker> MArray;  // one per listed device, same index as VideoDevices
    bool IsSetResolution = false;

    // Property groups (main thread).
    TZkWebCamProperties FAvailableProperties = 0;
    int32_t FWebCamPropInfos[kZkWebCamPropertyCount][5] = {};
    bool FCamControlPropInitialized = false;
    bool FVideoProcAmpPropInitialized = false;

    // The frame handed to the camera; made by the first sample, used on the streaming thread.
    std::unique_ptr<TZkImageWrapper> DevImg;
};

}  // namespace orbusta
