// Headless controls and the registry of their window ids.
#include "platform/vcl/Controls.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/vcl/Screen.h"

namespace orbusta {

namespace {

struct TWindowRegistry {
    std::mutex Lock;
    std::unordered_map<THandle, const TControl*> Controls;
    THandle NextHandle = 1;
};

TWindowRegistry& Registry() {
    static TWindowRegistry registry;
    return registry;
}

}  // namespace

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {
    TWindowRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    FHandle = r.NextHandle++;
    r.Controls.emplace(FHandle, this);
}

TControl::~TControl() {
    {
        TWindowRegistry& r = Registry();
        std::lock_guard<std::mutex> guard(r.Lock);
        r.Controls.erase(FHandle);
    }
    for (TControl* child : FChildren) child->FParent = nullptr;
    FChildren.clear();
    SetParent(nullptr);
}

void TControl::SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) {
    FLeft = ALeft;
    FTop = ATop;
    FWidth = std::max(AWidth, 0);
    FHeight = std::max(AHeight, 0);
}

void TControl::SetParent(TControl* Value) {
    if (Value == FParent) return;
    for (const TControl* p = Value; p != nullptr; p = p->FParent)
        if (p == this) throw EConvertError("A control cannot be placed inside itself");
    if (FParent != nullptr) {
        auto& siblings = FParent->FChildren;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    FParent = Value;
    if (FParent != nullptr) FParent->FChildren.push_back(this);
}

int32_t TControl::CurrentPPI() const {
    for (const TControl* c = this; c != nullptr; c = c->FParent)
        if (c->FCurrentPPI > 0) return c->FCurrentPPI;
    int32_t screen = Screen().PixelsPerInch();
    return screen > 0 ? screen : TScreen::kDefaultPixelsPerInch;
}

TRect TControl::ScreenRect() const {
    TRect r = BoundsRect();
    for (const TControl* p = FParent; p != nullptr; p = p->FParent) OffsetRect(r, p->FLeft, p->FTop);
    return r;
}

bool GetWindowRect(THandle Handle, TRect& Rect) {
    TWindowRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    auto it = r.Controls.find(Handle);
    if (it == r.Controls.end()) return false;
    Rect = it->second->ScreenRect();
    return true;
}

}  // namespace orbusta
