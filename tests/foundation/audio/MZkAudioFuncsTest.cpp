// PCM routines: durations and sizes, amplification, the silence test, level meters, sign and
// float conversions (each a table of cases, halves rounding to even), the pitch changer and
// the spectral gate measured on sine tones, and blocks whose size the stream does not back.
#include "foundation/audio/MZkAudioFuncs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace orbusta {
namespace {

TMemoryStream StreamOf(const std::vector<uint8_t>& Bytes) {
    TMemoryStream s;
    if (!Bytes.empty()) s.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    return s;
}

TMemoryStream StreamOf16(const std::vector<int16_t>& Samples) {
    TMemoryStream s;
    for (int16_t v : Samples) {
        const uint8_t b[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8))};
        s.WriteBuffer(b, 2);
    }
    return s;
}

std::vector<uint8_t> Bytes(TMemoryStream& S) { return {S.Memory(), S.Memory() + S.Size()}; }

std::vector<int16_t> Samples16(TMemoryStream& S) {
    std::vector<int16_t> out(static_cast<size_t>(S.Size() / 2));
    std::memcpy(out.data(), S.Memory(), out.size() * 2);
    return out;
}

// A mono 16-bit sine of Frequency Hz.
std::vector<int16_t> Sine16(double Frequency, int32_t Rate, int32_t Count, double Amplitude, int32_t Channels = 1) {
    std::vector<int16_t> out;
    for (int32_t i = 0; i < Count; ++i)
        for (int32_t c = 0; c < Channels; ++c)
            out.push_back(
                static_cast<int16_t>(std::lround(Amplitude * std::sin(2 * std::numbers::pi * Frequency * i / Rate))));
    return out;
}

// Frequency from upward zero crossings of one channel.
double ZeroCrossingFrequency(const std::vector<int16_t>& S, int32_t Rate, int32_t Channels = 1, int32_t Channel = 0) {
    int32_t first = -1, last = -1, crossings = 0;
    for (size_t i = Channels + Channel; i < S.size(); i += Channels)
        if (S[i - Channels] < 0 && S[i] >= 0) {
            if (first < 0) first = static_cast<int32_t>(i / Channels);
            last = static_cast<int32_t>(i / Channels);
            ++crossings;
        }
    if (crossings < 2) return 0;
    return (crossings - 1) * static_cast<double>(Rate) / (last - first);
}

double Rms(const std::vector<int16_t>& S) {
    double sum = 0;
    for (int16_t v : S) sum += static_cast<double>(v) * v;
    return S.empty() ? 0 : std::sqrt(sum / static_cast<double>(S.size()));
}

TEST(MZkAudioFuncs, GetTrackMSec) {
    struct Case {
        int32_t Size, Rate;
        TZkBitsPerSample Bits;
        int32_t Channels;
        int64_t Expected;
    };
    const Case cases[] = {
        {8192, 8000, zkbps8, 1, 1024},
        {17640, 44100, zkbps16, 2, 100},
        {0, 8000, zkbps8, 1, 0},
        {1, 2000, zkbps8, 1, 0},  // 0.5 ms: halves go to the even neighbour
        {3, 2000, zkbps8, 1, 2},  // 1.5 ms
        {5, 2000, zkbps8, 1, 2},  // 2.5 ms
        {7, 4000, zkbps8, 1, 2},  // 1.75 ms
        {2147483647, 8000, zkbps8, 1, 268435456},
        {100, 8000, zkbps16, 0, 0},  // no channels
        {100, 0, zkbps16, 1, 0},     // no rate
        {100, -8000, zkbps16, 1, 0},
        {-100, 8000, zkbps8, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Size << " bytes " << c.Rate << " Hz " << c.Channels);
        EXPECT_EQ(GetTrackMSec(c.Size, c.Rate, c.Bits, c.Channels), c.Expected);
        EXPECT_EQ(GetTrackMSec(c.Size, c.Rate, BitsPerSampleToSampleFormat(c.Bits), c.Channels), c.Expected);
    }
    EXPECT_EQ(GetTrackMSec(192000, 48000, zksf32, 1), 1000);
}

