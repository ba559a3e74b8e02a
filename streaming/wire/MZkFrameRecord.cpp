/*
 * Builds, codes, decodes and finds framed video records. A writer appends a head with a zero
 * length, then the image, then closes the record, which fills in the length at both ends. That
 * doubled length lets a reader start from an end marker, step back to the begin marker and confirm
 * the match. The scan repeats this check from the end of a buffer towards its start, while the
 * image functions convert between the bytes inside a record and a bitmap.
 */
#include "streaming/wire/MZkFrameRecord.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZkWavelet.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Graphics.h"
#include "platform/vcl/PngImage.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

namespace {

// Both lookups return pointers into this static table, so the results stay valid for the life of
// the program and must not be freed.
const TZkFrameCoding kCodings[] = {
    {SOI_JPEG, EOI_JPEG, ZK_IMAGE_JPEG, zketJPEG},
    {SOI_HWL, EOI_HWL, ZK_IMAGE_HWL, zketHWL},
    {SOI_BMP, EOI_BMP, ZK_IMAGE_BMP, zketBMP},
    {SOI_PNG, EOI_PNG, ZK_IMAGE_PNG, zketPNG},
};

// The bounds are tested before the comparison, so any Pos may be passed. In a buffer of 10 bytes
// the last position that can match is 7.
bool Marker3At(const uint8_t* Buffer, int64_t Size, int64_t Pos, const TZkMarker& Marker) {
    return Pos >= 0 && Pos + ZK_FRAME_MARKER_LEN <= Size &&
           std::memcmp(Buffer + Pos, Marker.data(), ZK_FRAME_MARKER_LEN) == 0;
}

// A memory stream's bytes from Position to its end are copied here only when the source is
// not already memory: the coders read from a stream.
class TBoundedCopy {
public:
    // A Size below 1 means everything up to the end of the source, and a larger Size is cut to
    // what is left. The source advances by the bytes copied.
    TBoundedCopy(TStream& Source, int64_t Size) {
        const int64_t left = std::max<int64_t>(0, Source.Size() - Source.Position());
        const int64_t n = (Size < 1) ? left : std::min(Size, left);
        FCopy.SetSize(n);
        if (n > 0) Source.ReadBuffer(FCopy.Memory(), n);
        FCopy.SetPosition(0);
    }
    TMemoryStream& Stream() { return FCopy; }

private:
    TMemoryStream FCopy;
};

// The picture of Hwl's last decode as Target: one column and one row fewer (the coding added
// them), opaque. False, Target as it was, when no pixel is left then.
bool TakeHwlPicture(TWavelet& Hwl, TZkMBitmap& Target) {
    const TBitmap& picture = *Hwl.BitmapHWL();
    const int32_t w = picture.Width() - 1, h = picture.Height() - 1;
    // A decoded picture of 641 x 481 gives a 640 x 480 target. The pixel format is checked because
    // the loop below copies 4 bytes per pixel.
    if (w < 1 || h < 1 || picture.PixelFormat() != pf32bit) return false;
    Target.SetSize(w, h);
    for (int32_t y = 0; y < h; ++y) {
        uint32_t* row = Target.Data() + size_t(y) * size_t(w);
        // Rows are copied singly because Target packs its rows at exactly w pixels while the
        // picture is reached through its own scan lines.
        std::memcpy(row, picture.ScanLine(y), size_t(w) * 4);
        for (int32_t x = 0; x < w; ++x) row[x] |= 0xFF000000u;
    }
    Target.SetModifiedData(true);
    return true;
}

}  // namespace

const TZkFrameCoding* ZkFrameCodingOfType(uint8_t ImageType) {
    for (const auto& c : kCodings)
        if (c.ImageType == ImageType) return &c;
    return nullptr;
}

const TZkFrameCoding* ZkFrameCodingOfEncoding(TZkEncodingType Encoding) {
    for (const auto& c : kCodings)
        if (c.Encoding == Encoding) return &c;
    return nullptr;
}

int32_t ZkPngCompressionLevel(int32_t Quality) { return std::clamp((Quality - 1) / 10, 0, 9); }

