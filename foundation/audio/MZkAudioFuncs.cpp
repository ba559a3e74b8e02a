/*
 * Works on blocks of PCM audio in memory streams or plain arrays: play time, volume, silence,
 * smoothing, pitch, noise and sample conversion. Functions given a stream and a data size limit
 * that size through UsableSize, and those that edit samples do so in place, leaving the stream's
 * size alone. The pitch and noise functions turn samples into values around zero, run ComplexFFT
 * forward, edit the bins, run it back and store the rounded, clamped result. No state is kept
 * between calls.
 */
#include "foundation/audio/MZkAudioFuncs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "foundation/base/MZkFormatInfo.h"

namespace orbusta {

namespace {

// nearbyint rounds halves to the even neighbour in the default rounding mode.
int64_t RoundEven(double X) {
    // NaN fails both range tests below, so it needs its own answer before the cast.
    if (std::isnan(X)) return 0;
    // Casting a double that int64_t cannot hold is undefined. The limit sits a little under 2^63,
    // about 9.22e18, so whatever passes both tests fits.
    if (X > 9.0e18) return INT64_MAX;
    if (X < -9.0e18) return INT64_MIN;
    return static_cast<int64_t>(std::nearbyint(X));
}

// Takes 64 bits so that a large value saturates before it is narrowed: 40000 with the 16-bit
// limits gives 32767 instead of wrapping to a negative sample.
int32_t Clamp(int64_t V, int32_t Lo, int32_t Hi) { return static_cast<int32_t>(std::clamp<int64_t>(V, Lo, Hi)); }

// The part of a block the stream really holds.
int32_t UsableSize(TMemoryStream* AStream, int32_t ADataSize) {
    if (AStream == nullptr || ADataSize <= 0) return 0;
    // The comparison is made in 64 bits because a stream may be larger than an int32_t; the result
    // never exceeds ADataSize, so the cast back is exact.
    return static_cast<int32_t>(std::min<int64_t>(ADataSize, AStream->Size()));
}

// Builds the little-endian word byte by byte, so neither the alignment of P nor the host's byte
// order matters. Bytes 0x00, 0x80 give -32768.
int16_t LoadS16(const uint8_t* P) { return static_cast<int16_t>(static_cast<uint16_t>(P[0] | (P[1] << 8))); }

// V must already lie within the 16-bit range, since the cast keeps only the low 16 bits; callers
// clamp first.
void StoreS16(uint8_t* P, int32_t V) {
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(V));
    P[0] = static_cast<uint8_t>(u & 0xFF);
    P[1] = static_cast<uint8_t>(u >> 8);
}

// Sample Index of the block as a value in [-1, 1).
double SampleToUnit(const uint8_t* Data, int32_t Index, bool Is16) {
    if (Is16) return LoadS16(Data + 2 * static_cast<size_t>(Index)) / 32768.0;
    return (static_cast<int32_t>(Data[Index]) - 128) / 128.0;
}

// Inverse of SampleToUnit. The clamp is needed at the top, because 1.0 scales to 32768 or 256, one
// more than the sample type holds.
void StoreUnit(uint8_t* Data, int32_t Index, bool Is16, double X) {
    if (Is16) StoreS16(Data + 2 * static_cast<size_t>(Index), Clamp(RoundEven(X * 32768.0), -32768, 32767));
    else Data[Index] = static_cast<uint8_t>(Clamp(RoundEven(X * 128.0 + 128.0), 0, 255));
}

// In-place radix-2 transform of N complex values held as interleaved (re, im) doubles; N must
// be a power of two. The twiddle factor advances by the trigonometric recurrence; the inverse
// divides by N.
void ComplexFFT(std::vector<double>& Data, int32_t N, bool Inverse) {
    if (N < 2) return;
    double* d = Data.data();
    // Puts the values in bit-reversed order, which the passes below need to work in place. j
    // counts with its bits mirrored: for N = 8, i = 3 (011) meets j = 6 (110). Swapping only when
    // j > i keeps a pair from being swapped back.
    for (int32_t i = 0, j = 0; i < N; ++i) {
        if (j > i) {
            std::swap(d[2 * j], d[2 * i]);
            std::swap(d[2 * j + 1], d[2 * i + 1]);
        }
        int32_t m = N >> 1;
        while (m >= 1 && j >= m) {
            j -= m;
            m >>= 1;
        }
        j += m;
    }
    // Each pass joins pairs of finished transforms of length half into one of length 2 * half, so
    // the last pass yields length N.
    for (int32_t half = 1; half < N; half <<= 1) {
        const double theta = (Inverse ? -2.0 : 2.0) * std::numbers::pi / (2.0 * half);
        const double s = std::sin(0.5 * theta);
        // This equals cos(theta) - 1, written with the half angle because subtracting 1 from a
        // cosine near 1 would lose digits at small angles.
        const double wpr = -2.0 * s * s;
        const double wpi = std::sin(theta);
        double wr = 1.0, wi = 0.0;
        for (int32_t m = 0; m < half; ++m) {
            for (int32_t i = m; i < N; i += 2 * half) {
                const int32_t k = i + half;
                const double tr = wr * d[2 * k] - wi * d[2 * k + 1];
                const double ti = wr * d[2 * k + 1] + wi * d[2 * k];
                d[2 * k] = d[2 * i] - tr;
                d[2 * k + 1] = d[2 * i + 1] - ti;
                d[2 * i] += tr;
                d[2 * i + 1] += ti;
            }
            // The new wi needs the old wr, which the next line overwrites.
            const double wt = wr;
            wr = wr * wpr - wi * wpi + wr;
            wi = wi * wpr + wt * wpi + wi;
        }
    }
    if (Inverse)
        for (int32_t i = 0; i < 2 * N; ++i) d[i] /= N;
}

}  // namespace

