// The media object's writing half: containers and encoders, pictures scaled from BGRA, audio
// resampled and cut into exact encoder frames, packets rescaled to their stream's time base,
// encoders drained before the trailer.
#include "engines/MZkFFMPEGEncode.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "engines/MZkFFmpegFuncs.h"
#include "engines/MZkFFmpegSW.h"
#include "foundation/base/MZkTypeUtils.h"

namespace orbusta {

namespace {

// Fills "%s" placeholders in order with Args.
std::string FillText(const std::string& Text, const std::vector<std::string>& Args) {
    // The text is scanned once and arguments are copied straight to the output, so a "%s" inside
    // an argument is not filled again. A placeholder without an argument vanishes and surplus
    // arguments are ignored: "%s: %s" with the single argument "a.mp4" gives "a.mp4: ".
    std::string out;
    size_t arg = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '%' && i + 1 < Text.size() && Text[i + 1] == 's') {
            if (arg < Args.size()) out += Args[arg];
            ++arg;
            ++i;
        } else {
            out += Text[i];
        }
    }
    return out;
}

bool StartsWith(const std::string& Text, const char* Prefix) { return Text.rfind(Prefix, 0) == 0; }

// Room for what the resampler gives out of Count more input samples (and what it holds).
int32_t OutSamplesFor(SwrContext* Swr, int32_t Count, int32_t InRate, int32_t OutRate) {
    // The result is an upper bound for sizing buffers; the real count comes from swr_convert.
    // Without the library's own estimate, the samples held back are counted at the input rate,
    // added to Count and scaled up: 1024 samples from 44100 to 48000 Hz with nothing held give
    // 1114.6, so 1115.
    if (ZKFF_BOUND(swr_get_out_samples)) return ZKFF(swr_get_out_samples)(Swr, Count);
    return static_cast<int32_t>(
        ZKFF(av_rescale_rnd)(ZKFF(swr_get_delay)(Swr, InRate) + Count, OutRate, InRate, AV_ROUND_UP));
}

// A layout record for the mask, or the default one of Channels when the mask is 0.
void MakeLayout(AVChannelLayout& Layout, uint64_t Mask, int32_t Channels) {
    // A mask that FFmpeg refuses is treated like mask 0. The default layout gets at least one
    // channel, so a count of 0 or less still yields mono. The caller owns the record and releases
    // it.
    if (Mask != 0 && ZKFF(av_channel_layout_from_mask)(&Layout, Mask) == 0) return;
    ZKFF(av_channel_layout_default)(&Layout, std::max(1, Channels));
}

// Sets the resampler's input and output and initialises it; false when FFmpeg refused.
bool SetUpResampler(SwrContext* Swr, const AVChannelLayout& InLayout, int32_t InRate, int32_t InFormat,
                    const AVChannelLayout& OutLayout, int32_t OutRate, int32_t OutFormat) {
    // The chain stops at the first refusal. swr_init has to come last, because the options take
    // effect only when the resampler is initialised.
    return ZKFF(av_opt_set_chlayout)(Swr, "in_chlayout", &InLayout, 0) >= 0 &&
           ZKFF(av_opt_set_int)(Swr, "in_sample_rate", InRate, 0) >= 0 &&
           ZKFF(av_opt_set_sample_fmt)(Swr, "in_sample_fmt", static_cast<AVSampleFormat>(InFormat), 0) >= 0 &&
           ZKFF(av_opt_set_chlayout)(Swr, "out_chlayout", &OutLayout, 0) >= 0 &&
           ZKFF(av_opt_set_int)(Swr, "out_sample_rate", OutRate, 0) >= 0 &&
           ZKFF(av_opt_set_sample_fmt)(Swr, "out_sample_fmt", static_cast<AVSampleFormat>(OutFormat), 0) >= 0 &&
           ZKFF(swr_init)(Swr) >= 0;
}

// A recording reaches its file at every video key frame and at least this often (stream
// time), so a crash loses little more than the encoder still holds.
constexpr int64_t kFlushIntervalMs = 1000;

// Fragmented MP4, which the common players read: an index without samples, then a
// self-contained fragment from each video key frame on (and at each flush). The index waits
// for the first fragment, so that it can carry the B-frame delay and the first picture still
// shows at time 0.
constexpr const char* kFragmentedMovFlags = "frag_keyframe+empty_moov+delay_moov+default_base_moof";

// The muxers of the MP4 family, which take movflags.
bool IsMovFamily(const AVOutputFormat* Format) {
    static const char* const names[] = {"mp4", "mov", "ipod", "3gp", "3g2", "psp", "ismv", "f4v"};
    if (Format == nullptr || Format->name == nullptr) return false;
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char* Name) { return std::strcmp(Format->name, Name) == 0; });
}

// Threads the BGRA-to-encoder scaler runs on: the conversion is the one step of a recording
// that is not spread over threads by the encoder itself.
int32_t ScaleThreads() {
    // hardware_concurrency may return 0 when the count is unknown; the lower bound then still
    // gives one thread. 4 processors give 2 threads, and 32 give 16, which is held to 8.
    const unsigned n = std::thread::hardware_concurrency();
    return static_cast<int32_t>(std::clamp(n / 2, 1u, 8u));
}

}  // namespace

// The swscale entry points of MZkFFmpegEncodeEntries.inc, bound from the library the loader
// found; Module keeps it loaded while an output uses them.
struct TZkEncodeScaleEntries {
// The entry list is included twice: here each name becomes a pointer typed from its own prototype,
// and in Bind the same name is looked up in the library. An entry added to the list therefore
// needs no second edit here unless it must be present for Bind to succeed.
#define ZK_FF_ENCODE_ENTRY(name) decltype(&::name) name = nullptr;
#include "engines/MZkFFmpegEncodeEntries.inc"
#undef ZK_FF_ENCODE_ENTRY
    TLibHandle Module = nullptr;

    bool Bind() {
        // A set Module means that an earlier Bind found all the required entries, as a failed one
        // releases the library again. Repeated calls thus cost nothing until Release.
        if (Module) return true;
        if (dll_sws_lib.empty()) return false;
        Module = ZkMLoadLibrary(dll_sws_lib);
        if (!Module) return false;
#define ZK_FF_ENCODE_ENTRY(name) name = reinterpret_cast<decltype(&::name)>(ZkMGetProcAddress(Module, #name));
#include "engines/MZkFFmpegEncodeEntries.inc"
#undef ZK_FF_ENCODE_ENTRY
        // These entries are needed together. If one is missing the library is released at once;
        // otherwise Module would stay set and the next Bind would report success with a null
        // pointer among them.
        if (sws_alloc_context && sws_init_context && sws_scale_frame) return true;
        Release();
        return false;
    }
    // Resetting the whole record clears the pointers together with Module, so none is left
    // pointing into an unloaded library and Bind can start over. Without a loaded library this
    // changes nothing, so it may be called twice.
    void Release() {
        if (Module) ZkMFreeLibrary(Module);
        *this = TZkEncodeScaleEntries{};
    }
};

// AV_CODEC_ID_NONE for a codec means that the container's default codec is taken when a file is
// opened. The sample and pixel formats are starting values; opening an output may replace the
// audio format by one that the encoder takes.
TZkMFFMPEGEncoding::TZkMFFMPEGEncoding()
    : OutVideoCodecID(AV_CODEC_ID_NONE),
      OutVideoPixelFormat(AV_PIX_FMT_YUV420P),
      OutAudioCodecID(AV_CODEC_ID_NONE),
      OutAudioSampleFormat(AV_SAMPLE_FMT_FLTP),
      InAudioSampleFormat(AV_SAMPLE_FMT_S16) {}

