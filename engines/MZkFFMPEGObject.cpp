// TZkMFFMPEG: open with options and login retries, the read loop, decoding, scaling, pacing,
// audio conversion and the error reports.
#include "engines/MZkFFMPEGObject.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "engines/MZkFFmpegFuncs.h"
#include "engines/MZkFFmpegQueues.h"
#include "engines/MZkFFmpegSW.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/net/MZkInetSettings.h"
#include "foundation/net/MZkInetUtils.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

// Each blocking FFmpeg call is cut off after this long (measured from DecCurTime).
constexpr int64_t kBlockingCallLimitMs = 20000;

// The position in this table is the error number: entry n-1 belongs to code 2000 + n, and callers
// pass n as a literal, such as ShowError(32, true). Inserting or reordering entries would silently
// change the meaning of those calls, so a new text goes at the end and the bound in
// ZkFFmpegErrorText grows with it.
const char* const kErrorTexts[] = {
    "Unable to open input file or stream",
    "Unable to find stream info",
    "Unable to find video stream",
    "Unable to open video codec for decoding",
    "Cannot initialize the conversion context",
    "Cannot allocate an AVFrame structure",
    "Codec not found",
    "Could not allocate video codec context",
    "Could not allocate raw picture buffer",
    "Error encoding video frame: %s",
    "Error while decoding",
    "Encoder does not support sample format",
    "Could not get sample buffer size",
    "Could not setup audio frame",
    "Error while writing video frame: %s",
    "Could not open \"%s\": %s",
    "Error occurred when opening output file: %se",
    "Could not open video codec for encoding: %s",
    "Could not allocate video frame",
    "Could not open audio codec: %s for encoding",
    "Could not allocate audio frame",
    "Could not allocate frame data.",
    "Could not find encoder for %s",
    "Could not allocate stream",
    "Could not allocate resampler context",
    "Failed to initialize the resampling context",
    "Error while converting audio",
    "Cannot get video output format",
    "Error writable data",
    "Wrong codec type (video codec is required)",
    "Error on supplying a video frame to an encoder",
    "Error on Supplying raw packet data to a decoder",
    "Could not allocate video codec context for remuxing",
    "Could not allocate video stream for remuxing",
    "Failed to copy video codec parameters for remuxing",
    "Error writing a video or an audio frame to a file when remuxing",
    "Unable to find audio stream",
    "Wrong codec type (audio codec is required)",
    "Unable to open audio codec for decoding",
    "Could not allocate audio stream for remuxing",
    "Failed to copy audio codec parameters for remuxing",
    "Invalid input video frame parameters",
    "Wrong username or password. Login attempts left: %d",
    "Could not allocate audio codec context",
    "Cannot get audio output format",
    "Cannot get video output format for remuxing",
    "Error on supplying an audio frame to an encoder",
    "Error encoding audio frame: %s",
    "Error while writing audio frame: %s",
};

// Fills "%s" / "%d" placeholders in order with Args.
std::string FormatText(const std::string& Text, const std::vector<std::string>& Args) {
    // The output is built from Text alone, so a "%s" inside an argument is copied as it is and not
    // filled again. With the text of error 43 and Args {"2"} the result ends in "attempts left:
    // 2".
    std::string out;
    size_t arg = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '%' && i + 1 < Text.size() && (Text[i + 1] == 's' || Text[i + 1] == 'd')) {
            // A placeholder without a matching argument becomes empty text; surplus arguments are
            // ignored.
            out += arg < Args.size() ? Args[arg] : std::string();
            ++arg;
            ++i;
        } else {
            out += Text[i];
        }
    }
    return out;
}

bool StartsWithNoCase(const std::string& Text, const char* Prefix) {
    size_t n = std::char_traits<char>::length(Prefix);
    if (Text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(Text[i])) != std::tolower(static_cast<unsigned char>(Prefix[i])))
            return false;
    return true;
}

