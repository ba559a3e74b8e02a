// The camera's option objects for its media engines: GStreamer pipeline options, FFmpeg options
// and the FFmpeg remux settings inside them. Each is owned by its camera (or by the FFmpeg
// options) and keeps a plain back reference; main thread only. They hold values with their
// defaults and ranges; applying a change to a running engine is the camera's business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engines/MZkGSTTypes.h"
#include "foundation/base/MZkType.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"

namespace orbusta {

class TZkCamera;

class TZkMGstreamer;

class TZkGStreamerProperty : public TPersistent {
public:
    static constexpr int32_t kMaxKBitrate = 102400;
    static constexpr int32_t kMaxThreads = 4;
    static constexpr int32_t kMinEnvelope = 100, kMaxEnvelope = 500;
    static constexpr int32_t kMaxSharpen = 100;
    static constexpr int32_t kMinSharpness = 50, kMaxSharpness = 150;

    explicit TZkGStreamerProperty(TZkCamera* Camera) : Parent(Camera) {}

    // Another TZkGStreamerProperty: every option and both launch strings are copied.
    void Assign(const TPersistent* Source) override;
    TPersistent* GetOwner() const override;

    // A changed value reaches the camera's GStreamer worker at once: a playing worker is
    // stopped, takes the value and plays again; the video is cleared either way.
    bool UseGStreamer() const { return FUseGStreamer; }
    // Off destroys the camera's GStreamer worker; on makes one for an RTSP or HTTP source.
    void SetUseGStreamer(bool Value);
    int32_t BufferSize() const { return FBufferSize; }
    void SetBufferSize(int32_t Value);
    int32_t Latency() const { return FLatency; }
    void SetLatency(int32_t Value);
    // Values outside the ranges are clamped.
    int32_t KBitrate() const { return FKBitrate; }
    void SetKBitrate(int32_t Value);
    int32_t Threads() const { return FThreads; }
    void SetThreads(int32_t Value);
    bool SlicedThreads() const { return FSlicedThreads; }
    void SetSlicedThreads(bool Value);
    bool UseVideoScale() const { return FUseVideoScale; }
    void SetUseVideoScale(bool Value);
    bool UseQueue() const { return FUseQueue; }
    void SetUseQueue(bool Value);
    bool UseZkCameraBuffer() const { return FUseZkCameraBuffer; }
    void SetUseZkCameraBuffer(bool Value);
    int32_t DropFrameDelayThreshold() const { return FDropFrameDelayThreshold; }
    void SetDropFrameDelayThreshold(int32_t Value);
    bool AddBorders() const { return FAddBorders; }
    void SetAddBorders(bool Value);
    bool Dither() const { return FDither; }
    void SetDither(bool Value);
    // Percent: the worker gets value / 100.
    int32_t Envelope() const { return FEnvelope; }
    void SetEnvelope(int32_t Value);
    int32_t Sharpen() const { return FSharpen; }
    void SetSharpen(int32_t Value);
    int32_t Sharpness() const { return FSharpness; }
    void SetSharpness(int32_t Value);
    TZkGVideoScaleMethod Method() const { return FMethod; }
    void SetMethod(TZkGVideoScaleMethod Value);
    int32_t VideoWidth() const { return FVideoWidth; }
    void SetVideoWidth(int32_t Value);
    int32_t VideoHeight() const { return FVideoHeight; }
    void SetVideoHeight(int32_t Value);
    // Stored in the form file only when not empty. Launch descriptions are used as they stand:
    // only the application's own text belongs here, never outside input.
    const std::string& LaunchString() const { return FLaunchString; }
    void SetLaunchString(const std::string& Value);
    const std::string& LaunchStringMiddle() const { return FLaunchStringMiddle; }
    void SetLaunchStringMiddle(const std::string& Value);
    // Copies every option into the worker (the camera's SetGStreamer).
    void AssignToGStreamer(TZkMGstreamer& Worker) const;

private:
    // Stores a changed value and hands it to the camera's worker through Apply.
    template <class T, class A>
    void Change(T& Field, T Value, A&& Apply);
    void ChangeLaunch(std::string& Field, const std::string& Value, bool Middle);

    std::string FLaunchString;
    std::string FLaunchStringMiddle;
    TZkCamera* Parent;  // the owning camera, not owned
    bool FUseGStreamer = true;
    int32_t FBufferSize = 524288;
    int32_t FLatency = 2000;
    int32_t FKBitrate = 2048;
    int32_t FThreads = 0;
    bool FSlicedThreads = false;
    bool FUseVideoScale = false;
    bool FUseQueue = false;
    bool FUseZkCameraBuffer = false;
    int32_t FDropFrameDelayThreshold = 0;
    bool FAddBorders = false;
    bool FDither = false;
    int32_t FEnvelope = 200;
    int32_t FSharpen = 0;
    int32_t FSharpness = 100;
    TZkGVideoScaleMethod FMethod = zkgvfBilinear;
    int32_t FVideoWidth = 0;
    int32_t FVideoHeight = 0;
};

class TZkFFMpegProperty;

class TZkFFMpegRemuxProperty : public TPersistent {
public:
    static constexpr const char* kDefaultFileName = "video.mp4";

