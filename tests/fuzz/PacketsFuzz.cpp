// Fuzz target: the receiver's packet reading, with the block header and media descriptions it
// reads. The first byte picks stream or datagram reading and how many reads the rest arrives
// in; every block handed on is dropped.
#include <cstddef>
#include <cstdint>

#include "foundation/base/MZkThreadBase.h"
#include "platform/rtl/Streams.h"
#include "streaming/receiver/MZkReceiverPackets.h"
#include "streaming/receiver/MZkSocketList.h"

using namespace orbusta;

namespace {

class TDroppingTarget : public IZkPacketTarget {
public:
    TGUID PacketGUIDMy() const override { return TGUID{}; }
    bool PacketReceiverToSender() const override { return false; }
    TZkMediaTypes PacketReceiveMediaTypes() const override {
        return TZkMediaTypes{zkmtVideo, zkmtAudio, zkmtUserData, zkmtFileData, zkmtCmdData};
    }
    bool PacketDeliver(uint16_t, const TZkHeaderPack&, TMemoryStream&, const TZkInfo&, const TGUID*) override {
        return true;
    }
    void PacketWaitFileBuffer(uint16_t, const TZkHeaderPack&, const TZkInfo&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    const uint8_t pick = Data[0];
    const uint8_t* body = Data + 1;
    const size_t n = Size - 1;
    TZkSocketList list;
    TZkCriticalSection lock;
    TDroppingTarget target;
    TZkPacketReader reader(list, lock, target);
    TZkHeaderPack pack;
    uint16_t kind = 0, media = 0;
    if ((pick & 1) != 0) {
        TMemoryStream datagram;
        datagram.Write(body, static_cast<int64_t>(n));
        reader.ReadDatagramPackets(datagram, pack, kind, media);
        return 0;
    }
    const size_t reads = 1 + ((pick >> 1) & 3);
    for (size_t i = 0; i < reads; ++i) {
        const size_t from = n * i / reads, to = n * (i + 1) / reads;
        TMemoryStream s;
        s.Write(body + from, static_cast<int64_t>(to - from));
        s.SetPosition(0);
        reader.ReadStreamPackets(s, 42, pack, kind, media);
    }
    return 0;
}
