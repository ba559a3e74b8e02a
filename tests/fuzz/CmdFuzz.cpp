// Fuzz target: the command loader; what it read is written back and read again.
#include <cstddef>
#include <cstdint>

#include "platform/rtl/Streams.h"
#include "streaming/wire/MZkCmd.h"

using namespace orbusta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream stream;
    stream.Write(Data, static_cast<int64_t>(Size));
    stream.SetPosition(0);
    TZkCmd cmd;
    cmd.LoadFromStream(stream);
    try {
        TMemoryStream again;
        cmd.SaveToStream(again);
        again.SetPosition(0);
        TZkCmd copy;
        copy.LoadFromStream(again);
    } catch (...) {
        // A parameter that cannot be written again is refused with an error.
    }
    return 0;
}
