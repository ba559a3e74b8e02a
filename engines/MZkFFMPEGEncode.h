// The writing half of the FFmpeg media object: recordings of video with audio pulled through
// two callbacks, audio-only files filled by the caller, and PCM conversion. TZkMFFMPEG inherits
// it; the encoder contexts, frames and converters belong to the object. The recording calls
// run on the recorder's encode thread (the final flush on the thread that stops it) under the
// object's lock; the audio-only calls on the audio player's thread inside Lock / Unlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"

struct AVChannelLayout;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct SwsContext;

namespace orbusta {

class TZkMFFMPEG;
struct TZkEncodeScaleEntries;

// One output stream and what feeds it.
struct TAVOutputStream {
    AVStream* st = nullptr;
    int64_t next_pts = 0;          // next presentation time stamp, encoder time base
    int32_t samples_count = 0;     // audio: encoder samples handed to the encoder so far
    AVFrame* frame = nullptr;      // in the encoder's format
    AVFrame* tmp_frame = nullptr;  // in the input format
    float t = 0, tincr = 0, tincr2 = 0;
    SwsContext* sws_ctx = nullptr;  // BGRA to the encoder's pixel format
    SwrContext* swr_ctx = nullptr;  // input audio to the encoder's format
    void* reserved = nullptr;
    // Converted audio not yet cut into encoder frames, one byte vector per plane.
    std::vector<std::vector<uint8_t>> fifo;
    int32_t fifo_samples = 0;
    // What the conversion resampler was last set up from (it is set up again only on change).
    int32_t conv_in_format = -1, conv_in_rate = 0, conv_in_channels = 0;
    uint64_t conv_in_layout = 0;
};

// Fill Frame (BGRA, the encoder's size) with the next picture.
using TZkMNextVideoFrameEvent = std::function<void(AVFrame* Frame)>;
// Fill Buffer with up to NbSamples input sample frames; NbSamples := the number written (0 = none).
using TZkMNextAudioFragmentEvent = std::function<void(void* Buffer, int32_t& NbSamples, bool AllowIncomplete)>;

class TZkMFFMPEGEncoding {
public:
    TZkMFFMPEGEncoding();
    virtual ~TZkMFFMPEGEncoding();
    TZkMFFMPEGEncoding(const TZkMFFMPEGEncoding&) = delete;
    TZkMFFMPEGEncoding& operator=(const TZkMFFMPEGEncoding&) = delete;

    // Recording: opens FileName (UTF-8), its streams and encoders and writes the header. A
    // recording survives a crash of the process up to its last flush: MP4 with video is
    // written fragmented, and the muxer and the file buffer are flushed at every video key
    // frame and at least once a second of stream time.
    bool VideoEncodeFile(const std::string& FileName);
    // One video frame, then every whole encoder frame of audio the callback can give.
    void EncodeVideoFrameAndAudio();
    // Flushes the audio, drains the encoders, writes the trailer and closes the file. A second
    // call does nothing.
    void VideoEncodeDeinit();

    // Audio-only files (the caller takes Lock / Unlock around the buffer and frame calls).
    bool AudioEncodeInit(const std::string& FileName, int32_t Bitrate, int32_t SampleRate, int32_t Channels,
                         TZkSampleFormat SampleFormat, int32_t CodecID, const std::string& CodecName);
    // The encoder frame's planes, made writable; nullptr when no output is open.
    uint8_t** AudioEncodeGetOutputBuffers() ZK_REQUIRES(FCriticalSection);
    int32_t AudioEncodeGetOutputBufferCount() const;
    // Encodes the buffers: ByteCount 0 = a full encoder frame, otherwise a whole number of
    // sample frames below a full frame (other counts are refused with false).
    bool AudioEncodeFrame(int32_t ByteCount) ZK_REQUIRES(FCriticalSection);
    void AudioEncodeDeinit();

    // Converts InSize bytes of PCM to the encoder's format, rate and layout. OutBuffer points
    // into the object (valid until the next call). False for a size that is not a whole number
    // of input sample frames and without an open output.
    bool ConvertAudioStream(const void* InBuffer, int32_t InSize, void*& OutBuffer, int32_t& OutSize,
                            int32_t InSampleFormat, int32_t InSampleRate, uint64_t InChannelLayout, int32_t InChannels);

    int32_t GetOutputVideoWidth() const;
    int32_t GetOutputVideoHeight() const;
    int32_t GetInAudioSampleSize() const;

    // Encoder settings (set before opening). The encoders by name are the object's
    // VideoCodecName and AudioCodecName, which also name the decoders when playing.
    int32_t OutVideoCodecID;  // AV_CODEC_ID_NONE = the container's default
    int32_t OutVideoWidth = 0, OutVideoHeight = 0;
    int32_t OutVideoBitrate = 800000;
    int32_t OutVideoFramePerSec = 25;
    int32_t OutVideoPixelFormat;  // YUV420P
    int32_t OutGoPSize = 12;
    int32_t MaxBFrameCount = -1;
    int32_t ReferenceFrameCount = -1;
    int32_t OutAudioCodecID;  // AV_CODEC_ID_NONE = the container's default
    int32_t OutAudioBitrate = 64000;
    int32_t OutAudioSampleRate = 44100;
    int32_t OutAudioChannels = 1;
    uint64_t OutAudioChannelLayout = 3;
    const AVChannelLayout* OutAudioChLayout = nullptr;
    int32_t OutAudioSampleFormat;  // float planar
    bool OutAudioPlanarFormat = false;
    int32_t OutAudioBufferSize = 0, OutAudioBufferSizeForWriting = 0;
    int32_t InAudioSampleFormat;  // signed 16-bit
    int32_t InAudioSampleRate = 44100;
    int32_t InAudioChannels = 1;
    int32_t InAudioBufferSize = 0;
    bool UseVideo = true, UseAudio = true;

