#include "engines/MZkFFmpegAudioFileWriter.h"

#include <algorithm>
#include <memory>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "engines/MZkFFmpegFuncs.h"
#include "engines/MZkFFmpegLists.h"
#include "foundation/media/MZkTypesThreads.h"

namespace orbusta {

namespace {

// The encoder with the track of converted samples waiting for a whole encoder frame.
class TTrackEncoder : public TZkMFFMPEG {
public:
    using TZkMFFMPEG::TZkMFFMPEG;

    bool OpenTrack(const TZkAudioFileSettings& S) {
        if (!AudioEncodeInit(S.FileName, S.Bitrate, S.SampleRate, S.Channels, S.SampleFormat,
                             GetFFmpegAudioCodecID(S.Codec, S.SampleFormat), S.CodecName))
            return false;
        FTrack = std::make_unique<TZkMTrack>(AudioEncodeGetOutputBufferCount());
        return true;
    }

    // Converts a block, appends its planes to the track and encodes every whole frame in it.
    bool WriteBlock(const void* Data, int32_t Size, int32_t Rate, TZkBitsPerSample Bits, int32_t Channels) {
        TObjectLock lock(*this);
        void* out = nullptr;
        int32_t count = 0;
        if (!ConvertAudioStream(Data, Size, out, count, GetFFmpegSampleFormat(Bits), Rate,
                                ChannelsToChannelLayout(Channels), Channels))
            return false;
        if (count <= 0) return true;
        // The converted planes sit in the conversion frame, count bytes each.
        TZkMTrack::TInBuffers planes{};
        const AVFrame* converted = OutAudioOutputStream.tmp_frame;
        for (int32_t c = 0; c < AudioEncodeGetOutputBufferCount(); ++c) planes[c] = converted->data[c];
        FTrack->AddAllDataFromBuffers(planes, count);
        while (!Failed && FTrack->DataSize >= OutAudioBufferSize) EncodeFromTrack(OutAudioBufferSize, 0);
        return !Failed;
    }

    // The samples left as one last, short frame, then the trailer.
    void CloseTrack() {
        {
            TObjectLock lock(*this);
            const int32_t rest = FTrack ? FTrack->DataSize : 0;
            if (rest > 0 && !Failed) EncodeFromTrack(rest, rest);
        }
        AudioEncodeDeinit();
        FTrack.reset();
    }

    bool Failed = false;

private:
    // Moves Bytes of every plane into the encoder's frame and encodes it (Count 0 = a full
    // frame, else the short frame's byte count).
    void EncodeFromTrack(int32_t Bytes, int32_t Count) ZK_REQUIRES(FCriticalSection) {
        uint8_t** buffers = AudioEncodeGetOutputBuffers();
        TZkMTrack::TOutBuffers outs{};
        if (buffers != nullptr)
            for (int32_t c = 0; c < AudioEncodeGetOutputBufferCount(); ++c) outs[c] = buffers[c];
        if (buffers == nullptr || !FTrack->ExtractDataToBuffers(outs, Bytes) || !AudioEncodeFrame(Count)) Failed = true;
    }

    std::unique_ptr<TZkMTrack> FTrack;
};

class TFFmpegAudioFileWriter final : public IZkAudioFileWriter {
public:
    TFFmpegAudioFileWriter(TObject* Owner, const TZkCamErrorEvent& OnError) : FMedia(Owner) {
        FMedia.OnError = OnError;
    }
    ~TFFmpegAudioFileWriter() override { Close(); }

    // The oldest FFmpeg generation lays out at most four channels.
    int32_t MaxChannels() const override { return zkFFMPEG == zkffmpeg_Ver1 ? 4 : 8; }

    bool Open(const TZkAudioFileSettings& Settings) override {
        RegisterFFMPEG();
        FOpen = FMedia.OpenTrack(Settings);
        return FOpen;
    }

    bool Write(const void* Data, int32_t Size, int32_t SamplesPerSec, TZkBitsPerSample Bits,
               int32_t Channels) override {
        return FOpen && !Failed() && FMedia.WriteBlock(Data, Size, SamplesPerSec, Bits, Channels);
    }

    void Close() override {
        if (!FOpen) return;
        FOpen = false;
        FMedia.CloseTrack();
    }

    bool Failed() const override { return FMedia.Failed || (FOpen && FMedia.ErrInit); }

private:
    TTrackEncoder FMedia;
    bool FOpen = false;
};

}  // namespace

void ZkInstallFFmpegAudioFileWriter() {
    ZkRegisterAudioFileWriter(
        [](TObject* Owner, const TZkCamErrorEvent& OnError) -> std::unique_ptr<IZkAudioFileWriter> {
            if (!IsSupportedFFmpeg()) return nullptr;
            return std::make_unique<TFFmpegAudioFileWriter>(Owner, OnError);
        });
    ZkRegisterAudioSampleRateLister([](TZkAudioCodec Codec, TZkSampleFormat Format, TStringList& List) {
        if (!IsSupportedFFmpeg()) return false;
        GetListOfAvailableSampleRates(Codec, Format, List);
        return true;
    });
}

namespace {
// Offered as soon as the library is loaded; FFmpeg itself is loaded when a recording asks.
const bool kInstalled = (ZkInstallFFmpegAudioFileWriter(), true);
}  // namespace

}  // namespace orbusta
