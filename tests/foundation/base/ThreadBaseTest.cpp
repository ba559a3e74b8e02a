/*
 * Runs worker threads through start, stop, error reporting and data hand-over, with the test
 * itself acting as the main thread. Tests learn how far a worker has come from promises, and wait
 * on them with Ready, which serves no synchronised calls. Where a worker needs the main thread in
 * order to go on, the test waits in PumpUntil or in the call under test instead. Calls that could
 * block for good are placed under a Watchdog. FakeCamera records what a stream worker reports, and
 * Sink collects what a data thread delivers.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/MZkThreadBase.h"
#include "support/MainLoop.h"

using namespace orbusta;
using orbusta::test::PumpUntil;
using orbusta::test::Watchdog;

namespace {

// The wait is bounded, so a worker that never gets there makes the test fail and not hang.
bool Ready(std::future<void>& f) { return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

// A worker of the standard pattern: each round runs the test's body, then waits on Event.
class TestWorker : public TZkBaseThread {
public:
    // Event is created before the thread can start, because Execute waits on it without checking
    // for null.
    explicit TestWorker(std::function<void(TestWorker&)> Round = nullptr) : FRound(std::move(Round)) {
        Event = std::make_unique<TEvent>(false, false);
    }
    // The thread has to end here and not in the base class, because Execute uses members that are
    // gone once this destructor is through. The wait is skipped for a thread that was never
    // started, and for a worker that frees itself, which would be waiting for its own end.
    ~TestWorker() override {
        if (Started() && std::this_thread::get_id() != ThreadID()) {
            // This comes first because the loop in Execute carries on past a stop request while
            // the flag is set, and WaitFor would then not return.
            IgnoreTermination = false;
            Terminate();
            // The signal follows Terminate, so the woken worker finds the stop request. In the
            // reverse order it could wake, see no request and go back to waiting without a limit.
            SignalEvent();
            WaitFor();
        }
    }
    std::atomic<bool> Ran{false};
    std::atomic<bool> IgnoreTermination{false};
    std::atomic<int> RoundsAfterStop{0};
    std::string NameSeen;  // written on the worker, read after it ended
    std::promise<void> Entered;

protected:
    void Execute() override {
        IsState = zktsRun;
        SetName();
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        NameSeen = name;
        Ran = true;
        // Set after the state, the name and Ran, so a test that has waited on Entered can rely on
        // all three. A promise can be set once, which is fine as a worker runs Execute once.
        Entered.set_value();
        while (!Terminated() || IgnoreTermination) {
            // Counts rounds begun after the stop request. They happen only while IgnoreTermination
            // is set, and a test uses the count to know that the request was really passed over.
            if (Terminated()) ++RoundsAfterStop;
            if (FRound) FRound(*this);
            // A worker that ignores the stop request keeps going in short rounds.
            Event->WaitFor(IgnoreTermination ? 5 : INFINITE);
        }
        IsState = zktsFinish;
    }

private:
    std::function<void(TestWorker&)> FRound;
};

using Clock = std::chrono::steady_clock;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start, stop and free

TEST(ThreadStop, LifeCycleFromStartToFreeAndTheWorkersName) {
    auto worker = std::make_unique<TestWorker>();
    auto entered = worker->Entered.get_future();
    TZkThreadState stateAtEnd = zktsNotInit;
    worker->OnTerminate = [&](TObject* Sender) {
        // The state is copied out here because the worker no longer exists after ZkMFreeThread
        // returns.
        stateAtEnd = static_cast<TestWorker*>(Sender)->IsState.load();
        EXPECT_TRUE(IsMainThread());
    };
    EXPECT_EQ(worker->IsState.load(), zktsNotInit);
    StartThread(worker.get());
    // The worker may already be running or may still be on its way, so the test can only rule out
    // the initial state at this point.
    EXPECT_NE(worker->IsState.load(), zktsNotInit);
    ASSERT_TRUE(Ready(entered));
    EXPECT_EQ(worker->IsState.load(), zktsRun);
    StartThread(worker.get());  // already started: nothing happens
    auto start = Clock::now();
    ZkMFreeThread(worker);
    // The worker ends as soon as Event is set: no stop round of 1.1 s is spent.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(worker, nullptr);
    EXPECT_EQ(stateAtEnd, zktsFinish);
}

TEST(ThreadStop, NameIsTheClassName) {
    TestWorker worker;
    auto entered = worker.Entered.get_future();
    StartThread(&worker);
    ASSERT_TRUE(Ready(entered));
    worker.Abort();
    worker.SignalEvent();
    // NameSeen is a plain string written by the worker, so it may be read only after the thread
    // has ended.
    worker.WaitFor();
    EXPECT_EQ(worker.ThreadName(), "TestWorker");
    EXPECT_EQ(worker.NameSeen, "TestWorker");
}

TEST(ThreadStop, FreeingAnEmptyVariableDoesNothing) {
    std::unique_ptr<TestWorker> none;
    ZkMFreeThread(none);
    EXPECT_EQ(none, nullptr);
}

TEST(ThreadStop, NeverStartedThreadIsFreedWithoutRunningAndStillFiresOnTerminate) {
    auto worker = std::make_unique<TestWorker>();
    TObject* sender = nullptr;
    // Kept for comparing addresses after the worker is gone; it is not dereferenced again.
    TestWorker* raw = worker.get();
    worker->OnTerminate = [&](TObject* Sender) { sender = Sender; };
    ZkMFreeThread(worker);
    EXPECT_EQ(worker, nullptr);
    EXPECT_EQ(sender, raw);
}

TEST(ThreadStop, WorkerIgnoringTerminationKeepsTheCallerWaiting) {
    auto worker = std::make_unique<TestWorker>();
    worker->IgnoreTermination = true;
    auto entered = worker->Entered.get_future();
    StartThread(worker.get());
    ASSERT_TRUE(Ready(entered));
    std::atomic<bool> released{false};
    TestWorker* raw = worker.get();
    // The release has to come from another thread, because the main thread is held inside
    // ZkMFreeThread until the worker ends. The loop gives up after 2000 rounds of 5 ms, about 10
    // s, so the worker is let go even if the count is never reached.
    std::thread releaser([&] {
        // Release the worker only after it has run rounds past the stop request.
        for (int i = 0; i < 2000 && raw->RoundsAfterStop < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Set before the worker is let go. If ZkMFreeThread returns as it should, only after the
        // release, the flag is already true; set later, it could still be false when the test
        // checks it.
        released = true;
        raw->IgnoreTermination = false;
        raw->SignalEvent();
    });
    {
        Watchdog guard("ZkMFreeThread of a worker that ends late", 30000);
        ZkMFreeThread(worker);
    }
    EXPECT_TRUE(released);
    releaser.join();
}

TEST(ThreadStop, WorkerBlockedInASynchronisedCallWhileTheMainThreadFreesItEnds) {
    std::promise<void> aboutToSync;
    bool syncRan = false;
    auto worker = std::make_unique<TestWorker>([&](TestWorker& self) {
        if (self.Terminated()) return;
        aboutToSync.set_value();
        self.Synchronize([&] { syncRan = true; });
    });
    auto synced = aboutToSync.get_future();
    StartThread(worker.get());
    // This wait does not serve synchronised calls, so the worker's call is still pending when
    // ZkMFreeThread begins. That is the deadlock under test: the worker waits for the main thread
    // while the main thread waits for the worker.
    ASSERT_TRUE(Ready(synced));
    Watchdog guard("ZkMFreeThread against a synchronised call");
    ZkMFreeThread(worker);  // must run the worker's call to let it end
    EXPECT_TRUE(syncRan);
    EXPECT_EQ(worker, nullptr);
}

TEST(ThreadStop, SafeEnterOnTheMainThreadLetsTheHoldersSynchronisedCallRun) {
    // Declared before the worker and so destroyed after it, because the worker's round uses the
    // section until its thread has ended.
    TZkCriticalSection section;
    std::promise<void> holding;
    std::atomic<bool> syncRan{false};
    TestWorker worker([&](TestWorker& self) {
        // A later round must not get past this point, since setting the promise a second time
        // would throw.
        if (self.Terminated() || syncRan) return;
        section.Acquire();
        holding.set_value();
        self.Synchronize([&] { syncRan = true; });
        section.Release();
    });
    auto held = holding.get_future();
    StartThread(&worker);
    ASSERT_TRUE(Ready(held));
    {
        Watchdog guard("SafeEnter against a synchronised call");
        // The worker holds the section and cannot release it until the main thread has run its
        // call. A plain blocking wait here would never end, so SafeEnter has to serve such calls
        // while it waits.
        section.SafeEnter();
    }
    EXPECT_TRUE(syncRan);
    section.Release();
}

TEST(ThreadStop, SelfFreeingWorkerIsWaitedForUntilItsHandlerClearsTheVariable) {
    TestWorker* worker = new TestWorker();
    auto entered = worker->Entered.get_future();
    // From here on the object belongs to its own thread. The test must not delete it, and holds
    // the pointer only until the handler clears it.
    worker->SetFreeOnTerminate(true);
    bool handlerOnMain = false;
    worker->OnTerminate = [&](TObject*) {
        handlerOnMain = IsMainThread();
        // The waiting call takes the variable by reference and watches for this change. It is the
        // sign that the worker is finished, since the object itself may be gone at any moment
        // afterwards.
        worker = nullptr;
    };
    StartThread(worker);
    ASSERT_TRUE(Ready(entered));
    Watchdog guard("waiting for a self-freeing worker");
    ZkMTerminateThreadAndWaitForFreeing(worker, 1000);
    EXPECT_EQ(worker, nullptr);
    EXPECT_TRUE(handlerOnMain);
    // The object frees itself on its own thread; LeakSanitizer would report it otherwise.
}

// A thread that never ran cannot free itself, so the call has to do it. The handler here does not
// clear the variable, and in the second pass there is no handler, so the call must set it to null
// as well.
TEST(ThreadStop, NeverStartedSelfFreeingWorkerIsFreedWithOrWithoutAHandler) {
    for (bool withHandler : {true, false}) {
        SCOPED_TRACE(withHandler ? "with handler" : "without handler");
        TestWorker* worker = new TestWorker();
        worker->SetFreeOnTerminate(true);
        TObject* sender = nullptr;
        TestWorker* raw = worker;
        if (withHandler) worker->OnTerminate = [&](TObject* Sender) { sender = Sender; };
        ZkMTerminateThreadAndWaitForFreeing(worker, 1000);
        EXPECT_EQ(worker, nullptr);  // freed (LeakSanitizer checks), so the variable is cleared
        EXPECT_EQ(sender, withHandler ? raw : nullptr);
    }
    TestWorker* none = nullptr;
    ZkMTerminateThreadAndWaitForFreeing(none, 1000);
}

TEST(ThreadStop, OnlyWaitFinishAndStartAndFinish) {
    TestWorker unstarted;
    bool fired = false;
    unstarted.OnTerminate = [&](TObject*) { fired = true; };
    // Waiting for a thread that was never started succeeds at once and still goes through the
    // motions of an end: OnTerminate fires and the state becomes zktsFinish, though Execute is
    // never entered.
    EXPECT_TRUE(unstarted.OnlyWaitFinish(10));
    EXPECT_TRUE(fired);
    EXPECT_EQ(unstarted.IsState.load(), zktsFinish);
    EXPECT_FALSE(unstarted.Ran);

    TestWorker once;
    once.StartAndFinish();
    bool finished = false;
    // A false result means that the worker has not ended yet and the call may be repeated. Ran is
    // true although the stop request may come early, because Execute sets it before its loop looks
    // at Terminated.
    for (int i = 0; i < 20 && !finished; ++i) finished = once.OnlyWaitFinish(100);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(once.Ran);
}

// ---------------------------------------------------------------------------------------------
// Error reporting

namespace {

class FakeCamera : public TObject, public IZkStreamOwner {
public:
    TZkCamErrorEvent OnError;
    std::vector<std::string> Calls;  // main thread only
    const TZkCamErrorEvent& GetOnError() const override { return OnError; }
    // Handlers receive this object as Sender, not the worker, which is why the tests compare
    // Sender with the camera's address.
    TObject* OwnerObject() override { return this; }
    void CallBeginVideoStream() override { Record("begin"); }
    void CallDoneVideoStream(int32_t Status) override { Record("done " + std::to_string(Status)); }
    void Record(const std::string& What) {
        // Calls has no lock, so an event arriving on another thread would be a race. The check
        // reports it together with the event's name.
        EXPECT_TRUE(IsMainThread()) << What;
        Calls.push_back(What);
    }
};

class WebCamWorker : public TZkBaseThreadDeviceVideoStreamSource {
public:
    explicit WebCamWorker(IZkStreamOwner* Camera) : TZkBaseThreadDeviceVideoStreamSource(true, Camera) {}
    // There is no stop request here because Execute runs straight through and ends by itself. The
    // wait keeps this class's overrides in place for as long as Execute may call them.
    ~WebCamWorker() override {
        if (Started() && std::this_thread::get_id() != ThreadID()) WaitFor();
    }
    // The placeholders are filled from the arguments of the Ex calls: code 3 with "cam0" becomes
    // "Device cam0 not found". Codes without a text of their own, such as 9, get the default.
    std::string GetErrorCodeString(int32_t Code) override {
        switch (Code) {
            case 2: return "Stream ended";
            case 3: return "Device %s not found";
            case 4: return "Frame %d of %d";
            default: return "Unknown error";
        }
    }
    // Added to a code before it is reported or stored, so code 3 reaches the handler as 1003.
    int32_t GetErrorCodeBaseValue() override { return 1000; }

protected:
    // One short stream: started, first frame, a critical error, ended.
    void Execute() override {
        IsState = zktsRun;
        SetName();
        DoOnStartVideoStream_Sync();
        DoWhenVideoStarts_Sync();
        // Being critical, the code is stored as 1000 + 2 = 1002, and the end of the stream then
        // passes it on as its status. This call therefore has to come before DoWhenVideoEnds_Sync.
        DoErrorSetCode(2, true);
        DoWhenVideoEnds_Sync();
        IsState = zktsFinish;
    }
};

}  // namespace

TEST(ThreadErrors, CodesAndTextsReachTheCamerasOnError) {
    struct Case {
        const char* name;
        bool setCode;
        int32_t code;
        TVarArgs args;
        bool critical;
        std::optional<bool> handlerSets;  // what the handler leaves in IsCritical
        int32_t reportedCode;
        std::string text;
        bool result;
        int32_t errCodeAfter;  // FErrCode starts at 1004
    };
    // The result is true if either the caller or the handler called the error critical; a handler
    // can raise the flag but not withdraw it. The SetCode form stores the code when the error is
    // critical, while DoError leaves FErrCode alone. Arguments that do not fit the placeholders
    // leave the text unformatted.
    const Case cases[] = {
        {"critical SetCode", true, 3, {"cam0"}, true, std::nullopt, 1003, "Device cam0 not found", true, 1003},
        {"non-critical DoError", false, 3, {"cam0"}, false, std::nullopt, 1003, "Device cam0 not found", false, 1004},
        {"critical DoError keeps FErrCode",
         false,
         3,
         {"x"},
         true,
         std::nullopt,
         1003,
         "Device x not found",
         true,
         1004},
        {"handler raises the flag", true, 4, {1, 2}, false, true, 1004, "Frame 1 of 2", true, 1004},
        {"handler cannot clear it", true, 3, {"y"}, true, false, 1003, "Device y not found", true, 1003},
        {"arguments that do not fit", false, 4, {"x"}, false, std::nullopt, 1004, "Frame %d of %d", false, 1004},
        {"no arguments", true, 9, {}, true, std::nullopt, 1009, "Unknown error", true, 1009},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCamera camera;
        WebCamWorker worker(&camera);
        // A known value that the "keeps FErrCode" case can compare with afterwards: there code 3
        // is reported as 1003 while the field stays at 1004.
        worker.FErrCode = 1004;
        int calls = 0;
        camera.OnError = [&](TObject* Sender, TZkCamErrorSource Source, int32_t Code, const std::string& Text,
                             bool& IsCritical) {
            ++calls;
            EXPECT_EQ(Sender, &camera);
            EXPECT_EQ(Source, zkcesWebCamera);
            EXPECT_EQ(Code, c.reportedCode);
            EXPECT_EQ(Text, c.text);
            // The handler first sees the caller's own flag; its change is applied only after this
            // check.
            EXPECT_EQ(IsCritical, c.critical);
            if (c.handlerSets) IsCritical = *c.handlerSets;
        };
        bool result = c.setCode ? worker.DoErrorSetCodeEx(c.code, c.args, c.critical)
                                : worker.DoErrorEx(c.code, c.args, c.critical);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(worker.FErrCode.load(), c.errCodeAfter);
    }
}

TEST(ThreadErrors, WithoutAHandlerTheCriticalCodeIsStillKept) {
    for (IZkStreamOwner* owner :
         {static_cast<IZkStreamOwner*>(nullptr), static_cast<IZkStreamOwner*>(new FakeCamera)}) {
        WebCamWorker worker(owner);
        EXPECT_TRUE(worker.DoErrorSetCode(3, true));
        // A non-critical error returns false and leaves the stored code alone, so 1003 from the
        // line before survives.
        EXPECT_FALSE(worker.DoError(2, false));
        EXPECT_EQ(worker.FErrCode.load(), 1003);
        // In the pass without an owner the cast gives null, and deleting null does nothing.
        delete dynamic_cast<FakeCamera*>(owner);
    }
}

TEST(ThreadErrors, StreamEventsRunOnTheMainThreadWithTheEndStatus) {
    for (bool assigned : {true, false}) {
        SCOPED_TRACE(assigned ? "events assigned" : "no events");
        FakeCamera camera;
        auto worker = std::make_unique<WebCamWorker>(&camera);
        if (assigned) {
            worker->FOnStartVideoStream = [&](TObject* s) {
                EXPECT_EQ(s, &camera);
                camera.Record("start stream");
            };
            worker->FOnVideoStart = [&](TObject* s) {
                EXPECT_EQ(s, &camera);
                camera.Record("video start");
            };
            worker->FOnEndVideoStream = [&](TObject* s, int32_t st) {
                EXPECT_EQ(s, &camera);
                camera.Record("end " + std::to_string(st));
            };
        }
        StartThread(worker.get());
        // The worker blocks in its synchronised events until the main thread runs them, so the
        // main thread must keep serving calls while it waits for the end.
        ASSERT_TRUE(PumpUntil([&] { return worker->Finished(); }));
        // The camera's own calls follow the matching event, "begin" after "video start" and "done"
        // after "end". They arrive even when no events are assigned. The status 1002 is the
        // critical code 2 plus the base of 1000.
        std::vector<std::string> expected = assigned ? std::vector<std::string>{"start stream", "video start", "begin",
                                                                                "end 1002", "done 1002"}
                                                     : std::vector<std::string>{"begin", "done 1002"};
        EXPECT_EQ(camera.Calls, expected);
        ZkMFreeThread(worker);
    }
}

// ---------------------------------------------------------------------------------------------
// The data thread

namespace {

// Collects what a data thread delivers.
struct Sink {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    std::atomic<int64_t> total{0};
    std::atomic<bool> sizeMismatch{false};

    // The returned handler refers to this sink and to the thread, so both must stay alive for as
    // long as data can be delivered.
    TZkDataThreadGetDataEvent Handler(TZkDataThread& thread) {
        return [this, &thread](TObject* Sender, TStream& Data, int32_t Size) {
            // The announced size, the stream's size and the thread's own count must agree while
            // the handler runs. The result goes into a flag, which the test reads later on its own
            // thread.
            if (Sender != &thread || Size != Data.Size() || thread.GetDataSize() != Size) sizeMismatch = true;
            auto& memory = static_cast<TMemoryStream&>(Data);
            std::lock_guard<std::mutex> lock(mutex);
            bytes.insert(bytes.end(), memory.Memory(), memory.Memory() + Size);
            // Raised after the bytes are stored, so a test that sees the expected total can count
            // on the data being complete.
            total += Size;
        };
    }
    std::vector<uint8_t> Copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
};

}  // namespace

TEST(DataThread, ChunksFromManyProducersArriveWholeAndInEachProducersOrder) {
    constexpr int kProducers = 4, kChunks = 150, kChunkBytes = 1024;
    auto thread = std::make_unique<TZkDataThread>();
    Sink sink;
    thread->OnGetData = sink.Handler(*thread);
    thread->Run();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // The chunk is filled with the producer's number, and the round's number is then
            // written over bytes 1 to 4. The first and last byte thus name the producer, and a mix
            // of two chunks shows.
            std::vector<uint8_t> chunk(kChunkBytes, static_cast<uint8_t>(p));
            for (uint32_t seq = 0; seq < kChunks; ++seq) {
                std::memcpy(chunk.data() + 1, &seq, sizeof seq);
                thread->CopyFromBuffer(chunk.data(), kChunkBytes);
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(PumpUntil([&] { return sink.total == int64_t{kProducers} * kChunks * kChunkBytes; }));
    EXPECT_FALSE(sink.sizeMismatch);
    std::vector<uint8_t> got = sink.Copy();
    std::vector<uint32_t> next(kProducers, 0);
    // Whole chunks are appended, so a new one begins at each multiple of 1024 in the joined data,
    // whatever sizes the deliveries had.
    for (size_t at = 0; at + kChunkBytes <= got.size(); at += kChunkBytes) {
        uint8_t p = got[at];
        ASSERT_LT(p, kProducers);
        uint32_t seq;
        std::memcpy(&seq, &got[at + 1], sizeof seq);
        // The producers may interleave freely, so the order is checked per producer: each has its
        // own counter, which must run 0, 1, 2 and so on without a gap.
        EXPECT_EQ(seq, next[p]++) << "producer " << int(p);
        EXPECT_EQ(got[at + kChunkBytes - 1], p) << "a chunk was split";
    }
    ZkMFreeThread(thread);
    EXPECT_EQ(thread, nullptr);
}

TEST(DataThread, CopyFromAppendsWhatTheStreamActuallyHas) {
    struct Case {
        int64_t position, size;
        int first, count;  // expected bytes: first .. first+count-1
    };
    const Case cases[] = {
        {40, 0, 0, 100},     // size 0: the whole stream from its start, whatever the position
        {40, 30, 40, 30},    // from the position
        {40, 1000, 40, 60},  // more than the stream has: what was read from the position
        {100, 10, 0, 0},     // at the end: nothing
    };
    constexpr uint8_t kMarker = 0xEE;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << " size " << c.size);
        TMemoryStream source;
        for (int i = 0; i < 100; ++i) {
            uint8_t b = static_cast<uint8_t>(i);
            source.WriteBuffer(&b, 1);
        }
        source.SetPosition(c.position);
        auto thread = std::make_unique<TZkDataThread>();
        Sink sink;
        thread->OnGetData = sink.Handler(*thread);
        thread->CopyFrom(source, c.size);
        // The marker, 238, cannot be mistaken for source bytes, which run from 0 to 99. It gives
        // the case that copies nothing something to deliver, and shows that the earlier copy added
        // no more than expected.
        thread->CopyFromBuffer(&kMarker, 1);
        // The thread starts after both copies, which shows that data may be queued before it runs.
        thread->Run();
        // The extra 1 is the marker. From position 40 with size 1000, bytes 40 to 99 are read, so
        // 60 + 1 = 61 arrive.
        ASSERT_TRUE(PumpUntil([&] { return sink.total == c.count + 1; }));
        std::vector<uint8_t> expected;
        for (int i = 0; i < c.count; ++i) expected.push_back(static_cast<uint8_t>(c.first + i));
        expected.push_back(kMarker);
        EXPECT_EQ(sink.Copy(), expected);
        ZkMFreeThread(thread);
    }
}

TEST(DataThread, BackPressureIsReleasedByTheConsumer) {
    auto thread = std::make_unique<TZkDataThread>();
    Sink sink;
    thread->OnGetData = sink.Handler(*thread);
    std::atomic<bool> consumerStarted{false};
    std::promise<void> waiting;
    std::vector<uint8_t> block(600000, 1);
    auto producer = std::async(std::launch::async, [&] {
        thread->CopyFromBuffer(block.data(), static_cast<int64_t>(block.size()));
        // Set once the block is queued, so the consumer cannot be started before there is a
        // backlog to wait for.
        waiting.set_value();
        EXPECT_FALSE(thread->IsCheckData());
        return consumerStarted.load();  // only a consumer that ran can have let it go
    });
    auto w = waiting.get_future();
    ASSERT_TRUE(Ready(w));
    // Set before Run, so a producer let go by the consumer is bound to read true. If IsCheckData
    // did not wait at all, the producer would most likely read false.
    consumerStarted = true;
    thread->Run();
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(producer.get());
    ASSERT_TRUE(PumpUntil([&] { return sink.total == 600000; }));
    ZkMFreeThread(thread);
}

TEST(DataThread, BackPressureIsReleasedByAbortWhichDropsTheData) {
    TZkDataThread thread;  // never started: nothing consumes
    std::promise<void> waiting;
    std::vector<uint8_t> block(600000, 1);
    auto producer = std::async(std::launch::async, [&] {
        thread.CopyFromBuffer(block.data(), static_cast<int64_t>(block.size()));
        waiting.set_value();
        thread.IsCheckData();
    });
    auto w = waiting.get_future();
    ASSERT_TRUE(Ready(w));
    // With no consumer, this is the only thing that can end the producer's wait. The queued 600000
    // bytes are dropped, and the later copy of 10 is ignored, so the size ends at 0.
    thread.Abort();
    EXPECT_EQ(producer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    thread.CopyFromBuffer(block.data(), 10);  // ignored after the stop request
    EXPECT_EQ(thread.GetDataSize(), 0);
    thread.IsCheckData();  // returns at once after termination
}

TEST(DataThread, MainThreadWaitingForRoomKeepsTheConsumersSynchronisedCallsGoing) {
    auto thread = std::make_unique<TZkDataThread>();
    std::atomic<int> deliveries{0};
    std::promise<void> inConsumer;
    thread->OnGetData = [&](TObject*, TStream&, int32_t) {
        // Only the first delivery takes this path, because setting the promise again would throw.
        if (deliveries++ == 0) {
            inConsumer.set_value();
            TThread::Synchronize(nullptr, [] {});  // needs the main thread
        }
    };
    std::vector<uint8_t> block(600000, 2);
    // A few bytes are enough to bring the consumer into its handler, where it is held before the
    // large block is added.
    thread->CopyFromBuffer(block.data(), 10);
    thread->Run();
    auto in = inConsumer.get_future();
    // This wait serves no synchronised calls, so the consumer stays blocked in its handler until
    // IsCheckData begins.
    ASSERT_TRUE(Ready(in));
    thread->CopyFromBuffer(block.data(), static_cast<int64_t>(block.size()));
    {
        Watchdog guard("IsCheckData on the main thread");
        // The main thread waits for room that the consumer can make only after the main thread has
        // run its call. IsCheckData must therefore serve synchronised calls while it waits, or
        // neither side could go on.
        thread->IsCheckData();
    }
    ASSERT_TRUE(PumpUntil([&] { return deliveries >= 2; }));
    ZkMFreeThread(thread);
}
