// The audio level viewer as an audio source sees it: the level intake and the full-screen flag
// that the source reads before feeding it. Owned like any component (main thread); the source
// calls the intake on its own thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <mutex>
#include <string>

#include "foundation/media/MZkMediaConsumers.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TZkAudioViewer : public TComponent, public IZkAudioViewerIntake {
public:
    explicit TZkAudioViewer(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    // A new sound level from the supplier Sender (128 = silence), on the supplier's thread.
    void GetViewerAudio(TObject* Sender, uint16_t Level) override;

    // The sender and audio index whose levels a receiver passes to this viewer. A malformed
    // GUID text raises EConvertError and changes nothing.
    const std::string& GUIDFrom() const { return FGUIDFrom; }
    void SetGUIDFrom(const std::string& Value);
    TGUID GUIDFromValue() const;
    int32_t IndexFrom() const { return FIndexFrom.load(std::memory_order_relaxed); }
    virtual void SetIndexFrom(int32_t Value) { FIndexFrom.store(Value, std::memory_order_relaxed); }

    // Sources feed only viewers that are not showing full screen.
    bool FullScreen() const override { return FFullScreen.load(std::memory_order_relaxed); }
    void ModifyFullScreen(bool Value) { FFullScreen.store(Value, std::memory_order_relaxed); }

protected:
    // Set on the main thread, read by the suppliers' threads.
    std::atomic<bool> FFullScreen{false};
    std::string FGUIDFrom;
    mutable TZkMutex FGUIDLock;  // nGUID is read by the suppliers' threads
    TGUID nGUID ZK_GUARDED_BY(FGUIDLock){};
    std::atomic<int32_t> FIndexFrom{0};
};

}  // namespace orbusta
