// Fuzz target: the MJPEG part reader cutting a multipart body, fed once whole and once in
// pieces of sizes drawn from the input. Byte 0 picks the boundary and the part size limit,
// byte 1 seeds the piece sizes; the rest is the body. Both feedings must count the same parts,
// and where no part was dropped the bytes handed on by one are a prefix of the other's (a
// reader may still hold back the start of a possible boundary at the end).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipcam/inet/MZkMJPEGPartReader.h"

using namespace orbusta;

namespace {

struct TRun {
    std::string Out;
    int64_t Delivered = 0;
    int64_t Dropped = 0;
};

TRun Read(const std::string& Boundary, int64_t Limit, const uint8_t* Data, size_t Size, uint32_t Seed) {
    TZkMJPEGPartReader reader(Limit);
    reader.SetBoundary(Boundary);
    TRun run;
    const TZkMJPEGPartReader::TSink sink = [&](const uint8_t* P, int64_t N) {
        if (P == nullptr || N <= 0) std::abort();
        run.Out.append(reinterpret_cast<const char*>(P), static_cast<size_t>(N));
    };
    size_t at = 0;
    while (at < Size) {
        size_t piece = Size - at;
        if (Seed != 0) {
            // A small linear congruential sequence: pieces of 1 to 64 bytes, now and then 0.
            Seed = Seed * 1103515245u + 12345u;
            piece = std::min<size_t>(piece, (Seed >> 16) % 65);
        }
        // The reader hands on spans of the buffer it was fed: a buffer of exactly the piece
        // lets the address checker see any read past it.
        std::string copy(reinterpret_cast<const char*>(Data + at), piece);
        reader.Feed(reinterpret_cast<const uint8_t*>(copy.data()), static_cast<int64_t>(piece), sink);
        at += piece;
    }
    run.Delivered = reader.PartsDelivered();
    run.Dropped = reader.PartsDropped();
    return run;
}

bool PrefixOf(const std::string& A, const std::string& B) {
    return A.size() <= B.size() && std::memcmp(A.data(), B.data(), A.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 2 || Size > 65536) return 0;
    static const char* const kBoundaries[] = {"myboundary", "--myboundary", "ipcamera", "x", "--", "\r\n--b"};
    const std::string boundary = kBoundaries[(Data[0] & 0x0F) % 6];
    static const int64_t kLimits[] = {1 << 20, 64, 7, 1};
    const int64_t limit = kLimits[(Data[0] >> 4) & 3];
    const uint32_t seed = Data[1] | 0x100u;
    const TRun whole = Read(boundary, limit, Data + 2, Size - 2, 0);
    const TRun pieces = Read(boundary, limit, Data + 2, Size - 2, seed);
    if (whole.Delivered != pieces.Delivered || whole.Dropped != pieces.Dropped) std::abort();
    if (whole.Dropped == 0 && !PrefixOf(whole.Out, pieces.Out) && !PrefixOf(pieces.Out, whole.Out)) std::abort();
    return 0;
}
