// The checked reader of camera control replies: one reply text (name=value lines, XML tags or
// name:value lines), bounded in size, whose values are looked up at a name boundary and
// converted with a recorded failure instead of a silent default. A reader owns a copy of its
// reply; it is a value used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orbusta {

enum class TZkReplyForm : uint8_t {
    KeyValue,  // "name=value" up to ";" or the line end
    Xml,       // "<name>value</name>"
    Colon,     // "name:value" up to the line end
};

// A camera reply larger than this is refused whole.
inline constexpr size_t kZkReplyMaxBytes = 1024 * 1024;
// A value longer than this fails the read of its key.
inline constexpr size_t kZkReplyMaxValue = 4096;

class TZkReplyReader {
public:
    // Request names the reply in failure texts (a script or command name, never a URL with its
    // credentials). The reply is refused when it is empty, larger than kZkReplyMaxBytes, holds
    // bytes that no text holds, or is an HTML page (a camera's login or error page).
    TZkReplyReader(std::string_view Reply, TZkReplyForm Form, std::string Request);

    // False once anything failed; Error() is the first failure's text.
    bool Ok() const { return FError.empty(); }
    const std::string& Error() const { return FError; }
    // Records a failure of the caller's own (only the first is kept).
    void Fail(const std::string& Text);
    const std::string& Reply() const { return FReply; }
    const std::string& Request() const { return FRequest; }

    // Whether the name is present (Xml: both its tags). Names match without regard to case,
    // at a boundary: the start of the reply or of a line, or after ";", "&", ".", a blank or
    // "<"; the first occurrence counts.
    bool Has(std::string_view Name) const;
    // The value (enclosing quotes or apostrophes removed), or Default when absent; a value
    // longer than kZkReplyMaxValue fails the read and gives Default.
    std::string Text(std::string_view Name, std::string_view Default = "");
    // The value as a decimal number, or Default when absent; a value that is not a number in
    // range fails the read and gives Default.
    int32_t Int(std::string_view Name, int32_t Default);
    int64_t Int64(std::string_view Name, int64_t Default);
    // Absent or "no": false; "yes": true; else a number other than 0 (a value that is no number
    // fails the read).
    bool Bool(std::string_view Name);

private:
    // Position of the value of Name and its length, or npos.
    size_t Find(std::string_view Name, size_t& Length) const;

    std::string FReply;
    TZkReplyForm FForm;
    std::string FRequest;
    std::string FError;
};

// The number of a whole decimal text (optional sign, blanks around it), false when it is none
// or out of range.
bool ZkParseInt64(std::string_view Text, int64_t& Value);

}  // namespace orbusta
