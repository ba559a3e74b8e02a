// Headless controls: bounds inside a parent, visibility, colour, font, alignment, a window
// id that GetWindowRect resolves, mouse and key input that callers inject, focus, and
// windowed controls that paint into a canvas of their own size when invalidated.
// Owners delete controls (TComponent); a parent only lists its children. Controls live on
// the main thread; only the window-id registry and HandleAllocated may be read elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Sets.h"
#include "platform/rtl/Types.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/Cursors.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

// A window id: unique for the life of the process, 0 for none.
using THandle = uintptr_t;
// What painters get to draw into: the canvas of the window being painted.
using HDC = TCanvas*;

enum TAlign : uint8_t { alNone, alTop, alBottom, alLeft, alRight, alClient, alCustom };
enum TMouseButton : uint8_t { mbLeft, mbRight, mbMiddle };
enum TShiftStateFlag : uint8_t { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };
using TShiftState = TSet<TShiftStateFlag, 7>;
enum TControlStyleFlag : uint8_t {
    csAcceptsControls,
    csCaptureMouse,
    csClickEvents,
    csOpaque,
    csDoubleClicks,
    csReplicatable
};
using TControlStyle = TSet<TControlStyleFlag, 6>;

// Virtual key codes of the keys controls look at.
inline constexpr uint16_t VK_BACK = 0x08;
inline constexpr uint16_t VK_TAB = 0x09;
inline constexpr uint16_t VK_RETURN = 0x0D;
inline constexpr uint16_t VK_SHIFT = 0x10;
inline constexpr uint16_t VK_CONTROL = 0x11;
inline constexpr uint16_t VK_MENU = 0x12;
inline constexpr uint16_t VK_ESCAPE = 0x1B;
inline constexpr uint16_t VK_SPACE = 0x20;
inline constexpr uint16_t VK_HOME = 0x24;
inline constexpr uint16_t VK_LEFT = 0x25;
inline constexpr uint16_t VK_UP = 0x26;
inline constexpr uint16_t VK_RIGHT = 0x27;
inline constexpr uint16_t VK_DOWN = 0x28;

// Answers of the dialog-code query: which keys a control wants for itself.
inline constexpr int32_t DLGC_WANTARROWS = 0x0001;
inline constexpr int32_t DLGC_WANTTAB = 0x0002;
inline constexpr int32_t DLGC_WANTALLKEYS = 0x0004;
inline constexpr int32_t DLGC_WANTCHARS = 0x0080;

// The mouse wheel's step per notch.
inline constexpr int32_t WHEEL_DELTA = 120;

class TControl;
class TWinControl;

using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int32_t X, int32_t Y)>;
using TMouseWheelEvent =
    std::function<void(TObject* Sender, TShiftState Shift, int32_t WheelDelta, TPoint MousePos, bool& Handled)>;
using TMouseWheelUpDownEvent = std::function<void(TObject* Sender, TShiftState Shift, TPoint MousePos, bool& Handled)>;
using TContextPopupEvent = std::function<void(TObject* Sender, TPoint MousePos, bool& Handled)>;
using TKeyEvent = std::function<void(TObject* Sender, uint16_t& Key, TShiftState Shift)>;
using TKeyPressEvent = std::function<void(TObject* Sender, char& Key)>;

class TControl : public TComponent {
public:
    explicit TControl(TComponent* AOwner = nullptr);
    ~TControl() override;

