/*
 * Answers questions about codecs, sample formats, rates and frame sizes from constant tables whose
 * row number is the enumeration value. Lookups go through RowOf, which checks the bound, and
 * FieldOf, which picks one column or a fallback, so a value past a table never reads outside it.
 * The reverse conversions search the same tables or compare against a limit, and they return a
 * member for whatever number they are given. A new enumeration member needs its row at the
 * matching position.
 */
#include "foundation/base/MZkFormatInfo.h"

#include <iterator>

namespace orbusta {

namespace {

constexpr const char* kUnknown = "?";

struct TCodecRow {
    const char* Name;
    const char* Exts;
};

// Indexed by TZkVideoCodec; row 0 is zkvcDefault.
constexpr TCodecRow kVideoCodecs[] = {
    {kUnknown, kUnknown},
    {"MPEG-1", "mpeg"},
    {"MPEG-2", "mpeg"},
    {"MPEG-4", "mp4 3gp"},
    {"H.263+", "avi"},
    {"H.264", "mp4 avi mov"},
    {"MJPEG", "mjpeg"},
    {"Windows Media Video 7", "avi"},
    {"Windows Media Video 8", "avi"},
    {"FLV (Sorenson Spark)", "flv"},
    {"RV10 (RealVideo 1)", "rm"},
    {"RV20 (RealVideo 2)", "rm"},
    {"H.265 (High Efficiency Video Coding)", "mp4 mkv"},
};
// Catches a member added at the end without a row. It compares counts only, so rows in the wrong
// order still compile and give wrong names.
static_assert(std::size(kVideoCodecs) == zkvcHEVC + 1);

// Indexed by TZkAudioCodec; row 0 is zkacDefault.
constexpr TCodecRow kAudioCodecs[] = {
    {kUnknown, kUnknown},
    {"WAV (Waveform Audio)", "wav"},
    {"MP2 (MPEG-1 Audio Layer II)", "mp2"},
    {"MP3 (MPEG-1 Audio Layer III)", "mp3"},
    {"AC3 (Dolby Audio Codec 3)", "ac3"},
    {"Vorbis", "ogg"},
    {"FLAC (Free Lossless Audio Codec)", "flac"},
    {"Opus", "opus"},
    {"WMA (Windows Media Audio) v.1", "wma"},
    {"WMA (Windows Media Audio) v.2", "wma"},
    {"AAC (Advanced Audio Coding)", "m4a"},
    {"RealAudio 1", "ra"},
    {"G.723.1", "wav"},
    {"Speex", "spx"},
    {"WavPack", "wv"},
    {"ALAC (Apple Lossless Audio Codec)", "m4a"},
    {"AMR (Adaptive Multi-Rate audio codec)", "amr"},
};
static_assert(std::size(kAudioCodecs) == zkacAMR + 1);

struct TSampleFormatRow {
    const char* Name;
    int32_t Bits;
};
// Indexed by TZkSampleFormat.
constexpr TSampleFormatRow kSampleFormats[] = {
    {"8 bits", 8}, {"16 bits", 16}, {"32 bits", 32}, {"float", 32}, {"double float", 64},
};
static_assert(std::size(kSampleFormats) == zksfDouble + 1);

// Indexed by TZkSamplesPerSec.
constexpr int32_t kSampleRates[] = {8000, 11025, 22050, 44100, 48000, 96000, 192000};
static_assert(std::size(kSampleRates) == zksps192000 + 1);
// Fallback for a member outside kSampleRates, used by GetSamplesPerSec.
constexpr int32_t kDefaultSampleRate = 44100;

struct TFrameSize {
    int32_t Width;
    int32_t Height;
};
// Indexed by TZkVideoResolution; row 0 is zkDefault. The last row is 1900 x 1280 as stored by
// the components, not a 1920 x 1080 frame.
constexpr TFrameSize kFrameSizes[] = {
    {0, 0}, {160, 120}, {320, 240}, {640, 480}, {1024, 768}, {1280, 720}, {1900, 1280},
};
static_assert(std::size(kFrameSizes) == zk1900_1280 + 1);

// The table size is deduced from the array, so the bound cannot drift from the data. Ordinal is
// unsigned, so a negative value turns into a huge one and also yields null.
template <class Row, size_t N>
const Row* RowOf(const Row (&Table)[N], unsigned Ordinal) {
    return Ordinal < N ? &Table[Ordinal] : nullptr;
}

// One column of the row for Ordinal, or Default for an ordinal past the table.
template <class Row, size_t N, class Field>
Field FieldOf(const Row (&Table)[N], unsigned Ordinal, Field Row::*Column, Field Default) {
    const Row* r = RowOf(Table, Ordinal);
    return r ? r->*Column : Default;
}

}  // namespace

std::string GetVideoCodecName(TZkVideoCodec Codec) { return FieldOf(kVideoCodecs, Codec, &TCodecRow::Name, kUnknown); }

std::string GetVideoCodecFileExts(TZkVideoCodec Codec) {
    return FieldOf(kVideoCodecs, Codec, &TCodecRow::Exts, kUnknown);
}

std::string GetAudioCodecName(TZkAudioCodec Codec) { return FieldOf(kAudioCodecs, Codec, &TCodecRow::Name, kUnknown); }

std::string GetAudioCodecFileExt(TZkAudioCodec Codec) {
    return FieldOf(kAudioCodecs, Codec, &TCodecRow::Exts, kUnknown);
}

std::string GetSampleFormatName(TZkSampleFormat Format) {
    return FieldOf(kSampleFormats, Format, &TSampleFormatRow::Name, kUnknown);
}

// Tests for zkbps16 alone, so any other value counts as 8 bits.
int32_t GetBitsPerSample(TZkBitsPerSample Bits) { return Bits == zkbps16 ? 16 : 8; }

int32_t GetBitsPerSample(TZkSampleFormat Format) { return FieldOf(kSampleFormats, Format, &TSampleFormatRow::Bits, 8); }

int32_t GetSamplesPerSec(TZkSamplesPerSec Rate) {
    const int32_t* r = RowOf(kSampleRates, Rate);
    return r ? *r : kDefaultSampleRate;
}

TZkSamplesPerSec ConvertSamplesPerSec(int32_t Rate) {
    for (unsigned i = 0; i < std::size(kSampleRates); ++i)
        if (kSampleRates[i] == Rate) return static_cast<TZkSamplesPerSec>(i);
    // Reached only by rates that are not listed: 7999 gives zksps8000, 16000 gives zksps192000.
    return Rate < kSampleRates[zksps8000] ? zksps8000 : zksps192000;
}

TZkBitsPerSample ConvertBitsPerSample(int32_t Bits) { return Bits <= 8 ? zkbps8 : zkbps16; }

void GetSizeFromResolution(TZkVideoResolution Resolution, int32_t& Width, int32_t& Height) {
    // Both outputs are written in every case, so callers need not preset them.
    const TFrameSize* r = RowOf(kFrameSizes, Resolution);
    Width = r ? r->Width : 0;
    Height = r ? r->Height : 0;
}

TZkVideoResolution GetVideoResolutionFromSize(int32_t Width, int32_t Height) {
    // From the largest resolution down: both sides must exceed the table row just below it.
    for (unsigned i = zk1900_1280; i > zk160_120; --i) {
        const TFrameSize& below = kFrameSizes[i - 1];
        // Both comparisons are strict, so a table size maps to its own member when both sides
        // exceed the row below: 640 x 480 fails against 640 x 480, then passes against 320 x 240
        // and gives zk640_480.
        if (Width > below.Width && Height > below.Height) return static_cast<TZkVideoResolution>(i);
    }
    // Also the answer for zero or negative sizes.
    return zk160_120;
}

}  // namespace orbusta
