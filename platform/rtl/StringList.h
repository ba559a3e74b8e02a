// A list of text lines with the class library's text, delimited-text and name=value views.
// The list owns its strings; one list is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbusta {

class TStringList {
public:
    // Adds at the end and returns the new line's index.
    int Add(const std::string& S);
    // Inserts before Index (0..Count); raises EListError outside that range.
    void Insert(int Index, const std::string& S);
    // Raises EListError for an index outside 0..Count-1.
    void Delete(int Index);
    void Clear();
    int Count() const { return static_cast<int>(FItems.size()); }

    // A value kept beside each line (the class library's item object; 0 unless given). Insert,
    // Delete and Clear move or drop it with its line; replacing the whole text clears them all.
    int AddObject(const std::string& S, intptr_t Object);
    // Raises EListError for an index outside 0..Count-1.
    intptr_t Objects(int Index) const;

    // Brackets a batch of changes (counted; for views that redraw a list once per batch).
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate() {
        if (FUpdateCount > 0) --FUpdateCount;
    }
    int UpdateCount() const { return FUpdateCount; }

    // Raises EListError for an index outside 0..Count-1.
    const std::string& Strings(int Index) const;
    void SetStrings(int Index, const std::string& S);

    // The first line equal to S (compared without regard to ASCII case unless CaseSensitive);
    // -1 when there is none.
    int IndexOf(std::string_view S) const;
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool Value) { FCaseSensitive = Value; }

    // Every line followed by "\n".
    std::string Text() const;
    // Splits at "\r\n", "\n" or "\r"; a final line break does not make an empty last line.
    void SetText(std::string_view Value);

    // Lines joined by Delimiter; a line containing the delimiter or a quote (or, without
    // StrictDelimiter, a blank or control character) is quoted with '"', inner quotes doubled.
    std::string DelimitedText() const;
    // Replaces the lines by the items of Value. Items are split at Delimiter and, without
    // StrictDelimiter, also at blanks outside quotes; "quoted ""items""" keep blanks and
    // delimiters; a delimiter at the very end adds an empty item.
    void SetDelimitedText(std::string_view Value);
    char Delimiter() const { return FDelimiter; }
    void SetDelimiter(char Value) { FDelimiter = Value; }
    bool StrictDelimiter() const { return FStrictDelimiter; }
    void SetStrictDelimiter(bool Value) { FStrictDelimiter = Value; }
    // The delimited text with ',' as delimiter and blanks splitting, whatever is set.
    std::string CommaText() const;
    void SetCommaText(std::string_view Value);

    // Name=value lines: the text before the first '=' of a line ("" when it has none).
    std::string Names(int Index) const;
    // The index of the first line whose name is Name; -1 when none.
    int IndexOfName(std::string_view Name) const;
    // The text after the first '=' of the line named Name; "" when there is none.
    std::string Values(std::string_view Name) const;
    // Replaces the value of the line named Name, adds "Name=Value" when there is none, and
    // deletes the line when Value is empty.
    void SetValues(std::string_view Name, const std::string& Value);

    // Raise EFOpenError / EFCreateError when the file cannot be read / written.
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName) const;

private:
    bool SameText(std::string_view A, std::string_view B) const;
    void CheckIndex(int Index, int Limit) const;
    std::string Delimited(char Delim, bool Strict) const;
    void SetDelimited(std::string_view Value, char Delim, bool Strict);

    std::vector<std::string> FItems;
    std::vector<intptr_t> FObjects;  // may be shorter than FItems: the missing ones are 0
    int FUpdateCount = 0;
    char FDelimiter = ',';
    bool FStrictDelimiter = false;
    bool FCaseSensitive = false;
};

}  // namespace orbusta
