// The sender component as the media sources see it: its frame and audio intakes, its own
// clock for audio time stamps and the stream notices of a camera. Owned like any component
// (main thread); the intakes and the clock are called on the sources' delivering threads.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/MZkType.h"
#include "foundation/MZkTypeNet.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

class TZkImageWrapper;

class TZkCamSender : public TCustomZkSender {
public:
    explicit TZkCamSender(TComponent* AOwner = nullptr) : TCustomZkSender(AOwner) {}

    // One frame of the video source Sender; the wrapper stays the caller's.
    virtual void SenderGetImage(TObject* Sender, TZkImageWrapper* Image, const TGUID& SourceGUID,
                                uint16_t VideoIndex);
    // One PCM block of the audio source Sender, Stream positioned at 0 and valid only during
    // the call; StartTime is this sender's own GetTickCountSinceStart, read by the source.
    virtual void SenderGetAudio(TObject* Sender, TMemoryStream* Stream, int32_t DataSize,
                                const TGUID& SourceGUID, uint16_t AudioIndex, int64_t StartTime,
                                uint32_t Duration, int32_t SamplesPerSec,
                                TZkBitsPerSample BitsPerSample, int32_t Channels);

    // The sender's time base: the start tick is fixed on first use; milliseconds since then,
    // never negative (a clock that ran backwards fixes the start again, to now). Any thread.
    int64_t GetStartTickCount();
    int64_t GetTickCountSinceStart();

    // Notices from a camera; they do nothing.
    void SenderBeginVideoStream(TObject* /*Sender*/) {}
    void SenderDoneVideoStream(TObject* /*Sender*/, int32_t /*Status*/) {}
    void SenderDoneControl(TObject* /*Sender*/, int32_t /*Status*/) {}
    void SenderDoneSearchCamera(TObject* /*Sender*/, int32_t /*Status*/) {}
    void SenderSearchCamera(TObject* /*Sender*/) {}

private:
    int64_t StartTickLocked();  // caller holds FTimeLock

    // The time base, read by every source thread that delivers to this sender.
    std::mutex FTimeLock;
    int64_t FStartTickCount = 0;     // 0: not fixed yet
    int64_t FLastTickCountVideo = 0;
};

}  // namespace orbusta
