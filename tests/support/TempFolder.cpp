/*
 * Creates the folder with mkdtemp(), which picks a unique name and makes the directory in one
 * step.
 */
#include "support/TempFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace orbusta::test {

TTempFolder::TTempFolder(const std::string& Prefix) {
    std::string pattern = "/tmp/" + Prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
    // The six X's were overwritten in place, so pattern now holds the real name.
    FPath = pattern;
}

TTempFolder::~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

}  // namespace orbusta::test
