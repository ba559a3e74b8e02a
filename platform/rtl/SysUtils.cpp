/*
 * Turns numbers, text and pointers into strings and back, with a few ASCII, path and file helpers
 * at the end. Format hands its work to a formatter that walks the format string once, taking
 * arguments in order through a cursor that an explicit index can move. Floating-point output goes
 * through a decimal digit string: the value is first decomposed, then rounded on its digits, then
 * laid out as exponent, general or fixed text. The text-to-integer functions share one parser and
 * differ only in how they report failure.
 */
#include "platform/rtl/SysUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/rtl/SysExceptions.h"

namespace orbusta {

namespace {

// Default precisions of the floating-point specifiers: significant digits for e and g,
// decimals for f and n.
constexpr int kDefaultSignificantDigits = 15;
constexpr int kDefaultDecimals = 2;
// Beyond this the C library's own conversion is no longer meaningful for a double.
constexpr int kMaxPrecision = 350;

[[noreturn]] void InvalidFormat(std::string_view Fmt) {
    throw EConvertError("Format '" + std::string(Fmt) + "' invalid or incompatible with argument");
}

[[noreturn]] void ArgumentMissing(std::string_view Fmt) {
    throw EConvertError("No argument for format '" + std::string(Fmt) + "'");
}

std::string Repeat(char C, size_t N) { return std::string(N, C); }

// Digits of an unsigned number in base 10 or 16 (upper case).
std::string UnsignedDigits(uint64_t Value, int Base) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, Value, Base);
    std::string s(buf, res.ptr);
    if (Base == 16)
        for (char& c : s)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The sign of a NaN is dropped. The three floating-point layouts call this first, because "nan" or
// "inf" has no exponent for Decompose to read.
std::string NonFinite(double Value) {
    if (std::isnan(Value)) return "NAN";
    return Value < 0 ? "-INF" : "INF";
}

// A finite double as decimal digits: Value = 0 or d.ddd * 10^Exponent with Digits = "dddd".
struct TDecimal {
    bool Negative = false;
    // The decimal point stands after the first digit, so 1234.5 is held as "12345..." with
    // Exponent 3, and 0.05 as "5..." with Exponent -2.
    std::string Digits;  // empty for zero
    int Exponent = 0;
};

// The value to kDecimalDigits significant digits, the precision the class library's
// conversion works with before it rounds to what the specifier asks.
constexpr int kDecimalDigits = 18;

// Lets snprintf do the binary to decimal conversion and takes its "d.ddde+xx" text apart. The
// value must be finite. Because 18 digits are kept, later rounding sees what the double really
// holds: 2.675 arrives as 2.67499999999999982 and gives 2.67 at two decimals.
TDecimal Decompose(double Value) {
    TDecimal d;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", kDecimalDigits - 1, Value);
    std::string s(buf);
    d.Negative = s[0] == '-';
    if (d.Negative) s.erase(0, 1);
    size_t e = s.find('e');
    d.Exponent = std::stoi(s.substr(e + 1));
    for (size_t i = 0; i < e; ++i)
        if (s[i] != '.') d.Digits += s[i];
    // Zero gets one form, no digits and exponent 0, which is what the rounding and layout code
    // test for.
    if (d.Digits.find_first_not_of('0') == std::string::npos) {
        d.Digits.clear();
        d.Exponent = 0;
    }
    return d;
}

// Keeps Keep significant digits, rounding half away from zero as the class library does
// (so 2.5 becomes 3 and 0.125 at two decimals 0.13).
void RoundTo(TDecimal& D, int Keep) {
    if (D.Digits.empty()) return;
    // The rounding place lies more than one position left of the first digit, so the value is less
    // than a tenth of the last place and can only become zero. 0.0004 at two decimals arrives here
    // with Keep -1.
    if (Keep < 0) {
        D.Digits.clear();
        D.Exponent = 0;
        return;
    }
    size_t keep = static_cast<size_t>(Keep);
    if (keep >= D.Digits.size()) {
        D.Digits.append(keep - D.Digits.size(), '0');
        return;
    }
    // Only the first dropped digit decides, and the sign plays no part, which makes halves go away
    // from zero. With Keep 0 this is the leading digit itself: 0.6 at no decimals becomes 1, 0.4
    // becomes 0.
    bool up = D.Digits[keep] >= '5';
    D.Digits.resize(keep);
    if (up) {
        size_t i = keep;
        while (i > 0 && D.Digits[i - 1] == '9') D.Digits[--i] = '0';
        if (i > 0) {
            ++D.Digits[i - 1];
        } else {
            // The carry ran through every kept digit, so the value grows by one power of ten while
            // the digit count stays the same: "996" kept to 2 goes "99", "00", "100", "10", with
            // Exponent one higher. With Keep 0 there is no digit to drop again, hence the separate
            // "1".
            D.Digits.insert(D.Digits.begin(), '1');
            D.Digits.pop_back();
            if (keep == 0) D.Digits = "1";
            ++D.Exponent;
        }
    }
    if (D.Digits.find_first_not_of('0') == std::string::npos) {
        D.Digits.clear();
        D.Exponent = 0;
    }
}

// The digit at decimal position Pos (0 = units, 1 = tenths, -1 = tens, ...).
char DigitAt(const TDecimal& D, int Pos) {
    // Positions outside the stored digits read as '0'. That supplies both the leading zeros of
    // 0.05 and the trailing zeros of numbers longer than the digit string.
    int index = D.Exponent + Pos;
    if (index < 0 || index >= static_cast<int>(D.Digits.size())) return '0';
    return D.Digits[static_cast<size_t>(index)];
}

// A value that was rounded to zero loses its minus sign, so -0.004 at two decimals prints as
// "0.00".
std::string Sign(const TDecimal& D) { return D.Negative && !D.Digits.empty() ? "-" : ""; }

// The class library's exponent form: d.ddd...E+ddd with Digits significant digits and at
// least three exponent digits.
std::string FormatExponent(double Value, int Digits) {
    if (!std::isfinite(Value)) return NonFinite(Value);
    TDecimal d = Decompose(Value);
    RoundTo(d, Digits);
    // Zero has no digits, so it is filled up here to keep the requested width: three digits give
    // "0.00E+000". For 1234.5 with four digits the result is "1.235E+003".
    std::string mant = d.Digits.empty() ? std::string(static_cast<size_t>(Digits), '0') : d.Digits;
    std::string out = Sign(d) + mant.substr(0, 1);
    if (mant.size() > 1) out += "." + mant.substr(1);
    int exp = d.Exponent;
    std::string expDigits = std::to_string(exp < 0 ? -exp : exp);
    if (expDigits.size() < 3) expDigits = Repeat('0', 3 - expDigits.size()) + expDigits;
    out += (exp < 0 ? "E-" : "E+") + expDigits;
    return out;
}

// The class library's general form: at most Digits significant digits, trailing zeros
// dropped; fixed notation when the integer part has at most Digits digits and the value is at
// least 0.00001, otherwise d.dddE[-]x with the shortest exponent.
std::string FormatGeneral(double Value, int Digits) {
    if (!std::isfinite(Value)) return NonFinite(Value);
    TDecimal d = Decompose(Value);
    RoundTo(d, Digits);
    if (d.Digits.empty()) return "0";
    std::string mant = d.Digits;
    while (mant.size() > 1 && mant.back() == '0') mant.pop_back();
    // The exponent is read after rounding, since a carry can change the notation:
    // 999999999999999.9 at 15 digits rounds up to exponent 15 and prints as "1E15".
    int exp = d.Exponent;
    std::string out = Sign(d);
    if (exp >= -5 && exp < Digits) {
        if (exp < 0) {
            // A negative exponent needs one zero fewer than its size after the point: 0.00001 has
            // exponent -5 and gets four zeros before its "1".
            out += "0." + Repeat('0', static_cast<size_t>(-exp - 1)) + mant;
        } else {
            size_t intLen = static_cast<size_t>(exp) + 1;
            // Puts back the integer zeros that were stripped above: 1200 has mantissa "12" and an
            // integer length of 4, so two zeros follow.
            if (mant.size() <= intLen) out += mant + Repeat('0', intLen - mant.size());
            else out += mant.substr(0, intLen) + "." + mant.substr(intLen);
        }
    } else {
        out += mant.substr(0, 1);
        if (mant.size() > 1) out += "." + mant.substr(1);
        out += "E" + std::to_string(exp);
    }
    return out;
}

// Fixed notation with Decimals decimals; Thousands groups the integer part with ','.
std::string FormatFixed(double Value, int Decimals, bool Thousands) {
    if (!std::isfinite(Value)) return NonFinite(Value);
    TDecimal d = Decompose(Value);
    // Converts decimals into significant digits: 1234.567 has exponent 3, so two decimals mean
    // keeping 3 + 1 + 2 = 6 digits. For small values the sum can be zero or negative, which
    // RoundTo handles.
    RoundTo(d, d.Digits.empty() ? 0 : d.Exponent + 1 + Decimals);
    std::string integer;
    // Taken after rounding so that a carry gains its extra place, as when 999.5 becomes 1000. At
    // least the units digit is printed.
    int top = d.Digits.empty() ? 0 : std::max(d.Exponent, 0);
    for (int pos = -top; pos <= 0; ++pos) {
        integer += DigitAt(d, pos);
        // The position counts the digits still to come before the point, so a comma follows
        // whenever that is a multiple of three: 1234567 gets one at positions -6 and -3.
        if (Thousands && pos < 0 && (-pos) % 3 == 0) integer += ',';
    }
    std::string out = Sign(d) + integer;
    if (Decimals > 0) {
        out += '.';
        for (int pos = 1; pos <= Decimals; ++pos) out += DigitAt(d, pos);
    }
    return out;
}

// Holds a view of the format and a reference to the arguments, so both must outlive it. Run copies
// plain text and calls Specifier at each percent sign; Specifier reads the fields in order, draws
// on Next for '*' and the value, and pads what Convert returns. Arguments left over at the end are
// ignored.
class TFormatter {
public:
    TFormatter(std::string_view Fmt, const TVarArgs& Args) : FFmt(Fmt), FArgs(Args) {}

