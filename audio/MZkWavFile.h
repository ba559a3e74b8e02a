// Headers of PCM WAV (RIFF) files: the canonical 44-byte header made from a format, the header
// of a file read and checked (the stream is left at the first sample), and a whole file written
// from samples a callback supplies. Free functions without state; any thread. Errors raise
// EZkMediaError; a header that does not hold leaves the stream where it was.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/Streams.h"

namespace orbusta {

// The first 36 bytes of the header (RIFF head and format chunk), little-endian on disk.
struct TWaveHeader {
    char idRiff[4];
    uint32_t RiffLen;
    char idWave[4];
    char idFmt[4];
    uint32_t InfoLen;
    uint16_t WaveType;
    uint16_t Ch;
    uint32_t Freq;
    uint32_t BytesPerSec;
    uint16_t align;
    uint16_t Bits;
};

// The data chunk head that follows it (8 bytes).
struct TDataHeader {
    char idData[4];
    uint32_t DataLen;
};

constexpr int32_t kWaveHeaderBytes = 36;
constexpr int32_t kDataHeaderBytes = 8;

// Fills both records for ASampleCount frames. Raises "Wrong parameters" for a negative count,
// a rate below 1, bits other than 8 and 16, channels other than 1 and 2, and a sample data
// size past what the 32-bit RIFF sizes hold.
void CreateWaveHeader(int32_t ASampleCount, int32_t ASamplesPerSec, int32_t ABitsPerSample, int32_t AChannels,
                      TWaveHeader& WaveHeader, TDataHeader& DataHeader);

// Writes the two records, 36 and 8 bytes, little-endian.
void WriteWaveHeader(TStream& AStream, const TWaveHeader& WaveHeader, const TDataHeader& DataHeader);

// Reads and checks a header from the stream's position and leaves the stream at the first
// sample. Chunks other than the format and the data chunk are skipped (with RIFF's pad byte
// after an odd length). Beside the format texts ("Wrong idRIFF", "Wrong idWAVE", "Wrong idFmt",
// "Unknown WAV format", "Wrong idData") it refuses a format without channels, rate or bits, with
// more than 32767 channels or bits, or with a block size other than channels times bytes per
// sample ("Wrong WAV format") and any chunk that claims more bytes than the stream holds
// ("Wrong WAV chunk size"). The sample count is the data chunk's whole frames, at most
// INT32_MAX (an 8-bit file of more than 2 GiB frames is read up to that). On any error
// (a short stream raises the stream's read error) the stream goes back to where it was and the
// outputs keep their values.
void ReadWaveHeader(TStream& AStream, int32_t& ASampleCount, int32_t& ASamplesPerSec, int16_t& ABitsPerSample,
                    int16_t& AChannels);

// Asked for one sample of a channel at a frame index; fills ABitsPerSample / 8 bytes.
using TZkGetSampleEvent = std::function<void(int32_t AChannel, int32_t AIndex, void* ABuffer)>;

// Writes a whole file: the header for ASampleCount frames, then for every frame channel 0 and,
// unless mono, channel 1, each asked of AGetSample.
void SaveSound(TStream& AStream, int32_t ASampleCount, int32_t ASamplesPerSec, int32_t ABitsPerSample,
               int32_t AChannels, const TZkGetSampleEvent& AGetSample);

}  // namespace orbusta
