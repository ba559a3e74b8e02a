/*
 * Wraps texts, GUIDs and failure codes into messages handed to the global ZkMessages, with nothing
 * posted while that pointer is null.
 */
#include "foundation/base/MZkTypePosting.h"

#include <memory>

namespace orbusta {

bool ZkPostMessageDebug(const void* Target, int64_t Value, const std::string& Text) {
    if (ZkMessages == nullptr) return false;
    auto payload = std::make_unique<TZkDebugText>(Text);
    // The address is taken before the payload is moved away, and it stays right because moving the
    // unique_ptr leaves the object itself in place.
    auto textAddress = reinterpret_cast<intptr_t>(payload->Text.c_str());
    auto low = static_cast<intptr_t>(static_cast<uint32_t>(static_cast<uint64_t>(Value) & 0xFFFFFFFFu));
    return ZkMessages->PostMessage2(Target, ZK_MSG_DEBUG, low, textAddress, std::move(payload));
}

void ZkDebug(const void* Target, int64_t Value, const TGUID& GUID) {
    if (Target == nullptr) return;
    ZkPostMessageDebug(Target, Value, GUIDToString(GUID));
}

void ZkErrorConnectedEvent(const void* Target, uint16_t DataType) {
    if (Target == nullptr || ZkMessages == nullptr) return;
    ZkMessages->PostMessage2(Target, ZK_MSG_CONNECT_ERROR, static_cast<intptr_t>(DataType), 0);
}

}  // namespace orbusta
