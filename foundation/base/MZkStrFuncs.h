// String conversions between 8-bit, UTF-16 and UTF-8 text, and small text helpers.
// Plain functions over values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orbusta {

// For 7-bit text: each UTF-16 unit's low byte.
std::string ZkUnicodeStringToAnsiString7(std::u16string_view S);
std::string ZkStringToAnsiString7(std::u16string_view S);
// For 7-bit text: each byte widened to one UTF-16 unit.
std::u16string ZkAnsiStringToUnicodeString7(std::string_view S);
std::u16string ZkAnsiStringToString7(std::string_view S);

// The first Len bytes of a character array (none for Len <= 0).
std::string ConvertToString(const char* Chars, int32_t Len);

std::string ZkIntToStr(int64_t N);
std::string ZkFloatToStr(double X);
// "True" or "False".
std::string ZkBoolToStr(bool B);
// 1-based position of the first Sub in S; 0 when absent or Sub is empty.
int32_t ZkPos(std::string_view Sub, std::string_view S);
// Lower case of a UTF-8 text by Unicode case mapping (ASCII only if the system has no UTF-8
// locale data); bytes that are not valid UTF-8 are kept as they are.
std::string ZkLowerCase(std::string_view S);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string StringToUtf8(std::u16string_view S);
// UTF-8 to UTF-16; each malformed sequence becomes U+FFFD.
std::u16string ZkUtf8ToString(std::string_view S);

}  // namespace orbusta
