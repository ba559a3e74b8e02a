// The environment variables of this process and the system temporary folder.
// Reads and writes go through one lock, so threads that use these wrappers never race.
#pragma once

#include <string>

namespace orbusta {

// The value of a variable; "" when it is not set.
std::string GetEnvironmentVariable(const std::string& Name);
// True when the variable is set (possibly to "").
bool HasEnvironmentVariable(const std::string& Name);
// Sets a variable for this process (and the children it starts); false on a bad name.
bool SetEnvironmentVariable(const std::string& Name, const std::string& Value);
// Removes a variable from this process's environment; false on a bad name.
bool UnsetEnvironmentVariable(const std::string& Name);

// The temporary folder: TMPDIR when set and not empty, else "/tmp"; always with a trailing '/'.
std::string GetTempFolder();

}  // namespace orbusta