    std::string Run() {
        std::string out;
        size_t i = 0;
        while (i < FFmt.size()) {
            char c = FFmt[i];
            if (c != '%') {
                out += c;
                ++i;
                continue;
            }
            ++i;
            if (i >= FFmt.size()) InvalidFormat(FFmt);
            if (FFmt[i] == '%') {
                out += '%';
                ++i;
                continue;
            }
            // Specifier moves the index past everything it has read, so the loop goes on with the
            // character after the type letter.
            out += Specifier(i);
        }
        return out;
    }

private:
    const TVarRec& Next() {
        if (FNext >= FArgs.size()) ArgumentMissing(FFmt);
        return FArgs[FNext++];
    }

    // A number in the specifier or '*' for the next argument (an integer); -1 when absent.
    int Number(size_t& I) {
        if (I < FFmt.size() && FFmt[I] == '*') {
            ++I;
            const TVarRec& a = Next();
            // The kind must be vtInteger, so a 64-bit unsigned argument is rejected for '*' even
            // when its value is small.
            if (a.Kind != TVarRec::vtInteger || a.Integer < INT32_MIN || a.Integer > INT32_MAX) InvalidFormat(FFmt);
            return static_cast<int>(a.Integer);
        }
        if (I >= FFmt.size() || FFmt[I] < '0' || FFmt[I] > '9') return -1;
        int64_t n = 0;
        while (I < FFmt.size() && FFmt[I] >= '0' && FFmt[I] <= '9') {
            n = n * 10 + (FFmt[I] - '0');
            // Checked at each digit, so the 64-bit sum cannot overflow however long the digit run
            // is.
            if (n > INT32_MAX) InvalidFormat(FFmt);
            ++I;
        }
        return static_cast<int>(n);
    }

