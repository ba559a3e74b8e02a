// Headless controls, the registry of their window ids, focus and the deferred paint pass.
#include "platform/vcl/Controls.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/Screen.h"

namespace orbusta {

namespace {

struct TWindowRegistry {
    // Guards Controls and NextHandle; taken alone. GetWindowRect reads a control's screen
    // rectangle under it, so a control is not freed while it is read (its destructor takes
    // this lock first); that read takes no other lock.
    TZkMutex Lock;
    // The pointers are not owned: the TControl constructor adds an entry and the destructor erases
    // it.
    std::unordered_map<THandle, const TControl*> Controls ZK_GUARDED_BY(Lock);
    // Starts at 1 because 0 means no window, and only counts up, so the id of a destroyed control
    // is not handed to a later one.
    THandle NextHandle ZK_GUARDED_BY(Lock) = 1;
};

// The local static is built on the first call, so a control created during static initialisation
// already finds a working registry.
TWindowRegistry& Registry() {
    static TWindowRegistry registry;
    return registry;
}

// Windows that were invalidated wait here until the main loop runs their paint pass, as
// the platform sends its paint message only once the queue is otherwise quiet: many
// invalidations between two loop passes give one paint. A hidden window's timer at the
// shortest interval wakes the loop for it. Main thread only.
class TPaintQueue {
public:
    ~TPaintQueue() {
        if (FWindow != 0) DeallocateHWnd(FWindow);
    }

    // A control is listed once however often it is invalidated. Only FPending is searched, so a
    // control whose batch is being painted can queue again for the next pass. The window and its
    // timer are made on demand; if SetTimer fails, FTimerRunning stays false and the next Add
    // tries again.
    void Add(TWinControl* Control) {
        if (std::find(FPending.begin(), FPending.end(), Control) == FPending.end()) FPending.push_back(Control);
        if (FWindow == 0) FWindow = AllocateHWnd([this](TMessage& Message) { Tick(Message); });
        if (!FTimerRunning && FWindow != 0) FTimerRunning = SetTimer(FWindow, kTimerId, 0) != 0;
    }

    // The control paints no more (its window went) or is being destroyed.
    void Remove(TWinControl* Control) {
        // Both lists hold raw pointers, so the control must leave both. A timer left running with
        // nothing pending does no harm: Tick then finds an empty batch.
        FPending.erase(std::remove(FPending.begin(), FPending.end(), Control), FPending.end());
        FBatch.erase(std::remove(FBatch.begin(), FBatch.end(), Control), FBatch.end());
    }

private:
    static constexpr uintptr_t kTimerId = 1;

    void Tick(TMessage& Message) {
        if (Message.Msg != WM_TIMER) return;
        // Stops the repeating timer and clears the flag before any painting, so that an Add made
        // by a paint handler starts a new timer for the next pass.
        KillTimer(FWindow, kTimerId);
        FTimerRunning = false;
        // A paint may invalidate again (itself or others): those wait for the next pass.
        // A paint may also free controls of this batch; Remove takes them out of it.
        FBatch.swap(FPending);
        // Takes the front entry afresh each time instead of iterating, because Remove may change
        // the vector during Update. With A, B, C in the batch, if painting A frees C, the loop
        // goes on with B alone. The entry is erased before Update, so the list no longer holds a
        // control that is destroyed while it paints.
        while (!FBatch.empty()) {
            TWinControl* control = FBatch.front();
            FBatch.erase(FBatch.begin());
            control->Update();
        }
    }

