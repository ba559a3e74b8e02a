// Option dictionaries, id maps and encoder negotiation over the loaded FFmpeg.
#include "engines/MZkFFmpegFuncs.h"

#include <bit>
#include <climits>
#include <cstdlib>

#include "engines/MZkFFmpegApi.h"
#include "platform/rtl/StringList.h"

namespace orbusta {

namespace {

// Flags 0 makes av_dict_set copy both strings and replace an entry that already has the key, so
// the last value set wins. FFmpeg allocates the dictionary when *Dict is null; whoever holds it
// must free it.
bool DictSet(AVDictionary** Dict, const std::string& Key, const std::string& Value) {
    return ZKFF(av_dict_set)(Dict, Key.c_str(), Value.c_str(), 0) == 0;
}

// Numbers travel as decimal text, because dictionary values are strings that FFmpeg parses when
// the option is applied.
bool DictInt(AVDictionary** Dict, const char* Key, int64_t Value) { return DictSet(Dict, Key, std::to_string(Value)); }
bool DictBool(AVDictionary** Dict, const char* Key, bool Value) { return DictSet(Dict, Key, Value ? "1" : "0"); }

// Bit i of the set selects Names[i], so a table must keep the order of its enumeration. With
// "tcp", "udp", "http", bits 0 and 2 (value 5) give "tcp+http". Bits at N and above are ignored.
template <typename TSetType, size_t N>
std::string JoinNames(TSetType Set, const char* const (&Names)[N]) {
    std::string text;
    for (size_t i = 0; i < N; ++i) {
        if (!(Set.Bits() & (1u << i))) continue;
        if (!text.empty()) text += "+";
        text += Names[i];
    }
    // The empty set still yields a word, so the option is written explicitly rather than with an
    // empty value.
    return text.empty() ? "none" : text;
}

// Weight of a sample format for "best" and "similar" choices; planar counts as interleaved.
int32_t FormatWeight(int32_t Format) {
    // Float ranks above 32-bit integer although both take 4 bytes. GetFFmpegSampleSize derives its
    // byte counts from these weights as well, so changing a rank here also changes the sizes
    // there. Formats without a case weigh 0.
    switch (Format) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P: return 1;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P: return 2;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P: return 3;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP: return 4;
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP: return 5;
        default: return 0;
    }
}

// The encoder's older list of channel masks (ended by 0); nullptr when it publishes none.
const uint64_t* OldLayouts(const AVCodec* Codec) {
    // FFmpeg 7 dropped this field from AVCodec, so from that generation on it must not be read;
    // nullptr sends the callers on to NewLayouts.
    if (zkFFMPEG >= zkffmpeg_Ver7) return nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return Codec->channel_layouts;
#pragma GCC diagnostic pop
}

// The newer list of layout records (ended by a record of 0 channels). This FFmpeg fills it on
// every encoder that has a list; it is consulted when the older list is absent, because some
// encoders (G.723.1) publish only this one.
const AVChannelLayout* NewLayouts(const AVCodec* Codec) { return Codec->ch_layouts; }

bool IsAmrNb(const AVCodec* Codec) { return Codec->id == AV_CODEC_ID_AMR_NB; }
bool IsWma(const AVCodec* Codec) { return Codec->id == AV_CODEC_ID_WMAV1 || Codec->id == AV_CODEC_ID_WMAV2; }

// Each speaker position is one bit, so the number of set bits is the channel count: 0x60F has four
// low bits and two high ones, which makes 6.
int32_t ChannelsOfMask(uint64_t Mask) { return std::popcount(Mask); }

}  // namespace

// False without touching the dictionary before generation 3. An empty Host stores the word "none",
// and a Port of 0 or less leaves the port out of the address.
bool SetDictHTTPProxy(AVDictionary** Dict, const std::string& Host, int32_t Port) {
    if (zkFFMPEG < zkffmpeg_Ver3) return false;
    if (Host.empty()) return DictSet(Dict, "http_proxy", "none");
    std::string value = "http://" + Host;
    if (Port > 0) value += ":" + std::to_string(Port);
    return DictSet(Dict, "http_proxy", value);
}

std::string RTSPTransportText(TZkProtocolsEx Transport) {
    // The position is the bit number in TZkProtocolsEx. The fourth name exists only in this set
    // form; SetFormatContextRTSPTransport takes a single protocol and knows the first three.
    static const char* const names[] = {"tcp", "udp", "http", "udp_multicast"};
    return JoinNames(Transport, names);
}

