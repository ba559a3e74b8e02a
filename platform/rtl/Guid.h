// Globally unique identifiers: the 16-byte record, random creation and the braced text form.
// Plain values; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orbusta {

// D1..D3 are host-order numbers; D4 is eight bytes as they appear in the text.
struct TGUID {
    uint32_t D1;
    uint16_t D2;
    uint16_t D3;
    uint8_t D4[8];
};
static_assert(sizeof(TGUID) == 16, "TGUID is stored and exchanged as 16 bytes");

bool operator==(const TGUID& A, const TGUID& B);
inline bool operator!=(const TGUID& A, const TGUID& B) { return !(A == B); }

// A random (version 4, RFC 4122 variant) GUID from the system's random source.
TGUID CreateGUID();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hexadecimal digits.
std::string GUIDToString(const TGUID& Guid);
// Parses the braced form (digits of either case); raises EConvertError on anything else.
TGUID StringToGUID(std::string_view S);

}  // namespace orbusta