    int32_t Left() const { return FLeft; }
    int32_t Top() const { return FTop; }
    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    void SetLeft(int32_t Value) { SetBounds(Value, FTop, FWidth, FHeight); }
    void SetTop(int32_t Value) { SetBounds(FLeft, Value, FWidth, FHeight); }
    void SetWidth(int32_t Value) { SetBounds(FLeft, FTop, Value, FHeight); }
    void SetHeight(int32_t Value) { SetBounds(FLeft, FTop, FWidth, Value); }
    // Position in the parent's client area and size; negative sizes count as 0. A change
    // of size calls Resize and lets client-aligned children follow.
    virtual void SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight);
    TRect BoundsRect() const { return Bounds(FLeft, FTop, FWidth, FHeight); }
    TRect ClientRect() const { return Rect(0, 0, FWidth, FHeight); }
    int32_t ClientWidth() const { return FWidth; }
    int32_t ClientHeight() const { return FHeight; }

    TControl* Parent() const { return FParent; }
    // Moves the control into another parent (nullptr: none). Raises EConvertError when
    // the new parent is the control itself or one of its children.
    virtual void SetParent(TControl* Value);
    const std::vector<TControl*>& Children() const { return FChildren; }

    bool Visible() const { return FVisible; }
    virtual void SetVisible(bool Value);
    // Visible, and so is every parent.
    bool Showing() const;
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value) { FEnabled = Value; }

    // Pixels per inch: the control's own when set, else its parent's, else the screen's.
    // Never 0.
    int32_t CurrentPPI() const;
    // 0 (or less) lets the control follow its parent and the screen again.
    void SetCurrentPPI(int32_t Value) { FCurrentPPI = Value > 0 ? Value : 0; }
    // Moves the control to another resolution: its own becomes NewPPI and ChangeScale runs
    // with (NewPPI, old resolution) on it and every child.
    void ScaleForPPI(int32_t NewPPI);

    THandle Handle() const { return FHandle; }
    // The control's rectangle in screen coordinates: its bounds moved by every parent's offset.
    TRect ScreenRect() const;

    // Appearance. A colour change leaves ParentColor, repaints and passes the colour on to
    // the children that follow their parent's colour.
    TColor Color() const { return FColor; }
    virtual void SetColor(TColor Value);
    bool ParentColor() const { return FParentColor; }
    void SetParentColor(bool Value);
    TFont& Font() { return FFont; }
    const TFont& Font() const { return FFont; }
    void SetFont(const TFont& Value);
    bool ParentFont() const { return FParentFont; }
    void SetParentFont(bool Value) { FParentFont = Value; }
    TCursor Cursor() const { return FCursor; }
    void SetCursor(TCursor Value) { FCursor = Value; }
    const std::string& Hint() const { return FHint; }
    void SetHint(const std::string& Value) { FHint = Value; }
    bool ShowHint() const { return FShowHint; }
    void SetShowHint(bool Value) { FShowHint = Value; }

    // Layout: a client-aligned control fills its parent's client area and follows it.
    TAlign Align() const { return FAlign; }
    void SetAlign(TAlign Value);
    bool AutoSize() const { return FAutoSize; }
    void SetAutoSize(bool Value) { FAutoSize = Value; }
    TControlStyle ControlStyle() const { return FControlStyle; }
    void SetControlStyle(TControlStyle Value) { FControlStyle = Value; }

    // Repainting: Invalidate asks for a paint of the whole control (a windowed control
    // paints itself from the main loop; a plain control asks its parent for its rectangle);
    // Update paints what is pending now; Repaint is both.
    virtual void Invalidate();
    virtual void Update();
    void Repaint();

    // Injected input, as the platform would deliver it, in client coordinates. Nothing
    // happens for a disabled control. A release after a press on a control with click
    // events clicks it when the pointer is still inside.
    void SendMouseDown(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y);
    void SendMouseMove(TShiftState Shift, int32_t X, int32_t Y);
    void SendMouseUp(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y);
    // A second press of the left button: a press with ssDouble, then DblClick.
    void SendDblClick(TShiftState Shift, int32_t X, int32_t Y);
    // The pointer leaves the control (it entered with its first move).
    void SendMouseLeave();
    // True when a handler took the wheel.
    bool SendMouseWheel(TShiftState Shift, int32_t WheelDelta, TPoint MousePos);
    bool SendContextPopup(TPoint MousePos);
    // The pointer is over the control (between its first move and the leave).
    bool MouseInClient() const { return FMouseInClient; }

    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TMouseEvent OnMouseDown;
    TMouseMoveEvent OnMouseMove;
    TMouseEvent OnMouseUp;
    TMouseWheelEvent OnMouseWheel;
    TMouseWheelUpDownEvent OnMouseWheelDown;
    TMouseWheelUpDownEvent OnMouseWheelUp;
    TContextPopupEvent OnContextPopup;
    TNotifyEvent OnMouseEnter;
    TNotifyEvent OnMouseLeave;
    TNotifyEvent OnResize;

protected:
    // Input and notification handlers that derived controls override; the base fires the
    // matching event.
    virtual void MouseDown(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y);
    virtual void MouseMove(TShiftState Shift, int32_t X, int32_t Y);
    virtual void MouseUp(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y);
    virtual void Click();
    virtual void DblClick();
    virtual void MouseEnter();
    virtual void MouseLeave();
    virtual bool DoMouseWheel(TShiftState Shift, int32_t WheelDelta, TPoint MousePos);
    virtual bool DoMouseWheelDown(TShiftState Shift, TPoint MousePos);
    virtual bool DoMouseWheelUp(TShiftState Shift, TPoint MousePos);
    virtual void DoContextPopup(TPoint MousePos, bool& Handled);
    // The size changed.
    virtual void Resize();
    // The parent's colour changed; a control that follows it takes it and repaints.
    virtual void ParentColorChanged();
    // The resolution changed from D to M pixels per inch.
    virtual void ChangeScale(int32_t M, int32_t D);
    // Lays out the client-aligned children after a change of this control's size.
    void Realign();