    // The first number may be an index or a width, and only a following ':' tells which. A '-' is
    // accepted after the index, not before it.
    std::string Specifier(size_t& I) {
        int width = Number(I);
        if (I < FFmt.size() && FFmt[I] == ':') {
            // What was read is the argument index; the width may follow.
            ++I;
            if (width < 0) width = 0;
            // Moves the cursor for later specifiers too: "%1:s %s" prints the second and then the
            // third argument. An index past the end raises its error at the next fetch.
            FNext = static_cast<size_t>(width);
            width = -1;
            if (I < FFmt.size() && FFmt[I] == '-') {
                FLeft = true;
                ++I;
            } else {
                FLeft = false;
            }
            width = Number(I);
        } else if (width < 0 && I < FFmt.size() && FFmt[I] == '-') {
            FLeft = true;
            ++I;
            width = Number(I);
        } else {
            // The flag is a member, so each of the branches sets it; otherwise a '-' would carry
            // over to the next specifier.
            FLeft = false;
        }
        int prec = -1;
        if (I < FFmt.size() && FFmt[I] == '.') {
            ++I;
            prec = Number(I);
            // A '.' without a number counts as precision 0, unlike no '.' at all, which stays -1
            // and selects the default. "%.s" therefore prints nothing.
            if (prec < 0) prec = 0;
        }
        if (I >= FFmt.size()) InvalidFormat(FFmt);
        char type = FFmt[I++];
        if (type >= 'A' && type <= 'Z') type = static_cast<char>(type - 'A' + 'a');
        // The value is fetched last, after the arguments used for '*': "%*d" takes the width first
        // and then the number.
        const TVarRec& a = Next();
        std::string body = Convert(type, prec, a);
        if (width > 0 && body.size() < static_cast<size_t>(width)) {
            std::string pad = Repeat(' ', static_cast<size_t>(width) - body.size());
            body = FLeft ? body + pad : pad + body;
        }
        return body;
    }

