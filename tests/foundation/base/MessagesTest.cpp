/*
 * Exercises the process-wide message system from posting to delivery, then the posting routines
 * and the timer window that use it. A post is queued under its target's address; the message
 * thread gathers posts into a batch and waits while the main thread runs the handlers, which
 * happens as a test pumps. Payloads belong to the system until a handler takes them, and counters
 * show when they are freed. Many handlers capture local variables by reference, so a target has to
 * be unregistered before those go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkHandle.h"
#include "foundation/base/MZkMessages.h"
#include "foundation/base/MZkTypePosting.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"

using namespace orbusta;
using orbusta::test::FakeClock;
using orbusta::test::PumpUntil;

namespace {

constexpr uint32_t kMsgA = 1025;
constexpr uint32_t kMsgB = 1026;
constexpr uint32_t kMsgMarker = 1099;
// An empty list builds a Target with no handlers of its own, for tests that register theirs; the
// destructor still unregisters it.
const std::vector<uint32_t> kNoNumbers;

// A payload that counts its destruction, so a test sees whether it was freed.
struct CountedPayload : TMessagePayload {
    // The counter is held by reference and must outlive the payload. It is atomic so that the
    // count holds whichever thread destroys the payload.
    explicit CountedPayload(std::atomic<int>& Freed) : freed(Freed) {}
    ~CountedPayload() override { ++freed; }
    std::atomic<int>& freed;
};

// A component-like target: registers in its constructor, unregisters in its destructor.
struct Target {
    std::vector<TMessage> received;  // copies of the fields; main thread only
    std::vector<std::thread::id> threads;
    // The handlers capture this, so a Target has to stay at its address from construction to
    // destruction.
    explicit Target(std::vector<uint32_t> numbers = {kMsgA, kMsgB, kMsgMarker}) {
        for (uint32_t n : numbers)
            ZkMessages->RegisterMessageHandler2(this, static_cast<int32_t>(n), [this](TMessage& m) { Record(m); });
    }
    virtual ~Target() { ZkMessages->UnRegister2(this); }
    // Leaves the payload where it is: the message still owns it, and it is freed as one nobody
    // took.
    void Record(const TMessage& m) {
        TMessage copy;
        copy.Msg = m.Msg;
        copy.WParam = m.WParam;
        copy.LParam = m.LParam;
        received.push_back(std::move(copy));
        threads.push_back(std::this_thread::get_id());
    }
    bool Got(uint32_t msg) const {
        for (const auto& m : received)
            if (m.Msg == msg) return true;
        return false;
    }
};

// Posts a marker to a fresh target and pumps until it arrived: everything posted before it
// has then been delivered or dropped.
void Flush() {
    Target marker({kMsgMarker});
    ZkMessages->PostMessage2(&marker, kMsgMarker, 0, 0);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(PumpUntil([&] { return marker.Got(kMsgMarker); }));
}

}  // namespace

TEST(Messages, TheSystemRunsFromLibraryLoad) {
    ASSERT_NE(ZkMessages, nullptr);
    EXPECT_NE(ZkMessages->IsState.load(), zktsNotInit);
    EXPECT_TRUE(PumpUntil([] { return ZkMessages->IsState.load() == zktsRun; }));
}

TEST(Messages, ManyThreadsPostingAtOnceArriveOnTheMainThreadInEachThreadsOrder) {
    constexpr int kThreads = 8, kPerThread = 400;
    Target target;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            // WParam carries the thread number and LParam the position in that thread's sequence,
            // which the check below relies on.
            for (int i = 0; i < kPerThread; ++i) ZkMessages->PostMessage2(&target, kMsgA, t, i);
        });
    // Joined without pumping, so posting must not wait for the main thread.
    for (auto& p : posters) p.join();
    ASSERT_TRUE(PumpUntil([&] { return target.received.size() == size_t{kThreads} * kPerThread; }));
    std::vector<intptr_t> next(kThreads, 0);
    // next holds the LParam expected from each thread. Messages of different threads may
    // interleave freely, but those of thread 2, say, must come as 0, 1, 2 and so on up to 399. The
    // two range checks protect the index.
    for (const auto& m : target.received) {
        ASSERT_GE(m.WParam, 0);
        ASSERT_LT(m.WParam, kThreads);
        EXPECT_EQ(m.LParam, next[static_cast<size_t>(m.WParam)]++);
    }
    for (auto id : target.threads) EXPECT_EQ(id, MainThreadID());
}

TEST(Messages, ADestroyedTargetGetsNoneOfItsPendingMessagesNorDoesItsSuccessor) {
    // The second target is built in the same storage as the first: same address, same key.
    std::atomic<int> freed{0};
    alignas(Target) unsigned char storage[sizeof(Target)];
    auto* first = new (storage) Target();
    for (int i = 0; i < 20; ++i) ZkMessages->PostMessage2(first, kMsgA, i, 0, std::make_unique<CountedPayload>(freed));
    // Destroyed in place, without giving up the storage, while its messages may still be pending.
    // The next Target registers under the same address, so comparing addresses at delivery could
    // not tell the two apart.
    first->~Target();
    auto* second = new (storage) Target();
    ASSERT_EQ(static_cast<void*>(first), static_cast<void*>(second));
    Flush();
    EXPECT_TRUE(second->received.empty());
    ASSERT_TRUE(PumpUntil([&] { return freed == 20; }));  // payloads freed, not leaked
    // Placement new has no matching delete, so the destructor is called by hand; otherwise the
    // registration would outlast the storage.
    second->~Target();
}

TEST(Messages, ATargetDestroyedByAHandlerLosesTheRestOfTheBatch) {
    std::atomic<int> freed{0};
    auto victim = std::make_unique<Target>();
    Target* victimAddress = victim.get();
    Target killer(kNoNumbers);
    bool killed = false;
    ZkMessages->RegisterMessageHandler2(&killer, kMsgA, [&](TMessage&) {
        // Runs while the victim's own message waits behind this one in the same batch. The reset
        // unregisters the victim, and that message must then be dropped and its payload freed.
        victim.reset();
        killed = true;
    });
    ZkMessages->RegisterMessageHandler2(&killer, kMsgMarker, [&](TMessage&) {
        // Both posts land in one next batch: the message thread waits for this handler.
        ZkMessages->PostMessage2(&killer, kMsgA, 0, 0);
        ZkMessages->PostMessage2(victimAddress, kMsgA, 0, 0, std::make_unique<CountedPayload>(freed));
    });
    ZkMessages->PostMessage2(&killer, kMsgMarker, 0, 0);
    // Delivering the victim's message after its death would be a use after free (ASan).
    ASSERT_TRUE(PumpUntil([&] { return killed && freed == 1; }));
}

TEST(Messages, UndeliveredPayloadsAreFreedAndATakenOneBelongsToTheHandler) {
    std::atomic<int> freed{0};
    Target target;
    int unknownTarget = 0;
    ZkMessages->PostMessage2(&unknownTarget, kMsgA, 0, 0, std::make_unique<CountedPayload>(freed));
    ZkMessages->PostMessage2(&target, 4000, 0, 0, std::make_unique<CountedPayload>(freed));   // unknown number
    ZkMessages->PostMessage2(&target, kMsgA, 0, 0, std::make_unique<CountedPayload>(freed));  // handled, not taken
    std::unique_ptr<CountedPayload> kept;
    // Target already claimed the three usual numbers and the first registration of a number wins,
    // so this handler needs a number of its own.
    ZkMessages->RegisterMessageHandler2(&target, static_cast<int32_t>(kMsgMarker + 1),
                                        [&](TMessage& m) { kept = m.TakePayload<CountedPayload>(); });
    ZkMessages->PostMessage2(&target, kMsgMarker + 1, 0, 0, std::make_unique<CountedPayload>(freed));
    // Four payloads are posted: unknown target, unknown number, and handled but not taken make
    // three freed; the fourth lives on in kept until it is reset.
    ASSERT_TRUE(PumpUntil([&] { return freed == 3 && kept != nullptr; }));
    EXPECT_EQ(freed, 3);
    kept.reset();
    EXPECT_EQ(freed, 4);
}

TEST(Messages, OnlyTheFirstOfTwoRegistrationsOfANumberIsCalled) {
    Target target(kNoNumbers);
    std::vector<int> called;
    ZkMessages->RegisterMessageHandler2(&target, 1025, [&](TMessage&) { called.push_back(1); });
    ZkMessages->RegisterMessageHandler2(&target, 1025, [&](TMessage&) { called.push_back(2); });
    ZkMessages->PostMessage2(&target, 1025, 0, 0);
    ZkMessages->PostMessage2(&target, 1025, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return called.size() == 2; }));
    Flush();
    EXPECT_EQ(called, (std::vector<int>{1, 1}));
}

// Message 1 forms the first batch, 2 and 3 the second, 4 the third. 4 is posted before 3 has run,
// yet comes after it, since a batch being delivered takes no new messages.
TEST(Messages, AHandlerPostingToItsOwnTargetGetsItInTheNextBatch) {
    Target target(kNoNumbers);
    std::vector<std::string> order;
    ZkMessages->RegisterMessageHandler2(&target, 1, [&](TMessage&) {
        // Posted while the message thread waits for this delivery: one next batch.
        ZkMessages->PostMessage2(&target, 2, 0, 0);
        ZkMessages->PostMessage2(&target, 3, 0, 0);
    });
    ZkMessages->RegisterMessageHandler2(&target, 2, [&](TMessage&) {
        order.push_back("first");
        ZkMessages->PostMessage2(&target, 4, 0, 0);
    });
    ZkMessages->RegisterMessageHandler2(&target, 3, [&](TMessage&) { order.push_back("second"); });
    ZkMessages->RegisterMessageHandler2(&target, 4, [&](TMessage&) { order.push_back("self"); });
    ZkMessages->PostMessage2(&target, 1, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "self"}));
}

TEST(Messages, UnregisteredTargetsGetNothingAndMayRegisterAgain) {
    Target target;
    ZkMessages->UnRegister2(&target);
    ZkMessages->PostMessage2(&target, kMsgA, 1, 0);
    Flush();
    EXPECT_TRUE(target.received.empty());
    // A single delivery with WParam 2 shows that the message posted while unregistered was
    // dropped, not kept for the new registration.
    ZkMessages->RegisterMessageHandler2(&target, kMsgA, [&](TMessage& m) { target.Record(m); });
    ZkMessages->PostMessage2(&target, kMsgA, 2, 0);
    ASSERT_TRUE(PumpUntil([&] { return target.received.size() == 1; }));
    EXPECT_EQ(target.received[0].WParam, 2);
    ZkMessages->UnRegister2(&target);
    ZkMessages->UnRegister2(&target);  // absent: nothing
}

TEST(Messages, AFailingHandlerDoesNotStopTheRestOfTheBatch) {
    test::TLogCapture log;
    Target target;
    int kicks = 0;
    ZkMessages->RegisterMessageHandler2(&target, 7, [&](TMessage&) {
        ++kicks;
        throw std::runtime_error("handler failed on purpose");
    });
    ZkMessages->RegisterMessageHandler2(&target, 8, [&](TMessage&) {
        // Posted from inside a handler so that the failing message and the one after it share a
        // batch.
        ZkMessages->PostMessage2(&target, 7, 0, 0);
        ZkMessages->PostMessage2(&target, kMsgA, 0, 0);
    });
    ZkMessages->PostMessage2(&target, 8, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return target.Got(kMsgA); }));
    EXPECT_EQ(kicks, 1);
    // The failure is said, with the message and the handler's own text.
    EXPECT_TRUE(log.Has("messages", "message 7 raised: handler failed on purpose")) << log.Text();
}

TEST(Messages, AnOwnSystemStoppedWithPendingMessagesFreesThemWithoutDeadlock) {
    std::atomic<int> freed{0};
    for (int round = 0; round < 20; ++round) {
        auto system = std::make_unique<TMessagingSystem>();
        int key = 0;
        bool delivered = false;
        system->RegisterMessageHandler2(&key, 1, [&](TMessage&) { delivered = true; });
        StartThread(system.get());
        // Five payloads in each of 20 rounds make the 100 checked at the end. Whatever stage a
        // message has reached at the reset, its payload must be freed.
        for (int i = 0; i < 5; ++i) system->PostMessage2(&key, 1, 0, 0, std::make_unique<CountedPayload>(freed));
        orbusta::test::Watchdog guard("stopping a message system");
        system.reset();  // the thread may be waiting for the main thread right now
    }
    EXPECT_EQ(freed, 100);
}

TEST(Messages, StoppingFromAnotherThreadCancelsADeliveryTheMainThreadNeverRan) {
    std::atomic<int> freed{0};
    auto system = std::make_unique<TMessagingSystem>();
    int key = 0;
    system->RegisterMessageHandler2(&key, 1, [&](TMessage&) {});
    StartThread(system.get());
    system->PostMessage2(&key, 1, 0, 0, std::make_unique<CountedPayload>(freed));
    // The main thread does not pump while another thread frees the system.
    std::thread stopper([&] {
        orbusta::test::Watchdog guard("stopping a message system off the main thread");
        system.reset();
    });
    // Blocks the main thread, so a delivery waiting for it can end only by being cancelled. A stop
    // that waited for the delivery would hang, and the watchdog is there for that.
    stopper.join();
    EXPECT_EQ(freed, 1);
    Application()->ProcessMessages();  // the cancelled call left in the queue touches nothing
}

// ---------------------------------------------------------------------------------------------
// Posting routines

TEST(Posting, DebugTextTravelsAsAnOwnedCopyWithTheLow32BitsOfTheValue) {
    Target target(kNoNumbers);
    std::vector<std::pair<intptr_t, std::string>> got;
    ZkMessages->RegisterMessageHandler2(&target, 1034, [&](TMessage& m) {
        auto text = m.TakePayload<TZkDebugText>();
        ASSERT_NE(text, nullptr);
        // LParam points into the payload, so the pointer holds only while text is alive; what
        // outlasts the handler is copied into got.
        EXPECT_EQ(reinterpret_cast<const char*>(m.LParam), text->Text.c_str());
        got.emplace_back(m.WParam, text->Text);
    });
    std::string original = "connected to 127.0.0.1";
    // Bit 32 is cut off and 5 remains. The string is changed right after the call, which shows
    // that the post holds its own copy.
    ZkPostMessageDebug(&target, (int64_t{1} << 32) | 5, original);
    original.assign("changed after posting");
    TGUID guid = StringToGUIDA("{0123ABCD-4567-89AB-CDEF-0123456789AB}");
    // The value -1 arrives as 0xFFFFFFFF (4294967295): the low 32 bits are widened without sign.
    ZkDebug(&target, -1, guid);
    ZkDebug(nullptr, 1, guid);  // nothing
    ASSERT_TRUE(PumpUntil([&] { return got.size() == 2; }));
    Flush();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 5);
    EXPECT_EQ(got[0].second, "connected to 127.0.0.1");
    EXPECT_EQ(got[1].first, intptr_t{0xFFFFFFFF});
    EXPECT_EQ(got[1].second, "{0123ABCD-4567-89AB-CDEF-0123456789AB}");
}

TEST(Posting, ConnectErrorReachesTheTargetAndANullTargetPostsNothing) {
    // A handler under key 0 would catch a post to a null target.
    std::vector<intptr_t> atNull;
    ZkMessages->RegisterMessageHandler(0, 1027, [&](TMessage& m) { atNull.push_back(m.WParam); });
    Target receiver({1027});
    ZkErrorConnectedEvent(nullptr, 2);
    ZkErrorConnectedEvent(&receiver, 2);
    ASSERT_TRUE(PumpUntil([&] { return receiver.Got(1027); }));
    Flush();
    // The handler refers to atNull and no Target destructor covers key 0, so it is unregistered by
    // hand before the vector goes.
    ZkMessages->UnRegister(0);
    EXPECT_TRUE(atNull.empty());
    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_EQ(receiver.received[0].WParam, 2);
    EXPECT_EQ(receiver.received[0].LParam, 0);
}

// ---------------------------------------------------------------------------------------------
// TZkHandle

TEST(ZkHandle, RegisteredNumbersAndTimerTicksReachTheWindow) {
    // Timers follow this clock, so ticks come from Advance and ProcessMessages and not from real
    // time.
    FakeClock clock;
    std::vector<intptr_t> ticks;
    std::vector<intptr_t> posted;
    uintptr_t handle = 0;
    {
        TZkHandle window;
        EXPECT_EQ(window.Owner(), Application());
        // Set before GetHandle, because without a window procedure the handle is 0. The timer's
        // identifier arrives as WParam of WM_TIMER.
        window.OnWndProc = [&](TMessage& m) {
            if (m.Msg == WM_TIMER) ticks.push_back(m.WParam);
        };
        handle = window.GetHandle();
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(window.RegMsg(1030, [&](TMessage& m) { posted.push_back(m.WParam); }));
        ZkMessages->PostMessage(handle, 1030, 42, 0);
        ASSERT_TRUE(PumpUntil([&] { return posted.size() == 1; }));
        EXPECT_EQ(posted[0], 42);

        window.SetTimerInterval(100);
        window.SetMsgTimer(3);
        window.SetTimerEnabled(true);
        clock.Advance(100);
        Application()->ProcessMessages();
        EXPECT_EQ(ticks, std::vector<intptr_t>{3});
        // A new identifier while running: the old timer must not tick on.
        window.SetMsgTimer(4);
        clock.Advance(100);
        Application()->ProcessMessages();
        // One more interval brought one tick, with 4; a surviving old timer would have added
        // another 3.
        EXPECT_EQ(ticks, (std::vector<intptr_t>{3, 4}));
        window.SetTimerEnabled(false);
        clock.Advance(1000);
        Application()->ProcessMessages();
        EXPECT_EQ(ticks.size(), 2u);
        // Left running so that the destructor has a live timer to stop.
        window.SetTimerEnabled(true);
    }
    // Freed: unregistered and its timer gone.
    clock.Advance(1000);
    ZkMessages->PostMessage(handle, 1030, 43, 0);
    Flush();
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_EQ(ticks.size(), 2u);
}

// Enabling the timer needs a window. With none it throws, and the enabled flag must read false
// afterwards rather than claim a timer that does not exist.
TEST(ZkHandle, WithoutAWindowProcedureThereIsNoWindowAndNoTimer) {
    TZkHandle window;
    EXPECT_EQ(window.GetHandle(), 0u);
    try {
        window.SetTimerEnabled(true);
        FAIL() << "a timer without a window was accepted";
    } catch (const EOutOfResources& e) {
        EXPECT_STREQ(e.what(), "Timer creation failed");
    }
    EXPECT_FALSE(window.TimerEnabled());
}
