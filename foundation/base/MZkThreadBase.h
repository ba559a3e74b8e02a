// The worker-thread base of the suite: life-cycle state, wake event, error reporting to the
// owning camera, the data-delivery thread, a lock the main thread can wait for without
// blocking, and the start/stop routines. Owners hold their workers in std::unique_ptr (or,
// for self-freeing workers, a plain variable that the worker's OnTerminate clears); the
// stop routines are called on the main thread and keep running synchronised calls meanwhile.
// Lock order: docs/threads.md (the data thread's is declared at AccessSection and checked).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/SyncObjs.h"
#include "platform/vcl/Thread.h"

namespace orbusta {

enum TZkThreadState : uint8_t { zktsNotInit, zktsBeforeRun, zktsRun, zktsFinish };

// What an error-reporting worker needs of the camera component that owns it.
class IZkStreamOwner {
public:
    virtual ~IZkStreamOwner() = default;
    // The camera's error event; called only when assigned.
    virtual const TZkCamErrorEvent& GetOnError() const = 0;
    // The Sender of the camera's events (the camera itself).
    virtual TObject* OwnerObject() = 0;
    // Tells the camera's consumers that a video stream begins / ended with Status (0 = fine).
    virtual void CallBeginVideoStream() = 0;
    virtual void CallDoneVideoStream(int32_t Status) = 0;
};

// A lock the main thread enters without ever blocking the main loop: while another thread
// holds it, the main thread keeps running synchronised calls between attempts.
class TZkCriticalSection : public TCriticalSection {
public:
    // A blocking Acquire off the main thread; on the main thread attempts alternate with
    // ZkMWait(50) until the section is entered.
    void SafeEnter() ZK_ACQUIRE();
    // One attempt that does not block; true when entered.
    bool TryEnter_() ZK_TRY_ACQUIRE(true) { return TryEnter(); }
};

// Holds a TZkCriticalSection for a scope, entered with SafeEnter.
class ZK_SCOPED_CAPABILITY TZkSafeGuard {
public:
    explicit TZkSafeGuard(TZkCriticalSection& Section) ZK_ACQUIRE(Section) : FSection(Section) { FSection.SafeEnter(); }
    ~TZkSafeGuard() ZK_RELEASE() { FSection.Release(); }
    TZkSafeGuard(const TZkSafeGuard&) = delete;
    TZkSafeGuard& operator=(const TZkSafeGuard&) = delete;

private:
    TZkCriticalSection& FSection;
};

// Base of every worker. Execute follows one pattern: IsState := zktsRun and SetName() on
// entry; loop until Terminated (waiting on Event or on a device that StopThread unblocks);
// IsState := zktsFinish as its last statement.
class TZkBaseThread : public TThread {
public:
    explicit TZkBaseThread(bool CreateSuspended = true);
    // Last resort for a worker nobody stopped: requests termination, sets Event and waits.
    ~TZkBaseThread() override;

    // Written by the worker, polled by its owner.
    std::atomic<TZkThreadState> IsState{zktsNotInit};
    // The wake event; made by subclasses that wait for work. Stop routines set it.
    std::unique_ptr<TEvent> Event;

    // Requests termination.
    virtual void Abort();
    // Unblocks what Execute may be blocked in (device, socket, stream); nothing here.
    virtual void StopThread();

    // Names the calling thread after the class (call it first in Execute).
    void SetName();
    std::string ThreadName() const;
    void ExecuteFinished() {}
    bool IsFinished() const { return IsState.load() == zktsFinish; }
    // Sets Event when there is one.
    void SignalEvent();
    // For destructors of workers whose Execute uses their own members: when the thread runs
    // (and this is not that thread), requests termination, sets Event and waits for its end.
    void StopAndJoin();

    // One wait step: a never-started thread is finished at once (its DoTerminate runs on the
    // caller's thread); otherwise Event is set and the caller waits up to 1000 ms for the
    // thread's end, then up to Ms more (both end early when it ends). True when finished.
    bool OnlyWaitFinish(uint32_t Ms);

