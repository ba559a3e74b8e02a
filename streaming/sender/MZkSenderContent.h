// Small helpers of the sender's content records: the checksum of a changed-area container and
// the format byte of its fragments. Pure functions over caller-owned streams; any thread.
#pragma once

#include <cstdint>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

// Size := the stream's size; computes the CRC-32 of the whole content (the 8 bytes at Pos
// counted with the value they hold now, so the writer fills them first) and writes at Pos the
// CRC and then Size, 4 bytes each, little-endian. Returns the CRC. Raises EZkMediaError when
// the 8 bytes at Pos are not inside the stream. The position is left unchanged.
uint32_t WriteFrameCrc(TMemoryStream& Stream, int32_t Pos, int32_t& Size);

// Writes the checksum of the Size-byte container at Data again (after a field in it changed):
// the CRC-32 with the checksum and length fields zero, then the length field := Size.
void ZkRewriteContainerCrc(uint8_t* Data, int64_t Size);

// JPEG 1, HWL 2, BMP 3, PNG 4 (each with its change variant), mix format 0.
uint8_t EncodingToFragmentFormat(TZkEncodingType Encoding);
// 0 zketMixFormat, 1 zketJPEG, 2 zketHWL, 4 zketPNG, any other value zketBMP.
TZkEncodingType FragmentFormatToEncoding(uint8_t Format);

}  // namespace orbusta
