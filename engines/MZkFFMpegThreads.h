// The recorder's encode thread: owns the FFmpeg media object that writes the file, keeps the
// newest frame and the incoming PCM, and encodes one frame (with all the audio the encoder can
// take) per frame interval of the wall clock. Created and stopped by the recorder on the main
// thread (or the thread that set it active); frames and audio arrive on the sources' threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engines/MZkFFMPEGObject.h"
#include "foundation/base/MZkThreadBase.h"
#include "foundation/media/MZkTypesThreads.h"

struct AVFrame;

namespace orbusta {

class TZkMBitmap;

// When each encoding step is due: step n of a run at Start + n * 1000 / fps milliseconds
// (64-bit, so the schedule does not drift from the frame rate); late steps are due at once.
class TZkEncodeSchedule {
public:
    // Fps is held to 1..1000.
    explicit TZkEncodeSchedule(int32_t Fps);
    void Start(int64_t Now);
    // Milliseconds until the next step is due (0: due now). A clock that went back below the
    // start restarts the schedule from Now, without a burst.
    int64_t WaitBeforeNext(int64_t Now);
    void StepDone() { ++FCount; }
    // When the next step is due.
    int64_t NextDue() const { return FStart + FCount * 1000 / FFps; }
    int64_t Count() const { return FCount; }
    // Whole milliseconds of one interval (1000 div fps).
    uint32_t FrameDiff() const { return static_cast<uint32_t>(1000 / FFps); }

private:
    int32_t FFps;
    int64_t FStart = 0;
    int64_t FCount = 0;
};

class TZkFFMpegEncode : public TZkBaseThread {
public:
    // Suspended; FFMpeg exists only when FFmpeg is usable. Owner is the recorder.
    TZkFFMpegEncode(TObject* Owner, const std::string& OutputFileName, int32_t FramePerSec);
    ~TZkFFMpegEncode() override;

    // Opens the output on the calling thread (the FFmpeg object reports a failure), then starts
    // the thread whatever the outcome.
    void Run();
    // The newest frame; one that was not encoded yet is replaced (and counted as dropped).
    // Ignored while paused. Source threads.
    void AddFrame(const TZkMBitmap& Frame);
    // Appends the whole stream (interleaved PCM of the input format) unless paused, the file has
    // no audio or the incoming audio already holds its limit (then the block is dropped and
    // counted). Source threads.
    void AddTrackData(TMemoryStream& Stream);
    // Appends a whole one-channel track in the same way.
    void AddTrack(const TZkMTrack& Track);
    // Finishes the file on the calling thread (remaining audio flushed, encoders drained,
    // trailer written), then requests termination. The moment of the call ends the schedule:
    // steps due up to it may still run while the file waits for the encode thread, none due
    // after it. On the encode thread itself the file is finished when the loop ends.
    void Abort() override;
    // Drops the audio not yet encoded.
    void Clear();
    // Abort, then Clear.
    void StopMedia();

    // While set nothing is taken in and nothing is encoded; the schedule keeps counting.
    std::atomic<bool> Paused{false};
    std::unique_ptr<TZkMFFMPEG> FFMpeg;

    // Encoding steps run, frames replaced before they were encoded, audio bytes dropped.
    int64_t StepsEncoded() const { return FStepsEncoded.load(); }
    int64_t FramesDropped() const { return FFramesDropped.load(); }
    int64_t AudioBytesDropped() const { return FAudioBytesDropped.load(); }
    bool FirstFrameReceived() const { return FFirstFrameReceived.load(); }
    // Incoming audio held at most (bytes): two seconds of the input format.
    int64_t AudioLimitBytes() const;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    void DoRepeat();
    bool FillVideoFrameAndAudio();
    // Incoming audio to the encoder's track (dropped and counted when that holds its limit).
    void MoveIncomingAudio();
    void DoNextVideoFrame(AVFrame* Frame);
    void DoNextAudioFragment(void* Buffer, int32_t& NbSamples, bool AllowIncomplete);
    bool TakesAudio() const;

    std::atomic<bool> FFirstFrameReceived{false};
    TZkEncodeSchedule FSchedule;
    const std::string FOutputFileName;
    [[maybe_unused]] TObject* const Owner;  // the recorder that made it (kept, not read yet)
    // Each lock guards the member named after it; nothing outside the encoder is called under
    // any of them. Lock order: docs/threads.md (declared here and checked).
    TCriticalSection SectionTracks, SectionLastFrame;
    TCriticalSection SectionTempTracks ZK_ACQUIRED_BEFORE(SectionTracks);
    TCriticalSection SectionTempLastFrame ZK_ACQUIRED_BEFORE(SectionLastFrame);
    TZkMTrack TempTracks ZK_GUARDED_BY(SectionTempTracks){1};
    TZkMTrack Tracks ZK_GUARDED_BY(SectionTracks){1};
    std::unique_ptr<TZkMBitmap> TempLastFrame ZK_GUARDED_BY(SectionTempLastFrame);
    bool FTempFresh ZK_GUARDED_BY(SectionTempLastFrame) = false;  // TempLastFrame not taken yet
    std::unique_ptr<TZkMBitmap> LastFrame ZK_GUARDED_BY(SectionLastFrame);
    std::atomic<bool> FFinishAtEnd{false};
    // The clock's time of a stop asked for from another thread (INT64_MAX: none yet).
    std::atomic<int64_t> FStopAt{INT64_MAX};
    std::atomic<int64_t> FStepsEncoded{0}, FFramesDropped{0}, FAudioBytesDropped{0};
};

}  // namespace orbusta
