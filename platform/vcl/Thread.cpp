#include "platform/vcl/Thread.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <new>

#include "platform/rtl/Log.h"

namespace orbusta {

namespace {

// One call waiting to run on the main thread.
struct TSyncEntry {
    TThreadMethod Method;
    uint64_t Seq = 0;
    bool Blocking = false;
    // Both written by the main thread, Error before Done; Done is read and written only under
    // the queue's Mutex (the analysis cannot name another object's lock here), and the caller
    // reads Error after it saw Done.
    bool Done = false;
    std::exception_ptr Error;  // what a blocking call raised, for its caller
};

// The main thread's identity and its queue of synchronised calls. Created by the first call
// of MainQueue, which the load-time initialiser below makes on the loading thread, and never
// destroyed: a thread that frees itself wakes the main thread in its last steps, which may
// come while the process's static objects are being destroyed at exit.
// Mutex guards the queue and the entries' Done flags; it is taken alone, and no call runs
// under it: CheckSynchronize gives it up around each call it runs.
struct TMainQueue {
    const std::thread::id MainId = std::this_thread::get_id();
    TZkMutex Mutex;
    std::condition_variable Wake;      // the main thread waits here for work
    std::condition_variable Finished;  // callers of Synchronize wait here for their call
    std::deque<std::shared_ptr<TSyncEntry>> Pending ZK_GUARDED_BY(Mutex);
    uint64_t NextSeq ZK_GUARDED_BY(Mutex) = 0;
    bool WakeRequested ZK_GUARDED_BY(Mutex) = false;
};

TMainQueue& MainQueue() {
    // Built in static storage and never destroyed, so no exit-time destructor can take the
    // queue from a thread still using it; what it holds stays reachable from here.
    alignas(TMainQueue) static unsigned char storage[sizeof(TMainQueue)];
    static TMainQueue* const queue = new (storage) TMainQueue;
    return *queue;
}

[[maybe_unused]] const bool gMainThreadRecorded = (MainQueue(), true);

void PostToMain(TThreadMethod Method, bool Blocking) {
    TMainQueue& q = MainQueue();
    auto entry = std::make_shared<TSyncEntry>();
    entry->Method = std::move(Method);
    entry->Blocking = Blocking;
    TZkUniqueLock lock(q.Mutex);
    entry->Seq = q.NextSeq++;
    q.Pending.push_back(entry);
    q.Wake.notify_all();
    if (!Blocking) return;
    while (!entry->Done) q.Finished.wait(lock.Std());
    if (entry->Error) std::rethrow_exception(entry->Error);
}

}  // namespace

std::thread::id MainThreadID() { return MainQueue().MainId; }

bool IsMainThread() { return std::this_thread::get_id() == MainQueue().MainId; }

void WakeMainThread() {
    TMainQueue& q = MainQueue();
    TZkGuard lock(q.Mutex);
    q.WakeRequested = true;
    q.Wake.notify_all();
}

bool CheckSynchronize(uint32_t TimeoutMs) {
    if (!IsMainThread()) return false;
    TMainQueue& q = MainQueue();
    TZkUniqueLock lock(q.Mutex);
    if (q.Pending.empty() && TimeoutMs > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (q.Pending.empty() && !q.WakeRequested) {
            if (TimeoutMs == INFINITE) q.Wake.wait(lock.Std());
            else if (q.Wake.wait_until(lock.Std(), deadline) == std::cv_status::timeout) break;
        }
    }
    q.WakeRequested = false;
    // Only calls posted before this round started run in it; a call that posts again (or
    // a nested round started from a call) cannot keep this round going forever.
    const uint64_t limit = q.NextSeq;
    bool ran = false;
    while (!q.Pending.empty() && q.Pending.front()->Seq < limit) {
        std::shared_ptr<TSyncEntry> entry = q.Pending.front();
        q.Pending.pop_front();
        lock.Unlock();
        ran = true;
        if (entry->Blocking) {
            try {
                entry->Method();
            } catch (...) {
                entry->Error = std::current_exception();
            }
            lock.Relock();
            entry->Done = true;
            q.Finished.notify_all();
        } else {
            // A queued call has no caller waiting: what it raises goes to whoever runs the
            // main loop; the calls after it stay pending for the next round.
            entry->Method();
            lock.Relock();
        }
    }
    return ran;
}

// ---------------------------------------------------------------------------------------------

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {}

TThread::~TThread() {
    if (!FStarted.load()) return;
    if (std::this_thread::get_id() == ThreadID()) {
        // A thread freeing itself at its end: nobody is left to join it.
        TZkGuard lock(FJoinMutex);
        if (FThread.joinable()) FThread.detach();
        return;
    }
    if (!FFinished.load()) Terminate();
    WaitFor();
}

void TThread::AfterConstruction() {
    if (!FCreateSuspended && !FStarted.load()) Start();
}

void TThread::Start() {
    TZkGuard lock(FStateMutex);
    if (FStarted.load()) throw Exception("Cannot call Start on a running or terminated thread");
    try {
        FThread = std::thread(&TThread::ThreadProc, this);
    } catch (const std::system_error& e) {
        throw EOutOfResources(std::string("Thread creation error: ") + e.what());
    }
    FThreadID = FThread.get_id();
    FStarted.store(true);
}

void TThread::Terminate() {
    FTerminated.store(true);
    TerminatedSet();
}

std::thread::id TThread::ThreadID() const {
    TZkGuard lock(FStateMutex);
    return FThreadID;
}

std::string TThread::FatalException() const {
    TZkGuard lock(FStateMutex);
    return FFatalException;
}

void TThread::WaitFor() {
    if (!FStarted.load()) return;
    if (std::this_thread::get_id() == ThreadID())
        throw Exception("Thread Error: cannot wait for the current thread to end");
    if (IsMainThread()) {
        // The thread may be blocked in a synchronised call: keep running them until it ends.
        // Its end wakes the main thread, so this loop does not poll.
        while (!FFinished.load()) CheckSynchronize(INFINITE);
    } else {
        TZkUniqueLock lock(FStateMutex);
        FEnded.wait(lock.Std(), [this] { return FFinished.load(); });
    }
    Join();
}

bool TThread::WaitForEnd(uint32_t TimeoutMs) {
    TZkUniqueLock lock(FStateMutex);
    auto ended = [this] { return FFinished.load(); };
    if (TimeoutMs == INFINITE) {
        FEnded.wait(lock.Std(), ended);
        return true;
    }
    return FEnded.wait_for(lock.Std(), std::chrono::milliseconds(TimeoutMs), ended);
}

void TThread::Join() {
    TZkGuard lock(FJoinMutex);
    if (FThread.joinable()) FThread.join();
}

void TThread::DoTerminate() {
    if (OnTerminate)
        Synchronize([this] {
            if (OnTerminate) OnTerminate(this);
        });
}

void TThread::ThreadProc() {
    // Start holds the state lock until the thread object and its id are stored.
    { TZkGuard lock(FStateMutex); }
    std::string fatal;
    try {
        Execute();
    } catch (const std::exception& e) {
        fatal = e.what();
        if (fatal.empty()) fatal = "exception without a message";
    } catch (...) {
        fatal = "unknown exception";
    }
    {
        TZkGuard lock(FStateMutex);
        FFatalException = fatal;
    }
    if (!fatal.empty()) ZkLog(zkllError, zklcThread, ClassName() + " ended by an exception: " + fatal);
    try {
        DoTerminate();
    } catch (...) {
        // The end handler failed; the thread still ends cleanly and keeps the first text.
        const std::string text = ZkExceptionText(std::current_exception());
        ZkLog(zkllError, zklcThread, ClassName() + ": the end handler raised: " + text);
        TZkGuard lock(FStateMutex);
        if (FFatalException.empty()) FFatalException = text;
    }
    bool freeThread = false;
    {
        TZkGuard lock(FStateMutex);
        freeThread = FFreeOnTerminate.load();
        FFinished.store(true);
        FEnded.notify_all();
    }
    // From here on the owner may join and free this object; touch nothing of it.
    WakeMainThread();
    if (freeThread) delete this;
}

void TThread::Synchronize(TThread* /*Thread*/, TThreadMethod Method) {
    if (IsMainThread()) {
        Method();
        return;
    }
    PostToMain(std::move(Method), true);
}

void TThread::Queue(TThread* /*Thread*/, TThreadMethod Method) {
    if (IsMainThread()) {
        Method();
        return;
    }
    PostToMain(std::move(Method), false);
}

void TThread::NameThreadForDebugging(const std::string& Name) {
    // The kernel keeps at most 15 bytes plus the terminator.
    std::string shortName = Name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace orbusta
