#include "streaming/MZkSender.h"

#include "foundation/MZkTypeUtils.h"

namespace orbusta {

// Without send threads behind them the intakes take nothing.
void TZkCamSender::SenderGetImage(TObject* /*Sender*/, TZkImageWrapper* /*Image*/,
                                  const TGUID& /*SourceGUID*/, uint16_t /*VideoIndex*/) {}

void TZkCamSender::SenderGetAudio(TObject* /*Sender*/, TMemoryStream* /*Stream*/,
                                  int32_t /*DataSize*/, const TGUID& /*SourceGUID*/,
                                  uint16_t /*AudioIndex*/, int64_t /*StartTime*/,
                                  uint32_t /*Duration*/, int32_t /*SamplesPerSec*/,
                                  TZkBitsPerSample /*BitsPerSample*/, int32_t /*Channels*/) {}

int64_t TZkCamSender::StartTickLocked() {
    if (FStartTickCount == 0) {
        FStartTickCount = ZkMGetTickCount();
        FLastTickCountVideo = FStartTickCount;
    }
    return FStartTickCount;
}

int64_t TZkCamSender::GetStartTickCount() {
    std::lock_guard lock(FTimeLock);
    return StartTickLocked();
}

int64_t TZkCamSender::GetTickCountSinceStart() {
    std::lock_guard lock(FTimeLock);
    const int64_t start = StartTickLocked();
    const int64_t now = ZkMGetTickCount();
    if (now - start < 0) {
        FStartTickCount = now;
        FLastTickCountVideo = now;
    }
    return now - FStartTickCount;
}

}  // namespace orbusta