// Play time in milliseconds, rounded: 24000 bytes at 2 bytes per frame and 8000 frames a second
// are 24000 * 1000 / 16000 = 1500. A zero or negative size, rate or channel count gives 0, which
// also keeps the division from a zero divisor.
int64_t GetTrackMSec(int32_t ADataSize, int32_t ASamplesPerSec, TZkBitsPerSample ABitsPerSample, int32_t AChannels) {
    const int64_t bytesPerFrame = static_cast<int64_t>(AChannels) * GetBitsPerSample(ABitsPerSample) / 8;
    const int64_t bytesPerSecond = bytesPerFrame * ASamplesPerSec;
    if (ADataSize <= 0 || bytesPerSecond <= 0) return 0;
    return RoundEven(static_cast<double>(ADataSize) * 1000.0 / static_cast<double>(bytesPerSecond));
}

int64_t GetTrackMSec(int32_t ADataSize, int32_t ASamplesPerSec, TZkSampleFormat ASampleFormat, int32_t AChannels) {
    const int64_t bytesPerFrame = static_cast<int64_t>(AChannels) * GetBitsPerSample(ASampleFormat) / 8;
    const int64_t bytesPerSecond = bytesPerFrame * ASamplesPerSec;
    if (ADataSize <= 0 || bytesPerSecond <= 0) return 0;
    return RoundEven(static_cast<double>(ADataSize) * 1000.0 / static_cast<double>(bytesPerSecond));
}

// Finds the first power of two not below Value, then steps back one if Decrease is set and Value
// is not itself a power: 1000 gives 1024, or 512 with Decrease, while 1024 gives 1024 both ways.
// Values under 2 give 1. Above 2^30 both modes give 2^30, which is then less than Value.
int32_t GetMaxPower2(int32_t Value, bool Decrease) {
    if (Value < 2) return 1;
    // 64 bits, as the doubling reaches 2^31 for values above 2^30.
    int64_t p = 1;
    while (p < Value) p <<= 1;
    if (p > INT32_MAX) p = int64_t{1} << 30;  // the largest power of two an Int32 holds
    if (Decrease && p != Value && p > Value) p >>= 1;
    return static_cast<int32_t>(p);
}

