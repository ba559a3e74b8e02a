// Test helper: a fresh folder of the test's own under /tmp, removed with everything in it when
// the object goes. The object owns the folder; use it from one thread at a time.
#pragma once

#include <string>

namespace orbusta::test {

class TTempFolder {
public:
    // Makes /tmp/<Prefix>XXXXXX; Path() is "" when the folder could not be made.
    explicit TTempFolder(const std::string& Prefix);
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

}  // namespace orbusta::test
