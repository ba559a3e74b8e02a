// Media types of the capture layer: the identifiers (major types, subtypes, format types, pin
// categories) with their published values, result codes, the media type record with its format
// block, the video-info format blocks read and written field by field, and the record's byte
// form for persistence. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtl/Guid.h"

namespace orbusta {

class TStream;

namespace dshow {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
// The capture device is gone or refused the operation (a system error as an HRESULT).
inline constexpr HRESULT E_DEVICE_NOT_CONNECTED = static_cast<HRESULT>(0x8007048Fu);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209u);
inline constexpr HRESULT VFW_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT VFW_E_NOT_STOPPED = static_cast<HRESULT>(0x80040224u);
inline bool Succeeded(HRESULT Hr) { return Hr >= 0; }
inline bool Failed(HRESULT Hr) { return Hr < 0; }

// The Win32-facility result of a system error code (an errno here); E_FAIL for 0.
HRESULT HResultFromError(int Error);

// Identifiers with their published values.
extern const TGUID GUID_NULL;
extern const TGUID MEDIATYPE_Video, MEDIATYPE_Audio;
extern const TGUID FORMAT_None, FORMAT_VideoInfo, FORMAT_VideoInfo2, FORMAT_WaveFormatEx;
extern const TGUID PIN_CATEGORY_CAPTURE, PIN_CATEGORY_PREVIEW, PIN_CATEGORY_STILL;
extern const TGUID CLSID_VideoInputDeviceCategory;
extern const TGUID MEDIASUBTYPE_RGB1, MEDIASUBTYPE_RGB4, MEDIASUBTYPE_RGB8, MEDIASUBTYPE_RGB565, MEDIASUBTYPE_RGB555,
    MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32, MEDIASUBTYPE_ARGB32;
// Subtypes named by a four-character code: {code-0000-0010-8000-00AA00389B71}.
TGUID FourCCSubtype(uint32_t FourCC);
inline constexpr uint32_t MakeFourCC(char A, char B, char C, char D) {
    return uint32_t(uint8_t(A)) | uint32_t(uint8_t(B)) << 8 | uint32_t(uint8_t(C)) << 16 | uint32_t(uint8_t(D)) << 24;
}
extern const TGUID MEDIASUBTYPE_YUY2, MEDIASUBTYPE_YUYV, MEDIASUBTYPE_UYVY, MEDIASUBTYPE_YVYU, MEDIASUBTYPE_YV12,
    MEDIASUBTYPE_I420, MEDIASUBTYPE_IYUV, MEDIASUBTYPE_NV12, MEDIASUBTYPE_MJPG, MEDIASUBTYPE_AYUV, MEDIASUBTYPE_Y411,
    MEDIASUBTYPE_Y41P, MEDIASUBTYPE_Y211, MEDIASUBTYPE_YVU9, MEDIASUBTYPE_IMC1, MEDIASUBTYPE_IMC2, MEDIASUBTYPE_IMC3,
    MEDIASUBTYPE_IMC4;

// The bitmap header inside a video format block.
struct TBitmapInfoHeader {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};

// The video-info format blocks: the bitmap header lies at byte 48 of an 88-byte VideoInfo block
// and at byte 72 of a 112-byte VideoInfo2 block; the average time per frame (100 ns units) at 40.
inline constexpr uint32_t kVideoInfoSize = 88, kVideoInfoHeaderAt = 48;
inline constexpr uint32_t kVideoInfo2Size = 112, kVideoInfo2HeaderAt = 72;
inline constexpr uint32_t kAvgTimePerFrameAt = 40;

// A media type: the record's fields and its own format block (no foreign pointers: the format
// block is held by value, the record refers to no object).
struct TAMMediaType {
    TGUID majortype{};
    TGUID subtype{};
    bool bFixedSizeSamples = true;
    bool bTemporalCompression = false;
    uint32_t lSampleSize = 1;
    TGUID formattype{};
    std::vector<uint8_t> Format;  // cbFormat = Format.size()
    uint32_t cbFormat() const { return static_cast<uint32_t>(Format.size()); }
};

// The bitmap header of a video media type (VideoInfo or VideoInfo2 with a block of its size),
// or nothing.
std::optional<TBitmapInfoHeader> GetBitmapHeader(const TAMMediaType& Mt);
// Writes the header back into the block; false when the type has no such block.
bool SetBitmapHeader(TAMMediaType& Mt, const TBitmapInfoHeader& Header);
// The average time per frame of a video-info block; nothing without one.
std::optional<int64_t> GetAvgTimePerFrame(const TAMMediaType& Mt);
bool SetAvgTimePerFrame(TAMMediaType& Mt, int64_t Value);
// A VideoInfo media type of that subtype, size, bit count, image size and frame time.
TAMMediaType MakeVideoInfoType(const TGUID& Subtype, int32_t Width, int32_t Height, uint16_t BitCount,
                               uint32_t Compression, uint32_t SizeImage, int64_t AvgTimePerFrame);

// The byte form of a media type: the 72-byte record written field by field, little-endian, with
// both pointer fields written as 0, then cbFormat bytes of the format block.
inline constexpr uint32_t kMediaTypeRecordSize = 72;
// Largest format block a byte form may carry.
inline constexpr uint32_t kMaxFormatBlock = 4096;
void WriteMediaType(TStream& Stream, const TAMMediaType& Mt);
// Reads the byte form; the pointer fields are ignored. False (Mt unchanged) for a short stream
// or a format block above kMaxFormatBlock.
bool ReadMediaType(TStream& Stream, TAMMediaType& Mt);

}  // namespace dshow
}  // namespace orbusta
