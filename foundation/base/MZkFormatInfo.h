// Display names, file extensions, numbers and frame sizes of the shared media enumerations, and
// the way back from numbers and sizes to members. Pure functions over constant tables; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/MZkType.h"

namespace orbusta {

// Codec names and extensions; "?" for the default member and any value outside the tables.
std::string GetVideoCodecName(TZkVideoCodec Codec);
// Blank-separated extensions without dots, e.g. "mp4 avi mov".
std::string GetVideoCodecFileExts(TZkVideoCodec Codec);
std::string GetAudioCodecName(TZkAudioCodec Codec);
// One extension without dot.
std::string GetAudioCodecFileExt(TZkAudioCodec Codec);

// "?" for a value outside the table.
std::string GetSampleFormatName(TZkSampleFormat Format);
// 8 or 16.
int32_t GetBitsPerSample(TZkBitsPerSample Bits);
// Bits of one sample of that format; 8 for a value outside the table.
int32_t GetBitsPerSample(TZkSampleFormat Format);

// Samples per second of the member; 44100 for a value outside the table.
int32_t GetSamplesPerSec(TZkSamplesPerSec Rate);
// A listed rate gives its member; any other rate below 8000 gives zksps8000, and any other rate
// of 8000 or more gives zksps192000 (so 16000 and 32000 Hz map to 192000, not a neighbour).
TZkSamplesPerSec ConvertSamplesPerSec(int32_t Rate);
// zkbps8 for 8 bits or less, zkbps16 above.
TZkBitsPerSample ConvertBitsPerSample(int32_t Bits);

// The frame size of a resolution; 0 x 0 for zkDefault and any value outside the table.
void GetSizeFromResolution(TZkVideoResolution Resolution, int32_t& Width, int32_t& Height);
// The first resolution whose next smaller size both sides strictly exceed, from the largest
// down; zk160_120 when none does. Because each check compares with the size just below,
// 1280 x 720 (720 is not above 768) gives zk1024_768. Never returns zkDefault.
TZkVideoResolution GetVideoResolutionFromSize(int32_t Width, int32_t Height);

}  // namespace orbusta
