#include "audio/MZkWavFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/base/MZkType.h"
#include "platform/rtl/LittleEndian.h"

namespace orbusta {

namespace {

bool IdIs(const uint8_t* P, const char* Id) { return std::memcmp(P, Id, 4) == 0; }

[[noreturn]] void Fail(const char* Text) { throw EZkMediaError(Text); }

// Moves the stream by Count bytes, which must lie inside it.
void SkipInside(TStream& S, int64_t Count, int64_t Size) {
    if (Count > Size - S.Position()) Fail("Wrong WAV chunk size");
    S.Seek(Count, soCurrent);
}

}  // namespace

void CreateWaveHeader(int32_t ASampleCount, int32_t ASamplesPerSec, int32_t ABitsPerSample, int32_t AChannels,
                      TWaveHeader& WaveHeader, TDataHeader& DataHeader) {
    if (ASampleCount < 0 || ASamplesPerSec < 1 || (ABitsPerSample != 8 && ABitsPerSample != 16) ||
        (AChannels != 1 && AChannels != 2))
        Fail("Wrong parameters");
    // Computed in 64 bits: the RIFF size (data + 36) must still fit its 32-bit field.
    const int64_t dataLen = static_cast<int64_t>(ABitsPerSample) * ASampleCount / 8 * AChannels;
    if (dataLen > int64_t{UINT32_MAX} - 36) Fail("Wrong parameters");
    std::memcpy(WaveHeader.idRiff, "RIFF", 4);
    WaveHeader.RiffLen = static_cast<uint32_t>(dataLen + 36);
    std::memcpy(WaveHeader.idWave, "WAVE", 4);
    std::memcpy(WaveHeader.idFmt, "fmt ", 4);
    WaveHeader.InfoLen = 16;
    WaveHeader.WaveType = 1;
    WaveHeader.Ch = static_cast<uint16_t>(AChannels);
    WaveHeader.Freq = static_cast<uint32_t>(ASamplesPerSec);
    WaveHeader.BytesPerSec = static_cast<uint32_t>(static_cast<int64_t>(ABitsPerSample) * ASamplesPerSec / 8 *
                                                   AChannels);
    WaveHeader.align = static_cast<uint16_t>(AChannels * ABitsPerSample / 8);
    WaveHeader.Bits = static_cast<uint16_t>(ABitsPerSample);
    std::memcpy(DataHeader.idData, "data", 4);
    DataHeader.DataLen = static_cast<uint32_t>(dataLen);
}

void WriteWaveHeader(TStream& AStream, const TWaveHeader& W, const TDataHeader& D) {
    uint8_t b[kWaveHeaderBytes + kDataHeaderBytes];
    std::memcpy(b, W.idRiff, 4);
    Put32(b + 4, W.RiffLen);
    std::memcpy(b + 8, W.idWave, 4);
    std::memcpy(b + 12, W.idFmt, 4);
    Put32(b + 16, W.InfoLen);
    Put16(b + 20, W.WaveType);
    Put16(b + 22, W.Ch);
    Put32(b + 24, W.Freq);
    Put32(b + 28, W.BytesPerSec);
    Put16(b + 32, W.align);
    Put16(b + 34, W.Bits);
    std::memcpy(b + 36, D.idData, 4);
    Put32(b + 40, D.DataLen);
    AStream.WriteBuffer(b, sizeof b);
}

void ReadWaveHeader(TStream& AStream, int32_t& ASampleCount, int32_t& ASamplesPerSec, int16_t& ABitsPerSample,
                    int16_t& AChannels) {
    const int64_t start = AStream.Position();
    try {
        const int64_t size = AStream.Size();
        uint8_t h[kWaveHeaderBytes];
        AStream.ReadBuffer(h, sizeof h);
        if (!IdIs(h, "RIFF")) Fail("Wrong idRIFF");
        if (!IdIs(h + 8, "WAVE")) Fail("Wrong idWAVE");
        if (!IdIs(h + 12, "fmt ")) Fail("Wrong idFmt");
        const uint32_t infoLen = Get32(h + 16);
        const uint16_t waveType = Get16(h + 20);
        // PCM (1), an unset tag (0) and tags that are negative as signed 16-bit numbers (the
        // extensible tag 0xFFFE among them) pass.
        if (waveType != 1 && static_cast<int16_t>(waveType) > 0) Fail("Unknown WAV format");
        const uint16_t channels = Get16(h + 22);
        const uint32_t rate = Get32(h + 24);
        const uint16_t align = Get16(h + 32);
        const uint16_t bits = Get16(h + 34);
        // A format the samples cannot be cut by: nothing could be read from it safely. Channels
        // and bits are handed out as 16-bit signed numbers, which must stay positive.
        if (infoLen < 16 || channels == 0 || channels > INT16_MAX || rate == 0 || rate > INT32_MAX || bits == 0 ||
            bits > INT16_MAX || align != channels * ((bits + 7) / 8))
            Fail("Wrong WAV format");
        SkipInside(AStream, static_cast<int64_t>(infoLen) - 16 + (infoLen & 1), size);

        bool found = false;
        uint32_t dataLen = 0;
        while (AStream.Position() < size) {
            uint8_t chunk[kDataHeaderBytes];
            AStream.ReadBuffer(chunk, sizeof chunk);
            const uint32_t len = Get32(chunk + 4);
            if (IdIs(chunk, "data")) {
                if (len > size - AStream.Position()) Fail("Wrong WAV chunk size");
                dataLen = len;
                found = true;
                break;
            }
            // RIFF pads chunks of odd length with one byte.
            SkipInside(AStream, static_cast<int64_t>(len) + (len & 1), size);
        }
        if (!found) Fail("Wrong idData");
        // In 64 bits: a data chunk of 8-bit mono may hold up to 4 GiB frames, more than the
        // signed 32-bit count carries; such a file is read up to the largest count it can.
        ASampleCount = static_cast<int32_t>(std::min<int64_t>(int64_t{dataLen} / align, INT32_MAX));
        ASamplesPerSec = static_cast<int32_t>(rate);
        ABitsPerSample = static_cast<int16_t>(bits);
        AChannels = static_cast<int16_t>(channels);
    } catch (...) {
        AStream.SetPosition(start);
        throw;
    }
}

void SaveSound(TStream& AStream, int32_t ASampleCount, int32_t ASamplesPerSec, int32_t ABitsPerSample,
               int32_t AChannels, const TZkGetSampleEvent& AGetSample) {
    TWaveHeader w;
    TDataHeader d;
    CreateWaveHeader(ASampleCount, ASamplesPerSec, ABitsPerSample, AChannels, w, d);
    WriteWaveHeader(AStream, w, d);
    const int32_t bytes = ABitsPerSample / 8;
    uint8_t buffer[2] = {0, 0};
    for (int32_t i = 0; i < ASampleCount; ++i)
        for (int32_t c = 0; c < (AChannels == 1 ? 1 : 2); ++c) {
            std::memset(buffer, ABitsPerSample == 8 ? 128 : 0, sizeof buffer);
            if (AGetSample) AGetSample(c, i, buffer);
            AStream.WriteBuffer(buffer, bytes);
        }
}

}  // namespace orbusta
