#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/vcl/SyncObjs.h"
#include "platform/vcl/Thread.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"

using namespace orbusta;
using orbusta::test::PumpUntil;
using orbusta::test::Watchdog;

namespace {

// A thread whose body is a lambda; the test decides what Execute does.
class LambdaThread : public TThread {
public:
    explicit LambdaThread(std::function<void(LambdaThread&)> Body, bool CreateSuspended = true)
        : TThread(CreateSuspended), FBody(std::move(Body)) {}
    ~LambdaThread() override {
        // The body lives in this class: the thread must be gone before it (unless the thread
        // is freeing itself).
        if (Started() && std::this_thread::get_id() != ThreadID()) {
            Terminate();
            WaitFor();
        }
    }
    using TThread::Terminated;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(LambdaThread&)> FBody;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TEvent and TCriticalSection

TEST(Event, ResetModesAndTimeouts) {
    struct Case {
        bool manual;
        bool initial;
        TWaitResult first;
        TWaitResult second;  // a second wait without a new SetEvent
    };
    const Case cases[] = {
        {true, true, wrSignaled, wrSignaled},  // manual reset stays signalled
        {false, true, wrSignaled, wrTimeout},  // automatic reset lets one waiter through
        {true, false, wrTimeout, wrTimeout},
        {false, false, wrTimeout, wrTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual=" << c.manual << " initial=" << c.initial);
        TEvent event(c.manual, c.initial);
        EXPECT_EQ(event.WaitFor(0), c.first);
        EXPECT_EQ(event.WaitFor(1), c.second);
        event.SetEvent();
        event.ResetEvent();
        EXPECT_EQ(event.WaitFor(0), wrTimeout);
    }
}

TEST(Event, SetOnAnotherThreadWakesAnInfiniteWait) {
    TEvent event(false, false);
    std::thread setter([&] { event.SetEvent(); });
    Watchdog guard("infinite event wait");
    EXPECT_EQ(event.WaitFor(INFINITE), wrSignaled);
    setter.join();
}

// A bounded wait ends as soon as another thread sets the event, long before its time-out; an
// automatic-reset event is clear again afterwards, a manual-reset one stays signalled.
TEST(Event, SetOnAnotherThreadEndsABoundedWaitEarly) {
    for (bool manual : {true, false}) {
        SCOPED_TRACE(testing::Message() << "manual=" << manual);
        TEvent event(manual, false);
        std::thread setter([&] { event.SetEvent(); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(event.WaitFor(60000), wrSignaled);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        setter.join();
        EXPECT_EQ(event.WaitFor(0), manual ? wrSignaled : wrTimeout);
    }
}

// One SetEvent of an automatic-reset event lets exactly one of two bounded waiters through,
// whether it comes before or while they wait; the other times out.
TEST(Event, AutomaticResetReleasesOneOfTwoWaiters) {
    TEvent event(false, false);
    auto wait = [&] { return std::async(std::launch::async, [&] { return event.WaitFor(1500); }); };
    auto first = wait();
    auto second = wait();
    event.SetEvent();
    const TWaitResult a = first.get();
    const TWaitResult b = second.get();
    EXPECT_EQ((a == wrSignaled) + (b == wrSignaled), 1);
    EXPECT_EQ((a == wrTimeout) + (b == wrTimeout), 1);
    EXPECT_EQ(event.WaitFor(0), wrTimeout);
}

// The section is entered twice on purpose; the compiler's lock analysis models every lock as
// not re-entrant, so it is told to leave this test alone.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif
TEST(CriticalSection, ReentrantOnItsThreadExclusiveAcrossThreads) {
    TCriticalSection section;
    section.Enter();
    ASSERT_TRUE(section.TryEnter());  // the holder may enter again
    auto other = [&] {
        return std::async(std::launch::async,
                          [&] {
                              bool entered = section.TryEnter();
                              if (entered) section.Leave();
                              return entered;
                          })
            .get();
    };
    EXPECT_FALSE(other());
    section.Leave();
    EXPECT_FALSE(other());  // still held once
    section.Leave();
    EXPECT_TRUE(other());
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// ---------------------------------------------------------------------------------------------
// TThread

TEST(Thread, NeverStartedThreadHasNoOsThread) {
    std::atomic<bool> ran{false};
    {
        LambdaThread thread([&](LambdaThread&) { ran = true; });
        EXPECT_TRUE(thread.Suspended());
        EXPECT_EQ(thread.ThreadID(), std::thread::id());
        thread.WaitFor();  // nothing to wait for
        EXPECT_FALSE(thread.WaitForEnd(0));
    }
    EXPECT_FALSE(ran);
}

TEST(Thread, CreatedNotSuspendedStartsAfterConstruction) {
    std::promise<std::thread::id> seen;
    LambdaThread thread([&](LambdaThread&) { seen.set_value(std::this_thread::get_id()); }, false);
    thread.AfterConstruction();
    auto id = seen.get_future();
    ASSERT_EQ(id.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(id.get(), thread.ThreadID());
    EXPECT_NE(thread.ThreadID(), MainThreadID());
    EXPECT_THROW(thread.Start(), Exception);
}

TEST(Thread, SynchronizeRunsOnMainThreadAndBlocksTheWorker) {
    std::atomic<int> step{0};
    std::thread::id ranOn;
    LambdaThread thread([&](LambdaThread& self) {
        self.Synchronize([&] {
            ranOn = std::this_thread::get_id();
            step = 1;
        });
        // Only reached once the main thread ran the call.
        int expected = 1;
        step.compare_exchange_strong(expected, 2);
    });
    thread.Start();
    ASSERT_TRUE(PumpUntil([&] { return thread.Finished(); }));
    EXPECT_EQ(step.load(), 2);
    EXPECT_EQ(ranOn, MainThreadID());
    EXPECT_TRUE(IsMainThread());
}

TEST(Thread, QueueDoesNotWaitAndRunsInPostingOrder) {
    std::vector<int> order;  // touched on the main thread only
    LambdaThread thread([&](LambdaThread& self) {
        for (int i = 0; i < 20; ++i) self.Queue([&order, i] { order.push_back(i); });
    });
    thread.Start();
    // The worker ends without anyone pumping: Queue did not wait.
    ASSERT_TRUE(thread.WaitForEnd(5000));
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(PumpUntil([&] { return order.size() == 20; }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(Thread, ExecuteRaisingKeepsTheTextAndStillEndsCleanly) {
    test::TLogCapture log;
    std::atomic<bool> terminateOnMain{false};
    LambdaThread thread([](LambdaThread&) { throw std::runtime_error("device vanished"); });
    thread.OnTerminate = [&](TObject* Sender) {
        EXPECT_EQ(Sender, &thread);
        EXPECT_EQ(thread.FatalException(), "device vanished");  // known before the handler runs
        terminateOnMain = IsMainThread();
    };
    thread.Start();
    ASSERT_TRUE(PumpUntil([&] { return thread.Finished(); }));
    EXPECT_TRUE(terminateOnMain);
    EXPECT_EQ(thread.FatalException(), "device vanished");
    // The end of the thread is reported, not only kept for whoever reads it.
    EXPECT_TRUE(log.Has("thread", "ended by an exception: device vanished")) << log.Text();
}

TEST(Thread, SynchronizeRaisesTheCallsExceptionInTheWorker) {
    std::string caught;
    LambdaThread thread([&](LambdaThread& self) {
        try {
            self.Synchronize([] { throw EConvertError("bad value"); });
        } catch (const EConvertError& e) {
            caught = e.what();
        }
    });
    thread.Start();
    ASSERT_TRUE(PumpUntil([&] { return thread.Finished(); }));
    EXPECT_EQ(caught, "bad value");
    EXPECT_EQ(thread.FatalException(), "");
}

TEST(Thread, CheckSynchronizeMayBeReenteredFromASynchronisedCall) {
    // The first call waits, pumping, for the second call, posted by another worker after the
    // first began: only a nested round can run it.
    std::atomic<bool> firstRunning{false}, secondRan{false}, firstSawSecond{false};
    LambdaThread first([&](LambdaThread& self) {
        self.Synchronize([&] {
            firstRunning = true;
            for (int i = 0; i < 1000 && !secondRan; ++i) CheckSynchronize(5);
            firstSawSecond = secondRan.load();
        });
    });
    LambdaThread second([&](LambdaThread& self) {
        while (!firstRunning && !self.Terminated()) std::this_thread::yield();
        self.Synchronize([&] { secondRan = true; });
    });
    first.Start();
    second.Start();
    ASSERT_TRUE(PumpUntil([&] { return first.Finished() && second.Finished(); }, 10000));
    EXPECT_TRUE(firstSawSecond);
}

TEST(Thread, FreeOnTerminateThreadFreesItselfAfterOnTerminate) {
    bool terminated = false;
    auto* thread = new LambdaThread([](LambdaThread&) {});
    thread->SetFreeOnTerminate(true);
    thread->OnTerminate = [&](TObject*) { terminated = true; };
    thread->Start();
    // LeakSanitizer reports the object if it was not freed.
    ASSERT_TRUE(PumpUntil([&] { return terminated; }));
}

namespace {

// Frees itself at its end; its destructor, one of the thread's last steps, keeps waking the
// main thread for a second, long enough to overlap the exit of the process.
class WakingToTheEndThread : public TThread {
public:
    explicit WakingToTheEndThread(std::atomic<bool>& InLastSteps) : TThread(true), FInLastSteps(InLastSteps) {
        SetFreeOnTerminate(true);
    }
    ~WakingToTheEndThread() override {
        FInLastSteps = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < until) WakeMainThread();
    }

protected:
    void Execute() override {}

private:
    std::atomic<bool>& FInLastSteps;
};

}  // namespace

TEST(Thread, SelfFreeingThreadMayWakeTheMainThreadWhileTheProcessExits) {
    // The process exits, destroying its static objects, while the thread is still waking the
    // main thread; the main queue must stay whole meanwhile. ThreadSanitizer turns a race
    // with a queue being destroyed into an exit code other than 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> inLastSteps{false};
            (new WakingToTheEndThread(inLastSteps))->Start();
            if (!PumpUntil([] { return inLastSteps.load(); })) std::exit(2);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Thread, DestroyingAWorkerBlockedInSynchronizeDoesNotDeadlock) {
    std::promise<void> aboutToSync;
    std::atomic<bool> syncRan{false};
    auto thread = std::make_unique<LambdaThread>([&](LambdaThread& self) {
        aboutToSync.set_value();
        self.Synchronize([&] { syncRan = true; });
        while (!self.Terminated()) std::this_thread::yield();
    });
    thread->Start();
    ASSERT_EQ(aboutToSync.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Watchdog guard("destructor of a thread in Synchronize");
    thread.reset();  // terminates and waits, running the pending call meanwhile
    EXPECT_TRUE(syncRan);
}

TEST(Thread, WaitForOnTheThreadItselfRaises) {
    std::promise<std::string> result;
    LambdaThread thread([&](LambdaThread& self) {
        try {
            self.WaitFor();
            result.set_value("");
        } catch (const Exception& e) {
            result.set_value(e.what());
        }
    });
    thread.Start();
    auto text = result.get_future();
    ASSERT_EQ(text.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(text.get(), "");
}

TEST(Thread, NameForDebuggingIsCutTo15Bytes) {
    struct Case {
        std::string given, expected;
    };
    const Case cases[] = {{"TZkDataThread", "TZkDataThread"}, {"TMessagingSystem", "TMessagingSyste"}};
    for (const Case& c : cases) {
        std::string seen = std::async(std::launch::async, [&] {
                               TThread::NameThreadForDebugging(c.given);
                               char name[32] = {};
                               pthread_getname_np(pthread_self(), name, sizeof name);
                               return std::string(name);
                           }).get();
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(Thread, CheckSynchronizeOffTheMainThreadRunsNothing) {
    bool ran = false;
    LambdaThread poster([&](LambdaThread& self) { self.Queue([&] { ran = true; }); });
    poster.Start();
    ASSERT_TRUE(poster.WaitForEnd(5000));
    EXPECT_FALSE(std::async(std::launch::async, [] { return CheckSynchronize(0); }).get());
    EXPECT_FALSE(ran);
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_TRUE(ran);
}
