// What a media source calls on the components that take its output: viewers, senders,
// recorders and audio viewers implement these intakes, and the sources reach them only through
// here, so no source depends on the subsystem of its consumers. Consumers are components the
// source holds by plain reference (never owned); the threads each call runs on are at the call.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Guid.h"

namespace orbusta {

class TMemoryStream;
class TObject;
class TZkImageWrapper;
class TZkMBitmap;

// What a video source's delivery needs of a viewer. A viewer component that registers with a
// source (RegisterCamView) implements it; views that do not are skipped.
class IZkCamViewer {
public:
    // One frame, on the delivering thread; Frame is valid only during the call.
    virtual void ViewerGetImageBMP(TObject* Sender, TZkMBitmap* Frame, const TGUID& AGUID, uint16_t AVideoIndex,
                                   bool IsCamera) = 0;
    // Stream start and end, on the main thread.
    virtual void ViewerBeginVideoStream(TObject* Sender) = 0;
    virtual void ViewerDoneVideoStream(TObject* Sender, int32_t Status) = 0;
    virtual void ClearLastFrame(bool IsCallEvent) = 0;
    // True while the viewer shows a full-screen copy of itself, which gets the frames instead.
    virtual bool ViewerFullScreen() const = 0;
    // The sender (a GUID text) whose frames this viewer shows; empty for any sender.
    virtual std::string GUIDFrom() const { return {}; }
    // A pan/tilt command of the camera finished (status 0 success), on the main thread.
    virtual void ViewerDoneControl(TObject* /*Sender*/, int32_t /*Status*/) {}
    // A search of the camera's device type started, and ended (status 0: found), on the main thread.
    virtual void ViewerSearchCamera(TObject* /*Sender*/) {}
    virtual void ViewerDoneSearchCamera(TObject* /*Sender*/, int32_t /*Status*/) {}
    // A tick of the camera's search animation while a search runs, on the main thread.
    virtual void ViewerSearchAnimationTimer() {}

protected:
    ~IZkCamViewer() = default;
};

// What a video or audio source hands a sender.
class IZkSenderIntake {
public:
    // One frame of the video source Sender, on the delivering thread; Image is valid only
    // during the call.
    virtual void SenderGetImage(TObject* Sender, TZkImageWrapper* Image, const TGUID& SourceGUID,
                                uint16_t VideoIndex) = 0;
    // One PCM block of the audio source Sender, on its capture or decode thread; StartTime is
    // this sender's own GetTickCountSinceStart, read by the source first. Never raises.
    virtual void SenderGetAudio(TObject* Sender, TMemoryStream* Stream, int32_t DataSize, const TGUID& SourceGUID,
                                uint16_t AudioIndex, int64_t StartTime, uint32_t Duration, int32_t SamplesPerSec,
                                TZkBitsPerSample BitsPerSample, int32_t Channels) = 0;
    // Stream start and end of a video source, on the main thread.
    virtual void SenderBeginVideoStream(TObject* Sender) = 0;
    virtual void SenderDoneVideoStream(TObject* Sender, int32_t Status) = 0;
    // The sender's own clock: milliseconds since it started sending.
    virtual int64_t GetTickCountSinceStart() = 0;
    // A pan/tilt command of the camera finished (status 0 success), on the main thread.
    virtual void SenderDoneControl(TObject* /*Sender*/, int32_t /*Status*/) {}
    // A search of the camera's device type started, and ended (status 0: found), on the main thread.
    virtual void SenderSearchCamera(TObject* /*Sender*/) {}
    virtual void SenderDoneSearchCamera(TObject* /*Sender*/, int32_t /*Status*/) {}

protected:
    ~IZkSenderIntake() = default;
};

// What a video or audio source hands a recorder; both on the source's delivering thread, with
// the frame or stream the caller's and valid only during the call.
class IZkRecorderIntake {
public:
    virtual void RecorderGetImage(TObject* Sender, TZkMBitmap* Frame, const TGUID& GUID, uint16_t VideoIndex) = 0;
    virtual void RecorderGetAudio(TObject* Sender, TMemoryStream* Stream, int32_t DataSize, const TGUID& GUID,
                                  uint16_t AudioIndex, int64_t StartTime, uint32_t Duration, int32_t SamplesPerSec,
                                  TZkBitsPerSample BitsPerSample, int32_t Channels) = 0;

protected:
    ~IZkRecorderIntake() = default;
};

// What an audio source hands an audio viewer: sound levels, on the source's thread.
class IZkAudioViewerIntake {
public:
    // A new sound level from the supplier Sender (128 = silence).
    virtual void GetViewerAudio(TObject* Sender, uint16_t Level) = 0;
    // Sources feed only viewers that are not showing full screen.
    virtual bool FullScreen() const = 0;

protected:
    ~IZkAudioViewerIntake() = default;
};

}  // namespace orbusta
