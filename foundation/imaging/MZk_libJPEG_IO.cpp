#include "foundation/imaging/MZk_libJPEG_IO.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <mutex>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZk_libJPEG.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/Graphics.h"
#include "platform/vcl/JpegImage.h"

#include <jerror.h>

// libjpeg reports fatal errors through the error manager's error_exit, which must not return
// into the library. The binding leaves with longjmp back to the routine that owns the object.
// A longjmp must never cross a C++ frame that holds objects with destructors, so everything
// that can reach error_exit runs inside the small Guarded/Body functions below: they hold only
// plain data (the job record, pointers), and every C++ call they make (stream reads and writes,
// bitmap rows, the message store) is a noexcept helper that returns before libjpeg goes on.

namespace orbusta {

namespace {

// Size of the blocks the stream managers read and write.
constexpr size_t IoBlockSize = 4096;
// Rows handed to libjpeg per read or write call when it works on the target's rows directly:
// one row of 4:2:0 blocks. Single rows cost a call each, and libjpeg's merged upsampling, which
// makes two rows at a time, copies through a spare row when asked for one.
constexpr JDIMENSION RowsPerCall = 16;
// Room for one formatted libjpeg message (the library writes at most JMSG_LENGTH_MAX bytes).
constexpr size_t MessageBufferSize = 256;

// ---------------------------------------------------------------------------------------------
// Process-wide state: the start-up flag and the last message text.

std::once_flag StartOnce;
std::atomic<bool> GInitDone{false};
TZkMutex StartLock;  // serialises RestartLibJpeg with itself; guards no member

TZkMutex LastErrorLock;
std::string GLastError ZK_GUARDED_BY(LastErrorLock);

void SetLastErrorText(std::string Text) noexcept {
    try {
        TZkGuard Guard(LastErrorLock);
        GLastError = std::move(Text);
    } catch (...) {
        // Out of memory while keeping a message: the message is lost, the coding is not.
        ZkLogCurrentException(zkllWarning, zklcJpeg, "a libjpeg message was lost");
    }
}

bool LoadFirstOf(const std::vector<std::string>& FileNames) {
    for (const std::string& Name : FileNames)
        if (init_libJPEG(Name)) return true;
    return false;
}

// Releases the library at process exit when the start-up loaded it.
struct TLibJpegShutdown {
    ~TLibJpegShutdown() {
        if (GInitDone.exchange(false)) quit_libJPEG();
        SetLastErrorText({});
    }
};

void EnsureStarted() {
    std::call_once(StartOnce, [] {
        static TLibJpegShutdown Shutdown;
        GInitDone = LoadFirstOf({LibJpegFileName});
    });
}

// ---------------------------------------------------------------------------------------------
// Error manager.

struct my_error_mgr {
    jpeg_error_mgr pub;
    jmp_buf JumpBack;
};

void StoreMessage(j_common_ptr cinfo, const char* Kind) noexcept {
    char Buffer[MessageBufferSize] = {};
    (*cinfo->err->format_message)(cinfo, Buffer);
    try {
        SetLastErrorText(std::string(Kind) + std::to_string(cinfo->err->msg_code) + "] " + Buffer);
    } catch (...) {
        ZkLogCurrentException(zkllWarning, zklcJpeg, "a libjpeg message was lost");
    }
}

extern "C" void ErrorExit(j_common_ptr cinfo) {
    StoreMessage(cinfo, "ERROR [");
    std::longjmp(reinterpret_cast<my_error_mgr*>(cinfo->err)->JumpBack, 1);
}

// A warning or trace message. Putting the object into state 0, which no libjpeg call accepts,
// makes the next call fail unless the library sets a state of its own first (it does at the
// start of the scan and when a decompression finishes), so damaged image data ends the call.
extern "C" void OutputMessage(j_common_ptr cinfo) {
    StoreMessage(cinfo, "OUTPUT [");
    cinfo->global_state = 0;
}

void InstallErrorManager(j_common_ptr cinfo, my_error_mgr& Err) {
    cinfo->err = jpeg_std_error(&Err.pub);
    Err.pub.error_exit = ErrorExit;
    Err.pub.output_message = OutputMessage;
}

// ---------------------------------------------------------------------------------------------
// Source manager: reads the class-library stream in blocks, or hands libjpeg an image that is
// already in memory at once (no copy; libjpeg's fast Huffman decoding needs several KiB ahead of
// it, which small blocks would often not offer); at the end of the data it hands libjpeg an
// end-of-image marker, so truncated data ends in a libjpeg error, never a hang.

struct my_source_mgr {
    jpeg_source_mgr pub;
    TStream* SrcStream;       // null when the image is in memory
    const JOCTET* SrcMemory;  // the image in memory, handed over by the first fill
    size_t SrcMemorySize;
    JOCTET SrcBuffer[IoBlockSize];
};

int64_t ReadSome(TStream* Stream, void* Buffer, int64_t Count) noexcept {
    try {
        return Stream->Read(Buffer, Count);
    } catch (...) {
        // A failing stream counts as the end of the data.
        ZkLogCurrentException(zkllWarning, zklcJpeg, "reading the image stream failed");
        return 0;
    }
}

extern "C" void InitSource(j_decompress_ptr) {}
extern "C" void TermSource(j_decompress_ptr) {}

extern "C" boolean FillInputBuffer(j_decompress_ptr cinfo) {
    auto* Src = reinterpret_cast<my_source_mgr*>(cinfo->src);
    if (Src->SrcMemory != nullptr) {
        const JOCTET* Memory = Src->SrcMemory;
        Src->SrcMemory = nullptr;
        if (Src->SrcMemorySize > 0) {
            Src->pub.next_input_byte = Memory;
            Src->pub.bytes_in_buffer = Src->SrcMemorySize;
            return TRUE;
        }
    }
    int64_t Count = Src->SrcStream != nullptr ? ReadSome(Src->SrcStream, Src->SrcBuffer, IoBlockSize) : 0;
    if (Count <= 0) {
        Src->SrcBuffer[0] = 0xFF;
        Src->SrcBuffer[1] = JPEG_EOI;
        Count = 2;
    }
    Src->pub.next_input_byte = Src->SrcBuffer;
    Src->pub.bytes_in_buffer = static_cast<size_t>(Count);
    return TRUE;
}

extern "C" void SkipInputData(j_decompress_ptr cinfo, long Count) {
    if (Count <= 0) return;
    auto* Src = reinterpret_cast<my_source_mgr*>(cinfo->src);
    size_t Rest = static_cast<size_t>(Count);
    while (Rest > Src->pub.bytes_in_buffer) {
        Rest -= Src->pub.bytes_in_buffer;
        FillInputBuffer(cinfo);
    }
    Src->pub.next_input_byte += Rest;
    Src->pub.bytes_in_buffer -= Rest;
}

// ---------------------------------------------------------------------------------------------
// Destination manager: collects output in one block and writes whole blocks to the stream.

struct my_dest_mgr {
    jpeg_destination_mgr pub;
    TStream* DestStream;
    JOCTET DestBuffer[IoBlockSize];
};

bool WriteAll(TStream* Stream, const void* Buffer, int64_t Count) noexcept {
    try {
        return Stream->Write(Buffer, Count) == Count;
    } catch (...) {
        return false;
    }
}

extern "C" void InitDestination(j_compress_ptr) {}

extern "C" boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    auto* Dest = reinterpret_cast<my_dest_mgr*>(cinfo->dest);
    if (Dest->pub.free_in_buffer < IoBlockSize && !WriteAll(Dest->DestStream, Dest->DestBuffer, IoBlockSize))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    Dest->pub.next_output_byte = Dest->DestBuffer;
    Dest->pub.free_in_buffer = IoBlockSize;
    return TRUE;
}

extern "C" void TermDestination(j_compress_ptr cinfo) {
    auto* Dest = reinterpret_cast<my_dest_mgr*>(cinfo->dest);
    const int64_t Filled = static_cast<int64_t>(IoBlockSize - Dest->pub.free_in_buffer);
    if (Filled > 0 && !WriteAll(Dest->DestStream, Dest->DestBuffer, Filled)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

// ---------------------------------------------------------------------------------------------
// Bitmap access for the coding loops; each helper answers nullptr / false instead of raising.

// The pixels a coding loop reads or writes: a 24-bit class-library bitmap or a frame.
struct TPixelTarget {
    TBitmap* Bitmap;
    TZkMBitmap* Frame;
    // A frame's first row and row length once it has its size: its rows are found without a
    // call per row.
    uint8_t* FrameRows = nullptr;
    size_t FrameRowBytes = 0;
    JDIMENSION FrameHeight = 0;
};

JSAMPROW TargetRow(const TPixelTarget& Target, JDIMENSION Y) noexcept {
    if (Target.FrameRows != nullptr)
        return Y < Target.FrameHeight ? Target.FrameRows + Y * Target.FrameRowBytes : nullptr;
    try {
        if (Target.Frame != nullptr) return Target.Frame->ScanLine(static_cast<int32_t>(Y));
        return Target.Bitmap->ScanLine(static_cast<int32_t>(Y));
    } catch (...) {
        return nullptr;
    }
}

bool SizeTarget(TPixelTarget& Target, JDIMENSION Width, JDIMENSION Height) noexcept {
    try {
        if (Target.Frame != nullptr) {
            Target.Frame->SetSize(static_cast<int32_t>(Width), static_cast<int32_t>(Height));
            Target.FrameRows = Height > 0 ? Target.Frame->ScanLine(0) : nullptr;
            Target.FrameRowBytes = static_cast<size_t>(Target.Frame->BytesPerLine());
            Target.FrameHeight = Height;
            return true;
        }
        if (Target.Bitmap->PixelFormat() != pf24bit) Target.Bitmap->SetPixelFormat(pf24bit);
        Target.Bitmap->SetSize(static_cast<int32_t>(Width), static_cast<int32_t>(Height));
        return true;
    } catch (const std::exception& E) {
        SetLastErrorText(std::string("ERROR [") + std::to_string(JERR_OUT_OF_MEMORY) + "] " + E.what());
        return false;
    } catch (...) {
        return false;
    }
}

// Swaps the first and third byte of each 3-byte pixel: R, G, B <-> B, G, R.
void CopySwapped(JSAMPROW Dest, const JSAMPLE* Source, JDIMENSION Width) noexcept {
    for (JDIMENSION X = 0; X < Width; ++X, Dest += 3, Source += 3) {
        Dest[0] = Source[2];
        Dest[1] = Source[1];
        Dest[2] = Source[0];
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding.

struct TReadJob {
    jpeg_decompress_struct cinfo;
    my_error_mgr Err;
    TStream* Stream;  // null when the image is in memory
    const uint8_t* Memory;
    size_t MemorySize;
    TPixelTarget Target;
    bool Accurate;
    bool Extended;  // the library writes B, G, R (frames: B, G, R, 255) rows straight into the target
};

bool ReadBody(TReadJob* Job) {
    j_decompress_ptr cinfo = &Job->cinfo;
    jpeg_create_decompress(cinfo);

    auto* Src = static_cast<my_source_mgr*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(my_source_mgr)));
    Src->pub.init_source = InitSource;
    Src->pub.fill_input_buffer = FillInputBuffer;
    Src->pub.skip_input_data = SkipInputData;
    Src->pub.resync_to_restart = jpeg_resync_to_restart;
    Src->pub.term_source = TermSource;
    Src->pub.bytes_in_buffer = 0;
    Src->pub.next_input_byte = nullptr;
    Src->SrcStream = Job->Stream;
    Src->SrcMemory = Job->Memory;
    Src->SrcMemorySize = Job->MemorySize;
    cinfo->src = &Src->pub;

    if (jpeg_read_header(cinfo, FALSE) == JPEG_HEADER_OK &&
        !JpegSizeAcceptable(cinfo->image_width, cinfo->image_height)) {
        SetLastErrorText(std::string("ERROR [") + std::to_string(JERR_IMAGE_TOO_BIG) + "] Image of " +
                         std::to_string(cinfo->image_width) + " x " + std::to_string(cinfo->image_height) +
                         " pixels is beyond the supported size");
        jpeg_destroy_decompress(cinfo);
        return false;
    }

    cinfo->out_color_space = Job->Target.Frame != nullptr ? JCS_EXT_BGRX : Job->Extended ? JCS_EXT_BGR : JCS_RGB;
    cinfo->scale_num = 1;
    cinfo->scale_denom = 1;
    cinfo->dct_method = Job->Accurate ? JDCT_ISLOW : JDCT_IFAST;
    cinfo->do_fancy_upsampling = FALSE;
    cinfo->do_block_smoothing = FALSE;
    jpeg_start_decompress(cinfo);

    if (!SizeTarget(Job->Target, cinfo->output_width, cinfo->output_height)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    if (Job->Extended) {
        JSAMPROW Rows[RowsPerCall];
        while (cinfo->output_scanline < cinfo->output_height) {
            const JDIMENSION First = cinfo->output_scanline;
            const JDIMENSION Count = std::min(RowsPerCall, cinfo->output_height - First);
            bool RowsValid = true;
            for (JDIMENSION I = 0; I < Count; ++I)
                if ((Rows[I] = TargetRow(Job->Target, First + I)) == nullptr) RowsValid = false;
            if (!RowsValid) break;  // a bitmap error ends the loop; finishing then fails
            jpeg_read_scanlines(cinfo, Rows, Count);
        }
    } else {
        JSAMPROW Row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                   cinfo->output_width * 3, 1)[0];
        while (cinfo->output_scanline < cinfo->output_height) {
            const JDIMENSION Y = cinfo->output_scanline;
            JSAMPROW Line = TargetRow(Job->Target, Y);
            if (Line == nullptr) break;
            jpeg_read_scanlines(cinfo, &Row, 1);
            CopySwapped(Line, Row, cinfo->output_width);
        }
    }
    jpeg_finish_decompress(cinfo);
    jpeg_destroy_decompress(cinfo);
    return true;
}

bool ReadGuarded(TReadJob* Job) {
    InstallErrorManager(reinterpret_cast<j_common_ptr>(&Job->cinfo), Job->Err);
    if (setjmp(Job->Err.JumpBack) != 0) {
        jpeg_destroy_decompress(&Job->cinfo);
        return false;
    }
    return ReadBody(Job);
}

bool DecodeEntriesPresent() {
    return jpeg_std_error && jpeg_CreateDecompress && jpeg_destroy_decompress && jpeg_read_header &&
           jpeg_start_decompress && jpeg_read_scanlines && jpeg_finish_decompress && jpeg_resync_to_restart;
}

// ---------------------------------------------------------------------------------------------
// Encoding.

struct TWriteJob {
    jpeg_compress_struct cinfo;
    my_error_mgr Err;
    TStream* Stream;
    TPixelTarget Source;
    int32_t Width;
    int32_t Height;
    int Quality;
    const JOCTET* Comment;
    unsigned CommentLength;
    bool Extended;  // the library reads B, G, R rows straight from the bitmap
};

bool WriteBody(TWriteJob* Job) {
    j_compress_ptr cinfo = &Job->cinfo;
    jpeg_create_compress(cinfo);

    auto* Dest = static_cast<my_dest_mgr*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(my_dest_mgr)));
    Dest->pub.init_destination = InitDestination;
    Dest->pub.empty_output_buffer = EmptyOutputBuffer;
    Dest->pub.term_destination = TermDestination;
    Dest->pub.next_output_byte = Dest->DestBuffer;
    Dest->pub.free_in_buffer = IoBlockSize;
    Dest->DestStream = Job->Stream;
    cinfo->dest = &Dest->pub;

    cinfo->image_width = static_cast<JDIMENSION>(Job->Width);
    cinfo->image_height = static_cast<JDIMENSION>(Job->Height);
    const bool FromFrame = Job->Source.Frame != nullptr;
    cinfo->input_components = FromFrame ? 4 : 3;
    cinfo->in_color_space = FromFrame ? JCS_EXT_BGRX : Job->Extended ? JCS_EXT_BGR : JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, Job->Quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    if (Job->CommentLength > 0) jpeg_write_marker(cinfo, JPEG_COM, Job->Comment, Job->CommentLength);

    if (Job->Extended) {
        JSAMPROW Rows[RowsPerCall];
        while (cinfo->next_scanline < cinfo->image_height) {
            const JDIMENSION First = cinfo->next_scanline;
            const JDIMENSION Count = std::min(RowsPerCall, cinfo->image_height - First);
            bool RowsValid = true;
            for (JDIMENSION I = 0; I < Count; ++I)
                if ((Rows[I] = TargetRow(Job->Source, First + I)) == nullptr) RowsValid = false;
            if (!RowsValid) break;  // a bitmap error ends the loop; finishing then fails
            jpeg_write_scanlines(cinfo, Rows, Count);
        }
    } else {
        JSAMPROW Row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                   cinfo->image_width * 3, 1)[0];
        while (cinfo->next_scanline < cinfo->image_height) {
            JSAMPROW Line = TargetRow(Job->Source, cinfo->next_scanline);
            if (Line == nullptr) break;
            CopySwapped(Row, Line, cinfo->image_width);
            jpeg_write_scanlines(cinfo, &Row, 1);
        }
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return true;
}

bool WriteGuarded(TWriteJob* Job) {
    InstallErrorManager(reinterpret_cast<j_common_ptr>(&Job->cinfo), Job->Err);
    if (setjmp(Job->Err.JumpBack) != 0) {
        jpeg_destroy_compress(&Job->cinfo);
        return false;
    }
    return WriteBody(Job);
}

bool EncodeEntriesPresent() {
    return jpeg_std_error && jpeg_CreateCompress && jpeg_destroy_compress && jpeg_set_defaults && jpeg_set_quality &&
           jpeg_start_compress && jpeg_write_marker && jpeg_write_scanlines && jpeg_finish_compress;
}

bool WritableBitmap(const TBitmap& Bitmap) { return Bitmap.BitsPerPixel() == 24; }

}  // namespace