    HWND FWindow = 0;
    bool FTimerRunning = false;
    std::vector<TWinControl*> FPending;  // not owned
    std::vector<TWinControl*> FBatch;    // the pass being painted, not owned
};

TPaintQueue& PaintQueue() {
    static TPaintQueue queue;
    return queue;
}

// Not owned. Cleared when the focused control loses its window or is destroyed, so it does not
// outlive its target.
TWinControl* gFocused = nullptr;  // main thread only

}  // namespace

// ---- TControl -------------------------------------------------------------------------

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {
    TWindowRegistry& r = Registry();
    TZkGuard guard(r.Lock);
    FHandle = r.NextHandle++;
    r.Controls.emplace(FHandle, this);
}

TControl::~TControl() {
    {
        TWindowRegistry& r = Registry();
        TZkGuard guard(r.Lock);
        r.Controls.erase(FHandle);
    }
    // Children are not deleted, only detached. Their links are cleared directly because SetParent
    // on a child would erase from FChildren while this loop walks it.
    for (TControl* child : FChildren) child->FParent = nullptr;
    FChildren.clear();
    // Takes this control out of its parent's child list, which would otherwise keep a dangling
    // pointer.
    TControl::SetParent(nullptr);
}

void TControl::SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) {
    // Clamping comes before the comparison, so a width of -5 on a control that is already 0 wide
    // counts as no change.
    AWidth = std::max(AWidth, 0);
    AHeight = std::max(AHeight, 0);
    const bool resized = AWidth != FWidth || AHeight != FHeight;
    if (!resized && ALeft == FLeft && ATop == FTop) return;
    FLeft = ALeft;
    FTop = ATop;
    FWidth = AWidth;
    FHeight = AHeight;
    // A pure move skips both calls. Realign goes first, so an OnResize handler sees client-aligned
    // children at their new size.
    if (resized) {
        Realign();
        Resize();
    }
}