// The owner finishes an output before the object goes (the callbacks and the lock belong to
// the derived object); what is still open here is only released.
TZkMFFMPEGEncoding::~TZkMFFMPEGEncoding() {
    // CloseOutput takes no lock, calls no callback and writes no trailer, which is why it can run
    // this late. An output that gets here unfinished ends without its trailer.
    if (FOutContext != nullptr) CloseOutput();
    if (FScale) FScale->Release();
}

// The cast is unchecked, so this class may be used only as the base of a TZkMFFMPEG.
TZkMFFMPEG* TZkMFFMPEGEncoding::Self() { return static_cast<TZkMFFMPEG*>(this); }

// Returns false in every case, so that a failing step can report and leave in one statement. The
// event and the text lookup use the same number: Code 23 becomes 2023. Without a handler the error
// is silent, but the caller still sees false. The handler runs inside FCriticalSection when the
// failing call came from a method that holds it.
bool TZkMFFMPEGEncoding::ReportError(int32_t Code, const std::vector<std::string>& Args) {
    TZkMFFMPEG* self = Self();
    bool critical = true;
    if (self->OnError)
        self->OnError(self->GetOwner(), zkcesFFmpeg, 2000 + Code, FillText(ZkFFmpegErrorText(2000 + Code), Args),
                      critical);
    return false;
}

// FFmpeg's own text for the negative result Err becomes the only argument, so it fills the first
// placeholder of the message.
bool TZkMFFMPEGEncoding::ReportFFmpegError(int32_t Code, int32_t Err) {
    return ReportError(Code, {av_make_error_string(Err)});
}

// While an encoder context exists its size is the one being written, even if OutVideoWidth has
// been changed since. Before the video stream is added and after CloseOutput the requested size is
// returned. The height works the same way.
int32_t TZkMFFMPEGEncoding::GetOutputVideoWidth() const {
    return FVideoCodecContext ? FVideoCodecContext->width : OutVideoWidth;
}
int32_t TZkMFFMPEGEncoding::GetOutputVideoHeight() const {
    return FVideoCodecContext ? FVideoCodecContext->height : OutVideoHeight;
}
int32_t TZkMFFMPEGEncoding::GetInAudioSampleSize() const { return GetFFmpegSampleSize(InAudioSampleFormat); }

// ---------------------------------------------------------------------------------------------
// Streams and encoders.

bool TZkMFFMPEGEncoding::AddAVStream(TAVOutputStream& Ost, AVCodecContext*& Ctx, int32_t CodecID,
                                     const std::string& CodecName, bool Video) {
    // The encoder is searched by name first and by id second. An unknown name falls back to the
    // id, but a name that belongs to the other media kind is an error, since falling back would
    // hide a wrong setting. Failing midway leaves the stream and context in place; the callers
    // then run CloseOutput.
    const AVMediaType wanted = Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    const AVCodec* codec = nullptr;
    if (!CodecName.empty()) {
        codec = ZKFF(avcodec_find_encoder_by_name)(CodecName.c_str());
        if (codec && codec->type != wanted) return ReportError(Video ? 30 : 38);
    }
    if (!codec && CodecID != AV_CODEC_ID_NONE) codec = ZKFF(avcodec_find_encoder)(static_cast<AVCodecID>(CodecID));
    if (!codec) return ReportError(23, {ZKFF(avcodec_get_name)(static_cast<AVCodecID>(CodecID))});

    // The stream belongs to FOutContext and is freed with it, while the codec context is separate
    // and is freed by CloseStream. The new stream is already counted in nb_streams, so subtracting
    // one gives the first stream id 0 and the second id 1.
    Ost.st = ZKFF(avformat_new_stream)(FOutContext, nullptr);
    if (!Ost.st) return ReportError(24);
    Ost.st->id = static_cast<int>(FOutContext->nb_streams) - 1;
    Ctx = ZKFF(avcodec_alloc_context3)(codec);
    if (!Ctx) return ReportError(Video ? 8 : 44);

    if (Video) {
        // The time base is one frame, so time stamps simply count pictures: at 25 frames per
        // second, stamp 50 lies at 2 seconds. The clamp keeps the denominator from becoming 0.
        const int32_t fps = std::clamp(OutVideoFramePerSec, 1, 1000);
        Ctx->codec_id = codec->id;
        Ctx->bit_rate = OutVideoBitrate;
        Ctx->width = OutVideoWidth;
        Ctx->height = OutVideoHeight;
        Ctx->time_base = AVRational{1, fps};
        Ctx->framerate = AVRational{fps, 1};
        Ost.st->time_base = Ctx->time_base;
        Ost.st->avg_frame_rate = Ctx->framerate;
        Ctx->gop_size = OutGoPSize;
        Ctx->pix_fmt = static_cast<AVPixelFormat>(OutVideoPixelFormat);
        // A negative value leaves the field as avcodec_alloc_context3 set it, which is the
        // encoder's default. Zero is passed on: it turns B-frames off, for example.
        if (ReferenceFrameCount >= 0) Ctx->refs = ReferenceFrameCount;
        if (MaxBFrameCount >= 0) Ctx->max_b_frames = MaxBFrameCount;
        if (Ctx->codec_id == AV_CODEC_ID_MPEG1VIDEO) Ctx->mb_decision = 2;
    } else {
        // Each requested audio setting is checked against the encoder and replaced by a near one
        // when it is not supported. The Out fields are overwritten with the outcome, so the buffer
        // sizes and resampler set-ups made later from them match what the encoder really takes.
        if (!CheckSampleFormat(codec, OutAudioSampleFormat))
            OutAudioSampleFormat = GetSimilarSampleFormat(codec, OutAudioSampleFormat);
        AVChannelLayout layout{};
        // The layout is chosen in steps. A layout record given without a mask is taken as it is. A
        // mask that the encoder supports is used directly. Otherwise an encoder layout with the
        // wanted channel count is tried, then a similar mask, then a similar record, and last the
        // default layout for the count.
        if (OutAudioChLayout != nullptr && OutAudioChannelLayout == 0) {
            ZKFF(av_channel_layout_copy)(&layout, OutAudioChLayout);
        } else if (!CheckChannelLayout(codec, OutAudioChannelLayout)) {
            if (const AVChannelLayout* l = GetLayoutWithChannelCount(codec, OutAudioChannels)) {
                // The mask is cleared so that the record alone describes the layout;
                // ConvertAudioStream also prefers the record. Only the pointer is kept here, while
                // the encoder gets its own copy.
                OutAudioChLayout = l;
                OutAudioChannelLayout = 0;
                ZKFF(av_channel_layout_copy)(&layout, l);
            } else {
                OutAudioChannelLayout = GetSimilarChannelLayout(codec, OutAudioChannels, OutAudioChannelLayout);
                if (OutAudioChannelLayout == 0) {
                    OutAudioChLayout = GetSimilarChLayout(codec, OutAudioChannels);
                    if (OutAudioChLayout) ZKFF(av_channel_layout_copy)(&layout, OutAudioChLayout);
                    else MakeLayout(layout, 0, OutAudioChannels);
                } else {
                    MakeLayout(layout, OutAudioChannelLayout, OutAudioChannels);
                }
            }
        } else {
            MakeLayout(layout, OutAudioChannelLayout, OutAudioChannels);
        }
        // The count follows the layout finally chosen, not the request: 6 requested channels with
        // a stereo layout become 2. Byte sizes are computed from this field, so it must agree with
        // the encoder.
        OutAudioChannels = layout.nb_channels;
        if (!CheckSampleRate(codec, OutAudioSampleRate))
            OutAudioSampleRate = GetSimilarSampleRate(codec, OutAudioSampleRate);
        if (!CheckBitrate(codec, OutAudioBitrate)) OutAudioBitrate = GetSimilarBitrate(codec, OutAudioBitrate);
        Ctx->sample_fmt = static_cast<AVSampleFormat>(OutAudioSampleFormat);
        Ctx->bit_rate = OutAudioBitrate;
        Ctx->sample_rate = OutAudioSampleRate;
        // The context receives its own copy of the layout, so the local record can be released
        // right after. Both are uninitialised properly because a custom layout may own memory.
        ZKFF(av_channel_layout_uninit)(&Ctx->ch_layout);
        ZKFF(av_channel_layout_copy)(&Ctx->ch_layout, &layout);
        ZKFF(av_channel_layout_uninit)(&layout);
        // One tick is one sample, so audio time stamps are plain sample counts: at 44100 Hz, stamp
        // 44100 lies at 1 second.
        Ctx->time_base = AVRational{1, OutAudioSampleRate};
        Ost.st->time_base = Ctx->time_base;
    }
    // Containers with this flag, MP4 for instance, keep the codec's headers once in the file
    // header instead of in the stream. The encoder must know this before avcodec_open2, because it
    // produces that data while opening.
    if (FOutContext->oformat->flags & AVFMT_GLOBALHEADER) Ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return true;
}

