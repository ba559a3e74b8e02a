/*
 * Exercises window timers, calls queued to the main thread and the timer component, all driven by
 * running the application's message loop. Where a fake clock is in scope, time moves just when the
 * test advances it, so a tick needs both an advance and a round of message processing. Several
 * tests release a window, a timer or a neighbouring timer at awkward moments, as ticks must not
 * reach something already gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/Thread.h"
#include "support/FakeClock.h"
#include "support/MainLoop.h"

using namespace orbusta;
using orbusta::test::FakeClock;
using orbusta::test::PumpUntil;

namespace {

// A hidden window that records the timer identifiers it was sent.
struct TickRecorder {
    std::vector<intptr_t> ticks;
    // The handler keeps the recorder's address, so a recorder must stay where it was created for
    // as long as its window exists.
    HWND wnd = AllocateHWnd([this](TMessage& m) {
        EXPECT_EQ(m.Msg, WM_TIMER);
        EXPECT_TRUE(IsMainThread());
        ticks.push_back(m.WParam);
    });
    ~TickRecorder() { DeallocateHWnd(wnd); }
};

}  // namespace

TEST(WindowTimer, TicksComeFromTheMainLoopOnTheSuitesClock) {
    FakeClock clock;
    TickRecorder rec;
    ASSERT_NE(rec.wnd, 0u);
    ASSERT_NE(SetTimer(rec.wnd, 7, 100), 0u);
    Application()->ProcessMessages();
    EXPECT_TRUE(rec.ticks.empty());
    // One unit short of the interval of 100, so the tick must wait for the next step.
    clock.Advance(99);
    Application()->ProcessMessages();
    EXPECT_TRUE(rec.ticks.empty());
    clock.Advance(1);
    Application()->ProcessMessages();
    EXPECT_EQ(rec.ticks, std::vector<intptr_t>{7});
    // A loop that comes late gets one tick, not a burst.
    clock.Advance(1000);
    // Ten intervals have passed, yet two rounds of the loop add a single tick, bringing the total
    // to 2.
    Application()->ProcessMessages();
    Application()->ProcessMessages();
    EXPECT_EQ(rec.ticks.size(), 2u);
    EXPECT_TRUE(KillTimer(rec.wnd, 7));
    EXPECT_FALSE(KillTimer(rec.wnd, 7));
    clock.Advance(1000);
    Application()->ProcessMessages();
    EXPECT_EQ(rec.ticks.size(), 2u);
}

TEST(WindowTimer, TimersOfAReleasedWindowStopAndUnknownWindowsGetNone) {
    FakeClock clock;
    auto rec = std::make_unique<TickRecorder>();
    ASSERT_NE(SetTimer(rec->wnd, 1, 10), 0u);
    ASSERT_NE(SetTimer(rec->wnd, 0, 10), 0u);  // identifier 0 still reports success
    // The handle is copied out because the recorder holding it is destroyed next.
    HWND gone = rec->wnd;
    rec.reset();
    clock.Advance(100);
    Application()->ProcessMessages();  // nothing may reach the freed recorder (ASan)
    EXPECT_EQ(SetTimer(gone, 1, 10), 0u);
    EXPECT_EQ(SetTimer(0, 1, 10), 0u);
    EXPECT_EQ(AllocateHWnd(nullptr), 0u);
}

TEST(WindowTimer, ACallbackMayKillTheOtherTimerDueInTheSameRound) {
    FakeClock clock;
    std::vector<intptr_t> ticks;
    HWND wnd = 0;
    // The window variable is captured by reference, since it gets its value after the handler has
    // been made.
    wnd = AllocateHWnd([&](TMessage& m) {
        ticks.push_back(m.WParam);
        // Each timer kills the other, so whichever comes first, a second tick would mean that a
        // killed timer still fired.
        KillTimer(wnd, m.WParam == 1 ? 2 : 1);
    });
    SetTimer(wnd, 1, 50);
    SetTimer(wnd, 2, 50);
    clock.Advance(50);
    Application()->ProcessMessages();
    EXPECT_EQ(ticks.size(), 1u);
    DeallocateHWnd(wnd);
}

TEST(WindowTimer, HandleMessageWakesForASynchronisedCallBeforeItsTimeOut) {
    std::atomic<bool> ran{false};
    std::thread poster([&] { TThread::Queue(nullptr, [&] { ran = true; }); });
    // Joining first makes sure the call is already queued when the loop starts to wait.
    poster.join();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Application()->HandleMessage(20000));
    EXPECT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TimerComponent, FiresOnTheMainThreadUntilDisabled) {
    TComponent owner;
    auto* timer = new TTimer(&owner);  // the owner frees it
    EXPECT_EQ(timer->Interval(), 1000u);
    EXPECT_TRUE(timer->Enabled());
    int fired = 0;
    timer->SetInterval(10);
    timer->SetOnTimer([&](TObject* Sender) {
        EXPECT_EQ(Sender, timer);
        EXPECT_TRUE(IsMainThread());
        ++fired;
    });
    // No fake clock exists yet, so these ticks run on real time and need the loop to be pumped
    // until they arrive.
    ASSERT_TRUE(PumpUntil([&] { return fired >= 3; }));
    timer->SetEnabled(false);
    int atStop = fired;
    FakeClock clock;  // from here time only moves when the test says so
    clock.Advance(10000);
    Application()->ProcessMessages();
    EXPECT_EQ(fired, atStop);
    timer->SetEnabled(true);
    // Set before the clock moves, so the re-enabled timer gets no chance to fire at its old
    // interval of 10.
    timer->SetInterval(0);  // interval 0 stops it too
    clock.Advance(10000);
    Application()->ProcessMessages();
    EXPECT_EQ(fired, atStop);
    // The timer is still enabled, so a non-zero interval alone starts it again, and one advance of
    // 50 gives exactly one tick.
    timer->SetInterval(50);
    clock.Advance(50);
    Application()->ProcessMessages();
    EXPECT_EQ(fired, atStop + 1);
}

TEST(TimerComponent, AHandlerMayFreeItsTimer) {
    FakeClock clock;
    auto* timer = new TTimer();
    bool fired = false;
    timer->SetInterval(10);
    timer->SetOnTimer([&](TObject*) {
        fired = true;
        // Kept as the last statement: the timer holds this handler, so its captures may be gone
        // once the timer is deleted.
        delete timer;
    });
    clock.Advance(10);
    Application()->ProcessMessages();
    EXPECT_TRUE(fired);
}

TEST(TimerComponent, ATimerOwnedByTheApplicationGoesWithItAtExit) {
    // Left to the application: freed when the application object goes at unload, while the
    // application can still release the timer's window (a crash at exit fails this test).
    auto* timer = new TTimer(Application());
    timer->SetInterval(10);
    timer->SetOnTimer([](TObject*) {});
    EXPECT_EQ(timer->Owner(), Application());
    EXPECT_FALSE(Application()->Terminated());
}
