// A Python program run as a network peer by a test: it prints "port P" first, then report
// lines up to "end". The peer ends by itself (its waits are bounded) and is ended when the
// object goes. Plus small helpers for the report lines and for loopback ports.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orbusta::test {

class TPythonPeer {
public:
    // Runs python3 with Args (a script path or "-c" and its text, then its arguments) and
    // reads the port line within 10 s; Port stays 0 when none came.
    explicit TPythonPeer(const std::vector<std::string>& Args);
    ~TPythonPeer();
    TPythonPeer(const TPythonPeer&) = delete;
    TPythonPeer& operator=(const TPythonPeer&) = delete;

    // The next line, or "" when none came within TimeoutMs.
    std::string ReadLine(int TimeoutMs);
    // The lines up to "end" (excluded), within TimeoutMs.
    std::vector<std::string> Report(int TimeoutMs = 20000);

    uint16_t Port = 0;

private:
    pid_t FPid = -1;
    int FOut = -1;
    std::string FBuf;
};

bool LinesHave(const std::vector<std::string>& Lines, const std::string& Text);
std::string LinesJoined(const std::vector<std::string>& Lines);
// Sends the datagram "ZKSTOP" that ends a UDP peer's intake.
void SendUdpStop(uint16_t Port);
// A loopback TCP port nobody listens on: bound, then closed.
uint16_t DeadTcpPort();

}  // namespace orbusta::test
