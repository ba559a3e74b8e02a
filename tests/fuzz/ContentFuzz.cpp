// Fuzz target: the receiver's content decoding. The first byte picks what the rest is read as
// (a video sub-item of any encoding: whole-frame or changed-area records; or audio records)
// and two decoder switches; the decoders run as the decode stage runs them, twice, the second
// time on what the first left.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/media/MZkTypesThreads.h"
#include "platform/rtl/Streams.h"
#include "streaming/receiver/MZkMultiThreads.h"
#include "streaming/receiver/MZkReceiver.h"

using namespace orbusta;

namespace {

struct TStages {
    TZkCamReceiver Receiver;
    std::unique_ptr<TZkMultiGetData> Stage;
    TStages() {
        // A frame consumer, so that frames are decoded.
        Receiver.SetOnGetImage([](TObject*, TZkMBitmap*, int32_t, const TGUID&, const TGUID&, uint16_t) {});
        Stage = std::make_unique<TZkMultiGetData>(&Receiver);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static TStages stages;
    if (Size < 1) return 0;
    const uint8_t pick = Data[0];
    const uint8_t* body = Data + 1;
    const int64_t n = static_cast<int64_t>(Size - 1);
    TZkMultiDecode& decoder = stages.Stage->Decoder();
    decoder.SetIgnoreCorruptedFrames((pick & 0x40) != 0);
    decoder.SetJpegIntegrity((pick & 0x80) != 0 ? zkjiFull : zkjiNone);
    TZkHeaderPack pack;
    pack.GUIDFrom.D1 = 0xF022;
    const int kind = pick & 0x0F;
    if (kind <= 9) {
        TZkDataItem item(1 | (7 << 8), pack);
        auto* sub = static_cast<TZkVideoDataItem*>(item.GetDataByMediaIndex(0, true));
        sub->VideoInfo.Encoding = static_cast<TZkEncodingType>(kind);
        sub->Data.Write(body, n);
        decoder.DecodeVideo(item, *sub);
        decoder.DecodeVideo(item, *sub);
    } else {
        TMemoryStream audio;
        audio.Write(body, n);
        stages.Stage->DecodeAudio(2 | (7 << 8), audio, pack, 0, TZkAudioInfo{8000, zkbps16, 1});
    }
    return 0;
}
