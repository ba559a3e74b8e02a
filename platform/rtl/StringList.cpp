/*
 * Keeps an ordered list of strings with an optional number per item, and converts it to and from
 * line text, delimited text and files. The strings and their numbers lie in two parallel vectors;
 * the second may be shorter, and an entry it lacks counts as 0. Parsing replaces the whole list,
 * numbers included. The name lookups treat an item as "name=value", split at its first '=', and
 * share the case rule of IndexOf through SameText.
 */
#include "platform/rtl/StringList.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/rtl/SysExceptions.h"

namespace orbusta {

namespace {

constexpr char kQuote = '"';

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and so as blanks.
// NUL is not a blank.
bool IsBlank(char C) { return C != '\0' && static_cast<unsigned char>(C) <= ' '; }

// Folds A to Z alone, independent of the locale; other bytes pass unchanged.
char AsciiLower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

// Inner quotes are doubled, which SetDelimited undoes: a"b becomes "a""b".
std::string Quoted(const std::string& S) {
    std::string r(1, kQuote);
    for (char c : S) {
        if (c == kQuote) r += kQuote;
        r += c;
    }
    r += kQuote;
    return r;
}

}  // namespace

int TStringList::Add(const std::string& S) {
    FItems.push_back(S);
    return Count() - 1;
}

// Limit is the highest index allowed: Count() - 1 to reach an item, Count() to insert, where
// appending is valid. On an empty list the first form refuses every index.
void TStringList::CheckIndex(int Index, int Limit) const {
    if (Index < 0 || Index > Limit) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

int TStringList::AddObject(const std::string& S, intptr_t Object) {
    // Add leaves FObjects alone, so it is padded first to keep both vectors aligned: after three
    // plain Adds, three zeros precede the new number.
    FObjects.resize(FItems.size(), 0);
    FItems.push_back(S);
    FObjects.push_back(Object);
    return Count() - 1;
}

intptr_t TStringList::Objects(int Index) const {
    CheckIndex(Index, Count() - 1);
    return static_cast<size_t>(Index) < FObjects.size() ? FObjects[static_cast<size_t>(Index)] : 0;
}

void TStringList::Insert(int Index, const std::string& S) {
    CheckIndex(Index, Count());
    FItems.insert(FItems.begin() + Index, S);
    // Past the end of FObjects nothing needs shifting, since the missing entry already reads as 0.
    if (static_cast<size_t>(Index) < FObjects.size()) FObjects.insert(FObjects.begin() + Index, 0);
}

void TStringList::Delete(int Index) {
    CheckIndex(Index, Count() - 1);
    FItems.erase(FItems.begin() + Index);
    if (static_cast<size_t>(Index) < FObjects.size()) FObjects.erase(FObjects.begin() + Index);
}

void TStringList::Clear() {
    FItems.clear();
    FObjects.clear();
}

const std::string& TStringList::Strings(int Index) const {
    CheckIndex(Index, Count() - 1);
    return FItems[static_cast<size_t>(Index)];
}

void TStringList::SetStrings(int Index, const std::string& S) {
    CheckIndex(Index, Count() - 1);
    FItems[static_cast<size_t>(Index)] = S;
}

bool TStringList::SameText(std::string_view A, std::string_view B) const {
    // Folding keeps the length, so unequal lengths can never match.
    if (A.size() != B.size()) return false;
    if (FCaseSensitive) return A == B;
    for (size_t i = 0; i < A.size(); ++i)
        if (AsciiLower(A[i]) != AsciiLower(B[i])) return false;
    return true;
}

int TStringList::IndexOf(std::string_view S) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (SameText(FItems[i], S)) return static_cast<int>(i);
    return -1;
}

// Each item ends with a line feed, the last one too: "a" and "b" give "a\nb\n". This tells a list
// with one empty item ("\n") from an empty list ("").
std::string TStringList::Text() const {
    std::string r;
    for (const std::string& s : FItems) {
        r += s;
        r += '\n';
    }
    return r;
}

void TStringList::SetText(std::string_view Value) {
    FItems.clear();
    FObjects.clear();
    size_t start = 0;
    size_t i = 0;
    while (i < Value.size()) {
        char c = Value[i];
        if (c == '\r' || c == '\n') {
            FItems.emplace_back(Value.substr(start, i - start));
            // A CR LF pair is one break; without this step it would add an empty item.
            if (c == '\r' && i + 1 < Value.size() && Value[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    // Text after the last break is an item of its own, but a final break adds none: "a\n" is one
    // item, "a\n\n" is "a" and an empty one.
    if (start < Value.size()) FItems.emplace_back(Value.substr(start));
}

std::string TStringList::Delimited(char Delim, bool Strict) const {
    // A single empty line must still read back as one line.
    if (FItems.size() == 1 && FItems[0].empty()) return std::string(2, kQuote);
    std::string r;
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (i > 0) r += Delim;
        const std::string& s = FItems[i];
        bool quote = false;
        // Quotes go around whatever SetDelimited would otherwise split or misread. Blanks matter
        // only when not strict, because there they separate items as well.
        for (char c : s)
            if (c == Delim || c == kQuote || c == '\0' || (!Strict && IsBlank(c))) quote = true;
        r += quote ? Quoted(s) : s;
    }
    return r;
}

void TStringList::SetDelimited(std::string_view Value, char Delim, bool Strict) {
    FItems.clear();
    FObjects.clear();
    size_t i = 0;
    const size_t n = Value.size();
    auto skipBlanks = [&] {
        if (!Strict)
            while (i < n && IsBlank(Value[i])) ++i;
    };
    // When not strict, blanks separate items just as Delim does: "a b,c" gives a, b and c, while
    // strict parsing gives "a b" and "c".
    skipBlanks();
    while (i < n) {
        std::string item;
        if (Value[i] == kQuote) {
            // A quoted item: up to the closing quote, a doubled quote standing for one.
            ++i;
            // Delimiters and blanks are plain text in here. A quote that is not closed takes the
            // rest of the value.
            while (i < n) {
                if (Value[i] == kQuote) {
                    if (i + 1 < n && Value[i + 1] == kQuote) {
                        item += kQuote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += Value[i++];
            }
        } else {
            size_t start = i;
            while (i < n && Value[i] != Delim && (Strict || !IsBlank(Value[i]))) ++i;
            item.assign(Value.substr(start, i - start));
        }
        FItems.push_back(std::move(item));
        skipBlanks();
        // Delim is optional after an item: a blank or a closing quote has already ended it, and
        // the loop goes on with whatever follows.
        if (i < n && Value[i] == Delim) {
            ++i;
            if (i == n) FItems.emplace_back();  // "a," has an empty last item
            skipBlanks();
        }
    }
}

std::string TStringList::DelimitedText() const { return Delimited(FDelimiter, FStrictDelimiter); }
void TStringList::SetDelimitedText(std::string_view Value) { SetDelimited(Value, FDelimiter, FStrictDelimiter); }
// The comma form ignores the list's own delimiter and strictness, so its format does not depend on
// those settings.
std::string TStringList::CommaText() const { return Delimited(',', false); }
void TStringList::SetCommaText(std::string_view Value) { SetDelimited(Value, ',', false); }

std::string TStringList::Names(int Index) const {
    // Strings raises on a bad index; an item without '=' yields "".
    const std::string& s = Strings(Index);
    size_t p = s.find('=');
    return p == std::string::npos ? std::string() : s.substr(0, p);
}

int TStringList::IndexOfName(std::string_view Name) const {
    for (size_t i = 0; i < FItems.size(); ++i) {
        size_t p = FItems[i].find('=');
        // Items without '=' are passed over, and of several equal names the first one wins.
        if (p != std::string::npos && SameText(std::string_view(FItems[i]).substr(0, p), Name))
            return static_cast<int>(i);
    }
    return -1;
}

std::string TStringList::Values(std::string_view Name) const {
    int i = IndexOfName(Name);
    if (i < 0) return {};
    const std::string& s = FItems[static_cast<size_t>(i)];
    // Later '=' signs belong to the value: "a=b=c" gives "b=c" for a.
    return s.substr(s.find('=') + 1);
}

void TStringList::SetValues(std::string_view Name, const std::string& Value) {
    int i = IndexOfName(Name);
    // An empty value removes the item, so Values returns "" afterwards unless a later item has the
    // same name.
    if (Value.empty()) {
        if (i >= 0) Delete(i);
        return;
    }
    std::string line = std::string(Name) + "=" + Value;
    // Replacing in place keeps the item's position and its number.
    if (i >= 0) FItems[static_cast<size_t>(i)] = line;
    else Add(line);
}

void TStringList::LoadFromFile(const std::string& FileName) {
    std::ifstream in(FileName, std::ios::binary);
    if (!in) throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(errno));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) throw EReadError("Cannot read file \"" + FileName + "\"");
    // The list is replaced last, so a file that cannot be opened leaves the old items in place. An
    // empty file gives an empty list.
    SetText(content.str());
}

void TStringList::SaveToFile(const std::string& FileName) const {
    std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
    if (!out) throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
    std::string text = Text();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing writes out what is still buffered, so the check has to come after it to notice a
    // failure there, such as a full disk.
    out.close();
    if (!out) throw EWriteError("Cannot write file \"" + FileName + "\"");
}

}  // namespace orbusta
