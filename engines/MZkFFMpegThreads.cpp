// The encode thread's schedule, slots and callbacks.
#include "engines/MZkFFMpegThreads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "engines/MZkFFmpegFuncs.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {
// Appends the bytes that Source holds in its first channel to Dest's first channel.
void AppendChannel0(TZkMTrack& Dest, const TZkMTrack& Source) {
    // Rewinds and reads Source's own stream, so its position changes although Source is const.
    TMemoryStream* channel = Source.Channel(0);
    channel->SetPosition(0);
    TMemoryStream part;
    part.CopyFrom(*channel, Source.DataSize);
    part.SetPosition(0);
    Dest.AddData(part, 0);
}
}  // namespace

// The lower bound keeps FFps from being zero as a divisor; the upper one keeps an interval at 1 ms
// or more.
TZkEncodeSchedule::TZkEncodeSchedule(int32_t Fps) : FFps(std::clamp(Fps, 1, 1000)) {}

void TZkEncodeSchedule::Start(int64_t Now) {
    FStart = Now;
    FCount = 0;
}

// Measures from the start of the run, not from the previous step, so a late step does not push
// back the later ones. At 30 fps with three steps done and 70 ms elapsed, the fourth is due at 100
// and the result is 30.
int64_t TZkEncodeSchedule::WaitBeforeNext(int64_t Now) {
    if (FCount == 0) return 0;
    if (Now < FStart) {
        Start(Now);
        return 0;
    }
    // Multiplying before dividing keeps the rounding from adding up: step 3 at 30 fps is due at
    // 100 ms, not at 3 * 33 = 99.
    const int64_t due = FCount * 1000 / FFps;
    const int64_t elapsed = Now - FStart;
    return due > elapsed ? due - elapsed : 0;
}

TZkFFMpegEncode::TZkFFMpegEncode(TObject* AOwner, const std::string& OutputFileName, int32_t FramePerSec)
    : TZkBaseThread(true),
      FSchedule(FramePerSec),
      FOutputFileName(OutputFileName),
      Owner(AOwner),
      TempLastFrame(std::make_unique<TZkMBitmap>()),
      LastFrame(std::make_unique<TZkMBitmap>()) {
    Event = std::make_unique<TEvent>(false, false);
    if (IsSupportedFFmpeg()) {
        FFMpeg = std::make_unique<TZkMFFMPEG>(this);
        // Both callbacks capture this, so the media object must not outlive the locks and buffers
        // they use.
        FFMpeg->OnNextVideoFrame = [this](AVFrame* Frame) { DoNextVideoFrame(Frame); };
        FFMpeg->OnNextAudioFragment = [this](void* Buffer, int32_t& NbSamples, bool AllowIncomplete) {
            DoNextAudioFragment(Buffer, NbSamples, AllowIncomplete);
        };
    }
}

TZkFFMpegEncode::~TZkFFMpegEncode() {
    // The thread is joined first because its loop uses FFMpeg. The explicit reset below matters
    // too: FFMpeg is declared before the locks and tracks, so default member destruction would
    // free it after them.
    StopAndJoin();
    if (FFMpeg) FFMpeg->VideoEncodeDeinit();
    FFMpeg.reset();
}

void TZkFFMpegEncode::Run() {
    if (FFMpeg) FFMpeg->VideoEncodeFile(FOutputFileName);
    StartThread(this);
}

void TZkFFMpegEncode::AddFrame(const TZkMBitmap& Frame) {
    if (Paused.load()) return;
    TCriticalSectionGuard guard(SectionTempLastFrame);
    // A picture still marked fresh was never swapped out by the encode thread. Three frames
    // arriving between two steps therefore count as two drops.
    if (FTempFresh) FFramesDropped.fetch_add(1);
    TempLastFrame->AssignZkMBitmap(Frame);
    FTempFresh = true;
    FFirstFrameReceived.store(true);
}

int64_t TZkFFMpegEncode::AudioLimitBytes() const {
    if (!FFMpeg) return 0;
    // With 2-byte stereo samples at 48000 Hz this is 192000 bytes a second, a limit of 384000.
    // TempTracks and Tracks are each held to it separately.
    int64_t perSecond = int64_t{GetFFmpegSampleSize(FFMpeg->InAudioSampleFormat)} *
                        std::max(1, FFMpeg->InAudioChannels) * std::max(1, FFMpeg->InAudioSampleRate);
    return 2 * perSecond;
}

