// Test helper: writes changed-area containers (marker, checksum and length, frame size, times,
// sequence number, fragments, end marker) as a sender puts them on the wire, for the receiver's
// decode tests and the fuzz seeds. Header only, no test framework; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace orbusta::test {

using TBytes = std::vector<uint8_t>;

template <class T>
void PutLE(TBytes& B, T V) {
    for (size_t i = 0; i < sizeof(T); ++i) B.push_back(uint8_t(uint64_t(V) >> (8 * i)));
}

struct TFragment {
    uint16_t X, Y, W, H;
    uint8_t Format;
    uint16_t Diff;
    TBytes Image;
    int64_t Length = -1;  // -1: the image's true length
};

// A container of frame size W x H; Length -1 writes its true length.
inline TBytes Container(uint16_t W, uint16_t H, int64_t Start, uint8_t Seq, const std::vector<TFragment>& Fragments,
                        int64_t Length = -1) {
    TBytes b{'D', 'M', 'I', 'B'};
    PutLE<uint32_t>(b, 0);
    PutLE<uint32_t>(b, 0);
    PutLE<uint16_t>(b, W);
    PutLE<uint16_t>(b, H);
    PutLE<int64_t>(b, Start);
    PutLE<int64_t>(b, 40);
    b.push_back(Seq);
    for (const TFragment& f : Fragments) {
        PutLE<uint16_t>(b, f.X);
        PutLE<uint16_t>(b, f.Y);
        PutLE<uint16_t>(b, f.W);
        PutLE<uint16_t>(b, f.H);
        b.push_back(f.Format);
        PutLE<uint16_t>(b, f.Diff);
        PutLE<uint32_t>(b, uint32_t(f.Length < 0 ? int64_t(f.Image.size()) : f.Length));
        b.insert(b.end(), f.Image.begin(), f.Image.end());
    }
    b.insert(b.end(), {'D', 'M', 'I', 'E'});
    const uint32_t len = uint32_t(Length < 0 ? int64_t(b.size()) : Length);
    for (int i = 0; i < 4; ++i) b[size_t(8 + i)] = uint8_t(len >> (8 * i));
    return b;
}

}  // namespace orbusta::test
