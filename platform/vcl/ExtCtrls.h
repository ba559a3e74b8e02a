// The timer component: OnTimer runs on the main thread every Interval milliseconds while
// Enabled. Owned like any component; create, change and free it on the main thread.
#pragma once

#include <cstdint>

#include "platform/rtl/Classes.h"
#include "platform/vcl/Forms.h"

namespace orbusta {

class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* AOwner = nullptr);
    ~TTimer() override;

    uint32_t Interval() const { return FInterval; }
    // 0 stops the timer.
    void SetInterval(uint32_t Value);
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    // Sender = this timer. Assign it through SetOnTimer so that the timer starts or stops.
    const TNotifyEvent& OnTimer() const { return FOnTimer; }
    void SetOnTimer(TNotifyEvent Value);

private:
    // Restarts the platform timer from the current settings; raises EOutOfResources
    // "Not enough timers available" when it cannot be made.
    void UpdateTimer();
    void WndProc(TMessage& Message);

    uint32_t FInterval = 1000;
    bool FEnabled = true;
    TNotifyEvent FOnTimer;
    HWND FWindowHandle = 0;
};

}  // namespace orbusta