bool TZkFFMpegEncode::TakesAudio() const {
    return FFMpeg && FFMpeg->UseAudio && FFMpeg->HasAudioStream != 0 && FFMpeg->InAudioBufferSize > 0;
}

void TZkFFMpegEncode::AddTrackData(TMemoryStream& Stream) {
    if (Paused.load()) return;
    const int64_t size = Stream.Size();
    if (size <= 0) return;
    // Audio the file cannot take would only pile up.
    if (!TakesAudio() || IsFinished()) return;
    TCriticalSectionGuard guard(SectionTempTracks);
    // A block is taken whole or not at all: with 383000 bytes held and a limit of 384000, a block
    // of 4000 is dropped entirely.
    if (TempTracks.DataSize + size > AudioLimitBytes()) {
        FAudioBytesDropped.fetch_add(size);
        return;
    }
    Stream.SetPosition(0);
    TempTracks.AddData(Stream, 0);
}

void TZkFFMpegEncode::AddTrack(const TZkMTrack& Track) {
    if (Paused.load() || Track.DataSize <= 0) return;
    if (!TakesAudio() || IsFinished()) return;
    TCriticalSectionGuard guard(SectionTempTracks);
    if (TempTracks.DataSize + Track.DataSize > AudioLimitBytes()) {
        FAudioBytesDropped.fetch_add(Track.DataSize);
        return;
    }
    AppendChannel0(TempTracks, Track);
}

void TZkFFMpegEncode::Abort() {
    if (std::this_thread::get_id() == ThreadID()) {
        // The encode thread may be inside an encoding step here, so it only leaves a mark; Execute
        // finishes the file after its loop.
        FFinishAtEnd.store(true);
    } else if (FFMpeg) {
        // A recording that fell behind would otherwise go on running its late steps while the
        // stop waits for the object's lock, each with the last picture and no new sound.
        FStopAt.store(ZkMGetTickCount());
        // FStopAt is set before this signal, so the woken loop already sees the stop time when it
        // compares the next due step.
        SignalEvent();
        // DoNextAudioFragment reads only Tracks, so this move has to precede the deinit.
        MoveIncomingAudio();  // what arrived since the last step is flushed too
        FFMpeg->VideoEncodeDeinit();
    }
    TZkBaseThread::Abort();
    SignalEvent();
}

void TZkFFMpegEncode::Clear() {
    {
        // Incoming audio is cleared first; in the opposite order a move between the two blocks
        // could carry old sound into the emptied Tracks.
        TCriticalSectionGuard guard(SectionTempTracks);
        TempTracks.Clear();
    }
    TCriticalSectionGuard guard(SectionTracks);
    Tracks.Clear();
}

void TZkFFMpegEncode::StopMedia() {
    Abort();
    Clear();
}

void TZkFFMpegEncode::TerminatedSet() { SignalEvent(); }

void TZkFFMpegEncode::Execute() {
    SetName();
    FFirstFrameReceived.store(false);
    IsState.store(zktsRun);
    // A raised priority keeps the frame interval steady; Linux grants it only with privileges.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -5);
    FSchedule.Start(ZkMGetTickCount());
    try {
        while (!Terminated()) {
            // With a stop at 1000, a step due at 990 or 1000 still runs and one due at 1033 ends
            // the loop.
            if (FSchedule.NextDue() > FStopAt.load()) break;  // stopped: no step due after that
            const int64_t wait = FSchedule.WaitBeforeNext(ZkMGetTickCount());
            if (wait > 0) {
                Event->WaitFor(static_cast<uint32_t>(wait));
                // The wait may end early through a signal, so termination, stop time and due time
                // are all tested again before a step runs.
                continue;
            }
            DoRepeat();
            // Counted even when DoRepeat encoded nothing, so a pause leaves no backlog of steps to
            // catch up on.
            FSchedule.StepDone();
        }
    } catch (...) {
        // The loop ends (the thread keeps the text); the file is finished when the recorder stops.
        IsState.store(zktsFinish);
        throw;
    }
    if (FFinishAtEnd.load() && FFMpeg) FFMpeg->VideoEncodeDeinit();
    IsState.store(zktsFinish);
}

void TZkFFMpegEncode::DoRepeat() {
    if (FFMpeg && FillVideoFrameAndAudio()) {
        FFMpeg->EncodeVideoFrameAndAudio();
        FStepsEncoded.fetch_add(1);
    }
}

