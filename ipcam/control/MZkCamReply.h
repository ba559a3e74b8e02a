// Reading an IP camera's reply: the bounded fetch every vendor read uses, and strict readers of
// key=value and XML replies. A value is found only at a name boundary, so "b" never matches
// inside "ab=" (and "root.ptz" keys are found by their last part); a value that is too long,
// not a number where one is wanted, or cut off fails the read with a text naming the request
// and the key. A missing key takes the caller's default. Pure functions and value objects;
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace orbusta {

class TZkCamera;

// A camera reply longer than this is refused whole.
inline constexpr uint32_t kZkCamMaxReplyBytes = 1048576;
// A single value longer than this is refused.
inline constexpr uint32_t kZkCamMaxValueBytes = 4096;

// One GET through the camera's ExecuteStr rules (IgnoreLock as given), at most
// kZkCamMaxReplyBytes. False, and Error set ("<Request>: ..."), when nothing usable came, the
// reply was past the limit or the request failed. Request names the script, never the URL
// (which may carry credentials).
bool ZkCamFetchReply(TZkCamera* Camera, const std::string& URL, const std::string& Request,
                     const std::atomic<bool>* Flag, bool IgnoreLock, std::string& Body, std::string& Error);

class TZkCamReply {
public:
    enum TForm : uint8_t {
        rfKeyValue,  // name=value up to ";", "&" or the line end
        rfXML        // <name>value</name>
    };

    TZkCamReply(std::string Request, std::string Text, TForm Form);

    bool Has(const std::string& Key) const;
    // The value (quotes around it dropped), or Default when the key is absent.
    std::string Text(const std::string& Key, const std::string& Default = "");
    // A decimal number (a sign allowed); absent: Default; anything else fails the read.
    int32_t Int(const std::string& Key, int32_t Default);
    int64_t Int64(const std::string& Key, int64_t Default);
    // Absent or "no" or "false": false; "yes" or "true": true; else a number other than 0;
    // any other text fails the read.
    bool Bool(const std::string& Key, bool Default = false);

    // Fails the read unless at least one key asked for so far was present (a login page or
    // noise answers none).
    void RequireSomeKey();
    // Fails the read unless the reply holds the closed element Tag (XML).
    void RequireElement(const std::string& Tag);
    void Fail(const std::string& Key, const std::string& Why);

    bool Ok() const { return FError.empty(); }
    const std::string& Error() const { return FError; }
    int32_t KeysFound() const { return FKeysFound; }

private:
    // Where Key's value starts and how long it is; false when absent (or cut off: then the
    // read fails).
    bool Find(const std::string& Key, size_t& Start, size_t& Length);

    std::string FRequest;
    std::string FText;
    TForm FForm;
    std::string FError;
    int32_t FKeysFound = 0;
};

}  // namespace orbusta