    // The stop protocol. FreeOnTerminate is cleared (the caller frees the object); a thread
    // never started is finished without running (its OnTerminate fires); with AbortFirst
    // StopThread and Abort run; then, while Ref still holds this thread and it has not
    // finished, Event is set and the caller waits in rounds of 100 ms plus Ms, running
    // pending synchronised calls when on the main thread. A worker that ignores termination
    // keeps the caller here.
    template <class T>
    void WaitFinish(std::unique_ptr<T>& Ref, uint32_t Ms, bool AbortFirst) {
        WaitFinishWhile([&] { return Ref.get() == this; }, Ms, AbortFirst);
    }
    template <class T>
    void WaitFinish(T*& Ref, uint32_t Ms, bool AbortFirst) {
        WaitFinishWhile([&] { return Ref == this; }, Ms, AbortFirst);
    }

    // Starts a never-started thread, requests termination and sets Event: Execute runs and ends.
    void StartAndFinish();

    // Used by the stop routines.
    void WaitFinishWhile(const std::function<bool()>& StillHeld, uint32_t Ms, bool AbortFirst);
    // Waits up to Ms for the end of the thread; on the main thread synchronised calls run.
    bool WaitEnd(uint32_t Ms);
    // Finishes a thread that was never started: state zktsFinish and DoTerminate on the
    // calling thread. False (nothing done) when it was started.
    bool FinishUnstarted();

private:
    mutable TZkMutex FNameMutex;  // guards FThreadName
    std::string FThreadName ZK_GUARDED_BY(FNameMutex);
};

// A worker owned by a camera: reports errors to the camera's OnError with codes offset by the
// worker kind's base and texts from the worker kind's table.
class TZkBaseThreadWithErrorHandling : public TZkBaseThread {
public:
    TZkBaseThreadWithErrorHandling(bool CreateSuspended, IZkStreamOwner* Camera);

    IZkStreamOwner* const FZkCamera;   // not owned; may be null
    std::atomic<int32_t> FErrCode{0};  // last critical code, base included; 0 = none

    // Format text of a worker error code (1-based within the worker kind).
    virtual std::string GetErrorCodeString(int32_t Code) = 0;
    // Added to the worker's codes (web camera 1000, file player 4000, stream threads 5000).
    virtual int32_t GetErrorCodeBaseValue() = 0;

    // Reports Code to the camera's OnError (Source zkcesWebCamera, ErrorCode = Code + base,
    // the text formatted with Args; unformatted when the arguments do not fit). The handler
    // may raise the critical flag, not clear it. Runs on the calling (worker) thread.
    // Returns the final critical flag.
    bool DoErrorEx(int32_t Code, const TVarArgs& Args, bool IsCritical);
    bool DoError(int32_t Code, bool IsCritical) { return DoErrorEx(Code, {}, IsCritical); }
    // The same; a code passed in as critical is also kept in FErrCode.
    bool DoErrorSetCodeEx(int32_t Code, const TVarArgs& Args, bool IsCritical);
    bool DoErrorSetCode(int32_t Code, bool IsCritical) { return DoErrorSetCodeEx(Code, {}, IsCritical); }
};

// A source worker (web camera, file player) that tells its camera when the stream starts and
// ends. The camera assigns the events before starting the worker; the _Sync operations are
// called on the worker and run the events on the main thread with Sender = the camera.
class TZkBaseThreadDeviceVideoStreamSource : public TZkBaseThreadWithErrorHandling {
public:
    using TZkBaseThreadWithErrorHandling::TZkBaseThreadWithErrorHandling;

    TNotifyEvent FOnVideoStart;
    TNotifyEvent FOnStartVideoStream;
    TZkCamDoneEvent FOnEndVideoStream;

    // FOnStartVideoStream(camera), when assigned.
    void DoOnStartVideoStream_Sync();
    // FOnVideoStart(camera) when assigned, then the camera's CallBeginVideoStream().
    void DoWhenVideoStarts_Sync();
    // FOnEndVideoStream(camera, FErrCode) when assigned, then CallDoneVideoStream(FErrCode).
    void DoWhenVideoEnds_Sync();

protected:
    // The main-thread halves of the calls above.
    void DoOnStartVideoStream();
    void DoOnVideoStart();
    void DoViewerBeginVideoStream();
    void DoOnEndVideoStream();
    void DoViewerDoneVideoStream();

private:
    TObject* CameraObject() const { return FZkCamera != nullptr ? FZkCamera->OwnerObject() : nullptr; }
};

// Consumer of a data thread: runs on the data thread; Data holds Size bytes (position at the end).
using TZkDataThreadGetDataEvent = std::function<void(TObject* Sender, TStream& Data, int32_t Size)>;

// A producer/consumer delivery thread: producers on any thread append to an input buffer;
// the thread moves what arrived into the output buffer and hands it to OnGetData.
class TZkDataThread : public TZkBaseThread {
public:
    explicit TZkDataThread(bool CreateSuspended = true);
    ~TZkDataThread() override;

