// The version switch over the FFmpeg this build is compiled against.
#include "engines/MZkFFmpegSW.h"

#include <algorithm>

#include "engines/MZkFFmpegApi.h"

namespace orbusta {

// Field offsets are fixed at compile time, so headers of another major version could shift the
// fields read below; the build stops instead.
static_assert(LIBAVFORMAT_VERSION_MAJOR == 59 && LIBAVCODEC_VERSION_MAJOR == 59 && LIBAVUTIL_VERSION_MAJOR == 57,
              "the engine reads FFmpeg structures by direct field access and is written for FFmpeg 5.1");

int32_t GetAV_PIX_FMT_YUV420P() { return 0; }
int32_t GetAV_PIX_FMT_YUVJ420P() { return 12; }
int32_t GetAV_PIX_FMT_RGBA() { return zkFFMPEG <= zkffmpeg_Ver3 ? 28 : 26; }
int32_t GetAV_PIX_FMT_BGRA() { return zkFFMPEG <= zkffmpeg_Ver3 ? 30 : 28; }
int32_t GetAV_PIX_FMT_NONE() { return -1; }
int32_t GetAV_CODEC_ID_NONE() { return 0; }

// Checks the literals above against the headers; for RGBA and BGRA these are the values returned
// after zkffmpeg_Ver3.
static_assert(AV_PIX_FMT_BGRA == 28 && AV_PIX_FMT_RGBA == 26 && AV_PIX_FMT_YUVJ420P == 12);

AVPacket* AllocPacket() { return zkFF.av_packet_alloc ? ZKFF(av_packet_alloc)() : nullptr; }

void FreePacket(AVPacket*& Packet) {
    if (Packet && zkFF.av_packet_free) ZKFF(av_packet_free)(&Packet);
    Packet = nullptr;
}

AVStream* GetFormatContextMediaStream(AVFormatContext* Context, int32_t& Index, TObject* Owner,
                                      const std::function<void(TObject*, int32_t, int32_t&)>& OnGetStreamIndex,
                                      int32_t MediaType) {
    // Set before the checks, so a null context also leaves -1 behind.
    Index = -1;
    if (!Context) return nullptr;
    int32_t count = 0;
    for (unsigned i = 0; i < Context->nb_streams; ++i)
        if (Context->streams[i]->codecpar->codec_type == MediaType) ++count;
    // Also keeps the clamp below valid: its upper bound, count - 1, must not fall under 0.
    if (count == 0) return nullptr;
    int32_t wanted = 0;
    if (OnGetStreamIndex) {
        OnGetStreamIndex(Owner, count, wanted);
        wanted = std::clamp(wanted, 0, count - 1);
    }
    for (unsigned i = 0; i < Context->nb_streams; ++i) {
        if (Context->streams[i]->codecpar->codec_type != MediaType) continue;
        // Counts down over matching streams only: with wanted 1 the first match compares 1 and
        // leaves 0, and the second match is returned.
        if (wanted-- == 0) {
            Index = static_cast<int32_t>(i);
            return Context->streams[i];
        }
    }
    return nullptr;
}

void InitInputCodecContext(AVStream* Stream, const std::string& CodecName, AVCodecContext*& Context,
                           const AVCodec*& Codec) {
    Context = nullptr;
    Codec = nullptr;
    if (!Stream) return;
    if (!CodecName.empty() && zkFF.avcodec_find_decoder_by_name)
        Codec = ZKFF(avcodec_find_decoder_by_name)(CodecName.c_str());
    // An unknown name falls back to the codec id. Codec can still be null while a context is
    // allocated, and a failed parameter copy clears Context but leaves Codec set, so callers need
    // to test both.
    if (!Codec) Codec = ZKFF(avcodec_find_decoder)(Stream->codecpar->codec_id);
    Context = ZKFF(avcodec_alloc_context3)(Codec);
    if (Context && zkFF.avcodec_parameters_to_context &&
        ZKFF(avcodec_parameters_to_context)(Context, Stream->codecpar) < 0)
        DoneCodecContext(Context);
}

void DoneCodecContext(AVCodecContext*& Context) {
    if (Context && zkFF.avcodec_free_context) ZKFF(avcodec_free_context)(&Context);
    Context = nullptr;
}

bool SwsScale(SwsContext* Context, const AVFrame* Frame, TAVPicture& Picture, int32_t Height) {
    // FFmpeg answers the rows of the output slice, which differ from Height when scaling.
    int rows = ZKFF(sws_scale)(Context, Frame->data, Frame->linesize, 0, Height, Picture.data, Picture.linesize);
    return rows > 0;
}

// Copies pointers, not pixels: Picture is usable only while Frame keeps its buffers. Entries 3 to
// 7 stay as they were.
void SetAVPictureData(TAVPicture& Picture, const AVFrame* Frame) {
    for (int i = 0; i < 3; ++i) {
        Picture.data[i] = Frame->data[i];
        Picture.linesize[i] = Frame->linesize[i];
    }
}

int64_t GetPts(const AVFrame* Frame, const AVPacket* Packet) {
    int64_t pts = Frame ? Frame->best_effort_timestamp : AV_NOPTS_VALUE;
    // From here 0 stands for no stamp, so a genuine 0 also falls through to the packet: a frame at
    // 0, no packet pts and a dts of 512 give 512.
    if (pts == AV_NOPTS_VALUE) pts = 0;
    if (pts == 0 && Packet) pts = Packet->pts != AV_NOPTS_VALUE ? Packet->pts : 0;
    if (pts == 0 && Packet) pts = Packet->dts != AV_NOPTS_VALUE ? Packet->dts : 0;
    return pts;
}

}  // namespace orbusta
