#include "support/TempFolder.h"

#include <stdlib.h>

#include <filesystem>

namespace orbusta::test {

TTempFolder::TTempFolder(const std::string& Prefix) {
    std::string pattern = "/tmp/" + Prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) FPath = pattern;
}

TTempFolder::~TTempFolder() {
    if (!FPath.empty()) std::filesystem::remove_all(FPath);
}

}  // namespace orbusta::test
