// The recorder component as its media sources see it: the frame and audio intakes that a source
// calls for every frame and block it delivers. Owned like any component (main thread); the
// intakes run on the delivering source's thread and copy what they keep.
#pragma once

#include <cstdint>

#include "foundation/MZkMediaConsumers.h"
#include "foundation/MZkType.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

class TZkMBitmap;

class TZkCamRecorder : public TComponent, public IZkRecorderIntake {
public:
    explicit TZkCamRecorder(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    // One frame of the video source Sender; Frame stays the caller's and is valid only
    // during the call.
    virtual void RecorderGetImage(TObject* Sender, TZkMBitmap* Frame, const TGUID& GUID,
                                  uint16_t VideoIndex) override;
    // One PCM block of the audio source Sender, Stream positioned at 0; the stream stays the
    // caller's and is valid only during the call. Nothing is reported back.
    virtual void RecorderGetAudio(TObject* Sender, TMemoryStream* Stream, int32_t DataSize,
                                  const TGUID& GUID, uint16_t AudioIndex, int64_t StartTime,
                                  uint32_t Duration, int32_t SamplesPerSec,
                                  TZkBitsPerSample BitsPerSample, int32_t Channels) override;
};

}  // namespace orbusta