std::string RTSPFlagsText(TZkRTSPFlags Flags) {
    static const char* const names[] = {"prefer_tcp", "listen", "filter_src"};
    return JoinNames(Flags, names);
}

bool SetDictRTSPTransport(AVDictionary** Dict, TZkProtocolsEx Transport) {
    return DictSet(Dict, "rtsp_transport", RTSPTransportText(Transport));
}
bool SetDictRTSPFlags(AVDictionary** Dict, TZkRTSPFlags Flags) {
    return DictSet(Dict, "rtsp_flags", RTSPFlagsText(Flags));
}
bool SetDictAllowedMediaTypes(AVDictionary** Dict, bool Video, bool Audio) {
    // With both flags false the value is "none", so the option is always written and never left to
    // FFmpeg's default.
    const char* value = Video && Audio ? "video+audio" : Video ? "video" : Audio ? "audio" : "none";
    return DictSet(Dict, "allowed_media_types", value);
}
bool SetDictMaxDelay(AVDictionary** Dict, int32_t Value) { return DictInt(Dict, "max_delay", Value); }
bool SetDictSTimeout(AVDictionary** Dict, int32_t Value) { return DictInt(Dict, "stimeout", Value); }
bool SetDictBufferSize(AVDictionary** Dict, int32_t Value) { return DictInt(Dict, "buffer_size", Value); }
bool SetDictTimeout(AVDictionary** Dict, int32_t Value) { return DictInt(Dict, "timeout", Value); }
bool SetDictThreads(AVDictionary** Dict, int32_t Value) { return DictInt(Dict, "threads", Value); }
bool SetDictRecvBufferSize(AVDictionary** Dict, int32_t Value) { return DictInt(Dict, "recv_buffer_size", Value); }
bool SetDictTcpNodelay(AVDictionary** Dict, bool Value) { return DictBool(Dict, "tcp_nodelay", Value); }
bool SetDictBitrate(AVDictionary** Dict, int32_t Value) { return DictInt(Dict, "bitrate", Value); }
bool SetDictBurstBits(AVDictionary** Dict, int32_t Value) { return DictInt(Dict, "burst_bits", Value); }
bool SetDictPktSize(AVDictionary** Dict, int32_t Value) { return DictInt(Dict, "pkt_size", Value); }
bool SetDictOverrunNonfatal(AVDictionary** Dict, bool Value) { return DictBool(Dict, "overrun_nonfatal", Value); }
// FFmpeg's probesize option has a minimum of 32, so smaller values, 0 and negatives included, are
// raised: 0 is stored as "32", while 5000 passes unchanged.
bool SetDictProbeSize(AVDictionary** Dict, int64_t Value) {
    return DictInt(Dict, "probesize", Value < 32 ? 32 : Value);
}
bool SetDictProperty(AVDictionary** Dict, const std::string& Name, const std::string& Value) {
    return DictSet(Dict, Name, Value);
}

// A bad line does not stop the rest: it is skipped, the later lines are still stored, and the
// result turns false. An entry may therefore have been added even when false is returned.
bool SetDictProperties(AVDictionary** Dict, const TStringList& List) {
    bool all = true;
    for (int i = 0; i < List.Count(); ++i) {
        const std::string& line = List.Strings(i);
        size_t eq = line.find('=');
        // A line needs at least one character before its first "=". Only that first one splits, so
        // "a=b=c" stores "b=c" under "a", and "a=" stores an empty value.
        if (eq == std::string::npos || eq == 0) {
            all = false;
            continue;
        }
        if (!SetDictProperty(Dict, line.substr(0, eq), line.substr(eq + 1))) all = false;
    }
    return all;
}

bool SetFormatContextRTSPTransport(void* Context, TZkProtocol Protocol) {
    static const char* const names[] = {"tcp", "udp", "http"};
    // Refuses values above the last name before the table is indexed; the table relies on tcp, udp
    // and http being numbered 0, 1 and 2.
    if (Protocol > zkpHTTP) return false;
    // The option belongs to the RTSP demuxer's private data, not to the format context itself, so
    // the search has to go into the children. A context without such an option makes FFmpeg return
    // an error, which becomes false here.
    return ZKFF(av_opt_set)(Context, "rtsp_transport", names[Protocol], AV_OPT_SEARCH_CHILDREN) == 0;
}

