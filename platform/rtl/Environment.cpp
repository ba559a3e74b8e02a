#include "platform/rtl/Environment.h"

#include <cstdlib>
#include <mutex>

namespace orbusta {

namespace {

// getenv hands out pointers into the environment that setenv may free; every access through
// these wrappers copies under this lock.
std::mutex gEnvLock;

bool ValidName(const std::string& Name) { return !Name.empty() && Name.find('=') == std::string::npos; }

}  // namespace

std::string GetEnvironmentVariable(const std::string& Name) {
    if (!ValidName(Name)) return {};
    std::lock_guard<std::mutex> lock(gEnvLock);
    const char* v = std::getenv(Name.c_str());
    return v != nullptr ? std::string(v) : std::string();
}

bool HasEnvironmentVariable(const std::string& Name) {
    if (!ValidName(Name)) return false;
    std::lock_guard<std::mutex> lock(gEnvLock);
    return std::getenv(Name.c_str()) != nullptr;
}

bool SetEnvironmentVariable(const std::string& Name, const std::string& Value) {
    if (!ValidName(Name)) return false;
    std::lock_guard<std::mutex> lock(gEnvLock);
    return ::setenv(Name.c_str(), Value.c_str(), 1) == 0;
}

bool UnsetEnvironmentVariable(const std::string& Name) {
    if (!ValidName(Name)) return false;
    std::lock_guard<std::mutex> lock(gEnvLock);
    return ::unsetenv(Name.c_str()) == 0;
}

std::string GetTempFolder() {
    std::string folder = GetEnvironmentVariable("TMPDIR");
    if (folder.empty()) folder = "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace orbusta