bool TZkMFFMPEGEncoding::OpenVideoForEncoding() {
    AVCodecContext* c = FVideoCodecContext;
    AVDictionary* opts = nullptr;
    int ret = ZKFF(avcodec_open2)(c, c->codec, &opts);
    ZKFF(av_dict_free)(&opts);
    if (ret < 0) return ReportFFmpegError(18, ret);
    // The stream's parameters are copied only after opening, since the encoder fills in its header
    // data and may adjust fields while it opens. The muxer reads them when the file header is
    // written.
    ZKFF(avcodec_parameters_from_context)(OutVideoOutputStream.st->codecpar, c);

    // The frame is stored in the stream record before its buffers are requested, so CloseStream
    // finds and frees it even if a later step fails.
    auto makeFrame = [&](AVFrame*& F, int32_t Format) {
        F = ZKFF(av_frame_alloc)();
        if (!F) return ReportError(19);
        F->format = Format;
        F->width = c->width;
        F->height = c->height;
        if (ZKFF(av_frame_get_buffer)(F, 32) < 0) return ReportError(22);
        return true;
    };
    if (!makeFrame(OutVideoOutputStream.frame, c->pix_fmt)) return false;
    // An encoder that takes BGRA gets its pictures directly and needs no second frame. For other
    // formats tmp_frame receives the BGRA picture and the scaler fills frame from it.
    if (c->pix_fmt != AV_PIX_FMT_BGRA && !makeFrame(OutVideoOutputStream.tmp_frame, AV_PIX_FMT_BGRA)) return false;
    return true;
}