void MovingArerage(TMemoryStream* AStream, TMemoryStream* APrevious, int32_t AWindow, TZkBitsPerSample ABitsPerSample,
                   int32_t /*AReserved*/) {
    if (AStream == nullptr || AWindow < 2 || AStream->Size() == 0) return;
    const bool is16 = ABitsPerSample == zkbps16;
    const int32_t bytes = is16 ? 2 : 1;
    // Whole samples only; an odd last byte of a 16-bit block is left as it was.
    const int32_t n = static_cast<int32_t>(AStream->Size() / bytes);
    if (n == 0) return;
    const uint8_t* data = AStream->Memory();
    const int32_t prevCount = APrevious != nullptr ? static_cast<int32_t>(APrevious->Size() / bytes) : 0;
    const uint8_t* prev = prevCount > 0 ? APrevious->Memory() : nullptr;

    auto value = [&](int32_t k) -> int32_t {  // signed sample value at k (k < 0: previous block)
        const uint8_t* base = data;
        if (k < 0) {
            // Negative positions count back from the end of the previous block: with 160 samples
            // there, k = -1 reads sample 159. Anything older than that block counts as 0.
            k += prevCount;
            if (k < 0) return 0;
            base = prev;
        }
        return is16 ? LoadS16(base + 2 * static_cast<size_t>(k)) : static_cast<int32_t>(base[k]) - 128;
    };
    auto magnitude = [&](int32_t k) { return std::abs(value(k)); };
    auto sign = [](int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); };

    // Results go to a separate buffer because the sliding window still reads the original samples
    // behind i.
    std::vector<uint8_t> out(static_cast<size_t>(n) * bytes);
    int64_t sum = 0;
    // The first window ends at sample 0 and reaches into the previous block: for AWindow = 4 it
    // covers positions -3 to 0.
    for (int32_t k = -AWindow + 1; k <= 0; ++k) sum += magnitude(k);
    int64_t avg = sum / AWindow;
    for (int32_t i = 0; i < n; ++i) {
        // Slides the window by one without summing it again: the old average times AWindow stands
        // for the old sum, the entering magnitude is added and the leaving one taken off. With
        // AWindow = 4, average 10, 30 entering and 10 leaving, the result is (40 + 30 - 10) / 4 =
        // 15.
        if (i > 0) avg = (std::llabs(avg) * AWindow + magnitude(i) - magnitude(i - AWindow)) / AWindow;
        if (is16) StoreS16(out.data() + 2 * static_cast<size_t>(i), Clamp(avg * sign(value(i)), 0, 32767));
        else out[i] = static_cast<uint8_t>(Clamp(avg + 128, 0, 255));
    }
    std::memcpy(AStream->Memory(), out.data(), out.size());
}

