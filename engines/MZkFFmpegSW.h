// The version switch: the calls whose form differs between FFmpeg generations. This build is
// compiled against one FFmpeg (Debian 12's 5.1) and reads structures by direct field access;
// the generation value still picks the enumeration values and calling forms that depend on it.
// Stateless; callable from any thread once FFmpeg is loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace orbusta {

class TObject;

// Pixel-format values of the loaded generation.
int32_t GetAV_PIX_FMT_YUV420P();
int32_t GetAV_PIX_FMT_YUVJ420P();
int32_t GetAV_PIX_FMT_RGBA();
int32_t GetAV_PIX_FMT_BGRA();
int32_t GetAV_PIX_FMT_NONE();
int32_t GetAV_CODEC_ID_NONE();

// A picture description: eight plane pointers and their line sizes.
struct TAVPicture {
    uint8_t* data[8] = {};
    int32_t linesize[8] = {};
};

// A packet of FFmpeg's own size (av_packet_alloc), freed with FreePacket.
AVPacket* AllocPacket();
void FreePacket(AVPacket*& Packet);

// The StreamIndex-th stream of MediaType (an AVMediaType value) in the file's order, chosen by
// OnGetStreamIndex (called with the count and 0; the answer clamped) when assigned, else the
// first. Index := its overall index; nullptr and -1 when the file has none of that type.
AVStream* GetFormatContextMediaStream(AVFormatContext* Context, int32_t& Index, TObject* Owner,
                                      const std::function<void(TObject*, int32_t, int32_t&)>& OnGetStreamIndex,
                                      int32_t MediaType);
// The decoder by name when a name is given and found, else by the stream's codec id; a new
// codec context with the stream's parameters copied in. Context and Codec nullptr on failure.
void InitInputCodecContext(AVStream* Stream, const std::string& CodecName, AVCodecContext*& Context,
                           const AVCodec*& Codec);
// Frees a codec context made by InitInputCodecContext (nullptr is ignored).
void DoneCodecContext(AVCodecContext*& Context);
// sws_scale from row 0 over Height input rows into Picture; true when output rows were written.
bool SwsScale(SwsContext* Context, const AVFrame* Frame, TAVPicture& Picture, int32_t Height);
// Planes 0..2 and their line sizes of Frame into Picture.
void SetAVPictureData(TAVPicture& Picture, const AVFrame* Frame);
// The frame's best-effort time stamp (0 when missing), else the packet's pts, else its dts.
int64_t GetPts(const AVFrame* Frame, const AVPacket* Packet);

}  // namespace orbusta
