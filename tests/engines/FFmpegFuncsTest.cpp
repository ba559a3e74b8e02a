// Option dictionaries, id maps and encoder negotiation against this machine's FFmpeg: the
// dictionary is read back, the negotiation runs on the real encoders.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "engines/MZkFFmpegFuncs.h"
#include "platform/rtl/StringList.h"

using namespace orbusta;

namespace {

class FFmpegFuncs : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies can call through ZKFF
    // without checking for FFmpeg again.
    void SetUp() override { ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error; }
    void TearDown() override {
        // TearDown runs even after a failed SetUp. Dict is still null then, and the guard keeps
        // this from calling into an FFmpeg that was not loaded.
        if (Dict) ZKFF(av_dict_free)(&Dict);
    }
    std::string Get(const char* Key) { return GetDictValue(Dict, Key); }
    // Starts null; the setters take its address so that FFmpeg can allocate the dictionary on the
    // first entry. Each test gets a new fixture, so no option carries over to the next one.
    AVDictionary* Dict = nullptr;
};

// Null when this FFmpeg has no encoder for the id. Tests that need the encoder assert on it, the
// others skip their block.
const AVCodec* Encoder(AVCodecID Id) { return ZKFF(avcodec_find_encoder)(Id); }

}  // namespace

TEST_F(FFmpegFuncs, DictionaryEntriesAreWrittenAsFFmpegTakesThem) {
    // The text follows the setter's own order, not that of the braces: HTTP is named first here
    // and still comes out last.
    EXPECT_TRUE(SetDictRTSPTransport(&Dict, TZkProtocolsEx{zkpeHTTP, zkpeTCP}));
    EXPECT_EQ(Get("rtsp_transport"), "tcp+http");
    // Writing the same key again replaces its value, and an empty set is written out as "none"
    // instead of leaving "tcp+http" in place.
    EXPECT_TRUE(SetDictRTSPTransport(&Dict, TZkProtocolsEx{}));
    EXPECT_EQ(Get("rtsp_transport"), "none");
    EXPECT_TRUE(SetDictRTSPFlags(&Dict, TZkRTSPFlags{zkfFilterSrc, zkfPreferTCP}));
    EXPECT_EQ(Get("rtsp_flags"), "prefer_tcp+filter_src");
    // 32 is the smallest probesize FFmpeg accepts, so 10 and -5 are both raised to it, while
    // 5000000 goes through unchanged.
    EXPECT_TRUE(SetDictProbeSize(&Dict, 10));
    EXPECT_EQ(Get("probesize"), "32");
    EXPECT_TRUE(SetDictProbeSize(&Dict, -5));
    EXPECT_EQ(Get("probesize"), "32");
    EXPECT_TRUE(SetDictProbeSize(&Dict, 5000000));
    EXPECT_EQ(Get("probesize"), "5000000");
    EXPECT_TRUE(SetDictHTTPProxy(&Dict, "proxy.lan", 3128));
    EXPECT_EQ(Get("http_proxy"), "http://proxy.lan:3128");
    // Port 0 means no port and drops the colon too. An empty host gives "none" even though a port
    // is passed.
    EXPECT_TRUE(SetDictHTTPProxy(&Dict, "proxy.lan", 0));
    EXPECT_EQ(Get("http_proxy"), "http://proxy.lan");
    EXPECT_TRUE(SetDictHTTPProxy(&Dict, "", 3128));
    EXPECT_EQ(Get("http_proxy"), "none");
    const std::pair<std::pair<bool, bool>, const char*> media[] = {
        {{true, true}, "video+audio"}, {{true, false}, "video"}, {{false, true}, "audio"}, {{false, false}, "none"}};
    for (const auto& m : media) {
        EXPECT_TRUE(SetDictAllowedMediaTypes(&Dict, m.first.first, m.first.second));
        EXPECT_EQ(Get("allowed_media_types"), m.second);
    }
    EXPECT_TRUE(SetDictTcpNodelay(&Dict, true));
    EXPECT_EQ(Get("tcp_nodelay"), "1");
    EXPECT_TRUE(SetDictOverrunNonfatal(&Dict, false));
    EXPECT_EQ(Get("overrun_nonfatal"), "0");
    EXPECT_TRUE(SetDictBufferSize(&Dict, 1000000));
    EXPECT_EQ(Get("buffer_size"), "1000000");
    TStringList custom;
    custom.Add("fflags=nobuffer");
    // The value keeps its space, since the line is divided at the equals sign and not at blanks.
    custom.Add("user_agent=Orbusta test");
    EXPECT_TRUE(SetDictProperties(&Dict, custom));
    EXPECT_EQ(Get("user_agent"), "Orbusta test");
    custom.Add("no equals sign");
    EXPECT_FALSE(SetDictProperties(&Dict, custom)) << "a line that is not name=value fails the list";
}

