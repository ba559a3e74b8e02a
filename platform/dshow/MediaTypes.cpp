/*
 * Defines the media type identifiers, turns system error codes into result codes, and converts
 * media types between fields and little-endian bytes. The accessors for the bitmap header and
 * frame time first ask HeaderAt whether the format block is a video-info block of sufficient size,
 * and do nothing without one. MakeVideoInfoType builds a type through those same setters, while
 * WriteMediaType and ReadMediaType use the same byte helpers for the stored record. Apart from the
 * constants there is no shared state.
 */
#include "platform/dshow/MediaTypes.h"

#include <cstring>

#include "platform/rtl/Streams.h"

namespace orbusta::dshow {

// Never returns a success code, so it can be used directly on a failure path: 0 becomes E_FAIL and
// a negative value is taken as a finished result code. A positive code keeps its low 16 bits, so
// 19 becomes 0x80070013.
HRESULT HResultFromError(int Error) {
    if (Error == 0) return E_FAIL;
    if (Error < 0) return Error;
    return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(Error) & 0xFFFFu));
}

const TGUID GUID_NULL{};
const TGUID MEDIATYPE_Video = StringToGUID("{73646976-0000-0010-8000-00AA00389B71}");
const TGUID MEDIATYPE_Audio = StringToGUID("{73647561-0000-0010-8000-00AA00389B71}");
const TGUID FORMAT_None = StringToGUID("{0F6417D6-C318-11D0-A43F-00A0C9223196}");
const TGUID FORMAT_VideoInfo = StringToGUID("{05589F80-C356-11CE-BF01-00AA0055595A}");
const TGUID FORMAT_VideoInfo2 = StringToGUID("{F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA}");
const TGUID FORMAT_WaveFormatEx = StringToGUID("{05589F81-C356-11CE-BF01-00AA0055595A}");
const TGUID PIN_CATEGORY_CAPTURE = StringToGUID("{FB6C4281-0353-11D1-905F-0000C0CC16BA}");
const TGUID PIN_CATEGORY_PREVIEW = StringToGUID("{FB6C4282-0353-11D1-905F-0000C0CC16BA}");
const TGUID PIN_CATEGORY_STILL = StringToGUID("{FB6C428A-0353-11D1-905F-0000C0CC16BA}");
const TGUID CLSID_VideoInputDeviceCategory = StringToGUID("{860BB310-5D01-11D0-BD3B-00A0C911CE86}");
const TGUID MEDIASUBTYPE_RGB1 = StringToGUID("{E436EB78-524F-11CE-9F53-0020AF0BA770}");
const TGUID MEDIASUBTYPE_RGB4 = StringToGUID("{E436EB79-524F-11CE-9F53-0020AF0BA770}");
const TGUID MEDIASUBTYPE_RGB8 = StringToGUID("{E436EB7A-524F-11CE-9F53-0020AF0BA770}");
const TGUID MEDIASUBTYPE_RGB565 = StringToGUID("{E436EB7B-524F-11CE-9F53-0020AF0BA770}");
const TGUID MEDIASUBTYPE_RGB555 = StringToGUID("{E436EB7C-524F-11CE-9F53-0020AF0BA770}");
const TGUID MEDIASUBTYPE_RGB24 = StringToGUID("{E436EB7D-524F-11CE-9F53-0020AF0BA770}");
const TGUID MEDIASUBTYPE_RGB32 = StringToGUID("{E436EB7E-524F-11CE-9F53-0020AF0BA770}");
const TGUID MEDIASUBTYPE_ARGB32 = StringToGUID("{773C9AC0-3274-11D0-B724-00AA006C1A01}");

// Replaces the first field of the common base identifier. 'YUY2' packs to 0x32595559, first
// character in the lowest byte, giving {32595559-0000-0010-8000-00AA00389B71}.
TGUID FourCCSubtype(uint32_t FourCC) {
    TGUID g = StringToGUID("{00000000-0000-0010-8000-00AA00389B71}");
    g.D1 = FourCC;
    return g;
}

