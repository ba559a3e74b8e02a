// The timer queue: one-shot timers due on the suite's clock (a test clock here), changed,
// deleted without waiting, and a queue whose deletion waits out a running callback.
#include "platform/winmm/TimerQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/FakeClock.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

using test::PumpUntil;

// Gives the queue's thread time to act on a clock it has seen (it looks every few ms).
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(TimerQueue, OneShotTimersFireOnceWhenTheClockReachesThemInDueOrder) {
    test::FakeClock clock;
    TTimerQueue queue;
    std::mutex lock;
    std::vector<int> fired;
    auto note = [&](int V) {
        return [&, V] {
            std::lock_guard g(lock);
            fired.push_back(V);
        };
    };
    const auto late = queue.CreateTimer(300, note(300));
    const auto early = queue.CreateTimer(100, note(100));
    ASSERT_NE(late, 0u);
    ASSERT_NE(early, 0u);
    EXPECT_NE(late, early);
    clock.Advance(99);
    Settle();
    {
        std::lock_guard g(lock);
        EXPECT_TRUE(fired.empty()) << "a timer fired before its due time";
    }
    clock.Advance(1);
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard g(lock);
        return fired.size() == 1;
    }));
    clock.Advance(1000);
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard g(lock);
        return fired.size() == 2;
    }));
    clock.Advance(1000);
    Settle();
    std::lock_guard g(lock);
    EXPECT_EQ(fired, (std::vector<int>{100, 300}));
    // A fired one-shot timer still exists until deleted.
    EXPECT_EQ(queue.TimerCount(), 2u);
}

TEST(TimerQueue, ChangeRearmsAndDeleteCancels) {
    test::FakeClock clock;
    TTimerQueue queue;
    std::atomic<int> a{0}, b{0};
    const auto ta = queue.CreateTimer(100, [&] { ++a; });
    const auto tb = queue.CreateTimer(100, [&] { ++b; });
    // Moved later: not at 100 but at 50 + 500.
    ASSERT_TRUE(queue.ChangeTimer(ta, 500));
    clock.Advance(50);
    ASSERT_TRUE(queue.DeleteTimer(tb));
    EXPECT_FALSE(queue.DeleteTimer(tb));
    EXPECT_FALSE(queue.ChangeTimer(tb, 10));
    clock.Advance(100);
    Settle();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    clock.Advance(400);
    ASSERT_TRUE(PumpUntil([&] { return a == 1; }));
    // A fired timer armed again fires again.
    ASSERT_TRUE(queue.ChangeTimer(ta, 10));
    clock.Advance(10);
    ASSERT_TRUE(PumpUntil([&] { return a == 2; }));
    EXPECT_EQ(b, 0);
    EXPECT_EQ(queue.CreateTimer(10, nullptr), 0u);
}

TEST(TimerQueue, CallbacksMayDeleteTheirOwnTimerButNotTheQueue) {
    test::FakeClock clock;
    TTimerQueue queue;
    std::atomic<bool> done{false}, refused{false};
    std::atomic<TTimerQueue::TTimerId> id{0};
    id = queue.CreateTimer(10, [&] {
        queue.DeleteTimer(id);
        refused = !queue.Delete();
        done = true;
    });
    clock.Advance(10);
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    EXPECT_TRUE(refused);
    EXPECT_EQ(queue.TimerCount(), 0u);
    // The queue still works after the refused deletion.
    std::atomic<bool> again{false};
    ASSERT_NE(queue.CreateTimer(5, [&] { again = true; }), 0u);
    clock.Advance(5);
    EXPECT_TRUE(PumpUntil([&] { return again.load(); }));
}

TEST(TimerQueue, DeleteWaitsForTheRunningCallbackAndNothingRunsAfterIt) {
    // The real clock: the timer fires 1 ms from now.
    TTimerQueue queue;
    std::atomic<bool> inside{false}, release{false}, finished{false};
    std::atomic<int> after{0};
    queue.CreateTimer(1, [&] {
        inside = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished = true;
    });
    queue.CreateTimer(2, [&] { ++after; });
    ASSERT_TRUE(PumpUntil([&] { return inside.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    ASSERT_TRUE(queue.Delete());
    EXPECT_TRUE(finished) << "Delete returned while a callback was running";
    releaser.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(after, 0);
    EXPECT_TRUE(queue.Delete());
    EXPECT_EQ(queue.CreateTimer(1, [] {}), 0u);
}

}  // namespace
}  // namespace orbusta
