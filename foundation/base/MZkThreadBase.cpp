/*
 * Starts, wakes and stops worker threads, passes their errors and stream events to the owning
 * camera, and moves bytes from producers to a consumer. Waits on the main thread go through
 * WaitPumping, which runs synchronised calls; otherwise a worker waiting for the main thread and
 * the main thread waiting for that worker would block each other. Stopping requests termination
 * before the final Event signal, because a woken worker looks at Terminated to decide whether to
 * leave. In the data thread, bytes pass from tmp to Data to OnGetData, with AccessSection taken
 * before Section.
 */
#include "foundation/base/MZkThreadBase.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/rtl/SysExceptions.h"

namespace orbusta {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The copy buffer of the data thread.
constexpr int64_t kCopyBufferBytes = 1048576;
// Longest stretch the main thread waits without looking at its condition again; wake-ups
// (a synchronised call, a thread's end) usually end a wait much sooner.
constexpr uint32_t kMainSliceMs = 10;

// Waits up to Ms for Done(). On the main thread pending synchronised calls run meanwhile;
// elsewhere the condition is looked at in short slices.
bool WaitPumping(const std::function<bool()>& Done, uint32_t Ms) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(Ms);
    const bool onMain = IsMainThread();
    while (!Done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        // Done is asked once more at the deadline, so Ms = 0 still gives a correct answer. A
        // remainder below 1 ms is cut to 0 and ends the wait.
        if (left <= 0) return Done();
        uint32_t slice = static_cast<uint32_t>(std::min<long long>(left, kMainSliceMs));
        if (onMain) CheckSynchronize(slice);
        else std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free routines

void StartThread(TThread* Thread) {
    if (Thread == nullptr || Thread->Started()) return;
    if (auto* base = dynamic_cast<TZkBaseThread*>(Thread)) {
        TZkThreadState expected = zktsNotInit;
        // Exchanged only from zktsNotInit and before Start, so that a state already written by the
        // worker or by FinishUnstarted is not set back.
        base->IsState.compare_exchange_strong(expected, zktsBeforeRun);
    }
    Thread->Start();
}

void ZkMWait(uint32_t Ms) {
    if (!IsMainThread()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
        return;
    }
    // Runs pending calls even for Ms = 0, where WaitPumping would return without running any.
    CheckSynchronize(0);
    WaitPumping([] { return false; }, Ms);
}

void ZkMTerminateThreadAndWaitForFreeingImpl(TZkBaseThread* Thread, const std::function<bool()>& Cleared,
                                             const std::function<void()>& Clear, uint32_t Ms) {
    // Both tests are needed: StartThread leaves zktsNotInit before it calls Start, so a thread
    // about to start is not taken for one that never will.
    if (!Thread->Started() && Thread->IsState.load() == zktsNotInit) {
        // Never started: no OS thread will ever run its end. Its handler runs here, and a
        // self-freeing thread is freed here too, as its own end would have done.
        if (Thread->OnTerminate) Thread->OnTerminate(Thread);
        if (Thread->FreeOnTerminate()) {
            // The handler may have emptied the variable already. It is emptied before the delete
            // so that it never points at a freed object.
            if (!Cleared()) Clear();
            delete Thread;
        }
        return;
    }
    // These calls come before the loop, which looks only at Cleared: once the variable is empty,
    // the worker may already have freed itself.
    Thread->StopThread();
    Thread->Abort();
    Thread->SignalEvent();
    // The worker's OnTerminate (a synchronised call) clears the variable; from then on the
    // object belongs to its own thread, which frees it.
    while (!Cleared()) {
        // Ms is the length of one round, not a limit on the whole wait. A worker whose OnTerminate
        // does not clear the variable keeps the caller here.
        if (IsMainThread()) WaitPumping(Cleared, Ms);
        else ZkMWait(Ms);
    }
}

// ---------------------------------------------------------------------------------------------
// TZkCriticalSection

void TZkCriticalSection::SafeEnter() {
    // Only the main thread needs the retry loop: the holder may be inside a synchronised call that
    // only the main thread can run. Callers there must expect such handlers to run before this
    // returns.
    if (!IsMainThread()) {
        Acquire();
        return;
    }
    while (!TryEnter_()) ZkMWait(50);
}

// ---------------------------------------------------------------------------------------------
// TZkBaseThread

TZkBaseThread::TZkBaseThread(bool CreateSuspended) : TThread(CreateSuspended) {}

// The derived part is already destroyed here, so a subclass whose Execute uses its own members has
// to stop the thread in its own destructor.
TZkBaseThread::~TZkBaseThread() { StopAndJoin(); }

void TZkBaseThread::StopAndJoin() {
    // The thread-id test covers a worker destroyed on its own thread, which would otherwise wait
    // for itself. Terminate precedes the signal so that the woken worker sees the request instead
    // of going back to wait.
    if (Started() && !Finished() && std::this_thread::get_id() != ThreadID()) {
        Terminate();
        SignalEvent();
        WaitFor();
    }
}

void TZkBaseThread::Abort() { Terminate(); }

void TZkBaseThread::StopThread() {}

void TZkBaseThread::SetName() {
    std::string name = ClassName();
    {
        // The name is written by the worker and may be read from other threads; the lock covers
        // just the assignment, and the debugger call uses the local copy.
        TZkGuard lock(FNameMutex);
        FThreadName = name;
    }
    NameThreadForDebugging(name);
}

std::string TZkBaseThread::ThreadName() const {
    TZkGuard lock(FNameMutex);
    return FThreadName;
}

void TZkBaseThread::SignalEvent() {
    if (Event) Event->SetEvent();
}

bool TZkBaseThread::FinishUnstarted() {
    if (Started()) return false;
    TZkThreadState expected = zktsNotInit;
    // StartThread exchanges from the same state, and a second call here finds zktsFinish and
    // returns false, so DoTerminate fires once at most through this path.
    if (!IsState.compare_exchange_strong(expected, zktsFinish)) return false;
    DoTerminate();
    return true;
}

bool TZkBaseThread::WaitEnd(uint32_t Ms) {
    // Polls instead of blocking, because the worker's last steps may include a synchronised call
    // that needs this thread.
    if (IsMainThread()) return WaitPumping([this] { return Finished(); }, Ms);
    return WaitForEnd(Ms);
}

bool TZkBaseThread::OnlyWaitFinish(uint32_t Ms) {
    if (FinishUnstarted()) return true;
    // Covers a thread that an earlier FinishUnstarted has finished: the call above returns false
    // for it, and there is nothing to wait for.
    if (IsState.load() == zktsFinish) return true;
    SignalEvent();
    if (!WaitEnd(1000)) WaitEnd(Ms);
    // The answer comes from IsState, not from the waits. With true, the OS thread may still be in
    // its last steps, so join it before freeing the object.
    return IsState.load() == zktsFinish;
}

void TZkBaseThread::WaitFinishWhile(const std::function<bool()>& StillHeld, uint32_t Ms, bool AbortFirst) {
    // Done first, since a worker that freed itself would leave the loop below reading a dead
    // object.
    SetFreeOnTerminate(false);
    if (FinishUnstarted()) return;
    if (AbortFirst) {
        StopThread();
        Abort();
    }
    // StillHeld is asked first: a synchronised call run during the wait may have emptied the
    // owner's variable, and then IsState is not read.
    while (StillHeld() && IsState.load() != zktsFinish) {
        // Set again in each round, because the worker may have used up or reset the earlier
        // signal.
        SignalEvent();
        if (WaitEnd(100)) break;
        WaitEnd(Ms);
    }
}

void TZkBaseThread::StartAndFinish() {
    // Started before Terminate so that Execute runs to its normal end. A thread already closed by
    // FinishUnstarted is at zktsFinish and is not started.
    if (!Started() && IsState.load() == zktsNotInit) StartThread(this);
    Terminate();
    SignalEvent();
}

// ---------------------------------------------------------------------------------------------
// TZkBaseThreadWithErrorHandling

TZkBaseThreadWithErrorHandling::TZkBaseThreadWithErrorHandling(bool CreateSuspended, IZkStreamOwner* Camera)
    : TZkBaseThread(CreateSuspended), FZkCamera(Camera) {}

bool TZkBaseThreadWithErrorHandling::DoErrorEx(int32_t Code, const TVarArgs& Args, bool IsCritical) {
    bool result = IsCritical;
    if (FZkCamera == nullptr) return result;
    const TZkCamErrorEvent& onError = FZkCamera->GetOnError();
    if (!onError) return result;
    std::string pattern = GetErrorCodeString(Code);
    std::string text;
    try {
        text = Format(pattern, Args);
    } catch (const EConvertError&) {
        text = pattern;  // arguments that do not fit the text: report the text as it stands
    }
    bool critical = IsCritical;
    onError(FZkCamera->OwnerObject(), zkcesWebCamera, Code + GetErrorCodeBaseValue(), text, critical);
    // The handler can only raise the flag: false in and true from the handler gives true, while
    // true in stays true whatever the handler does.
    return IsCritical || critical;
}

bool TZkBaseThreadWithErrorHandling::DoErrorSetCodeEx(int32_t Code, const TVarArgs& Args, bool IsCritical) {
    bool result = DoErrorEx(Code, Args, IsCritical);
    // Stored after the handler has returned, so a handler that reads FErrCode sees the earlier
    // value. A flag raised only by the handler changes the result but not FErrCode.
    if (IsCritical) FErrCode.store(Code + GetErrorCodeBaseValue());
    return result;
}

// ---------------------------------------------------------------------------------------------
// TZkBaseThreadDeviceVideoStreamSource

void TZkBaseThreadDeviceVideoStreamSource::DoOnStartVideoStream_Sync() {
    // The test here saves a trip to the main thread when nothing is assigned. It reads the event
    // without a lock, so assign it before the worker starts.
    if (FOnStartVideoStream) Synchronize([this] { DoOnStartVideoStream(); });
}

void TZkBaseThreadDeviceVideoStreamSource::DoWhenVideoStarts_Sync() {
    if (FOnVideoStart) Synchronize([this] { DoOnVideoStart(); });
    Synchronize([this] { DoViewerBeginVideoStream(); });
}

void TZkBaseThreadDeviceVideoStreamSource::DoWhenVideoEnds_Sync() {
    // Synchronize returns after the call has run, so the event handler is done before the camera
    // is told that the stream ended.
    if (FOnEndVideoStream) Synchronize([this] { DoOnEndVideoStream(); });
    Synchronize([this] { DoViewerDoneVideoStream(); });
}

void TZkBaseThreadDeviceVideoStreamSource::DoOnStartVideoStream() {
    if (FOnStartVideoStream) FOnStartVideoStream(CameraObject());
}

void TZkBaseThreadDeviceVideoStreamSource::DoOnVideoStart() {
    if (FOnVideoStart) FOnVideoStart(CameraObject());
}

void TZkBaseThreadDeviceVideoStreamSource::DoViewerBeginVideoStream() {
    if (FZkCamera != nullptr) FZkCamera->CallBeginVideoStream();
}

void TZkBaseThreadDeviceVideoStreamSource::DoOnEndVideoStream() {
    if (FOnEndVideoStream) FOnEndVideoStream(CameraObject(), FErrCode.load());
}

void TZkBaseThreadDeviceVideoStreamSource::DoViewerDoneVideoStream() {
    if (FZkCamera != nullptr) FZkCamera->CallDoneVideoStream(FErrCode.load());
}

// ---------------------------------------------------------------------------------------------
// TZkDataThread

TZkDataThread::TZkDataThread(bool CreateSuspended) : TZkBaseThread(CreateSuspended) {
    // Execute waits on Event without a null test, so the constructor has to make it.
    Event = std::make_unique<TEvent>(false, false);
}

TZkDataThread::~TZkDataThread() {
    // Execute uses this class's buffers and locks: stop it before they go.
    if (Started() && std::this_thread::get_id() != ThreadID()) {
        Terminate();
        SignalEvent();
        WaitFor();
    }
}

void TZkDataThread::Run() { StartThread(this); }

void TZkDataThread::AppendLocked(TStream& Source, int64_t Count) {
    // Count must be positive. The buffer is capped at 1 MiB, so 2.5 MiB from a stream that fills
    // each read goes over in three chunks.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(Count, kCopyBufferBytes)));
    tmp.Seek(0, soEnd);
    while (Count > 0) {
        int64_t chunk = std::min<int64_t>(Count, static_cast<int64_t>(buffer.size()));
        int64_t got = Source.Read(buffer.data(), chunk);
        if (got <= 0) break;  // the source had less than it claimed: keep what was read
        tmp.WriteBuffer(buffer.data(), got);
        Count -= got;
    }
    // Copies the size into an atomic so that IsCheckData can read it without taking Section.
    FPendingSize.store(tmp.Size());
}

void TZkDataThread::CopyFrom(TStream& Stream, int64_t Size) {
    {
        TCriticalSectionGuard lock(Section);
        if (!Terminated()) {
            int64_t count;
            if (Size == 0) {
                Stream.SetPosition(0);
                count = Stream.Size();
            } else {
                // The stream's position is not considered here; the short read in AppendLocked
                // settles it. With Size 100 and an 80-byte stream at position 50, count is 80, the
                // first read gives 30 and the next gives 0, so 30 bytes are added.
                count = std::min(Size, Stream.Size());
            }
            if (count > 0) AppendLocked(Stream, count);
        }
    }
    // Signalled after the lock is released, so the woken worker need not wait for it. A signal
    // without new bytes is harmless: the round finds tmp empty and skips OnGetData.
    SignalEvent();
}

void TZkDataThread::CopyFromBuffer(const void* Buffer, int64_t Size) {
    {
        TCriticalSectionGuard lock(Section);
        if (!Terminated() && Size > 0 && Buffer != nullptr) {
            tmp.Seek(0, soEnd);
            tmp.WriteBuffer(Buffer, Size);
            FPendingSize.store(tmp.Size());
        }
    }
    SignalEvent();
}

bool TZkDataThread::IsCheckData() {
    // Exactly 524288 pending bytes pass; one more makes the producer wait.
    auto caughtUp = [this] { return FPendingSize.load() <= kBackPressureBytes || Terminated(); };
    if (IsMainThread()) {
        // The consumer may be waiting for the main thread: keep its synchronised calls going.
        while (!caughtUp()) WaitPumping(caughtUp, 1000);
        return false;
    }
    // Not for use inside OnGetData: the data thread is the one that drains tmp, so it would be
    // waiting for itself.
    TZkUniqueLock lock(FSpaceMutex);
    FSpace.wait(lock.Std(), caughtUp);
    return false;
}

// Callers change the size or request termination first. Taking the mutex once then waits out a
// producer that has looked at the old value but is not yet asleep, so the notification reaches it.
void TZkDataThread::NotifySpace() {
    { TZkGuard lock(FSpaceMutex); }
    FSpace.notify_all();
}

void TZkDataThread::Clear() {
    {
        TCriticalSectionGuard lock(Section);
        tmp.Clear();
        FPendingSize.store(0);
    }
    NotifySpace();
    // Section is already released here. Holding it while entering AccessSection would reverse the
    // order Execute uses and could deadlock.
    AccessSection.SafeEnter();
    Data.Clear();
    FDataSize.store(0);
    AccessSection.Release();
}

void TZkDataThread::Abort() {
    // Comes before Clear: a producer that enters Section afterwards sees the request and adds
    // nothing, so tmp stays empty.
    Terminate();
    Clear();
    SignalEvent();
}

void TZkDataThread::TerminatedSet() {
    TZkBaseThread::TerminatedSet();
    // Wakes producers waiting in IsCheckData, which would otherwise sleep on after the consumer
    // has gone.
    NotifySpace();
}

void TZkDataThread::Execute() {
    IsState.store(zktsRun);
    SetName();
    bool signaled = false;
    do {
        // There is no time-out, so whoever requests termination must also set Event.
        signaled = Event->WaitFor(INFINITE) == wrSignaled;
        // Leaves before moving anything: bytes still in tmp at termination are not delivered.
        if (Terminated()) break;
        TCriticalSectionGuard delivery(AccessSection);
        if (signaled) {
            bool moved = false;
            {
                TCriticalSectionGuard input(Section);
                if (tmp.Size() > 0) {
                    tmp.SetPosition(0);
                    Data.Seek(0, soEnd);
                    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(tmp.Size(), kCopyBufferBytes)));
                    for (int64_t got; (got = tmp.Read(buffer.data(), static_cast<int64_t>(buffer.size()))) > 0;)
                        Data.WriteBuffer(buffer.data(), got);
                    tmp.Clear();
                    FPendingSize.store(0);
                    moved = true;
                }
                // Reset while Section is held: producers append under it and signal afterwards, so
                // a signal dropped here belongs to bytes already moved. A dropped stop signal is
                // caught by the Terminated test that ends the loop.
                Event->ResetEvent();
            }
            // Section is free again, so producers can fill tmp while OnGetData works on this
            // batch.
            if (moved) NotifySpace();
            FDataSize.store(Data.Position());
            if (OnGetData && Data.Size() > 0) OnGetData(this, Data, static_cast<int32_t>(Data.Size()));
            // The bytes last only for the call; a consumer that needs them later has to copy them.
            Data.Clear();
            FDataSize.store(0);
        }
    } while (signaled && !Terminated());
    IsState.store(zktsFinish);
}

}  // namespace orbusta
