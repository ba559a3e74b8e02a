// Fuzz target: the GStreamer launch-description builder with outside values (URL, user,
// password, proxy values) taken from the input. Reads the description as GStreamer's parser
// does (quoted strings with backslash escapes) and stops the run when a value ended its quotes:
// an unclosed quote, a link mark more than the template has, or a quoted value that does not
// read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engines/MZkGSTLaunch.h"

using namespace orbusta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    // The first byte picks the source kind and format; the rest is split at NUL bytes.
    const TZkGSourceDevice kinds[] = {zkgdsRTSP, zkgdsHTTP, zkgdsMJPEG, zkgdsFile, zkgdsUDP};
    const TZkGFormat formats[] = {zkgfJPEG, zkgfH264, zkgfMP4_H264, zkgfAVI_MPEG};
    std::vector<std::string> parts(6);
    size_t p = 0;
    for (size_t i = 1; i < Size; ++i) {
        if (Data[i] == 0 && p + 1 < parts.size()) ++p;
        else parts[p] += static_cast<char>(Data[i]);
    }
    TZkGLaunchSettings s;
    s.SourceDevice = kinds[Data[0] % 5];
    s.VideoType = formats[(Data[0] / 5) % 4];
    s.SourceName = parts[0];
    s.UserName = parts[1];
    s.UserPassword = parts[2];
    s.ProxyMode = zkmManualSettings;
    s.ProxyHost = parts[3];
    s.ProxyUsername = parts[4];
    s.ProxyPassword = parts[5];
    s.ProxyPort = 8080;
    std::string d = ZkGBuildLaunchDescription(s);

    // The same settings with harmless values, for the source kind the URL's scheme chose: the
    // template's own link marks.
    TZkGLaunchSettings plain = s;
    plain.SourceName = s.SourceDevice == zkgdsUDP ? "udp://h" : "x";
    plain.UserName = plain.UserPassword = plain.ProxyHost = plain.ProxyUsername = plain.ProxyPassword = "v";
    auto marks = [](const std::string& Text, std::vector<std::string>* Quoted) {
        int links = 0;
        bool inQuote = false;
        std::string value;
        for (size_t i = 0; i < Text.size(); ++i) {
            const char c = Text[i];
            if (inQuote) {
                if (c == '\\' && i + 1 < Text.size()) value += Text[++i];
                else if (c == '"') {
                    inQuote = false;
                    if (Quoted) Quoted->push_back(value);
                } else value += c;
            } else if (c == '"') {
                inQuote = true;
                value.clear();
            } else if (c == '!') {
                ++links;
            }
        }
        if (inQuote) std::abort();  // a value left its string open
        return links;
    };
    std::vector<std::string> quoted;
    const int links = marks(d, &quoted);
    const int expected = marks(ZkGBuildLaunchDescription(plain), nullptr);
    if (links != expected) std::abort();  // a value added a link
    // Each quoted value reads back as it was written.
    for (const std::string& q : quoted)
        if (d.find(ZkGQuote(q)) == std::string::npos) std::abort();
    return 0;
}
