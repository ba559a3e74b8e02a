/*
 * Fetches a camera's reply under a size limit and picks single values out of its text by key.
 * ZkCamFetchReply delivers the body, and a TZkCamReply built on such text serves the typed
 * readers: Int goes through Int64, and Int64 and Bool go through Text, which relies on Find to
 * locate the value. Nothing is parsed in advance, so each lookup scans the text from its start.
 * Faults gather in FError instead of being thrown, so a caller can read several keys in a row and
 * test Ok once at the end.
 */
#include "ipcam/control/MZkCamReply.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "camera/MZkCamera.h"

namespace orbusta {

namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char may hold for bytes above 127.
char LowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualNoCase(const std::string& Text, size_t At, const std::string& Word) {
    if (At + Word.size() > Text.size()) return false;
    for (size_t i = 0; i < Word.size(); ++i)
        if (LowerChar(Text[At + i]) != LowerChar(Word[i])) return false;
    return true;
}

// A name starts at the text's start or after one of these.
bool IsNameBoundary(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == ';' || c == '&' || c == '?' || c == ',' ||
           c == '.' || c == '{' || c == '"' || c == '\'';
}

std::string Unquote(std::string Value) {
    // Needs two characters, so a lone quote stays as it is; one pair is removed at most, and an
    // empty quoted value becomes an empty string.
    if (Value.size() >= 2 && (Value.front() == '\'' || Value.front() == '"') && Value.back() == Value.front())
        return Value.substr(1, Value.size() - 2);
    return Value;
}

}  // namespace

bool ZkCamFetchReply(TZkCamera* Camera, const std::string& URL, const std::string& Request,
                     const std::atomic<bool>* Flag, bool IgnoreLock, std::string& Body, std::string& Error) {
    Body.clear();
    Error.clear();
    if (Camera == nullptr) {
        Error = Request + ": no camera";
        return false;
    }
    TZkCamResponse response;
    // One byte past the limit tells a reply that is too long from one that just fits.
    const bool ok = Camera->ExecuteRequest(URL, Flag, IgnoreLock, kZkCamMaxReplyBytes + 1, response);
    // Tested before ok, so an overlong reply is named as such even when the request failed as
    // well. A body of 1048576 bytes passes, one of 1048577 is refused.
    if (response.Truncated || response.Body.size() > kZkCamMaxReplyBytes) {
        Error = Request + ": the reply is longer than " + std::to_string(kZkCamMaxReplyBytes) + " bytes";
        return false;
    }
    if (!ok) {
        Error = Request + ": " + (response.Error.empty() ? "no reply" : response.Error);
        return false;
    }
    if (response.Body.empty()) {
        Error = Request + ": empty reply";
        return false;
    }
    // Body is filled only after all the checks, so it stays empty on every false return.
    Body = std::move(response.Body);
    return true;
}

TZkCamReply::TZkCamReply(std::string Request, std::string Text, TForm Form)
    : FRequest(std::move(Request)), FText(std::move(Text)), FForm(Form) {}

bool TZkCamReply::Find(const std::string& Key, size_t& Start, size_t& Length) {
    if (Key.empty()) return false;
    if (FForm == rfXML) {
        const std::string open = "<" + Key + ">";
        const std::string close = "</" + Key + ">";
        // Tags match in any letter case but must carry no attributes. In "<a>12</a>" the value
        // starts at 3 and the end tag at 5, giving Length 2.
        for (size_t at = 0; at + open.size() <= FText.size(); ++at) {
            if (!EqualNoCase(FText, at, open)) continue;
            const size_t from = at + open.size();
            for (size_t end = from; end + close.size() <= FText.size(); ++end) {
                if (EqualNoCase(FText, end, close)) {
                    Start = from;
                    Length = end - from;
                    return true;
                }
            }
            // Looking for a later opening tag would be pointless: an end tag behind it would
            // already have closed this one.
            Fail(Key, "the element is not closed (the reply is cut off)");
            return false;
        }
        return false;
    }
    // The strict bound leaves room for the "=". For key "b" in "ab=1; b = 7", position 1 is
    // rejected because "a" precedes it; position 6 matches, the "=" is at 8 and the value starts
    // at 10.
    for (size_t at = 0; at + Key.size() < FText.size(); ++at) {
        if (at > 0 && !IsNameBoundary(FText[at - 1])) continue;
        if (!EqualNoCase(FText, at, Key)) continue;
        size_t eq = at + Key.size();
        while (eq < FText.size() && FText[eq] == ' ') ++eq;
        if (eq >= FText.size() || FText[eq] != '=') continue;
        size_t from = eq + 1;
        while (from < FText.size() && FText[from] == ' ') ++from;
        size_t end = from;
        while (end < FText.size() && FText[end] != ';' && FText[end] != '&' && FText[end] != '\n' && FText[end] != '\r')
            ++end;
        Start = from;
        Length = end - from;
        return true;
    }
    return false;
}