// The record goes at the end of S wherever the position was. S is left at its end, so the caller
// can write the image straight away.
int64_t ZkBeginFrameRecord(TMemoryStream& S, const TZkFrameCoding& Coding, int64_t StartTime, int64_t DiffTime) {
    const int64_t start = S.Size();
    uint8_t head[ZK_FRAME_RECORD_HEAD];
    std::memcpy(head, Coding.Begin.data(), ZK_FRAME_MARKER_LEN);
    ZkWriteLE<uint32_t>(head + 3, 0);
    ZkWriteLE<int64_t>(head + 7, StartTime);
    ZkWriteLE<int64_t>(head + ZK_FRAME_RECORD_DIFF_OFFSET, DiffTime);
    S.Seek(0, soEnd);
    S.WriteBuffer(head, sizeof head);
    return start;
}

// For a record begun at 100 with a 500-byte image, S holds 623 bytes on entry; n is 500 and S ends
// at 630. Nothing else may be appended between head and close, as it would count as image.
uint32_t ZkEndFrameRecord(TMemoryStream& S, int64_t RecordStart, const TZkFrameCoding& Coding) {
    const int64_t size = S.Size();
    if (RecordStart < 0 || size < RecordStart + ZK_FRAME_RECORD_HEAD)
        throw EZkMediaError("The frame record head is missing");
    const int64_t n64 = size - RecordStart - ZK_FRAME_RECORD_HEAD;
    // Checked before the narrowing cast, which would otherwise wrap the length silently.
    if (n64 > int64_t{UINT32_MAX}) throw EZkMediaError("The coded frame is too large");
    const auto n = static_cast<uint32_t>(n64);
    uint8_t tail[7];
    ZkWriteLE<uint32_t>(tail, n);
    std::memcpy(tail + 4, Coding.End.data(), ZK_FRAME_MARKER_LEN);
    S.Seek(0, soEnd);
    S.WriteBuffer(tail, sizeof tail);
    // The address is taken only after the tail is written, since that write can grow the stream
    // and move its memory.
    ZkWriteLE<uint32_t>(S.Memory() + RecordStart + 3, n);
    S.Seek(0, soEnd);
    return n;
}

void ZkWriteFrameRecord(TMemoryStream& S, const TZkFrameCoding& Coding, int64_t StartTime, int64_t DiffTime,
                        const void* Image, uint32_t Count) {
    const int64_t start = ZkBeginFrameRecord(S, Coding, StartTime, DiffTime);
    // Image may be null when Count is 0. Such a record is written, but the record check rejects it
    // because it requires a length above 0.
    if (Count > 0) S.WriteBuffer(Image, Count);
    ZkEndFrameRecord(S, start, Coding);
}

bool ZkEncodeHwlImage(TStream& Out, TZkMBitmap& Frame, int32_t Quality, TWavelet& Hwl) {
    Hwl.SetSourceImage(Frame);
    Hwl.SetDefault();
    // Quality comes after SetDefault so that the defaults do not replace it.
    Hwl.SetCompressionQuality(Quality);
    return Hwl.WriteHWLToStream(Out);
}

// Quality reaches only the JPEG and HWL coders. Unlike decoding, exceptions from a coder pass
// through to the caller.
bool ZkEncodeFrameImage(TStream& Out, TZkMBitmap& Frame, uint8_t ImageType, int32_t Quality, TZkImageWrapper& Jpeg,
                        TPngImage& Png, TWavelet* Hwl) {
    switch (ImageType) {
        case ZK_IMAGE_JPEG: return Jpeg.SaveToStream(Out, Frame.GetBitmap(), Quality);
        case ZK_IMAGE_BMP: Frame.SaveToStream(Out); return true;
        case ZK_IMAGE_PNG:
            Png.Assign(Frame.GetBitmap());
            Png.SaveToStream(Out);
            return true;
        case ZK_IMAGE_HWL: return Hwl != nullptr && ZkEncodeHwlImage(Out, Frame, Quality, *Hwl);
        default: return false;
    }
}