const TGUID MEDIASUBTYPE_YUY2 = FourCCSubtype(MakeFourCC('Y', 'U', 'Y', '2'));
const TGUID MEDIASUBTYPE_YUYV = FourCCSubtype(MakeFourCC('Y', 'U', 'Y', 'V'));
const TGUID MEDIASUBTYPE_UYVY = FourCCSubtype(MakeFourCC('U', 'Y', 'V', 'Y'));
const TGUID MEDIASUBTYPE_YVYU = FourCCSubtype(MakeFourCC('Y', 'V', 'Y', 'U'));
const TGUID MEDIASUBTYPE_YV12 = FourCCSubtype(MakeFourCC('Y', 'V', '1', '2'));
const TGUID MEDIASUBTYPE_I420 = FourCCSubtype(MakeFourCC('I', '4', '2', '0'));
const TGUID MEDIASUBTYPE_IYUV = FourCCSubtype(MakeFourCC('I', 'Y', 'U', 'V'));
const TGUID MEDIASUBTYPE_NV12 = FourCCSubtype(MakeFourCC('N', 'V', '1', '2'));
const TGUID MEDIASUBTYPE_MJPG = FourCCSubtype(MakeFourCC('M', 'J', 'P', 'G'));
const TGUID MEDIASUBTYPE_AYUV = FourCCSubtype(MakeFourCC('A', 'Y', 'U', 'V'));
const TGUID MEDIASUBTYPE_Y411 = FourCCSubtype(MakeFourCC('Y', '4', '1', '1'));
const TGUID MEDIASUBTYPE_Y41P = FourCCSubtype(MakeFourCC('Y', '4', '1', 'P'));
const TGUID MEDIASUBTYPE_Y211 = FourCCSubtype(MakeFourCC('Y', '2', '1', '1'));
const TGUID MEDIASUBTYPE_YVU9 = FourCCSubtype(MakeFourCC('Y', 'V', 'U', '9'));
const TGUID MEDIASUBTYPE_IMC1 = FourCCSubtype(MakeFourCC('I', 'M', 'C', '1'));
const TGUID MEDIASUBTYPE_IMC2 = FourCCSubtype(MakeFourCC('I', 'M', 'C', '2'));
const TGUID MEDIASUBTYPE_IMC3 = FourCCSubtype(MakeFourCC('I', 'M', 'C', '3'));
const TGUID MEDIASUBTYPE_IMC4 = FourCCSubtype(MakeFourCC('I', 'M', 'C', '4'));

namespace {

// Offset of the bitmap header in the format block, with 0 meaning "no usable block"; the real
// offsets are 48 and 72, so 0 is free for this. The size tests guarantee that the 40 header bytes
// fit (48 + 40 = 88, 72 + 40 = 112), and a longer block is accepted too.
uint32_t HeaderAt(const TAMMediaType& Mt) {
    if (Mt.majortype != MEDIATYPE_Video) return 0;
    if (Mt.formattype == FORMAT_VideoInfo && Mt.cbFormat() >= kVideoInfoSize) return kVideoInfoHeaderAt;
    if (Mt.formattype == FORMAT_VideoInfo2 && Mt.cbFormat() >= kVideoInfo2Size) return kVideoInfo2HeaderAt;
    return 0;
}

// Assembling single bytes makes the result independent of host byte order and alignment. The top
// byte is widened to unsigned first, since shifting a promoted int by 24 could reach the sign bit.
uint32_t Get32(const uint8_t* P) { return P[0] | P[1] << 8 | P[2] << 16 | uint32_t(P[3]) << 24; }
uint16_t Get16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | P[1] << 8); }
void Put32(uint8_t* P, uint32_t V) {
    for (int i = 0; i < 4; ++i) P[i] = static_cast<uint8_t>(V >> (8 * i));
}
void Put16(uint8_t* P, uint16_t V) {
    P[0] = static_cast<uint8_t>(V);
    P[1] = static_cast<uint8_t>(V >> 8);
}

