// TZkCamSound: the audio of a camera's FFmpeg stream (RTSP camera, media file) as an audio
// source. Linked to one camera on the main thread; the camera's FFmpeg worker hooks its media
// object to the sound when it makes it, and every decoded block then reaches the sound's
// senders, recorders, audio viewers and output on the object's reading thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "audio/MZkAudioSourceWithOutput.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkType.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TZkCamera;
class TZkMFFMPEG;

class TZkCamSound : public TZkAudioSourceWithOutput {
public:
    // A new random GUID names the sound's stream at its output.
    explicit TZkCamSound(TComponent* AOwner = nullptr);
    // Unlinks the camera (stopping its playback first) and the output.
    ~TZkCamSound() override;

    // The GUID as text; empty text is the zero GUID, malformed text raises EConvertError and
    // changes nothing. Set it while no stream plays.
    const std::string& GUID() const { return FGUID.Text(); }
    void SetGUID(const std::string& Value) { FGUID.SetText(Value); }
    TGUID GUIDValue() const { return FGUID.Value(); }

    // Links the sound to Value: the old camera's playback is aborted and waited for and its link
    // cleared, the viewers shown silence, and the new camera linked. A camera that has another
    // sound refuses this one with EZkMediaError and every link stays as it was.
    void SetCamera(TZkCamera* Value);
    TZkCamera* Camera() const { return FCamera; }

    // Stops the camera's playback before the output changes (the application restarts it).
    void SetAudioOutput(TCustomZkAudioOutput* Value) override;
    // Outputs never drop this source's late blocks.
    bool AllowDropTracks() override { return false; }

    // Hooks the media object's audio stream choice, decoded blocks, abort and play-position
    // request to this sound (main thread, as the worker makes the object).
    void InitFFmpegObject(TZkMFFMPEG* Object);
    // Samples of this sound's stream the output has played; -1 when the output does not tell
    // (only the audio player does).
    int64_t GetPosition();

    // Lets the application choose the audio stream of a media with several (reading thread).
    TZkGetMediaStreamIndexEvent OnGetAudioStreamIndex;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    // The media object's events: a decoded block (reading thread), an aborted play, a position
    // request (pacing thread).
    void DoGetAudio(TMemoryStream* AStream, int32_t& ADataSize, int32_t& ASamplesPerSec,
                    TZkBitsPerSample& ABitsPerSample, int32_t& AChannels);
    void DoAborted();
    void DoGetPosition(int64_t& Position) { Position = GetPosition(); }
    // Aborts the linked camera's playback and waits until its stream workers have ended.
    void StopCamera();

    TZkCamera* FCamera = nullptr;  // not owned; free notification; main thread
    TZkGUIDText FGUID;             // its value is read by the reading and pacing threads
};

}  // namespace orbusta