    static bool IsInteger(const TVarRec& A) { return A.Kind == TVarRec::vtInteger || A.Kind == TVarRec::vtUnsigned; }

    // Chooses the text form by type letter and raises an error when the argument's kind does not
    // fit. Prec is -1 when none was given; width is left to the caller.
    std::string Convert(char Type, int Prec, const TVarRec& A) {
        switch (Type) {
            case 'd':
            case 'u':
            case 'x': {
                if (!IsInteger(A)) InvalidFormat(FFmt);
                bool negative = false;
                uint64_t magnitude = 0;
                if (A.Kind == TVarRec::vtUnsigned) {
                    magnitude = A.Unsigned;
                } else if (Type == 'd' || A.Integer >= 0) {
                    negative = A.Integer < 0;
                    // Negating in unsigned arithmetic also works for the smallest int64_t, whose
                    // magnitude has no signed counterpart.
                    magnitude = negative ? 0 - static_cast<uint64_t>(A.Integer) : static_cast<uint64_t>(A.Integer);
                } else {
                    // u and x show a negative value as its two's complement of the source width.
                    magnitude = A.Wide ? static_cast<uint64_t>(A.Integer)
                                       : static_cast<uint32_t>(static_cast<int32_t>(A.Integer));
                }
                std::string digits = UnsignedDigits(magnitude, Type == 'x' ? 16 : 10);
                // The zeros go in before the sign, which does not count as a digit: -5 with "%.3d"
                // gives "-005".
                if (Prec > 0 && digits.size() < static_cast<size_t>(Prec))
                    digits = Repeat('0', static_cast<size_t>(Prec) - digits.size()) + digits;
                return negative ? "-" + digits : digits;
            }
            case 'e':
            case 'f':
            case 'g':
            case 'n': {
                if (A.Kind != TVarRec::vtExtended) InvalidFormat(FFmt);
                if (Prec > kMaxPrecision) Prec = kMaxPrecision;
                if (Type == 'e' || Type == 'g') {
                    int digits = Prec < 0 ? kDefaultSignificantDigits : (Prec == 0 ? 1 : Prec);
                    return Type == 'e' ? FormatExponent(A.Extended, digits) : FormatGeneral(A.Extended, digits);
                }
                return FormatFixed(A.Extended, Prec < 0 ? kDefaultDecimals : Prec, Type == 'n');
            }
            case 's': {
                std::string s;
                if (A.Kind == TVarRec::vtString) s = A.String;
                else if (A.Kind == TVarRec::vtChar) s = std::string(1, A.Char);
                else InvalidFormat(FFmt);
                // Precision counts bytes and only shortens; shorter text is left as it is.
                if (Prec >= 0 && s.size() > static_cast<size_t>(Prec)) s.resize(static_cast<size_t>(Prec));
                return s;
            }
            case 'p': {
                if (A.Kind != TVarRec::vtPointer) InvalidFormat(FFmt);
                std::string digits = UnsignedDigits(reinterpret_cast<uintptr_t>(A.Pointer), 16);
                // Pads to two digits for each byte of a pointer, so a null pointer prints as a
                // full row of zeros.
                return Repeat('0', sizeof(void*) * 2 - digits.size()) + digits;
            }
            default: InvalidFormat(FFmt);
        }
    }

