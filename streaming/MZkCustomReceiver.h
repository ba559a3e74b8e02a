// The receiver-shaped video source: the class that audio viewers and the multi-viewer recognise
// a network receiver by, with the debug-data hook a traffic meter installs. Owned like any
// component; created and driven on the main thread.
#pragma once

#include "foundation/MZkMediaSource.h"
#include "foundation/MZkTypeNet.h"

namespace orbusta {

class TCustomZkReceiver : public TZkVideoSource {
public:
    explicit TCustomZkReceiver(TComponent* AOwner = nullptr) : TZkVideoSource(AOwner) {}

    // Called on the main thread with the sender GUID text and byte count of every buffer
    // read; set it while the receiver is inactive.
    virtual void SetDebugDataRead(const TZkDataReadDebugEvent& Event) { F_DebugDataRead = Event; }
    bool DebugDataRead() const { return bool(F_DebugDataRead); }

protected:
    TZkDataReadDebugEvent F_DebugDataRead;
};

}  // namespace orbusta
