/*
 * Writes and refreshes checksums in content records, and translates between encodings and the
 * fragment format byte. Both checksum functions store the CRC first and the length right after it.
 * They differ in what the CRC covers: one takes the fields as they stand, the other zeroes them
 * first.
 */
#include "streaming/sender/MZkSenderContent.h"

#include <cstring>

#include "foundation/net/MZkTypeNet.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

uint32_t WriteFrameCrc(TMemoryStream& Stream, int32_t Pos, int32_t& Size) {
    const int64_t size = Stream.Size();
    // Added in 64 bits, so a Pos near INT32_MAX cannot overflow past the check.
    if (Pos < 0 || Pos + int64_t{8} > size || size > INT32_MAX)
        throw EZkMediaError("Checksum field outside the record");
    Size = static_cast<int32_t>(size);
    const uint32_t crc = Crc32(Stream.Memory(), static_cast<size_t>(size));
    ZkWriteLE<uint32_t>(Stream.Memory() + Pos, crc);
    ZkWriteLE<int32_t>(Stream.Memory() + Pos + 4, Size);
    return crc;
}

void ZkRewriteContainerCrc(uint8_t* Data, int64_t Size) {
    // The fields fill bytes 4 to 11, hence at least 12.
    if (Size < 12 || Size > UINT32_MAX) return;
    std::memset(Data + 4, 0, 8);
    const uint32_t crc = Crc32(Data, static_cast<size_t>(Size));
    ZkWriteLE<uint32_t>(Data + 4, crc);
    ZkWriteLE<uint32_t>(Data + 8, static_cast<uint32_t>(Size));
}

uint8_t EncodingToFragmentFormat(TZkEncodingType Encoding) {
    switch (Encoding) {
        case zketJPEG:
        case zketJPEGChange: return 1;
        case zketHWL:
        case zketHWLChange: return 2;
        case zketBMP:
        case zketBMPChange: return 3;
        case zketPNG:
        case zketPNGChange: return 4;
        default: return 0;
    }
}

// The change variant does not survive a round trip: zketJPEGChange becomes 1, which reads back as
// zketJPEG.
TZkEncodingType FragmentFormatToEncoding(uint8_t Format) {
    switch (Format) {
        case 0: return zketMixFormat;
        case 1: return zketJPEG;
        case 2: return zketHWL;
        case 4: return zketPNG;
        default: return zketBMP;
    }
}

}  // namespace orbusta
