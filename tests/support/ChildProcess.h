// Test helper: a helper program of tests/*/programs run as a child process with its standard
// output in a file, reaped while the main loop keeps running, and killed and reaped at the
// latest when the object goes. Main thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orbusta::test {

class TChildProcess {
public:
    // Starts the program Name of the test programs folder with Args; its output goes to a
    // file of its own (removed with the object).
    TChildProcess(const std::string& Name, const std::vector<std::string>& Args);
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    bool Started() const { return FPid > 0; }
    // Pumps the main loop until the child ended; true when it did within TimeoutMs.
    bool Reap(int TimeoutMs);
    bool ExitedCleanly() const;
    // What the child printed so far, line by line.
    std::vector<std::string> Lines() const;

private:
    std::string FLog;
    pid_t FPid = -1;
    int FStatus = 0;
    bool FReaped = false;
};

}  // namespace orbusta::test
