/*
 * Splits, builds and masks URL text and reads single values out of replies, keeping no state
 * between calls. FindAuthority marks where the host and its user information lie; ParseURL,
 * ExtractUserFromURL and DeleteUserFromURL cut the URL by those offsets and so agree on what a
 * credential is, while MaskURLCredentials scans on its own because its input is free text that may
 * hold several URLs. In the URL_, XML_ and URLC_ getters, HasValue looks for the name with its
 * delimiter, GetValue cuts out the text behind the first match, and the Def, Int and Bool forms
 * combine the two.
 */
#include "foundation/net/MZkInetUtils.h"

#include <algorithm>
#include <cctype>

#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Longest password ParseURL keeps, and ExtractUserFromURL.
constexpr size_t kMaxParsePassword = 99;
constexpr size_t kMaxExtractPassword = 999;
constexpr size_t kMaxPortText = 99;
// What stands for the user information of a URL in a masked text.
constexpr const char* kMaskedUserInfo = "***";

bool IsSchemeChar(char C) {
    return std::isalnum(static_cast<unsigned char>(C)) != 0 || C == '+' || C == '-' || C == '.';
}

// The search covers 64 symbols and leaves out the array's closing zero. '=' and foreign symbols
// both give 0, so DecodeBase64 has to look for '=' itself.
int Base64Value(char C) {
    const char* p = std::find(kBase64, kBase64 + 64, C);
    return p == kBase64 + 64 ? 0 : static_cast<int>(p - kBase64);
}

// From is clamped to the text size so that the start iterator cannot pass the end. The result
// counts from the start of Text, not from From.
size_t FindNoCase(const std::string& Text, const std::string& Needle, size_t From = 0) {
    if (Needle.empty() || Text.size() < Needle.size()) return std::string::npos;
    auto it = std::search(Text.begin() + static_cast<std::ptrdiff_t>(std::min(From, Text.size())), Text.end(),
                          Needle.begin(), Needle.end(), [](char A, char B) {
                              return std::tolower(static_cast<unsigned char>(A)) ==
                                     std::tolower(static_cast<unsigned char>(B));
                          });
    return it == Text.end() ? std::string::npos : static_cast<size_t>(it - Text.begin());
}

// Removes one pair of equal quotes. The size test keeps a single quote character from serving as
// both its opening and its closing mark.
std::string StripQuotes(const std::string& V) {
    if (V.size() >= 2 && ((V.front() == '\'' && V.back() == '\'') || (V.front() == '"' && V.back() == '"')))
        return V.substr(1, V.size() - 2);
    return V;
}

bool IsHexDigit(char C) { return std::isxdigit(static_cast<unsigned char>(C)) != 0; }
// Valid only after IsHexDigit has accepted C: 'F' is lowered to 'f' and gives 5 + 10 = 15.
int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    return std::tolower(static_cast<unsigned char>(C)) - 'a' + 10;
}

// Takes an unsigned byte so that the shift yields an index from 0 to 15. A space (32) splits into
// 2 and 0 and becomes "%20".
std::string PercentByte(unsigned char C) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string{'%', kDigits[C >> 4], kDigits[C & 15]};
}

// A port text of digits only with a value from 0 to 65535 (leading zeros allowed).
bool PortNumber(const std::string& T, uint32_t& Value) {
    // Ten digits at most keep the sum far below the 64-bit limit, so the range test further down
    // sees the true number. Value is written only on success.
    if (T.empty() || T.size() > 10) return false;
    uint64_t v = 0;
    for (char c : T) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 65535) return false;
    Value = static_cast<uint32_t>(v);
    return true;
}

// Start (after "://" when present) and end (the first "/" or a "\" before it) of the
// authority, and the end of the part in which user information may stand (before any "?"
// or "#").
struct TAuthority {
    size_t Begin = 0;
    size_t End = 0;
    size_t At = std::string::npos;  // the last "@" of the user-information part
};

TAuthority FindAuthority(const std::string& URL) {
    TAuthority a;
    size_t scheme = URL.find("://");
    a.Begin = scheme == std::string::npos ? 0 : scheme + 3;
    size_t slash = URL.find('/', a.Begin);
    a.End = URL.size();
    if (slash != std::string::npos) {
        // A backslash ends the authority only when a '/' follows it; without any '/' the authority
        // runs to the end of the text.
        size_t back = URL.find('\\', a.Begin);
        a.End = (back != std::string::npos && back < slash) ? back : slash;
    }
    size_t userEnd = URL.find_first_of("?#", a.Begin);
    if (userEnd == std::string::npos || userEnd > a.End) userEnd = a.End;
    size_t at = URL.rfind('@', userEnd == 0 ? 0 : userEnd - 1);
    if (at != std::string::npos && at >= a.Begin && at < userEnd) a.At = at;
    return a;
}

