#include "foundation/imaging/MZkJpegScan.h"

#include <algorithm>
#include <cstring>

namespace orbusta {

namespace {

// The offset of the next FF byte at or after From, or Size.
int64_t FindMarkerByte(const uint8_t* Bytes, int64_t Size, int64_t From) {
    if (From >= Size) return Size;
    const void* hit = std::memchr(Bytes + From, kZkJpegMarker, static_cast<size_t>(Size - From));
    return hit != nullptr ? static_cast<const uint8_t*>(hit) - Bytes : Size;
}

}  // namespace

int64_t ZkFindJpegStart(const uint8_t* Bytes, int64_t Size, int64_t From) {
    for (int64_t k = FindMarkerByte(Bytes, Size, From); k + 1 < Size; k = FindMarkerByte(Bytes, Size, k + 1))
        if (Bytes[k + 1] == kZkJpegSOI) return k;
    return -1;
}

TZkJpegScan ZkFindJpegImage(const uint8_t* Bytes, int64_t Size, int64_t From, int64_t& Start, int64_t& End) {
    int64_t s = ZkFindJpegStart(Bytes, Size, std::max<int64_t>(From, 0));
    if (s < 0) return zkjsNone;
    for (;;) {
        Start = s;
        int64_t p = s + 2;
        bool restart = false;
        // Header segments up to the start of the scan, skipped by their lengths.
        for (;;) {
            if (p + 1 >= Size) return zkjsIncomplete;
            if (Bytes[p] != kZkJpegMarker) break;  // not a marker: search byte by byte
            const uint8_t m = Bytes[p + 1];
            if (m == kZkJpegMarker) {  // fill byte
                ++p;
                continue;
            }
            if (m == kZkJpegSOI) {  // the image before was cut off
                s = p;
                restart = true;
                break;
            }
            if (m == kZkJpegEOI) {
                End = p;
                return zkjsComplete;
            }
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
                p += 2;
                continue;
            }
            if (p + 3 >= Size) return zkjsIncomplete;
            const int64_t length = (int64_t{Bytes[p + 2]} << 8) | Bytes[p + 3];
            if (length < 2) break;
            p += 2 + length;
            if (m == 0xDA) break;  // entropy-coded data follows
        }
        if (restart) continue;
        // Entropy-coded data (or a damaged header): the next start or end marker decides.
        for (;;) {
            const int64_t k = FindMarkerByte(Bytes, Size, p);
            if (k + 1 >= Size) return zkjsIncomplete;
            const uint8_t m = Bytes[k + 1];
            if (m == kZkJpegEOI) {
                End = k;
                return zkjsComplete;
            }
            if (m == kZkJpegSOI) {
                s = k;
                restart = true;
                break;
            }
            p = k + 1;
        }
    }
}

TZkJpegHeader ZkReadJpegHeader(const uint8_t* Bytes, int64_t Size, int64_t Start, int32_t& Width, int32_t& Height,
                               int64_t& HeaderEnd) {
    bool frame = false;
    int64_t p = Start + 2;
    const auto stop = [&](int64_t At, TZkJpegHeader Without) {
        HeaderEnd = std::min(At, Size);
        return frame ? zkjhFrame : Without;
    };
    for (;;) {
        if (p + 1 >= Size) return stop(Size, zkjhShort);
        if (Bytes[p] != kZkJpegMarker) return stop(p, zkjhNotJpeg);
        const uint8_t m = Bytes[p + 1];
        if (m == kZkJpegMarker) {  // fill byte
            ++p;
            continue;
        }
        if (m == kZkJpegSOI || m == kZkJpegEOI) return stop(p, zkjhShort);
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
            p += 2;
            continue;
        }
        if (p + 3 >= Size) return stop(Size, zkjhShort);
        const int64_t length = (int64_t{Bytes[p + 2]} << 8) | Bytes[p + 3];
        if (length < 2) return stop(p, zkjhNotJpeg);
        // Start-of-frame markers: C0..CF but DHT (C4), JPG (C8) and DAC (CC).
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC && !frame) {
            if (length < 7) return stop(p, zkjhNotJpeg);
            if (p + 8 >= Size) return stop(Size, zkjhShort);
            Height = (int32_t{Bytes[p + 5]} << 8) | Bytes[p + 6];
            Width = (int32_t{Bytes[p + 7]} << 8) | Bytes[p + 8];
            frame = true;
        }
        p += 2 + length;
        if (m == 0xDA) return stop(p, zkjhNotJpeg);  // entropy-coded data follows
        if (p > Size) return stop(Size, zkjhShort);
    }
}

}  // namespace orbusta