    std::string_view FFmt;
    const TVarArgs& FArgs;
    size_t FNext = 0;
    bool FLeft = false;
};

// Reads leading blanks, a sign, a base prefix and digits, and needs the digits to run to the very
// end, so trailing blanks fail. Out is written only on success.
bool ParseInt(std::string_view S, int32_t& Out) {
    size_t i = 0;
    while (i < S.size() && (S[i] == ' ' || S[i] == '\t')) ++i;
    bool negative = false;
    if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
        negative = S[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < S.size() && S[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= S.size()) return false;
    uint64_t value = 0;
    const char* first = S.data() + i;
    const char* last = S.data() + S.size();
    // An unsigned target makes from_chars refuse a sign, and it skips no blanks, so "--5" and "-
    // 5" fail. A value too large for 64 bits is reported through ec.
    auto res = std::from_chars(first, last, value, base);
    if (res.ec != std::errc() || res.ptr != last) return false;
    if (base == 16 && !negative) {
        // Hexadecimal covers the full 32 bits, as the class library reads "$FFFFFFFF" as -1.
        if (value > UINT32_MAX) return false;
        Out = static_cast<int32_t>(static_cast<uint32_t>(value));
        return true;
    }
    // The negative side reaches one further, so "-2147483648" is accepted while "2147483648" is
    // not. Signed hexadecimal comes here too: "-$FF" is -255.
    if (negative ? value > static_cast<uint64_t>(INT32_MAX) + 1 : value > static_cast<uint64_t>(INT32_MAX))
        return false;
    // Negated in 64 bits, because 2147483648 does not fit an int32_t before the minus is applied.
    Out = negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
    return true;
}

}  // namespace

std::string Format(std::string_view Fmt, const TVarArgs& Args) { return TFormatter(Fmt, Args).Run(); }

std::string IntToStr(int64_t Value) { return std::to_string(Value); }

// The same text as "%g" without a precision.
std::string FloatToStr(double Value) { return FormatGeneral(Value, kDefaultSignificantDigits); }

int32_t StrToInt(std::string_view S) {
    int32_t v = 0;
    if (!ParseInt(S, v)) throw EConvertError("'" + std::string(S) + "' is not a valid integer value");
    return v;
}

// Default covers every failure alike: empty text, stray characters and numbers out of range.
int32_t StrToIntDef(std::string_view S, int32_t Default) {
    int32_t v = 0;
    return ParseInt(S, v) ? v : Default;
}

std::string LowerCase(std::string_view S) {
    std::string r(S);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string UpperCase(std::string_view S) {
    std::string r(S);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

// The comparison is made on unsigned bytes; where char is signed, bytes above 127 would count as
// negative and be trimmed like blanks. Text made up only of blanks gives an empty string.
std::string Trim(std::string_view S) {
    size_t b = 0, e = S.size();
    while (b < e && static_cast<unsigned char>(S[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ') --e;
    return std::string(S.substr(b, e - b));
}

// An empty path becomes "/".
std::string IncludeTrailingPathDelimiter(std::string_view Path) {
    std::string r(Path);
    if (r.empty() || r.back() != '/') r += '/';
    return r;
}

// Takes off one '/' at most, so "a//" becomes "a/" and "/" becomes an empty string.
std::string ExcludeTrailingPathDelimiter(std::string_view Path) {
    std::string r(Path);
    if (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

std::string ExtractFilePath(std::string_view FileName) {
    size_t p = FileName.rfind('/');
    return p == std::string_view::npos ? std::string() : std::string(FileName.substr(0, p + 1));
}

// Complements ExtractFilePath: the two results joined give the original name again. Without a '/'
// the whole text is the file name.
std::string ExtractFileName(std::string_view FileName) {
    size_t p = FileName.rfind('/');
    return std::string(p == std::string_view::npos ? FileName : FileName.substr(p + 1));
}

// stat follows symbolic links, so a link counts by its target and a dangling one gives false.
bool FileExists(const std::string& FileName) {
    struct stat st {};
    return !FileName.empty() && ::stat(FileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// unlink removes a symbolic link itself and leaves its target alone.
bool DeleteFile(const std::string& FileName) { return !FileName.empty() && ::unlink(FileName.c_str()) == 0; }

}  // namespace orbusta
