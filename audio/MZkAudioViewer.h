// The audio level viewer as an audio source sees it: the level intake and the full-screen flag
// that the source reads before feeding it. Owned like any component (main thread); the source
// calls the intake on its own thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/rtl/Classes.h"

namespace orbusta {

class TZkAudioViewer : public TComponent {
public:
    explicit TZkAudioViewer(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    // A new sound level from the supplier Sender (128 = silence), on the supplier's thread.
    virtual void GetViewerAudio(TObject* Sender, uint16_t Level);

    // Sources feed only viewers that are not showing full screen.
    bool FullScreen() const { return FFullScreen.load(std::memory_order_relaxed); }
    void ModifyFullScreen(bool Value) { FFullScreen.store(Value, std::memory_order_relaxed); }

protected:
    // Set on the main thread, read by the suppliers' threads.
    std::atomic<bool> FFullScreen{false};
};

}  // namespace orbusta
