#include "engines/MZkCamRecorder.h"

namespace orbusta {

// Without an encoder behind them the intakes take nothing.
void TZkCamRecorder::RecorderGetImage(TObject* /*Sender*/, TZkMBitmap* /*Frame*/,
                                      const TGUID& /*GUID*/, uint16_t /*VideoIndex*/) {}

void TZkCamRecorder::RecorderGetAudio(TObject* /*Sender*/, TMemoryStream* /*Stream*/,
                                      int32_t /*DataSize*/, const TGUID& /*GUID*/,
                                      uint16_t /*AudioIndex*/, int64_t /*StartTime*/,
                                      uint32_t /*Duration*/, int32_t /*SamplesPerSec*/,
                                      TZkBitsPerSample /*BitsPerSample*/, int32_t /*Channels*/) {}

}  // namespace orbusta
