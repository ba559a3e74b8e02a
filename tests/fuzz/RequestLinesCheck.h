// Fuzz helper: checks a request text the client built, on its own terms rather than the
// client's: only CR LF ends a line, no line holds a CR, LF or NUL, the request line has three
// words, every header line is "Name: value", a blank line ends the head, and a Digest answer
// names the request target as the request line carries it. A breach aborts the run.
#pragma once

#include <cstdlib>
#include <string>

namespace orbusta::fuzz {

inline void CheckRequestLines(const std::string& Text) {
    const size_t headEnd = Text.find("\r\n\r\n");
    if (headEnd == std::string::npos || headEnd + 4 != Text.size()) std::abort();
    std::string target;
    size_t pos = 0;
    for (int line = 0; pos < headEnd + 2; ++line) {
        const size_t end = Text.find("\r\n", pos);
        const std::string text = Text.substr(pos, end - pos);
        pos = end + 2;
        for (char c : text)
            if (c == '\r' || c == '\n' || c == '\0') std::abort();
        if (line == 0) {
            const size_t first = text.find(' '), second = text.find(' ', first + 1);
            if (first == 0 || first == std::string::npos || second == std::string::npos || second == first + 1 ||
                second + 1 >= text.size() || text.find(' ', second + 1) != std::string::npos)
                std::abort();
            target = text.substr(first + 1, second - first - 1);
            continue;
        }
        const size_t colon = text.find(": ");
        if (colon == 0 || colon == std::string::npos) std::abort();
        for (size_t i = 0; i < colon; ++i)
            if (text[i] == ' ' || text[i] == ':') std::abort();
        if (text.rfind("Authorization: Digest ", 0) == 0 && text.find(", uri=\"" + target + "\",") == std::string::npos)
            std::abort();
    }
}

}  // namespace orbusta::fuzz
