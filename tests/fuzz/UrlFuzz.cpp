// Fuzz target: URL, query-value, Base64 and authentication-challenge parsing of the client.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/net/MZkInetUtils.h"
#include "ipcam/inet/MZkInet.h"
#include "ipcam/inet/MZkInetPrivate.h"

using namespace orbusta;
using namespace orbusta::MZkInet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    std::string prefix, host, path, user, password, portText;
    uint16_t port = 0;
    ParseURL(text, prefix, host, path, user, password, portText);
    ParseURL2(text, host, path, port, 80);
    ExtractUserFromURL(text, user, password);
    DeleteUserFromURL(text);
    URLDecode(text);
    URLEncode(text);
    DecodeBase64(text);
    URL_GetValue(text, "id");
    URL_GetValueInt(text, "port", 0);
    XML_GetValue(text, "name");
    URLC_GetValue(text, "mode");
    Unquote(GetAuthParamValue(text, "realm"));
    TZkMHeaderInfo info;
    std::string realm;
    detail::ParseChallengeInto(text, false, info, realm);
    detail::ParseChallengeInto(text, true, info, realm);
    return 0;
}
