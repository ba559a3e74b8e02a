// Headless controls: bounds inside a parent, visibility, a resolution, and a window id
// that GetWindowRect resolves to screen coordinates. Owners delete controls (TComponent);
// a parent only lists its children. Controls live on the main thread; the id registry
// has its own lock so any thread may ask for a window rectangle.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Types.h"

namespace orbusta {

// A window id: unique for the life of the process, 0 for none.
using THandle = uintptr_t;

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
    // Position in the parent's client area and size; negative sizes count as 0.
    virtual void SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight);
    TRect BoundsRect() const { return Bounds(FLeft, FTop, FWidth, FHeight); }
    TRect ClientRect() const { return Rect(0, 0, FWidth, FHeight); }

    TControl* Parent() const { return FParent; }
    // Moves the control into another parent (nullptr: none). Raises EConvertError when
    // the new parent is the control itself or one of its children.
    void SetParent(TControl* Value);
    const std::vector<TControl*>& Children() const { return FChildren; }

    bool Visible() const { return FVisible; }
    void SetVisible(bool Value) { FVisible = Value; }

    // Pixels per inch: the control's own when set, else its parent's, else the screen's.
    // Never 0.
    int32_t CurrentPPI() const;
    // 0 (or less) lets the control follow its parent and the screen again.
    void SetCurrentPPI(int32_t Value) { FCurrentPPI = Value > 0 ? Value : 0; }

    THandle Handle() const { return FHandle; }
    // The control's rectangle in screen coordinates: its bounds moved by every parent's offset.
    TRect ScreenRect() const;

private:
    int32_t FLeft = 0;
    int32_t FTop = 0;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    bool FVisible = true;
    int32_t FCurrentPPI = 0;
    TControl* FParent = nullptr;        // not owned
    std::vector<TControl*> FChildren;   // not owned: they leave this list when they go
    THandle FHandle = 0;
};

// The screen rectangle of the live control with this window id; false (Rect unchanged)
// for an id that names no live control.
bool GetWindowRect(THandle Handle, TRect& Rect);

}  // namespace orbusta