TEST(MZkAudioFuncs, PowersOfTwoAndFormatMapping) {
    struct Case {
        int32_t Value;
        bool Decrease;
        int32_t Expected;
    };
    const Case cases[] = {{8000, false, 8192}, {8000, true, 4096}, {4096, true, 4096},   {4096, false, 4096},
                          {1, false, 1},       {0, true, 1},       {-5, false, 1},       {3, false, 4},
                          {3, true, 2},        {2, true, 2},       {48000, false, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Value << (c.Decrease ? " decrease" : ""));
        EXPECT_EQ(GetMaxPower2(c.Value, c.Decrease), c.Expected);
    }
    EXPECT_EQ(BitsPerSampleToSampleFormat(zkbps8), zksf8);
    EXPECT_EQ(BitsPerSampleToSampleFormat(zkbps16), zksf16);
    EXPECT_EQ(SampleFormatToBitsPerSample(zksf16), zkbps16);
    for (TZkSampleFormat f : {zksf8, zksf32, zksfFloat, zksfDouble}) EXPECT_EQ(SampleFormatToBitsPerSample(f), zkbps8);
}

TEST(MZkAudioFuncs, MulAmplitudeRoundsHalvesToEvenAndClamps) {
    struct Case {
        double Factor;
        std::vector<uint8_t> In, Out;
    };
    const Case cases8[] = {
        {1.9, {100, 200, 0}, {100, 200, 0}},  // factors below 2.0 leave the block as it is
        {0.5, {100, 200}, {100, 200}},
        {2.0, {100, 130, 200, 0}, {72, 132, 255, 0}},
        {2.5, {129, 127, 131, 133}, {130, 126, 136, 140}},  // 2.5 -> 2, -2.5 -> -2, 7.5 -> 8, 12.5 -> 12
    };
    for (const Case& c : cases8) {
        SCOPED_TRACE(testing::Message() << "8-bit factor " << c.Factor);
        TMemoryStream s = StreamOf(c.In);
        MulAmplitude(&s, c.Factor, zkbps8, 1, static_cast<int32_t>(c.In.size()));
        EXPECT_EQ(Bytes(s), c.Out);
    }
    struct Case16 {
        double Factor;
        std::vector<int16_t> In, Out;
    };
    const Case16 cases16[] = {
        {2.0, {-20000, 20000, 100, -1}, {-32768, 32767, 200, -2}},
        {2.5, {1, 3, -1, -3}, {2, 8, -2, -8}},  // 2.5 -> 2, 7.5 -> 8
        {1.5, {1000}, {1000}},
    };
    for (const Case16& c : cases16) {
        SCOPED_TRACE(testing::Message() << "16-bit factor " << c.Factor);
        TMemoryStream s = StreamOf16(c.In);
        MulAmplitude(&s, c.Factor, zkbps16, 1, static_cast<int32_t>(s.Size()));
        EXPECT_EQ(Samples16(s), c.Out);
    }
    // Only the first ADataSize bytes change, and a size past the stream stops at its end.
    TMemoryStream part = StreamOf({130, 130, 130});
    MulAmplitude(&part, 2.0, zkbps8, 1, 2);
    EXPECT_EQ(Bytes(part), (std::vector<uint8_t>{132, 132, 130}));
    MulAmplitude(&part, 2.0, zkbps8, 1, 1000);
    EXPECT_EQ(Bytes(part), (std::vector<uint8_t>{136, 136, 132}));
}

