// Fuzz target: the strict readers of camera replies. Byte 0 picks the form (key=value or XML);
// the rest is a list of keys, then the reply text, split at the first 0x1E byte (keys split at
// 0x1F). Every reader is asked for every key; a value never exceeds the value limit, a failed
// read always says why, and nothing raises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipcam/control/MZkCamReply.h"

using namespace orbusta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1 || Size > 2 * 1024 * 1024) return 0;
    const TZkCamReply::TForm form = (Data[0] & 1) != 0 ? TZkCamReply::rfXML : TZkCamReply::rfKeyValue;
    const std::string rest(reinterpret_cast<const char*>(Data + 1), Size - 1);
    const size_t split = rest.find('\x1E');
    const std::string keyText = split == std::string::npos ? std::string() : rest.substr(0, split);
    const std::string text = split == std::string::npos ? rest : rest.substr(split + 1);
    std::vector<std::string> keys(1);
    for (char c : keyText) {
        if (c == '\x1F' && keys.size() < 16) keys.emplace_back();
        else keys.back() += c;
    }
    TZkCamReply reply("fuzz", text, form);
    for (const std::string& key : keys) {
        const std::string value = reply.Text(key, "default");
        if (value.size() > kZkCamMaxValueBytes && value != "default") std::abort();
        reply.Int(key, 1);
        reply.Int64(key, 2);
        reply.Bool(key, false);
        reply.Has(key);
        reply.RequireElement(key);
    }
    reply.RequireSomeKey();
    if (!reply.Ok() && reply.Error().empty()) std::abort();
    return 0;
}