void TControl::SetParent(TControl* Value) {
    if (Value == FParent) return;
    // Climbs from the new parent to the root looking for this control. It runs before any link is
    // changed, so the exception leaves the tree as it was. A null parent skips the loop.
    for (const TControl* p = Value; p != nullptr; p = p->FParent)
        if (p == this) throw EConvertError("A control cannot be placed inside itself");
    if (FParent != nullptr) {
        auto& siblings = FParent->FChildren;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    FParent = Value;
    if (FParent != nullptr) {
        FParent->FChildren.push_back(this);
        if (FParentColor) FColor = FParent->FColor;
        if (FAlign == alClient) FParent->Realign();
    }
}

void TControl::SetVisible(bool Value) {
    if (Value == FVisible) return;
    FVisible = Value;
    // The parent is asked in both directions: after hiding, the area the control covered has to be
    // drawn again.
    if (FParent != nullptr) FParent->Invalidate();
    if (FVisible) Invalidate();
}

bool TControl::Showing() const {
    for (const TControl* c = this; c != nullptr; c = c->FParent)
        if (!c->FVisible) return false;
    return true;
}

int32_t TControl::CurrentPPI() const {
    // The nearest control with a resolution of its own wins, starting with this one; 0 means it
    // follows its parent.
    for (const TControl* c = this; c != nullptr; c = c->FParent)
        if (c->FCurrentPPI > 0) return c->FCurrentPPI;
    int32_t screen = Screen().PixelsPerInch();
    return screen > 0 ? screen : TScreen::kDefaultPixelsPerInch;
}

void TControl::ScaleForPPI(int32_t NewPPI) {
    if (NewPPI <= 0) return;
    // Must be read before FCurrentPPI is set, since CurrentPPI would then answer NewPPI. Going
    // from 96 to 144 calls ChangeScale(144, 96).
    const int32_t old = CurrentPPI();
    // Stored even when the resolution is the same, so a control that only followed its parent now
    // has its own value.
    FCurrentPPI = NewPPI;
    if (old == NewPPI) return;
    // Children follow this control's resolution unless they have their own.
    std::vector<TControl*> stack{this};
    // Indexed because push_back may reallocate the vector during the loop. A child with its own
    // resolution is not pushed, which leaves out everything below it as well.
    for (size_t i = 0; i < stack.size(); ++i) {
        TControl* c = stack[i];
        c->ChangeScale(NewPPI, old);
        for (TControl* child : c->FChildren)
            if (child->FCurrentPPI == 0) stack.push_back(child);
    }
}

TRect TControl::ScreenRect() const {
    TRect r = BoundsRect();
    // A control at (10, 5) in a panel at (20, 30) on a form at (100, 100) ends up at (130, 135).
    // The size does not change.
    for (const TControl* p = FParent; p != nullptr; p = p->FParent) OffsetRect(r, p->FLeft, p->FTop);
    return r;
}

void TControl::SetColor(TColor Value) {
    // Cleared before the equality test, so setting the colour the control already has still
    // detaches it from its parent.
    FParentColor = false;
    if (Value == FColor) return;
    FColor = Value;
    Invalidate();
    for (TControl* child : FChildren) child->ParentColorChanged();
}

void TControl::SetParentColor(bool Value) {
    if (Value == FParentColor) return;
    FParentColor = Value;
    if (Value) ParentColorChanged();
}

void TControl::ParentColorChanged() {
    if (!FParentColor || FParent == nullptr) return;
    // An equal colour ends the recursion here, so only branches that really change are repainted.
    if (FParent->FColor != FColor) {
        FColor = FParent->FColor;
        Invalidate();
        for (TControl* child : FChildren) child->ParentColorChanged();
    }
}

void TControl::SetFont(const TFont& Value) {
    // Unlike SetColor there is no equality test, so each call asks for a paint.
    FFont.Assign(&Value);
    FParentFont = false;
    Invalidate();
}

void TControl::SetAlign(TAlign Value) {
    if (Value == FAlign) return;
    FAlign = Value;
    if (FParent != nullptr) FParent->Realign();
}

void TControl::Realign() {
    // Only alClient is laid out; controls with other alignments keep their bounds. SetBounds
    // realigns the child's own children in turn, and the descent stops where a size does not
    // change.
    for (TControl* child : FChildren)
        if (child->FAlign == alClient) child->SetBounds(0, 0, FWidth, FHeight);
}

void TControl::Invalidate() {
    // The rectangle is in the parent's coordinates. An opaque control covers its whole area, so
    // the parent need not erase behind it. The cast gives null without a parent or with one that
    // is not windowed, and then nothing is requested.
    if (auto* parent = dynamic_cast<TWinControl*>(FParent))
        parent->InvalidateRect(BoundsRect(), !FControlStyle.Contains(csOpaque));
}

void TControl::Update() {
    // Climbs until a windowed ancestor's override does the painting.
    if (FParent != nullptr) FParent->Update();
}

void TControl::Repaint() {
    Invalidate();
    Update();
}

void TControl::SendMouseDown(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
    if (!FEnabled) return;
    // Also done on a press, so MouseEnter precedes MouseDown even when no move came first.
    if (!FMouseInClient) {
        FMouseInClient = true;
        MouseEnter();
    }
    // Set before MouseDown runs, so a handler that leads to SendMouseLeave can still cancel the
    // click.
    if (Button == mbLeft && FControlStyle.Contains(csClickEvents)) FClicking = true;
    MouseDown(Button, Shift, X, Y);
}

void TControl::SendMouseMove(TShiftState Shift, int32_t X, int32_t Y) {
    if (!FEnabled) return;
    if (!FMouseInClient) {
        FMouseInClient = true;
        MouseEnter();
    }
    MouseMove(Shift, X, Y);
}

void TControl::SendMouseUp(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
    if (!FEnabled) return;
    // Decided before the flag is reset and before MouseUp runs, because that handler may resize
    // the control. Click then follows MouseUp.
    const bool click = Button == mbLeft && FClicking && PtInRect(ClientRect(), Point(X, Y));
    if (Button == mbLeft) FClicking = false;
    MouseUp(Button, Shift, X, Y);
    if (click) Click();
}

void TControl::SendDblClick(TShiftState Shift, int32_t X, int32_t Y) {
    if (!FEnabled) return;
    Shift.Include(ssDouble);
    // This press also arms FClicking, so the release that follows a double click raises Click
    // again, after DblClick.
    SendMouseDown(mbLeft, Shift, X, Y);
    if (FControlStyle.Contains(csDoubleClicks)) DblClick();
}

void TControl::SendMouseLeave() {
    // FEnabled is not checked, so a control disabled under the pointer still gets its leave.
    // Clearing FClicking keeps a later release from clicking.
    if (!FMouseInClient) return;
    FMouseInClient = false;
    FClicking = false;
    MouseLeave();
}

bool TControl::SendMouseWheel(TShiftState Shift, int32_t WheelDelta, TPoint MousePos) {
    if (!FEnabled) return false;
    return DoMouseWheel(Shift, WheelDelta, MousePos);
}

bool TControl::SendContextPopup(TPoint MousePos) {
    bool handled = false;
    if (FEnabled) DoContextPopup(MousePos, handled);
    return handled;
}

void TControl::MouseDown(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
    if (OnMouseDown) OnMouseDown(this, Button, Shift, X, Y);
}

void TControl::MouseMove(TShiftState Shift, int32_t X, int32_t Y) {
    if (OnMouseMove) OnMouseMove(this, Shift, X, Y);
}

void TControl::MouseUp(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
    if (OnMouseUp) OnMouseUp(this, Button, Shift, X, Y);
}

void TControl::Click() {
    if (OnClick) OnClick(this);
}

void TControl::DblClick() {
    if (OnDblClick) OnDblClick(this);
}

void TControl::MouseEnter() {
    if (OnMouseEnter) OnMouseEnter(this);
}

void TControl::MouseLeave() {
    if (OnMouseLeave) OnMouseLeave(this);
}

bool TControl::DoMouseWheel(TShiftState Shift, int32_t WheelDelta, TPoint MousePos) {
    bool handled = false;
    if (OnMouseWheel) OnMouseWheel(this, Shift, WheelDelta, MousePos, handled);
    // The direction handlers run only if OnMouseWheel left the event unhandled: -120 goes to
    // DoMouseWheelDown, 120 to DoMouseWheelUp, and 0 to neither.
    if (handled || WheelDelta == 0) return handled;
    return WheelDelta < 0 ? DoMouseWheelDown(Shift, MousePos) : DoMouseWheelUp(Shift, MousePos);
}

bool TControl::DoMouseWheelDown(TShiftState Shift, TPoint MousePos) {
    bool handled = false;
    if (OnMouseWheelDown) OnMouseWheelDown(this, Shift, MousePos, handled);
    return handled;
}

bool TControl::DoMouseWheelUp(TShiftState Shift, TPoint MousePos) {
    bool handled = false;
    if (OnMouseWheelUp) OnMouseWheelUp(this, Shift, MousePos, handled);
    return handled;
}

void TControl::DoContextPopup(TPoint MousePos, bool& Handled) {
    if (OnContextPopup) OnContextPopup(this, MousePos, Handled);
}

void TControl::Resize() {
    if (OnResize) OnResize(this);
}

// An override scales only its own measures by M / D, since ScaleForPPI visits the children itself.
void TControl::ChangeScale(int32_t /*M*/, int32_t /*D*/) {}

// ---- TWinControl ----------------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner) : TControl(AOwner) {}

TWinControl::~TWinControl() {
    if (gFocused == this) gFocused = nullptr;
    // Has to run here, while the child list still exists: the TControl destructor empties it.
    // Derived parts are already gone, so for this control the empty base DestroyWnd is called, not
    // an override.
    DestroyHandleTree();
    // DestroyHandleTree returns before its own Remove when there is no window, so the queue is
    // cleared of this pointer here as well.
    PaintQueue().Remove(this);
}

void TWinControl::SetParent(TControl* Value) {
    // More than a shortcut: without it, setting a null parent on a top-level control that has none
    // would destroy its window.
    if (Value == Parent()) return;
    TControl::SetParent(Value);
    // A window lives inside its parent's: it goes with the parent link and comes with a
    // parent that has a window.
    if (Value == nullptr) {
        DestroyHandle();
        return;
    }
    auto* parent = dynamic_cast<TWinControl*>(Value);
    // Between two parents that both have windows the existing window is kept, because
    // CreateHandleTree skips what is already allocated.
    if (HandleAllocated() && (parent == nullptr || !parent->HandleAllocated())) DestroyHandle();
    else if (parent != nullptr && parent->HandleAllocated()) CreateHandleTree();
}

void TWinControl::HandleNeeded() {
    if (HandleAllocated()) return;
    // Recurses first, so windows are made from the topmost windowed ancestor down.
    if (auto* parent = dynamic_cast<TWinControl*>(Parent())) {
        parent->HandleNeeded();
        if (HandleAllocated()) return;  // the parent made this one's window too
    }
    CreateHandleTree();
}

void TWinControl::DestroyHandle() { DestroyHandleTree(); }

void TWinControl::CreateHandleTree() {
    if (!HandleAllocated()) {
        // Set before CreateWnd and Invalidate: InvalidateRect ignores a control without a window,
        // so the first full paint would be lost. A HandleNeeded call from inside CreateWnd also
        // returns at once.
        FHandleAllocated.store(true, std::memory_order_release);
        CreateWnd();
        Invalidate();
    }
    for (TControl* child : Children())
        if (auto* win = dynamic_cast<TWinControl*>(child)) win->CreateHandleTree();
}

void TWinControl::DestroyHandleTree() {
    // Children go before their parent, the reverse of creation, and are visited even when this
    // control has no window.
    for (TControl* child : Children())
        if (auto* win = dynamic_cast<TWinControl*>(child)) win->DestroyHandleTree();
    if (!HandleAllocated()) return;
    // The focus is dropped without DoExit, so OnExit does not fire here.
    if (gFocused == this) gFocused = nullptr;
    // The flag is still set during DestroyWnd, so an override sees HandleAllocated as true. The
    // pending region is cleared afterwards, which also discards anything invalidated by that call.
    DestroyWnd();
    FHandleAllocated.store(false, std::memory_order_release);
    FUpdateRect = Rect(0, 0, 0, 0);
    PaintQueue().Remove(this);
}

void TWinControl::SetFocus() {
    if (gFocused == this) return;
    TWinControl* old = gFocused;
    // Changed before DoExit, so the exit handler already sees the new control as focused and its
    // own SetFocus call takes effect.
    gFocused = this;
    if (old != nullptr) old->DoExit();
    // An exit handler may have moved the focus elsewhere already.
    if (gFocused == this) DoEnter();
}

TWinControl* TWinControl::FocusedControl() { return gFocused; }

void TWinControl::InvalidateRect(const TRect& R, bool Erase) {
    if (!HandleAllocated()) return;
    TRect clipped;
    if (!IntersectRect(clipped, R, ClientRect())) return;
    // Pending areas merge into one bounding rectangle: (0, 0, 10, 10) and (50, 50, 60, 60) become
    // (0, 0, 60, 60).
    if (IsRectEmpty(FUpdateRect)) FUpdateRect = clipped;
    else UnionRect(FUpdateRect, FUpdateRect, clipped);
    // One request to erase holds until the next Update, even if later calls do not ask for it.
    FEraseRequested = FEraseRequested || Erase;
    PaintQueue().Add(this);
}

void TWinControl::Invalidate() { InvalidateRect(ClientRect(), !ControlStyle().Contains(csOpaque)); }

void TWinControl::Update() {
    if (!HandleAllocated() || IsRectEmpty(FUpdateRect)) return;
    // Region and flag are copied and reset before painting, so whatever PaintWindow invalidates is
    // kept for the next pass. Leaving the queue means a direct Update replaces the deferred one.
    const TRect region = FUpdateRect;
    const bool erase = FEraseRequested;
    FUpdateRect = Rect(0, 0, 0, 0);
    FEraseRequested = false;
    PaintQueue().Remove(this);
    // A hidden window is not painted; it keeps nothing pending either, as the platform
    // paints it in full when it shows again.
    if (!Showing()) return;
    ++FPaintCount;
    FLastPaintRect = region;
    PaintWindow(region, erase);
}

// Key is passed by reference, so a change made by the handler reaches the caller.
void TWinControl::SendKeyDown(uint16_t& Key, TShiftState Shift) {
    if (Enabled()) KeyDown(Key, Shift);
}

void TWinControl::SendKeyUp(uint16_t& Key, TShiftState Shift) {
    if (Enabled()) KeyUp(Key, Shift);
}

void TWinControl::SendKeyPress(char& Key) {
    if (Enabled()) KeyPress(Key);
}

void TWinControl::KeyDown(uint16_t& Key, TShiftState Shift) {
    if (OnKeyDown) OnKeyDown(this, Key, Shift);
}

void TWinControl::KeyUp(uint16_t& Key, TShiftState Shift) {
    if (OnKeyUp) OnKeyUp(this, Key, Shift);
}

void TWinControl::KeyPress(char& Key) {
    if (OnKeyPress) OnKeyPress(this, Key);
}

void TWinControl::DoEnter() {
    if (OnEnter) OnEnter(this);
}

void TWinControl::DoExit() {
    if (OnExit) OnExit(this);
}

void TWinControl::PaintWindow(const TRect& /*UpdateRect*/, bool /*Erase*/) {}

// ---- TCustomControl -------------------------------------------------------------------

TCustomControl::TCustomControl(TComponent* AOwner) : TWinControl(AOwner), FSurface(std::make_unique<TBitmap>()) {
    FSurface->SetPixelFormat(pf32bit);
}

TCustomControl::~TCustomControl() = default;

void TCustomControl::SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) {
    // Resized before the base call, so Resize and its handler find a surface of the new size.
    FSurface->SetSize(std::max(AWidth, 0), std::max(AHeight, 0));
    // Compared before the base call, which overwrites Width and Height, and with the same clamping
    // the base applies.
    const bool resized = std::max(AWidth, 0) != Width() || std::max(AHeight, 0) != Height();
    TWinControl::SetBounds(ALeft, ATop, AWidth, AHeight);
    // The base SetBounds does not ask for a paint, so the new size is requested here.
    if (resized) Invalidate();
}

