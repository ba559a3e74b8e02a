// Test helper: a fresh folder of the test's own under /tmp, removed with everything in it when
// the object goes. The object owns the folder; use it from one thread at a time.
#pragma once

#include <string>

namespace orbusta::test {

class TTempFolder {
public:
    // Makes /tmp/<Prefix>XXXXXX; raises std::runtime_error (naming the reason) when the folder
    // cannot be made, so a test without its folder fails with the cause.
    explicit TTempFolder(const std::string& Prefix = "orbusta-");
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::string& Path() const { return FPath; }
    // The path of Name inside the folder.
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};

}  // namespace orbusta::test