private:
    int32_t FLeft = 0;
    int32_t FTop = 0;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    bool FVisible = true;
    bool FEnabled = true;
    int32_t FCurrentPPI = 0;
    TControl* FParent = nullptr;       // not owned
    std::vector<TControl*> FChildren;  // not owned: they leave this list when they go
    THandle FHandle = 0;

    TColor FColor = clBtnFace;
    bool FParentColor = false;
    TFont FFont;
    bool FParentFont = false;
    TCursor FCursor = crDefault;
    std::string FHint;
    bool FShowHint = false;
    TAlign FAlign = alNone;
    bool FAutoSize = false;
    TControlStyle FControlStyle{csCaptureMouse, csClickEvents, csDoubleClicks};

    // Input state: a press on the control that may become a click; the pointer is inside.
    bool FClicking = false;
    bool FMouseInClient = false;
};

// A control with a window: a handle that exists between HandleNeeded (or being placed into
// a parent that has one) and DestroyHandle (or leaving the parent), keyboard focus, keys
// and the pending-paint region. HandleAllocated may be asked from any thread.
class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* AOwner = nullptr);
    ~TWinControl() override;

    void SetParent(TControl* Value) override;

    bool HandleAllocated() const { return FHandleAllocated.load(std::memory_order_acquire); }
    // Makes the window (and the windows of the parents and children) now.
    void HandleNeeded();
    // Destroys the window of this control and of its children.
    void DestroyHandle();

    bool TabStop() const { return FTabStop; }
    void SetTabStop(bool Value) { FTabStop = Value; }
    int32_t TabOrder() const { return FTabOrder; }
    void SetTabOrder(int32_t Value) { FTabOrder = Value; }
    bool DoubleBuffered() const { return FDoubleBuffered; }
    void SetDoubleBuffered(bool Value) { FDoubleBuffered = Value; }

    // Keyboard focus: one windowed control of the process has it.
    bool CanFocus() const { return Showing() && Enabled() && HandleAllocated(); }
    bool Focused() const { return FocusedControl() == this; }
    // Moves the focus here: the previous control runs DoExit, this one DoEnter.
    void SetFocus();
    static TWinControl* FocusedControl();

    // The region waiting to be painted (empty when none) and the paint pass that clears it.
    void InvalidateRect(const TRect& R, bool Erase);
    void Invalidate() override;
    void Update() override;
    TRect UpdateRect() const { return FUpdateRect; }
    // Paint passes run so far, and the region the last one painted.
    int64_t PaintCount() const { return FPaintCount; }
    TRect LastPaintRect() const { return FLastPaintRect; }

    // Injected keys, delivered to this control (the focused one, as the platform would).
    void SendKeyDown(uint16_t& Key, TShiftState Shift);
    void SendKeyUp(uint16_t& Key, TShiftState Shift);
    void SendKeyPress(char& Key);
    // The keys the control wants for itself (DLGC_ flags).
    virtual int32_t GetDialogCode() { return 0; }

    TKeyEvent OnKeyDown;
    TKeyEvent OnKeyUp;
    TKeyPressEvent OnKeyPress;
    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;

protected:
    virtual void CreateWnd() {}
    // The window goes; the control keeps existing.
    virtual void DestroyWnd() {}
    virtual void KeyDown(uint16_t& Key, TShiftState Shift);
    virtual void KeyUp(uint16_t& Key, TShiftState Shift);
    virtual void KeyPress(char& Key);
    virtual void DoEnter();
    virtual void DoExit();
    // The paint pass: erase (when asked) and paint; the base paints nothing.
    virtual void PaintWindow(const TRect& UpdateRect, bool Erase);

private:
    void CreateHandleTree();
    void DestroyHandleTree();

    std::atomic<bool> FHandleAllocated{false};
    bool FTabStop = false;
    int32_t FTabOrder = -1;
    bool FDoubleBuffered = false;
    TRect FUpdateRect{0, 0, 0, 0};
    bool FEraseRequested = false;
    int64_t FPaintCount = 0;
    TRect FLastPaintRect{0, 0, 0, 0};
};

// A windowed control that draws itself: a canvas the size of the control (kept between
// paints, like the window's pixels), Paint to override, and background erasing.
class TCustomControl : public TWinControl {
public:
    explicit TCustomControl(TComponent* AOwner = nullptr);
    ~TCustomControl() override;

    // The canvas Paint draws on; its bitmap is 32-bit and has the control's size.
    TCanvas& Canvas() { return FSurface->Canvas(); }
    TBitmap& Surface() { return *FSurface; }

    void SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) override;

protected:
    virtual void Paint() {}
    // Fills the canvas with Color; returns true when the background counts as erased.
    virtual bool EraseBackground(TCanvas& ACanvas);
    void PaintWindow(const TRect& UpdateRect, bool Erase) override;

private:
    std::unique_ptr<TBitmap> FSurface;
};

// The screen rectangle of the live control with this window id; false (Rect unchanged)
// for an id that names no live control.
bool GetWindowRect(THandle Handle, TRect& Rect);

// Bits per pixel of the screen's pixels.
int32_t ScreenBitsPerPixel();

}  // namespace orbusta
