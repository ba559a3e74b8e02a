/*
 * Checks text formatting, number conversion, text and path helpers, file calls and the environment
 * against fixed expected results. Most conversion tests walk a table and name the current row with
 * SCOPED_TRACE, so a failure tells which input caused it. Error cases catch EConvertError and
 * compare the full message, which makes its wording part of what is tested. The environment is
 * shared by the whole process, so those tests run in a fixture that puts it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/rtl/Environment.h"
#include "platform/rtl/SysExceptions.h"
#include "platform/rtl/SysUtils.h"
#include "support/TempFolder.h"

using namespace orbusta;

namespace {

// An unscoped enum, so its enumerator can be passed as an argument; "%d" then prints the number, 1
// for tcGreen.
enum TTestColour { tcRed, tcGreen };

// One row for the Format tests. The tests that expect an exception leave Expected null, because no
// text comes back.
struct FormatCase {
    const char* Fmt;
    TVarArgs Args;
    const char* Expected;
};

}  // namespace

TEST(Format, ProducesTheClassLibraryText) {
    // Width pads but never cuts, so "%3d" keeps all of -12345, while precision on integers adds
    // zeros: "%.4d" turns -42 into -0042. The argument's own size decides unsigned and hexadecimal
    // output: -1 gives 4294967295 from 32 bits and 18446744073709551615 from 64.
    const FormatCase cases[] = {
        {"%d", {42}, "42"},
        {"[%5d][%-5d]", {42, 42}, "[   42][42   ]"},
        {"%.4d", {-42}, "-0042"},
        {"%3d", {-12345}, "-12345"},
        {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
        {"%d", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
        {"%u", {int32_t{-1}}, "4294967295"},
        {"%u", {int64_t{-1}}, "18446744073709551615"},
        {"%x %X", {255, 171}, "FF AB"},
        {"%.4x", {255}, "00FF"},
        {"%x", {-1}, "FFFFFFFF"},
        {"%x", {int64_t{-2}}, "FFFFFFFFFFFFFFFE"},
        {"%d", {tcGreen}, "1"},
        {"%s and %s", {"a", std::string("b")}, "a and b"},
        {"%s", {std::string_view("view")}, "view"},
        {"%.2s", {"abc"}, "ab"},
        {"[%6s][%-6s]", {"ab", "cd"}, "[    ab][cd    ]"},
        {"%s%s", {'c', static_cast<const char*>(nullptr)}, "c"},
        {"%f", {3.14159}, "3.14"},
        {"%.3f", {2.0}, "2.000"},
        {"%.0f", {2.5}, "3"},  // ties round away from zero
        {"%.2f", {0.125}, "0.13"},
        {"%.2f", {2.675}, "2.67"},   // the double is just below 2.675
        {"%.2f", {-0.001}, "0.00"},  // no sign on a value that rounds to zero
        {"%.1f", {-1.25}, "-1.3"},
        {"%.1f", {9.96}, "10.0"},
        {"%.3f", {1234.5678}, "1234.568"},
        {"%f", {1e20}, "100000000000000000000.00"},
        {"%e", {1234.5}, "1.23450000000000E+003"},
        {"%.3e", {-0.000123456}, "-1.23E-004"},
        {"%e", {0.0}, "0.00000000000000E+000"},
        {"%.2e", {9.99e99}, "1.0E+100"},
        {"%g", {0.1}, "0.1"},
        {"%g", {1e20}, "1E20"},
        {"%g", {123456.789}, "123456.789"},
        {"%.3g", {123456.789}, "1.23E5"},
        {"%g", {0.00001}, "0.00001"},
        {"%g", {0.000001}, "1E-6"},
        {"%g", {-2.5}, "-2.5"},
        {"%n", {1234567.891}, "1,234,567.89"},
        {"%.0n", {-999.5}, "-1,000"},
        {"%n", {12.0}, "12.00"},
        {"%.1n", {123.45}, "123.5"},
        {"%p", {reinterpret_cast<const void*>(uintptr_t{0x1234})}, "0000000000001234"},
        {"100%% of %d", {3}, "100% of 3"},
        {"%1:s %0:s %s", {"a", "b"}, "b a b"},
        {"%0:-4s|%0:4s", {"x"}, "x   |   x"},
        {"%*d", {5, 42}, "   42"},
        {"%-*.*f|", {8, 1, 2.25}, "2.3     |"},
        {"%.*s", {2, "abcdef"}, "ab"},
        {"%D %S %F", {7, "x", 1.0}, "7 x 1.00"},
        {"%f %g %e", {std::nan(""), HUGE_VAL, -HUGE_VAL}, "NAN INF -INF"},
        {"no specifiers", {1}, "no specifiers"},
    };
    // For "%e" the precision counts all digits, so "%.2e" rounds 9.99e99 to 1.0E+100. An explicit
    // index also moves the running one: after "%0:s" a plain "%s" takes argument 1, giving "b a
    // b". Each star takes an argument ahead of the value, so {8, 1, 2.25} means width 8, precision
    // 1 and the value 2.25.
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.Fmt);
        EXPECT_EQ(Format(c.Fmt, c.Args), c.Expected);
    }
}

TEST(Format, RaisesOnMismatchOrMalformedSpecifier) {
    // Integers and floating-point numbers do not stand in for each other: "%f" refuses 1 and "%d"
    // refuses 1.5. The last rows hold an unknown letter and specifiers that end before their
    // letter.
    const FormatCase cases[] = {
        {"%d", {"text"}, nullptr}, {"%d", {1.5}, nullptr}, {"%f", {1}, nullptr},    {"%s", {1}, nullptr},
        {"%s", {2.0}, nullptr},    {"%p", {1}, nullptr},   {"%x", {"ff"}, nullptr}, {"%*d", {"5", 1}, nullptr},
        {"%q", {1}, nullptr},      {"50%", {}, nullptr},   {"%5", {1}, nullptr},    {"%-", {1}, nullptr},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.Fmt);
        try {
            Format(c.Fmt, c.Args);
            ADD_FAILURE() << "no exception";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), std::string("Format '") + c.Fmt + "' invalid or incompatible with argument");
        }
    }
}

TEST(Format, RaisesWhenAnArgumentIsMissing) {
    // Indexes start at 0, so "%2:s" asks for a third argument. In "%*d" the only argument is used
    // up as the width, which leaves none for the value.
    const FormatCase cases[] = {
        {"%d", {}, nullptr}, {"%d %d", {1}, nullptr}, {"%2:s", {"a", "b"}, nullptr}, {"%*d", {1}, nullptr}};
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.Fmt);
        try {
            Format(c.Fmt, c.Args);
            ADD_FAILURE() << "no exception";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), std::string("No argument for format '") + c.Fmt + "'");
        }
    }
}

TEST(FloatToStr, GivesTheShortestTextOfFifteenDigits) {
    // Fifteen digits hide binary noise: 0.1 + 0.2 is slightly above 0.3 as a double but prints as
    // 0.3. A whole number of fifteen digits is written out, while 1e15 would need sixteen and
    // switches to an exponent.
    const struct {
        double Value;
        const char* Expected;
    } cases[] = {
        {0.0, "0"},
        {100.0, "100"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {-12345.678, "-12345.678"},
        {123456789012345.0, "123456789012345"},
        {1e15, "1E15"},
        {-1.5e-7, "-1.5E-7"},
        {1.7976931348623157e308, "1.79769313486232E308"},
        {9.9999999999999999e14, "1E15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(FloatToStr(c.Value), c.Expected);
    }
    EXPECT_EQ(IntToStr(-9000000000LL), "-9000000000");
}

TEST(StrToInt, ReadsDecimalAndHexadecimalWithinRange) {
    // Hexadecimal may fill all 32 bits, so "$FFFFFFFF" is -1, although decimal stops at
    // 2147483647. Spaces are accepted in front of the number but not behind it.
    const struct {
        const char* Text;
        int32_t Value;
    } good[] = {{"42", 42},
                {"  -17", -17},
                {"+5", 5},
                {"$FF", 255},
                {"0x10", 16},
                {"-$10", -16},
                {"$FFFFFFFF", -1},
                {"2147483647", 2147483647},
                {"-2147483648", INT32_MIN}};
    for (const auto& c : good) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(StrToInt(c.Text), c.Value);
        // 99 is not the value of any row, so falling back to the default would be noticed.
        EXPECT_EQ(StrToIntDef(c.Text, 99), c.Value);
    }
    for (const char* bad : {"", " ", "12a", "1 ", "--1", "0x", "$", "2147483648", "-2147483649", "$100000000"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(StrToIntDef(bad, 99), 99);
        try {
            StrToInt(bad);
            ADD_FAILURE() << "no exception";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), std::string("'") + bad + "' is not a valid integer value");
        }
    }
}

TEST(TextHelpers, CaseTrimAndPaths) {
    EXPECT_EQ(LowerCase("AbC-\xC3\x89"), "abc-\xC3\x89");  // ASCII only
    EXPECT_EQ(UpperCase("aBc1"), "ABC1");
    EXPECT_EQ(Trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(Trim("  "), "");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp"), "/tmp/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp/"), "/tmp/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/tmp/"), "/tmp");
    // The folder part keeps its final delimiter, so path and name joined give the original text
    // again.
    EXPECT_EQ(ExtractFilePath("/a/b/c.txt"), "/a/b/");
    EXPECT_EQ(ExtractFileName("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(ExtractFilePath("c.txt"), "");
    EXPECT_EQ(ExtractFileName("c.txt"), "c.txt");
}

TEST(Files, ExistsAndDelete) {
    test::TTempFolder folder("orbusta-sysutils-");
    const std::string& dir = folder.Path();
    std::string file = dir + "/f.txt";
    EXPECT_FALSE(FileExists(file));
    // Deleting a file that does not exist reports false and does not raise.
    EXPECT_FALSE(DeleteFile(file));
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(FileExists(dir));  // a folder is not a file
    EXPECT_TRUE(DeleteFile(file));
    EXPECT_FALSE(FileExists(file));
}

// Saves TMPDIR before each test and restores it afterwards, so a test may change it freely without
// affecting later ones in the same process.
class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept apart from the value because an unset variable also reads as "". Without the flag
        // TearDown would turn an unset TMPDIR into an empty one.
        FHadTmpDir = HasEnvironmentVariable("TMPDIR");
        FTmpDir = GetEnvironmentVariable("TMPDIR");
    }
    void TearDown() override {
        if (FHadTmpDir) SetEnvironmentVariable("TMPDIR", FTmpDir);
        else UnsetEnvironmentVariable("TMPDIR");
        UnsetEnvironmentVariable("ORBUSTA_ENV_TEST");
    }
    bool FHadTmpDir = false;
    std::string FTmpDir;
};

TEST_F(EnvironmentTest, SetGetAndUnset) {
    EXPECT_TRUE(SetEnvironmentVariable("ORBUSTA_ENV_TEST", "a b=c"));
    EXPECT_EQ(GetEnvironmentVariable("ORBUSTA_ENV_TEST"), "a b=c");
    // An empty value still counts as set; only Unset makes the variable disappear.
    EXPECT_TRUE(SetEnvironmentVariable("ORBUSTA_ENV_TEST", ""));
    EXPECT_TRUE(HasEnvironmentVariable("ORBUSTA_ENV_TEST"));
    EXPECT_TRUE(UnsetEnvironmentVariable("ORBUSTA_ENV_TEST"));
    EXPECT_FALSE(HasEnvironmentVariable("ORBUSTA_ENV_TEST"));
    EXPECT_EQ(GetEnvironmentVariable("ORBUSTA_ENV_TEST"), "");
    // A name cannot contain "=", since that character separates name and value in the environment,
    // and it cannot be empty.
    EXPECT_FALSE(SetEnvironmentVariable("BAD=NAME", "x"));
    EXPECT_FALSE(SetEnvironmentVariable("", "x"));
}

TEST_F(EnvironmentTest, TempFolderFollowsTmpDirWithTrailingDelimiter) {
    // Unset and empty both fall back to /tmp/, and a delimiter is added only where there is none
    // yet.
    const struct {
        const char* TmpDir;  // nullptr: unset
        const char* Expected;
    } cases[] = {{"/var/tmp", "/var/tmp/"}, {"/some/dir/", "/some/dir/"}, {"", "/tmp/"}, {nullptr, "/tmp/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        if (c.TmpDir != nullptr) SetEnvironmentVariable("TMPDIR", c.TmpDir);
        else UnsetEnvironmentVariable("TMPDIR");
        EXPECT_EQ(GetTempFolder(), c.Expected);
    }
}

TEST_F(EnvironmentTest, ConcurrentWritersAndReadersSeeWholeValues) {
    constexpr int kRounds = 2000;
    // The two values differ in letter and in length, so a cut or mixed reading equals neither of
    // them.
    const std::string a(64, 'a'), b(200, 'b');
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) SetEnvironmentVariable("ORBUSTA_ENV_TEST", i % 2 ? a : b);
    });
    int torn = 0;
    for (int i = 0; i < kRounds; ++i) {
        std::string v = GetEnvironmentVariable("ORBUSTA_ENV_TEST");
        // An empty reading is allowed, because the reader may get there before the first write.
        if (!v.empty() && v != a && v != b) ++torn;
    }
    // The thread uses a and b by reference and sets the variable that TearDown removes, so it must
    // end before the test does.
    writer.join();
    EXPECT_EQ(torn, 0);
}
