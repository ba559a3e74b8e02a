// TZkMFFMPEG: stream copy of the playing stream into a file or a network target. The playing
// thread opens, writes and closes the output; ChangeRemuxing (any thread) only marks a switch,
// which the playing thread carries out at the next video key frame. All under the object's lock.
#include <time.h>

#include <atomic>
#include <string>
#include <string_view>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "foundation/base/MZkType.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/net/MZkInetUtils.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

// Audio packets held while a new output waits for its first key frame: about two seconds of
// AAC at 48 kHz; older ones are dropped.
constexpr size_t kMaxHeldAudioPackets = 96;
// The limit of one blocking call, as for the input (measured from DecCurTime).
constexpr int64_t kBlockingCallLimitMs = 20000;

// Whether Name begins with Prefix (a lower-case scheme), in any case.
bool HasPrefix(const std::string& Name, std::string_view Prefix) {
    return LowerCase(std::string_view(Name).substr(0, Prefix.size())) == Prefix;
}

// The container a target is written in: network targets by their scheme, anything else guessed
// by FFmpeg from the name (nullptr).
const char* RemuxFormatOf(const std::string& Name) {
    if (HasPrefix(Name, "udp://")) return "mpegts";
    if (HasPrefix(Name, "rtmp://")) return "flv";
    return nullptr;
}

// A target name as it may be shown: a network target without its user information and query.
std::string ShownTarget(const std::string& Name) {
    if (Name.find("://") == std::string::npos) return Name;
    std::string shown = DeleteUserFromURL(Name);
    return shown.substr(0, shown.find_first_of("?#"));
}

// A target that is not a local file: a name with a scheme other than "file:".
bool IsNetworkTarget(const std::string& Name) {
    return Name.find("://") != std::string::npos && !HasPrefix(Name, "file:");
}

// Adds the calling thread's CPU time over its lifetime to a counter.
class TThreadCpuMeter {
public:
    explicit TThreadCpuMeter(std::atomic<int64_t>& Total) : FTotal(Total), FStart(Now()) {}
    ~TThreadCpuMeter() { FTotal.fetch_add(Now() - FStart); }
    TThreadCpuMeter(const TThreadCpuMeter&) = delete;
    TThreadCpuMeter& operator=(const TThreadCpuMeter&) = delete;

private:
    static int64_t Now() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    std::atomic<int64_t>& FTotal;
    int64_t FStart;
};

}  // namespace

// FFmpeg asks this during the output's blocking calls. An abort cuts a network target short
// (a peer that stops reading must not hold the play), but never a local file, which is always
// finished with its index; both end after the limit of one blocking call.
int TZkMFFMPEG::RemuxInterrupt(void* Opaque) {
    const auto* self = static_cast<const TZkMFFMPEG*>(Opaque);
    if (self->FRemuxToNetwork.load() && self->Terminated.load()) return 1;
    return ZkMGetTickCount() - self->DecCurTime.load() > kBlockingCallLimitMs ? 1 : 0;
}

void TZkMFFMPEG::ChangeRemuxing(bool Active, const std::string& FileName) {
    TObjectLock lock(*this);
    bool restart = false;
    if (IsPlaying()) {
        const bool on = FRemuxState == zkrsWaitingForKeyFrame || FRemuxState == zkrsActive;
        restart = FileName != RemuxFileName || Active != on;
    }
    Remuxing = Active;
    RemuxFileName = FileName;
    if (restart) FRemuxState = zkrsWaitingForKeyFrame;
}

TZkRemuxState TZkMFFMPEG::RemuxState() {
    TObjectLock lock(*this);
    return FRemuxState;
}

bool TZkMFFMPEG::StartRemuxing() {
    FRemuxCpuNs.store(0);
    TThreadCpuMeter meter(FRemuxCpuNs);
    TObjectLock lock(*this);
    return InitRemuxing();
}

void TZkMFFMPEG::FinishRemuxing() {
    TThreadCpuMeter meter(FRemuxCpuNs);
    TObjectLock lock(*this);
    DoneRemuxing();
    FreeHeldRemuxAudio();
    FRemuxState = zkrsIdle;
}

void TZkMFFMPEG::ClearRemuxingData() {
    RemuxFormatContext = nullptr;
    RemuxStreams.clear();
    RemuxVideoStreamIndex = RemuxAudioStreamIndex = -1;
    FRemuxState = zkrsIdle;
    RemuxStartPts.clear();
    RemuxStartDts.clear();
    FRemuxHeaderWritten = false;
    FRemuxStarted = false;
    FRemuxOffset = 0;
}

void TZkMFFMPEG::SetRemuxStartPtsDts(int64_t Value) {
    RemuxStartPts.assign(RemuxStreams.size(), Value);
    RemuxStartDts.assign(RemuxStreams.size(), Value);
}