bool SetFormatContextThreads(void* Context, int32_t Value) {
    return ZKFF(av_opt_set)(Context, "threads", std::to_string(Value).c_str(), AV_OPT_SEARCH_CHILDREN) == 0;
}

bool SetFormatContextAllowedMediaTypes(void* Context, bool Video, bool Audio) {
    const char* value = Video && Audio ? "video+audio" : Video ? "video" : Audio ? "audio" : "none";
    return ZKFF(av_opt_set)(Context, "allowed_media_types", value, AV_OPT_SEARCH_CHILDREN) == 0;
}

// Passes the number itself instead of text; FFmpeg checks it against the option's range, and an
// unknown name or a value out of range gives false.
bool SetFormatContextIntOption(void* Context, const std::string& Name, int64_t Value) {
    return ZKFF(av_opt_set_int)(Context, Name.c_str(), Value, AV_OPT_SEARCH_CHILDREN) == 0;
}

// An empty result can mean three things: no such key, a key stored with an empty value, or
// av_dict_get not bound. The key must match in case too. The text is copied because the entry
// belongs to the dictionary and goes away with it.
std::string GetDictValue(AVDictionary* Dict, const std::string& Key) {
    if (!zkFF.av_dict_get) return std::string();
    const AVDictionaryEntry* entry = ZKFF(av_dict_get)(Dict, Key.c_str(), nullptr, AV_DICT_MATCH_CASE);
    return entry ? std::string(entry->value) : std::string();
}

int32_t GetFFmpegVideoCodecID(TZkVideoCodec Codec) {
    switch (Codec) {
        case zkvcMPEG1: return AV_CODEC_ID_MPEG1VIDEO;
        case zkvcMPEG2: return AV_CODEC_ID_MPEG2VIDEO;
        case zkvcMPEG4: return AV_CODEC_ID_MPEG4;
        case zkvcH263P: return AV_CODEC_ID_H263P;
        case zkvcH264: return AV_CODEC_ID_H264;
        case zkvcMJPEG: return AV_CODEC_ID_MJPEG;
        case zkvcWMV1: return AV_CODEC_ID_WMV1;
        case zkvcWMV2: return AV_CODEC_ID_WMV2;
        case zkvcFLV1: return AV_CODEC_ID_FLV1;
        case zkvcRV1: return AV_CODEC_ID_RV10;
        case zkvcRV2: return AV_CODEC_ID_RV20;
        // HEVC is offered from generation 3 on; earlier ones get AV_CODEC_ID_NONE, which the
        // callers treat like a codec without an encoder.
        case zkvcHEVC: return zkFFMPEG >= zkffmpeg_Ver3 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_NONE;
        default: return AV_CODEC_ID_NONE;
    }
}

// Format matters for WAV only, where every sample width is a PCM codec of its own. Float and
// double have no case there and become 32-bit integer PCM. For the other codecs any Format gives
// the same id.
int32_t GetFFmpegAudioCodecID(TZkAudioCodec Codec, TZkSampleFormat Format) {
    switch (Codec) {
        case zkacWAV:
            return Format == zksf8    ? AV_CODEC_ID_PCM_U8
                   : Format == zksf16 ? AV_CODEC_ID_PCM_S16LE
                                      : AV_CODEC_ID_PCM_S32LE;
        case zkacMP2: return AV_CODEC_ID_MP2;
        case zkacMP3: return AV_CODEC_ID_MP3;
        case zkacAC3: return AV_CODEC_ID_AC3;
        case zkacVorbis: return AV_CODEC_ID_VORBIS;
        case zkacFLAC: return AV_CODEC_ID_FLAC;
        case zkacOpus: return AV_CODEC_ID_OPUS;
        case zkacWMAv1: return AV_CODEC_ID_WMAV1;
        case zkacWMAv2: return AV_CODEC_ID_WMAV2;
        case zkacAAC: return AV_CODEC_ID_AAC;
        case zkacRA1: return AV_CODEC_ID_RA_144;
        case zkacG723_1: return AV_CODEC_ID_G723_1;
        case zkacSpeex: return AV_CODEC_ID_SPEEX;
        case zkacWavPack: return AV_CODEC_ID_WAVPACK;
        case zkacALAC: return AV_CODEC_ID_ALAC;
        case zkacAMR: return AV_CODEC_ID_AMR_NB;
        default: return AV_CODEC_ID_NONE;
    }
}

