// The capability lists, read from the loaded FFmpeg on every call.
#include "engines/MZkFFmpegLists.h"

#include <array>
#include <string>

#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "engines/MZkFFmpegFuncs.h"
#include "foundation/base/MZkFormatInfo.h"

namespace orbusta {

namespace {

// Brackets a list's update and clears it first.
class TListUpdate {
public:
    // Ties BeginUpdate and EndUpdate to a scope, so every early return in the list functions still
    // ends the update. Because the list is cleared right away, such a return leaves it empty
    // rather than holding old items.
    explicit TListUpdate(TStringList& List) : FList(List) {
        FList.BeginUpdate();
        FList.Clear();
    }
    ~TListUpdate() { FList.EndUpdate(); }
    // A copy would call EndUpdate a second time for a single BeginUpdate.
    TListUpdate(const TListUpdate&) = delete;
    TListUpdate& operator=(const TListUpdate&) = delete;

private:
    TStringList& FList;
};

// Shown and Muxer are kept apart because only the short name can be looked up, while the user sees
// the other.
struct TFileFormat {
    const char* Shown;  // the item's text
    const char* Muxer;  // FFmpeg's short name of the container
};
// FFmpeg knows its containers by short name only: Matroska is "matroska", not "MKV".
constexpr std::array<TFileFormat, 9> kFileFormats{{{"MP4", "mp4"},
                                                   {"AVI", "avi"},
                                                   {"MPEG", "mpeg"},
                                                   {"3GP", "3gp"},
                                                   {"FLV", "flv"},
                                                   {"MKV", "matroska"},
                                                   {"MOV", "mov"},
                                                   {"RM", "rm"},
                                                   {"MJPEG", "mjpeg"}}};

// Settings without an FFmpeg counterpart arrive as AV_CODEC_ID_NONE and are answered here without
// asking FFmpeg.
const AVCodec* FindEncoder(int32_t Id) {
    if (Id == AV_CODEC_ID_NONE) return nullptr;
    return ZKFF(avcodec_find_encoder)(static_cast<AVCodecID>(Id));
}

// The next registered codec after *Opaque / Prev, by whichever walk FFmpeg offers.
const AVCodec* NextCodec(void*& Opaque, const AVCodec* Prev) {
    // This walk keeps its position in Opaque and ignores Prev; the older one below does the
    // reverse. The caller has to carry both from step to step, starting with nullptr in each.
    if (zkFF.av_codec_iterate) return ZKFF(av_codec_iterate)(&Opaque);
    using TCodecNext = const AVCodec* (*)(const AVCodec*);
    // The type is spelled out because newer FFmpeg headers no longer declare av_codec_next, which
    // ZKFF would need.
    return reinterpret_cast<TCodecNext>(zkFF.av_codec_next)(Prev);
}

// Both lists are emptied before FFmpeg is checked, so a false result leaves them empty. Item i of
// Descriptions belongs to item i of Names.
bool ListCodecs(TStringList& Names, TStringList* Descriptions, AVMediaType Type, bool Encoders) {
    Names.Clear();
    if (Descriptions) Descriptions->Clear();
    // One of the two walks must be bound, since NextCodec calls the older one without testing it.
    if (!IsSupportedFFmpeg() || (!zkFF.av_codec_iterate && !zkFF.av_codec_next)) return false;
    void* opaque = nullptr;
    for (const AVCodec* c = NextCodec(opaque, nullptr); c != nullptr; c = NextCodec(opaque, c)) {
        if (ZKFF(avcodec_get_type)(c->id) != Type) continue;
        if (Encoders ? ZKFF(av_codec_is_encoder)(c) == 0 : ZKFF(av_codec_is_decoder)(c) == 0) continue;
        // This is the name of the codec id, not of the implementation, so several encoders of one
        // format each add the same name: two H.264 encoders give "h264" twice.
        Names.Add(ZKFF(avcodec_get_name)(c->id));
        if (Descriptions) {
            const AVCodecDescriptor* d = zkFF.avcodec_descriptor_get ? ZKFF(avcodec_descriptor_get)(c->id) : nullptr;
            // A codec without a description still adds an empty item; leaving it out would shift
            // all later descriptions against their names.
            Descriptions->Add(d && d->long_name ? d->long_name : "");
        }
    }
    return true;
}

// Either list may be nullptr and is then skipped. A false result returns before the lists are
// touched, so they keep their former items, unlike in ListCodecs.
bool ListDevices(TStringList* Names, TStringList* Descriptions, bool Video) {
    void* next = Video ? zkFF.av_input_video_device_next : zkFF.av_input_audio_device_next;
    if (!IsSupportedFFmpeg() || next == nullptr) return false;
    using TDeviceNext = const AVInputFormat* (*)(const AVInputFormat*);
    auto step = reinterpret_cast<TDeviceNext>(next);
    if (Names) {
        Names->BeginUpdate();
        Names->Clear();
    }
    if (Descriptions) {
        Descriptions->BeginUpdate();
        Descriptions->Clear();
    }
    // Passing nullptr asks for the first device format, and each result is handed back to get the
    // next until nullptr ends the walk. A missing name or description adds an empty item, which
    // keeps the two lists aligned.
    for (const AVInputFormat* f = step(nullptr); f != nullptr; f = step(f)) {
        if (Names) Names->Add(f->name ? f->name : "");
        if (Descriptions) Descriptions->Add(f->long_name ? f->long_name : "");
    }
    if (Names) Names->EndUpdate();
    if (Descriptions) Descriptions->EndUpdate();
    return true;
}

// Works because FFmpeg numbers the five planar formats in the same order as the interleaved ones:
// S16 is 1 - 0 + 5 = 6, which is S16P. Valid only for U8, S16, S32, FLT and DBL, the values
// GetFFmpegSampleFormat returns.
int32_t PlanarOf(int32_t Packed) { return Packed - AV_SAMPLE_FMT_U8 + AV_SAMPLE_FMT_U8P; }

}  // namespace

void GetListOfAvailableFFmpegVideoCodecs(TStringList& List, const std::string& FirstItem, bool WithExtensions) {
    TListUpdate update(List);
    if (!IsSupportedFFmpeg()) return;
    // FirstItem carries 0 as its object, while the codec items carry their enumeration value,
    // which is how a selection is turned back into a codec. It is added only when FFmpeg can be
    // used.
    if (!FirstItem.empty()) List.AddObject(FirstItem, 0);
    // zkvcDefault needs no test of its own: it has no FFmpeg id, so FindEncoder returns nullptr
    // and it is skipped. A codec placed after zkvcHEVC in the enumeration would not be reached.
    for (int m = zkvcDefault; m <= zkvcHEVC; ++m) {
        auto codec = static_cast<TZkVideoCodec>(m);
        if (!FindEncoder(GetFFmpegVideoCodecID(codec))) continue;
        std::string text = GetVideoCodecName(codec);
        if (WithExtensions) text += " [" + GetVideoCodecFileExts(codec) + "]";
        List.AddObject(text, m);
    }
}

void GetListOfAvailableFFmpegAudioCodecs(TStringList& List, const std::string& FirstItem) {
    TListUpdate update(List);
    if (!IsSupportedFFmpeg()) return;
    if (!FirstItem.empty()) List.AddObject(FirstItem, 0);
    for (int m = zkacDefault; m <= zkacAMR; ++m) {
        auto codec = static_cast<TZkAudioCodec>(m);
        // With zksf8 WAV is looked up as 8-bit PCM, so that one encoder is enough to list it,
        // whereas IsCodecAvailable asks for all three widths. The other codecs ignore the format.
        if (codec == zkacDefault || !FindEncoder(GetFFmpegAudioCodecID(codec, zksf8))) continue;
        List.AddObject(GetAudioCodecName(codec), m);
    }
}

// The items keep the order of the table, and a container appears only if this FFmpeg has a muxer
// under its short name.
void GetListOfAvailableFFmpegFileFormats(TStringList& List) {
    TListUpdate update(List);
    if (!IsSupportedFFmpeg()) return;
    for (const TFileFormat& f : kFileFormats)
        if (ZKFF(av_guess_format)(f.Muxer, nullptr, nullptr) != nullptr) List.Add(f.Shown);
}

void GetListOfAvailableSampleFormats(TZkAudioCodec Codec, TStringList& List) {
    TListUpdate update(List);
    if (!IsSupportedFFmpeg()) return;
    // For WAV each format is a separate PCM codec, so each is looked up as an encoder of its own.
    // Float and double are left out because they would map to the 32-bit integer codec again.
    if (Codec == zkacWAV) {
        for (TZkSampleFormat f : {zksf8, zksf16, zksf32})
            if (FindEncoder(GetFFmpegAudioCodecID(zkacWAV, f))) List.AddObject(GetSampleFormatName(f), f);
        return;
    }
    const AVCodec* encoder = FindEncoder(GetFFmpegAudioCodecID(Codec, zksf8));
    if (!encoder) return;
    for (int m = zksf8; m <= zksfDouble; ++m) {
        auto format = static_cast<TZkSampleFormat>(m);
        int32_t packed = GetFFmpegSampleFormat(format);
        // Interleaved or planar is a matter of memory layout, so either one makes the format
        // available. An encoder that lists only FLTP fails for FLT (3) but passes for 3 + 5 = 8,
        // and float is shown once. An encoder without a format list passes for all five.
        if (CheckSampleFormat(encoder, packed) || CheckSampleFormat(encoder, PlanarOf(packed)))
            List.AddObject(GetSampleFormatName(format), m);
    }
}

void GetListOfAvailableSampleRates(TZkAudioCodec Codec, TZkSampleFormat Format, TStringList& List) {
    TListUpdate update(List);
    if (!IsSupportedFFmpeg()) return;
    if (Codec == zkacAMR) {
        // AMR narrow band runs at 8000 Hz only, whatever the encoder says.
        List.AddObject("8000", 8000);
        return;
    }
    const AVCodec* encoder = FindEncoder(GetFFmpegAudioCodecID(Codec, Format));
    // The list also stays empty when the encoder exists but publishes no rates, so empty does not
    // mean that the codec is missing.
    if (!encoder || !encoder->supported_samplerates) return;
    for (const int* r = encoder->supported_samplerates; *r != 0; ++r) List.AddObject(std::to_string(*r), *r);
}

// This and the next three differ only in media type and direction; Names is required, while
// Descriptions may be nullptr.
bool GetListOfVideoDecoders(TStringList& Names, TStringList* Descriptions) {
    return ListCodecs(Names, Descriptions, AVMEDIA_TYPE_VIDEO, false);
}
bool GetListOfAudioDecoders(TStringList& Names, TStringList* Descriptions) {
    return ListCodecs(Names, Descriptions, AVMEDIA_TYPE_AUDIO, false);
}
bool GetListOfVideoEncoders(TStringList& Names, TStringList* Descriptions) {
    return ListCodecs(Names, Descriptions, AVMEDIA_TYPE_VIDEO, true);
}
bool GetListOfAudioEncoders(TStringList& Names, TStringList* Descriptions) {
    return ListCodecs(Names, Descriptions, AVMEDIA_TYPE_AUDIO, true);
}

// Here Names may be nullptr too, for a caller that wants only the descriptions.
bool GetListOfVideoInputFormats(TStringList* Names, TStringList* Descriptions) {
    return ListDevices(Names, Descriptions, true);
}
bool GetListOfAudioInputFormats(TStringList* Names, TStringList* Descriptions) {
    return ListDevices(Names, Descriptions, false);
}

}  // namespace orbusta
