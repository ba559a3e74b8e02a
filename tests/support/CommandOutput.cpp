/*
 * Runs shell commands through a pipe and collects their output. RunWireReader passes its data
 * through a temporary file, which exists only for the length of the call.
 */
#include "support/CommandOutput.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>

namespace orbusta::test {

std::string CommandOutput(const std::string& Command) {
    std::string out;
    if (FILE* p = popen(Command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // The exit status is dropped, so a failing command shows only in what it printed.
        pclose(p);
    }
    return out;
}

std::string RunWireReader(const std::string& Script, const std::string& FileTag, const std::string& Mode,
                          const std::vector<uint8_t>& Data) {
    // Tests run in parallel processes: each run has a file of its own.
    static std::atomic<int> runs{0};
    const std::string file = testing::TempDir() + FileTag + Mode + "_" + std::to_string(::getpid()) + "_" +
                             std::to_string(++runs) + ".bin";
    {
        // The enclosing block closes the stream, which flushes the data to the file before the
        // script opens it.
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    }
    const std::string out = CommandOutput("python3 " + Script + " " + Mode + " " + file);
    std::remove(file.c_str());
    return out;
}

}  // namespace orbusta::test
