// Fuzz target: command blocks as the receiver reads them (a count byte, then commands in their
// byte form), the form in which the sender's commands and media-server requests arrive. Each
// command read is posted to the receiver, whose messages are run before the next input.
#include <cstddef>
#include <cstdint>

#include "platform/rtl/Streams.h"
#include "platform/vcl/Forms.h"
#include "streaming/receiver/MZkMultiThreads.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/wire/MZkStreamFuncs.h"

using namespace orbusta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static TZkCamReceiver* receiver = new TZkCamReceiver();
    static TZkMultiGetData getData(receiver);
    TMemoryStream block;
    block.Write(Data, static_cast<int64_t>(Size));
    block.SetPosition(0);
    TZkHeaderPack pack;
    getData.DecodeCmd(8, block, pack, 0);
    // The posted commands reach the (inactive) receiver and are dropped there.
    while (Application()->HandleMessage(0)) {
    }
    return 0;
}
