// Whole-frame video records: a frame coded as JPEG, HWL, BMP or PNG, framed by a three-byte
// begin marker, its length, two time stamps, the image, the length again and an end marker.
// Plain functions over caller-owned streams and buffers; the coders passed in belong to the
// caller and are used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/MZkType.h"
#include "foundation/net/MZkTypeNet.h"

namespace orbusta {

class TMemoryStream;
class TPngImage;
class TStream;
class TWavelet;
class TZkImageWrapper;
class TZkMBitmap;

// The image type byte of a record's coding (also the ImageType of the encode and decode
// hooks): anything else decodes nothing.
inline constexpr uint8_t ZK_IMAGE_JPEG = 1;
inline constexpr uint8_t ZK_IMAGE_HWL = 2;
inline constexpr uint8_t ZK_IMAGE_BMP = 3;
inline constexpr uint8_t ZK_IMAGE_PNG = 4;

// Layout: begin marker 3, n 4, start time 8, since-previous 8 = 23 bytes before the image;
// n 4 and end marker 3 after it.
inline constexpr int32_t ZK_FRAME_RECORD_HEAD = 23;
inline constexpr int32_t ZK_FRAME_RECORD_FRAMING = 30;
inline constexpr int32_t ZK_FRAME_RECORD_DIFF_OFFSET = 15;
// Only the first three bytes of a record marker travel.
inline constexpr int32_t ZK_FRAME_MARKER_LEN = 3;

// One coding: its markers, image type byte and the encoding byte of the video type block.
struct TZkFrameCoding {
    TZkMarker Begin;
    TZkMarker End;
    uint8_t ImageType;
    TZkEncodingType Encoding;
};

// The coding of an image type byte, or null for a byte that names none.
const TZkFrameCoding* ZkFrameCodingOfType(uint8_t ImageType);
// The coding of a whole-frame encoding (zketJPEG, zketHWL, zketBMP, zketPNG), or null.
const TZkFrameCoding* ZkFrameCodingOfEncoding(TZkEncodingType Encoding);

// PNG compression level of a compression quality: (Quality - 1) div 10, truncating toward
// zero (90 gives 8, 100 gives 9, 1 to 10 give 0), held to the 0..9 that PNG knows.
int32_t ZkPngCompressionLevel(int32_t Quality);

// Writes the record head at the end of S (begin marker, a 0 placeholder for n, the two
// time stamps) and returns the offset where the record starts.
int64_t ZkBeginFrameRecord(TMemoryStream& S, const TZkFrameCoding& Coding, int64_t StartTime, int64_t DiffTime);
// Closes the record begun at RecordStart: n := the bytes written after its head; appends n
// and the end marker and writes n into the head. Returns n. The position ends at S's end.
uint32_t ZkEndFrameRecord(TMemoryStream& S, int64_t RecordStart, const TZkFrameCoding& Coding);
// A whole record around Count image bytes, appended at the end of S.
void ZkWriteFrameRecord(TMemoryStream& S, const TZkFrameCoding& Coding, int64_t StartTime, int64_t DiffTime,
                        const void* Image, uint32_t Count);

// Codes the frame as the coding's image at Out's position: JPEG through the facade at
// Quality, BMP as a 24-bit BMP file, PNG through the PNG image, HWL through Hwl at Quality
// (false without one). True when the coder reported success.
bool ZkEncodeFrameImage(TStream& Out, TZkMBitmap& Frame, uint8_t ImageType, int32_t Quality, TZkImageWrapper& Jpeg,
                        TPngImage& Png, TWavelet* Hwl = nullptr);

// The HWL coding of a record: Frame through Hwl with its default parameters, then Quality.
// False, nothing written, for a frame that no HWL image holds.
bool ZkEncodeHwlImage(TStream& Out, TZkMBitmap& Frame, int32_t Quality, TWavelet& Hwl);

// Decodes Size image bytes at Image's position into Target. JPEG reports the facade's
// result; BMP and PNG succeed when a picture of width above 0 was read; HWL (through Hwl,
// false without one) when an image was decoded, Target then taking the picture without its
// last column and row, which the coding added, as opaque pixels. A coder that raises or
// fails makes the answer false; Target then keeps what it held.
bool ZkDecodeFrameImage(TStream& Image, int64_t Size, uint8_t ImageType, TZkMBitmap& Target, TZkImageWrapper& Jpeg,
                        TPngImage& Png, TWavelet* Hwl = nullptr);

// A record found in a buffer: offsets into the buffer.
struct TZkFrameRecordView {
    int64_t Begin = 0;        // first byte of the begin marker
    int64_t ImageOffset = 0;  // first image byte (Begin + 23)
    uint32_t Length = 0;      // n, at least 1
    int64_t StartTime = 0;
    int64_t DiffTime = 0;
};

// Whether the 3 bytes at EndPos are the coding's end marker and close a good record: n in
// front of them, the begin marker n + 27 bytes before, n again behind the begin marker and
// n above 0; every field lies inside the Size bytes of Buffer.
bool ZkCheckFrameRecordAt(const uint8_t* Buffer, int64_t Size, int64_t EndPos, const TZkFrameCoding& Coding,
                          TZkFrameRecordView& Record);

// Walks Buffer from its end to its start and calls Visit for every good record, newest
// first; the walk skips the bytes of each good record and stops when Visit answers false.
// Returns the offset of the last end marker (the greatest, good or not), or -1 when none.
int64_t ZkScanFrameRecordsBackward(const uint8_t* Buffer, int64_t Size, const TZkFrameCoding& Coding,
                                   const std::function<bool(const TZkFrameRecordView&)>& Visit);

}  // namespace orbusta
