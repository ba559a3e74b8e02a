// The header pack of the streaming protocol as a record: the sender-to-receiver addressing that
// the receive-side queues in foundation key their data by. Its byte form lives with the rest of
// the protocol layout in streaming. A plain value, any thread.
#pragma once

#include <cstdint>

#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/Guid.h"

namespace orbusta {

// The header pack (60 bytes) in front of a block in a session reply; also the key under
// which receive-side queues keep data per sender.
struct TZkHeaderPack {
    TZkMarker MARKER{};
    int64_t LenPack = 0;  // length of the data block that follows
    TGUID GUIDTo{};
    TGUID GUIDFrom{};
    TGUID GUIDGroup{};
};
inline constexpr int32_t ZK_HEADER_PACK_SIZE = 60;
bool operator==(const TZkHeaderPack& A, const TZkHeaderPack& B);

}  // namespace orbusta
