// Fuzz target: the receiver's file records. The bytes are a decode pipeline's buffered file
// data (chunk envelopes: name, file GUID, offsets, length, data) walked by the file decoder of
// a receiver that takes every chunk; the wire name of the first envelope also goes through
// the base-name cut.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/media/MZkTypesThreads.h"
#include "platform/rtl/Streams.h"
#include "streaming/receiver/MZkMultiThreads.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/wire/MZkStreamFuncs.h"

using namespace orbusta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    // One receiver for the whole run; only the data event is set, so nothing is posted.
    static TZkCamReceiver* receiver = [] {
        auto* r = new TZkCamReceiver();
        r->OnReceiveFileData = [](TObject*, TZkSessionKey, const std::string& Name, int64_t, int64_t, TStream* Chunk,
                                  TZkSocket, const TGUID&, const TGUID&, const TGUID&, uint16_t) {
            volatile size_t touched = Name.size();
            Chunk->SetPosition(0);
            uint8_t b = 0;
            while (Chunk->Read(&b, 1) == 1) touched = touched + b;
            (void)touched;
        };
        return r;
    }();
    static TZkMultiDecode decode(receiver);

    TZkDataItem item(16, TZkHeaderPack{});
    TZkFileDataItem sub(&item, 0);
    sub.Data.Write(Data, static_cast<int64_t>(Size));
    sub.Data.SetPosition(0);
    decode.DecodeFile(item, sub);

    TMemoryStream s;
    s.Write(Data, static_cast<int64_t>(Size));
    s.SetPosition(0);
    TZkFileInfo info;
    uint32_t count = 0;
    if (LoadFileInfo(info, s, count)) {
        const std::string base = ZkWireFileBaseName(info.FileName);
        if (base.find('/') != std::string::npos || base.find('\\') != std::string::npos || base == "..")
            __builtin_trap();
    }
    return 0;
}
