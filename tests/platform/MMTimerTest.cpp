// The multimedia timer: periodic and one-shot ticks on its own thread, paced by the clock, and
// no tick once Kill has returned.
#include "platform/winmm/MMTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orbusta {
namespace {

// Waits (bounded) until Done holds.
template <class F>
bool WaitFor(F Done, int Ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(MMTimer, PeriodicTicksStopWhenKilled) {
    TMMTimer timer;
    std::atomic<int> ticks{0};
    std::atomic<bool> killed{false}, late{false};
    std::atomic<std::thread::id> tickThread{};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(timer.Start(5, true, [&] {
        if (killed) late = true;
        tickThread = std::this_thread::get_id();
        ++ticks;
    }));
    EXPECT_TRUE(timer.Running());
    ASSERT_TRUE(WaitFor([&] { return ticks >= 10; }));
    // Ten ticks of 5 ms cannot come sooner than 50 ms after the start.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_NE(tickThread.load(), std::this_thread::get_id());
    timer.Kill();
    killed = true;
    const int atKill = ticks;
    EXPECT_FALSE(timer.Running());
    // A restart ticks again, and proves the old thread is gone without waiting on a guess.
    std::atomic<int> again{0};
    ASSERT_TRUE(timer.Start(1, true, [&] { ++again; }));
    ASSERT_TRUE(WaitFor([&] { return again >= 3; }));
    timer.Kill();
    EXPECT_EQ(ticks, atKill);
    EXPECT_FALSE(late);
}

TEST(MMTimer, OneShotAndRefusedStarts) {
    TMMTimer timer;
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    ASSERT_TRUE(timer.Start(2, false, [&] {
        std::lock_guard g(m);
        ++ticks;
        cv.notify_all();
    }));
    {
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return ticks == 1; }));
    }
    timer.Kill();  // the thread has ended after its one tick
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(timer.Start(0, true, [] {}));
    EXPECT_FALSE(timer.Start(10, true, nullptr));
    EXPECT_FALSE(timer.Running());
}

}  // namespace
}  // namespace orbusta
