/*
 * Converts text between byte strings, UTF-16 and UTF-8, and adds small formatting, search and
 * lower-casing helpers. The UTF-8 work meets at the code point: DecodeUtf8 turns bytes into one
 * and AppendUtf8 turns one back into bytes, and the public functions loop over these two.
 * Malformed input never stops a conversion: StringToUtf8 and ZkUtf8ToString put a replacement
 * character in its place, while ZkLowerCase copies the bytes through. The one piece of shared
 * state is the locale handle, made at first use.
 */
#include "foundation/base/MZkStrFuncs.h"

#include <locale.h>
#include <clocale>
#include <cwctype>
#include <memory>

#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at I. On a malformed sequence it returns false and moves I past
// the longest prefix that could have begun a valid sequence (at least one byte), so that each
// malformed piece is replaced once.
bool DecodeUtf8(std::string_view S, size_t& I, char32_t& Cp) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
    // the range tests below.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(S[k]); };
    unsigned char b0 = byte(I);
    if (b0 < 0x80) {
        Cp = b0;
        ++I;
        return true;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        Cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        Cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        Cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 to 0xFF can't start a sequence, so each is
        // consumed alone.
        ++I;
        return false;
    }
    size_t k = I + 1;
    for (size_t n = 0; n < need; ++n, ++k) {
        if (k >= S.size() || byte(k) < lo || byte(k) > hi) {
            I = k;
            return false;
        }
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        Cp = (Cp << 6) | (byte(k) & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    I = k;
    return true;
}

// Picks the shortest form for the value, for example C3 A9 for 0xE9. The value is not checked, so
// callers have to replace surrogates first.
void AppendUtf8(std::string& Out, char32_t Cp) {
    if (Cp < 0x80) {
        Out += static_cast<char>(Cp);
    } else if (Cp < 0x800) {
        Out += static_cast<char>(0xC0 | (Cp >> 6));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    } else if (Cp < 0x10000) {
        Out += static_cast<char>(0xE0 | (Cp >> 12));
        Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | (Cp >> 18));
        Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
        Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    }
}

struct TLocaleFree {
    void operator()(locale_t L) const {
        if (L != static_cast<locale_t>(nullptr)) ::freelocale(L);
    }
};

// The UTF-8 character classes of the C library, independent of the process locale.
locale_t Utf8Locale() {
    // Initialised once, even with several threads calling. If newlocale fails, the null handle is
    // kept for the whole run and ZkLowerCase falls back to ASCII.
    static std::unique_ptr<std::remove_pointer_t<locale_t>, TLocaleFree> loc(
        ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)));
    return loc.get();
}

}  // namespace

std::string ZkUnicodeStringToAnsiString7(std::u16string_view S) {
    std::string r(S.size(), '\0');
    // Units above 0xFF lose their high byte: U+0141 comes out as 0x41, 'A'.
    for (size_t i = 0; i < S.size(); ++i) r[i] = static_cast<char>(S[i] & 0xFF);
    return r;
}

std::string ZkStringToAnsiString7(std::u16string_view S) { return ZkUnicodeStringToAnsiString7(S); }

std::u16string ZkAnsiStringToUnicodeString7(std::string_view S) {
    std::u16string r(S.size(), u'\0');
    // Going through unsigned char stops sign extension, which could turn byte 0xE9 into 0xFFE9.
    for (size_t i = 0; i < S.size(); ++i) r[i] = static_cast<char16_t>(static_cast<unsigned char>(S[i]));
    return r;
}

std::u16string ZkAnsiStringToString7(std::string_view S) { return ZkAnsiStringToUnicodeString7(S); }

std::string ConvertToString(const char* Chars, int32_t Len) {
    // Tested before the cast, since a negative length would become a huge size_t.
    if (Chars == nullptr || Len <= 0) return {};
    return std::string(Chars, static_cast<size_t>(Len));
}

std::string ZkIntToStr(int64_t N) { return IntToStr(N); }
std::string ZkFloatToStr(double X) { return FloatToStr(X); }
std::string ZkBoolToStr(bool B) { return B ? "True" : "False"; }

int32_t ZkPos(std::string_view Sub, std::string_view S) {
    // find would report an empty Sub at offset 0, which would come out as position 1.
    if (Sub.empty()) return 0;
    size_t p = Sub.size() == 1 ? S.find(Sub[0]) : S.find(Sub);
    // Counts bytes, not characters: "lo" in "hello" is found at offset 3 and returned as 4.
    return p == std::string_view::npos ? 0 : static_cast<int32_t>(p + 1);
}

std::string ZkLowerCase(std::string_view S) {
    locale_t loc = Utf8Locale();
    std::string r;
    r.reserve(S.size());
    size_t i = 0;
    while (i < S.size()) {
        size_t start = i;
        char32_t cp = 0;
        if (!DecodeUtf8(S, i, cp)) {
            r.append(S.substr(start, i - start));
            continue;
        }
        if (cp < 0x80) {
            r += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
        } else if (loc != static_cast<locale_t>(nullptr)) {
            // The mapped letter may need a different number of bytes, so the result is appended to
            // rather than changed in place.
            AppendUtf8(r, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)));
        } else {
            r.append(S.substr(start, i - start));
        }
    }
    return r;
}

std::string StringToUtf8(std::u16string_view S) {
    std::string r;
    r.reserve(S.size());
    for (size_t i = 0; i < S.size(); ++i) {
        char32_t u = S[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step of i skips the
            // low half.
            u = 0x10000 + ((u - 0xD800) << 10) + (S[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = kReplacement;
        }
        AppendUtf8(r, u);
    }
    return r;
}

std::u16string ZkUtf8ToString(std::string_view S) {
    std::u16string r;
    r.reserve(S.size());
    size_t i = 0;
    while (i < S.size()) {
        char32_t cp = 0;
        // DecodeUtf8 moves i on even when it fails, so the loop ends on any input.
        if (!DecodeUtf8(S, i, cp)) cp = kReplacement;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            r += static_cast<char16_t>(0xD800 + (cp >> 10));
            r += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            r += static_cast<char16_t>(cp);
        }
    }
    return r;
}

}  // namespace orbusta