bool TZkMFFMPEG::InitRemuxing() {
    if (!Remuxing) return true;
    ClearRemuxingData();
    if (zkFFMPEG < zkffmpeg_Ver4) throw EZkMediaError("Too old version of FFmpeg");
    if (RemuxFileName.empty()) {
        // Nothing to write to: the stream plays on without a copy (ending the play here would
        // look like the end of the stream to its user, with no error to tell why).
        ZkLog(zkllWarning, zklcFFmpeg, "remuxing is on without a target name: nothing is copied");
        return true;
    }
    if (!zkFF.avcodec_parameters_copy || !DecVideoStream) return false;
    return OpenRemuxOutput(RemuxFileName, true);
}

bool TZkMFFMPEG::OpenRemuxOutput(const std::string& Name, bool WithAudio) {
    FRemuxToNetwork.store(IsNetworkTarget(Name));
    AVFormatContext* context = nullptr;
    ZKFF(avformat_alloc_output_context2)(&context, nullptr, RemuxFormatOf(Name), Name.c_str());
    // A name FFmpeg cannot place is written as an MPEG program stream.
    if (!context) ZKFF(avformat_alloc_output_context2)(&context, nullptr, "mpeg", Name.c_str());
    if (!context) {
        ShowError(33, true);
        return false;
    }
    RemuxFormatContext = context;
    // Blocking writes to a network target end on Abort and after the same limit as reads.
    context->interrupt_callback.callback = &TZkMFFMPEG::RemuxInterrupt;
    context->interrupt_callback.opaque = this;

    AVStream* video = ZKFF(avformat_new_stream)(context, nullptr);
    if (!video) {
        ShowError(34, true);
        DoneRemuxing();
        return false;
    }
    if (ZKFF(avcodec_parameters_copy)(video->codecpar, DecVideoStream->codecpar) < 0) {
        ShowError(35, true);
        DoneRemuxing();
        return false;
    }
    video->codecpar->codec_tag = 0;
    video->time_base = DecVideoStream->time_base;
    RemuxStreams.push_back(video);
    RemuxVideoStreamIndex = 0;

    if (WithAudio && FDecVideoWithAudio && DecAudioStream) {
        AVStream* audio = ZKFF(avformat_new_stream)(context, nullptr);
        int32_t failed = 0;
        if (!audio) failed = 40;
        else if (ZKFF(avcodec_parameters_copy)(audio->codecpar, DecAudioStream->codecpar) < 0) failed = 41;
        if (failed != 0) {
            bool critical = ShowError(failed, false);
            // A stream that could not be set up cannot stay in the output (a muxer refuses a
            // stream without parameters): the output is made again with the video alone.
            DoneRemuxing();
            return critical ? false : OpenRemuxOutput(Name, false);
        }
        audio->codecpar->codec_tag = 0;
        audio->time_base = DecAudioStream->time_base;
        RemuxStreams.push_back(audio);
        RemuxAudioStreamIndex = 1;
    }
    if (!context->oformat) {
        ShowError(46, true);
        DoneRemuxing();
        return false;
    }
    DecCurTime.store(ZkMGetTickCount());
    if (!(context->oformat->flags & AVFMT_NOFILE)) {
        int ret = zkFF.avio_open2 ? ZKFF(avio_open2)(&context->pb, Name.c_str(), AVIO_FLAG_WRITE,
                                                     &context->interrupt_callback, nullptr)
                                  : ZKFF(avio_open)(&context->pb, Name.c_str(), AVIO_FLAG_WRITE);
        // An open cut short by Abort is no failure of the target.
        if (ret < 0) {
            if (!Terminated.load()) ShowErrorEx(16, {ShownTarget(Name), av_make_error_string(ret)}, true);
            DoneRemuxing();
            return false;
        }
    }
    int ret = ZKFF(avformat_write_header)(context, nullptr);
    if (ret < 0) {
        if (!Terminated.load()) ShowErrorEx(17, {av_make_error_string(ret)}, true);
        DoneRemuxing();
        return false;
    }
    FRemuxHeaderWritten = true;
    SetRemuxStartPtsDts(AV_NOPTS_VALUE);
    FRemuxState = zkrsActive;
    FRemuxStarted = false;
    return true;
}

void TZkMFFMPEG::DoneRemuxing() {
    AVFormatContext* context = RemuxFormatContext;
    if (!context) return;
    DecCurTime.store(ZkMGetTickCount());
    // The packets still held by the interleaving queue are written by the trailer.
    if (FRemuxHeaderWritten) {
        int ret = ZKFF(av_write_trailer)(context);
        // A network target cut short by Abort does not get its end; that is no failure.
        if (ret < 0 && !Terminated.load()) ShowError(36, false);
        else if (ret < 0)
            ZkLog(zkllInfo, zklcFFmpeg, "the remux output was closed without its end: the play was aborted");
    }
    if (context->oformat && !(context->oformat->flags & AVFMT_NOFILE) && context->pb) {
        ZKFF(avio_close)(context->pb);
        context->pb = nullptr;
    }
    ZKFF(avformat_free_context)(context);
    ClearRemuxingData();
}

