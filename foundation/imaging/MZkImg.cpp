/*
 * Decodes JPEG images into frames and encodes frames or bitmaps as JPEG through one of three
 * coders picked at run time. SetCoderType settles the coder for both directions, and the load and
 * save methods switch on that stored choice. The class library's route runs through
 * VclLoadImgFromStream, which first patches default Huffman tables into AVI1 frames that lack
 * them. A frame has its own pixels and a bitmap view of them, so a decode must be followed by the
 * update call that fits the side it wrote. Saving to a file is saving to a memory stream first.
 */
#include "foundation/imaging/MZkImg.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkIJpeg.h"
#include "foundation/imaging/MZk_libJPEG_IO.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Graphics.h"
#include "platform/vcl/JpegImage.h"

namespace orbusta {

namespace {

// Huffman tables of JPEG's standard (ITU-T T.81, Annex K.3): 16 code-length counts, then the
// symbol values in code order.
constexpr uint8_t DcLuminanceBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t DcChrominanceBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t DcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The 16 counts add up to 162, the size of the value table below; decoders pair counts and values
// by position, so the two must change together.
constexpr uint8_t AcLuminanceBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr uint8_t AcLuminanceValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
    0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
constexpr uint8_t AcChrominanceBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t AcChrominanceValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1,
    0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
    0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
    0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

// Lays the segment out as 4 header bytes, two DC tables of 1 + 16 + 12 bytes and two AC tables of
// 1 + 16 + 162: 4 + 58 + 358 = 420. The length field says 418 because it counts itself but not the
// two marker bytes.
constexpr std::array<uint8_t, DefaultHuffmanSegmentSize> BuildDefaultHuffmanSegment() {
    std::array<uint8_t, DefaultHuffmanSegmentSize> Segment{};
    size_t At = 0;
    // Appends at the running offset without a bounds check, so the parts put below must add up to
    // the array size.
    auto Put = [&](const uint8_t* Bytes, size_t Count) {
        for (size_t I = 0; I < Count; ++I) Segment[At++] = Bytes[I];
    };
    const uint8_t Header[4] = {0xFF, 0xC4, 0x01, 0xA2};  // DHT, length 418
    Put(Header, 4);
    const uint8_t DcLum = 0x00, DcChr = 0x01, AcLum = 0x10, AcChr = 0x11;  // class << 4 | id
    // Both DC tables share DcValues, as the counts of either add up to 12.
    Put(&DcLum, 1), Put(DcLuminanceBits, 16), Put(DcValues, 12);
    Put(&DcChr, 1), Put(DcChrominanceBits, 16), Put(DcValues, 12);
    Put(&AcLum, 1), Put(AcLuminanceBits, 16), Put(AcLuminanceValues, 162);
    Put(&AcChr, 1), Put(AcChrominanceBits, 16), Put(AcChrominanceValues, 162);
    return Segment;
}

// Size bytes from the position on, clipped to what the stream holds.
int64_t AvailableBytes(TStream& Stream, int32_t Size) {
    // The lower bound of 0 covers a position behind the end. With 100 bytes and position 40, a
    // Size of 0 gives 60, 50 gives 50 and 80 is cut to 60.
    const int64_t Rest = std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
    return Size < 1 ? Rest : std::min<int64_t>(Size, Rest);
}

}  // namespace

const std::array<uint8_t, DefaultHuffmanSegmentSize> DefaultHuffmanSegment = BuildDefaultHuffmanSegment();

// ---------------------------------------------------------------------------------------------
// The AVI1 repair.

bool IsAvi1Jpeg(TStream& Stream) {
    static constexpr uint8_t StartAndApp0[4] = {0xFF, 0xD8, 0xFF, 0xE0};
    static constexpr uint8_t Avi1[5] = {'A', 'V', 'I', '1', 0};
    const int64_t Start = Stream.Position();
    // Four marker bytes, two length bytes and the five-byte identifier make 11, which is why the
    // identifier is compared from offset 6.
    if (Stream.Size() - Start < 11) return false;
    uint8_t Head[11] = {};
    const bool Read = Stream.Read(Head, 11) == 11;
    // Put back before the verdict, so the caller can decode from the image's first byte whether or
    // not it is an AVI1 frame.
    Stream.SetPosition(Start);
    return Read && std::memcmp(Head, StartAndApp0, 4) == 0 && std::memcmp(Head + 6, Avi1, 5) == 0;
}

bool InsertDefaultHuffmanSegment(TMemoryStream& Frame) {
    const int64_t Size = Frame.Size();
    const uint8_t* Bytes = Frame.Memory();
    int64_t At = -1;
    // The bound keeps the second byte of a pair inside the frame; an empty or one-byte frame skips
    // the loop and is left unchanged.
    for (int64_t I = 0; I + 1 < Size; ++I) {
        if (Bytes[I] != 0xFF) continue;
        if (Bytes[I + 1] == 0xC4) return false;  // the frame brings its own tables
        if (Bytes[I + 1] == 0xC0) {
            At = I;
            break;
        }
    }
    if (At < 0) return false;
    const int64_t Position = Frame.Position();
    Frame.SetSize(Size + static_cast<int64_t>(DefaultHuffmanSegmentSize));
    // Growing the stream may move its buffer, so the address is fetched again and Bytes must not
    // be used from here on.
    uint8_t* Data = Frame.Memory();
    // The two ranges overlap when the tail is longer than the segment, which memcpy does not
    // allow. With Size 1000 and At 200, 800 bytes move to offset 620 and the tables fill 200 to
    // 619.
    std::memmove(Data + At + DefaultHuffmanSegmentSize, Data + At, static_cast<size_t>(Size - At));
    std::memcpy(Data + At, DefaultHuffmanSegment.data(), DefaultHuffmanSegmentSize);
    Frame.SetPosition(Position);
    return true;
}

void VclLoadImgFromStream(TStream& Stream, TZkMBitmap& Bitmap) {
    TJPEGImage Jpeg;
    if (IsAvi1Jpeg(Stream)) {
        // The repair has to grow the data, so it works on a copy and the source stream's bytes
        // stay as they are. A false from the insertion is no error here: the frame is then decoded
        // as it came.
        TMemoryStream Repaired;
        const int64_t Rest = Stream.Size() - Stream.Position();
        if (Rest > 0) Repaired.CopyFrom(Stream, Rest);
        InsertDefaultHuffmanSegment(Repaired);
        // Copying left the position at the end, where the decoder would find no data.
        Repaired.SetPosition(0);
        Jpeg.LoadFromStream(Repaired);
    } else {
        Jpeg.LoadFromStream(Stream);
    }
    // Fetched after the load, so a stream the JPEG image refuses raises before the view is
    // touched.
    TBitmap* View = Bitmap.GetBitmap();
    try {
        Jpeg.AssignTo(View);
    } catch (...) {
        // The view may hold part of an image now; have it refreshed from the untouched frame.
        Bitmap.SetModifiedData(true);
        throw;
    }
    // The decode wrote the view, not the frame's pixels; until this call the frame still holds its
    // old image, which the handler above relies on.
    Bitmap.UpdateData();
}

// ---------------------------------------------------------------------------------------------
// The facade.

TZkImageWrapper::TZkImageWrapper() : FBitmap(std::make_unique<TZkMBitmap>()) { SetCoderType(zkctAuto); }

// Defined here because the header only forward-declares TZkMBitmap, and unique_ptr needs the
// complete type to delete it.
TZkImageWrapper::~TZkImageWrapper() = default;

bool TZkImageWrapper::IsLibJpegAvailable() { return InitDone(); }

bool TZkImageWrapper::IsIntelJpegAvailable() { return IsIJL(); }

// A named coder that is unavailable falls back to the class library, not to the other native one:
// zkctLibJpeg without libjpeg gives zkctStandart even if the Intel library is usable. CoderType
// keeps reporting the request, while the CurCoderType getters report the outcome.
void TZkImageWrapper::SetCoderType(TZkCoderType Value) {
    FCoderType = Value;
    TZkCoderType Chosen = zkctStandart;
    if ((Value == zkctAuto || Value == zkctLibJpeg) && IsLibJpegAvailable()) Chosen = zkctLibJpeg;
    else if ((Value == zkctAuto || Value == zkctIntelJpeg) && IsIntelJpegAvailable()) Chosen = zkctIntelJpeg;
    FCurCoderTypeL = Chosen;
    FCurCoderTypeS = Chosen;
}

bool TZkImageWrapper::LoadFromStream(TStream& Stream, int32_t Size, TZkMBitmap* Bitmap) {
    TZkMBitmap& Target = Bitmap != nullptr ? *Bitmap : *FBitmap;
    const int64_t Count = AvailableBytes(Stream, Size);
    // Taken before decoding, because a coder may stop short of the image's last byte or leave the
    // source position unmoved when it reads from memory.
    const int64_t End = Stream.Position() + Count;
    bool Result = false;
    switch (FCurCoderTypeL) {
        case zkctStandart: {
            // The window confines the decoder to Count bytes, so data that follows the image in
            // the same stream is not taken for part of it.
            TStreamWindow Image(Stream, Count);
            try {
                VclLoadImgFromStream(Image, Target);
                // A decode that raises nothing but leaves a frame of zero width still counts as
                // failed, though without setting IsImgError.
                Result = Target.Width() != 0;
            } catch (const std::exception&) {
                IsImgError = true;
            }
            break;
        }
        case zkctLibJpeg: {
            TStreamWindow Image(Stream, Count);
            auto* Memory = dynamic_cast<TMemoryStream*>(&Stream);
            if (CanCodeFramesDirectly()) {
                // Straight into the frame's pixels; the view follows when it is next asked for.
                // An image already in memory is read where it lies.
                Result = Memory != nullptr
                             ? ReadJpegMemoryToFrame(Memory->Memory() + Memory->Position(), Count, Target, false)
                             : ReadJpegStreamToFrame(Image, Target, false);
                // The two libjpeg routes need different follow-ups: here the frame's pixels are
                // new and the view is stale, while in the other branch the view was written and
                // the frame has to take it over.
                Target.UpdateInfo();
            } else {
                Result = ReadJpegStream(Image, *Target.GetBitmap(), false);
                Target.UpdateData();
            }
            break;
        }
        case zkctIntelJpeg: {
            // This coder wants the image in one block of memory. A memory stream is read in place
            // from its current position; another kind of stream is copied first.
            auto* Memory = dynamic_cast<TMemoryStream*>(&Stream);
            if (Memory != nullptr) {
                Result = LoadBmpFromJpegInMemory(Target, Memory->Memory() + Memory->Position(),
                                                 static_cast<int32_t>(Count), true, ijlFullSize);
            } else {
                TMemoryStream Copy;
                if (Count > 0) Copy.CopyFrom(Stream, Count);
                Result = LoadBmpFromJpegInMemory(Target, Copy.Memory(), static_cast<int32_t>(Copy.Size()), true,
                                                 ijlFullSize);
                if (!Result) IsImgError = true;
            }
            Target.UpdateData();
            break;
        }
        // SetCoderType stores just the three coders handled above, so this is a guard; it leaves
        // the stream position alone.
        default: return false;
    }
    Stream.SetPosition(End);
    return Result;
}

// The class library's route turns exceptions, a file that cannot be opened among them, into false
// and leaves IsImgError as it was, unlike LoadFromStream.
bool TZkImageWrapper::LoadFromFile(const std::string& FileName, TZkMBitmap* Bitmap) {
    TZkMBitmap& Target = Bitmap != nullptr ? *Bitmap : *FBitmap;
    bool Result = false;
    switch (FCurCoderTypeL) {
        case zkctStandart:
            try {
                // Other programs may read the file during the decode but not write to it.
                TFileStream File(FileName, fmOpenRead | fmShareDenyWrite);
                VclLoadImgFromStream(File, Target);
                Result = true;
            } catch (const std::exception&) {
                Result = false;
            }
            break;
        case zkctLibJpeg: Result = ReadJpeg(FileName, *Target.GetBitmap(), false); break;
        case zkctIntelJpeg: Result = LoadBmpFromJpegFile(Target, FileName, true, ijlFullSize, false, nullptr); break;
        default: return false;
    }
    Target.UpdateData();
    return Result;
}

bool TZkImageWrapper::SaveToStream(TStream& Stream, TBitmap* Bitmap, int32_t Quality) {
    switch (FCurCoderTypeS) {
        case zkctStandart:
            try {
                TJPEGImage Jpeg;
                Jpeg.Assign(Bitmap != nullptr ? Bitmap : FBitmap->GetBitmap());
                Jpeg.SetCompressionQuality(Quality);
                // Compression uses the quality set just before, so the two calls must keep this
                // order.
                Jpeg.Compress();
                Jpeg.SaveToStream(Stream);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        case zkctLibJpeg:
            // The own frame's pixels are what its view would show when they changed since the
            // view was refreshed, or when there is no view yet: encode them without the view.
            if (Bitmap == nullptr && CanCodeFramesDirectly() &&
                (FBitmap->ModifiedData() || FBitmap->TZkMCustomBitmap::GetBitmap() == nullptr))
                return WriteFrameJpegStream(*FBitmap, Stream, Quality);
            // Reached for a caller's bitmap, for an own view that is up to date, and when frames
            // cannot be coded directly.
            return WriteJpegStream(Bitmap != nullptr ? *Bitmap : *FBitmap->GetBitmap(), Stream, Quality, "");
        case zkctIntelJpeg:
            if (Bitmap == nullptr) return SaveBmpToJpegStream(*FBitmap, Stream, Quality);
            {
                // The Intel encoder takes frames, so the bitmap is wrapped in a temporary one that
                // lives until the call returns.
                TZkMBitmap Frame(Bitmap);
                return SaveBmpToJpegStream(Frame, Stream, Quality);
            }
        default: return false;
    }
}

bool TZkImageWrapper::SaveToFile(const std::string& FileName, TBitmap* Bitmap, int32_t Quality) {
    // Every coder writes the same bytes to a file as to a stream: encode into memory, then
    // write the file, so a failed encoding leaves no partial file behind.
    TMemoryStream Jpeg;
    if (!SaveToStream(Jpeg, Bitmap, Quality)) return false;
    // A file that cannot be created raises here instead of giving false, which is kept for a
    // failed encoding.
    Jpeg.SaveToFile(FileName);
    return true;
}

}  // namespace orbusta
