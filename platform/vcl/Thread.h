// Threads of the class library: TThread (an OS thread created at Start, joined by the
// destructor) and the main thread's queue of synchronised calls, which the main thread runs
// through CheckSynchronize. Whoever creates a thread owns it, unless it frees itself on end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/rtl/Classes.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/SyncObjs.h"

namespace orbusta {

using TThreadMethod = std::function<void()>;

// The main thread is the thread that loaded the runtime library (its load-time initialisers
// record it, and the application object is created there at the same time).
std::thread::id MainThreadID();
bool IsMainThread();

// Runs the synchronised and queued calls that are pending on the main thread, waiting up to
// TimeoutMs (INFINITE: without limit) for the first one when none is pending; a wake-up
// request (WakeMainThread) ends the wait too. Calls posted while it runs wait for the next
// round. Safe to re-enter from a call it runs. Does nothing on other threads. True when it
// ran at least one call.
bool CheckSynchronize(uint32_t TimeoutMs = 0);
// Ends a wait of the main thread in CheckSynchronize (a thread ended, a timer changed).
void WakeMainThread();

// A thread of execution. Created suspended or not, the OS thread exists only from Start on;
// a never-started thread has none. C++ has no after-construction hook, so a thread created
// not suspended is started by AfterConstruction(), which its creator calls once it is built.
// Execute runs on the new thread; an exception it raises ends the thread cleanly and its text
// is kept in FatalException. When Execute returns, DoTerminate runs OnTerminate on the main
// thread (a synchronised call). With FreeOnTerminate the thread deletes itself after that;
// otherwise the owner deletes it, and the destructor requests termination and waits for it.
// A subclass whose Execute uses the subclass's own members must be stopped before those
// members go (its destructor or its owner stops it).
class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended);
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts a thread created not suspended; nothing for one created suspended.
    void AfterConstruction();
    // Creates the OS thread and runs Execute on it. Raises Exception when already started.
    void Start();
    // Requests termination: Terminated becomes true, then TerminatedSet runs.
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }
    // Waits until the thread has ended (at once for a thread never started). On the main
    // thread pending synchronised calls run meanwhile, so a thread blocked in Synchronize
    // can end. Raises Exception when called on the thread itself.
    void WaitFor();
    // Waits up to TimeoutMs for the end of the thread, running nothing meanwhile; true when
    // it has ended.
    bool WaitForEnd(uint32_t TimeoutMs);

    bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
    // Set it before the thread can end: a thread that already freed itself is gone.
    void SetFreeOnTerminate(bool Value) { FFreeOnTerminate.store(Value); }

    // Runs on the main thread when the thread ends; Sender = this thread.
    TNotifyEvent OnTerminate;

    // The OS thread's identifier; empty (default id) before Start.
    std::thread::id ThreadID() const;
    bool Started() const { return FStarted.load(); }
    // Not started yet.
    bool Suspended() const { return !FStarted.load(); }
    // Execute and DoTerminate have run; the object may still be in its last steps.
    bool Finished() const { return FFinished.load(); }
    // The text of the exception that ended Execute; empty when there was none.
    std::string FatalException() const;

    // Runs Method on the main thread and waits until it has run; an exception it raises is
    // raised again in the caller. Called on the main thread, Method runs at once.
    static void Synchronize(TThread* Thread, TThreadMethod Method);
    void Synchronize(TThreadMethod Method) { Synchronize(this, std::move(Method)); }
    // Posts Method to the main thread without waiting (runs at once on the main thread).
    static void Queue(TThread* Thread, TThreadMethod Method);
    void Queue(TThreadMethod Method) { Queue(this, std::move(Method)); }

    // Names the calling thread for debuggers and tools (the OS keeps 15 bytes of it).
    static void NameThreadForDebugging(const std::string& Name);

protected:
    virtual void Execute() = 0;
    // Runs on the thread when Execute has ended: OnTerminate through Synchronize.
    virtual void DoTerminate();
    // Called by Terminate after the flag is set, on the thread that called Terminate.
    virtual void TerminatedSet() {}

private:
    void ThreadProc();
    void Join();

    const bool FCreateSuspended;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFreeOnTerminate{false};
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FFinished{false};

    // Guards the thread's id, the fatal text and the end notification (FEnded waits on it).
    // Nothing is called under it. FStateMutex and FJoinMutex are never held together.
    mutable TZkMutex FStateMutex;
    std::condition_variable FEnded;
    // Made by Start under FStateMutex before FStarted is set; joined or detached (after
    // FStarted) under FJoinMutex only.
    std::thread FThread;
    std::thread::id FThreadID ZK_GUARDED_BY(FStateMutex);
    std::string FFatalException ZK_GUARDED_BY(FStateMutex);
    TZkMutex FJoinMutex;  // one joiner at a time: serialises joining or detaching FThread
};

}  // namespace orbusta
