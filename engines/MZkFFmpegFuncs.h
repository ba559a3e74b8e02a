// The suite's settings as FFmpeg takes them: entries of an input option dictionary, codec and
// sample-format ids, channel-layout masks, scaling flags and the choices an encoder accepts.
// Free functions without state; FFmpeg must be loaded (IsSupportedFFmpeg) before any is called.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/MZkType.h"

struct AVChannelLayout;
struct AVCodec;
struct AVDictionary;

namespace orbusta {

class TStringList;

// Input option dictionary: each adds one entry and is true when FFmpeg accepted it.
bool SetDictHTTPProxy(AVDictionary** Dict, const std::string& Host, int32_t Port);
bool SetDictRTSPTransport(AVDictionary** Dict, TZkProtocolsEx Transport);
bool SetDictRTSPFlags(AVDictionary** Dict, TZkRTSPFlags Flags);
bool SetDictAllowedMediaTypes(AVDictionary** Dict, bool Video, bool Audio);
bool SetDictMaxDelay(AVDictionary** Dict, int32_t Value);
bool SetDictSTimeout(AVDictionary** Dict, int32_t Value);
bool SetDictBufferSize(AVDictionary** Dict, int32_t Value);
bool SetDictTimeout(AVDictionary** Dict, int32_t Value);
bool SetDictThreads(AVDictionary** Dict, int32_t Value);
bool SetDictRecvBufferSize(AVDictionary** Dict, int32_t Value);
bool SetDictTcpNodelay(AVDictionary** Dict, bool Value);
bool SetDictBitrate(AVDictionary** Dict, int32_t Value);
bool SetDictBurstBits(AVDictionary** Dict, int32_t Value);
bool SetDictPktSize(AVDictionary** Dict, int32_t Value);
bool SetDictOverrunNonfatal(AVDictionary** Dict, bool Value);
// At least 32.
bool SetDictProbeSize(AVDictionary** Dict, int64_t Value);
bool SetDictProperty(AVDictionary** Dict, const std::string& Name, const std::string& Value);
// Each name=value line; true only when every line was accepted.
bool SetDictProperties(AVDictionary** Dict, const TStringList& List);
// The value stored under Key ("" when none); for checks of what a dictionary holds.
std::string GetDictValue(AVDictionary* Dict, const std::string& Key);

// Options set on a context that exists already (through av_opt_set / av_opt_set_int, searching
// the context's children too); each true when FFmpeg accepted it.
bool SetFormatContextRTSPTransport(void* Context, TZkProtocol Protocol);  // tcp, udp, http
bool SetFormatContextThreads(void* Context, int32_t Value);
bool SetFormatContextAllowedMediaTypes(void* Context, bool Video, bool Audio);
// One of "max_delay", "stimeout", "recv_buffer_size", "tcp_nodelay", "buffer_size", "bitrate",
// "burst_bits", "pkt_size", "overrun_nonfatal", "timeout".
bool SetFormatContextIntOption(void* Context, const std::string& Name, int64_t Value);

// Joined option names ("tcp+http", "none" for the empty set).
std::string RTSPTransportText(TZkProtocolsEx Transport);
std::string RTSPFlagsText(TZkRTSPFlags Flags);

// Codec ids (AVCodecID values) of the suite's codec enumerations.
int32_t GetFFmpegVideoCodecID(TZkVideoCodec Codec);
int32_t GetFFmpegAudioCodecID(TZkAudioCodec Codec, TZkSampleFormat Format);
// Sample formats (AVSampleFormat values).
int32_t GetFFmpegSampleFormat(TZkBitsPerSample Bits);
int32_t GetFFmpegSampleFormat(TZkSampleFormat Format);
bool ConvertFFmpegSampleFormat(int32_t Format, TZkSampleFormat& Result);
// Bytes per sample; raises EZkMediaError "Unsupported audio format" for other formats.
int32_t GetFFmpegSampleSize(int32_t Format);
uint64_t ChannelsToChannelLayout(int32_t Channels);
int32_t GetNumberOfChannels(uint64_t Mask);
// swscale flag of a filter.
int32_t GetFlagFilter(TZkFFMpegFilter Filter);

// Encoder negotiation; Codec is the encoder.
bool CheckSampleFormat(const AVCodec* Codec, int32_t Format);
int32_t GetBestSampleFormat(const AVCodec* Codec);
int32_t GetSimilarSampleFormat(const AVCodec* Codec, int32_t Format);
bool CheckChannelLayout(const AVCodec* Codec, uint64_t Mask);
const AVChannelLayout* GetLayoutWithChannelCount(const AVCodec* Codec, int32_t Channels);
uint64_t GetBestChannelLayout(const AVCodec* Codec);
uint64_t GetSimilarChannelLayout(const AVCodec* Codec, int32_t Channels, uint64_t Default);
const AVChannelLayout* GetSimilarChLayout(const AVCodec* Codec, int32_t Channels);
bool CheckSampleRate(const AVCodec* Codec, int32_t Rate);
int32_t GetBestSampleRate(const AVCodec* Codec);
int32_t GetSimilarSampleRate(const AVCodec* Codec, int32_t Rate);
bool CheckBitrate(const AVCodec* Codec, int32_t Bitrate);
int32_t GetSimilarBitrate(const AVCodec* Codec, int32_t Bitrate);
bool IsFFmpegCodecAvailable(int32_t Id);
bool IsCodecAvailable(TZkAudioCodec Codec);
bool IsCodecAvailable(TZkVideoCodec Codec);

}  // namespace orbusta