bool TZkMFFMPEGEncoding::OpenAudioForEncoding(bool WithInputConversion) {
    AVCodecContext* c = FAudioCodecContext;
    TAVOutputStream& ost = OutAudioOutputStream;
    AVDictionary* opts = nullptr;
    int ret = ZKFF(avcodec_open2)(c, c->codec, &opts);
    ZKFF(av_dict_free)(&opts);
    if (ret < 0) return ReportFFmpegError(20, ret);
    ZKFF(avcodec_parameters_from_context)(ost.st->codecpar, c);

    // Encoders with a fixed frame size must get exactly that many samples per frame, such as 1024
    // for common AAC. Those that accept any size, such as PCM, get a working size of 10000
    // instead.
    OutNbSamples = (c->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || c->frame_size <= 0 ? 10000
                                                                                                     : c->frame_size;
    // This is how much input makes one encoder frame, rounded up so that the input frame is not
    // too short: 1024 samples at 48000 Hz need 940.8 at 44100 Hz, so 941.
    int32_t inSamples = static_cast<int32_t>(
        ZKFF(av_rescale_rnd)(OutNbSamples, InAudioSampleRate, c->sample_rate, AV_ROUND_UP));
    // The count passes through a channel mask and is held to 1..8. The member itself is changed,
    // because the resampler and the size of the input buffer must use the same number.
    InAudioChannels = std::clamp(GetNumberOfChannels(ChannelsToChannelLayout(InAudioChannels)), 1, 8);
    // Without input conversion the application fills the encoder frame itself, so neither
    // resampler nor input frame is made here. ConvertAudioStream creates its own when it is first
    // used.
    if (WithInputConversion) {
        ost.swr_ctx = ZKFF(swr_alloc)();
        if (!ost.swr_ctx) return ReportError(25);
        AVChannelLayout inLayout{};
        MakeLayout(inLayout, ChannelsToChannelLayout(InAudioChannels), InAudioChannels);
        bool ok = SetUpResampler(ost.swr_ctx, inLayout, InAudioSampleRate, InAudioSampleFormat, c->ch_layout,
                                 c->sample_rate, c->sample_fmt);
        ZKFF(av_channel_layout_uninit)(&inLayout);
        if (!ok) return ReportError(26);

        ost.tmp_frame = ZKFF(av_frame_alloc)();
        if (!ost.tmp_frame) return ReportError(21);
        ost.tmp_frame->format = InAudioSampleFormat;
        MakeLayout(ost.tmp_frame->ch_layout, ChannelsToChannelLayout(InAudioChannels), InAudioChannels);
        ost.tmp_frame->sample_rate = InAudioSampleRate;
        ost.tmp_frame->nb_samples = inSamples;
        if (ZKFF(av_frame_get_buffer)(ost.tmp_frame, 0) < 0) return ReportError(22);
    }
    // Size in bytes of one full input fragment: 941 stereo samples of 2 bytes each take 3764. A
    // value of 0 makes GetNextAudioFrame deliver nothing.
    InAudioBufferSize = GetFFmpegSampleSize(InAudioSampleFormat) * InAudioChannels * inSamples;

    ost.frame = ZKFF(av_frame_alloc)();
    if (!ost.frame) return ReportError(21);
    ost.frame->format = c->sample_fmt;
    ZKFF(av_channel_layout_copy)(&ost.frame->ch_layout, &c->ch_layout);
    ost.frame->sample_rate = c->sample_rate;
    ost.frame->nb_samples = OutNbSamples;
    if (ZKFF(av_frame_get_buffer)(ost.frame, 0) < 0) return ReportError(22);
    // The sample queue has one byte buffer per plane: planar stereo needs two, packed stereo a
    // single one with the channels interleaved. fifo_samples counts samples per channel and
    // applies to all planes alike.
    const int32_t planes = ZKFF(av_sample_fmt_is_planar)(c->sample_fmt) ? c->ch_layout.nb_channels : 1;
    ost.fifo.assign(static_cast<size_t>(planes), {});
    ost.fifo_samples = 0;
    return true;
}

bool TZkMFFMPEGEncoding::OpenAVFileForEncoding(const std::string& FileName, bool Fragmented) {
    int ret = 0;
    // Muxers with AVFMT_NOFILE do their own input and output, so they get no file handle here.
    // CloseOutput makes the same distinction when closing.
    if (!(FOutContext->oformat->flags & AVFMT_NOFILE)) {
        ret = ZKFF(avio_open)(&FOutContext->pb, FileName.c_str(), AVIO_FLAG_WRITE);
        if (ret < 0) return ReportError(16, {FileName, av_make_error_string(ret)});
    }
    AVDictionary* opts = nullptr;
    // A video recording's MP4 is written fragmented: a plain one has its index (the moov box)
    // only at the end, and a recording cut short by a crash could not be read at all.
    if (Fragmented && IsMovFamily(FOutContext->oformat)) {
        ret = ZKFF(av_dict_set)(&opts, "movflags", kFragmentedMovFlags, 0);
        if (ret < 0) {
            ZKFF(av_dict_free)(&opts);
            return ReportFFmpegError(17, ret);
        }
    }
    // The muxer may replace the stream time bases set in AddAVStream while it writes the header,
    // so packets have to be rescaled from here on. Options it did not recognise remain in the
    // dictionary, which is freed on success and failure alike.
    ret = ZKFF(avformat_write_header)(FOutContext, &opts);
    ZKFF(av_dict_free)(&opts);
    if (ret < 0) return ReportFFmpegError(17, ret);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Recording.

// An output opens only while none is open and the object does not play; the counters and
// stream records start afresh.
bool TZkMFFMPEGEncoding::BeginOutput() {
    // The caller holds FCriticalSection. A refusal is returned without an error event, and the
    // output that is already open stays as it is. ErrInit stays true until everything has been
    // opened, which keeps frames and trailers away from a half-open output.
    TZkMFFMPEG* self = Self();
    if (FOutContext != nullptr || self->IsPlaying() || self->IsStart()) return false;
    ErrInit = true;
    HasVideoStream = HasAudioStream = 0;
    EncodeVideo = EncodeAudio = false;
    FAudioOnly = false;
    FEncodedVideoFrames = FEncodedAudioSamples = 0;
    FLastFlushMs = 0;
    OutVideoOutputStream = TAVOutputStream{};
    OutAudioOutputStream = TAVOutputStream{};
    return true;
}

bool TZkMFFMPEGEncoding::VideoEncodeFile(const std::string& FileName) {
    // The streams are added and their encoders opened before the file is touched, because the
    // header needs all stream parameters. It also means that an encoder refusing its settings
    // leaves an existing file of that name unchanged.
    TZkMFFMPEG* self = Self();
    if (!IsSupportedFFmpeg()) return false;
    TZkSafeGuard lock(FCriticalSection);
    if (!BeginOutput()) return false;

    // A network address has no file extension to tell the container, so the protocol decides. Any
    // other name is left to FFmpeg's guess from the extension, and if that fails an MPEG container
    // is used.
    const char* formatName = nullptr;
    if (StartsWith(FileName, "udp://")) formatName = "mpegts";
    else if (StartsWith(FileName, "rtmp://")) formatName = "flv";
    ZKFF(avformat_alloc_output_context2)(&FOutContext, nullptr, formatName, FileName.c_str());
    if (!FOutContext) ZKFF(avformat_alloc_output_context2)(&FOutContext, nullptr, "mpeg", FileName.c_str());
    if (!FOutContext) return ReportError(8);
    if (!FOutContext->oformat) {
        CloseOutput();
        return ReportError(28);
    }
    // AVI keeps no time stamps, only a count of chunks per stream: shifting every stream by an
    // audio encoder's priming delay (a negative first time stamp) would push the first picture
    // to the second chunk and leave an empty one before it.
    if (std::strcmp(FOutContext->oformat->name, "avi") == 0)
        FOutContext->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    const int32_t videoId = OutVideoCodecID != AV_CODEC_ID_NONE ? OutVideoCodecID : FOutContext->oformat->video_codec;
    const int32_t audioId = OutAudioCodecID != AV_CODEC_ID_NONE ? OutAudioCodecID : FOutContext->oformat->audio_codec;

    const std::string& videoName = self->VideoCodecName;
    const std::string& audioName = self->AudioCodecName;
    bool ok = true;
    // A container that has no default video codec, with neither codec id nor name set, simply gets
    // no video stream; this is not an error. The audio stream below follows the same rule.
    if (UseVideo && (videoId != AV_CODEC_ID_NONE || !videoName.empty())) {
        ok = AddAVStream(OutVideoOutputStream, FVideoCodecContext, videoId, videoName, true);
        if (ok) {
            HasVideoStream = 1;
            EncodeVideo = true;
        }
    }
    if (ok && UseAudio && (audioId != AV_CODEC_ID_NONE || !audioName.empty())) {
        ok = AddAVStream(OutAudioOutputStream, FAudioCodecContext, audioId, audioName, false);
        if (ok) {
            HasAudioStream = 1;
            EncodeAudio = true;
        }
    }
    if (ok && HasVideoStream) ok = OpenVideoForEncoding();
    if (ok && HasAudioStream) ok = OpenAudioForEncoding(true);
    // Audio alone stays a plain MP4 (M4A): fragments cannot trim the audio encoder's priming
    // and padding samples, which a plain file's edit list does.
    if (ok) ok = OpenAVFileForEncoding(FileName, HasVideoStream != 0);
    // The failing step has already reported its error, so only the clean-up is left. CloseOutput
    // copes with whatever part of the output exists.
    if (!ok) {
        CloseOutput();
        return false;
    }
    ErrInit = false;
    FOutPacket = AllocPacket();
    return true;
}

void TZkMFFMPEGEncoding::EncodeVideoFrameAndAudio() {
    // Each call encodes one picture and then all complete audio fragments at hand. An error
    // switches off only the stream it happened in: the flag stays false until the next output,
    // while the other stream goes on.
    TZkSafeGuard lock(FCriticalSection);
    if (FOutContext == nullptr || ErrInit) return;
    if (EncodeVideo) EncodeVideo = GetAndWriteVideoFrame();
    int32_t nb = 0;
    // With false the callback is told not to hand out an incomplete fragment, so a remainder waits
    // for a later call or for VideoEncodeDeinit. The loop ends when no fragment is delivered.
    while (EncodeAudio && GetNextAudioFrame(nb, false) != nullptr) {
        bool got = false;
        EncodeAudio = WriteAudioFrame(nb, got);
    }
}

bool TZkMFFMPEGEncoding::GetAndWriteVideoFrame() {
    TAVOutputStream& ost = OutVideoOutputStream;
    AVCodecContext* c = FVideoCodecContext;
    // The encoder may still hold a reference to the previous picture, for instance while it
    // reorders frames. Making the frame writable gives it a buffer of its own in that case;
    // drawing into the shared one would change a picture not yet encoded.
    if (ZKFF(av_frame_make_writable)(ost.frame) < 0) return ReportError(29);
    if (c->pix_fmt == AV_PIX_FMT_BGRA) {
        if (OnNextVideoFrame) OnNextVideoFrame(ost.frame);
    } else {
        if (ZKFF(av_frame_make_writable)(ost.tmp_frame) < 0) return ReportError(29);
        if (OnNextVideoFrame) OnNextVideoFrame(ost.tmp_frame);
        // The scaler is made with the first picture and kept until CloseStream, as neither size
        // nor format changes within one output.
        if (!ost.sws_ctx) {
            ost.sws_ctx = MakeScaler(c->width, c->height, c->pix_fmt);
            if (!ost.sws_ctx) return ReportError(5);
        }
        // MakeScaler sets FScaleFrames together with the context it returns, so the call used here
        // fits that context.
        if (FScaleFrames) {
            if (FScale->sws_scale_frame(ost.sws_ctx, ost.frame, ost.tmp_frame) < 0) return ReportError(5);
        } else {
            ZKFF(sws_scale)
            (ost.sws_ctx, ost.tmp_frame->data, ost.tmp_frame->linesize, 0, c->height, ost.frame->data,
             ost.frame->linesize);
        }
    }
    // The first picture takes time stamp 0, as the first audio sample does.
    ost.frame->pts = ost.next_pts++;
    bool got = false;
    if (!SendAndWrite(c, ost, ost.frame, 31, 15, got)) return false;
    // Counts pictures handed to the encoder, not packets written: with B-frames the first pictures
    // may yield no packet yet.
    ++FEncodedVideoFrames;
    return true;
}

// A bicubic scaler from BGRA to the encoder's format at the same size, on several threads when
// this swscale offers it (the pictures come out the same).
SwsContext* TZkMFFMPEGEncoding::MakeScaler(int32_t Width, int32_t Height, int32_t Format) {
    FScaleFrames = false;
    if (!FScale) FScale = std::make_unique<TZkEncodeScaleEntries>();
    // The threaded scaler is optional. If the library cannot be bound or refuses an option, the
    // half-made context is freed and the plain single-threaded one below is used. The options,
    // including the thread count, must be set before sws_init_context.
    if (FScale->Bind()) {
        SwsContext* sws = FScale->sws_alloc_context();
        if (sws && ZKFF(av_opt_set_int)(sws, "srcw", Width, 0) >= 0 &&
            ZKFF(av_opt_set_int)(sws, "srch", Height, 0) >= 0 &&
            ZKFF(av_opt_set_int)(sws, "src_format", AV_PIX_FMT_BGRA, 0) >= 0 &&
            ZKFF(av_opt_set_int)(sws, "dstw", Width, 0) >= 0 && ZKFF(av_opt_set_int)(sws, "dsth", Height, 0) >= 0 &&
            ZKFF(av_opt_set_int)(sws, "dst_format", Format, 0) >= 0 &&
            ZKFF(av_opt_set_int)(sws, "sws_flags", SWS_BICUBIC, 0) >= 0 &&
            ZKFF(av_opt_set_int)(sws, "threads", ScaleThreads(), 0) >= 0 &&
            FScale->sws_init_context(sws, nullptr, nullptr) >= 0) {
            FScaleFrames = true;
            return sws;
        }
        if (sws) ZKFF(sws_freeContext)(sws);
    }
    return ZKFF(sws_getContext)(Width, Height, AV_PIX_FMT_BGRA, Width, Height, static_cast<AVPixelFormat>(Format),
                                SWS_BICUBIC, nullptr, nullptr, nullptr);
}

// NbSamples goes into the callback as the room in the input frame and comes back as the number of
// samples filled in. Nothing delivered, no callback or no input frame gives nullptr with NbSamples
// 0. A count above the room is cut to it, so no more than the buffer holds is converted.
AVFrame* TZkMFFMPEGEncoding::GetNextAudioFrame(int32_t& NbSamples, bool AllowIncomplete) {
    TAVOutputStream& ost = OutAudioOutputStream;
    NbSamples = 0;
    if (FOutContext == nullptr || InAudioBufferSize == 0 || ost.tmp_frame == nullptr) return nullptr;
    NbSamples = ost.tmp_frame->nb_samples;
    if (OnNextAudioFragment) OnNextAudioFragment(ost.tmp_frame->data[0], NbSamples, AllowIncomplete);
    else NbSamples = 0;
    if (NbSamples <= 0) {
        NbSamples = 0;
        return nullptr;
    }
    NbSamples = std::min(NbSamples, ost.tmp_frame->nb_samples);
    // These stamps count input samples, at the input rate. The encoder's own stamps are counted
    // separately in EmitAudioFrames, at its rate.
    ost.tmp_frame->pts = ost.next_pts;
    ost.next_pts += NbSamples;
    return ost.tmp_frame;
}

// NbSamples > 0: converts that many input samples into the sample queue and encodes every
// whole encoder frame in it. 0: drains the resampler, encodes the rest as the last frame and
// drains the encoder.
bool TZkMFFMPEGEncoding::WriteAudioFrame(int32_t NbSamples, bool& GotPacket) {
    GotPacket = false;
    if (ErrInit || FAudioCodecContext == nullptr) return false;
    TAVOutputStream& ost = OutAudioOutputStream;
    AVCodecContext* c = FAudioCodecContext;
    const int32_t bytesPerSample = ZKFF(av_get_bytes_per_sample)(c->sample_fmt);
    const bool planar = ZKFF(av_sample_fmt_is_planar)(c->sample_fmt) != 0;
    // Bytes that one sample takes within one queue buffer: 4 for planar float regardless of
    // channels, and also 4 for packed 16-bit stereo, where both channels share the buffer.
    const int32_t frameBytes = bytesPerSample * (planar ? 1 : c->ch_layout.nb_channels);

    // Converts into the tail of the queue; In nullptr drains the resampler.
    auto convert = [&](const uint8_t* const* In, int32_t Count) {
        int32_t room = OutSamplesFor(ost.swr_ctx, Count, InAudioSampleRate, c->sample_rate);
        if (room <= 0) return true;
        std::vector<uint8_t*> planes(ost.fifo.size());
        for (size_t p = 0; p < ost.fifo.size(); ++p) {
            // The queue is enlarged to the largest possible result, filled from its old end and
            // then cut to what really came. With 500 samples queued, room for 1115 and 1100
            // delivered, it grows to 1615 and ends at 1600. The write pointer is taken after the
            // resize, which may move the data.
            ost.fifo[p].resize(static_cast<size_t>(ost.fifo_samples + room) * frameBytes);
            planes[p] = ost.fifo[p].data() + static_cast<size_t>(ost.fifo_samples) * frameBytes;
        }
        int32_t got = ZKFF(swr_convert)(ost.swr_ctx, planes.data(), room, const_cast<const uint8_t**>(In), Count);
        if (got < 0) return ReportError(27);
        ost.fifo_samples += got;
        for (auto& plane : ost.fifo) plane.resize(static_cast<size_t>(ost.fifo_samples) * frameBytes);
        return true;
    };

    if (NbSamples > 0) {
        if (!convert(ost.tmp_frame->data, NbSamples)) return false;
        return EmitAudioFrames(false, GotPacket);
    }
    // The order follows the data: the resampler's rest goes into the queue, the queue goes into
    // the encoder, and the encoder's rest goes into the file. Draining the encoder earlier would
    // end it before the last samples arrived.
    if (ost.swr_ctx && !convert(nullptr, 0)) return false;
    if (!EmitAudioFrames(true, GotPacket)) return false;
    return DrainEncoder(c, ost, 49);
}

// Encodes whole encoder frames from the sample queue; with Final also the rest, padded with
// silence for encoders that take only whole frames.
bool TZkMFFMPEGEncoding::EmitAudioFrames(bool Final, bool& GotPacket) {
    TAVOutputStream& ost = OutAudioOutputStream;
    AVCodecContext* c = FAudioCodecContext;
    const int32_t bytesPerSample = ZKFF(av_get_bytes_per_sample)(c->sample_fmt);
    const bool planar = ZKFF(av_sample_fmt_is_planar)(c->sample_fmt) != 0;
    const int32_t frameBytes = bytesPerSample * (planar ? 1 : c->ch_layout.nb_channels);
    const bool smallLast = (c->codec->capabilities &
                            (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) != 0;
    // With 2500 samples queued and frames of 1024, two frames are encoded and 452 samples stay for
    // the next call. With Final those 452 make a third frame, sent as 452 if the encoder takes a
    // short last frame and padded to 1024 if not.
    while (ost.fifo_samples >= OutNbSamples || (Final && ost.fifo_samples > 0)) {
        const int32_t take = std::min(ost.fifo_samples, OutNbSamples);
        const int32_t count = take < OutNbSamples && !smallLast ? OutNbSamples : take;
        if (ZKFF(av_frame_make_writable)(ost.frame) < 0) return ReportError(29);
        for (size_t p = 0; p < ost.fifo.size(); ++p) {
            std::memcpy(ost.frame->data[p], ost.fifo[p].data(), static_cast<size_t>(take) * frameBytes);
            if (count > take) {
                // Silence: zero for signed and float formats, the midpoint for unsigned 8-bit.
                const int fill = c->sample_fmt == AV_SAMPLE_FMT_U8 || c->sample_fmt == AV_SAMPLE_FMT_U8P ? 0x80 : 0;
                std::memset(ost.frame->data[p] + static_cast<size_t>(take) * frameBytes, fill,
                            static_cast<size_t>(count - take) * frameBytes);
            }
            // The samples taken leave the front of each plane, so the next frame starts at offset
            // 0 again. fifo_samples is lowered only after the loop, because all planes need the
            // same count.
            ost.fifo[p].erase(ost.fifo[p].begin(), ost.fifo[p].begin() + static_cast<ptrdiff_t>(take) * frameBytes);
        }
        ost.fifo_samples -= take;
        ost.frame->nb_samples = count;
        // The stamp is the number of samples sent before this frame, padding included, so the
        // frames follow each other without gaps. FEncodedAudioSamples adds only the real samples
        // and leaves the padding out.
        ost.frame->pts = ost.samples_count;
        ost.samples_count += count;
        if (!SendAndWrite(c, ost, ost.frame, 47, 49, GotPacket)) return false;
        FEncodedAudioSamples += take;
    }
    return true;
}

bool TZkMFFMPEGEncoding::SendAndWrite(AVCodecContext* Ctx, TAVOutputStream& Ost, const AVFrame* Frame,
                                      int32_t SendError, int32_t WriteError, bool& GotPacket) {
    // One frame may give no packet, one or several, so packets are fetched until the encoder asks
    // for more input (EAGAIN). Because its output is emptied after each frame, the next
    // avcodec_send_frame is not turned away for being full.
    int ret = ZKFF(avcodec_send_frame)(Ctx, Frame);
    if (ret < 0) return ReportFFmpegError(SendError, ret);
    GotPacket = false;
    for (;;) {
        ret = ZKFF(avcodec_receive_packet)(Ctx, FOutPacket);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
        if (ret < 0) return ReportFFmpegError(WriteError, ret);
        GotPacket = true;
        // WritePacket tells only that writing failed, so a general input/output error stands in
        // for the exact code.
        if (!WritePacket(Ctx, Ost)) return ReportFFmpegError(WriteError, AVERROR(EIO));
    }
}

bool TZkMFFMPEGEncoding::WritePacket(AVCodecContext* Ctx, TAVOutputStream& Ost) {
    // Encoder and container may count time differently: with 1/25 in the encoder and 1/12800 in
    // the stream, stamp 3 becomes 1536. Without this the file would play at the wrong speed.
    ZKFF(av_packet_rescale_ts)(FOutPacket, Ctx->time_base, Ost.st->time_base);
    FOutPacket->stream_index = Ost.st->index;
    // The key flag and the time are read before the write, because av_interleaved_write_frame
    // takes over the packet's data and leaves the packet blank. The decoding stamp is preferred as
    // it rises steadily, while presentation stamps jump with B-frames. Stamp 1536 at 1/12800 gives
    // 120 ms.
    const bool videoKey = Ctx->codec_type == AVMEDIA_TYPE_VIDEO && (FOutPacket->flags & AV_PKT_FLAG_KEY) != 0;
    const int64_t ts = FOutPacket->dts != AV_NOPTS_VALUE ? FOutPacket->dts : FOutPacket->pts;
    const int64_t atMs = ts != AV_NOPTS_VALUE ? ZKFF(av_rescale_q)(ts, Ost.st->time_base, AVRational{1, 1000}) : 0;
    int ret = ZKFF(av_interleaved_write_frame)(FOutContext, FOutPacket);
    if (ret < 0) return false;
    // After a flush at 2000 ms, a packet at 2960 does not cause another one, but one at 3000 does;
    // a video key frame flushes whatever the time. Audio-only files are not flushed here.
    if (!FAudioOnly && (videoKey || atMs - FLastFlushMs >= kFlushIntervalMs)) {
        FLastFlushMs = atMs;
        return FlushOutput();
    }
    return true;
}

// What the muxer holds back (a Matroska cluster, an MP4 fragment) and the file's buffer go to
// the file, so a process that dies keeps what was recorded up to here.
bool TZkMFFMPEGEncoding::FlushOutput() {
    // Writing a null packet asks the muxer to put out what it has buffered, which is allowed only
    // for muxers with AVFMT_ALLOW_FLUSH. Packets still waiting in FFmpeg's interleaving queue are
    // not forced out by it.
    if ((FOutContext->oformat->flags & AVFMT_ALLOW_FLUSH) && ZKFF(av_write_frame)(FOutContext, nullptr) < 0)
        return false;
    // avio_flush returns nothing, so a failed write, such as on a full disk, shows only in the
    // error field. There is no handle to flush when the muxer does its own output.
    if (FOutContext->pb && ZKFF_BOUND(avio_flush)) {
        ZKFF(avio_flush)(FOutContext->pb);
        if (FOutContext->pb->error < 0) return false;
    }
    return true;
}

// Sends the end of stream and writes every packet the encoder still holds.
bool TZkMFFMPEGEncoding::DrainEncoder(AVCodecContext* Ctx, TAVOutputStream& Ost, int32_t WriteError) {
    // An encoder that was not created or not opened has nothing to give, so this counts as
    // success. A null frame announces the end; after it the encoder accepts no more frames.
    // AVERROR_EOF from the send means that the end was announced before, and the remaining packets
    // are still fetched.
    if (Ctx == nullptr || !ZKFF(avcodec_is_open)(Ctx)) return true;
    int ret = ZKFF(avcodec_send_frame)(Ctx, nullptr);
    if (ret < 0 && ret != AVERROR_EOF) return ReportFFmpegError(WriteError, ret);
    for (;;) {
        ret = ZKFF(avcodec_receive_packet)(Ctx, FOutPacket);
        if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN)) return true;
        if (ret < 0) return ReportFFmpegError(WriteError, ret);
        if (!WritePacket(Ctx, Ost)) return ReportFFmpegError(WriteError, AVERROR(EIO));
    }
}

void TZkMFFMPEGEncoding::VideoEncodeDeinit() {
    TZkSafeGuard lock(FCriticalSection);
    if (FOutContext == nullptr || FAudioOnly) return;
    // While ErrInit is true no complete header was written, so a trailer would have nothing to
    // complete and only the clean-up runs.
    if (!ErrInit) {
        if (HasAudioStream && EncodeAudio) {
            int32_t nb = 0;
            bool got = false;
            // Every fragment left, complete or not, then the resampler and the encoder.
            for (int guard = 0; guard < 100000 && EncodeAudio && GetNextAudioFrame(nb, true) != nullptr; ++guard)
                EncodeAudio = WriteAudioFrame(nb, got);
            if (EncodeAudio) WriteAudioFrame(0, got);
        }
        if (HasVideoStream && EncodeVideo) DrainEncoder(FVideoCodecContext, OutVideoOutputStream, 15);
        // The trailer comes after both encoders are drained, since no packet can follow it. It
        // also writes the packets still waiting to be interleaved. A stream switched off by an
        // error is not drained, yet the trailer is written for what the file already holds.
        int ret = ZKFF(av_write_trailer)(FOutContext);
        if (ret < 0) ReportFFmpegError(15, ret);
    }
    CloseOutput();
}

// Each part is tested before it is freed, so a stream that was only partly set up can be closed
// too. The AVStream is left alone because FOutContext owns it. Resetting the record also empties
// the sample queue and the counters.
void TZkMFFMPEGEncoding::CloseStream(TAVOutputStream& Ost, AVCodecContext*& Ctx) {
    if (Ctx) ZKFF(avcodec_free_context)(&Ctx);
    Ctx = nullptr;
    if (Ost.frame) ZKFF(av_frame_free)(&Ost.frame);
    if (Ost.tmp_frame) ZKFF(av_frame_free)(&Ost.tmp_frame);
    if (Ost.sws_ctx) ZKFF(sws_freeContext)(Ost.sws_ctx);
    if (Ost.swr_ctx) ZKFF(swr_free)(&Ost.swr_ctx);
    Ost = TAVOutputStream{};
}

void TZkMFFMPEGEncoding::CloseOutput() {
    ErrInit = true;
    CloseStream(OutVideoOutputStream, FVideoCodecContext);
    CloseStream(OutAudioOutputStream, FAudioCodecContext);
    InAudioBufferSize = 0;
    EncodeVideo = EncodeAudio = false;
    if (FOutContext) {
        // The file is closed before its context is freed, as the handle is reached through it. For
        // AVFMT_NOFILE muxers the handle is not this object's to close.
        if (!(FOutContext->oformat->flags & AVFMT_NOFILE) && FOutContext->pb) {
            ZKFF(avio_close)(FOutContext->pb);
            FOutContext->pb = nullptr;
        }
        ZKFF(avformat_free_context)(FOutContext);
        FOutContext = nullptr;
    }
    FreePacket(FOutPacket);
    FAudioOnly = false;
    FScaleFrames = false;
    // The library may be unloaded only now: scaler contexts that came from it were freed by
    // CloseStream above.
    if (FScale) FScale->Release();
}

// ---------------------------------------------------------------------------------------------
// Audio-only files.

bool TZkMFFMPEGEncoding::AudioEncodeInit(const std::string& FileName, int32_t Bitrate, int32_t SampleRate,
                                         int32_t Channels, TZkSampleFormat SampleFormat, int32_t CodecID,
                                         const std::string& CodecName) {
    // Opens a file for samples that the application supplies in the encoder's own format. It fills
    // the buffers from AudioEncodeGetOutputBuffers, calls AudioEncodeFrame for each frame and
    // finishes with AudioEncodeDeinit. Input in another format can be passed through
    // ConvertAudioStream first.
    if (!IsSupportedFFmpeg()) return false;
    TZkSafeGuard lock(FCriticalSection);
    if (!BeginOutput()) return false;
    OutAudioChannelLayout = ChannelsToChannelLayout(Channels);
    OutAudioChannels = GetNumberOfChannels(OutAudioChannelLayout);
    // A record left from an earlier output would be used in ConvertAudioStream instead of the new
    // mask, so it is cleared.
    OutAudioChLayout = nullptr;
    OutAudioSampleFormat = GetFFmpegSampleFormat(SampleFormat);
    OutAudioSampleRate = SampleRate;
    OutAudioBitrate = Bitrate;

    ZKFF(avformat_alloc_output_context2)(&FOutContext, nullptr, nullptr, FileName.c_str());
    if (!FOutContext) return ReportError(44);
    if (!FOutContext->oformat) {
        CloseOutput();
        return ReportError(45);
    }
    FAudioOnly = true;
    bool ok = AddAVStream(OutAudioOutputStream, FAudioCodecContext, CodecID, CodecName, false) &&
              OpenAudioForEncoding(false);
    if (ok) {
        HasAudioStream = 1;
        // The format is read back from the encoder because AddAVStream may have replaced the
        // requested one. The buffer size is per plane for planar formats: 1024 float samples give
        // 4096 bytes for each channel. Packed 16-bit stereo also gives 4096, for both channels
        // together.
        const AVSampleFormat fmt = FAudioCodecContext->sample_fmt;
        OutAudioSampleFormat = fmt;
        OutAudioPlanarFormat = ZKFF(av_sample_fmt_is_planar)(fmt) != 0;
        OutAudioBufferSize = ZKFF(av_get_bytes_per_sample)(fmt) * OutNbSamples *
                             (OutAudioPlanarFormat ? 1 : OutAudioChannels);
        OutAudioBufferSizeForWriting = OutAudioBufferSize;
        // In an audio-only output this field holds the capacity of ConvertAudioStream's output
        // frame, and none exists yet. The 0 makes the first conversion allocate one.
        InAudioBufferSize = 0;
        ok = OpenAVFileForEncoding(FileName, false);
    }
    if (!ok) {
        CloseOutput();
        return false;
    }
    ErrInit = false;
    FAudioOnly = true;
    FOutPacket = AllocPacket();
    return true;
}

// The pointers belong to the encoder frame. They have to be fetched anew before each frame is
// filled, because the encoder may still hold the last buffer and the frame then gets another one.
// Without an open output the result is nullptr.
uint8_t** TZkMFFMPEGEncoding::AudioEncodeGetOutputBuffers() {
    AVFrame* f = OutAudioOutputStream.frame;
    if (FOutContext == nullptr || f == nullptr) return nullptr;
    if (ZKFF(av_frame_make_writable)(f) < 0) return nullptr;
    return f->data;
}

int32_t TZkMFFMPEGEncoding::AudioEncodeGetOutputBufferCount() const {
    return OutAudioPlanarFormat ? OutAudioChannels : 1;
}

bool TZkMFFMPEGEncoding::AudioEncodeFrame(int32_t ByteCount) {
    if (ErrInit || !FAudioOnly || FAudioCodecContext == nullptr) return false;
    TAVOutputStream& ost = OutAudioOutputStream;
    // ByteCount 0 stands for a full frame; other values give a shorter one, counted per plane for
    // planar formats. With 4096-byte planes of float samples, 2000 bytes are 500 samples, 2002 is
    // refused as it splits a sample, and 4096 is refused because a full frame is written as 0.
    const int32_t sampleBytes = ZKFF(av_get_bytes_per_sample)(FAudioCodecContext->sample_fmt) *
                                (OutAudioPlanarFormat ? 1 : OutAudioChannels);
    int32_t count = OutNbSamples;
    if (ByteCount != 0) {
        if (ByteCount < 0 || ByteCount >= OutAudioBufferSize || ByteCount % sampleBytes != 0) return false;
        count = ByteCount / sampleBytes;
    }
    ost.frame->nb_samples = count;
    ost.frame->pts = ost.next_pts;
    ost.next_pts += count;
    bool got = false;
    bool ok = SendAndWrite(FAudioCodecContext, ost, ost.frame, 47, 49, got);
    // The frame gets its full length back, so that the next one is not cut to the size of a short
    // frame.
    ost.frame->nb_samples = OutNbSamples;
    if (ok) FEncodedAudioSamples += count;
    return ok;
}

void TZkMFFMPEGEncoding::AudioEncodeDeinit() {
    TZkSafeGuard lock(FCriticalSection);
    // AudioEncodeDeinit and VideoEncodeDeinit each leave the other's kind of output alone, so a
    // file must be closed by the one that matches how it was opened.
    if (FOutContext == nullptr || !FAudioOnly) return;
    if (!ErrInit) {
        DrainEncoder(FAudioCodecContext, OutAudioOutputStream, 49);
        int ret = ZKFF(av_write_trailer)(FOutContext);
        if (ret < 0) ReportFFmpegError(49, ret);
    }
    CloseOutput();
}

// ---------------------------------------------------------------------------------------------
// Conversion.

bool TZkMFFMPEGEncoding::ConvertAudioStream(const void* InBuffer, int32_t InSize, void*& OutBuffer, int32_t& OutSize,
                                            int32_t InSampleFormat, int32_t InSampleRate, uint64_t InChannelLayout,
                                            int32_t InChannels) {
    // The results are cleared first, so a failed call leaves nullptr and 0. On success OutBuffer
    // points into a frame of this object: it is not the caller's to free, and the next call or
    // closing the output can make it invalid.
    OutBuffer = nullptr;
    OutSize = 0;
    if (ErrInit || InChannels <= 0 || InSampleRate <= 0 || InSize < 0) return false;
    TAVOutputStream& ost = OutAudioOutputStream;
    // InSize must be a whole number of samples across all channels: for 16-bit stereo that is 4
    // bytes, so 4096 bytes are 1024 samples and 4098 are refused.
    const int32_t inFrame = GetFFmpegSampleSize(InSampleFormat) * InChannels;
    if (InSize % inFrame != 0) return false;
    if (!ost.swr_ctx) {
        ost.swr_ctx = ZKFF(swr_alloc)();
        if (!ost.swr_ctx) return false;
    }
    // Set up again only when the input changes: a new set-up drops the samples the resampler holds.
    if (!ZKFF(swr_is_initialized)(ost.swr_ctx) || ost.conv_in_format != InSampleFormat ||
        ost.conv_in_rate != InSampleRate || ost.conv_in_channels != InChannels ||
        ost.conv_in_layout != InChannelLayout) {
        AVChannelLayout inLayout{}, outLayout{};
        MakeLayout(inLayout, InChannelLayout, InChannels);
        // If the mask names a different number of channels than InChannels, the count wins. The
        // input was divided into samples by that count, and a layout that disagreed would make the
        // resampler read the buffer wrongly.
        if (inLayout.nb_channels != InChannels) {
            ZKFF(av_channel_layout_uninit)(&inLayout);
            ZKFF(av_channel_layout_default)(&inLayout, InChannels);
        }
        if (OutAudioChLayout) ZKFF(av_channel_layout_copy)(&outLayout, OutAudioChLayout);
        else MakeLayout(outLayout, OutAudioChannelLayout, OutAudioChannels);
        ZKFF(swr_close)(ost.swr_ctx);
        bool ok = SetUpResampler(ost.swr_ctx, inLayout, InSampleRate, InSampleFormat, outLayout, OutAudioSampleRate,
                                 OutAudioSampleFormat);
        ZKFF(av_channel_layout_uninit)(&inLayout);
        ZKFF(av_channel_layout_uninit)(&outLayout);
        if (!ok) return false;
        // The input format is remembered only after a successful set-up, so after a failure the
        // next call tries again.
        ost.conv_in_format = InSampleFormat;
        ost.conv_in_rate = InSampleRate;
        ost.conv_in_channels = InChannels;
        ost.conv_in_layout = InChannelLayout;
    }
    const int32_t inSamples = InSize / inFrame;
    const int32_t outSamples = OutSamplesFor(ost.swr_ctx, inSamples, InSampleRate, OutAudioSampleRate);
    const bool planar = ZKFF(av_sample_fmt_is_planar)(static_cast<AVSampleFormat>(OutAudioSampleFormat)) != 0;
    const int32_t outBytes = ZKFF(av_get_bytes_per_sample)(static_cast<AVSampleFormat>(OutAudioSampleFormat));
    // The output frame is replaced only when more room is needed, so its sample capacity may
    // exceed what this call requires. 1115 samples of packed 16-bit stereo need 4460 bytes. At
    // least one sample is reserved, as a frame of 0 samples cannot get a buffer.
    const int32_t needed = outBytes * std::max(outSamples, 1) * (planar ? 1 : OutAudioChannels);
    if (needed > InAudioBufferSize || ost.tmp_frame == nullptr) {
        if (ost.tmp_frame) ZKFF(av_frame_free)(&ost.tmp_frame);
        ost.tmp_frame = ZKFF(av_frame_alloc)();
        if (!ost.tmp_frame) return false;
        ost.tmp_frame->format = OutAudioSampleFormat;
        MakeLayout(ost.tmp_frame->ch_layout, OutAudioChannelLayout, OutAudioChannels);
        ost.tmp_frame->sample_rate = OutAudioSampleRate;
        ost.tmp_frame->nb_samples = std::max(outSamples, 1);
        if (ZKFF(av_frame_get_buffer)(ost.tmp_frame, 0) < 0) {
            ZKFF(av_frame_free)(&ost.tmp_frame);
            // The capacity goes back to 0 together with the lost frame, so the next call allocates
            // a new one.
            InAudioBufferSize = 0;
            return false;
        }
        InAudioBufferSize = needed;
    }
    if (ZKFF(av_frame_make_writable)(ost.tmp_frame) < 0) return false;
    const uint8_t* in[1] = {static_cast<const uint8_t*>(InBuffer)};
    int32_t got = ZKFF(swr_convert)(ost.swr_ctx, ost.tmp_frame->data, ost.tmp_frame->nb_samples, in, inSamples);
    if (got < 0) return false;
    // Uses the samples really delivered, which may be fewer than estimated or none while the
    // resampler still holds them back. For planar output the size is that of one plane, the same
    // measure AudioEncodeFrame uses for ByteCount.
    OutSize = outBytes * got * (planar ? 1 : OutAudioChannels);
    OutBuffer = ost.tmp_frame->data[0];
    return true;
}

}  // namespace orbusta
