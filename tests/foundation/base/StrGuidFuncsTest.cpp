/*
 * Checks GUID and string conversions against fixed values and, for version-4 GUIDs and malformed
 * UTF-8, against what python3 makes of the same input. Python runs a script in a child process and
 * hands back one line of text. Hex and HexUtf16 turn raw bytes into hex digits, which pass through
 * a command line unharmed and compare as text. A test that gets "?" back skips itself and does not
 * fail, so python3 is optional.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkStrFuncs.h"
#include "platform/rtl/SysExceptions.h"

using namespace orbusta;

namespace {

// Runs a python3 one-liner and returns its first output line; "?" when python3 cannot run.
std::string Python(const std::string& Script) {
    // The shell receives the script between single quotes, so scripts use double quotes for their
    // own strings. A caller can close the quote early to pass an argument after the script, as
    // long as it leaves one open for the quote added here.
    std::string cmd = "python3 -c '" + Script + "' 2>/dev/null";
    // pclose as the deleter closes the pipe and collects the child on each way out of the
    // function. A failed popen gives null, for which unique_ptr calls no deleter.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return "?";
    char buf[512] = {};
    if (std::fgets(buf, sizeof buf, p.get()) == nullptr) return "?";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string Hex(std::string_view Bytes) {
    std::string r;
    char b[3];
    // Reading the bytes as unsigned keeps values from 0x80 up positive. As a signed char, 0xC0
    // would be widened to ffffffc0 and no longer fit two digits.
    for (unsigned char c : Bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        r += b;
    }
    return r;
}

std::string HexUtf16(const std::u16string& S) {
    std::string bytes;
    for (char16_t u : S) {
        // The low byte goes first, to match the utf-16-le encoding used on the python3 side:
        // U+20AC becomes "ac20".
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return Hex(bytes);
}

// In the text form the first two bytes of the last field make up the fourth group, 0123, and the
// other six make up the fifth. The varied digits make a swapped field or byte order visible.
const TGUID kSample = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

}  // namespace

// ---------------------------------------------------------------------------------------------
// GUIDs

TEST(GUIDFuncs, TextFormAndParsing) {
    EXPECT_EQ(GUIDToStringA(kSample), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
    EXPECT_EQ(ConvertGUIDToStr(kSample), GUIDToStringA(kSample));
    EXPECT_TRUE(CompareGUID(StringToGUIDA("{01234567-89ab-cdef-0123-456789abcdef}"), kSample));
    EXPECT_TRUE(CompareGUID(ConvertGUID("{01234567-89AB-CDEF-0123-456789ABCDEF}"), kSample));
    // Empty text is a valid way to write the null GUID and raises nothing, unlike the malformed
    // texts in the next test.
    EXPECT_TRUE(IsNull(StringToGUIDA("")));
    EXPECT_TRUE(IsNull(EmptyGUID()));
    EXPECT_EQ(GUIDToStringA(EmptyGUID()), "{00000000-0000-0000-0000-000000000000}");
    // One GUID differs from null in its last byte and the other in its first, so a comparison that
    // stops early or skips a field is caught.
    TGUID lastByte{};
    lastByte.D4[7] = 1;
    EXPECT_FALSE(IsNull(lastByte));
    EXPECT_FALSE(CompareGUID(lastByte, EmptyGUID()));
    TGUID firstByte{};
    firstByte.D1 = 1;
    EXPECT_FALSE(CompareGUID(lastByte, firstByte));
}

TEST(GUIDFuncs, MalformedTextRaisesConversionError) {
    // Most entries differ from a valid text in one place. The one with '+' matters because common
    // number parsers accept a sign, so the digits have to be checked one by one.
    const char* bad[] = {
        "{01234567-89AB-CDEF-0123-456789ABCDEF",   // no closing brace
        "01234567-89AB-CDEF-0123-456789ABCDEF",    // no braces
        "{01234567-89AB-CDEF-0123-456789ABCDEG}",  // not a hex digit
        "{0123456-789AB-CDEF-0123-456789ABCDEF}",  // hyphen in the wrong place
        "{01234567_89AB-CDEF-0123-456789ABCDEF}",
        "{+1234567-89AB-CDEF-0123-456789ABCDEF}",
        "{01234567-89AB-CDEF-0123-456789ABCDEF}x",  // trailing text
        " {01234567-89AB-CDEF-0123-456789ABCDEF}",
        "{}",
        "x",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        try {
            StringToGUIDA(text);
            ADD_FAILURE() << "no exception";
        } catch (const EConvertError& e) {
            // The message must quote the rejected text, so that whoever reads the error can tell
            // which input caused it.
            EXPECT_NE(e.Message().find(text), std::string::npos) << e.Message();
        }
    }
}

TEST(GUIDFuncs, CreatedGUIDsAreRandomVersionFourAndRoundTrip) {
    std::set<std::string> seen;
    TGUID last{};
    for (int i = 0; i < 200; ++i) {
        TGUID g = CreateGUID();
        std::string text = GUIDToStringA(g);
        EXPECT_TRUE(seen.insert(text).second) << text;
        // Counting from the brace at 0, the groups start at 1, 10, 15, 20 and 25. Index 15 is thus
        // the first digit of the third group and 20 the first of the fourth.
        EXPECT_EQ(text[15], '4') << text;                           // version
        EXPECT_NE(std::strchr("89AB", text[20]), nullptr) << text;  // variant
        EXPECT_TRUE(CompareGUID(StringToGUIDA(text), g));
        last = g;
    }
    // python3's uuid reads our text as the same version-4, RFC 4122 identifier.
    std::string text = GUIDToStringA(last);
    std::string py = Python("import uuid; u=uuid.UUID(\"" + text +
                            "\"); print(u.version, u.variant == uuid.RFC_4122, \"{\"+str(u).upper()+\"}\")");
    if (py == "?") GTEST_SKIP() << "python3 is not available";
    EXPECT_EQ(py, "4 True " + text);
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(StrFuncs, SevenBitConversionsAndSmallHelpers) {
    // U+0141 loses its high byte and becomes 0x41, the letter 'A', so this conversion is lossy for
    // text beyond one byte per character.
    EXPECT_EQ(ZkUnicodeStringToAnsiString7(u"Abc\u0141"), "Abc\x41");  // low byte of each unit
    EXPECT_EQ(ZkStringToAnsiString7(u"xyz"), "xyz");
    EXPECT_EQ(ZkAnsiStringToUnicodeString7("A\xE9"), u"A\u00E9");
    EXPECT_EQ(ZkAnsiStringToString7("ok"), u"ok");
    const char chars[] = {'a', 'b', '\0', 'c', 'd'};
    // The length decides what is copied, so the zero byte inside stays part of the result. Zero
    // and negative lengths both give an empty string.
    EXPECT_EQ(ConvertToString(chars, 4), std::string("ab\0c", 4));
    EXPECT_EQ(ConvertToString(chars, 0), "");
    EXPECT_EQ(ConvertToString(chars, -3), "");
    EXPECT_EQ(ZkBoolToStr(true), "True");
    EXPECT_EQ(ZkBoolToStr(false), "False");
    EXPECT_EQ(ZkIntToStr(-5), "-5");
    EXPECT_EQ(ZkFloatToStr(0.5), "0.5");
    EXPECT_EQ(ZkFloatToStr(1e20), "1E20");
}

TEST(StrFuncs, PosIsOneBased) {
    // A result of 0 means not found, which is also the answer for an empty search text. With
    // several matches the first counts: "bc" in "abcbc" is at 2.
    const struct {
        const char* Sub;
        const char* S;
        int32_t Pos;
    } cases[] = {{"b", "abc", 2}, {"c", "abc", 3},    {"bc", "abcbc", 2}, {"x", "abc", 0},
                 {"", "abc", 0},  {"abcd", "abc", 0}, {"a", "", 0},       {"abc", "abc", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Sub) + " in " + c.S);
        EXPECT_EQ(ZkPos(c.Sub, c.S), c.Pos);
    }
}

TEST(StrFuncs, LowerCaseMapsLettersBeyondAscii) {
    // The literals are split after \x9F because a hex escape takes in all the hex digits that
    // follow, and the 'e' would become part of it.
    EXPECT_EQ(ZkLowerCase("\xC3\x80\xC3\x89\xC3\x8E ABC Stra\xC3\x9F"
                          "e \xCE\xA3\xCE\x91"),
              "\xC3\xA0\xC3\xA9\xC3\xAE abc stra\xC3\x9F"
              "e \xCF\x83\xCE\xB1");
    EXPECT_EQ(ZkLowerCase("A\xFF"
                          "B\xC3"),
              "a\xFF"
              "b\xC3");  // broken bytes are kept
}

TEST(StrFuncs, Utf8RoundTrip) {
    // The four characters take one, two, three and four bytes in UTF-8, and the last one needs a
    // surrogate pair in UTF-16.
    const std::u16string text = u"a\u00E9\u20AC\U0001F600";
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(StringToUtf8(text), utf8);
    EXPECT_EQ(ZkUtf8ToString(utf8), text);
    EXPECT_EQ(StringToUtf8(std::u16string(u"x") + char16_t(0xD800) + u"y" + char16_t(0xDC00)),
              "x\xEF\xBF\xBDy\xEF\xBF\xBD");  // unpaired surrogates
}

TEST(StrFuncs, MalformedUtf8IsReplacedAsPythonDoes) {
    // What matters is how many replacement characters come out. The truncated E2 82 becomes a
    // single U+FFFD, while C0 AF becomes two, since neither byte can begin a sequence.
    const char* inputs[] = {
        "\xC0\xAF",  // overlong
        "\xE2\x82",  // truncated
        "a\xE2\x82z",
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF0\x9F\x98",      // truncated four-byte form
        "\x80\xBF",          // lone continuation bytes
        "\xFE\xFF",
    };
    for (const char* in : inputs) {
        SCOPED_TRACE(Hex(in));
        std::string ours = HexUtf16(ZkUtf8ToString(in));
        std::string py = Python(
            "import sys; print(bytes.fromhex(sys.argv[1]).decode(\"utf-8\",\"replace\")"
            ".encode(\"utf-16-le\").hex())' '" +
            Hex(in));
        if (py == "?") GTEST_SKIP() << "python3 is not available";
        EXPECT_EQ(ours, py);
    }
}