// Writes 16 bytes: the first three fields little-endian, the last eight bytes in their stored
// order. GetGuid must mirror this layout exactly.
void PutGuid(uint8_t* P, const TGUID& G) {
    Put32(P, G.D1);
    Put16(P + 4, G.D2);
    Put16(P + 6, G.D3);
    std::memcpy(P + 8, G.D4, 8);
}
TGUID GetGuid(const uint8_t* P) {
    TGUID g{};
    g.D1 = Get32(P);
    g.D2 = Get16(P + 4);
    g.D3 = Get16(P + 6);
    std::memcpy(g.D4, P + 8, 8);
    return g;
}

}  // namespace

// Copies the fields out, so later changes to the result reach the block only through
// SetBitmapHeader. The stored biSize is returned as found and is not compared with 40.
std::optional<TBitmapInfoHeader> GetBitmapHeader(const TAMMediaType& Mt) {
    const uint32_t at = HeaderAt(Mt);
    if (at == 0) return std::nullopt;
    const uint8_t* p = Mt.Format.data() + at;
    TBitmapInfoHeader h;
    h.biSize = Get32(p);
    h.biWidth = static_cast<int32_t>(Get32(p + 4));
    h.biHeight = static_cast<int32_t>(Get32(p + 8));
    h.biPlanes = Get16(p + 12);
    h.biBitCount = Get16(p + 14);
    h.biCompression = Get32(p + 16);
    h.biSizeImage = Get32(p + 20);
    h.biXPelsPerMeter = static_cast<int32_t>(Get32(p + 24));
    h.biYPelsPerMeter = static_cast<int32_t>(Get32(p + 28));
    h.biClrUsed = Get32(p + 32);
    h.biClrImportant = Get32(p + 36);
    return h;
}

// Overwrites 40 bytes in place and never resizes the block. The rectangles, the frame time and any
// bytes after the header keep their old values, so a caller changing the picture size must update
// those itself.
bool SetBitmapHeader(TAMMediaType& Mt, const TBitmapInfoHeader& H) {
    const uint32_t at = HeaderAt(Mt);
    if (at == 0) return false;
    uint8_t* p = Mt.Format.data() + at;
    Put32(p, H.biSize);
    Put32(p + 4, static_cast<uint32_t>(H.biWidth));
    Put32(p + 8, static_cast<uint32_t>(H.biHeight));
    Put16(p + 12, H.biPlanes);
    Put16(p + 14, H.biBitCount);
    Put32(p + 16, H.biCompression);
    Put32(p + 20, H.biSizeImage);
    Put32(p + 24, static_cast<uint32_t>(H.biXPelsPerMeter));
    Put32(p + 28, static_cast<uint32_t>(H.biYPelsPerMeter));
    Put32(p + 32, H.biClrUsed);
    Put32(p + 36, H.biClrImportant);
    return true;
}

std::optional<int64_t> GetAvgTimePerFrame(const TAMMediaType& Mt) {
    // HeaderAt serves purely as a validity test here, because the frame time sits at the same
    // offset in both block kinds.
    if (HeaderAt(Mt) == 0) return std::nullopt;
    const uint8_t* p = Mt.Format.data() + kAvgTimePerFrameAt;
    return static_cast<int64_t>(Get32(p) | uint64_t{Get32(p + 4)} << 32);
}

bool SetAvgTimePerFrame(TAMMediaType& Mt, int64_t Value) {
    if (HeaderAt(Mt) == 0) return false;
    uint8_t* p = Mt.Format.data() + kAvgTimePerFrameAt;
    // Low half first: 333333 (about 30 frames a second) is stored as the word 333333 followed by a
    // zero word.
    Put32(p, static_cast<uint32_t>(Value));
    Put32(p + 4, static_cast<uint32_t>(static_cast<uint64_t>(Value) >> 32));
    return true;
}

