// Test helper: runs the application's main loop on the calling (main) thread until a
// condition holds or a time-out passes. Every threaded test waits through it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orbusta::test {

// Pumps the main loop (synchronised calls, queued calls, timers) in short waits until Done()
// is true or TimeoutMs passed; returns Done()'s last answer.
bool PumpUntil(std::function<bool()> Done, int TimeoutMs = 5000);

// Ends the test program with a message when the guarded scope has not finished within
// TimeoutMs: for calls that would otherwise hang (a stop routine waiting for a worker).
class Watchdog {
public:
    explicit Watchdog(std::string What, int TimeoutMs = 20000);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex FMutex;
    std::condition_variable FDone;
    bool FFinished = false;
    std::thread FThread;
};

}  // namespace orbusta::test
