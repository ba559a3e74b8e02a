// Cuts the JPEG parts out of an HTTP MJPEG (multipart) response body for the camera's frame
// pipeline: part headers, boundaries and bytes between parts are dropped, every part is bounded
// (by its Content-Length, else by a scan for the next boundary) to the sizes the pipeline's
// intake accepts. Bytes are handed on as spans of the caller's buffer where possible; a part
// without a length is held until its end is found, so a part dropped as too large reaches no
// consumer however the body was split. One reader per stream thread; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orbusta {

class TZkMJPEGPartReader {
public:
    // Receives part bytes: Size bytes at Data, valid only during the call.
    using TSink = std::function<void(const uint8_t* Data, int64_t Size)>;

    // Header blocks of a part longer than this are junk.
    static constexpr int64_t kMaxPartHeaderBytes = 8192;

    // MaxPartBytes: parts larger than this (by their Content-Length, or by what arrived before
    // the next boundary) are dropped.
    explicit TZkMJPEGPartReader(int64_t MaxPartBytes);

    // The boundary of the response (the "boundary" parameter of its Content-Type); empty: the
    // body is not multipart and every byte is handed on as it is. Resets the reader.
    void SetBoundary(const std::string& Boundary);
    // The "boundary" parameter of a Content-Type value; "" when there is none.
    static std::string BoundaryOf(const std::string& ContentType);
    // Forgets a part in progress (a new response begins).
    void Reset();
    void Feed(const uint8_t* Data, int64_t Size, const TSink& Sink);

    // Parts handed on in full, and parts (or their rest) dropped as too large.
    int64_t PartsDelivered() const { return FPartsDelivered; }
    int64_t PartsDropped() const { return FPartsDropped; }
    // Bytes dropped as junk between parts.
    int64_t JunkBytes() const { return FJunkBytes; }

private:
    enum TState : uint8_t { sSeekBoundary, sBoundaryLine, sHeaders, sBody, sSkipBody, sBodyScan };

    // Each returns the bytes of Data it used.
    int64_t SeekBoundary(const uint8_t* Data, int64_t Size);
    int64_t BoundaryLine(const uint8_t* Data, int64_t Size);
    int64_t Headers(const uint8_t* Data, int64_t Size);
    int64_t Body(const uint8_t* Data, int64_t Size, const TSink& Sink);
    int64_t SkipBody(const uint8_t* Data, int64_t Size);
    int64_t BodyScan(const uint8_t* Data, int64_t Size, const TSink& Sink);
    void BeginBody();

    const int64_t FMaxPartBytes;
    std::string FBoundary;  // the text searched for (the boundary without leading dashes)
    TState FState = sSeekBoundary;
    std::string FCarry;      // bytes that may begin a boundary split across two feeds
    std::string FHeader;     // the part header block being read
    int64_t FRemaining = 0;  // body bytes left of a part with a length
    int64_t FPartBytes = 0;  // body bytes taken of the current part
    std::string FPart;       // a part without a length, held until its end (at most the limit)
    bool FPartTooLarge = false;
    int64_t FPartsDelivered = 0;
    int64_t FPartsDropped = 0;
    int64_t FJunkBytes = 0;
};

}  // namespace orbusta
