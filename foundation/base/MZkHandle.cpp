/*
 * Owns a window made on first use, which passes its messages to OnWndProc and carries one timer.
 * Registering a handler or starting the timer creates the window through GetHandle; DestroyHandle
 * undoes all of it and also runs from the destructor. Once the application is terminating,
 * GetHandle returns 0 even if a window exists.
 */
#include "foundation/base/MZkHandle.h"

#include "platform/rtl/SysExceptions.h"

namespace orbusta {

TZkHandle::TZkHandle(TComponent* Owner) : FOwner(Owner != nullptr ? Owner : Application()) {}

TZkHandle::~TZkHandle() { DestroyHandle(); }

HWND TZkHandle::GetHandle() {
    if (Application()->Terminated()) return 0;
    if (FHandle == 0 && OnWndProc) {
        FHandle = AllocateHWnd([this](TMessage& Message) {
            // Tested again for each message, as OnWndProc may be cleared while the window lives.
            if (OnWndProc) OnWndProc(Message);
        });
    }
    return FHandle;
}

bool TZkHandle::RegMsg(int32_t Msg, TMessageHandler Handler) {
    if (ZkMessages == nullptr) return false;
    return ZkMessages->RegisterMessageHandler(GetHandle(), Msg, std::move(Handler));
}

void TZkHandle::SetMsgTimer(int32_t Id) {
    if (Id == FMsgTimer) return;
    // The running timer is stopped under its old identifier, else it would tick on.
    if (FTimerEnabled && FHandle != 0) KillTimer(FHandle, static_cast<uintptr_t>(FMsgTimer));
    FMsgTimer = Id;
    if (FTimerEnabled) UpdateTimer();
}

void TZkHandle::SetTimerInterval(uint32_t Ms) {
    FTimerInterval = Ms;
    if (FTimerEnabled) UpdateTimer();
}

void TZkHandle::SetTimerEnabled(bool On) {
    if (On) {
        if (SetTimer(GetHandle(), static_cast<uintptr_t>(FMsgTimer), FTimerInterval) == 0) {
            FTimerEnabled = false;
            throw EOutOfResources("Timer creation failed");
        }
        FTimerEnabled = true;
    } else {
        if (FHandle != 0) KillTimer(FHandle, static_cast<uintptr_t>(FMsgTimer));
        FTimerEnabled = false;
    }
}

// Stopping and starting again applies the current identifier and interval; if the start raises,
// the timer stays off.
void TZkHandle::UpdateTimer() {
    SetTimerEnabled(false);
    SetTimerEnabled(true);
}

void TZkHandle::DestroyHandle() {
    if (FHandle == 0) return;
    // Handlers and timer are released while the window still exists, since both are keyed by its
    // handle.
    if (ZkMessages != nullptr) ZkMessages->UnRegister(FHandle);
    KillTimer(FHandle, static_cast<uintptr_t>(FMsgTimer));
    FTimerEnabled = false;
    DeallocateHWnd(FHandle);
    FHandle = 0;
}

}  // namespace orbusta