// The major type, format type and block size have to be in place before the two setters run,
// because HeaderAt checks them and the setters' results are not looked at here.
TAMMediaType MakeVideoInfoType(const TGUID& Subtype, int32_t Width, int32_t Height, uint16_t BitCount,
                               uint32_t Compression, uint32_t SizeImage, int64_t AvgTimePerFrame) {
    TAMMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = Subtype;
    mt.formattype = FORMAT_VideoInfo;
    mt.lSampleSize = SizeImage;
    mt.Format.assign(kVideoInfoSize, 0);
    // Source and target rectangles: the whole picture.
    Put32(mt.Format.data() + 8, static_cast<uint32_t>(Width));
    // A negative height marks a top-down picture and belongs in the header alone. For -480 both
    // rectangles get a bottom edge of 480 while biHeight stays -480; left and top remain 0 from
    // the zero fill.
    Put32(mt.Format.data() + 12, static_cast<uint32_t>(Height < 0 ? -Height : Height));
    Put32(mt.Format.data() + 24, static_cast<uint32_t>(Width));
    Put32(mt.Format.data() + 28, static_cast<uint32_t>(Height < 0 ? -Height : Height));
    // biSize and biPlanes keep their defaults of 40 and 1.
    TBitmapInfoHeader h;
    h.biWidth = Width;
    h.biHeight = Height;
    h.biBitCount = BitCount;
    h.biCompression = Compression;
    h.biSizeImage = SizeImage;
    SetBitmapHeader(mt, h);
    SetAvgTimePerFrame(mt, AvgTimePerFrame);
    return mt;
}

void WriteMediaType(TStream& Stream, const TAMMediaType& Mt) {
    // Field offsets are fixed by the stored form: three 16-byte identifiers at 0, 16 and 44, and
    // 4-byte fields in the rest of the 72 bytes. ReadMediaType uses the same numbers, so both must
    // change together.
    uint8_t rec[kMediaTypeRecordSize] = {};
    PutGuid(rec, Mt.majortype);
    PutGuid(rec + 16, Mt.subtype);
    // True is written with all bits set, though the reader takes any non-zero value as true.
    Put32(rec + 32, Mt.bFixedSizeSamples ? 0xFFFFFFFFu : 0u);
    Put32(rec + 36, Mt.bTemporalCompression ? 0xFFFFFFFFu : 0u);
    Put32(rec + 40, Mt.lSampleSize);
    PutGuid(rec + 44, Mt.formattype);
    Put32(rec + 60, 0);  // no object reference is ever written
    Put32(rec + 64, Mt.cbFormat());
    Put32(rec + 68, 0);  // the format block follows instead of its address
    Stream.Write(rec, sizeof rec);
    if (!Mt.Format.empty()) Stream.Write(Mt.Format.data(), static_cast<int64_t>(Mt.Format.size()));
}

bool ReadMediaType(TStream& Stream, TAMMediaType& Mt) {
    uint8_t rec[kMediaTypeRecordSize];
    if (Stream.Read(rec, sizeof rec) != static_cast<int64_t>(sizeof rec)) return false;
    const uint32_t cb = Get32(rec + 64);
    // The length comes from the stream, so it is bounded before memory is allocated for it.
    if (cb > kMaxFormatBlock) return false;
    std::vector<uint8_t> format(cb);
    if (cb > 0 && Stream.Read(format.data(), cb) != static_cast<int64_t>(cb)) return false;
    // Fields are assigned after both reads have succeeded, which is what leaves Mt untouched on
    // failure. The stream position is not restored in that case.
    Mt.majortype = GetGuid(rec);
    Mt.subtype = GetGuid(rec + 16);
    Mt.bFixedSizeSamples = Get32(rec + 32) != 0;
    Mt.bTemporalCompression = Get32(rec + 36) != 0;
    Mt.lSampleSize = Get32(rec + 40);
    Mt.formattype = GetGuid(rec + 44);
    Mt.Format = std::move(format);
    return true;
}

}  // namespace orbusta::dshow