// Start may equal the text size, which gives "", but must not exceed it, or substr throws. The
// getters pass the end of a match, which keeps to this.
std::string ValueUpTo(const std::string& Text, size_t Start, const char* Stops) {
    size_t end = Text.find_first_of(Stops, Start);
    return Text.substr(Start, end == std::string::npos ? std::string::npos : end - Start);
}

}  // namespace

std::string EncodeBase64(const std::string& Text) {
    std::string out;
    out.reserve((Text.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < Text.size(); i += 3) {
        // The casts to uint8_t stop a byte from 128 up from being sign-extended into the bits of
        // its neighbours. Three bytes make 24 bits, read as four 6-bit indexes: "Man" becomes
        // "TWFu".
        uint32_t v = uint32_t(uint8_t(Text[i])) << 16 | uint32_t(uint8_t(Text[i + 1])) << 8 | uint8_t(Text[i + 2]);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    size_t left = Text.size() - i;
    // One leftover byte fills two symbols, its last 2 bits padded with zeros ("M" gives "TQ==");
    // two leftover bytes fill three ("Ma" gives "TWE=").
    if (left == 1) {
        uint32_t v = uint32_t(uint8_t(Text[i])) << 16;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += "==";
    } else if (left == 2) {
        uint32_t v = uint32_t(uint8_t(Text[i])) << 16 | uint32_t(uint8_t(Text[i + 1])) << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string DecodeBase64(const std::string& Text) {
    if (Text.size() % 4 != 0) return "";
    std::string out;
    out.reserve(Text.size() / 4 * 3);
    for (size_t i = 0; i < Text.size(); i += 4) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v << 6 | uint32_t(Base64Value(Text[i + k]));
        // '=' went into v as zero bits, so the count of real bytes comes from the symbols: "TQ=="
        // yields one byte, "TWE=" two.
        int bytes = Text[i + 3] != '=' ? 3 : (Text[i + 2] != '=' ? 2 : 1);
        out += char(v >> 16);
        if (bytes > 1) out += char((v >> 8) & 255);
        if (bytes > 2) out += char(v & 255);
    }
    return out;
}

// URL must not be the same string as Prefix, Host or Path, because these are cleared before URL is
// read. User information is cut off before the port is looked for; otherwise the colon in
// "u:p@cam" would be taken for the port separator.
void ParseURL(const std::string& URL, std::string& Prefix, std::string& Host, std::string& Path, std::string& UserName,
              std::string& Password, std::string& Port) {
    Prefix.clear();
    Host.clear();
    Path.clear();
    TAuthority a = FindAuthority(URL);
    Prefix = URL.substr(0, a.Begin);
    Host = URL.substr(a.Begin, a.End - a.Begin);
    Path = URL.substr(a.End);
    if (!Host.empty() && (Host.back() == '/' || Host.back() == '\\')) Host.pop_back();
    if (a.At != std::string::npos) {
        std::string info = Trim(URL.substr(a.Begin, a.At - a.Begin));
        // At counts from the start of URL and Host starts at Begin, so the difference is the
        // offset inside Host.
        Host = Host.substr(std::min(Host.size(), a.At + 1 - a.Begin));
        // Splitting at the first colon lets the password hold more of them: "u:a:b" gives user "u"
        // and password "a:b".
        size_t colon = info.find(':');
        if (colon != std::string::npos) {
            UserName = info.substr(0, colon);
            Password = Trim(info.substr(colon + 1)).substr(0, kMaxParsePassword);
        } else {
            UserName = info;
            Password.clear();
        }
    }
    size_t colon = Host.find(':');
    if (colon != std::string::npos) {
        std::string text = Trim(Host.substr(colon + 1)).substr(0, kMaxPortText);
        uint32_t value = 0;
        if (PortNumber(text, value)) {
            // Writing the number back drops leading zeros: "cam:0080" gives Port "80" and Host
            // "cam".
            Port = std::to_string(value);
            Host.erase(colon);
        } else {
            // An empty Port tells the caller that a port text was there but was no valid number;
            // ParseURL2 then falls back to its default.
            Port.clear();
        }
    }
}

void ParseURL2(const std::string& URL, std::string& Host, std::string& Path, uint16_t& Port, uint16_t DefaultPort) {
    uint16_t def = DefaultPort != 0 ? DefaultPort : 80;
    std::string prefix, user, password, portText = std::to_string(def);
    ParseURL(URL, prefix, Host, Path, user, password, portText);
    uint32_t value = def;
    if (!portText.empty()) PortNumber(portText, value);
    // The cast loses nothing, since PortNumber accepts no value above 65535.
    Port = static_cast<uint16_t>(value);
}

// Unlike ParseURL this trims nothing and clears both outputs first, so no earlier value survives
// when the URL has no user information.
void ExtractUserFromURL(const std::string& URL, std::string& UserName, std::string& Password) {
    UserName.clear();
    Password.clear();
    TAuthority a = FindAuthority(URL);
    if (a.At == std::string::npos) return;
    std::string info = URL.substr(a.Begin, a.At - a.Begin);
    size_t colon = info.find(':');
    if (colon == std::string::npos) {
        UserName = info;
        return;
    }
    UserName = info.substr(0, colon);
    Password = info.substr(colon + 1, kMaxExtractPassword);
}

std::string DeleteUserFromURL(const std::string& URL) {
    TAuthority a = FindAuthority(URL);
    if (a.At == std::string::npos) return URL;
    return URL.substr(0, a.Begin) + URL.substr(a.At + 1);
}

std::string MaskURLCredentials(const std::string& Text) {
    std::string out;
    out.reserve(Text.size());
    size_t i = 0;
    for (;;) {
        const size_t sep = Text.find("://", i);
        if (sep == std::string::npos) break;
        const size_t authority = sep + 3;
        // The authority ends at the first '/', '?', '#' or white space; the user information
        // is what stands before its last '@'.
        size_t end = authority;
        size_t at = std::string::npos;
        for (; end < Text.size(); ++end) {
            const char c = Text[end];
            if (c == '/' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)) != 0) break;
            if (c == '@') at = end;
        }
        // Without a scheme character directly before it, "://" does not count as the start of a
        // URL and its authority is copied unchanged.
        const bool hasScheme = sep > 0 && IsSchemeChar(Text[sep - 1]);
        out.append(Text, i, authority - i);
        if (hasScheme && at != std::string::npos) {
            out += kMaskedUserInfo;
            // Copying starts at the '@' itself, so the masked text keeps the form of a URL with
            // user information.
            out.append(Text, at, end - at);
        } else {
            out.append(Text, authority, end - authority);
        }
        // end is never before the text behind "://", so each round moves forward and the loop
        // ends.
        i = end;
    }
    out.append(Text, i, std::string::npos);
    return out;
}

// Nothing is escaped or added: the caller supplies the closing '@', and user information already
// in the URL stays behind the inserted text.
std::string AddUserToURL(const std::string& URL, const std::string& UserPart) {
    size_t scheme = URL.find("://");
    if (scheme == std::string::npos) return URL;
    return URL.substr(0, scheme + 3) + UserPart + URL.substr(scheme + 3);
}

std::string URLEncode(const std::string& Text) {
    std::string out;
    out.reserve(Text.size());
    for (char ch : Text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // '%' is encoded too, so text that is already encoded changes again: "%20" becomes
        // "%2520".
        if (c <= 13 || c == ' ' || c == '"' || c == '%' || c == '\'' || c == '+' || c >= 128) out += PercentByte(c);
        else out += ch;
    }
    return out;
}

std::string URLEncodeValue(const std::string& Text) {
    std::string out;
    out.reserve(Text.size());
    for (char ch : Text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += ch;
        else out += PercentByte(c);
    }
    return out;
}

std::string URLDecode(const std::string& Text) {
    std::string out;
    out.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i) {
        char c = Text[i];
        // Both digits must be present and valid; otherwise the '%' is kept as it stands, as in
        // "5%" or "%zz". Output is not decoded again, so "%2B" ends as '+' and not as a space.
        if (c == '%' && i + 2 < Text.size() && IsHexDigit(Text[i + 1]) && IsHexDigit(Text[i + 2])) {
            out += char(HexValue(Text[i + 1]) * 16 + HexValue(Text[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string GetHTTPHost(const std::string& Host, uint16_t Port) {
    return Port == 0 || Port == 80 ? Host : Host + ":" + std::to_string(Port);
}

std::string GetRTSPHost(const std::string& Host, uint16_t Port) {
    return Port == 0 || Port == 554 ? Host : Host + ":" + std::to_string(Port);
}

bool URL_HasValue(const std::string& Text, const std::string& Name) {
    return FindNoCase(Text, Name + "=") != std::string::npos;
}

std::string URL_GetValue(const std::string& Text, const std::string& Name) {
    std::string needle = Name + "=";
    size_t p = FindNoCase(Text, needle);
    if (p == std::string::npos) return "";
    std::string v = ValueUpTo(Text, p + needle.size(), ";\n");
    // The CR has to go before the quotes are stripped, or the closing quote would not be the last
    // character. From "a=1;b='x'\r\n" the name "b" gives x.
    if (!v.empty() && v.back() == '\r') v.pop_back();
    return StripQuotes(v);
}

// Presence is tested apart from the value, so "name=" returns an empty text and not Default.
std::string URL_GetValueDef(const std::string& Text, const std::string& Name, const std::string& Default) {
    return URL_HasValue(Text, Name) ? URL_GetValue(Text, Name) : Default;
}

int32_t URL_GetValueInt(const std::string& Text, const std::string& Name, int32_t Default) {
    // Default also stands in for a value that is present but no number.
    return URL_HasValue(Text, Name) ? StrToIntDef(Trim(URL_GetValue(Text, Name)), Default) : Default;
}

// "yes" and "no" must match exactly, in lower case and without spaces; other words fail as numbers
// and give false.
bool URL_GetValueBool(const std::string& Text, const std::string& Name) {
    if (!URL_HasValue(Text, Name)) return false;
    std::string v = URL_GetValue(Text, Name);
    if (v == "no") return false;
    if (v == "yes") return true;
    return StrToIntDef(Trim(v), 0) != 0;
}

bool XML_HasValue(const std::string& Text, const std::string& Name) {
    size_t open = FindNoCase(Text, "<" + Name + ">");
    // Searching from the opening tag ignores a closing tag that stands before it.
    return open != std::string::npos && Text.find("</" + Name + ">", open) != std::string::npos;
}

std::string XML_GetValue(const std::string& Text, const std::string& Name) {
    std::string openTag = "<" + Name + ">";
    size_t open = FindNoCase(Text, openTag);
    if (open == std::string::npos) return "";
    size_t start = open + openTag.size();
    size_t close = Text.find("</" + Name + ">", start);
    return StripQuotes(Text.substr(start, close == std::string::npos ? std::string::npos : close - start));
}

std::string XML_GetValueDef(const std::string& Text, const std::string& Name, const std::string& Default) {
    return XML_HasValue(Text, Name) ? XML_GetValue(Text, Name) : Default;
}

int32_t XML_GetValueInt(const std::string& Text, const std::string& Name, int32_t Default) {
    return XML_HasValue(Text, Name) ? StrToIntDef(Trim(XML_GetValue(Text, Name)), Default) : Default;
}

// Applies the same word and number rules as URL_GetValueBool, but an element without its closing
// tag counts as absent.
bool XML_GetValueBool(const std::string& Text, const std::string& Name) {
    if (!XML_HasValue(Text, Name)) return false;
    std::string v = XML_GetValue(Text, Name);
    if (v == "no") return false;
    if (v == "yes") return true;
    return StrToIntDef(Trim(v), 0) != 0;
}

bool URLC_HasValue(const std::string& Text, const std::string& Name) {
    return FindNoCase(Text, Name + ":") != std::string::npos;
}

std::string URLC_GetValue(const std::string& Text, const std::string& Name) {
    std::string needle = Name + ":";
    size_t p = FindNoCase(Text, needle);
    if (p == std::string::npos) return "";
    std::string v = ValueUpTo(Text, p + needle.size(), "\n");
    // Cuts at the first CR in the line, whereas URL_GetValue drops only a CR at the very end.
    size_t cr = v.find('\r');
    if (cr != std::string::npos) v.erase(cr);
    return StripQuotes(v);
}

std::string URLC_GetValueDef(const std::string& Text, const std::string& Name, const std::string& Default) {
    return URLC_HasValue(Text, Name) ? URLC_GetValue(Text, Name) : Default;
}

// Trim matters here because the getter keeps the space after the colon: "port: 80" yields " 80",
// then 80.
int32_t URLC_GetValueInt(const std::string& Text, const std::string& Name, int32_t Default) {
    return URLC_HasValue(Text, Name) ? StrToIntDef(Trim(URLC_GetValue(Text, Name)), Default) : Default;
}

}  // namespace orbusta