    explicit TZkFFMpegRemuxProperty(TZkFFMpegProperty* Owner) : FOwner(Owner) {}

    // Another TZkFFMpegRemuxProperty: both values are copied.
    void Assign(const TPersistent* Source) override;
    TPersistent* GetOwner() const override;

    // A change is pushed into the running FFmpeg users (UpdateFFmpeg).
    bool Active() const { return FActive; }
    void SetActive(bool Value);
    // Stored in the form file only when it differs from "video.mp4".
    const std::string& FileName() const { return FFileName; }
    void SetFileName(const std::string& Value);
    // The camera's stream workers take the new settings.
    void UpdateFFmpeg();
    // Active -> the object's Remuxing, FileName -> its RemuxFileName.
    template <class TEngine>
    void AssignToFFmpegObject(TEngine& Obj) const {
        Obj.Remuxing = FActive;
        Obj.RemuxFileName = FFileName;
    }

private:
    TZkFFMpegProperty* FOwner;  // not owned
    bool FActive = false;
    std::string FFileName = kDefaultFileName;
};

class TZkFFMpegProperty : public TPersistent {
public:
    static constexpr int64_t kMinProbeSize = 32;

    explicit TZkFFMpegProperty(TZkCamera* Camera);
    ~TZkFFMpegProperty() override;

    // Another TZkFFMpegProperty: every option, the custom options and the remux settings.
    void Assign(const TPersistent* Source) override;
    TPersistent* GetOwner() const override;

    // Nested update brackets; IsLocked while one is open. A change restarts a playing stream
    // (ResetFFMpeg) unless it is made inside a bracket; the EndUpdate that closes the last
    // bracket restarts it once.
    void BeginUpdate() { ++FLockCounter; }
    void EndUpdate();
    bool IsLocked() const { return FLockCounter > 0; }
    // When not locked and the camera plays with FFmpeg usable: Abort, wait, play again.
    void ResetFFMpeg();
    // Copies the options into an FFmpeg media object (the engine's own setters).
    template <class TEngine>
    void AssignToFFmpegObject(TEngine& Obj) const;

    bool UseFFMpeg() const { return FUseFFMpeg; }
    void SetUseFFMpeg(bool Value) { Change(FUseFFMpeg, Value); }
    int32_t Threads() const { return FThreads; }
    void SetThreads(int32_t Value) { Change(FThreads, Value); }
    bool Video() const { return FVideo; }
    void SetVideo(bool Value) { Change(FVideo, Value); }
    bool Audio() const { return FAudio; }
    void SetAudio(bool Value) { Change(FAudio, Value); }
    int32_t MaxDelay() const { return FMaxDelay; }
    void SetMaxDelay(int32_t Value) { Change(FMaxDelay, Value); }
    int32_t STimeout() const { return FSTimeout; }
    void SetSTimeout(int32_t Value) { Change(FSTimeout, Value); }
    int32_t RecvBufferSize() const { return FRecvBufferSize; }
    void SetRecvBufferSize(int32_t Value) { Change(FRecvBufferSize, Value); }
    bool TcpNodelay() const { return FTcpNodelay; }
    void SetTcpNodelay(bool Value) { Change(FTcpNodelay, Value); }
    int32_t UdpFifoBufferSize() const { return FUdpFifoBufferSize; }
    void SetUdpFifoBufferSize(int32_t Value) { Change(FUdpFifoBufferSize, Value); }
    TZkRTSPFlags RTSPFlags() const { return FRTSPFlags; }
    void SetRTSPFlags(TZkRTSPFlags Value) { Change(FRTSPFlags, Value); }
    bool OverrunNonfatal() const { return FOverrunNonfatal; }
    void SetOverrunNonfatal(bool Value) { Change(FOverrunNonfatal, Value); }
    bool UseVideoScale() const { return FUseVideoScale; }
    void SetUseVideoScale(bool Value) { Change(FUseVideoScale, Value); }
    TZkProtocolsEx RTSPTransport() const { return FRTSPTransport; }
    void SetRTSPTransport(TZkProtocolsEx Value) { Change(FRTSPTransport, Value); }
    int32_t TimeOut() const { return FTimeOut; }
    void SetTimeOut(int32_t Value) { Change(FTimeOut, Value); }
    int32_t VideoWidth() const { return FVideoWidth; }
    void SetVideoWidth(int32_t Value) { Change(FVideoWidth, Value); }
    int32_t VideoHeight() const { return FVideoHeight; }
    void SetVideoHeight(int32_t Value) { Change(FVideoHeight, Value); }
    TZkFFMpegFilter VideoFilter() const { return FVideoFilter; }
    void SetVideoFilter(TZkFFMpegFilter Value) { Change(FVideoFilter, Value); }
    // Values below 32 (negative ones too) become 32.
    int64_t ProbeSize() const { return FProbeSize; }
    void SetProbeSize(int64_t Value) { Change(FProbeSize, Value < kMinProbeSize ? kMinProbeSize : Value); }
    bool FrameDrop() const { return FFrameDrop; }
    void SetFrameDrop(bool Value) { Change(FFrameDrop, Value); }
    bool UseFFMpegProperty() const { return FUseFFMpegProperty; }
    void SetUseFFMpegProperty(bool Value) { Change(FUseFFMpegProperty, Value); }
    bool NoDelay() const { return FNoDelay; }
    void SetNoDelay(bool Value) { Change(FNoDelay, Value); }
    // Stored in the form file only when not empty.
    const std::string& DecodeAudioCodecName() const { return FDecodeAudioCodecName; }
    void SetDecodeAudioCodecName(const std::string& Value) { Change(FDecodeAudioCodecName, Value); }
    const std::string& DecodeVideoCodecName() const { return FDecodeVideoCodecName; }
    void SetDecodeVideoCodecName(const std::string& Value) { Change(FDecodeVideoCodecName, Value); }
    const std::string& VideoInputFormat() const { return FVideoInputFormat; }
    void SetVideoInputFormat(const std::string& Value) { Change(FVideoInputFormat, Value); }

