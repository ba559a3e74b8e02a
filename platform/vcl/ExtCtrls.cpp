/*
 * Turns the ticks of one window timer into OnTimer calls: the constructor makes a hidden window,
 * the setters store a value and have UpdateTimer kill and perhaps restart the timer, and WM_TIMER
 * comes back through WndProc.
 */
#include "platform/vcl/ExtCtrls.h"

namespace orbusta {

namespace {
constexpr uintptr_t kTimerId = 1;
}

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {
    FWindowHandle = AllocateHWnd([this](TMessage& Message) { WndProc(Message); });
}

TTimer::~TTimer() {
    FEnabled = false;
    KillTimer(FWindowHandle, kTimerId);
    DeallocateHWnd(FWindowHandle);
}

void TTimer::SetInterval(uint32_t Value) {
    if (Value == FInterval) return;
    FInterval = Value;
    UpdateTimer();
}

void TTimer::SetEnabled(bool Value) {
    if (Value == FEnabled) return;
    FEnabled = Value;
    UpdateTimer();
}

void TTimer::SetOnTimer(TNotifyEvent Value) {
    FOnTimer = std::move(Value);
    UpdateTimer();
}

void TTimer::UpdateTimer() {
    KillTimer(FWindowHandle, kTimerId);
    // All three conditions must hold. A new timer has an interval and is enabled, so assigning a
    // handler is what starts it.
    if (FInterval != 0 && FEnabled && FOnTimer) {
        if (SetTimer(FWindowHandle, kTimerId, FInterval) == 0) throw EOutOfResources("Not enough timers available");
    }
}

void TTimer::WndProc(TMessage& Message) {
    if (Message.Msg != WM_TIMER || !FEnabled || !FOnTimer) return;
    TNotifyEvent handler = FOnTimer;  // the handler may assign another one
    handler(this);
}

}  // namespace orbusta
