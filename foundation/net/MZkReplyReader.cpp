/*
 * Reads named values from one reply in key=value, XML or colon form and keeps the first error it
 * meets. The constructor stores the text only if it passes the checks; otherwise later lookups
 * find nothing. Has and Text locate a value through Find, Int64 and Bool parse what Text returns,
 * and Int narrows the result of Int64. A failed getter returns its default, or false for Bool, so
 * several values can be read before the error is looked at.
 */
#include "foundation/net/MZkReplyReader.h"

#include <cctype>
#include <limits>

namespace orbusta {
namespace {

char Lower(char C) { return static_cast<char>(std::tolower(static_cast<unsigned char>(C))); }

bool EqualNoCase(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (Lower(A[i]) != Lower(B[i])) return false;
    return true;
}

size_t FindNoCase(std::string_view Text, std::string_view Needle, size_t From) {
    if (Needle.empty() || Needle.size() > Text.size()) return std::string_view::npos;
    for (size_t i = From; i + Needle.size() <= Text.size(); ++i)
        if (EqualNoCase(Text.substr(i, Needle.size()), Needle)) return i;
    return std::string_view::npos;
}

// Characters that may stand before a name in key=value form. The dot lets "Port" match in
// "root.Port=80", while "RtspPort=80" does not match.
bool IsBoundary(char C) {
    return C == '\n' || C == '\r' || C == ';' || C == '&' || C == '.' || C == ' ' || C == '\t' || C == '<';
}

// Refuses control bytes, including zero, except tab, LF and CR. Bytes from 128 up pass, so UTF-8
// text is accepted.
bool IsText(std::string_view Reply) {
    for (char c : Reply) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return false;
    }
    return true;
}

bool IsHtmlPage(std::string_view Reply) {
    size_t i = 0;
    while (i < Reply.size() && std::isspace(static_cast<unsigned char>(Reply[i]))) ++i;
    const std::string_view head = Reply.substr(i, 16);
    for (std::string_view start : {"<html", "<!doctype", "<head", "<body"})
        if (head.size() >= start.size() && EqualNoCase(head.substr(0, start.size()), start)) return true;
    return false;
}

std::string_view StripQuotes(std::string_view V) {
    if (V.size() >= 2 && (V.front() == '"' || V.front() == '\'') && V.back() == V.front())
        return V.substr(1, V.size() - 2);
    return V;
}

}  // namespace

// Accepts white space around the number and one sign, but needs at least one digit. Value is
// written only on success.
bool ZkParseInt64(std::string_view Text, int64_t& Value) {
    size_t b = 0, e = Text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(Text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(Text[e - 1]))) --e;
    bool negative = false;
    if (b < e && (Text[b] == '-' || Text[b] == '+')) negative = Text[b++] == '-';
    if (b == e) return false;
    uint64_t v = 0;
    // The negative side reaches one further: 9223372036854775808 is allowed only after a minus.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    for (size_t i = b; i < e; ++i) {
        if (Text[i] < '0' || Text[i] > '9') return false;
        const uint64_t digit = uint64_t(Text[i] - '0');
        // Tested before multiplying, so v cannot exceed the limit. With a limit of 127, v = 12 and
        // digit 8 give (127 - 8) / 10 = 11, and 12 is refused because 128 would not fit.
        if (v > (limit - digit) / 10) return false;
        v = v * 10 + digit;
    }
    // Negating as unsigned avoids the signed overflow that the smallest 64-bit number would cause.
    Value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

// The size is checked before the text is scanned. An accepted reply is copied, so the caller's
// buffer need not outlive the reader.
TZkReplyReader::TZkReplyReader(std::string_view Reply, TZkReplyForm Form, std::string Request)
    : FForm(Form), FRequest(std::move(Request)) {
    if (Reply.empty()) Fail("the reply is empty");
    else if (Reply.size() > kZkReplyMaxBytes) Fail("the reply exceeds " + std::to_string(kZkReplyMaxBytes) + " bytes");
    else if (!IsText(Reply)) Fail("the reply is not text");
    else if (IsHtmlPage(Reply)) Fail("the reply is an HTML page");
    else FReply.assign(Reply);
}