bool TZkFFMpegEncode::FillVideoFrameAndAudio() {
    if (Paused.load() || !FFMpeg) return false;
    if (FFMpeg->UseAudio) MoveIncomingAudio();
    {
        // The newest frame moves over without a copy; without a new one the last is encoded again.
        TCriticalSectionGuard temp(SectionTempLastFrame);
        if (FTempFresh) {
            TCriticalSectionGuard last(SectionLastFrame);
            // The previous picture's bitmap becomes the buffer that the next AddFrame overwrites.
            std::swap(TempLastFrame, LastFrame);
            FTempFresh = false;
        }
    }
    // With audio, steps run before any picture has arrived and DoNextVideoFrame supplies black;
    // without audio, encoding waits for the first picture.
    return FFMpeg->UseAudio || FFirstFrameReceived.load();
}

void TZkFFMpegEncode::MoveIncomingAudio() {
    TCriticalSectionGuard temp(SectionTempTracks);
    if (TempTracks.DataSize <= 0) return;
    TCriticalSectionGuard tracks(SectionTracks);
    if (Tracks.DataSize + TempTracks.DataSize > AudioLimitBytes()) FAudioBytesDropped.fetch_add(TempTracks.DataSize);
    else AppendChannel0(Tracks, TempTracks);
    // Cleared whether appended or dropped, so no block is moved or counted twice.
    // SectionTempTracks is held throughout, so nothing can arrive in between and be lost.
    TempTracks.Clear();
}

void TZkFFMpegEncode::DoNextVideoFrame(AVFrame* Frame) {
    const int32_t w = FFMpeg->GetOutputVideoWidth();
    const int32_t h = FFMpeg->GetOutputVideoHeight();
    TCriticalSectionGuard guard(SectionLastFrame);
    if (LastFrame->IsEmpty()) {
        LastFrame->SetSize(w, h);
        LastFrame->FillData(0);
    }
    // A frame with an odd side rounded down loses its last column or row; a smaller one is
    // padded with black.
    const int32_t rows = std::min(h, LastFrame->Height());
    // Four bytes per pixel: for an output 640 wide, a picture of 641 gives 2560 bytes per row, and
    // one of 600 gives 2400 with 160 zeroed.
    const size_t bytes = static_cast<size_t>(std::min(w, LastFrame->Width())) * 4;
    for (int32_t y = 0; y < h; ++y) {
        // Rows are placed by linesize because FFmpeg may pad them beyond the visible width.
        uint8_t* dst = Frame->data[0] + static_cast<ptrdiff_t>(y) * Frame->linesize[0];
        if (y < rows) {
            std::memcpy(dst, LastFrame->ScanLine(y), bytes);
            if (bytes < static_cast<size_t>(w) * 4) std::memset(dst + bytes, 0, static_cast<size_t>(w) * 4 - bytes);
        } else {
            std::memset(dst, 0, static_cast<size_t>(w) * 4);
        }
    }
}

// NbSamples carries the wanted count in and the delivered count out; zero means that nothing was
// written to Buffer.
void TZkFFMpegEncode::DoNextAudioFragment(void* Buffer, int32_t& NbSamples, bool AllowIncomplete) {
    if (NbSamples <= 0) return;
    TCriticalSectionGuard guard(SectionTracks);
    if (Tracks.DataSize <= 0) {
        NbSamples = 0;
        return;
    }
    const int32_t frameSize = GetFFmpegSampleSize(FFMpeg->InAudioSampleFormat) * FFMpeg->InAudioChannels;
    const int64_t wanted = int64_t{NbSamples} * frameSize;
    // Tested before extraction, since wanted is the most that can be written to Buffer.
    if (wanted > FFMpeg->InAudioBufferSize) throw EZkMediaError("Too small input buffer for audio encoding");
    int32_t taken = static_cast<int32_t>(std::min<int64_t>(wanted, Tracks.DataSize));
    // With 4-byte sample frames and 1002 bytes held, 1000 are taken as 250 samples and 2 stay in
    // Tracks.
    taken -= taken % frameSize;  // whole sample frames only
    // A short fragment is refused without touching Tracks, so the sound stays there for a later
    // call unless the caller accepts an incomplete one.
    if ((taken < wanted && !AllowIncomplete) || taken <= 0) {
        NbSamples = 0;
        return;
    }
    Tracks.ExtractData(Buffer, taken, 0);
    NbSamples = taken / frameSize;
}

}  // namespace orbusta