// A hit does not count towards FKeysFound. An unclosed XML element records a fault here too,
// although the method is const.
bool TZkCamReply::Has(const std::string& Key) const {
    size_t start = 0, length = 0;
    return const_cast<TZkCamReply*>(this)->Find(Key, start, length);
}

std::string TZkCamReply::Text(const std::string& Key, const std::string& Default) {
    size_t start = 0, length = 0;
    if (!Find(Key, start, length)) return Default;
    // Counted before the length test, so a key with an overlong value still counts as present.
    ++FKeysFound;
    if (length > kZkCamMaxValueBytes) {
        Fail(Key, "the value is longer than " + std::to_string(kZkCamMaxValueBytes) + " bytes");
        return Default;
    }
    std::string value = FText.substr(start, length);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return Unquote(value);
}

int64_t TZkCamReply::Int64(const std::string& Key, int64_t Default) {
    if (!Has(Key)) return Default;
    const std::string text = Text(Key);
    if (!Ok()) return Default;
    int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars takes a minus sign but not a plus sign, so the plus is stepped over first.
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // The whole text must be used up: "12px" fails, as do an empty value and one too large for 64
    // bits.
    if (text.empty() || ec != std::errc() || ptr != last) {
        Fail(Key, "\"" + text.substr(0, 32) + "\" is not a number");
        return Default;
    }
    return value;
}

int32_t TZkCamReply::Int(const std::string& Key, int32_t Default) {
    const int64_t value = Int64(Key, Default);
    // Reading in 64 bits first makes the overflow visible: 3000000000 parses, exceeds 2147483647
    // and fails here instead of wrapping.
    if (value < INT32_MIN || value > INT32_MAX) {
        Fail(Key, "the number is out of range");
        return Default;
    }
    return static_cast<int32_t>(value);
}

bool TZkCamReply::Bool(const std::string& Key, bool Default) {
    if (!Has(Key)) return Default;
    std::string text = Text(Key);
    if (!Ok()) return Default;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text == "no" || text == "false" || text == "off") return false;
    if (text == "yes" || text == "true" || text == "on") return true;
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A key that is present with an empty value fails; Default is only for an absent key or a read
    // that has already failed.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        Fail(Key, "\"" + text.substr(0, 32) + "\" is not a switch value");
        return Default;
    }
    return value != 0;
}

void TZkCamReply::RequireSomeKey() {
    // Counts only keys read through Text, Int, Int64 or Bool, so call it after those reads.
    if (FKeysFound == 0 && Ok()) Fail("", "the reply holds none of the expected keys");
}

void TZkCamReply::RequireElement(const std::string& Tag) {
    size_t start = 0, length = 0;
    // When Find has already recorded the unclosed element, Ok is false and that text stands.
    if (!Find(Tag, start, length) && Ok()) Fail(Tag, "the element is missing or not closed");
}

void TZkCamReply::Fail(const std::string& Key, const std::string& Why) {
    if (!FError.empty()) return;  // the first fault is the one reported
    FError = FRequest + (Key.empty() ? "" : ": key \"" + Key + "\"") + ": " + Why;
}

}  // namespace orbusta