void TZkMFFMPEG::HoldRemuxAudio(const AVPacket* Pkt) {
    if (!zkFF.av_packet_clone) return;
    AVPacket* copy = ZKFF(av_packet_clone)(Pkt);
    if (!copy) return;
    if (FRemuxHeldAudio.size() >= kMaxHeldAudioPackets) {
        ZKFF(av_packet_free)(&FRemuxHeldAudio.front());
        FRemuxHeldAudio.erase(FRemuxHeldAudio.begin());
    }
    FRemuxHeldAudio.push_back(copy);
}

void TZkMFFMPEG::FreeHeldRemuxAudio() {
    for (AVPacket*& p : FRemuxHeldAudio) ZKFF(av_packet_free)(&p);
    FRemuxHeldAudio.clear();
}

bool TZkMFFMPEG::WriteHeldRemuxAudio() {
    bool ok = true;
    for (AVPacket*& p : FRemuxHeldAudio) {
        if (ok && RemuxAudioStreamIndex >= 0) ok = WriteRemuxPacket(p, DecAudioStream, RemuxAudioStreamIndex);
        ZKFF(av_packet_free)(&p);
    }
    FRemuxHeldAudio.clear();
    return ok;
}

// Rescales Pkt to the output stream, shifts it by the output's common offset and writes it.
// Packets older than the offset (audio read just before the first key frame) are left out, so
// that no stream starts below 0.
bool TZkMFFMPEG::WriteRemuxPacket(AVPacket* Pkt, const AVStream* InputStream, int32_t OutputIndex) {
    if (OutputIndex < 0 || !FRemuxHeaderWritten || OutputIndex >= static_cast<int32_t>(RemuxStreams.size()))
        return true;
    AVStream* out = RemuxStreams[static_cast<size_t>(OutputIndex)];
    ZKFF(av_packet_rescale_ts)(Pkt, InputStream->time_base, out->time_base);
    auto i = static_cast<size_t>(OutputIndex);
    if (RemuxStartPts[i] == AV_NOPTS_VALUE) {
        int64_t start = ZKFF(av_rescale_q)(FRemuxOffset, DecVideoStream->time_base, out->time_base);
        RemuxStartPts[i] = RemuxStartDts[i] = start;
    }
    if (Pkt->pts != AV_NOPTS_VALUE && Pkt->dts != AV_NOPTS_VALUE) {
        if (OutputIndex != RemuxVideoStreamIndex && (Pkt->dts < RemuxStartDts[i] || Pkt->pts < RemuxStartPts[i])) {
            ZKFF(av_packet_unref)(Pkt);
            return true;
        }
        Pkt->pts -= RemuxStartPts[i];
        Pkt->dts -= RemuxStartDts[i];
    }
    Pkt->stream_index = OutputIndex;
    Pkt->pos = -1;
    // The writer takes over the packet's data (the packet is left blank).
    int ret = ZKFF(av_interleaved_write_frame)(RemuxFormatContext, Pkt);
    if (ret < 0) {
        ShowError(36, true);
        return false;
    }
    return true;
}

bool TZkMFFMPEG::RemuxPacket(const AVStream* InputStream, bool IsVideo) {
    TThreadCpuMeter meter(FRemuxCpuNs);
    TObjectLock lock(*this);
    if (FRemuxState == zkrsIdle) {
        FreeHeldRemuxAudio();
        return true;
    }
    const bool key = (Packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (IsVideo && key && FRemuxState == zkrsWaitingForKeyFrame) {
        DoneRemuxing();
        if (Remuxing) {
            if (!InitRemuxing()) {
                FreeHeldRemuxAudio();
                return false;
            }
        }
        if (FRemuxState == zkrsIdle) {
            FreeHeldRemuxAudio();
            return true;
        }
    }
    if (!RemuxFormatContext) {
        // Waiting for a key frame with no output open: audio is held for the new output.
        if (!IsVideo && Remuxing) HoldRemuxAudio(Packet);
        return true;
    }
    if (!FRemuxStarted) {
        // Every output begins with a decodable picture: nothing is written before the first
        // video key frame, whose time becomes 0 for every stream of the output.
        if (!IsVideo) {
            HoldRemuxAudio(Packet);
            return true;
        }
        if (!key) return true;
        FRemuxStarted = true;
        FRemuxOffset = Packet->dts != AV_NOPTS_VALUE ? Packet->dts : Packet->pts;
        if (FRemuxOffset == AV_NOPTS_VALUE) FRemuxOffset = 0;
        if (!WriteRemuxPacket(Packet, InputStream, RemuxVideoStreamIndex)) return false;
        return WriteHeldRemuxAudio();
    }
    return WriteRemuxPacket(Packet, InputStream, IsVideo ? RemuxVideoStreamIndex : RemuxAudioStreamIndex);
}

}  // namespace orbusta