    // The consumer; assign it before Run.
    TZkDataThreadGetDataEvent OnGetData;

    void Run();
    // Appends min(Size, what the stream has from its position) bytes read from its position,
    // or with Size 0 the whole stream from its start; ignored after termination was requested.
    void CopyFrom(TStream& Stream, int64_t Size);
    void CopyFromBuffer(const void* Buffer, int64_t Size);
    // Size of the delivery in progress; 0 between deliveries.
    int64_t GetDataSize() const { return FDataSize.load(); }
    // Waits until the input buffer holds at most 512 KiB (or termination was requested), so a
    // producer does not run ahead of the consumer. On the main thread synchronised calls run
    // meanwhile. Returns false.
    bool IsCheckData();
    // Empties the input buffer, then the output buffer (its lock entered with SafeEnter).
    void Clear();
    // Requests termination, clears both buffers and sets Event.
    void Abort() override;

    // Input bytes above which IsCheckData waits.
    static constexpr int64_t kBackPressureBytes = 0x80000;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    void AppendLocked(TStream& Source, int64_t Count) ZK_REQUIRES(Section);
    void NotifySpace();

    TCriticalSection Section;  // the input lock
    TMemoryStream tmp ZK_GUARDED_BY(Section);
    // The delivery lock: guards Data. The consumer, OnGetData, runs under it, so Clear (which
    // enters it) returns only after a delivery in progress has ended.
    TZkCriticalSection AccessSection ZK_ACQUIRED_BEFORE(Section, FSpaceMutex);
    TMemoryStream Data ZK_GUARDED_BY(AccessSection);
    std::atomic<int64_t> FDataSize{0};
    std::atomic<int64_t> FPendingSize{0};  // bytes in tmp
    // Guards no member (the sizes are atomic): it orders a producer's look at the input size in
    // IsCheckData against NotifySpace, so that no wake-up is lost. Taken last.
    TZkMutex FSpaceMutex;
    std::condition_variable FSpace;  // the input buffer shrank or termination was requested
};

// Starts a thread that has not been started yet (a TZkBaseThread goes to zktsBeforeRun first).
void StartThread(TThread* Thread);

// Sleeps Ms; on the main thread pending synchronised calls run first and during the wait.
void ZkMWait(uint32_t Ms);

// Stops and frees an owned worker: WaitFinish(Thread, 1000, true), then the variable is cleared
// and the object freed once its OS thread has ended. Nothing when the variable is empty.
template <class T>
void ZkMFreeThread(std::unique_ptr<T>& Thread) {
    static_assert(std::is_base_of_v<TZkBaseThread, T>, "ZkMFreeThread stops TZkBaseThread workers");
    if (!Thread) return;
    Thread->WaitFinish(Thread, 1000, true);
    std::unique_ptr<T> doomed = std::move(Thread);
    doomed->WaitFor();  // its last steps (DoTerminate) may still run: let them end first
    doomed.reset();
}

void ZkMTerminateThreadAndWaitForFreeingImpl(TZkBaseThread* Thread, const std::function<bool()>& Cleared,
                                             const std::function<void()>& Clear, uint32_t Ms);

// Stops a self-freeing worker (FreeOnTerminate, whose OnTerminate clears Thread) and waits,
// running synchronised calls, until the variable is empty. Call it on the main thread. A
// worker never started: its OnTerminate, when assigned, is called directly (Sender = the
// thread); then a self-freeing one is freed and the variable cleared.
template <class T>
void ZkMTerminateThreadAndWaitForFreeing(T*& Thread, uint32_t Ms) {
    static_assert(std::is_base_of_v<TZkBaseThread, T>, "stops TZkBaseThread workers");
    if (Thread == nullptr) return;
    ZkMTerminateThreadAndWaitForFreeingImpl(
        Thread, [&] { return Thread == nullptr; }, [&] { Thread = nullptr; }, Ms);
}

}  // namespace orbusta
