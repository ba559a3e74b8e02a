// Format tables: names, extensions, numbers and frame sizes, both ways.
#include "foundation/base/MZkFormatInfo.h"

#include <gtest/gtest.h>

namespace orbusta {
namespace {

// Looks up name and extensions for the same codec together, so a row that is out of step in either
// table shows up.
TEST(MZkFormatInfoCodecs, VideoCodecNamesAndExtensions) {
    struct Case {
        TZkVideoCodec Codec;
        const char* Name;
        const char* Exts;
    };
    // Several extensions are separated by one blank. The default codec and values without a table
    // row, such as 13 and 255, both give "?" rather than an empty text.
    const Case cases[] = {
        {zkvcDefault, "?", "?"},
        {zkvcMPEG1, "MPEG-1", "mpeg"},
        {zkvcMPEG4, "MPEG-4", "mp4 3gp"},
        {zkvcH263P, "H.263+", "avi"},
        {zkvcH264, "H.264", "mp4 avi mov"},
        {zkvcMJPEG, "MJPEG", "mjpeg"},
        {zkvcWMV2, "Windows Media Video 8", "avi"},
        {zkvcFLV1, "FLV (Sorenson Spark)", "flv"},
        {zkvcRV2, "RV20 (RealVideo 2)", "rm"},
        {zkvcHEVC, "H.265 (High Efficiency Video Coding)", "mp4 mkv"},
        {static_cast<TZkVideoCodec>(13), "?", "?"},
        {static_cast<TZkVideoCodec>(255), "?", "?"},
    };
    for (const Case& c : cases) {
        // The cast prints the codec's number, which identifies the failing row.
        EXPECT_EQ(GetVideoCodecName(c.Codec), c.Name) << int(c.Codec);
        EXPECT_EQ(GetVideoCodecFileExts(c.Codec), c.Exts) << int(c.Codec);
    }
}

TEST(MZkFormatInfoCodecs, AudioCodecNamesAndExtensions) {
    struct Case {
        TZkAudioCodec Codec;
        const char* Name;
        const char* Ext;
    };
    // Each audio codec has a single extension, but not a unique one: WAV and G.723.1 both use
    // "wav", so a codec cannot be derived from the extension.
    const Case cases[] = {
        {zkacDefault, "?", "?"},
        {zkacWAV, "WAV (Waveform Audio)", "wav"},
        {zkacMP3, "MP3 (MPEG-1 Audio Layer III)", "mp3"},
        {zkacVorbis, "Vorbis", "ogg"},
        {zkacWMAv1, "WMA (Windows Media Audio) v.1", "wma"},
        {zkacAAC, "AAC (Advanced Audio Coding)", "m4a"},
        {zkacG723_1, "G.723.1", "wav"},
        {zkacWavPack, "WavPack", "wv"},
        {zkacAMR, "AMR (Adaptive Multi-Rate audio codec)", "amr"},
        {static_cast<TZkAudioCodec>(17), "?", "?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetAudioCodecName(c.Codec), c.Name) << int(c.Codec);
        EXPECT_EQ(GetAudioCodecFileExt(c.Codec), c.Ext) << int(c.Codec);
    }
}

TEST(MZkFormatInfoSamples, SampleFormatsAndWidths) {
    struct Case {
        TZkSampleFormat Format;
        const char* Name;
        int32_t Bits;
    };
    // Width alone does not identify a format, as 32-bit integers and floats share it. An unknown
    // format is named "?" but still has a width of 8, not 0.
    const Case cases[] = {
        {zksf8, "8 bits", 8},     {zksf16, "16 bits", 16},          {zksf32, "32 bits", 32},
        {zksfFloat, "float", 32}, {zksfDouble, "double float", 64}, {static_cast<TZkSampleFormat>(5), "?", 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetSampleFormatName(c.Format), c.Name) << int(c.Format);
        EXPECT_EQ(GetBitsPerSample(c.Format), c.Bits) << int(c.Format);
    }
    // GetBitsPerSample also accepts the two-value width type, which ConvertBitsPerSample produces
    // below.
    EXPECT_EQ(GetBitsPerSample(zkbps8), 8);
    EXPECT_EQ(GetBitsPerSample(zkbps16), 16);

    struct Width {
        int32_t Bits;
        TZkBitsPerSample Expected;
    };
    // The split lies just above 8: 9 already selects 16 bits, and 32 is held to 16. Zero and
    // negative widths fall on the 8-bit side.
    for (const Width& w : {Width{8, zkbps8}, Width{9, zkbps16}, Width{16, zkbps16}, Width{32, zkbps16},
                           Width{0, zkbps8}, Width{-16, zkbps8}})
        EXPECT_EQ(ConvertBitsPerSample(w.Bits), w.Expected) << w.Bits;
}

TEST(MZkFormatInfoSamples, EveryListedRateRoundTrips) {
    // The two arrays are paired by position, so a new rate has to be added at the same place in
    // both.
    const TZkSamplesPerSec all[] = {zksps8000, zksps11025, zksps22050, zksps44100, zksps48000, zksps96000, zksps192000};
    const int32_t rates[] = {8000, 11025, 22050, 44100, 48000, 96000, 192000};
    for (size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(GetSamplesPerSec(all[i]), rates[i]);
        EXPECT_EQ(ConvertSamplesPerSec(rates[i]), all[i]) << rates[i];
    }
    // An unknown member falls back to 44100, whereas an unlisted number converted the other way
    // goes to one of the ends.
    EXPECT_EQ(GetSamplesPerSec(static_cast<TZkSamplesPerSec>(7)), 44100);
}

// Unlisted rates do not snap to a neighbour: below 8000 is the lowest member, anything else the
// highest, so 16 kHz and 32 kHz select 192 kHz.
TEST(MZkFormatInfoSamples, UnlistedRatesGoToTheEnds) {
    struct Case {
        int32_t Rate;
        TZkSamplesPerSec Expected;
    };
    // Includes values one off a listed rate: 7999 goes to the bottom, while 8001 and 44099 go to
    // the top although their neighbours are listed.
    const Case cases[] = {
        {0, zksps8000},       {7999, zksps8000},    {-44100, zksps8000},  {8001, zksps192000},
        {16000, zksps192000}, {32000, zksps192000}, {44099, zksps192000}, {384000, zksps192000},
    };
    for (const Case& c : cases) EXPECT_EQ(ConvertSamplesPerSec(c.Rate), c.Expected) << c.Rate;
}

TEST(MZkFormatInfoFrames, SizesOfEveryResolution) {
    struct Case {
        TZkVideoResolution Res;
        int32_t W, H;
    };
    // The default and an unknown member both report 0 x 0, so callers get no usable size from
    // them.
    const Case cases[] = {
        {zkDefault, 0, 0},         {zk160_120, 160, 120},
        {zk320_240, 320, 240},     {zk640_480, 640, 480},
        {zk1024_768, 1024, 768},   {zk1280_720, 1280, 720},
        {zk1900_1280, 1900, 1280}, {static_cast<TZkVideoResolution>(7), 0, 0},
    };
    for (const Case& c : cases) {
        // Starting at -1 shows that both outputs are written even when the expected size is 0 x 0.
        int32_t w = -1, h = -1;
        GetSizeFromResolution(c.Res, w, h);
        EXPECT_EQ(w, c.W) << int(c.Res);
        EXPECT_EQ(h, c.H) << int(c.Res);
    }
}

TEST(MZkFormatInfoFrames, ResolutionFromSize) {
    struct Case {
        int32_t W, H;
        TZkVideoResolution Expected;
    };
    // The largest table size that is exceeded on both sides selects the next entry up. 1281 x 721
    // exceeds 1280 x 720 and gives 1900 x 1280; at 1281 x 720 the height no longer does, 768 is
    // not exceeded either, and 640 x 480 is the first that is, giving 1024 x 768. If none is
    // exceeded, the result is 160 x 120, which also takes in zero and negative sizes.
    const Case cases[] = {
        // Each table size gives itself, except 1280 x 720: its height is not above 768.
        {160, 120, zk160_120},
        {320, 240, zk320_240},
        {640, 480, zk640_480},
        {1024, 768, zk1024_768},
        {1280, 720, zk1024_768},
        {1900, 1280, zk1900_1280},
        // Comparisons are strict and need both sides.
        {1281, 721, zk1900_1280},
        {1281, 720, zk1024_768},
        {1025, 769, zk1280_720},
        {161, 121, zk320_240},
        {161, 120, zk160_120},
        {160, 1000, zk160_120},
        {2000, 100, zk160_120},
        {0, 0, zk160_120},
        {-5, -5, zk160_120},
        {1920, 1080, zk1900_1280},
    };
    for (const Case& c : cases) EXPECT_EQ(GetVideoResolutionFromSize(c.W, c.H), c.Expected) << c.W << "x" << c.H;
}

}  // namespace
}  // namespace orbusta