// Two widths are told apart: 16 bits, and everything else as unsigned 8 bits.
int32_t GetFFmpegSampleFormat(TZkBitsPerSample Bits) { return Bits == zkbps16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_U8; }

// Always answers with an interleaved format; a planar twin has to be worked out by the caller. Any
// value without a case, zksfDouble included, becomes double.
int32_t GetFFmpegSampleFormat(TZkSampleFormat Format) {
    switch (Format) {
        case zksf8: return AV_SAMPLE_FMT_U8;
        case zksf16: return AV_SAMPLE_FMT_S16;
        case zksf32: return AV_SAMPLE_FMT_S32;
        case zksfFloat: return AV_SAMPLE_FMT_FLT;
        default: return AV_SAMPLE_FMT_DBL;
    }
}

// Result is written only when true is returned, so the caller must test the return value before
// reading it. Planar formats have no case and are refused.
bool ConvertFFmpegSampleFormat(int32_t Format, TZkSampleFormat& Result) {
    switch (Format) {
        case AV_SAMPLE_FMT_S16: Result = zksf16; return true;
        case AV_SAMPLE_FMT_S32: Result = zksf32; return true;
        case AV_SAMPLE_FMT_FLT: Result = zksfFloat; return true;
        case AV_SAMPLE_FMT_DBL: Result = zksfDouble; return true;
        default: return false;
    }
}

// Bytes of one sample of one channel, equal for planar and interleaved data. The weights 1 to 5
// map to 1, 2, 4, 4 and 8 bytes; weight 0, an unknown format, throws.
int32_t GetFFmpegSampleSize(int32_t Format) {
    switch (FormatWeight(Format)) {
        case 1: return 1;
        case 2: return 2;
        case 3:
        case 4: return 4;
        case 5: return 8;
        default: throw EZkMediaError("Unsupported audio format");
    }
}

// Every mask has as many bits set as the channels asked for: 0x10F is 4 + 1 = 5 and 0x63F is 8.
// Counts above 8 are held at the 8-channel mask, while 1, 0 and negative counts give 0x4, the
// front centre speaker alone.
uint64_t ChannelsToChannelLayout(int32_t Channels) {
    switch (Channels) {
        case 2: return 0x3;
        case 3: return 0xB;
        case 4: return 0xF;
        case 5: return 0x10F;
        case 6: return 0x60F;
        case 7: return 0x70F;
        default: return Channels >= 8 ? 0x63F : 0x4;
    }
}

int32_t GetNumberOfChannels(uint64_t Mask) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // FFmpeg 7 no longer has this function, so its slot may be empty; counting the bits below
    // gives the same number for a mask.
    if (zkFF.av_get_channel_layout_nb_channels) return ZKFF(av_get_channel_layout_nb_channels)(Mask);
#pragma GCC diagnostic pop
    return ChannelsOfMask(Mask);
}

// Turns the ordinal into a single bit: ordinal 1 gives 1, ordinal 3 gives 1 << 2 = 4. The
// enumeration must therefore keep the order of swscale's flag bits, or a different filter would be
// selected.
int32_t GetFlagFilter(TZkFFMpegFilter Filter) { return Filter == zkffNone ? 0 : 1 << (static_cast<int>(Filter) - 1); }

// An encoder without a list has stated no limit, so every format passes. The match is exact: an
// encoder listing only S16P refuses S16, and a caller that accepts either must ask twice.
bool CheckSampleFormat(const AVCodec* Codec, int32_t Format) {
    if (!Codec->sample_fmts) return true;
    for (const AVSampleFormat* f = Codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == Format) return true;
    return false;
}

