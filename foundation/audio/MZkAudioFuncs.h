// Routines on blocks of interleaved PCM samples (8-bit unsigned, silence 128, or 16-bit signed
// little-endian, silence 0): durations, silence test, level meters, amplification, a spectral
// noise gate, a pitch changer, sign flips and the float conversions around the denoiser.
// Free functions without state; any thread. Routines on a stream work in place on its memory,
// never past its end (a size beyond the stream is cut to it) and never change its size.
#pragma once

#include <cstdint>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

// Milliseconds of sound in ADataSize bytes of interleaved PCM:
// round(ADataSize * 1000 / ((AChannels * bits) div 8 * ASamplesPerSec)), halves to even.
// 0 for an empty block and for a format without bytes per second (no channels, rate 0), so
// that a handler that rewrote the format cannot make a caller divide by zero.
int64_t GetTrackMSec(int32_t ADataSize, int32_t ASamplesPerSec, TZkBitsPerSample ABitsPerSample, int32_t AChannels);
int64_t GetTrackMSec(int32_t ADataSize, int32_t ASamplesPerSec, TZkSampleFormat ASampleFormat, int32_t AChannels);

// The smallest power of two >= Value (1 below 2); with Decrease and Value not a power of two,
// the largest power of two <= Value.
int32_t GetMaxPower2(int32_t Value, bool Decrease);

// Moving average of the sample magnitudes over AWindow samples, written back over the block;
// samples before the block's start come from the end of APrevious (silence where it has none).
// Nothing when AWindow < 2 or the block is empty. AReserved is not read.
void MovingArerage(TMemoryStream* AStream, TMemoryStream* APrevious, int32_t AWindow, TZkBitsPerSample ABitsPerSample,
                   int32_t AReserved = 0);

// Multiplies every sample by AMultiplier (rounded, clamped). Factors below 2.0 leave the data
// as it is, so the routine only ever amplifies by at least a factor of two.
void MulAmplitude(TMemoryStream* AStream, double AMultiplier, TZkBitsPerSample ABitsPerSample, int32_t AChannels,
                  int32_t ADataSize);

// True when the block is quiet on average (below AMinLevel, unless that is 0) and flat: every
// sample magnitude within AIgnoreInterval of the average. Both are on the 8-bit scale.
bool Silence(TMemoryStream* AStream, uint8_t AMinLevel, uint8_t AIgnoreInterval, TZkBitsPerSample ABitsPerSample,
             int32_t AChannels, int32_t ADataSize);

// Shifts the pitch by APitch percent (0 = nothing) by moving spectrum bins. A block whose
// sample count is not a power of two is transformed padded with silence to the next one.
void VoiceChange(TMemoryStream* AStream, int8_t APitch, TZkBitsPerSample ABitsPerSample, int32_t AChannels,
                 int32_t ADataSize);

// Spectral gate per channel: spectrum bins whose power is below
// (ALevel * ASamplesPerSec / 800000)^2 are cleared. Each channel is transformed padded with
// silence to a power of two of samples; the block keeps its size.
void NoiseReduction(TMemoryStream* AStream, TZkBitsPerSample ABitsPerSample, int32_t AChannels, int32_t ASamplesPerSec,
                    int32_t ALevel, int32_t ADataSize);

TZkSampleFormat BitsPerSampleToSampleFormat(TZkBitsPerSample ABits);
TZkBitsPerSample SampleFormatToBitsPerSample(TZkSampleFormat AFormat);

// Flips between signed and unsigned samples: 8-bit bytes xor 0x80, 16-bit words xor 0x8000.
void ConvertSignedUnsignedSamples(TMemoryStream* AStream, int32_t ADataSize, TZkBitsPerSample ABitsPerSample);

// Peak magnitude of Count samples on the 8-bit scale, 0..128 (16-bit peaks shifted right by 8).
uint8_t GetSoundLevel_U8(const uint8_t* Data, int32_t Count);
uint8_t GetSoundLevel_S8(const int8_t* Data, int32_t Count);
uint8_t GetSoundLevel_U16(const uint16_t* Data, int32_t Count);
uint8_t GetSoundLevel_S16(const int16_t* Data, int32_t Count);

// One channel of interleaved samples to and from floats in the 16-bit range, as the denoiser
// takes them: element k of the float side is sample Channel + k * Stride of the PCM side.
void ConvertS16ToFloat_S16Range(const int16_t* Src, float* Dst, int32_t Channel, int32_t Count, int32_t Stride);
void ConvertU8ToFloat_S16Range(const uint8_t* Src, float* Dst, int32_t Channel, int32_t Count, int32_t Stride);
// Rounded (halves to even) and clamped; a float that is not a number becomes silence.
void ConvertFloatToS16_S16Range(const float* Src, int16_t* Dst, int32_t Channel, int32_t Count, int32_t Stride);
void ConvertFloatToU8_S16Range(const float* Src, uint8_t* Dst, int32_t Channel, int32_t Count, int32_t Stride);

}  // namespace orbusta