TEST(MZkAudioFuncs, SilenceNeedsAQuietAndFlatBlock) {
    std::vector<uint8_t> flat(100, 130);
    std::vector<uint8_t> spike = flat;
    spike[50] = 200;
    std::vector<uint8_t> loudFlat(100, 200);
    struct Case {
        const char* Name;
        std::vector<uint8_t> Data;
        uint8_t MinLevel, Interval;
        bool Silent;
    };
    const Case cases[] = {
        {"constant 130", flat, 10, 5, true},
        {"one sample at 200", spike, 10, 5, false},
        {"loud but flat", loudFlat, 10, 5, false},
        {"loud and flat, no level condition", loudFlat, 0, 5, true},
        {"spike, no level condition", spike, 0, 5, false},
        {"empty", {}, 10, 5, false},
        {"within the interval", {128, 131, 125, 128}, 10, 2, true},  // |x|: 0 3 3 0, avg 1
        {"just outside the interval", {128, 132, 125, 128}, 10, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemoryStream s = StreamOf(c.Data);
        EXPECT_EQ(Silence(&s, c.MinLevel, c.Interval, zkbps8, 1, static_cast<int32_t>(c.Data.size())), c.Silent);
    }
    // 16-bit: the thresholds are on the 8-bit scale (times 256).
    TMemoryStream quiet = StreamOf16(std::vector<int16_t>(64, 512));  // avg 2 * 256
    EXPECT_TRUE(Silence(&quiet, 10, 5, zkbps16, 1, 128));
    TMemoryStream loud = StreamOf16(std::vector<int16_t>(64, 2560));  // avg 10 * 256
    EXPECT_FALSE(Silence(&loud, 10, 5, zkbps16, 1, 128));
    // Half a 16-bit sample, and full-scale blocks whose magnitude sum passes 32 bits.
    TMemoryStream half = StreamOf({1});
    EXPECT_FALSE(Silence(&half, 10, 5, zkbps16, 1, 1));
    TMemoryStream big = StreamOf16(std::vector<int16_t>(200000, -32768));
    EXPECT_TRUE(Silence(&big, 0, 0, zkbps16, 1, 400000));
}

TEST(MZkAudioFuncs, SoundLevels) {
    struct Case {
        std::vector<uint8_t> Data;
        uint8_t Expected;
    };
    const Case u8[] = {{{128, 0, 255}, 128}, {{128, 129}, 1}, {{255, 0}, 128}, {{128}, 0}, {{}, 0}, {{127, 200}, 72}};
    for (const Case& c : u8)
        EXPECT_EQ(GetSoundLevel_U8(c.Data.data(), static_cast<int32_t>(c.Data.size())), c.Expected);
    const int8_t s8[] = {3, -128, 127};
    EXPECT_EQ(GetSoundLevel_S8(s8, 1), 3);
    EXPECT_EQ(GetSoundLevel_S8(s8, 3), 128);
    const int16_t s16[] = {-32768, 255, 256, 32767};
    EXPECT_EQ(GetSoundLevel_S16(s16, 1), 128);
    EXPECT_EQ(GetSoundLevel_S16(s16 + 1, 1), 0);
    EXPECT_EQ(GetSoundLevel_S16(s16 + 2, 1), 1);
    EXPECT_EQ(GetSoundLevel_S16(s16 + 3, 1), 127);
    const uint16_t u16[] = {32768, 0, 65535};
    EXPECT_EQ(GetSoundLevel_U16(u16, 1), 0);
    EXPECT_EQ(GetSoundLevel_U16(u16, 2), 128);
    EXPECT_EQ(GetSoundLevel_U16(u16 + 2, 1), 127);
}

TEST(MZkAudioFuncs, SignAndFloatConversions) {
    TMemoryStream s8 = StreamOf({0x00, 0x80, 0xFF});
    ConvertSignedUnsignedSamples(&s8, 3, zkbps8);
    EXPECT_EQ(Bytes(s8), (std::vector<uint8_t>{0x80, 0x00, 0x7F}));
    TMemoryStream s16 = StreamOf16({0, -32768, 1});
    ConvertSignedUnsignedSamples(&s16, 6, zkbps16);
    EXPECT_EQ(Samples16(s16), (std::vector<int16_t>{-32768, 0, -32767}));

    // Channel 1 of a stereo block.
    const int16_t stereo[] = {1, -2, 3, -4, 5, 32767};
    float f[3];
    ConvertS16ToFloat_S16Range(stereo, f, 1, 3, 2);
    EXPECT_EQ(f[0], -2.0f);
    EXPECT_EQ(f[2], 32767.0f);
    const uint8_t bytes[] = {0, 128, 192, 255};
    float g[4];
    ConvertU8ToFloat_S16Range(bytes, g, 0, 4, 1);
    EXPECT_FLOAT_EQ(g[0], -32767.0f);
    EXPECT_FLOAT_EQ(g[1], 0.0f);
    EXPECT_FLOAT_EQ(g[2], 16383.5f);

    const float back[] = {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, 40000.0f, -40000.0f, NAN};
    int16_t out16[8];
    ConvertFloatToS16_S16Range(back, out16, 0, 8, 1);
    EXPECT_EQ(std::vector<int16_t>(out16, out16 + 8), (std::vector<int16_t>{0, 2, 2, 0, -2, 32767, -32768, 0}));
    uint8_t out8[8];
    ConvertFloatToU8_S16Range(back, out8, 0, 8, 1);
    EXPECT_EQ(out8[0], 128);
    EXPECT_EQ(out8[5], 255);
    EXPECT_EQ(out8[6], 0);
    EXPECT_EQ(out8[7], 128);  // not a number: silence
    // Round trip through the float range, written back into channel 1 only.
    uint8_t interleaved[6] = {1, 2, 3, 4, 5, 6};
    float h[3] = {-32767.0f, 0.0f, 16383.5f};
    ConvertFloatToU8_S16Range(h, interleaved, 1, 3, 2);
    EXPECT_EQ(std::vector<uint8_t>(interleaved, interleaved + 6), (std::vector<uint8_t>{1, 0, 3, 128, 5, 192}));
}

TEST(MZkAudioFuncs, VoiceChangeShiftsTheFrequency) {
    const int32_t rate = 8000;
    struct Case {
        int8_t Pitch;
        double Tone, Expected;
    };
    // 100 % is one octave up (bin i takes bin i / 2); 50 % takes bin i / 1.5. Lowering writes
    // bin i into bin i / 1.5, the last bin mapped to a place winning: the tone sits in bin 255
    // of 4096, which is the last one mapped to bin 170.
    const double bin = static_cast<double>(rate) / 4096;
    const Case cases[] = {{100, 500, 1000.0}, {50, 500, 750.0}, {-50, 255 * bin, 170 * bin}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch " << int(c.Pitch));
        TMemoryStream s = StreamOf16(Sine16(c.Tone, rate, 4096, 10000));
        VoiceChange(&s, c.Pitch, zkbps16, 1, static_cast<int32_t>(s.Size()));
        EXPECT_EQ(s.Size(), 8192);
        EXPECT_NEAR(ZeroCrossingFrequency(Samples16(s), rate), c.Expected, c.Expected * 0.03);
    }
    // Pitch 0 changes nothing.
    TMemoryStream same = StreamOf16(Sine16(500, rate, 256, 10000));
    const std::vector<int16_t> before = Samples16(same);
    VoiceChange(&same, 0, zkbps16, 1, 512);
    EXPECT_EQ(Samples16(same), before);
}

TEST(MZkAudioFuncs, VoiceChangeStaysInsideBlocksOfAnySize) {
    // Shifts of an octave or more map bin 1 to bin 0, and blocks sized for the denoiser (480
    // frames) or from the network are no power of two; the sanitizers watch the arrays.
    for (int8_t pitch : {int8_t{127}, int8_t{100}, int8_t{-128}, int8_t{-100}, int8_t{1}})
        for (int32_t count : {1, 2, 3, 480, 1000, 1024}) {
            SCOPED_TRACE(testing::Message() << "pitch " << int(pitch) << ", " << count << " samples");
            TMemoryStream s16 = StreamOf16(Sine16(700, 48000, count, 8000));
            VoiceChange(&s16, pitch, zkbps16, 1, static_cast<int32_t>(s16.Size()));
            EXPECT_EQ(s16.Size(), 2 * count);
            std::vector<uint8_t> b(static_cast<size_t>(count), 128);
            for (int32_t i = 0; i < count; i += 2) b[i] = 160;
            TMemoryStream s8 = StreamOf(b);
            VoiceChange(&s8, pitch, zkbps8, 1, count);
            EXPECT_EQ(s8.Size(), count);
        }
}

TEST(MZkAudioFuncs, NoiseReductionGatesWeakBinsAndKeepsTheSize) {
    // A strong 1 kHz tone passes; a weak one (bins below the threshold) is cleared.
    const int32_t rate = 8000;
    TMemoryStream strong = StreamOf16(Sine16(1000, rate, 4096, 16000));
    NoiseReduction(&strong, zkbps16, 1, rate, 20, static_cast<int32_t>(strong.Size()));
    EXPECT_NEAR(Rms(Samples16(strong)), 16000 / std::sqrt(2.0), 200);
    EXPECT_NEAR(ZeroCrossingFrequency(Samples16(strong), rate), 1000, 10);
    TMemoryStream weak = StreamOf16(Sine16(1000, rate, 4096, 2));
    NoiseReduction(&weak, zkbps16, 1, rate, 20, static_cast<int32_t>(weak.Size()));
    EXPECT_LT(Rms(Samples16(weak)), 0.5);

    // 16-bit stereo, 6000 frames: each channel is padded to 8192 inside, the block stays
    // 24000 bytes and each channel keeps its own tone.
    std::vector<int16_t> stereo;
    const std::vector<int16_t> left = Sine16(500, rate, 6000, 12000), right = Sine16(1500, rate, 6000, 12000);
    for (int32_t i = 0; i < 6000; ++i) {
        stereo.push_back(left[i]);
        stereo.push_back(right[i]);
    }
    TMemoryStream s = StreamOf16(stereo);
    NoiseReduction(&s, zkbps16, 2, rate, 20, 24000);
    ASSERT_EQ(s.Size(), 24000);
    const std::vector<int16_t> out = Samples16(s);
    EXPECT_NEAR(ZeroCrossingFrequency(out, rate, 2, 0), 500, 10);
    EXPECT_NEAR(ZeroCrossingFrequency(out, rate, 2, 1), 1500, 15);

    // 8-bit mono, a block smaller than its stream: the bytes after it stay as they were.
    std::vector<uint8_t> b(1000, 128);
    for (int32_t i = 0; i < 600; ++i)
        b[i] = static_cast<uint8_t>(128 + std::lround(100 * std::sin(2 * std::numbers::pi * 1000 * i / rate)));
    TMemoryStream s8 = StreamOf(b);
    NoiseReduction(&s8, zkbps8, 1, rate, 20, 600);
    EXPECT_EQ(s8.Size(), 1000);
    EXPECT_EQ(std::vector<uint8_t>(s8.Memory() + 600, s8.Memory() + 1000), std::vector<uint8_t>(400, 128));
}

TEST(MZkAudioFuncs, MovingAverageOverTheWindow) {
    // 8-bit magnitudes 0, 4, 4, 4 with window 2 and no previous block: 0, 2, 4, 4.
    TMemoryStream s = StreamOf({128, 132, 124, 132});
    MovingArerage(&s, nullptr, 2, zkbps8);
    EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{128, 130, 132, 132}));
    // The window reaches into the previous block.
    TMemoryStream prev = StreamOf({136});
    TMemoryStream t = StreamOf({128, 128});
    MovingArerage(&t, &prev, 2, zkbps8);
    EXPECT_EQ(Bytes(t), (std::vector<uint8_t>{132, 128}));
    // Window below 2: nothing.
    TMemoryStream u = StreamOf({10, 20});
    MovingArerage(&u, nullptr, 1, zkbps8);
    EXPECT_EQ(Bytes(u), (std::vector<uint8_t>{10, 20}));
    // 16-bit: the sign of each sample, clamped at 0.
    TMemoryStream v = StreamOf16({100, 100, -100});
    MovingArerage(&v, nullptr, 2, zkbps16);
    EXPECT_EQ(Samples16(v), (std::vector<int16_t>{50, 100, 0}));
}

}  // namespace
}  // namespace orbusta