    // Free name=value options: the list is created empty on first use. Setting null frees it;
    // otherwise the given lines are copied in.
    TStringList* GetCustomProperties();
    void SetCustomProperties(const TStringList* List);
    bool HasCustomProperties() const { return static_cast<bool>(FCustomProperties); }

    TZkFFMpegRemuxProperty* Remuxing() { return FRemuxing.get(); }
    // Copies the given remux settings; null is ignored.
    void SetRemuxing(const TZkFFMpegRemuxProperty* Value);
    TZkCamera* Camera() const { return Parent; }

private:
    template <class T>
    void Change(T& Field, const T& Value) {
        if (Field == Value) return;
        Field = Value;
        ResetFFMpeg();
    }

    int64_t FProbeSize = 5000000;
    bool FUseFFMpeg = true;
    bool FVideo = true;
    bool FAudio = true;
    bool FTcpNodelay = false;
    bool FOverrunNonfatal = true;
    bool FUseVideoScale = false;
    bool FUseFFMpegProperty = true;
    bool FFrameDrop = false;
    bool FNoDelay = false;
    int32_t FThreads = 0;
    int32_t FMaxDelay = 0;
    int32_t FSTimeout = 0;
    int32_t FRecvBufferSize = 65535;
    int32_t FUdpFifoBufferSize = 1000000;
    int32_t FTimeOut = -1;
    int32_t FVideoWidth = 0;
    int32_t FVideoHeight = 0;
    TZkRTSPFlags FRTSPFlags{zkfPreferTCP};
    TZkProtocolsEx FRTSPTransport{zkpeTCP, zkpeUDP};
    TZkFFMpegFilter FVideoFilter = zkffBilinear;
    std::unique_ptr<TStringList> FCustomProperties;  // created on first use
    std::string FDecodeAudioCodecName;
    std::string FDecodeVideoCodecName;
    std::string FVideoInputFormat;
    std::unique_ptr<TZkFFMpegRemuxProperty> FRemuxing;
    int32_t FLockCounter = 0;
    TZkCamera* Parent;  // the owning camera, not owned
};

template <class TEngine>
void TZkFFMpegProperty::AssignToFFmpegObject(TEngine& Obj) const {
    Obj.CountThreads = FThreads;
    Obj.RTSPTransport = FRTSPTransport;
    Obj.RTSPFlags = FRTSPFlags;
    Obj.TimeOut = FTimeOut;
    Obj.IsVideo = FVideo;
    Obj.IsAudio = FAudio;
    Obj.MaxDelay = FMaxDelay;
    Obj.STimeout = FSTimeout;
    Obj.RecvBufferSize = FRecvBufferSize;
    Obj.IsTcpNodelay = FTcpNodelay;
    Obj.UdpFifoBufferSize = FUdpFifoBufferSize;
    Obj.IsOverrunNonfatal = FOverrunNonfatal;
    Obj.UseVideoScale = FUseVideoScale;
    Obj.VideoWidth = FVideoWidth;
    Obj.VideoHeight = FVideoHeight;
    Obj.VideoFilter = FVideoFilter;
    Obj.ProbeSize = FProbeSize;
    Obj.SetUseFFMpegProperty(FUseFFMpegProperty);
    Obj.SetCustomProperties(FCustomProperties.get());
    Obj.FrameDrop = FFrameDrop;
    Obj.AudioCodecName = FDecodeAudioCodecName;
    Obj.VideoCodecName = FDecodeVideoCodecName;
    Obj.NoDelay = FNoDelay;
    Obj.VideoInputFormatName = FVideoInputFormat;
    FRemuxing->AssignToFFmpegObject(Obj);
}

}  // namespace orbusta