bool TCustomControl::EraseBackground(TCanvas& ACanvas) {
    ACanvas.Brush().SetColor(Color());
    ACanvas.Brush().SetStyle(bsSolid);
    ACanvas.FillRect(ClientRect());
    return true;
}

void TCustomControl::PaintWindow(const TRect& /*UpdateRect*/, bool Erase) {
    if (Width() <= 0 || Height() <= 0) return;
    TCanvas& canvas = Canvas();
    // The control's Paint, and with it the application's paint handler, runs under the
    // canvas lock.
    TCanvasLock lock(canvas);
    // Erasing comes first because it fills the whole client area and would cover what Paint drew.
    // The result is not used: Paint runs either way.
    if (Erase) EraseBackground(canvas);
    Paint();
}

// ---- process-wide queries -------------------------------------------------------------

bool GetWindowRect(THandle Handle, TRect& Rect) {
    TWindowRegistry& r = Registry();
    TZkGuard guard(r.Lock);
    // Id 0 is never found, as numbering starts at 1.
    auto it = r.Controls.find(Handle);
    if (it == r.Controls.end()) return false;
    Rect = it->second->ScreenRect();
    return true;
}

int32_t ScreenBitsPerPixel() {
    // The headless screen keeps 32-bit pixels, like the canvases of its windows.
    return 32;
}

}  // namespace orbusta