int32_t GetBestSampleFormat(const AVCodec* Codec) {
    if (!Codec->sample_fmts) return AV_SAMPLE_FMT_U8;
    // Starting at -1 lets even a format of weight 0 replace the U8 default. The strict comparison
    // below keeps the first of equals, so of FLTP followed by FLT the planar one is returned.
    int32_t best = AV_SAMPLE_FMT_U8, weight = -1;
    for (const AVSampleFormat* f = Codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (FormatWeight(*f) > weight) {
            weight = FormatWeight(*f);
            best = *f;
        }
    return best;
}

int32_t GetSimilarSampleFormat(const AVCodec* Codec, int32_t Format) {
    if (!Codec->sample_fmts) return AV_SAMPLE_FMT_U8;
    // 100 is larger than any gap between two weights, so the first entry is always taken, and a
    // later one must be strictly nearer. For S32 (3) against S16 (2) and FLT (4) both gaps are 1,
    // and the one listed first wins.
    int32_t best = AV_SAMPLE_FMT_U8, distance = 100;
    for (const AVSampleFormat* f = Codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
        int32_t d = std::abs(FormatWeight(*f) - FormatWeight(Format));
        if (d < distance) {
            distance = d;
            best = *f;
        }
    }
    return best;
}

// The older list decides when there is one, then the newer, then a fixed rule. A list that is
// present but has no entries sets no limit and accepts any mask.
bool CheckChannelLayout(const AVCodec* Codec, uint64_t Mask) {
    if (const uint64_t* list = OldLayouts(Codec)) {
        if (!*list) return true;
        for (; *list; ++list)
            if (*list == Mask) return true;
        return false;
    }
    if (const AVChannelLayout* list = NewLayouts(Codec)) {
        if (list->nb_channels == 0) return true;
        // u.mask is meaningful only in native order; a custom or unspecified layout stores
        // something else there or nothing, so it must not be compared.
        for (; list->nb_channels; ++list)
            if (list->order == AV_CHANNEL_ORDER_NATIVE && list->u.mask == Mask) return true;
        return false;
    }
    // Without any list AMR narrow band still takes mono only, and every other encoder is left to
    // decide for itself when it is opened.
    return IsAmrNb(Codec) ? Mask == 0x4 : true;
}

// Looks at the newer list alone, whatever the channel order. The result points into the encoder's
// own table, so it must be neither freed nor changed; nullptr means no entry with that count.
const AVChannelLayout* GetLayoutWithChannelCount(const AVCodec* Codec, int32_t Channels) {
    for (const AVChannelLayout* l = NewLayouts(Codec); l && l->nb_channels; ++l)
        if (l->nb_channels == Channels) return l;
    return nullptr;
}

// Picks the layout with the most channels, the first one on a tie: from 0x4, 0x3 and 0x60F it
// returns 0x60F. A list without a usable entry gives 0, and no list at all gives stereo (3).
uint64_t GetBestChannelLayout(const AVCodec* Codec) {
    if (const uint64_t* list = OldLayouts(Codec)) {
        uint64_t best = 0;
        for (; *list; ++list)
            if (ChannelsOfMask(*list) > ChannelsOfMask(best)) best = *list;
        return best;
    }
    if (const AVChannelLayout* list = NewLayouts(Codec)) {
        uint64_t best = 0;
        int32_t most = 0;
        for (; list->nb_channels; ++list)
            if (list->order == AV_CHANNEL_ORDER_NATIVE && list->nb_channels > most) {
                most = list->nb_channels;
                best = list->u.mask;
            }
        return best;
    }
    return 3;
}

// Compares channel counts, not speaker positions, and keeps the first of equally near layouts.
// Asked for 4 channels, a list of 0x4, 0x3 and 0x60F has gaps of 3, 2 and 2, so 0x3 is chosen.
uint64_t GetSimilarChannelLayout(const AVCodec* Codec, int32_t Channels, uint64_t Default) {
    if (const uint64_t* list = OldLayouts(Codec)) {
        uint64_t best = Default;
        int32_t distance = 100;
        for (; *list; ++list) {
            int32_t d = std::abs(ChannelsOfMask(*list) - Channels);
            if (d < distance) {
                distance = d;
                best = *list;
            }
        }
        return best;
    }
    if (const AVChannelLayout* list = NewLayouts(Codec)) {
        uint64_t best = 0;
        int32_t distance = 100;
        for (; list->nb_channels; ++list) {
            if (list->order != AV_CHANNEL_ORDER_NATIVE) continue;
            int32_t d = std::abs(list->nb_channels - Channels);
            if (d < distance) {
                distance = d;
                best = list->u.mask;
            }
        }
        return best;
    }
    return IsAmrNb(Codec) ? 0x4 : Default;
}

// Unlike the mask version this returns the whole record, so layouts outside native order take part
// too. The pointer belongs to the encoder's table and is nullptr when the newer list is missing or
// empty.
const AVChannelLayout* GetSimilarChLayout(const AVCodec* Codec, int32_t Channels) {
    const AVChannelLayout* best = nullptr;
    int32_t distance = 100;
    for (const AVChannelLayout* l = NewLayouts(Codec); l && l->nb_channels; ++l) {
        int32_t d = std::abs(l->nb_channels - Channels);
        if (d < distance) {
            distance = d;
            best = l;
        }
    }
    return best;
}

// A published list, ended by 0, must contain the exact rate, though an empty one accepts all. The
// rules further down apply only when no list exists: 11025 then passes for WMA but not for Vorbis.
bool CheckSampleRate(const AVCodec* Codec, int32_t Rate) {
    if (const int* list = Codec->supported_samplerates) {
        if (!*list) return true;
        for (; *list; ++list)
            if (*list == Rate) return true;
        return false;
    }
    if (IsAmrNb(Codec)) return Rate == 8000;
    if (Codec->id == AV_CODEC_ID_VORBIS) return Rate >= 15000;
    if (IsWma(Codec)) return Rate >= 8000 && Rate <= 48000;
    return Rate >= 8000;
}

// 44100 stands in when the encoder publishes no list; a list that is present but empty gives 0.
int32_t GetBestSampleRate(const AVCodec* Codec) {
    const int* list = Codec->supported_samplerates;
    if (!list) return 44100;
    int32_t best = 0;
    for (; *list; ++list)
        if (*list > best) best = *list;
    return best;
}

int32_t GetSimilarSampleRate(const AVCodec* Codec, int32_t Rate) {
    if (const int* list = Codec->supported_samplerates) {
        // An empty list returns the wanted rate itself, in step with CheckSampleRate, which
        // accepts any rate in that case.
        int32_t best = Rate;
        int64_t distance = INT64_MAX;
        for (; *list; ++list) {
            // Widened to 64 bits so that the difference cannot overflow for extreme rates. For
            // 44100 against 48000, 24000 and 16000 the smallest gap is 3900, so 48000 is taken.
            int64_t d = std::llabs(int64_t{*list} - Rate);
            if (d < distance) {
                distance = d;
                best = *list;
            }
        }
        return best;
    }
    if (IsAmrNb(Codec)) return 8000;
    // Same limits as the list-free rules of CheckSampleRate, so the returned rate passes that
    // check; the two must be changed together. Vorbis at 11025 is raised to 15000, and WMA at
    // 96000 is lowered to 48000.
    int32_t rate = Rate < (Codec->id == AV_CODEC_ID_VORBIS ? 15000 : 8000)
                       ? (Codec->id == AV_CODEC_ID_VORBIS ? 15000 : 8000)
                       : Rate;
    if (IsWma(Codec) && rate > 48000) rate = 48000;
    return rate;
}

// Only G.723.1 is restricted, to 6300 bits per second; GetSimilarBitrate returns that same value,
// so its answer always passes here.
bool CheckBitrate(const AVCodec* Codec, int32_t Bitrate) { return Codec->id != AV_CODEC_ID_G723_1 || Bitrate == 6300; }
int32_t GetSimilarBitrate(const AVCodec* Codec, int32_t Bitrate) {
    return Codec->id == AV_CODEC_ID_G723_1 ? 6300 : Bitrate;
}

bool IsFFmpegCodecAvailable(int32_t Id) { return ZKFF(avcodec_find_encoder)(static_cast<AVCodecID>(Id)) != nullptr; }

bool IsCodecAvailable(TZkAudioCodec Codec) {
    // Must come first: the lookups call through entry points that are null until FFmpeg is bound.
    if (!IsSupportedFFmpeg()) return false;
    // The sample format picks the PCM codec for WAV, so the codec counts as available only when
    // all three can be encoded.
    if (Codec == zkacWAV)
        return IsFFmpegCodecAvailable(AV_CODEC_ID_PCM_U8) && IsFFmpegCodecAvailable(AV_CODEC_ID_PCM_S16LE) &&
               IsFFmpegCodecAvailable(AV_CODEC_ID_PCM_S32LE);
    // The format is only a filler here, since it has no influence on the id of a codec other than
    // WAV.
    return IsFFmpegCodecAvailable(GetFFmpegAudioCodecID(Codec, zksf16));
}

bool IsCodecAvailable(TZkVideoCodec Codec) {
    if (!IsSupportedFFmpeg()) return false;
    return IsFFmpegCodecAvailable(GetFFmpegVideoCodecID(Codec));
}

}  // namespace orbusta