void MulAmplitude(TMemoryStream* AStream, double AMultiplier, TZkBitsPerSample ABitsPerSample, int32_t /*AChannels*/,
                  int32_t ADataSize) {
    const int32_t size = UsableSize(AStream, ADataSize);
    // The negated test also turns away NaN. Multipliers below 2 leave the block unchanged.
    if (!(AMultiplier >= 2.0) || size == 0) return;
    uint8_t* data = AStream->Memory();
    if (ABitsPerSample == zkbps16) {
        for (int32_t i = 0; i + 1 < size; i += 2)
            StoreS16(data + i, Clamp(RoundEven(LoadS16(data + i) * AMultiplier), -32768, 32767));
    } else {
        // 8-bit samples are scaled around their zero of 128: 200 doubled is 72 * 2 + 128 = 272,
        // which clamps to 255.
        for (int32_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(
                Clamp(RoundEven((static_cast<int32_t>(data[i]) - 128) * AMultiplier) + 128, 0, 255));
    }
}

// A block is silent when its average magnitude is below AMinLevel and no sample strays from that
// average by more than AIgnoreInterval. In 8-bit units with limits 10 and 5, an average of 4
// passes the first test, but a single sample of magnitude 12 exceeds 4 + 5 and ends it. AMinLevel
// 0 switches the first test off, leaving only the evenness test.
bool Silence(TMemoryStream* AStream, uint8_t AMinLevel, uint8_t AIgnoreInterval, TZkBitsPerSample ABitsPerSample,
             int32_t /*AChannels*/, int32_t ADataSize) {
    const int32_t size = UsableSize(AStream, ADataSize);
    const bool is16 = ABitsPerSample == zkbps16;
    const int32_t n = is16 ? size / 2 : size;
    if (n == 0) return false;  // an empty block (or half a 16-bit sample) is not silence
    // Both limits are given in 8-bit units, so for 16-bit samples a level of 10 becomes 2560.
    const int64_t scale = is16 ? 256 : 1;
    const int64_t minLevel = AMinLevel * scale;
    const int64_t interval = AIgnoreInterval * scale;
    const uint8_t* data = AStream->Memory();
    auto magnitude = [&](int32_t i) -> int64_t {
        return is16 ? std::abs(static_cast<int32_t>(LoadS16(data + 2 * static_cast<size_t>(i))))
                    : std::abs(static_cast<int32_t>(data[i]) - 128);
    };
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += magnitude(i);
    const int64_t avg = sum / n;
    if (AMinLevel > 0 && avg >= minLevel) return false;
    for (int32_t i = 0; i < n; ++i) {
        const int64_t m = magnitude(i);
        if (m < avg - interval || m > avg + interval) return false;
    }
    return true;
}

// Changes pitch by moving frequency bins: a positive APitch spreads the spectrum upward by that
// many percent, a negative one squeezes it downward. Zero leaves the block alone.
void VoiceChange(TMemoryStream* AStream, int8_t APitch, TZkBitsPerSample ABitsPerSample, int32_t /*AChannels*/,
                 int32_t ADataSize) {
    const int32_t size = UsableSize(AStream, ADataSize);
    if (APitch == 0 || size == 0) return;
    const bool is16 = ABitsPerSample == zkbps16;
    const int32_t samples = is16 ? size / 2 : size;
    if (samples == 0) return;
    // The transform needs a power of two: the block is padded with silence to the next one.
    const int32_t N = GetMaxPower2(samples, false);
    uint8_t* data = AStream->Memory();

    std::vector<double> spectrum(2 * static_cast<size_t>(N), 0.0);
    for (int32_t i = 0; i < samples; ++i) spectrum[2 * i] = SampleToUnit(data, i, is16);
    ComplexFFT(spectrum, N, false);

    std::vector<double> shifted(spectrum.size(), 0.0);
    // Lowering the pitch leaves the upper bins without a source, so they keep a tenth of their
    // original content. Raising it writes every bin from 1 up, so only bin 0 has to be carried
    // over.
    if (APitch < 0)
        for (size_t k = 0; k < spectrum.size(); ++k) shifted[k] = spectrum[k] / 10.0;
    else {
        shifted[0] = spectrum[0];
        shifted[1] = spectrum[1];
    }
    const double half = N / 2.0;
    const double shift = half / 100.0 * std::abs(static_cast<int32_t>(APitch));
    // Bin N is bin 0 again (the spectrum is periodic): mirror indexes wrap, so a shift of an
    // octave or more, which maps bin 1 to bin 0, stays inside the arrays.
    auto mirror = [N](int64_t k) { return static_cast<int32_t>((N - k) % N); };
    // Real and imaginary parts travel together. The loop copies the mirror bin along with each bin
    // because a real signal's spectrum has matching halves, and only the real parts are stored at
    // the end.
    auto copyBin = [&](int32_t To, int32_t From) {
        shifted[2 * static_cast<size_t>(To)] = spectrum[2 * static_cast<size_t>(From)];
        shifted[2 * static_cast<size_t>(To) + 1] = spectrum[2 * static_cast<size_t>(From) + 1];
    };
    for (int32_t i = 1; i <= N / 2; ++i) {
        // j is i divided by (1 + |APitch| / 100). At 100, bin 10 pairs with bin 5: raising fills
        // bin 10 from bin 5, lowering moves bin 10 to bin 5. When several i round to the same j
        // while lowering, the last one wins.
        const auto j = static_cast<int32_t>(std::clamp<int64_t>(RoundEven(i / (half + shift) * half), 0, N / 2));
        if (APitch > 0) {
            copyBin(i, j);
            copyBin(mirror(i), mirror(j));
        } else {
            copyBin(j, i);
            copyBin(mirror(j), mirror(i));
        }
    }
    ComplexFFT(shifted, N, true);
    for (int32_t i = 0; i < samples; ++i) StoreUnit(data, i, is16, shifted[2 * static_cast<size_t>(i)]);
}

// Silences weak frequencies: each channel is transformed on its own, bins whose magnitude is under
// a limit are zeroed, and the rest is transformed back.
void NoiseReduction(TMemoryStream* AStream, TZkBitsPerSample ABitsPerSample, int32_t AChannels, int32_t ASamplesPerSec,
                    int32_t ALevel, int32_t ADataSize) {
    const int32_t size = UsableSize(AStream, ADataSize);
    if (size == 0 || AChannels < 1 || (ABitsPerSample != zkbps8 && ABitsPerSample != zkbps16)) return;
    const bool is16 = ABitsPerSample == zkbps16;
    // The limit grows with both level and sample rate: level 10 at 8000 gives 0.1. It is squared
    // here so that the loop can compare re * re + im * im without a square root.
    const double root = static_cast<double>(ALevel) * ASamplesPerSec / 800000.0;
    const double threshold = root * root;
    const int32_t samples = is16 ? size / 2 : size;
    // Samples per channel; a trailing incomplete frame is not touched.
    const int32_t n = samples / AChannels;
    if (n == 0) return;
    // Each channel is padded with silence to a power of two in the work array; the padding
    // never reaches the stream, which keeps its size.
    const int32_t N = GetMaxPower2(n, false);
    uint8_t* data = AStream->Memory();
    std::vector<double> work(2 * static_cast<size_t>(N));
    for (int32_t c = 0; c < AChannels; ++c) {
        // The array still holds the previous channel's output, including its imaginary parts and
        // padding, which would leak into this one.
        std::fill(work.begin(), work.end(), 0.0);
        // Channels are interleaved, so sample k of channel c sits at c + k * AChannels: in stereo,
        // sample 2 of channel 1 is at index 5.
        for (int32_t k = 0; k < n; ++k) work[2 * k] = SampleToUnit(data, c + k * AChannels, is16);
        ComplexFFT(work, N, false);
        for (int32_t k = 0; k < N; ++k) {
            const double re = work[2 * k], im = work[2 * k + 1];
            if (re * re + im * im < threshold) work[2 * k] = work[2 * k + 1] = 0.0;
        }
        ComplexFFT(work, N, true);
        for (int32_t k = 0; k < n; ++k) StoreUnit(data, c + k * AChannels, is16, work[2 * k]);
    }
}

TZkSampleFormat BitsPerSampleToSampleFormat(TZkBitsPerSample ABits) { return ABits == zkbps16 ? zksf16 : zksf8; }

// Every format other than zksf16 maps to 8 bits, so a round trip through both functions preserves
// only zksf8 and zksf16.
TZkBitsPerSample SampleFormatToBitsPerSample(TZkSampleFormat AFormat) { return AFormat == zksf16 ? zkbps16 : zkbps8; }

// Flipping the top bit shifts a sample by half its range, so the same call converts in either
// direction: unsigned middle 0x80 becomes signed 0x00, and a second call restores it.
void ConvertSignedUnsignedSamples(TMemoryStream* AStream, int32_t ADataSize, TZkBitsPerSample ABitsPerSample) {
    const int32_t size = UsableSize(AStream, ADataSize);
    uint8_t* data = size > 0 ? AStream->Memory() : nullptr;
    if (ABitsPerSample == zkbps16) {
        for (int32_t i = 0; i + 1 < size; i += 2) data[i + 1] ^= 0x80;  // the high byte of each word
    } else {
        for (int32_t i = 0; i < size; ++i) data[i] ^= 0x80;
    }
}

// The scans stop once the peak reaches full scale (128): nothing can raise it further.
uint8_t GetSoundLevel_U8(const uint8_t* Data, int32_t Count) {
    int32_t peak = 0;
    for (int32_t i = 0; i < Count && peak < 128; ++i) peak = std::max(peak, std::abs(Data[i] - 128));
    return static_cast<uint8_t>(peak);
}

// The peak may be 128, from a sample of -128, which is why it is kept in an int32_t and returned
// unsigned.
uint8_t GetSoundLevel_S8(const int8_t* Data, int32_t Count) {
    int32_t peak = 0;
    for (int32_t i = 0; i < Count && peak < 128; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(Data[i])));
    return static_cast<uint8_t>(peak);
}

