/*
 * Starts a child python3 with its standard output on a pipe and cuts what it prints into lines
 * through one buffer. The constructor consumes the first line for the port, so a report starts
 * with what follows it. The destructor signals the child, reaps it and then closes the pipe.
 */
#include "support/PythonPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace orbusta::test {

TPythonPeer::TPythonPeer(const std::vector<std::string>& Args) {
    int fds[2];
    // The defaults stay in place here: Port is 0, and with FPid and FOut at -1 ReadLine returns ""
    // and the destructor has nothing to end or close.
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all{"python3"};
    all.insert(all.end(), Args.begin(), Args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of all, so that vector must be complete before this loop
    // and unchanged until the spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&FPid, "python3", &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent kept its write end open, the pipe would not reach end of file when the
    // child exits, and ReadLine would wait out its time.
    close(fds[1]);
    FOut = fds[0];
    const std::string first = ReadLine(10000);
    if (first.rfind("port ", 0) == 0) Port = static_cast<uint16_t>(std::stoi(first.substr(5)));
}

TPythonPeer::~TPythonPeer() {
    if (FPid > 0) {
        kill(FPid, SIGTERM);
        waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) close(FOut);
}

std::string TPythonPeer::ReadLine(int TimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (int round = 0; round < 100000; ++round) {
        // The buffer is searched before polling because one read can bring several lines. With
        // "a\nb\n" buffered, this call returns "a" and leaves "b\n" for the next.
        const size_t nl = FBuf.find('\n');
        if (nl != std::string::npos) {
            std::string line = FBuf.substr(0, nl);
            FBuf.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || FOut < 0) return "";
        pollfd p{FOut, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, where the deadline check decides.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char b[4096];
        const ssize_t n = read(FOut, b, sizeof b);
        if (n <= 0) return "";
        FBuf.append(b, static_cast<size_t>(n));
    }
    return "";
}

std::vector<std::string> TPythonPeer::Report(int TimeoutMs) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < deadline && lines.size() < 100000) {
        std::string l = ReadLine(TimeoutMs);
        // ReadLine also returns "" for a blank line, so a blank line ends the report too.
        if (l.empty() || l == "end") break;
        lines.push_back(l);
    }
    return lines;
}

bool LinesHave(const std::vector<std::string>& Lines, const std::string& Text) {
    for (const auto& l : Lines)
        if (l.find(Text) != std::string::npos) return true;
    return false;
}

std::string LinesJoined(const std::vector<std::string>& Lines) {
    std::string s;
    for (const auto& l : Lines) s += l + "\n";
    return s;
}

void SendUdpStop(uint16_t Port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, "ZKSTOP", 6, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
}

uint16_t DeadTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zero port lets the system choose. The socket is bound without listening, and the number
    // stays in the address after the close.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace orbusta::test
