// The application object with its main-thread loop, the message record, hidden windows that
// receive timer ticks, and the window timers. The application is created when the runtime
// library loads, on the loading thread, which is the main thread; windows and timers belong
// to the main loop, whose callbacks run only on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/rtl/Classes.h"
#include "platform/vcl/SyncObjs.h"

namespace orbusta {

// Heap data that travels with a message. It belongs to the message: a handler that wants
// to keep it takes it (TMessage::TakePayload); otherwise it is freed with the message,
// also when the message is never delivered.
class TMessagePayload {
public:
    virtual ~TMessagePayload() = default;
};

// One message: number, two pointer-sized parameters, the handler's result and an optional
// owned payload. Move-only because of the payload.
struct TMessage {
    uint32_t Msg = 0;
    intptr_t WParam = 0;
    intptr_t LParam = 0;
    intptr_t Result = 0;
    std::unique_ptr<TMessagePayload> Payload;

    // Takes the payload when it is of type T; otherwise (none, or another type) returns
    // nullptr and the payload stays with the message.
    template <class T>
    std::unique_ptr<T> TakePayload() {
        if (T* typed = dynamic_cast<T*>(Payload.get())) {
            Payload.release();
            return std::unique_ptr<T>(typed);
        }
        return nullptr;
    }
};

// A timer tick: WParam = the timer's identifier.
inline constexpr uint32_t WM_TIMER = 0x0113;
// The first message number that components may give their own meaning.
inline constexpr uint32_t WM_USER = 0x0400;

using HWND = uintptr_t;
using TWndMethod = std::function<void(TMessage& Message)>;

// The application: owns the main loop. Created at library load; Application() returns it.
class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    // One pass of the main loop: runs the pending synchronised and queued calls and the
    // timers that are due. Only on the main thread (elsewhere it does nothing).
    void ProcessMessages();
    // Waits up to TimeoutMs (INFINITE: without limit) until there is work (a synchronised
    // call, a due timer, a wake-up), then runs one pass. True when something ran.
    bool HandleMessage(uint32_t TimeoutMs = INFINITE);
    bool Terminated() const;
    // Marks the application as terminating (hidden windows are no longer made).
    void Terminate();

    // Hidden windows and their timers (see AllocateHWnd, SetTimer).
    HWND AllocateHWnd(TWndMethod Method);
    void DeallocateHWnd(HWND Wnd);
    uintptr_t SetTimer(HWND Wnd, uintptr_t IDEvent, uint32_t ElapseMs);
    bool KillTimer(HWND Wnd, uintptr_t IDEvent);

private:
    bool RunDueTimers();
    // Milliseconds until the next timer is due (INFINITE when there is none).
    uint32_t MsToNextTimer();

    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// The one application object of the process.
TApplication* Application();

// A hidden window: an identifier (never 0) whose callback receives the messages sent to it
// (WM_TIMER ticks) on the main thread. Nothing is created when Method is empty: 0.
HWND AllocateHWnd(TWndMethod Method);
// Releases the window and its timers; messages for it are dropped.
void DeallocateHWnd(HWND Wnd);
// Starts (or restarts) timer IDEvent of the window: every ElapseMs (at least 10 ms) the
// main loop sends WM_TIMER with WParam = IDEvent. Returns a value other than 0 (IDEvent
// itself when it is not 0), or 0 when the window does not exist. Callable from any thread.
uintptr_t SetTimer(HWND Wnd, uintptr_t IDEvent, uint32_t ElapseMs);
// Stops the timer; false when there was none.
bool KillTimer(HWND Wnd, uintptr_t IDEvent);

}  // namespace orbusta
