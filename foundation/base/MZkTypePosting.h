// Posting routines of the network components: debug texts (message 1034) and connection
// failures (message 1027) sent through the message system to a target object. Callable
// from any thread; the handlers run on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/MZkMessages.h"
#include "platform/rtl/Guid.h"

namespace orbusta {

inline constexpr uint32_t ZK_MSG_CONNECT_ERROR = 1027;
inline constexpr uint32_t ZK_MSG_DEBUG = 1034;

// The text of a debug message; the handler takes it with
// Message.TakePayload<TZkDebugText>(). Freed with the message when nobody takes it.
class TZkDebugText : public TMessagePayload {
public:
    explicit TZkDebugText(std::string AText) : Text(std::move(AText)) {}
    std::string Text;  // UTF-8
};

// Posts message 1034 to Target: WParam = the low 32 bits of Value (zero-extended), payload
// = a copy of Text, LParam = the address of that copy's characters (valid while the payload
// lives).
bool ZkPostMessageDebug(const void* Target, int64_t Value, const std::string& Text);
// Nothing when Target is null; else ZkPostMessageDebug with the GUID as text
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
void ZkDebug(const void* Target, int64_t Value, const TGUID& GUID);
// Nothing when Target is null; else posts message 1027 with WParam = DataType (the data-kind
// bits of the failed stream) and LParam = 0.
void ZkErrorConnectedEvent(const void* Target, uint16_t DataType);

}  // namespace orbusta