TEST_F(FFmpegFuncs, OptionsOnAnExistingContext) {
    // The context is allocated without opening anything and belongs to the test, which frees it at
    // the end.
    AVFormatContext* context = ZKFF(avformat_alloc_context)();
    ASSERT_NE(context, nullptr);
    // max_delay is both an option and a plain field of the context, so the effect of setting it by
    // name can be read directly.
    EXPECT_TRUE(SetFormatContextIntOption(context, "max_delay", 250000));
    EXPECT_EQ(context->max_delay, 250000);
    // A plain context has no demuxer yet, so the RTSP demuxer's own options are not there.
    EXPECT_FALSE(SetFormatContextRTSPTransport(context, zkpTCP));
    EXPECT_FALSE(SetFormatContextIntOption(context, "no_such_option", 1));
    ZKFF(avformat_free_context)(context);
}

TEST_F(FFmpegFuncs, MapsOfCodecsFormatsLayoutsAndFilters) {
    EXPECT_EQ(GetFFmpegVideoCodecID(zkvcH264), AV_CODEC_ID_H264);
    EXPECT_EQ(GetFFmpegVideoCodecID(zkvcHEVC), AV_CODEC_ID_HEVC);
    EXPECT_EQ(GetFFmpegVideoCodecID(zkvcDefault), AV_CODEC_ID_NONE);
    // For WAV the sample format picks the PCM codec: 8 bits are unsigned, 16 bits signed
    // little-endian, and float is mapped to 32-bit integer PCM, not to a float codec.
    EXPECT_EQ(GetFFmpegAudioCodecID(zkacWAV, zksf8), AV_CODEC_ID_PCM_U8);
    EXPECT_EQ(GetFFmpegAudioCodecID(zkacWAV, zksf16), AV_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(GetFFmpegAudioCodecID(zkacWAV, zksfFloat), AV_CODEC_ID_PCM_S32LE);
    EXPECT_EQ(GetFFmpegAudioCodecID(zkacRA1, zksf16), AV_CODEC_ID_RA_144);
    // Each mask bit is one speaker. 0x63F is 0x3F (six bits) plus 0x600 (two bits), so 12 channels
    // are brought down to 8; 0 channels become 0x4, the front centre alone.
    EXPECT_EQ(ChannelsToChannelLayout(12), 0x63Fu);
    EXPECT_EQ(ChannelsToChannelLayout(0), 0x4u);
    EXPECT_EQ(ChannelsToChannelLayout(6), 0x60Fu);
    EXPECT_EQ(GetNumberOfChannels(0x63F), 8);
    EXPECT_EQ(GetFFmpegSampleSize(AV_SAMPLE_FMT_FLTP), 4);
    EXPECT_EQ(GetFFmpegSampleSize(AV_SAMPLE_FMT_DBL), 8);
    EXPECT_THROW(GetFFmpegSampleSize(AV_SAMPLE_FMT_NONE), EZkMediaError);
    EXPECT_EQ(GetFlagFilter(zkffNone), 0);
    EXPECT_EQ(GetFlagFilter(zkffBilinear), SWS_BILINEAR);
    EXPECT_EQ(GetFlagFilter(zkffLaczos), SWS_LANCZOS);
    EXPECT_EQ(GetFlagFilter(zkffSpline), SWS_SPLINE);
    TZkSampleFormat f{};
    EXPECT_TRUE(ConvertFFmpegSampleFormat(AV_SAMPLE_FMT_FLT, f));
    EXPECT_EQ(f, zksfFloat);
    // Only the packed float format converts here; its planar twin is refused, so a caller must
    // look at the result before using f.
    EXPECT_FALSE(ConvertFFmpegSampleFormat(AV_SAMPLE_FMT_FLTP, f));
    EXPECT_EQ(GetFFmpegSampleFormat(zkbps16), AV_SAMPLE_FMT_S16);
}

TEST_F(FFmpegFuncs, NegotiationOnThisMachinesEncoders) {
    const AVCodec* mp2 = Encoder(AV_CODEC_ID_MP2);  // lists 44100 48000 32000 22050 24000 16000
    ASSERT_NE(mp2, nullptr);
    // 48000 is the highest rate in the list, not its first entry. For 44000 below, 44100 is 100
    // away and 48000 is 4000 away, so 44100 is chosen.
    EXPECT_EQ(GetBestSampleRate(mp2), 48000);
    EXPECT_TRUE(CheckSampleRate(mp2, 32000));
    EXPECT_FALSE(CheckSampleRate(mp2, 11025));
    EXPECT_EQ(GetSimilarSampleRate(mp2, 44000), 44100);
    const AVCodec* aac = Encoder(AV_CODEC_ID_AAC);
    ASSERT_NE(aac, nullptr);
    EXPECT_EQ(GetBestSampleFormat(aac), AV_SAMPLE_FMT_FLTP);
    EXPECT_TRUE(CheckSampleFormat(aac, AV_SAMPLE_FMT_FLTP));
    EXPECT_FALSE(CheckSampleFormat(aac, AV_SAMPLE_FMT_S16));
    // The encoder takes planar float, so a request for 16-bit samples is answered with a format
    // the caller has to convert to.
    EXPECT_EQ(GetSimilarSampleFormat(aac, AV_SAMPLE_FMT_S16), AV_SAMPLE_FMT_FLTP);
    const AVCodec* g723 = Encoder(AV_CODEC_ID_G723_1);
    if (g723) {
        // It publishes only the newer layout list: mono.
        EXPECT_FALSE(CheckChannelLayout(g723, 0x3));
        EXPECT_TRUE(CheckChannelLayout(g723, 0x4));
        EXPECT_EQ(GetSimilarChannelLayout(g723, 2, 3), 0x4u);
        EXPECT_FALSE(CheckBitrate(g723, 64000));
        EXPECT_EQ(GetSimilarBitrate(g723, 64000), 6300);
        ASSERT_NE(GetLayoutWithChannelCount(g723, 1), nullptr);
        EXPECT_EQ(GetLayoutWithChannelCount(g723, 2), nullptr);
    }
    const AVCodec* vorbis = Encoder(AV_CODEC_ID_VORBIS);
    // Only an encoder that publishes no rates gets here, where the negotiation uses limits of its
    // own: 11025 is raised to 15000 for Vorbis, and below 96000 is lowered to 48000 for WMA.
    if (vorbis && !vorbis->supported_samplerates) {
        EXPECT_FALSE(CheckSampleRate(vorbis, 11025));
        EXPECT_EQ(GetSimilarSampleRate(vorbis, 11025), 15000);
    }
    const AVCodec* wma = Encoder(AV_CODEC_ID_WMAV2);
    if (wma && !wma->supported_samplerates) {
        EXPECT_FALSE(CheckSampleRate(wma, 96000));
        EXPECT_EQ(GetSimilarSampleRate(wma, 96000), 48000);
    }
    EXPECT_TRUE(IsCodecAvailable(zkacWAV));
    EXPECT_TRUE(IsCodecAvailable(zkvcMJPEG));
    EXPECT_TRUE(IsCodecAvailable(zkvcH264));
    // The default kind maps to AV_CODEC_ID_NONE, as the map test shows, so there is no encoder to
    // find.
    EXPECT_FALSE(IsCodecAvailable(zkvcDefault));
}
