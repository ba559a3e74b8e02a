// TZkHandle: a hidden window for a non-visual component, registered with the message system
// under its window handle, with one window timer whose ticks reach OnWndProc. Owned by the
// component that made it; create, use and free it on the main thread.
#pragma once

#include <cstdint>

#include "foundation/base/MZkMessages.h"
#include "platform/rtl/Classes.h"
#include "platform/vcl/Forms.h"

namespace orbusta {

class TZkHandle : public TObject {
public:
    // Owner null: the application object.
    explicit TZkHandle(TComponent* Owner = nullptr);
    ~TZkHandle() override;
    TZkHandle(const TZkHandle&) = delete;
    TZkHandle& operator=(const TZkHandle&) = delete;

    // The window procedure: receives the window's messages (WM_TIMER ticks). Assign it
    // before the first GetHandle; without it no window is made.
    TWndMethod OnWndProc;

    // The window handle, made on first use; 0 while the application is terminating or when
    // OnWndProc is unassigned.
    HWND GetHandle();
    TComponent* Owner() const { return FOwner; }

    // Registers Handler for Msg with the message system under this window's handle.
    bool RegMsg(int32_t Msg, TMessageHandler Handler);

    int32_t MsgTimer() const { return FMsgTimer; }
    void SetMsgTimer(int32_t Id);
    uint32_t TimerInterval() const { return FTimerInterval; }
    void SetTimerInterval(uint32_t Ms);
    bool TimerEnabled() const { return FTimerEnabled; }
    // On: starts the window timer (EOutOfResources "Timer creation failed" when it cannot be
    // made); off: stops it.
    void SetTimerEnabled(bool On);
    // Off, then on.
    void UpdateTimer();

    // Unregisters the handle from the message system, stops the timer, releases the window.
    void DestroyHandle();

private:
    HWND FHandle = 0;
    int32_t FMsgTimer = 1;
    TComponent* FOwner = nullptr;  // not owned
    uint32_t FTimerInterval = 1000;
    bool FTimerEnabled = false;
};

}  // namespace orbusta
