// Test helper: runs a command line that a test built from fixed words and its own paths, and
// hands back what the command printed on its standard output. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orbusta::test {

// What Command printed on its standard output ("" when it could not be started).
std::string CommandOutput(const std::string& Command);

// Writes Data to a file of its own (FileTag names it, with Mode, this process and a run
// number, so that parallel test programs never share one), runs the Python wire reader
// Script on it in Mode, removes the file and returns what the reader printed.
std::string RunWireReader(const std::string& Script, const std::string& FileTag, const std::string& Mode,
                          const std::vector<uint8_t>& Data);

}  // namespace orbusta::test