bool InitDone() {
    EnsureStarted();
    return GInitDone;
}

std::string LastError() {
    TZkGuard Guard(LastErrorLock);
    return GLastError;
}

bool ReadJpegStream(TStream& Stream, TBitmap& Bitmap, bool Accurate) {
    SetLastErrorText({});
    if (!InitDone() || !DecodeEntriesPresent()) return false;
    TReadJob Job{};
    Job.Stream = &Stream;
    Job.Target = {&Bitmap, nullptr};
    Job.Accurate = Accurate;
    Job.Extended = LibJpegHasExtendedColorSpaces();
    return ReadGuarded(&Job);
}

bool ReadJpeg(const std::string& FileName, TBitmap& Bitmap, bool Accurate) {
    TFileStream File(FileName, fmOpenRead | fmShareDenyWrite);
    return ReadJpegStream(File, Bitmap, Accurate);
}

bool WriteJpegStream(TBitmap& Bitmap, TStream& Stream, int32_t Quality, const std::string& Comment) {
    SetLastErrorText({});
    if (!InitDone() || !EncodeEntriesPresent() || !WritableBitmap(Bitmap)) return false;
    TWriteJob Job{};
    Job.Stream = &Stream;
    Job.Source = {&Bitmap, nullptr};
    Job.Width = Bitmap.Width();
    Job.Height = Bitmap.Height();
    Job.Quality = Quality;
    Job.Comment = reinterpret_cast<const JOCTET*>(Comment.data());
    Job.CommentLength = static_cast<unsigned>(Comment.size());
    Job.Extended = LibJpegHasExtendedColorSpaces();
    return WriteGuarded(&Job);
}

