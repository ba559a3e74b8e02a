// The audio level viewer base: a control bound to one level supplier (an audio source, a network
// receiver with a sender GUID and audio index, or an audio output), with update locks, the
// blanking timer of a receiver that went quiet, and painting through Draw. Created, linked and
// painted on the main thread (its owner deletes it); suppliers call the level intake on theirs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkType.h"
#include "foundation/media/MZkMediaConsumers.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/Controls.h"

namespace orbusta {

class TCustomZkAudioOutput;
class TTimer;
class TZkAudioSource;

// How the viewer enters and leaves a receiver's level registry. The receiver sits in a layer
// above this one, so the viewer keeps the two calls that SetReceiverSource binds for it.
struct TZkReceiverViewerLink {
    std::function<void(TComponent* Viewer)> Register;
    std::function<void(TComponent* Viewer)> Unregister;
};

class TZkAudioViewer : public TCustomControl, public IZkAudioViewerIntake {
public:
    explicit TZkAudioViewer(TComponent* AOwner = nullptr);
    // Leaves its supplier first, so that no level arrives while the viewer goes.
    ~TZkAudioViewer() override;

    // The three suppliers exclude each other: setting one clears the other two. Each setter
    // leaves the old supplier's registry (waiting for a level being handed in on another
    // thread) and enters the new one's, both linked for free notification.
    virtual void SetAudioSource(TZkAudioSource* Value);
    TZkAudioSource* AudioSource() const { return FAudioSource; }
    virtual void SetAudioOutput(TCustomZkAudioOutput* Value);
    TCustomZkAudioOutput* AudioOutput() const { return FAudioOutput; }
    // Any receiver with RegisterAudioViewer and UnRegisterAudioViewer(TComponent*). While a
    // receiver supplies the levels, a timer blanks the meter when no level came for a second.
    template <class TReceiver>
    void SetReceiverSource(TReceiver* Value) {
        if (Value == nullptr) return DoSetReceiverSource(nullptr, {});
        DoSetReceiverSource(Value, {[Value](TComponent* V) { Value->RegisterAudioViewer(V); },
                                    [Value](TComponent* V) { Value->UnRegisterAudioViewer(V); }});
    }
    void SetReceiverSource(std::nullptr_t) { DoSetReceiverSource(nullptr, {}); }
    TComponent* ReceiverSource() const { return FReceiverSource; }

    // The sender and audio index whose levels a receiver passes to this viewer. A malformed
    // GUID text raises EConvertError and changes nothing.
    const std::string& GUIDFrom() const { return FGUIDFrom.Text(); }
    void SetGUIDFrom(const std::string& Value) { FGUIDFrom.SetText(Value); }
    TGUID GUIDFromValue() const { return FGUIDFrom.Value(); }
    int32_t IndexFrom() const { return FIndexFrom.load(std::memory_order_relaxed); }
    virtual void SetIndexFrom(int32_t Value) { FIndexFrom.store(Value, std::memory_order_relaxed); }

    // Sources feed only viewers that are not showing full screen. SetFullScreen repaints when
    // the viewer enters full screen, ModifyFullScreen on every change.
    bool FullScreen() const override { return FFullScreen.load(std::memory_order_relaxed); }
    void SetFullScreen(bool Value);
    void ModifyFullScreen(bool Value);

    TZkMicrophoneOrientation Orientation() const { return FOrientation; }
    virtual void SetOrientation(TZkMicrophoneOrientation Value) { FOrientation = Value; }

    // A new sound level from the supplier Sender (128 = silence, 256 = full scale, 0 = no
    // data), on the supplier's thread. The base viewer shows nothing.
    void GetViewerAudio(TObject* Sender, uint16_t Level) override;
    virtual int32_t GetLevel() const { return 0; }
    virtual void SetLevel(int32_t /*Level*/) {}
    // Tick count of the last level; the base answers now.
    virtual int64_t GetTimeOfLastData() const;
    // Draws the viewer at (OffX, OffY) of ACanvas; the base draws nothing.
    virtual void Draw(TCanvas& /*ACanvas*/, int32_t /*OffX*/, int32_t /*OffY*/) {}

    // Nested update locks: while any is held the viewer neither posts nor paints.
    void LockUpdates() { FLockCounter.fetch_add(1); }
    void UnlockUpdates(bool AllowRedraw);
    bool IsUpdateLocked() const { return FLockCounter.load() != 0; }
    // Fires OnRepainting and repaints, unless locked or being destroyed; a viewer drawn by a
    // multi-viewer only fires the event.
    void RepaintControl();

    // Set by a multi-viewer that draws this viewer into its own frames.
    bool IsMultiView() const { return FIsMultiView; }
    void SetIsMultiView(bool Value) { FIsMultiView = Value; }

    // Main thread, before each repaint.
    TNotifyEvent OnRepainting;

protected:
    void Paint() override;
    // Draws instead of Draw when it answers true; the base answers false.
    virtual bool CustomDraw(TCanvas& /*ACanvas*/) { return false; }
    void Notification(TComponent* AComponent, TOperation Operation) override;
    // Leaves every supplier; a derived destructor calls it first thing, as the suppliers call
    // its overrides.
    void ClearSuppliers();
    // Every 500 ms while a receiver supplies the levels.
    void DoOnTimer();

private:
    void DoSetReceiverSource(TComponent* Value, TZkReceiverViewerLink Link);
    // Forgets a supplier that is being freed, without calling it.
    void ForgetSupplier(TComponent* AComponent);

    // Suppliers: changed on the main thread only.
    TZkAudioSource* FAudioSource = nullptr;        // not owned
    TCustomZkAudioOutput* FAudioOutput = nullptr;  // not owned
    TComponent* FReceiverSource = nullptr;         // not owned
    TZkReceiverViewerLink FReceiverLink;
    std::unique_ptr<TTimer> FTimer;  // blanking timer; absent at design time

    TZkMicrophoneOrientation FOrientation = zkmpoVertical;
    bool FIsMultiView = false;
    TZkGUIDText FGUIDFrom;  // its value is read by the receiver's thread
    // Read by the suppliers' threads.
    std::atomic<bool> FFullScreen{false};
    std::atomic<int32_t> FLockCounter{0};
    std::atomic<int32_t> FIndexFrom{0};
};

}  // namespace orbusta