uint8_t GetSoundLevel_U16(const uint16_t* Data, int32_t Count) {
    int32_t peak = 0;
    for (int32_t i = 0; i < Count; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(Data[i]) - 32768));
    // Brings the 16-bit peak, at most 32768, to the 0 to 128 scale of the 8-bit versions; peaks
    // under 256 read as 0.
    return static_cast<uint8_t>(peak >> 8);
}

uint8_t GetSoundLevel_S16(const int16_t* Data, int32_t Count) {
    int32_t peak = 0;
    for (int32_t i = 0; i < Count; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(Data[i])));
    return static_cast<uint8_t>(peak >> 8);
}

// Picks one channel out of interleaved samples into a packed array. Stride is counted in samples,
// not bytes, and the floats keep the 16-bit scale instead of being reduced to 1.0.
void ConvertS16ToFloat_S16Range(const int16_t* Src, float* Dst, int32_t Channel, int32_t Count, int32_t Stride) {
    for (int32_t k = 0; k < Count; ++k) Dst[k] = static_cast<float>(Src[Channel + static_cast<size_t>(k) * Stride]);
}

// Stretches 8-bit samples to the same 16-bit scale: 0 becomes -32767, 128 becomes 0 and 255 about
// 32511.
void ConvertU8ToFloat_S16Range(const uint8_t* Src, float* Dst, int32_t Channel, int32_t Count, int32_t Stride) {
    for (int32_t k = 0; k < Count; ++k)
        Dst[k] = static_cast<float>((Src[Channel + static_cast<size_t>(k) * Stride] - 128) / 128.0 * 32767.0);
}

// Writes one channel back into its interleaved places, leaving the others alone. Values beyond the
// range saturate, and NaN becomes 0 through RoundEven.
void ConvertFloatToS16_S16Range(const float* Src, int16_t* Dst, int32_t Channel, int32_t Count, int32_t Stride) {
    for (int32_t k = 0; k < Count; ++k)
        Dst[Channel + static_cast<size_t>(k) * Stride] = static_cast<int16_t>(Clamp(RoundEven(Src[k]), -32768, 32767));
}

// NaN is replaced before the offset is added so that it lands on 128, the 8-bit zero; left to
// RoundEven it would become 0, the lowest sample value. Full scale 32767 computes to 256 and
// clamps to 255.
void ConvertFloatToU8_S16Range(const float* Src, uint8_t* Dst, int32_t Channel, int32_t Count, int32_t Stride) {
    for (int32_t k = 0; k < Count; ++k)
        Dst[Channel + static_cast<size_t>(k) * Stride] = static_cast<uint8_t>(
            Clamp(RoundEven((std::isnan(Src[k]) ? 0.0 : Src[k]) * 128.0 / 32767.0 + 128.0), 0, 255));
}

}  // namespace orbusta