bool WriteJpeg(TBitmap& Bitmap, const std::string& FileName, int32_t Quality, const std::string& Comment) {
    if (!InitDone() || !WritableBitmap(Bitmap)) {
        SetLastErrorText({});
        return false;
    }
    TFileStream File(FileName, fmCreate);
    return WriteJpegStream(Bitmap, File, Quality, Comment);
}

bool CanCodeFramesDirectly() { return InitDone() && LibJpegHasExtendedColorSpaces(); }

namespace {

bool ReadToFrame(TReadJob& Job, TZkMBitmap& Frame, bool Accurate) {
    SetLastErrorText({});
    if (!CanCodeFramesDirectly() || !DecodeEntriesPresent()) return false;
    Job.Target = {nullptr, &Frame};
    Job.Accurate = Accurate;
    Job.Extended = true;
    const bool Result = ReadGuarded(&Job);
    Frame.SetModifiedData(true);  // the view, if any, is refreshed on its next use
    return Result;
}

}  // namespace

bool ReadJpegStreamToFrame(TStream& Stream, TZkMBitmap& Frame, bool Accurate) {
    TReadJob Job{};
    Job.Stream = &Stream;
    return ReadToFrame(Job, Frame, Accurate);
}

bool ReadJpegMemoryToFrame(const uint8_t* Bytes, int64_t Size, TZkMBitmap& Frame, bool Accurate) {
    TReadJob Job{};
    Job.Memory = Size > 0 ? Bytes : nullptr;
    Job.MemorySize = Size > 0 ? static_cast<size_t>(Size) : 0;
    return ReadToFrame(Job, Frame, Accurate);
}

bool WriteFrameJpegStream(TZkMBitmap& Frame, TStream& Stream, int32_t Quality) {
    SetLastErrorText({});
    if (!CanCodeFramesDirectly() || !EncodeEntriesPresent()) return false;
    TWriteJob Job{};
    Job.Stream = &Stream;
    Job.Source = {nullptr, &Frame};
    Job.Width = Frame.Width();
    Job.Height = Frame.Height();
    Job.Quality = Quality;
    Job.Extended = true;
    return WriteGuarded(&Job);
}

bool RestartLibJpeg(const std::vector<std::string>& FileNames) {
    EnsureStarted();
    TZkGuard Guard(StartLock);
    if (GInitDone.exchange(false)) quit_libJPEG();
    GInitDone = LoadFirstOf(FileNames);
    return GInitDone;
}

}  // namespace orbusta
