/*
 * Spawns a program with its standard output redirected to a log file whose name is unique to the
 * process and run. Reap polls for the exit from inside the main loop, and ExitedCleanly has an
 * answer only after Reap has succeeded. Lines rereads the log from its start on each call.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "support/MainLoop.h"

extern char** environ;

namespace orbusta::test {

TChildProcess::TChildProcess(const std::string& Name, const std::vector<std::string>& Args) {
    static std::atomic<int> runs{0};
    FLog = testing::TempDir() + "zk_child_" + Name + "_" + std::to_string(::getpid()) + "_" + std::to_string(++runs) +
           ".log";
    const std::string path = std::string(ORBUSTA_TEST_PROGRAMS_DIR) + "/" + Name;
    std::vector<std::string> all{path};
    all.insert(all.end(), Args.begin(), Args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, FLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed spawn leaves no usable pid; -1 keeps Reap and the destructor from waiting on or
    // killing anything.
    if (::posix_spawn(&FPid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

TChildProcess::~TChildProcess() {
    if (FPid > 0 && !Reap(100)) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &FStatus, 0);
    }
    std::remove(FLog.c_str());
}

bool TChildProcess::Reap(int TimeoutMs) {
    // FReaped latches, so waitpid is not called again for a pid the system may have reused.
    if (!FReaped && FPid > 0)
        PumpUntil([&] { return FReaped = ::waitpid(FPid, &FStatus, WNOHANG) == FPid; }, TimeoutMs);
    return FReaped;
}

bool TChildProcess::ExitedCleanly() const { return FReaped && WIFEXITED(FStatus) && WEXITSTATUS(FStatus) == 0; }

std::vector<std::string> TChildProcess::Lines() const {
    std::ifstream f(FLog);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
}

}  // namespace orbusta::test
