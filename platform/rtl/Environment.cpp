#include "platform/rtl/Environment.h"

#include <cstdlib>

#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

namespace {

// getenv hands out pointers into the environment that setenv may free; every access through
// these wrappers copies under this lock. It guards the process environment, which has no
// object of ours to mark; taken last (a caller may hold its own lock around these calls).
TZkMutex gEnvLock;

bool ValidName(const std::string& Name) { return !Name.empty() && Name.find('=') == std::string::npos; }

}  // namespace

std::string GetEnvironmentVariable(const std::string& Name) {
    if (!ValidName(Name)) return {};
    TZkGuard lock(gEnvLock);
    const char* v = std::getenv(Name.c_str());
    return v != nullptr ? std::string(v) : std::string();
}

bool HasEnvironmentVariable(const std::string& Name) {
    if (!ValidName(Name)) return false;
    TZkGuard lock(gEnvLock);
    return std::getenv(Name.c_str()) != nullptr;
}

bool SetEnvironmentVariable(const std::string& Name, const std::string& Value) {
    if (!ValidName(Name)) return false;
    TZkGuard lock(gEnvLock);
    return ::setenv(Name.c_str(), Value.c_str(), 1) == 0;
}

bool UnsetEnvironmentVariable(const std::string& Name) {
    if (!ValidName(Name)) return false;
    TZkGuard lock(gEnvLock);
    return ::unsetenv(Name.c_str()) == 0;
}

std::string GetTempFolder() {
    std::string folder = GetEnvironmentVariable("TMPDIR");
    if (folder.empty()) folder = "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace orbusta