// Later failures are dropped, so the message names the first cause, with the request in front when
// there is one.
void TZkReplyReader::Fail(const std::string& Text) {
    if (FError.empty()) FError = FRequest.empty() ? Text : FRequest + ": " + Text;
}

// Returns the offset of the value and sets Length only when the name is found. In XML form a
// missing closing tag counts as not found, whereas XML_GetValue then takes the rest of the text.
size_t TZkReplyReader::Find(std::string_view Name, size_t& Length) const {
    const std::string_view text(FReply);
    if (Name.empty()) return std::string_view::npos;
    if (FForm == TZkReplyForm::Xml) {
        const std::string open = "<" + std::string(Name) + ">";
        const size_t at = FindNoCase(text, open, 0);
        if (at == std::string_view::npos) return at;
        const size_t start = at + open.size();
        const size_t close = text.find("</" + std::string(Name) + ">", start);
        if (close == std::string_view::npos) return close;
        Length = close - start;
        return start;
    }
    const char sep = FForm == TZkReplyForm::KeyValue ? '=' : ':';
    for (size_t from = 0; from < text.size();) {
        const size_t at = FindNoCase(text, Name, from);
        if (at == std::string_view::npos) return at;
        const size_t after = at + Name.size();
        // In key=value form a name starts at a boundary character, in colon form at the start of a
        // line.
        const bool startOk = at == 0 ||
                             (FForm == TZkReplyForm::KeyValue ? IsBoundary(text[at - 1])
                                                              : text[at - 1] == '\n' || text[at - 1] == '\r');
        if (startOk && after < text.size() && text[after] == sep) {
            const size_t start = after + 1;
            size_t end = text.find_first_of(FForm == TZkReplyForm::KeyValue ? ";\n" : "\n", start);
            if (end == std::string_view::npos) end = text.size();
            // The test against start keeps an empty value from getting a negative length.
            if (end > start && text[end - 1] == '\r') --end;
            Length = end - start;
            return start;
        }
        // A rejected hit does not end the search: in "RtspPort=1;Port=2" the name "Port" is
        // refused at 4, accepted at 11, and gives 2.
        from = at + 1;
    }
    return std::string_view::npos;
}

bool TZkReplyReader::Has(std::string_view Name) const {
    size_t length = 0;
    return Find(Name, length) != std::string_view::npos;
}

std::string TZkReplyReader::Text(std::string_view Name, std::string_view Default) {
    size_t length = 0;
    const size_t at = Find(Name, length);
    if (at == std::string_view::npos) return std::string(Default);
    // The limit applies to the raw value, with any quotes still around it.
    if (length > kZkReplyMaxValue) {
        Fail("the value of " + std::string(Name) + " exceeds " + std::to_string(kZkReplyMaxValue) + " bytes");
        return std::string(Default);
    }
    return std::string(StripQuotes(std::string_view(FReply).substr(at, length)));
}

int64_t TZkReplyReader::Int64(std::string_view Name, int64_t Default) {
    if (!Has(Name)) return Default;
    const std::string text = Text(Name);
    int64_t v = 0;
    // A blank value, as in "port=", gives the default without recording an error.
    if (!Ok() || text.find_first_not_of(" \t") == std::string::npos) return Default;
    if (!ZkParseInt64(text, v)) {
        Fail("the value of " + std::string(Name) + " is not a number");
        return Default;
    }
    return v;
}

int32_t TZkReplyReader::Int(std::string_view Name, int32_t Default) {
    // Default fits in 32 bits, so an absent name cannot fail the range test.
    const int64_t v = Int64(Name, Default);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        Fail("the value of " + std::string(Name) + " is out of range");
        return Default;
    }
    return static_cast<int32_t>(v);
}

bool TZkReplyReader::Bool(std::string_view Name) {
    if (!Has(Name)) return false;
    const std::string v = Text(Name);
    if (v == "no") return false;
    // Handles both cases at once: "yes" gives true, and an empty text gives false, including the
    // one Text returns for an overlong value.
    if (v == "yes" || v.empty()) return v == "yes";
    int64_t n = 0;
    if (!ZkParseInt64(v, n)) {
        Fail("the value of " + std::string(Name) + " is not a number");
        return false;
    }
    return n != 0;
}

}  // namespace orbusta
