// The vocabulary of the GStreamer pipeline worker: source and destination kinds, source formats,
// raw format names, reported states, video-scale methods, the video-format record and the
// worker's event types. Plain values; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/rtl/Classes.h"

namespace orbusta {

enum TZkGSourceDevice : uint8_t {
    zkgdsWebCam,
    zkgdsRTSP,
    zkgdsMJPEG,
    zkgdsFile,
    zkgdsHTTP,
    zkgdsUDP,
    zkgdsDeviceName,
    zkgdsMemory,
    zkgdsVideoTest
};

enum TZkGDestDevice : uint8_t { zkgddWindow, zkgddGrabber, zkgddFile, zkgddRTSP, zkgddMJPEG, zkgddMemory, zkgddTV_OUT };

// What the source carries; selects the decoder chain.
enum TZkGFormat : uint8_t {
    zkgfRAW,
    zkgfRGB,
    zkgfYUV,
    zkgfJPEG,
    zkgfH264,
    zkgfAVI_H264,
    zkgfAVI_MPEG,
    zkgfMP4_MPEG,
    zkgfMP4_H264,
    zkgfNone
};

// Raw formats; GStreamer's name of a member is its name without the "zkgfn" prefix.
enum TZkGFormatName : uint8_t {
    zkgfnNone,
    zkgfnI420,
    zkgfnYV12,
    zkgfnYUY2,
    zkgfnUYVY,
    zkgfnAYUV,
    zkgfnRGBx,
    zkgfnBGRx,
    zkgfnxRGB,
    zkgfnxBGR,
    zkgfnRGBA,
    zkgfnBGRA,
    zkgfnARGB,
    zkgfnABGR,
    zkgfnRGB,
    zkgfnBGR,
    zkgfnY41B,
    zkgfnY42B,
    zkgfnYVYU,
    zkgfnY444,
    zkgfnv210,
    zkgfnv216,
    zkgfnNV12,
    zkgfnNV21,
    zkgfnGRAY8,
    zkgfnGRAY16_BE,
    zkgfnGRAY16_LE,
    zkgfnv308,
    zkgfnRGB16,
    zkgfnBGR16,
    zkgfnRGB15,
    zkgfnBGR15,
    zkgfnUYVP,
    zkgfnA420,
    zkgfnRGB8P,
    zkgfnYUV9,
    zkgfnYVU9,
    zkgfnIYU1,
    zkgfnARGB64,
    zkgfnAYUV64,
    zkgfnr210,
    zkgfnI420_10LE,
    zkgfnI420_10BE,
    zkgfnI422_10LE,
    zkgfnI422_10BE
};

enum TZkGProtocol : uint8_t { zkgpUDP, zkgpTCP };

enum TZkGState : uint8_t { zkgsStart, zkgsPlaying, zkgsStopping, zkgsPause, zkgsError };

// Scaling methods of the video scaler; the ordinal is the scaler's method value. "Lanzos" is the
// stored member name and is kept as it is.
enum TZkGVideoScaleMethod : uint8_t { zkgvfNearest, zkgvfBilinear, zkgvf4Tap, zkgvfLanzos };

struct TZkGColorMask {
    uint32_t MaskRed = 0;
    uint32_t MaskGreen = 0;
    uint32_t MaskBlue = 0;
};

struct TZkGFramerate {
    int32_t frames = 0;
    int32_t sec = 0;
};

struct TZkGAspect {
    int32_t Numerator = 1;
    int32_t Denominator = 1;
};

// A video format as the worker describes its source and its sink; the defaults are the sink's
// (24-bit RGB, aspect 1:1, no size, no frame rate).
struct TZkGVideoFormat {
    TZkGFormat VideoType = zkgfRGB;
    TZkGFormatName FormatName = zkgfnNone;
    int32_t FrameWidth = 0;
    int32_t FrameHeight = 0;
    int32_t BPP = 24;
    int32_t Depth = 24;
    TZkGAspect Aspect;
    TZkGColorMask Mask{255, 65280, 16711680};
    TZkGFramerate framerate;
};

// GStreamer's name of a raw format ("I420", "GRAY16_BE", "v210", ...); "" for zkgfnNone.
std::string ZkGFormatNameText(TZkGFormatName Name);

using TZkGChangeStateEvent = std::function<void(TObject* Sender, TZkGState State)>;
using TZkGErrorEvent = std::function<void(TObject* Sender, int32_t ErrorCode, const std::string& strError)>;
using TZkGLogEvent = std::function<void(TObject* Sender, const std::string& strLog)>;
using TZkGNewDataEvent =
    std::function<void(TObject* Sender, void* buf, int32_t BufferSize, int32_t Width, int32_t Height)>;
using TZkGNeedData = std::function<uint32_t(TObject* Sender, void* buffer)>;

}  // namespace orbusta
