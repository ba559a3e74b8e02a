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

// The offset of the next start marker at or after From, or -1.
int64_t FindStartMarker(const uint8_t* Bytes, int64_t Size, int64_t From) {
    for (int64_t k = FindMarkerByte(Bytes, Size, From); k + 1 < Size; k = FindMarkerByte(Bytes, Size, k + 1))
        if (Bytes[k + 1] == kZkJpegSOI) return k;
    return -1;
}

}  // namespace

TZkJpegScan ZkFindJpegImage(const uint8_t* Bytes, int64_t Size, int64_t From, int64_t& Start,
                            int64_t& End) {
    int64_t s = FindStartMarker(Bytes, Size, std::max<int64_t>(From, 0));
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

}  // namespace orbusta
