// Test helper: starts and stops real servers (scripted Python servers, nginx, tinyproxy, the
// GStreamer RTSP server) on 127.0.0.1 for the network client tests, and looks at this
// process's sockets. Header only; each server object owns its child process and stops it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace orbusta::test {

inline int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// True when Program is an executable file.
inline bool ProgramExists(const std::string& Program) { return ::access(Program.c_str(), X_OK) == 0; }

inline std::string ReadFileText(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port that was free a moment ago (bound to port 0 and read back).
inline int PickFreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Waits (bounded) until something accepts connections on 127.0.0.1:Port.
inline bool WaitForPort(int Port, int TimeoutMs) {
    int64_t deadline = SteadyMs() + TimeoutMs;
    for (int attempt = 0; attempt < 10000 && SteadyMs() < deadline; ++attempt) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(Port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(s);
        if (ok) return true;
        ::poll(nullptr, 0, 20);
    }
    return false;
}

// Sockets of this process connected to 127.0.0.1:Port.
inline int CountSocketsTo(int Port) {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == Port)
            ++count;
    }
    ::closedir(dir);
    return count;
}

// A child process with its standard output on a pipe; stopped (TERM, then KILL) and reaped
// when the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { Stop(); }

    // Quiet sends the child's error output to /dev/null.
    bool Start(const std::vector<std::string>& Argv, bool Quiet = false) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (Quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const std::string& a : Argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&FPid, Argv[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            FPid = -1;
            return false;
        }
        FOut = out[0];
        return true;
    }

    // The next line of the child's output, waiting at most TimeoutMs; "" on time-out or end.
    std::string ReadLine(int TimeoutMs) {
        int64_t deadline = SteadyMs() + TimeoutMs;
        for (int pass = 0; pass < 100000; ++pass) {
            size_t nl = FPending.find('\n');
            if (nl != std::string::npos) {
                std::string line = FPending.substr(0, nl);
                FPending.erase(0, nl + 1);
                return line;
            }
            int64_t left = deadline - SteadyMs();
            if (left <= 0 || FOut < 0) return "";
            pollfd p{FOut, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[512];
            ssize_t n = ::read(FOut, buffer, sizeof(buffer));
            if (n <= 0) return "";
            FPending.append(buffer, static_cast<size_t>(n));
        }
        return "";
    }

    void Stop() {
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            int status = 0;
            bool reaped = false;
            for (int i = 0; i < 300 && !reaped; ++i) {
                reaped = ::waitpid(FPid, &status, WNOHANG) == FPid;
                if (!reaped) ::poll(nullptr, 0, 10);
            }
            if (!reaped) {
                ::kill(FPid, SIGKILL);
                ::waitpid(FPid, &status, 0);
            }
            FPid = -1;
        }
        if (FOut >= 0) ::close(FOut);
        FOut = -1;
    }

    pid_t Pid() const { return FPid; }

private:
    pid_t FPid = -1;
    int FOut = -1;
    std::string FPending;
};

// A Python server script that prints "PORT <n>" when it listens.
class ScriptServer {
public:
    // Starts Script with Args; Port() is 0 when it did not come up.
    bool Start(const std::string& Python, const std::string& Script, const std::vector<std::string>& Args = {},
               int TimeoutMs = 20000) {
        std::vector<std::string> argv{Python, "-u", Script};
        argv.insert(argv.end(), Args.begin(), Args.end());
        if (!FChild.Start(argv)) return false;
        int64_t deadline = SteadyMs() + TimeoutMs;
        for (int i = 0; i < 100 && SteadyMs() < deadline; ++i) {
            std::string line = FChild.ReadLine(static_cast<int>(deadline - SteadyMs()));
            if (line.rfind("PORT ", 0) == 0) {
                FPort = std::atoi(line.c_str() + 5);
                return FPort > 0;
            }
            if (line.empty()) break;
        }
        return false;
    }
    int Port() const { return FPort; }
    void Stop() { FChild.Stop(); }

private:
    ChildProcess FChild;
    int FPort = 0;
};

}  // namespace orbusta::test
