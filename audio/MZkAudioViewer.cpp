/*
 * Binds a level meter control to one supplier at a time and decides when it is repainted. The
 * setters keep the three supplier pointers exclusive and pair each registration with a free
 * notification, which Notification uses to forget a dying supplier. Repaint requests go through
 * RepaintControl, which respects the lock counter, and Paint then calls CustomDraw or Draw. The
 * timer runs only while a receiver is linked.
 */
#include "audio/MZkAudioViewer.h"

#include "audio/MZkAudioOutput.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/ExtCtrls.h"

namespace orbusta {

namespace {

// The receiver's blanking: its timer looks every half second, and a meter that has had no level
// for more than a second goes blank, so a stopped sender clears it within one and a half.
constexpr uint32_t kBlankCheckMs = 500;
constexpr int64_t kBlankAfterMs = 1000;

}  // namespace

TZkAudioViewer::TZkAudioViewer(TComponent* AOwner) : TCustomControl(AOwner) {
    LockUpdates();
    if (!Designing()) {
        FTimer = std::make_unique<TTimer>();
        FTimer->SetEnabled(false);
        FTimer->SetInterval(kBlankCheckMs);
        FTimer->SetOnTimer([this](TObject*) { DoOnTimer(); });
    }
    UnlockUpdates(false);
}

TZkAudioViewer::~TZkAudioViewer() {
    // This lock is not released again, so RepaintControl returns early for the rest of the
    // destruction.
    LockUpdates();
    FTimer.reset();
    ClearSuppliers();
}

void TZkAudioViewer::ClearSuppliers() {
    SetAudioSource(nullptr);
    SetAudioOutput(nullptr);
    SetReceiverSource(nullptr);
}

void TZkAudioViewer::SetAudioSource(TZkAudioSource* Value) {
    if (Value == FAudioSource) return;
    // The setters call each other, and the equality test at their top ends the recursion. With
    // output O linked, SetAudioOutput(nullptr) calls back SetAudioSource(nullptr), which returns
    // at once because FAudioSource is still null.
    SetReceiverSource(nullptr);
    SetAudioOutput(nullptr);
    if (FAudioSource != nullptr) {
        FAudioSource->RemoveFreeNotification(this);
        FAudioSource->UnRegisterAudioViewer(this);
    }
    FAudioSource = Value;
    if (Value != nullptr) {
        Value->FreeNotification(this);
        Value->RegisterAudioViewer(this);
    }
}

void TZkAudioViewer::SetAudioOutput(TCustomZkAudioOutput* Value) {
    if (Value == FAudioOutput) return;
    SetReceiverSource(nullptr);
    SetAudioSource(nullptr);
    if (FAudioOutput != nullptr) {
        FAudioOutput->RemoveFreeNotification(this);
        FAudioOutput->UnRegisterAudioViewer(this);
    }
    FAudioOutput = Value;
    if (Value != nullptr) {
        Value->FreeNotification(this);
        Value->RegisterAudioViewer(this);
    }
}

void TZkAudioViewer::DoSetReceiverSource(TComponent* Value, TZkReceiverViewerLink Link) {
    if (Value == FReceiverSource) return;
    SetAudioSource(nullptr);
    SetAudioOutput(nullptr);
    if (FTimer) FTimer->SetEnabled(false);
    if (FReceiverSource != nullptr) {
        FReceiverSource->RemoveFreeNotification(this);
        // The stored call is bound to the old receiver, so it must run before FReceiverLink is
        // overwritten below.
        if (FReceiverLink.Unregister) FReceiverLink.Unregister(this);
    }
    FReceiverSource = Value;
    FReceiverLink = std::move(Link);
    if (Value != nullptr) {
        Value->FreeNotification(this);
        if (FReceiverLink.Register) FReceiverLink.Register(this);
        if (FTimer) FTimer->SetEnabled(true);
    }
}

void TZkAudioViewer::Notification(TComponent* AComponent, TOperation Operation) {
    TCustomControl::Notification(AComponent, Operation);
    if (Operation == opRemove) ForgetSupplier(AComponent);
}

void TZkAudioViewer::ForgetSupplier(TComponent* AComponent) {
    // The supplier is being freed and has let go of its viewers already: its registries are
    // not called again.
    if (AComponent == nullptr) return;
    if (AComponent == FAudioSource) FAudioSource = nullptr;
    if (AComponent == FAudioOutput) FAudioOutput = nullptr;
    if (AComponent == FReceiverSource) {
        FReceiverSource = nullptr;
        FReceiverLink = {};
        if (FTimer) FTimer->SetEnabled(false);
    }
}

void TZkAudioViewer::SetFullScreen(bool Value) {
    if (FFullScreen.exchange(Value) == Value) return;
    if (Value) RepaintControl();
}

void TZkAudioViewer::ModifyFullScreen(bool Value) {
    if (FFullScreen.exchange(Value) != Value) RepaintControl();
}

void TZkAudioViewer::GetViewerAudio(TObject* /*Sender*/, uint16_t /*Level*/) {}

int64_t TZkAudioViewer::GetTimeOfLastData() const { return ZkMGetTickCount(); }

void TZkAudioViewer::UnlockUpdates(bool AllowRedraw) {
    // The loop never takes the counter below zero, and a failed exchange reloads count. Afterwards
    // count is the value before the decrement: with two locks held the first unlock sees 2 and
    // stays quiet, the second sees 1 and may repaint. A surplus unlock sees 0 and does nothing.
    int32_t count = FLockCounter.load();
    while (count > 0 && !FLockCounter.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1 && AllowRedraw) RepaintControl();
}

void TZkAudioViewer::RepaintControl() {
    if (IsUpdateLocked() || Destroying()) return;
    if (OnRepainting) OnRepainting(this);
    if (!FIsMultiView) Repaint();
}

void TZkAudioViewer::Paint() {
    TCustomControl::Paint();
    // Tested again here because the window system can ask for painting without going through
    // RepaintControl.
    if (FIsMultiView || IsUpdateLocked()) return;
    TCanvasLock lock(Canvas());
    if (!CustomDraw(Canvas())) Draw(Canvas(), 0, 0);
}

void TZkAudioViewer::DoOnTimer() {
    // The level test makes a quiet meter repaint once, not on every tick. A derived viewer has to
    // override GetTimeOfLastData for this to fire, since the base answers the current time.
    if (ZkMGetTickCount() - GetTimeOfLastData() > kBlankAfterMs && GetLevel() != 0) {
        SetLevel(0);
        RepaintControl();
    }
}

}  // namespace orbusta