bool ZkDecodeFrameImage(TStream& Image, int64_t Size, uint8_t ImageType, TZkMBitmap& Target, TZkImageWrapper& Jpeg,
                        TPngImage& Png, TWavelet* Hwl) {
    try {
        switch (ImageType) {
            case ZK_IMAGE_JPEG: {
                // The facade takes a 32-bit size, so a larger one is refused rather than
                // truncated.
                if (Size > INT32_MAX) return false;
                return Jpeg.LoadFromStream(Image, static_cast<int32_t>(Size), &Target);
            }
            case ZK_IMAGE_BMP: {
                TBoundedCopy copy(Image, Size);
                // Decoding into a temporary keeps Target unchanged when the data turns out to be
                // bad.
                TZkMBitmap decoded;
                decoded.LoadFromStream(copy.Stream());
                if (decoded.Width() <= 0) return false;
                Target.AssignZkMBitmap(decoded);
                // A BMP carries no alpha: the frame is opaque.
                const int64_t count = Target.GetLength();
                uint32_t* px = Target.Data();
                for (int64_t i = 0; i < count; ++i) px[i] |= 0xFF000000u;
                return true;
            }
            case ZK_IMAGE_PNG: {
                TBoundedCopy copy(Image, Size);
                Png.LoadFromStream(copy.Stream());
                if (Png.Width() <= 0) return false;
                Target.AssignGraphic(&Png, false, false);
                return true;
            }
            case ZK_IMAGE_HWL: {
                if (Hwl == nullptr) return false;
                // The codec reads one image from the position; a window narrower than the
                // rest of the stream is cut out first, so no byte past it is read.
                const int64_t left = Image.Size() - Image.Position();
                bool decoded = false;
                if (Size < 1 || Size >= left) {
                    decoded = Hwl->ReadHWLFromStream(Image);
                } else {
                    TBoundedCopy copy(Image, Size);
                    decoded = Hwl->ReadHWLFromStream(copy.Stream());
                }
                // Target is touched only after a successful decode, because the picture left in
                // Hwl is meaningful only then.
                return decoded && TakeHwlPicture(*Hwl, Target);
            }
            default: return false;
        }
    } catch (const std::exception&) {
        return false;
    }
}

bool ZkCheckFrameRecordAt(const uint8_t* Buffer, int64_t Size, int64_t EndPos, const TZkFrameCoding& Coding,
                          TZkFrameRecordView& Record) {
    // EndPos must be at least 4 so that the length in front of the marker can be read.
    if (Buffer == nullptr || !Marker3At(Buffer, Size, EndPos, Coding.End) || EndPos < 4) return false;
    const uint32_t n = ZkReadLE<uint32_t>(Buffer + EndPos - 4);
    // The 27 bytes are the head and the trailing length. With EndPos 627 and n 500, the record
    // begins at 627 - 500 - 27 = 100. The 64-bit arithmetic lets a corrupt n give a negative
    // start, which is rejected next.
    const int64_t b = EndPos - int64_t{n} - (ZK_FRAME_RECORD_FRAMING - ZK_FRAME_MARKER_LEN);
    if (b < 0 || n == 0 || !Marker3At(Buffer, Size, b, Coding.Begin)) return false;
    // Marker bytes can occur by chance inside image data; requiring both lengths to agree filters
    // out such matches.
    if (ZkReadLE<uint32_t>(Buffer + b + 3) != n) return false;
    if (b + 7 + int64_t{n} > Size) return false;
    // Record is filled only after every check has passed, so a false result leaves it as it was.
    Record.Begin = b;
    Record.ImageOffset = b + ZK_FRAME_RECORD_HEAD;
    Record.Length = n;
    Record.StartTime = ZkReadLE<int64_t>(Buffer + b + 7);
    Record.DiffTime = ZkReadLE<int64_t>(Buffer + b + ZK_FRAME_RECORD_DIFF_OFFSET);
    return true;
}

int64_t ZkScanFrameRecordsBackward(const uint8_t* Buffer, int64_t Size, const TZkFrameCoding& Coding,
                                   const std::function<bool(const TZkFrameRecordView&)>& Visit) {
    int64_t last = -1;
    if (Buffer == nullptr) return last;
    // A Size below 3 starts the loop negative, so it ends at once with -1.
    for (int64_t p = Size - ZK_FRAME_MARKER_LEN; p >= 0; --p) {
        if (!Marker3At(Buffer, Size, p, Coding.End)) continue;
        // Noted before the record is checked, so a damaged or cut-off record at the end still
        // counts.
        if (last < 0) last = p;
        TZkFrameRecordView record;
        // After a bad marker the walk moves back a single byte, so a good record overlapping the
        // damaged part can still be found.
        if (!ZkCheckFrameRecordAt(Buffer, Size, p, Coding, record)) continue;
        if (Visit && !Visit(record)) break;
        p = record.Begin;  // the loop's decrement continues at Begin - 1
    }
    return last;
}

}  // namespace orbusta
