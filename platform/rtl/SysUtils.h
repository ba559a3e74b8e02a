// Text formatting and the small string, number and file helpers of the runtime library.
// Plain functions over values; TVarRec owns a copy of the text it was given. Every function
// may be called from any thread; formatting always uses the C locale ('.' decimal separator).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orbusta {

// One argument of Format: an integer, a character, a floating-point number, a text or a
// pointer. Built implicitly from the argument, so that callers write Format("%d", {n}).
struct TVarRec {
    enum TKind : uint8_t { vtInteger, vtUnsigned, vtChar, vtExtended, vtString, vtPointer };

    template <std::integral T>
    TVarRec(T Value) {  // NOLINT(google-explicit-constructor): implicit by design
        if constexpr (std::is_same_v<T, char>) {
            Kind = vtChar;
            Char = Value;
        } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(uint64_t)) {
            Kind = vtUnsigned;
            Unsigned = static_cast<uint64_t>(Value);
            Wide = true;
        } else {
            Kind = vtInteger;
            Integer = static_cast<int64_t>(Value);
            Wide = sizeof(T) > sizeof(int32_t);
        }
    }
    template <class T>
    requires std::is_enum_v<T> TVarRec(T Value) : TVarRec(static_cast<std::underlying_type_t<T>>(Value)) {}
    TVarRec(double Value) : Kind(vtExtended), Extended(Value) {}
    TVarRec(const char* Value) : Kind(vtString), String(Value != nullptr ? Value : "") {}
    TVarRec(std::string_view Value) : Kind(vtString), String(Value) {}
    TVarRec(const std::string& Value) : Kind(vtString), String(Value) {}
    TVarRec(const void* Value) : Kind(vtPointer), Pointer(Value) {}

    TKind Kind;
    // Whether an integer came from a 64-bit type: %u and %x of a negative narrow value
    // show its 32-bit two's complement, as the class library does.
    bool Wide = false;
    int64_t Integer = 0;
    uint64_t Unsigned = 0;
    char Char = 0;
    double Extended = 0.0;
    std::string String;
    const void* Pointer = nullptr;
};

using TVarArgs = std::vector<TVarRec>;

// The class library's Format: specifiers "%" [index ":"] ["-"] [width] ["." precision] type,
// where index, width and precision may be '*' (taken from the next argument) and type is one
// of d u x (integers; precision = minimum digits), e f g n (floating point; e and g count
// significant digits, default 15; f and n count decimals, default 2), s (text or character;
// precision = maximum length), p (pointer) or %% for a percent sign. Type letters may be upper
// case; x and p print upper-case digits. An integer given for a floating-point specifier (or
// the other way round) is a mismatch. Raises EConvertError on a mismatch or malformed
// specifier, and when an argument is missing.
std::string Format(std::string_view Fmt, const TVarArgs& Args);

std::string IntToStr(int64_t Value);
// Shortest text with at most 15 significant digits: "0.1", "1E20", "1.5E-7", "NAN", "INF".
std::string FloatToStr(double Value);
// Decimal text (leading blanks allowed, optional sign) or hexadecimal with '$' or "0x";
// raises EConvertError "'text' is not a valid integer value" otherwise or when out of range.
int32_t StrToInt(std::string_view S);
int32_t StrToIntDef(std::string_view S, int32_t Default);

// ASCII case mapping; other bytes are left alone.
std::string LowerCase(std::string_view S);
std::string UpperCase(std::string_view S);
// Removes blanks and control characters (bytes up to ' ') from both ends.
std::string Trim(std::string_view S);

// Path helpers for '/' separated paths.
std::string IncludeTrailingPathDelimiter(std::string_view Path);
std::string ExcludeTrailingPathDelimiter(std::string_view Path);
// Everything up to and including the last '/'; "" when there is none.
std::string ExtractFilePath(std::string_view FileName);
// Everything after the last '/'.
std::string ExtractFileName(std::string_view FileName);
// True when FileName names an existing file that is not a directory.
bool FileExists(const std::string& FileName);
// Removes a file; false when it could not be removed.
bool DeleteFile(const std::string& FileName);

}  // namespace orbusta
