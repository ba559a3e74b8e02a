/*
 * Makes, compares, prints and parses 16-byte identifiers. Creation fills the whole record with
 * random bytes and then overwrites the few bits that mark version and variant. Printing and
 * parsing share one fixed layout of 38 characters, so the parser reads each field at a fixed
 * position and reports any deviation as EConvertError. Nothing is kept between calls.
 */
#include "platform/rtl/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/rtl/SysExceptions.h"

namespace orbusta {

namespace {

// "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}"
constexpr size_t kGuidTextLength = 38;
constexpr size_t kHyphenPositions[] = {9, 14, 19, 24};

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from done until the buffer is full.
void FillRandom(void* Buffer, size_t Length) {
    auto* p = static_cast<unsigned char*>(Buffer);
    size_t done = 0;
    while (done < Length) {
        ssize_t n = ::getrandom(p + done, Length - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel random source: fall back to the library's nondeterministic one.
            std::random_device rd;
            for (; done < Length; ++done) p[done] = static_cast<unsigned char>(rd());
        }
    }
}

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

// Reads Count hex digits at Pos; false when one is not a hex digit.
bool ReadHex(std::string_view S, size_t Pos, size_t Count, uint64_t& Value) {
    // The first digit is the most significant: "1A" gives 1, then 1 * 16 + 10 = 26.
    Value = 0;
    for (size_t i = 0; i < Count; ++i) {
        int v = HexValue(S[Pos + i]);
        if (v < 0) return false;
        Value = (Value << 4) | static_cast<uint64_t>(v);
    }
    return true;
}

}  // namespace

bool operator==(const TGUID& A, const TGUID& B) {
    return A.D1 == B.D1 && A.D2 == B.D2 && A.D3 == B.D3 && std::memcmp(A.D4, B.D4, sizeof A.D4) == 0;
}

TGUID CreateGUID() {
    TGUID g{};
    FillRandom(&g, sizeof g);
    // The masks clear the fixed bits before setting them: a D3 of 0xABCD becomes 0x4BCD, and a
    // D4[0] of 0xFF becomes 0xBF.
    g.D3 = static_cast<uint16_t>((g.D3 & 0x0FFF) | 0x4000);   // version 4: random
    g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    return g;
}

std::string GUIDToString(const TGUID& Guid) {
    char buf[kGuidTextLength + 1];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(Guid.D1),
                  static_cast<unsigned>(Guid.D2), static_cast<unsigned>(Guid.D3), Guid.D4[0], Guid.D4[1], Guid.D4[2],
                  Guid.D4[3], Guid.D4[4], Guid.D4[5], Guid.D4[6], Guid.D4[7]);
    return std::string(buf, kGuidTextLength);
}

TGUID StringToGUID(std::string_view S) {
    auto fail = [&]() -> TGUID { throw EConvertError("'" + std::string(S) + "' is not a valid GUID value"); };
    // The length is tested first, which keeps front(), back() and the fixed positions below inside
    // the text.
    if (S.size() != kGuidTextLength || S.front() != '{' || S.back() != '}') return fail();
    for (size_t pos : kHyphenPositions)
        if (S[pos] != '-') return fail();
    TGUID g{};
    uint64_t v = 0;
    if (!ReadHex(S, 1, 8, v)) return fail();
    g.D1 = static_cast<uint32_t>(v);
    if (!ReadHex(S, 10, 4, v)) return fail();
    g.D2 = static_cast<uint16_t>(v);
    if (!ReadHex(S, 15, 4, v)) return fail();
    g.D3 = static_cast<uint16_t>(v);
    // The step from 22 to 25 jumps the hyphen at 24.
    const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; ++i) {
        if (!ReadHex(S, bytePos[i], 2, v)) return fail();
        g.D4[i] = static_cast<uint8_t>(v);
    }
    return g;
}

}  // namespace orbusta