    TZkMNextVideoFrameEvent OnNextVideoFrame;
    TZkMNextAudioFragmentEvent OnNextAudioFragment;

    AVCodecContext* FVideoCodecContext = nullptr;
    AVCodecContext* FAudioCodecContext = nullptr;
    int32_t HasVideoStream = 0, HasAudioStream = 0;
    bool EncodeVideo = false, EncodeAudio = false;
    int32_t OutNbSamples = 0;
    bool ErrInit = true;  // no header written

    TAVOutputStream OutVideoOutputStream;
    TAVOutputStream OutAudioOutputStream;

    // Holds the object's lock for a scope (the same lock as Lock / Unlock).
    class ZK_SCOPED_CAPABILITY TObjectLock {
    public:
        explicit TObjectLock(TZkMFFMPEGEncoding& Object) ZK_ACQUIRE(Object.FCriticalSection) : FObject(Object) {
            FObject.FCriticalSection.SafeEnter();
        }
        ~TObjectLock() ZK_RELEASE() { FObject.FCriticalSection.Leave(); }
        TObjectLock(const TObjectLock&) = delete;
        TObjectLock& operator=(const TObjectLock&) = delete;

    private:
        TZkMFFMPEGEncoding& FObject;
    };

    // Video frames and audio samples handed to the encoders in the current output (any
    // thread: counted under the lock, read without it).
    int64_t EncodedVideoFrames() const { return FEncodedVideoFrames.load(); }
    int64_t EncodedAudioSamples() const { return FEncodedAudioSamples.load(); }

protected:
    // The object's lock (TZkMFFMPEG's Lock / Unlock), re-entrant: it guards the output below
    // for the recording and audio-only calls. The recording calls hold it while they call
    // OnNextVideoFrame and OnNextAudioFragment (the recorder's encode thread fills the frames
    // under it) and the object's OnError handler, and what FFmpeg logs meanwhile reaches the
    // library's log sink under it. The encoder settings and the stream records above are the
    // caller's, set before opening, and are not marked.
    TZkCriticalSection FCriticalSection;

private:
    TZkMFFMPEG* Self();
    bool BeginOutput() ZK_REQUIRES(FCriticalSection);
    bool ReportError(int32_t Code, const std::vector<std::string>& Args = {});
    bool ReportFFmpegError(int32_t Code, int32_t Err);

    bool AddAVStream(TAVOutputStream& Ost, AVCodecContext*& Ctx, int32_t CodecID, const std::string& CodecName,
                     bool Video) ZK_REQUIRES(FCriticalSection);
    bool OpenVideoForEncoding() ZK_REQUIRES(FCriticalSection);
    bool OpenAudioForEncoding(bool WithInputConversion) ZK_REQUIRES(FCriticalSection);
    // Fragmented: an MP4-family output is written in fragments, readable without its end.
    bool OpenAVFileForEncoding(const std::string& FileName, bool Fragmented) ZK_REQUIRES(FCriticalSection);
    bool GetAndWriteVideoFrame() ZK_REQUIRES(FCriticalSection);
    AVFrame* GetNextAudioFrame(int32_t& NbSamples, bool AllowIncomplete) ZK_REQUIRES(FCriticalSection);
    bool WriteAudioFrame(int32_t NbSamples, bool& GotPacket) ZK_REQUIRES(FCriticalSection);
    bool EmitAudioFrames(bool Final, bool& GotPacket) ZK_REQUIRES(FCriticalSection);
    bool SendAndWrite(AVCodecContext* Ctx, TAVOutputStream& Ost, const AVFrame* Frame, int32_t SendError,
                      int32_t WriteError, bool& GotPacket) ZK_REQUIRES(FCriticalSection);
    bool WritePacket(AVCodecContext* Ctx, TAVOutputStream& Ost) ZK_REQUIRES(FCriticalSection);
    bool FlushOutput() ZK_REQUIRES(FCriticalSection);
    bool DrainEncoder(AVCodecContext* Ctx, TAVOutputStream& Ost, int32_t WriteError) ZK_REQUIRES(FCriticalSection);
    void CloseStream(TAVOutputStream& Ost, AVCodecContext*& Ctx) ZK_REQUIRES(FCriticalSection);
    void CloseOutput() ZK_REQUIRES(FCriticalSection);
    SwsContext* MakeScaler(int32_t Width, int32_t Height, int32_t Format) ZK_REQUIRES(FCriticalSection);

    AVFormatContext* FOutContext ZK_GUARDED_BY(FCriticalSection) = nullptr;
    AVPacket* FOutPacket ZK_GUARDED_BY(FCriticalSection) = nullptr;
    bool FAudioOnly ZK_GUARDED_BY(FCriticalSection) = false;
    // Stream time (ms) of the packet after which the recording last reached its file.
    int64_t FLastFlushMs ZK_GUARDED_BY(FCriticalSection) = 0;
    std::atomic<int64_t> FEncodedVideoFrames{0};
    std::atomic<int64_t> FEncodedAudioSamples{0};
    // Bound while an output scales with them.
    std::unique_ptr<TZkEncodeScaleEntries> FScale ZK_GUARDED_BY(FCriticalSection);
    bool FScaleFrames ZK_GUARDED_BY(FCriticalSection) = false;  // the scaler takes whole frames on threads
};

}  // namespace orbusta