// "%XX" sequences become their bytes (user information comes percent-encoded in URLs).
std::string PercentDecode(const std::string& Text) {
    std::string out;
    for (size_t i = 0; i < Text.size(); ++i) {
        // Two hex digits must follow, otherwise the percent sign is kept as plain text: "p%40ss"
        // gives "p@ss", while "50%" and "%4" at the end stay unchanged. The check also means that
        // stoi cannot throw here.
        if (Text[i] == '%' && i + 2 < Text.size() && std::isxdigit(static_cast<unsigned char>(Text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(Text[i + 2]))) {
            out += static_cast<char>(std::stoi(Text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += Text[i];
        }
    }
    return out;
}

// av_gettime counts microseconds. The video frame timer and the audio start time both come from
// this clock, which is what makes them comparable in the pacing code.
double NowSeconds() { return static_cast<double>(ZKFF(av_gettime)()) / 1000000.0; }

// Whether an opened input is a real-time stream: the sender sets the pace and does not wait
// for the reader, so what is not read in time piles up in socket buffers (and a UDP buffer
// that overflows loses packets).
bool IsRealTimeInput(const AVFormatContext* Context, const std::string& URL) {
    // The demuxer name is checked first. The URL test below is needed for streams such as MPEG-TS
    // over UDP, where the demuxer is a plain container format that says nothing about the
    // transport.
    if (Context->iformat && Context->iformat->name) {
        std::string name = Context->iformat->name;
        if (name == "rtsp" || name == "rtp" || name == "sdp") return true;
    }
    return StartsWithNoCase(URL, "udp://") || StartsWithNoCase(URL, "rtp://");
}

}  // namespace

std::string ZkFFmpegErrorText(int32_t Code) {
    int32_t n = Code - 2000;
    // Codes outside 2001 to 2049 give an empty text instead of reading past the table. Code 2043
    // gives n = 43 and so entry 42.
    if (n < 1 || n > 49) return std::string();
    return kErrorTexts[n - 1];
}

// FFmpeg asks this during blocking calls: abort when the play is aborted or the call has run
// longer than its limit.
int ZkFFmpegInterrupt(void* Opaque) { return static_cast<const TZkMFFMPEG*>(Opaque)->InterruptRequested() ? 1 : 0; }

bool TZkMFFMPEG::InterruptRequested() const {
    // The limit counts from the last store to DecCurTime, so a method must store the current tick
    // count right before a blocking FFmpeg call. Without that, time spent earlier, for instance
    // waiting to show a frame, would count against the call and cut it off too soon.
    return Terminated.load() || ZkMGetTickCount() - DecCurTime.load() > kBlockingCallLimitMs;
}

TZkMFFMPEG::TZkMFFMPEG(TObject* Owner, bool /*Flag*/) : FOwner(Owner) {
    // Without a supported FFmpeg the object is not counted as a user of the library and is not put
    // into zkffmsInit, the one state from which PlayVideo starts.
    if (IsSupportedFFmpeg()) {
        ZkFFmpegObjectAttach();
        FCounted = true;
        FState = zkffmsInit;
    }
}

TZkMFFMPEG::~TZkMFFMPEG() {
    // The last state change is reported before the detach, and the detach happens only for an
    // object that attached, so the two calls stay in balance.
    if (FCounted && zkFF.avformat_network_deinit) StateChanged(zkffmsNone);
    if (FCounted) ZkFFmpegObjectDetach();
}

// Copies the strings, so the caller keeps its list and may free it afterwards. A null List leaves
// an empty set of properties. BuildOptions reads the copy at the next open.
void TZkMFFMPEG::SetCustomProperties(const TStringList* List) {
    if (!FCustomProperties) FCustomProperties = std::make_unique<TStringList>();
    FCustomProperties->Clear();
    if (List)
        for (int i = 0; i < List->Count(); ++i) FCustomProperties->Add(List->Strings(i));
}

void TZkMFFMPEG::Lock() { FCriticalSection.SafeEnter(); }
void TZkMFFMPEG::Unlock() { FCriticalSection.Leave(); }

// The flag is stored before the event is set, so a thread that the event wakes from WaitMs already
// finds Terminated true. The flag also reaches FFmpeg's blocking calls through InterruptRequested.
void TZkMFFMPEG::Abort() {
    Terminated.store(true);
    FAbortEvent.SetEvent();
}

// A sleep that Abort can cut short: true means the time ran out and the play may go on, false
// means it was aborted. For zero or negative times there is no wait, just the check of the flag.
bool TZkMFFMPEG::WaitMs(int32_t Ms) {
    if (Ms <= 0) return !Terminated.load();
    return FAbortEvent.WaitFor(static_cast<uint32_t>(Ms)) != wrSignaled;
}

std::string TZkMFFMPEG::GetPort(const std::string& URL) const {
    int32_t port = 0;
    if (StartsWithNoCase(URL, "rtsp://")) port = RTSPPort;
    else if (StartsWithNoCase(URL, "http://")) port = HTTPPort;
    return port != 0 ? ":" + std::to_string(port) : std::string();
}

// Splits a network URL and puts it together again with the port and the login. As a side effect,
// credentials found in the URL replace UserName and UserPassword.
std::string TZkMFFMPEG::MakeURL(const std::string& URL) {
    // Only network URLs are rebuilt: a file name, device or filter graph may hold "@" or ":".
    if (URL.find("://") == std::string::npos) return URL;
    std::string portText = GetPort(URL);
    if (!portText.empty()) portText.erase(0, 1);
    std::string scheme, host, path, user, password, port = portText;
    ParseURL(URL, scheme, host, path, user, password, port);
    // A URL without a user leaves the stored credentials alone, so they are put into the rebuilt
    // URL below. OpenInput relies on this: it passes the bare URL after OnLogin has changed
    // UserName and UserPassword.
    if (!user.empty()) {
        UserName = PercentDecode(user);
        UserPassword = PercentDecode(password);
    }
    std::string userInfo;
    // Encoded, so that "@", ":" or "/" in a password cannot change where the URL points.
    if (!UserName.empty()) userInfo = URLEncodeValue(UserName) + ":" + URLEncodeValue(UserPassword) + "@";
    return scheme + userInfo + host + (port.empty() ? std::string() : ":" + port) + path;
}

// Setting the current state again does nothing, so handlers see real changes only. The new value
// is stored before the events fire, so a handler that asks for the state gets the new one.
// OnStopped follows OnChangeState for both a normal stop and an error.
void TZkMFFMPEG::StateChanged(TZkFFMState State) {
    if (FState.load() == State) return;
    FState.store(State);
    if (OnChangeState) OnChangeState(FOwner, State);
    if ((State == zkffmsStopping || State == zkffmsError) && OnStopped) OnStopped(FOwner);
}

// Reports an error and returns whether it ends the play; callers with a non-critical error use the
// result to decide if they go on. Code is the short number, so 43 is reported as 2043.
bool TZkMFFMPEG::ShowErrorEx(int32_t Code, const std::vector<std::string>& Args, bool IsCritical) {
    bool critical = IsCritical;
    const std::string text = FormatText(ZkFFmpegErrorText(2000 + Code), Args);
    if (OnError) {
        bool handlerCritical = IsCritical;
        OnError(FOwner, zkcesFFmpeg, 2000 + Code, text, handlerCritical);
        // The handler can turn a warning into a critical error, but it cannot play down one that
        // the caller already holds critical.
        critical = IsCritical || handlerCritical;
    }
    // The texts carry no credentials (URLs in them are shown without their user information).
    ZkLog(critical ? zkllError : zkllWarning, zklcFFmpeg,
          "media object error " + std::to_string(2000 + Code) + ": " + text);
    if (critical) {
        // The code is stored before the state changes, so that a handler of the error state can
        // already read it.
        FErrCode.store(2000 + Code);
        StateChanged(zkffmsError);
    }
    return critical;
}

// Runs the whole play and returns when it is over, so the calling thread is the one that reads and
// decodes. The object must be in zkffmsInit; in another state, or when the FFmpeg major versions
// do not match, the call does nothing. On both ways out the state goes back to zkffmsInit, which
// permits the next play.
void TZkMFFMPEG::PlayVideo(const std::string& URL) {
    if (!FFmpegMajorsMatch() || State() != zkffmsInit) return;
    FErrCode.store(0);
    // NoDelay has no effect for an existing file: without pacing, a file would run through as fast
    // as it can be decoded.
    FActiveNoDelay = NoDelay && !FileExists(URL);
    FPixelCopies.store(0);
    StateChanged(zkffmsStarting);
    try {
        DoPlay(MakeURL(URL));
    } catch (...) {
        // Only the remux set-up raises (FFmpeg too old to copy streams); all is closed.
        StateChanged(zkffmsInit);
        throw;
    }
    StateChanged(zkffmsInit);
}

// Turns the settings into the option dictionary for avformat_open_input. DictSlot points to an
// AVDictionary pointer, which may still be null. The caller frees what FFmpeg leaves in it.
void TZkMFFMPEG::BuildOptions(void* DictSlot) {
    auto** dict = static_cast<AVDictionary**>(DictSlot);
    if (ProxyMode != zkmNoProxy) SetDictHTTPProxy(dict, ProxyHost, ProxyPort);
    SetDictRTSPTransport(dict, RTSPTransport);
    SetDictRTSPFlags(dict, RTSPFlags);
    SetDictAllowedMediaTypes(dict, IsVideo, IsAudio);
    SetDictMaxDelay(dict, MaxDelay);
    SetDictSTimeout(dict, STimeout);
    SetDictBufferSize(dict, UdpFifoBufferSize);
    // A TimeOut of -1 means that no such option is passed at all, so FFmpeg's own default holds.
    if (TimeOut != -1) SetDictTimeout(dict, TimeOut);
    SetDictThreads(dict, CountThreads);
    SetDictRecvBufferSize(dict, RecvBufferSize);
    SetDictTcpNodelay(dict, IsTcpNodelay);
    SetDictBitrate(dict, BitrateValue);
    SetDictBurstBits(dict, BitsValue);
    SetDictPktSize(dict, PktSize);
    SetDictOverrunNonfatal(dict, IsOverrunNonfatal);
    SetDictProbeSize(dict, ProbeSize);
    if (FCustomProperties) SetDictProperties(dict, *FCustomProperties);
}

// Tries to open the input, and after an HTTP 401 asks OnLogin for other credentials and tries
// again. With an attempt count of 3 the input is opened at most three times and OnLogin is asked
// at most twice. URL is changed in place, so on success the caller holds the one that worked.
bool TZkMFFMPEG::OpenInput(std::string& URL) {
    int32_t attempts = std::max<int32_t>(glLoginAttemptCount.load(), 1);
    int result = 0;
    for (int32_t i = attempts; i >= 1; --i) {
        // A context is needed for each attempt because avformat_open_input frees the one it was
        // given when it fails. It is allocated here, and not by the open itself, so that the
        // interrupt callback is in place while the open blocks.
        FormatContext = ZKFF(avformat_alloc_context)();
        if (!FormatContext) break;
        FormatContext->interrupt_callback.callback = &ZkFFmpegInterrupt;
        FormatContext->interrupt_callback.opaque = this;
        DecCurTime.store(ZkMGetTickCount());
        AVDictionary* options = nullptr;
        if (FUseFFMpegProperty) BuildOptions(&options);
        const AVInputFormat* format = nullptr;
        if (!VideoInputFormatName.empty() && zkFF.av_find_input_format)
            format = ZKFF(av_find_input_format)(VideoInputFormatName.c_str());
        result = ZKFF(avformat_open_input)(&FormatContext, URL.c_str(), format, &options);
        // What FFmpeg did not consume stays in the dictionary and is ours to free.
        ZKFF(av_dict_free)(&options);
        if (result >= 0) return true;
        FormatContext = nullptr;  // FFmpeg freed it
        // Only a refused login is worth another attempt, and only if attempts remain and there is
        // a handler to supply credentials. Other failures go straight to the final error.
        if (result != AVERROR_HTTP_UNAUTHORIZED || i == 1 || !OnLogin || Terminated.load()) break;
        if (ShowErrorEx(43, {std::to_string(i)}, false)) break;
        bool proceed = false;
        // The handler gets the URL without its user part and edits UserName and UserPassword in
        // place; MakeURL then builds the next URL from them. If proceed stays false, the retries
        // end.
        std::string bare = DeleteUserFromURL(URL);
        OnLogin(FOwner, bare, UserName, UserPassword, proceed);
        if (!proceed) break;
        URL = MakeURL(bare);
    }
    FormatContext = nullptr;
    ShowError(1, true);
    // The URL without its credentials: they never leave the object in an event or a log.
    if (result == AVERROR_HTTP_UNAUTHORIZED && OnLoginFailed) OnLoginFailed(FOwner, DeleteUserFromURL(URL));
    return false;
}

// Finds the streams, opens the decoders and announces the play. Problems with the video end the
// play, while a missing audio stream or an audio decoder that will not open does so only if the
// OnError handler makes the error critical. On false the caller still has to run TearDown, which
// frees what was made up to that point.
bool TZkMFFMPEG::OpenDecoders() {
    DecCurTime.store(ZkMGetTickCount());
    if (ZKFF(avformat_find_stream_info)(FormatContext, nullptr) < 0) {
        ShowError(2, true);
        return false;
    }
    DecVideoStream = GetFormatContextMediaStream(FormatContext, DecVideoStreamIndex, FOwner, OnGetVideoStreamIndex,
                                                 AVMEDIA_TYPE_VIDEO);
    if (!DecVideoStream) {
        ShowError(3, true);
        return false;
    }
    // Without an OnGetAudio handler nobody would receive the sound, so the audio stream is not
    // even looked up and the play takes the path without sound.
    if (IsAudio && OnGetAudio) {
        DecAudioStream = GetFormatContextMediaStream(FormatContext, DecAudioStreamIndex, FOwner, OnGetAudioStreamIndex,
                                                     AVMEDIA_TYPE_AUDIO);
        if (!DecAudioStream && ShowError(37, false)) return false;
    }

    const AVCodec* codec = nullptr;
    InitInputCodecContext(DecVideoStream, VideoCodecName, VideoCodec, codec);
    if (codec && codec->type != AVMEDIA_TYPE_VIDEO) {
        ShowError(30, true);
        return false;
    }
    if (VideoCodec && codec) {
        // The decoder's thread count; 0 lets FFmpeg choose.
        if (CountThreads > 0 || FUseFFMpegProperty) VideoCodec->thread_count = std::max(CountThreads, 0);
    }
    if (!VideoCodec || !codec || ZKFF(avcodec_open2)(VideoCodec, codec, nullptr) < 0) {
        ShowError(4, true);
        return false;
    }

    if (DecAudioStream) {
        const AVCodec* audioCodec = nullptr;
        InitInputCodecContext(DecAudioStream, AudioCodecName, AudioCodec, audioCodec);
        if (audioCodec && audioCodec->type != AVMEDIA_TYPE_AUDIO) {
            ShowError(38, true);
            return false;
        }
        if (AudioCodec) {
            // These values are read again after avcodec_open2, because a decoder may settle its
            // sample format, rate and channels only when it opens. InitAudioDecodeConversion works
            // from the later values.
            FAudioChannels = AudioCodec->ch_layout.nb_channels;
            FAudioSampleFormat = AudioCodec->sample_fmt;
            FAudioSampleRate = AudioCodec->sample_rate;
        }
        if (!AudioCodec || !audioCodec || ZKFF(avcodec_open2)(AudioCodec, audioCodec, nullptr) < 0) {
            DoneCodecContext(AudioCodec);
            if (ShowError(39, false)) return false;
        } else {
            // Read again after avcodec_open2, because a decoder may settle its sample format, rate
            // and channels only when it opens. InitAudioDecodeConversion works from these later
            // values.
            FAudioChannels = AudioCodec->ch_layout.nb_channels;
            FAudioSampleFormat = AudioCodec->sample_fmt;
            FAudioSampleRate = AudioCodec->sample_rate;
            // If the conversion cannot be set up, the audio decoder is given up without an error
            // and FDecVideoWithAudio stays false, so the video plays on without sound.
            if (!InitAudioDecodeConversion()) DoneCodecContext(AudioCodec);
        }
    }
    FDecFrame = ZKFF(av_frame_alloc)();
    Packet = AllocPacket();
    if (!FDecFrame || !Packet) {
        ShowError(6, true);
        return false;
    }
    StateChanged(zkffmsPlaying);
    if (OnStartPlay) OnStartPlay(FOwner);
    // The OnStartPlay handler may already have ended the play, so the state is looked at once more
    // before the read loop is entered.
    return State() == zkffmsPlaying;
}

// One play from open to close: per-play values are reset, the input and decoders opened, then
// packets are read until a read step returns false, the state leaves zkffmsPlaying or Abort is
// called. OnAborted comes last, when everything is closed.
void TZkMFFMPEG::DoPlay(const std::string& URL) {
    std::string url = URL;
    // The zero frame_timer marks the next frame as the first one, for which pacing starts anew.
    // Values left from an earlier play would give a wrong delay.
    FVideoTimerInfo = TZkMVideoTimerInfo{};
    FAudioTimerInfo = TZkMAudioTimerInfo{};
    FAudioTimerCorrection.store(0);
    FrameDropCount = 0;
    ArrDelays.assign(static_cast<size_t>(std::max(MaxCountFrame, 0)), 0.0);
    CountFrame = 0;
    FQueueDroppedFrames = 0;
    if (!OpenInput(url)) {
        // An abort that ended the open ends PlayVideo as well.
        if (Terminated.load() && OnAborted) OnAborted(FOwner);
        return;
    }
    FLiveSource = IsRealTimeInput(FormatContext, url);
    if (zkFF.av_dump_format) {
        // FFmpeg's stream dump prints the name it is given and goes to the library's log: never
        // the credentials, neither in the user info nor in a query (camera tables put passwords
        // there), so the name is the URL without either.
        std::string shown = DeleteUserFromURL(url);
        shown = shown.substr(0, shown.find_first_of("?#"));
        ZKFF(av_dump_format)(FormatContext, 0, shown.c_str(), 0);
    }
    if (OpenDecoders()) {
        try {
            // An output that cannot be set up ends the play before the first packet.
            bool remux = StartRemuxing();
            while (remux && State() == zkffmsPlaying && !Terminated.load()) {
                bool more = FDecVideoWithAudio ? ReadAndProcessVideoFrame_WithSound()
                                               : ReadAndProcessVideoFrame_NoSound();
                if (!more) break;
            }
        } catch (...) {
            // The remux set-up raises when FFmpeg is too old to copy streams: output and input
            // are closed before the exception leaves.
            FinishRemuxing();
            TearDown();
            throw;
        }
        FinishRemuxing();
    }
    TearDown();
    if (Terminated.load() && OnAborted) OnAborted(FOwner);
}

// Releases what a play has set up, and also copes with a play that failed halfway, as the pointers
// are checked. The audio part goes first, because it waits for the queue thread to show its
// remaining frames while the state is still zkffmsPlaying.
void TZkMFFMPEG::TearDown() {
    DoneAudioDecodeConversion();
    DoneCodecContext(VideoCodec);
    DoneCodecContext(AudioCodec);
    if (FormatContext) {
        // Closing a network input can block as well, so it gets a time limit of its own.
        DecCurTime.store(ZkMGetTickCount());
        ZKFF(avformat_close_input)(&FormatContext);
    }
    FormatContext = nullptr;
    // After a critical error the state is zkffmsError and stays so; OnStopped has then been called
    // already and is not called a second time here.
    if (State() == zkffmsPlaying) StateChanged(zkffmsStopping);
    if (FDecFrame) ZKFF(av_frame_free)(&FDecFrame);
    FDecFrame = nullptr;
    DoneOutputPicture();
    FreePacket(Packet);
    ArrDelays.clear();
    // The streams belonged to the format context and were freed with it, so the pointers must not
    // outlive this call.
    DecVideoStream = DecAudioStream = nullptr;
    DecVideoStreamIndex = DecAudioStreamIndex = -1;
}

// ---------------------------------------------------------------------------------------------
// Read steps

void TZkMFFMPEG::DrainDecoders(bool WithSound) {
    // At the end of the input the decoders still hold frames (reordering, frame threads):
    // they are delivered too, so that a file plays all its frames.
    if (ZKFF(avcodec_send_packet)(VideoCodec, nullptr) >= 0)
        while (State() == zkffmsPlaying && !Terminated.load() &&
               ZKFF(avcodec_receive_frame)(VideoCodec, FDecFrame) >= 0) {
            // The audio decoder is not drained when a frame handler ends the play here.
            bool go = HandleVideoFrame(WithSound);
            ZKFF(av_frame_unref)(FDecFrame);
            if (!go) return;
        }
    if (WithSound && AudioCodec && ZKFF(avcodec_send_packet)(AudioCodec, nullptr) >= 0)
        while (State() == zkffmsPlaying && ZKFF(avcodec_receive_frame)(AudioCodec, FDecFrame) >= 0) {
            // FDecFrame is shared by both decoders. That works because a frame is delivered, used
            // for the clock and released before the next one is received.
            DeliverAudioFrame();
            UpdateAudioClock();
            ZKFF(av_frame_unref)(FDecFrame);
        }
}

// Reads one packet and passes it to the decoder it belongs to; false ends the read loop. Packets
// of other streams are skipped, and so are audio packets when WithSound is false.
bool TZkMFFMPEG::ReadAndDecodePacket(bool WithSound) {
    DecCurTime.store(ZkMGetTickCount());
    int read = ZKFF(av_read_frame)(FormatContext, Packet);
    if (read == AVERROR_EOF) DrainDecoders(WithSound);
    if (read < 0) return false;  // end of input or a read error: the loop ends without a report
    bool result = true;
    // Each packet of a decoded stream is copied to the remux output after it was decoded (also
    // when its frames were dropped); not after a frame handler stopped the play.
    if (Packet->stream_index == DecVideoStreamIndex) {
        result = DecodeVideoPacket(WithSound);
        if (result) result = RemuxPacket(DecVideoStream, true);
    } else if (WithSound && Packet->stream_index == DecAudioStreamIndex) {
        result = DecodeAudioPacket();
        if (result && AudioCodec) result = RemuxPacket(DecAudioStream, false);
    }
    // Reached for each packet that was read, whether or not decoding worked, since av_read_frame
    // hands over a reference that has to be released.
    ZKFF(av_packet_unref)(Packet);
    return result;
}

bool TZkMFFMPEG::ReadAndProcessVideoFrame_NoSound() { return ReadAndDecodePacket(false); }

bool TZkMFFMPEG::ReadAndProcessVideoFrame_WithSound() {
    // A file waits while the queue is full. A live stream is read as its packets arrive: what
    // it sent during the stream probe must drain, and a reader that falls behind loses audio.
    if (!FLiveSource && FFrameQueueThread && FFrameQueueThread->IsFull()) {
        // Returning true without reading leads back to the loop in DoPlay, which checks the state
        // and the abort flag before it tries again.
        WaitMs(10);
        return true;
    }
    return ReadAndDecodePacket(true);
}

// One packet may yield no frame, one or several, so frames are received until the decoder returns
// a negative value, which also is its normal sign that it needs more input. False means that the
// play has to end.
bool TZkMFFMPEG::DecodeVideoPacket(bool WithSound) {
    if (ZKFF(avcodec_send_packet)(VideoCodec, Packet) < 0) {
        ShowError(32, true);
        return false;
    }
    while (ZKFF(avcodec_receive_frame)(VideoCodec, FDecFrame) >= 0) {
        bool go = HandleVideoFrame(WithSound);
        ZKFF(av_frame_unref)(FDecFrame);
        if (!go) return false;
    }
    return true;
}

// Gives one decoded frame its time and delivers it. With sound the picture goes to the frame queue
// without any wait here, so that reading audio is not held up. Without sound this method does the
// pacing itself and calls OnNewImage. False ends the play; a frame that is merely skipped returns
// true.
bool TZkMFFMPEG::HandleVideoFrame(bool WithSound) {
    int64_t ts = FDecFrame->best_effort_timestamp;
    // Stream time units become seconds: a timestamp of 90000 with a time base of 1/90000 is 1.0. A
    // missing timestamp becomes 0, which UpdateVideoClock replaces by its own estimate.
    double pts = ts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ts) * ::av_q2d(DecVideoStream->time_base);
    UpdateVideoClock(pts);
    FVideoTimerInfo.pts = pts;
    if (WithSound) {
        if (!InitOutputPictureForDecode()) return false;
        if (!SwsScale(DecSwsContext, FDecFrame, *DecPict, FInHeight)) return true;
        FPixelCopies.fetch_add(2);  // the scale and the queue's copy
        // AddBitmap returning true means that a frame was lost, which is counted and logged. The
        // queue thread exists whenever WithSound is true, since InitAudioDecodeConversion creates
        // it together with the flag that selects this path.
        if (FFrameQueueThread->AddBitmap(*img, pts, FLiveSource)) {
            ++FQueueDroppedFrames;
            if (ZkLogWanted(zkllDebug))
                ZkLog(zkllDebug, zklcFFmpeg,
                      "a frame was dropped: the frame queue of a live stream was full (" +
                          std::to_string(FQueueDroppedFrames) + " dropped in this play)");
        }
        return true;
    }
    // Must be read before ComputeVideoFrameDelay, which sets frame_timer and so ends the
    // first-frame condition.
    bool isFirst = FVideoTimerInfo.frame_timer == 0;
    double delay = ComputeVideoFrameDelay(pts);
    bool drop = ShouldDropFrame(delay, isFirst);
    // Adding 0.5 before rounding makes the wait lean upwards: 0.0333 s gives 33.8 and so 34 ms.
    int64_t delayMs = std::llrint(delay * 1000 + 0.5);
    if (!InitOutputPictureForDecode()) return false;
    // Late frames leave before the scaling, which saves that work when the play is already behind.
    if (DoOnDropFrame(drop)) return true;
    if (!FActiveNoDelay && delayMs > 1) WaitMs(static_cast<int32_t>(std::min<int64_t>(delayMs, 24 * 3600 * 1000)));
    // The wait above may have been cut short by Abort; the frame is then not shown any more.
    if (Terminated.load()) return false;
    if (!SwsScale(DecSwsContext, FDecFrame, *DecPict, FInHeight)) return true;
    FPixelCopies.fetch_add(1);
    // The bitmap stays the property of this object and the next frame is scaled into the same
    // memory, so a handler that needs the picture later has to copy it. Its false result stops the
    // play.
    if (OnNewImage && !OnNewImage(FOwner, img.get(), pts)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Output picture

bool TZkMFFMPEG::InitOutputPictureForDecode() {
    int32_t width = FDecFrame->width, height = FDecFrame->height, format = FDecFrame->format;
    // A stream may change its size or pixel format while it plays: the scaler and the frame
    // are made anew for each change, never used with the old size.
    if (DecSwsContext && width == FInWidth && height == FInHeight && format == FInFormat) return true;
    DoneOutputPicture();
    if (width <= 0 || height <= 0 || format == AV_PIX_FMT_NONE) {
        ShowError(42, true);
        return false;
    }
    int32_t outWidth = width, outHeight = height;
    // With one side given, the other follows the aspect ratio: 1920x1080 with VideoWidth 640 and
    // no height gives 1080 * 640 / 1920 = 360. With both sides given the picture is stretched to
    // exactly that size.
    if (UseVideoScale && (VideoWidth > 0 || VideoHeight > 0)) {
        outWidth = VideoWidth;
        outHeight = VideoHeight;
        if (VideoWidth > 0 && VideoHeight <= 0)
            outHeight = static_cast<int32_t>(std::nearbyint(static_cast<double>(height * VideoWidth) / width));
        else if (VideoWidth <= 0)
            outWidth = static_cast<int32_t>(std::nearbyint(static_cast<double>(width * VideoHeight) / height));
    }
    // Rounding can reach 0 for extreme shapes: 1000x1 scaled to a width of 100 gives a height of
    // 0.1, which becomes 0 and is raised to 1 here.
    outWidth = std::max(outWidth, 1);
    outHeight = std::max(outHeight, 1);
    DecSwsContext = ZKFF(sws_getCachedContext)(nullptr, width, height, static_cast<AVPixelFormat>(format), outWidth,
                                               outHeight, AV_PIX_FMT_BGRA, GetFlagFilter(VideoFilter), nullptr, nullptr,
                                               nullptr);
    if (!DecSwsContext) {
        ShowError(5, true);
        return false;
    }
    img = std::make_unique<TZkMBitmap>(outWidth, outHeight);
    FScaledVideoWidth.store(outWidth);
    FScaledVideoHeight.store(outHeight);
    // The frame gets no buffers of its own, just pointers into img, so av_frame_free does not
    // release the pixels and img must live as long as the frame is written to.
    DecFrameBGRA = ZKFF(av_frame_alloc)();
    if (!DecFrameBGRA) {
        ShowError(6, true);
        return false;
    }
    // The BGRA frame's plane is the bitmap's pixel memory: scaling writes straight into img.
    ZKFF(av_image_fill_arrays)
    (DecFrameBGRA->data, DecFrameBGRA->linesize, reinterpret_cast<uint8_t*>(img->Data()), AV_PIX_FMT_BGRA, outWidth,
     outHeight, 1);
    DecPict = std::make_unique<TAVPicture>();
    SetAVPictureData(*DecPict, DecFrameBGRA);
    // The input format is noted only when all parts exist. After a failed set-up the fields still
    // hold the cleared values from DoneOutputPicture, so the next frame does not take the early
    // return above.
    FInWidth = width;
    FInHeight = height;
    FInFormat = format;
    return true;
}

void TZkMFFMPEG::DoneOutputPicture() {
    if (DecSwsContext) ZKFF(sws_freeContext)(DecSwsContext);
    DecSwsContext = nullptr;
    if (DecFrameBGRA) ZKFF(av_frame_free)(&DecFrameBGRA);
    DecFrameBGRA = nullptr;
    DecPict.reset();
    img.reset();
    FInWidth = FInHeight = 0;
    FInFormat = -1;
}

// ---------------------------------------------------------------------------------------------
// Clocks and pacing

void TZkMFFMPEG::UpdateVideoClock(double& Pts) {
    // A time of 0 counts as unknown and is replaced by the estimate. After a frame at 2.00 s
    // lasting 0.04 s the clock stands at 2.04, and a following frame without timestamp gets that
    // time.
    if (Pts != 0) FVideoTimerInfo.video_clock = Pts;
    else Pts = FVideoTimerInfo.video_clock;
    // repeat_pict lengthens a frame by half a frame duration per count: a time base of 1/25 with
    // repeat_pict 1 gives 0.04 * 1.5 = 0.06 s.
    double duration = ::av_q2d(VideoCodec->time_base) * (1 + FDecFrame->repeat_pict * 0.5);
    FVideoTimerInfo.video_clock += duration;
}

// Returns how many seconds to wait until the frame is due; a negative value means it is late. If
// frame_timer moves from 100.00 to 100.04 and the clock reads 100.01, the result is 0.03. The
// first frame sets the timer to the current time and gets 0.
double TZkMFFMPEG::ComputeVideoFrameDelay(double Pts, bool AfterGap) {
    TZkMVideoTimerInfo& t = FVideoTimerInfo;
    double delay = Pts - t.last_pts;
    // Timestamps that stand still, run backwards or jump by a second or more give no usable
    // distance, so the previous one is used again. Otherwise a jump in the stream would freeze the
    // picture for as long.
    if (AfterGap || delay <= 0 || delay >= 1.0) delay = t.last_delay;
    t.last_pts = Pts;
    t.last_delay = delay;
    double now = NowSeconds();
    // The correction is the lag of the sound in milliseconds. A value of 200 sets the clock back
    // by 0.2 s, so the frame is shown that much later and stays with the sound.
    if (FDecVideoWithAudio) now -= FAudioTimerCorrection.load() / 1000.0;
    if (t.frame_timer == 0) t.frame_timer = now;
    else t.frame_timer += delay;
    return t.frame_timer - now;
}

// A frame due in less than 10 ms counts as late. With FrameDrop it is dropped unless it is the
// first; without, Delay is raised to 10 ms, so the frame is still shown after a short wait. The
// first frame keeps its delay and appears at once.
bool TZkMFFMPEG::ShouldDropFrame(double& Delay, bool IsFirst) {
    if (Delay >= 0.01) return false;
    if (FrameDrop) return !IsFirst;
    if (!IsFirst) Delay = 0.01;
    return false;
}

bool TZkMFFMPEG::DoOnDropFrame(bool Drop) {
    if (!Drop) {
        FrameDropCount = 0;
        return false;
    }
    ++FrameDropCount;
    // At most five late frames in a row are skipped and the sixth is shown, so the picture still
    // moves when decoding cannot keep up.
    if (FrameDropCount <= 5) return true;
    FrameDropCount = 0;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Audio

bool TZkMFFMPEG::InitAudioDecodeConversion() {
    int32_t in = FAudioSampleFormat;
    // Packed 8-bit and 16-bit samples go to the handler as they are, with all their channels.
    // Other formats are converted to packed samples with at most two channels: planar 8-bit to
    // 8-bit, the rest to 16-bit. Float planar sound with six channels thus arrives as 16-bit
    // stereo.
    FDecConvertAudio = !(in == AV_SAMPLE_FMT_U8 || in == AV_SAMPLE_FMT_S16);
    AudioDecodeSwr = ZKFF(swr_alloc) ? ZKFF(swr_alloc)() : nullptr;
    if (!AudioDecodeSwr) return false;
    bool u8 = in == AV_SAMPLE_FMT_U8 || in == AV_SAMPLE_FMT_U8P;
    FOutAudioFormat = u8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    FOutAudioChannels = std::min(FAudioChannels, 2);
    FOutBits = u8 ? zkbps8 : zkbps16;
    AVChannelLayout inLayout{}, outLayout{};
    // A layout in native order can be used directly. For others, such as an unspecified one, a
    // default layout for the channel count takes its place.
    if (AudioCodec->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        ZKFF(av_channel_layout_copy)(&inLayout, &AudioCodec->ch_layout);
    else ZKFF(av_channel_layout_default)(&inLayout, FAudioChannels);
    ZKFF(av_channel_layout_from_mask)(&outLayout, ChannelsToChannelLayout(FOutAudioChannels));
    int r = 0;
    // The results are gathered with "or", so r stays 0 only if every option was accepted. Input
    // and output rates are equal: the sound is never resampled in time, which
    // DoAudioDecodeConversion relies on for its buffer size.
    r |= ZKFF(av_opt_set_chlayout)(AudioDecodeSwr, "in_chlayout", &inLayout, 0);
    r |= ZKFF(av_opt_set_int)(AudioDecodeSwr, "in_sample_rate", FAudioSampleRate, 0);
    r |= ZKFF(av_opt_set_int)(AudioDecodeSwr, "out_sample_rate", FAudioSampleRate, 0);
    r |= ZKFF(av_opt_set_sample_fmt)(AudioDecodeSwr, "in_sample_fmt", static_cast<AVSampleFormat>(in), 0);
    r |= ZKFF(av_opt_set_chlayout)(AudioDecodeSwr, "out_chlayout", &outLayout, 0);
    r |= ZKFF(av_opt_set_sample_fmt)(AudioDecodeSwr, "out_sample_fmt", static_cast<AVSampleFormat>(FOutAudioFormat), 0);
    ZKFF(av_channel_layout_uninit)(&inLayout);
    ZKFF(av_channel_layout_uninit)(&outLayout);
    if (r != 0 || ZKFF(swr_init)(AudioDecodeSwr) != 0) {
        ZKFF(swr_free)(&AudioDecodeSwr);
        AudioDecodeSwr = nullptr;
        return false;
    }
    // This flag makes DoPlay choose the read step with sound, which needs the queue thread created
    // below. The end event is reset before the thread starts; a signal left from an earlier play
    // would make the wait in DoneAudioDecodeConversion end at once.
    FDecVideoWithAudio = true;
    // Reset before the thread starts; a signal left from an earlier play would make the wait in
    // DoneAudioDecodeConversion end at once.
    FFrameQueueThreadEndEvent.ResetEvent();
    FFrameQueueThread = std::make_unique<TZkFFmpegBitmapQueueThread>(this);
    FFrameQueueThread->Start();
    return true;
}

int32_t TZkMFFMPEG::DoAudioDecodeConversion() {
    int32_t samples = FDecFrame->nb_samples;
    // Room for the whole frame in the output format: 1024 samples of 16-bit stereo need 2 * 1024 *
    // 2 = 4096 bytes. The buffer grows when needed and is kept between frames.
    int32_t size = ZKFF(av_get_bytes_per_sample)(static_cast<AVSampleFormat>(FOutAudioFormat)) * samples *
                   FOutAudioChannels;
    if (size <= 0) return 0;
    if (static_cast<int32_t>(FInAudioConvertArray.size()) < size)
        FInAudioConvertArray.resize(static_cast<size_t>(size));
    // Packed output has a single plane, so only the first pointer is filled. The return value is
    // the byte count really produced, and 0 on failure, which DeliverAudioFrame treats as nothing
    // to deliver.
    uint8_t* out[8] = {FInAudioConvertArray.data()};
    int converted = ZKFF(swr_convert)(AudioDecodeSwr, out, samples,
                                      const_cast<const uint8_t**>(FDecFrame->extended_data), samples);
    if (converted < 0) return 0;
    return ZKFF(av_get_bytes_per_sample)(static_cast<AVSampleFormat>(FOutAudioFormat)) * converted * FOutAudioChannels;
}

void TZkMFFMPEG::DoneAudioDecodeConversion() {
    if (FFrameQueueThread) {
        // The frames still queued are shown at their times before the play ends; an abort
        // frees them unshown (Terminate cuts the queue thread's wait short).
        if (!Terminated.load()) {
            // Finish is followed by waits of 10 ms rather than one long wait, so that an Abort
            // during the last frames is noticed soon.
            FFrameQueueThread->Finish();
            while (FFrameQueueThreadEndEvent.WaitFor(10) != wrSignaled && !Terminated.load()) {
            }
        }
        FFrameQueueThread->Terminate();
        FFrameQueueThreadEndEvent.WaitFor();
        FFrameQueueThread->WaitFor();
        FFrameQueueThread.reset();  // frames still queued (after an abort) go with it, unshown
    }
    if (AudioDecodeSwr) ZKFF(swr_free)(&AudioDecodeSwr);
    AudioDecodeSwr = nullptr;
    FInAudioConvertArray.clear();
    FInAudioConvertArray.shrink_to_fit();
    // Back to the path without sound, until the next play sets up its audio successfully.
    FDecVideoWithAudio = false;
}

bool TZkMFFMPEG::DecodeAudioPacket() {
    if (!AudioCodec) return true;
    if (ZKFF(avcodec_send_packet)(AudioCodec, Packet) < 0) {
        ShowError(32, true);
        return false;
    }
    while (ZKFF(avcodec_receive_frame)(AudioCodec, FDecFrame) >= 0) {
        DeliverAudioFrame();
        UpdateAudioClock();
        ZKFF(av_frame_unref)(FDecFrame);
    }
    // The audio handler has no result to stop the play with, so a stop or an error during delivery
    // is noticed through the state.
    return State() == zkffmsPlaying;
}

void TZkMFFMPEG::DeliverAudioFrame() {
    if (!OnGetAudio) return;
    TMemoryStream stream;
    int32_t size = 0;
    if (FDecConvertAudio) {
        size = DoAudioDecodeConversion();
        if (size > 0) stream.Write(FInAudioConvertArray.data(), size);
    } else {
        // Packed samples lie in data[0] one after another; alignment 1 gives the size without
        // padding. Six channels of 16-bit sound with 1024 samples make 12288 bytes.
        size = ZKFF(av_samples_get_buffer_size)(nullptr, FAudioChannels, FDecFrame->nb_samples,
                                                static_cast<AVSampleFormat>(FAudioSampleFormat), 1);
        if (size > 0) stream.Write(FDecFrame->data[0], size);
    }
    if (size <= 0) return;
    // Writing left the position at the end, and the handler is to read from the start. The stream
    // lives only for this call, so a handler that keeps the sound has to copy it.
    stream.Seek(0, soBeginning);
    int64_t start = 0;
    uint32_t duration = 0;
    int32_t rate = FAudioSampleRate;
    TZkBitsPerSample bits = FDecConvertAudio ? FOutBits : (FAudioSampleFormat == AV_SAMPLE_FMT_U8 ? zkbps8 : zkbps16);
    int32_t channels = FDecConvertAudio ? FOutAudioChannels : FAudioChannels;
    OnGetAudio(this, &stream, size, 0, start, duration, rate, bits, channels);
}

// Follows the time of the decoded sound and compares it with what the output has really played;
// the difference steers the video through FAudioTimerCorrection.
void TZkMFFMPEG::UpdateAudioClock() {
    TZkMAudioTimerInfo& a = FAudioTimerInfo;
    double now = NowSeconds();
    int64_t ts = FDecFrame->pts;
    double apts = ts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ts) * ::av_q2d(DecAudioStream->time_base);
    if (a.current_pts == 0) {
        a.first_pts = apts;
        a.start_time = now;
        a.next_pts = apts;
    } else if (!(apts != 0 && apts > a.next_pts)) {
        // A timestamp that is missing or does not lie beyond the expected time gives way to the
        // expected one, so the audio clock does not run backwards.
        apts = a.next_pts;
    }
    a.current_pts = apts;
    // The handler reports the play position in samples; -1 stays when it is not known, and the
    // correction then keeps its last value.
    int64_t position = -1;
    if (OnGetAudioPlayPositon) OnGetAudioPlayPositon(FOwner, position);
    if (position >= 0 && FAudioSampleRate > 0) {
        a.current_play_position = static_cast<double>(position) / FAudioSampleRate;
        // The first known position is the baseline, so sound played before it does not count as
        // progress.
        if (a.first_play_position < 0) {
            a.first_play_position = a.current_play_position;
        } else {
            // Time passed minus sound played: after 5.0 s with 4.8 s played the result is 200 ms,
            // and ComputeVideoFrameDelay holds the video back by that much.
            double ms = ((now - a.start_time) - (a.current_play_position - a.first_play_position)) * 1000;
            FAudioTimerCorrection.store(static_cast<int32_t>(std::nearbyint(ms)));
        }
    }
    a.last_time = now;
    if (FAudioSampleRate > 0)
        a.next_pts = a.current_pts + static_cast<double>(FDecFrame->nb_samples) / FAudioSampleRate;
}

}  // namespace orbusta
