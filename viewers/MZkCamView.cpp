// The video viewer control: frame intake, repaint path, software painting, render modes
// and the source link; the unit's start-up registers the pan/tilt cursors.
#include "viewers/MZkCamView.h"

#include <algorithm>
#include <cmath>

#include "camera/MZkCamera.h"
#include "foundation/base/MZkCore.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkMessages.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Thread.h"
#include "viewers/MZkCamViewPainter.h"
#include "viewers/MZkWaitAnimation.h"

namespace orbusta {

// 24 is the value until this unit's start-up object reads the real screen depth at load.
int32_t ScreenBPP = 24;

namespace {

// Rounds to the nearest integer, halves to the even neighbour (the default rounding mode).
int32_t RoundEven(long double Value) { return static_cast<int32_t>(std::nearbyintl(Value)); }

// The largest power of two not above Size, between 2 and 1024: textures of painters that
// cannot take any size.
int32_t PowerOfTwoAtMost(int32_t Size) {
    // Halving Size counts the doublings: 700 leads through 350, 175 and so on down to 2 and gives
    // 512. Sizes below 4, zero and negative ones included, give 2, and 2000 stops at 1024.
    int32_t result = 2;
    for (int32_t rest = Size / 2; rest >= 2 && result < 1024; rest /= 2) result *= 2;
    return result;
}

// Takes mode and area as arguments instead of reading the control, so the intake thread can call
// it with its own snapshot while the main thread calls it with the live values. An empty area or
// video gives the area back, which also keeps the divisions below from dividing by zero.
TRect VideoRectFor(TZkCamViewMode Mode, const TRect& A, int32_t W, int32_t H) {
    const int32_t aw = A.Right - A.Left, ah = A.Bottom - A.Top;
    if (W <= 0 || H <= 0 || aw <= 0 || ah <= 0) return A;
    using LD = long double;
    switch (Mode) {
        case vvmNormal: return Bounds(A.Left, A.Top, W, H);
        // The offset goes negative when the video is larger than the area: 640 wide in 300 starts
        // 170 to the left, so the middle stays visible.
        case vvmCenter: return Bounds(A.Left + RoundEven(LD(aw - W) / 2), A.Top + RoundEven(LD(ah - H) / 2), W, H);
        case vvmCut:
            // Covers the whole area and lets the longer side hang over. For 640 x 480 in 400 x
            // 400, 1.6 is above 1.2, so the height is filled: the width becomes 533 and the left
            // edge -66, the even neighbour of -66.5.
            if (LD(W) / aw <= LD(H) / ah) {
                const int32_t h = RoundEven(LD(H) * aw / W);
                return Bounds(A.Left, A.Top + RoundEven(LD(ah - h) / 2), aw, h);
            } else {
                const int32_t w = RoundEven(LD(W) * ah / H);
                return Bounds(A.Left + RoundEven(LD(aw - w) / 2), A.Top, w, ah);
            }
        case vvmAspect:
            // Shows the whole picture and leaves bands. For 640 x 480 in 400 x 400 the video is
            // wider in shape than the area, so the width is filled: the height becomes 300 and the
            // top 50.
            if (LD(W) / H <= LD(aw) / ah) {
                const int32_t w = RoundEven(LD(W) * ah / H);
                return Bounds(A.Left + RoundEven(LD(aw - w) / 2), A.Top, w, ah);
            } else {
                const int32_t h = RoundEven(LD(H) * aw / W);
                return Bounds(A.Left, A.Top + RoundEven(LD(ah - h) / 2), aw, h);
            }
        case vvmStretch:
        default: return A;
    }
}

TZkMBitmapScaleQuality StretchQuality(TZkMFrameScaleQuality Quality) {
    return Quality == zkmfscLow ? zkmbsqLow : zkmbsqNormal;
}

// ---- the pan/tilt cursors, drawn here ----

// A 32 x 32 cursor: an arrow from the centre toward (DX, DY), or a disc (with a bar for
// the stop cursor), black with a white rim; the hot spot is the centre.
std::shared_ptr<const TBitmap> DrawMoveCursor(int DX, int DY, bool Stop) {
    auto b = std::make_shared<TBitmap>();
    b->SetPixelFormat(pf32bit);
    b->SetSize(32, 32);
    const double len = std::sqrt(double(DX * DX + DY * DY));
    // A zero direction has no unit vector. It stays (0, 0) and the shape test below takes the disc
    // branch instead.
    const double ux = len > 0 ? DX / len : 0, uy = len > 0 ? DY / len : 0;
    // Distance-style tests: inside the shape (ink) or within one pixel of it (rim).
    auto shape = [&](double x, double y, double grow) {
        // A disc of radius 7. For the stop cursor it is a ring from 4.5 to 7 with a bar 3 pixels
        // high across it; grow widens the outer edge and the bar and narrows the hole.
        if (len == 0) {
            const double r2 = x * x + y * y;
            if (r2 > (7 + grow) * (7 + grow)) return false;
            if (Stop && std::abs(y) <= 1.5 + grow && std::abs(x) <= 7 + grow) return true;
            return !Stop || r2 >= (4.5 - grow) * (4.5 - grow);
        }
        // Turns the point into the arrow's own axes: u along the direction, v the distance from
        // its line. The shaft runs from -10 to 2 with half width 2.5, and the head narrows from
        // 9.6 at u = 1 to nothing at the tip, u = 13.
        const double u = x * ux + y * uy, v = std::abs(-x * uy + y * ux);
        if (u >= -10 - grow && u <= 2 && v <= 2.5 + grow) return true;
        return u >= 1 - grow && u <= 13 + grow && v <= (13 + grow - u) * 0.8 + grow;
    };
    for (int32_t y = 0; y < 32; ++y) {
        uint8_t* row = b->ScanLine(y);
        for (int32_t x = 0; x < 32; ++x) {
            // Measures from the pixel's middle to the centre of the cursor, so x runs evenly from
            // -15.5 to 15.5 and the shapes come out symmetric.
            const double px = x + 0.5 - 16, py = y + 0.5 - 16;
            uint8_t* p = row + x * 4;
            // Ink is tested first because the grown shape contains it; in the other order the rim
            // would paint over the arrow.
            if (shape(px, py, 0)) {
                p[0] = p[1] = p[2] = 0;
                p[3] = 255;
            } else if (shape(px, py, 1.2)) {
                p[0] = p[1] = p[2] = 255;
                p[3] = 255;
            }
        }
    }
    return b;
}

// Registers the cursors with the screen's table and reads the screen's depth when the
// library loads.
struct TViewerUnitStartup {
    // Runs while the library loads, before any caller can create a view, so the cursor numbers
    // already have pictures when a view sets one. DX and DY point in screen direction with y
    // growing downwards, which makes up (0, -1).
    TViewerUnitStartup() {
        struct TDef {
            TCursor Id;
            const char* Name;
            int DX, DY;
            bool Stop;
        };
        const TDef defs[] = {
            {crZkMoveLeft, "CURLEFT", -1, 0, false},
            {crZkMoveRight, "CURRIGHT", 1, 0, false},
            {crZkMoveUp, "CURUP", 0, -1, false},
            {crZkMoveDown, "CURDOWN", 0, 1, false},
            {crZkMoveLeftDown, "CURLEFTDOWN", -1, 1, false},
            {crZkMoveLeftUp, "CURLEFTUP", -1, -1, false},
            {crZkMoveRightDown, "CURRIGHTDOWN", 1, 1, false},
            {crZkMoveRightUp, "CURRIGHTUP", 1, -1, false},
            {crZkMoveCenter, "CURCENTER", 0, 0, false},
            {crZkMoveStop, "CURSTOP", 0, 0, true},
        };
        for (const TDef& d : defs)
            ScreenCursors().SetCursor(d.Id, {d.Name, DrawMoveCursor(d.DX, d.DY, d.Stop), {16, 16}});
        ScreenBPP = ScreenBitsPerPixel();
    }
};

// Exists for its constructor's effect alone; nothing reads it.
const TViewerUnitStartup gViewerUnitStartup;

}  // namespace

// ---- life cycle -----------------------------------------------------------------------

TZkCamView::TZkCamView(TComponent* AOwner)
    : TCustomControl(AOwner),
      FLastFrameSection(std::make_unique<TCriticalSection>()),
      FLastFrame(std::make_unique<TZkMBitmap>()) {
    // Holds back repaints and repaint messages while the setters below run on a control that is
    // only partly built.
    LockUpdates();
    TControlStyle style = ControlStyle();
    style.Include(csOpaque);
    style.Include(csClickEvents);
    SetControlStyle(style);
    SetDoubleBuffered(true);
    SetTabStop(true);
    SetAutoSize(false);
    SetColor(kDefaultColor);
    FCaptionFont.SetName("Tahoma");
    FPaintFrame.SetPixelFormat(pf32bit);
    ZkInitFPS(F_FPS);
    SetBounds(Left(), Top(), 50, 50);
    if (!Designing()) {
        // The timers are created switched off. A view in the designer gets none, which is why the
        // functions that stop them test the pointer first.
        for (auto* timer : {&FTimerWaitForVideoFrame, &FTimerWaitForVideoFrameForAnimation, &FTimerWaitAnimation,
                            &FTimerFullScreenIcon}) {
            *timer = std::make_unique<TTimer>();
            (*timer)->SetEnabled(false);
        }
        // A view made in code inside a windowed owner shows in it. An owner that is not a
        // windowed control leaves the view without a parent until the caller gives it one.
        if (Parent() == nullptr)
            if (auto* owner = dynamic_cast<TWinControl*>(AOwner)) SetParent(owner);
        // Frames arrive on another thread while the control belongs to the main one, so the two
        // meet through these messages. The flag records that the handlers were registered, and the
        // destructor removes them just in that case.
        if (ZkMessages != nullptr) {
            ZkMessages->RegisterMessageHandler2(this, ZK_VIEWER_REPAINT_FRAME,
                                                [this](TMessage& M) { HandleRepaintFrame(M); });
            ZkMessages->RegisterMessageHandler2(this, ZK_VIEWER_UPDATE_TIMERS,
                                                [this](TMessage&) { UpdateTimersOnGetImage(); });
            // The intake runs on the source's thread and never touches the control: a frame
            // of a new size asks the main thread to fit the control to it.
            ZkMessages->RegisterMessageHandler2(this, ZK_VIEWER_FIT_TO_FRAME, [this](TMessage& M) {
                // The state is checked when the message runs and not when it is posted, since the
                // view may have been docked or had its auto-size switched off in between. WParam
                // carries the width and LParam the height.
                if (FDestroyingView || Align() == alClient || !AutoSize()) return;
                SetBounds(Left(), Top(), static_cast<int32_t>(M.WParam), static_cast<int32_t>(M.LParam));
            });
            FMessagesRegistered = true;
        }
    }
    {
        // SetBounds has already filled the snapshot; it is taken again here under the lock so that
        // the intake starts from the finished control.
        TCriticalSectionGuard guard(*FLastFrameSection);
        UpdateIntakeGeometry();
    }
    FLockCounter.fetch_sub(1);  // the constructor's lock ends without a redraw
}

// The order matters. The flag goes up first, so the clear and repaint inside SetVideoSource return
// at once. The message handlers, which hold this, go before the timers and the window. The painter
// data is freed last, under the frame lock that also guards it elsewhere.
TZkCamView::~TZkCamView() {
    LockUpdates();
    FDestroyingView.store(true);
    // Detach first: once the source has unregistered the view, no intake call runs or comes.
    SetVideoSource(nullptr);
    Destroying_();
    if (FMessagesRegistered && ZkMessages != nullptr) ZkMessages->UnRegister2(this);
    for (auto* timer :
         {&FTimerWaitForVideoFrame, &FTimerWaitForVideoFrameForAnimation, &FTimerWaitAnimation, &FTimerFullScreenIcon})
        timer->reset();
    DestroyHandle();
    TCriticalSectionGuard guard(*FLastFrameSection);
    FPainterData.reset();
}

// A source that is freed elsewhere reports itself here through the FreeNotification asked for in
// SetVideoSource. Dropping the link at that moment keeps FVideoSource from pointing at a dead
// object.
void TZkCamView::Notification(TComponent* AComponent, TOperation Operation) {
    TCustomControl::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr && AComponent == VideoSource()) SetVideoSource(nullptr);
}

// Copies settings and handlers through the setters, so each change has its usual effects. Both
// views end up registered with the same source. The picture itself is not copied; AssignLastFrame
// does that. A source of another class is left to the base class.
void TZkCamView::Assign(const TPersistent* Source) {
    auto* other = dynamic_cast<const TZkCamView*>(Source);
    if (other == nullptr) {
        TCustomControl::Assign(Source);
        return;
    }
    if (other == this) return;
    SetColor(other->Color());
    SetParentColor(other->ParentColor());
    SetFont(other->Font());
    SetParentFont(other->ParentFont());
    SetCursor(other->Cursor());
    SetHint(other->Hint());
    SetShowHint(other->ShowHint());
    SetEnabled(other->Enabled());
    SetDoubleBuffered(other->DoubleBuffered());
    SetCaptionFont(other->FCaptionFont);
    SetFrameScaleQuality(other->FFrameScaleQuality);
    SetVideoSource(other->VideoSource());
    SetAllowEmptyGUID(other->AllowEmptyGUID());
    SetGUIDFrom(other->GUIDFrom());
    SetIndexFrom(other->IndexFrom());
    SetRememberLastFrame(other->FRememberLastFrame);
    SetViewMode(other->FViewMode);
    SetRenderMode(other->FRenderMode);
    SetUseOptimalVideoResolution(other->FUseOptimalVideoResolution);
    SetCamMoveMode(other->FCamMoveMode);
    SetTitle(other->FTitle);
    SetCaptionParts(other->FCaptionParts);
    SetShowCaption(other->FShowCaption);
    SetCaptionHeight(other->FCaptionHeight);
    SetCaptionColor(other->FCaptionColor);
    SetShowFrameRect(other->FShowFrameRect);
    SetFocusLineColor(other->FFocusLineColor);
    SetHoverLineColor(other->FHoverLineColor);
    SetShowCameraSearch(other->FShowCameraSearch);
    SetSearchPanelColor(other->FSearchPanelColor);
    SetSearchPanelTextColor(other->FSearchPanelTextColor);
    SetIconStyle(other->FIconStyle);
    SetLanguage(other->FLanguage);
    SetWaitAnimationDelay(other->FWaitAnimationDelay);
    SetAllowFullScreen(other->FAllowFullScreen);
    OnClick = other->OnClick;
    OnDblClick = other->OnDblClick;
    OnContextPopup = other->OnContextPopup;
    OnKeyPress = other->OnKeyPress;
    OnKeyDown = other->OnKeyDown;
    OnKeyUp = other->OnKeyUp;
    OnEnter = other->OnEnter;
    OnExit = other->OnExit;
    OnMouseDown = other->OnMouseDown;
    OnMouseMove = other->OnMouseMove;
    OnMouseUp = other->OnMouseUp;
    OnMouseWheel = other->OnMouseWheel;
    OnMouseWheelDown = other->OnMouseWheelDown;
    OnMouseWheelUp = other->OnMouseWheelUp;
    OnMouseEnter = other->OnMouseEnter;
    OnMouseLeave = other->OnMouseLeave;
    OnChangeFocus = other->OnChangeFocus;
    OnBeginMove = other->OnBeginMove;
    OnEndMove = other->OnEndMove;
    OnOwnerCameraSearch = other->OnOwnerCameraSearch;
    OnPaint = other->OnPaint;
    OnOwnerDraw = other->OnOwnerDraw;
    OnFullScreen = other->OnFullScreen;
}

// ---- properties -----------------------------------------------------------------------

void TZkCamView::SetVideoSource(TZkVideoSource* Value) {
    TZkVideoSource* old = VideoSource();
    if (Value == old) return;
    if (old != nullptr) {
        old->UnRegisterCamView(this);
        old->RemoveFreeNotification(this);
        DisableTimerWaitVideoFrameForAnimation();
        DisableTimerWaitAnimation();
    }
    // Stored before the registration, because ViewerGetImageBMP drops frames while the pointer is
    // null and a registered source may deliver at once.
    FVideoSource.store(Value, std::memory_order_release);
    if (Value != nullptr) {
        Value->RegisterCamView(this);
        Value->FreeNotification(this);
    }
    // The picture is cleared below whatever the source does; the search panel shows while a
    // linked camera searches for its device.
    TZkCamera* camera = Camera();
    // Set directly, since the search may have begun before this view was linked and its start call
    // would then have been missed.
    FCameraSearchPanelVisible.store(camera != nullptr && camera->Searching() && FShowCameraSearch);
    ClearLastFrame(true);
    RepaintControl();
}

void TZkCamView::SetAllowEmptyGUID(bool Value) {
    // The value is atomic, but the lock makes the setter wait for a frame in progress, so one
    // frame is not filtered by a mix of old and new settings.
    TCriticalSectionGuard guard(*FLastFrameSection);
    FAllowEmptyGUID.store(Value, std::memory_order_relaxed);
}

std::string TZkCamView::GUIDFrom() const {
    // The string is returned as a copy made under the lock, as the intake compares it on another
    // thread.
    TCriticalSectionGuard guard(*FLastFrameSection);
    return FGUIDFrom;
}

void TZkCamView::SetGUIDFrom(const std::string& Value) {
    TCriticalSectionGuard guard(*FLastFrameSection);
    FGUIDFrom = Value;
}

void TZkCamView::SetIndexFrom(uint16_t Value) {
    TCriticalSectionGuard guard(*FLastFrameSection);
    FIndexFrom.store(Value, std::memory_order_relaxed);
}

void TZkCamView::SetRememberLastFrame(bool Value) { FRememberLastFrame = Value; }

void TZkCamView::SetViewMode(TZkCamViewMode Value) {
    if (Value == FViewMode) return;
    {
        // The mode and the intake's snapshot of it change in one hold of the lock. The repaint
        // comes after the lock is released, because in a multi-view it runs application code at
        // once.
        TCriticalSectionGuard guard(*FLastFrameSection);
        FViewMode = Value;
        UpdateIntakeGeometry();
    }
    RepaintControl();
}

void TZkCamView::SetFrameScaleQuality(TZkMFrameScaleQuality Value) {
    if (Value == FFrameScaleQuality) return;
    FFrameScaleQuality = Value;
    // Painters get the new quality right away; software painting reads the field at its next
    // stretch.
    if (FPainterData) FPainterData->ChangeQuality(Value);
}

// Falls back to software first and then tries the painters, so a failed attempt leaves a working
// view. FRenderMode keeps what was asked for and FCurRenderMode what is in use; for automatic mode
// with no painter available they are zkmrmAuto and zkmrmSoftware.
void TZkCamView::SetRenderMode(TZkMRenderMode Value) {
    if (Value == FRenderMode) return;
    if (Designing()) {
        FRenderMode = Value;
        FCurRenderMode = zkmrmSoftware;
        return;
    }
    // Held over the whole change, so the intake cannot meet a painter that is half replaced while
    // it decides which size to store.
    TCriticalSectionGuard guard(*FLastFrameSection);
    FPainterData.reset();
    FPainterWantsAnySize = true;
    FRenderMode = Value;
    FCurRenderMode = zkmrmSoftware;
    bool painted = false;
    switch (Value) {
        case zkmrmOpenGL:
        case zkmrmSkia: painted = TryRenderMode(Value); break;
        // The second painter is tried just when the first one fails.
        case zkmrmAuto: painted = TryRenderMode(zkmrmOpenGL) || TryRenderMode(zkmrmSkia); break;
        default: break;
    }
    // TryRenderMode may have switched double buffering off before it failed, and software painting
    // wants it on.
    if (!painted) SetDoubleBuffered(true);
}

// Called with the frame lock held by SetRenderMode. Members of the painter are changed after Init
// succeeds; on failure the new data is freed on return and FPainterData stays empty.
bool TZkCamView::TryRenderMode(TZkMRenderMode Mode) {
    TZkCamViewPainter* painter = GetCamViewPainterFor(Mode);
    if (painter == nullptr) return false;
    // A full-window painter draws the window itself, so the control's buffer is switched off
    // before the painter is initialised on it.
    SetDoubleBuffered(!painter->IsFullWindowPainter());
    std::unique_ptr<TZkCamViewPainterData> data = painter->CreateData(FIsMultiView.load());
    if (!data || !data->Init(this, &Canvas(), FFrameScaleQuality)) return false;
    FPainterData = std::move(data);
    FPainterWantsAnySize = FPainterData->SupportsAnyBitmapSize();
    FCurRenderMode = Mode;
    // A full-window painter needs the current size now, since Resize will tell it just about later
    // changes. In a multi-view the window is not this view's own, so no size is passed.
    if (!FIsMultiView && painter->IsFullWindowPainter())
        FPainterData->DoOnControlResize(ClientWidth(), ClientHeight(), &Canvas(), Color());
    return true;
}

TZkCamViewPainter* TZkCamView::CurrentPainter() const {
    return FCurRenderMode == zkmrmSoftware ? nullptr : GetCamViewPainterFor(FCurRenderMode);
}

void TZkCamView::SetUseOptimalVideoResolution(bool Value) {
    FUseOptimalVideoResolution = Value;
    ApplyOptimalVideoResolution();
}

void TZkCamView::ApplyOptimalVideoResolution() {
    // A camera that plays a media file keeps the file's resolution.
    TZkCamera* camera = Camera();
    if (!FUseOptimalVideoResolution || Designing() || camera == nullptr || camera->DeviceType() == zkdtFile) return;
    // Uses the rectangle the video fills and not the whole control, so bands beside the picture do
    // not raise the resolution asked for.
    const TRect frame = GetFrameRect();
    const TZkVideoResolution optimal = TZkVideoSource::GetOptimalVideoResolution(frame.Width(), frame.Height());
    // Setting just a different value matters because this runs at each change of size, and a
    // resolution change can restart the stream.
    if (optimal != camera->VideoResolution()) camera->SetVideoResolution(optimal);
}

void TZkCamView::SetTitle(const std::string& Value) {
    if (Value == FTitle) return;
    FTitle = Value;
    Repaint();
}

void TZkCamView::SetCaptionParts(TZkCameraCaptionParts Value) {
    if (Value == FCaptionParts) return;
    FCaptionParts = Value;
    Repaint();
}

void TZkCamView::SetShowCaption(bool Value) {
    if (Value == FShowCaption) return;
    {
        // Showing or hiding the caption moves the top of the client area, so the intake's snapshot
        // has to change with it.
        TCriticalSectionGuard guard(*FLastFrameSection);
        FShowCaption = Value;
        UpdateIntakeGeometry();
    }
    Repaint();
}

void TZkCamView::SetCaptionHeight(int32_t Value) {
    // Limited before the comparison, so asking for 3 when the height is already 10 counts as no
    // change.
    Value = std::max(Value, 10);
    if (Value == FCaptionHeight) return;
    {
        TCriticalSectionGuard guard(*FLastFrameSection);
        FCaptionHeight = Value;
        UpdateIntakeGeometry();
    }
    Repaint();
}

void TZkCamView::SetCaptionFont(const TFont& Value) {
    if (&Value == &FCaptionFont) return;
    FCaptionFont.Assign(&Value);
    Repaint();
}

void TZkCamView::SetCaptionColor(TColor Value) {
    if (Value == FCaptionColor) return;
    FCaptionColor = Value;
    RepaintControl();
}

void TZkCamView::SetShowFrameRect(bool Value) {
    if (Value == FShowFrameRect) return;
    FShowFrameRect = Value;
    Repaint();
}

void TZkCamView::SetFocusLineColor(TColor Value) { FFocusLineColor = Value; }
void TZkCamView::SetHoverLineColor(TColor Value) { FHoverLineColor = Value; }

void TZkCamView::SetShowCameraSearch(bool Value) {
    if (Value == FShowCameraSearch) return;
    FShowCameraSearch = Value;
    // The exchange hides the panel and tells whether it was visible, so a repaint happens just
    // when something disappears. Switching the option on does not bring up a panel by itself; the
    // next search does.
    if (!Value && FCameraSearchPanelVisible.exchange(false)) RepaintControl();
}

void TZkCamView::SetSearchPanelColor(TColor Value) { FSearchPanelColor = Value; }
void TZkCamView::SetSearchPanelTextColor(TColor Value) { FSearchPanelTextColor = Value; }
void TZkCamView::SetIconStyle(TZkMIconStyle Value) { FIconStyle = Value; }

void TZkCamView::SetLanguage(TZkMLanguage Value) {
    if (Value == FLanguage) return;
    FLanguage = Value;
    RepaintControl();
}

void TZkCamView::SetIsInFocus(bool Value) {
    if (Value == FIsInFocus) return;
    FIsInFocus = Value;
    if (OnChangeFocus) OnChangeFocus(this);
}

// ---- geometry -------------------------------------------------------------------------

TRect TZkCamView::CaptionRect() const {
    return Rect(0, 0, Width(), ZkConvertFrom96DPI(std::max(FCaptionHeight, 10), this));
}

// When the control is lower than the caption the rectangle comes out upside down: a caption of 20
// in a control of 15 gives top 20 and bottom 15. ClientAreaWidth and ClientAreaHeight turn such
// negative sizes into 0.
TRect TZkCamView::ClientArea() const {
    if (FShowCaption) return Rect(0, CaptionRect().Bottom, Width(), Height());
    return Rect(0, 0, Width(), Height());
}

int32_t TZkCamView::ClientAreaWidth() const {
    const TRect r = ClientArea();
    return std::max(r.Right - r.Left, 0);
}

int32_t TZkCamView::ClientAreaHeight() const {
    const TRect r = ClientArea();
    return std::max(r.Bottom - r.Top, 0);
}

TRect TZkCamView::GetVideoRect(const TRect& AClientArea, int32_t VideoWidth, int32_t VideoHeight) const {
    return VideoRectFor(FViewMode, AClientArea, VideoWidth, VideoHeight);
}

TRect TZkCamView::GetFrameRect() const {
    int32_t w, h;
    {
        // The two sizes are copied together under the lock, so they belong to the same frame; the
        // geometry is worked out after its release.
        TCriticalSectionGuard guard(*FLastFrameSection);
        w = OldImageWidth;
        h = OldImageHeight;
    }
    return GetVideoRect(ClientArea(), w, h);
}

TRect TZkCamView::GetWaitAnimationRect() const {
    const TRect a = ClientArea();
    const int32_t w = ZkCameraWaitAnimation != nullptr ? ZkCameraWaitAnimation->GetWidth() : 0;
    const int32_t h = ZkCameraWaitAnimation != nullptr ? ZkCameraWaitAnimation->GetHeight() : 0;
    using LD = long double;
    // Adding both edges before halving centres in one step: an area from 0 to 400 and a picture of
    // 48 give 176. Without an animation the result is an empty rectangle in the middle.
    return Bounds(RoundEven(LD(a.Left + a.Right - w) / 2), RoundEven(LD(a.Top + a.Bottom - h) / 2), w, h);
}

// Focus comes before hover and hover before the caption colour. A colour of clNone passes the
// choice on to the next one, and a view that cannot take focus uses the caption colour.
TColor TZkCamView::GetFrameColor() const {
    if (FIsInFocus && isCanFocus && FFocusLineColor != clNone) return FFocusLineColor;
    if (MouseInClient() && isCanFocus && FHoverLineColor != clNone) return FHoverLineColor;
    return FCaptionColor;
}

// The caller holds FLastFrameSection. The intake reads these two copies instead of asking the
// control, which belongs to the main thread. Whatever changes the caption, the size, the scale or
// the view mode must call this.
void TZkCamView::UpdateIntakeGeometry() {
    FIntakeClientArea = ClientArea();
    FIntakeViewMode = FViewMode;
}

void TZkCamView::SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) {
    // Compared before the base class takes the new size. Negative sizes count as 0, so asking for
    // -5 on an empty control is not a resize.
    const bool resized = std::max(AWidth, 0) != Width() || std::max(AHeight, 0) != Height();
    {
        TCriticalSectionGuard guard(*FLastFrameSection);
        TCustomControl::SetBounds(ALeft, ATop, AWidth, AHeight);
        UpdateIntakeGeometry();
    }
    if (resized) {
        // Done after the lock is released, because GetFrameRect takes it and the camera may
        // restart its stream for the new resolution.
        ApplyOptimalVideoResolution();
        PostRepaintFrame(true, false);
    }
}

void TZkCamView::SetParent(TControl* Value) {
    TCustomControl::SetParent(Value);
    // An atomic copy of "has a parent", which ViewerHandleAllocated can test first on the
    // delivering thread.
    FHasParent.store(Parent() != nullptr);
}

void TZkCamView::Resize() {
    TCriticalSectionGuard guard(*FLastFrameSection);
    TCustomControl::Resize();
    TZkCamViewPainter* painter = CurrentPainter();
    // A full-window painter in a window of its own has to follow the new size; software painting
    // and multi-views work out their rectangles at each paint.
    if (Parent() != nullptr && FPainterData && !FIsMultiView && painter != nullptr && painter->IsFullWindowPainter())
        FPainterData->DoOnControlResize(ClientWidth(), ClientHeight(), &Canvas(), Color());
}

void TZkCamView::ParentColorChanged() {
    TCustomControl::ParentColorChanged();
    RepaintControl();
}

void TZkCamView::ChangeScale(int32_t M, int32_t D) {
    TCustomControl::ChangeScale(M, D);
    // Scales the caption font by M/D: a height of 12 at 144/96 becomes 18. The snapshot is renewed
    // below because the caption band depends on the scale as well.
    if (D != 0) FCaptionFont.SetHeight(MulDiv(FCaptionFont.Height(), M, D));
    TCriticalSectionGuard guard(*FLastFrameSection);
    UpdateIntakeGeometry();
}

void TZkCamView::DestroyWnd() {
    DisableTimerWaitVideoFrame();
    TCustomControl::DestroyWnd();
}

bool TZkCamView::ViewerHandleAllocated() const {
    if (!FHasParent.load()) return false;
    // A view inside a multi-view is painted by its host, so the window that counts is the
    // parent's.
    if (FIsMultiView) {
        auto* parent = dynamic_cast<const TWinControl*>(Parent());
        return parent != nullptr && parent->HandleAllocated();
    }
    return HandleAllocated();
}

TZkCamera* TZkCamView::Camera() const { return dynamic_cast<TZkCamera*>(VideoSource()); }

// ---- frame intake (delivering thread) -------------------------------------------------

void TZkCamView::ViewerGetImageBMP(TObject* /*Sender*/, TZkMBitmap* bmp, const TGUID& AGUID, uint16_t AVideoIndex,
                                   bool IsCamera) {
    // A frame that waits for its paint keeps its place; later ones are dropped, not queued.
    if (bmp == nullptr || Designing() || FDestroyingView.load() || isViewerImage.load() >= 1) return;
    // Held to the end of the function, so OnNewVideoFrame runs on the delivering thread with the
    // lock taken. That handler must not wait for the main thread, which may itself be waiting for
    // this lock to paint.
    TCriticalSectionGuard guard(*FLastFrameSection);
    if (!ViewerHandleAllocated()) return;
    TZkVideoSource* source = VideoSource();
    if (source == nullptr || FCameraSearchPanelVisible.load()) return;
    // The match on identifier and index applies to sources that are not cameras, and just while
    // empty identifiers are not allowed. Both parts have to match.
    if (!FAllowEmptyGUID.load() && !IsCamera) {
        if (GUIDToStringA(AGUID) != FGUIDFrom || AVideoIndex != FIndexFrom.load()) return;
    }
    if (source->IsAbort()) return;

    const int32_t w = bmp->Width(), h = bmp->Height();
    // A cleared view counts as a new size too, so the first picture after a clear asks for the fit
    // again even when its dimensions are the old ones.
    const bool newSize = w != OldImageWidth || h != OldImageHeight || !HasImage;
    HasImage = true;
    OldImageWidth = w;
    OldImageHeight = h;
    if (newSize && ZkMessages != nullptr) ZkMessages->PostMessage2(this, ZK_VIEWER_FIT_TO_FRAME, w, h);

    bool copied = false;
    // For painters limited to power-of-two textures the frame is scaled down here, before the main
    // thread sees it. A target of 640 x 360 is stored as 512 x 256. OldImageWidth and
    // OldImageHeight keep the real size, so the picture's shape on screen is not affected.
    if (FPainterData && !FPainterWantsAnySize) {
        const TRect target = VideoRectFor(FIntakeViewMode, FIntakeClientArea, w, h);
        const int32_t tw = PowerOfTwoAtMost(target.Right - target.Left);
        const int32_t th = PowerOfTwoAtMost(target.Bottom - target.Top);
        if (tw != w || th != h) {
            FLastFrame->SetSize(tw, th);
            FLastFrame->StretchDraw(FLastFrame->ClientRect(), *bmp);
            copied = true;
        }
    }
    if (!copied) FLastFrame->AssignZkMBitmap(*bmp);
    // Tells RefreshPaintCopy that its copy is out of date.
    ++FFrameGeneration;

    FCameraSearchPanelVisible.store(false);
    // Raised before the repaint is requested. DoOwnerDraw lowers the latch without taking the
    // lock, so raising it after the post could undo that and leave later frames dropped with no
    // paint to come.
    isViewerImage.store(1);
    ++imgCount;
    NewFrame.store(true);
    // With a handler set no repaint is posted from here. The latch then stays up until a paint or
    // a clear lowers it, so the handler has to lead to one of them for the next frame to be
    // accepted.
    if (OnNewVideoFrame) {
        OnNewVideoFrame(this);
    } else if (!PostRepaintFrame(false, true)) {
        // No paint will come for this frame (updates locked, no window): the next frame
        // replaces it instead of waiting for a paint that may never happen.
        isViewerImage.store(0);
    }
}

// ---- stream calls (main thread) -------------------------------------------------------

void TZkCamView::ViewerBeginVideoStream(TObject* /*Sender*/) {
    // In a multi-view with a handler, clearing and resolution are left to that handler.
    if (FIsMultiView && OnMultiBeginVideoStream) {
        OnMultiBeginVideoStream(this);
    } else {
        ClearLastFrame(true);
        RepaintControl();
        ApplyOptimalVideoResolution();
    }
    FIsVideoStreamPlaying = true;
    EnableTimerWaitVideoFrameForAnimation();
}

void TZkCamView::ViewerDoneVideoStream(TObject* /*Sender*/, int32_t /*Status*/) {
    FIsVideoStreamPlaying = false;
    DisableTimerWaitVideoFrameForAnimation();
    DisableTimerWaitAnimation();
    {
        TCriticalSectionGuard guard(*FLastFrameSection);
        // Only the flag is lowered: the view paints its empty background, while the pixels stay in
        // FLastFrame and GetLastFrame can still return them.
        HasImage = false;
    }
    RepaintControl();
}

// ---- camera search (main thread) ------------------------------------------------------

void TZkCamView::ViewerSearchCamera(TObject* /*Sender*/) {
    if (Designing()) return;
    ClearLastFrame(true);
    TZkCamera* camera = Camera();
    if (camera == nullptr) return;
    std::string host = camera->CameraHost();
    // Without a host there is nothing to name in the text, so neither text nor panel is set up.
    if (host.empty()) return;
    // Port 0 means none is shown: host "cam" gives "cam", and with port 8080 it gives "cam:8080".
    if (camera->CameraPort() != 0) host += ":" + std::to_string(camera->CameraPort());
    txtCameraSearch = Format(ZkMGetMessage(FLanguage, zkmmAccessingCamera), {host});
    // While this flag is up the intake drops frames, so ViewerDoneSearchCamera has to lower it
    // before pictures can appear again.
    if (FShowCameraSearch) FCameraSearchPanelVisible.store(true);
    Repaint();
}

void TZkCamView::ViewerDoneSearchCamera(TObject* /*Sender*/, int32_t /*Status*/) {
    FCameraSearchPanelVisible.store(false);
    ClearLastFrame(true);
    RepaintControl();
}

void TZkCamView::ViewerSearchAnimationTimer() {
    if (FDestroyingView.load()) return;
    if (OnOwnerCameraSearch) {
        TNotifyEvent handler = OnOwnerCameraSearch;  // the handler may replace itself
        handler(this);
        return;
    }
    // Draws the panel straight to the canvas at each animation step, without invalidating the rest
    // of the control.
    BeginDraw();
    DrawCameraSearch(Canvas(), 0, 0);
    EndDraw();
}

// May be called from the source's thread. The picture is dropped and the latch lowered under the
// lock; the repaint and the event follow outside it. Without a window the call returns early,
// before the frame is reset and without raising the event.
void TZkCamView::ClearLastFrame(bool IsCallEvent) {
    if (FDestroyingView.load() || !ViewerHandleAllocated()) return;
    bool hadImage;
    {
        TCriticalSectionGuard guard(*FLastFrameSection);
        // Remembered so that clearing a view that is already empty causes no repaint.
        hadImage = HasImage;
        HasImage = false;
        isViewerImage.store(0);
        FLastFrame->Reset();
        ++FFrameGeneration;
    }
    if (hadImage) {
        // The control is the main thread's; a source clearing from its own thread asks
        // for the repaint through the view's message instead.
        if (IsMainThread()) RepaintControl();
        else PostRepaintFrame(true, false);
    }
    if (IsCallEvent && OnClearLastFrame) OnClearLastFrame(this);
}

bool TZkCamView::IsVideoPresent() {
    TCriticalSectionGuard guard(*FLastFrameSection);
    // imgCount is not reset when the picture is cleared, so this stays true once a frame has been
    // taken, even after the stream has ended.
    return HasImage || imgCount > 0;
}

bool TZkCamView::IsWaitAnimationPlaying() const { return FIsWaitAnimationPlaying && FAniWaitCounter != nullptr; }

// The caller owns the new bitmap, which is built under the lock so that no delivery can change the
// frame during the copy.
std::unique_ptr<TZkMBitmap> TZkCamView::GetLastFrame() {
    TCriticalSectionGuard guard(*FLastFrameSection);
    return std::make_unique<TZkMBitmap>(*FLastFrame);
}

void TZkCamView::GetLastImageInfo(bool& AHasImage, int32_t& AImgCount, int32_t& AOldImageWidth,
                                  int32_t& AOldImageHeight, int32_t& AIsViewerImage) {
    TCriticalSectionGuard guard(*FLastFrameSection);
    AHasImage = HasImage;
    AImgCount = imgCount;
    AOldImageWidth = OldImageWidth;
    AOldImageHeight = OldImageHeight;
    AIsViewerImage = isViewerImage.load();
}

// The other view's lock is taken and released inside its two getters before this view's own is
// taken. The two are thus not held together here, and two views copying from each other cannot
// block one another.
void TZkCamView::AssignLastFrame(TZkCamView* AView) {
    if (AView == nullptr || AView == this) return;
    std::unique_ptr<TZkMBitmap> frame = AView->GetLastFrame();
    bool hasImage;
    int32_t count, w, h, waiting;
    AView->GetLastImageInfo(hasImage, count, w, h, waiting);
    {
        TCriticalSectionGuard guard(*FLastFrameSection);
        FLastFrame->AssignZkMBitmap(*frame);
        HasImage = hasImage;
        imgCount = count;
        OldImageWidth = w;
        OldImageHeight = h;
        isViewerImage.store(waiting);
        ++FFrameGeneration;
    }
    txtCameraSearch = AView->txtCameraSearch;
}

// ---- repaint path ---------------------------------------------------------------------

void TZkCamView::UnlockUpdates(bool AllowRedraw) {
    // Never goes below zero: an unlock without a lock leaves 0 and draws nothing. A failed
    // exchange reloads depth, so the loop goes on with the current value. Afterwards depth holds
    // the count before the unlock; 1 means the last lock is gone, while going from 2 to 1 does not
    // draw yet.
    int32_t depth = FLockCounter.load();
    while (depth > 0 && !FLockCounter.compare_exchange_weak(depth, depth - 1)) {
    }
    if (depth == 1 && AllowRedraw) RepaintControl();
}

// A false result tells the caller that no paint will follow, and the intake depends on it to lower
// its latch. WParam asks for the whole control and LParam for the timer update.
bool TZkCamView::PostRepaintFrame(bool FullRepaint, bool UpdateTimers) {
    if (IsUpdateLocked() || FDestroyingView.load() || !ViewerHandleAllocated() || ZkMessages == nullptr) return false;
    return ZkMessages->PostMessage2(this, ZK_VIEWER_REPAINT_FRAME, FullRepaint ? 1 : 0, UpdateTimers ? 1 : 0);
}

bool TZkCamView::PostUpdateTimers() {
    if (IsUpdateLocked() || FDestroyingView.load() || !ViewerHandleAllocated() || ZkMessages == nullptr) return false;
    return ZkMessages->PostMessage2(this, ZK_VIEWER_UPDATE_TIMERS, 0, 0);
}

// Main-thread end of the frame path: updates the timers, then invalidates the whole control or
// just the video area. The whole control is needed when a painter other than software is in use,
// and when the caption shows the time, which must move on with the pictures.
void TZkCamView::HandleRepaintFrame(TMessage& Message) {
    if (FDestroyingView.load()) return;
    if (Message.LParam != 0) UpdateTimersOnGetImage();
    const bool whole = Message.WParam != 0 || FCurRenderMode != zkmrmSoftware ||
                       (FShowCaption && FCaptionParts.Contains(zkccpTime));
    if (whole) RepaintControl();
    else RepaintClientArea();
    // An invalidated control that is hidden, empty or locked gets no paint. The paint would have
    // lowered the latch, so it is lowered here; otherwise the intake would go on dropping frames
    // after the view shows again.
    if (!CanPaintNow(whole)) ReleaseFrameLatch();
}

bool TZkCamView::CanPaintNow(bool WholeControl) const {
    if (IsUpdateLocked() || FDestroyingView.load()) return false;
    if (FIsMultiView) return static_cast<bool>(OnOwnerDraw);
    if (!HandleAllocated() || !Showing() || Width() <= 0 || Height() <= 0) return false;
    // A control completely covered by its caption has no client area, so a repaint limited to that
    // area would not come.
    return WholeControl || (ClientAreaWidth() > 0 && ClientAreaHeight() > 0);
}

void TZkCamView::ReleaseFrameLatch() {
    // The intake holds the lock from raising the latch until its message is posted, so this cannot
    // fall in between.
    TCriticalSectionGuard guard(*FLastFrameSection);
    isViewerImage.store(0);
}

void TZkCamView::RepaintControl() {
    if (IsUpdateLocked() || FDestroyingView.load()) return;
    if (FIsMultiView) {
        // A multi-view is drawn at once through the owner-draw handler; a normal view is just
        // marked and painted later by the window system.
        DoOwnerDraw(true);
        return;
    }
    Invalidate();
}

void TZkCamView::RepaintClientArea() {
    if (FShowCaption && FCaptionParts.Contains(zkccpTime)) {
        RepaintControl();
        return;
    }
    if (IsUpdateLocked() || FDestroyingView.load()) return;
    if (FIsMultiView) {
        DoOwnerDraw(false);
        return;
    }
    InvalidateRect(ClientArea(), false);
}

// ---- painting (main thread) -----------------------------------------------------------

void TZkCamView::Paint() {
    if (IsUpdateLocked() || FDestroyingView.load()) return;
    // An owner-draw handler replaces the built-in painting completely.
    if (!DoOwnerDraw(true)) DrawControl();
}

bool TZkCamView::EraseBackground(TCanvas& /*ACanvas*/) { return !(FIsMultiView || IsUpdateLocked()); }

bool TZkCamView::DoOwnerDraw(bool FullRedraw) {
    if (Designing() || !OnOwnerDraw) return false;
    TZkViewerOwnerDrawEvent handler = OnOwnerDraw;  // the handler may replace itself
    handler(this, FullRedraw);
    // The owner-draw path does not pass through RefreshPaintCopy, so it lowers the latch itself.
    // Doing it after the handler keeps the stored frame from being replaced while the handler
    // draws it.
    isViewerImage.store(0);
    return true;
}

// Hands the newest frame to the painting side. The bitmap is copied when the generation has
// changed, so the calls from DrawControl, DrawInit and DrawSoftwareClientArea within one paint
// cost one copy unless a new frame arrives in between. Painting then uses FPaintFrame without the
// lock, and deliveries are not held up by drawing.
TZkCamView::TPaintState TZkCamView::RefreshPaintCopy() {
    TPaintState state;
    TCriticalSectionGuard guard(*FLastFrameSection);
    if (FPaintGeneration != FFrameGeneration) {
        FPaintFrame.Assign(FLastFrame.get());
        FPaintGeneration = FFrameGeneration;
    }
    // The frame is taken for painting: from here on a new frame may replace it.
    if (isViewerImage.exchange(0) > 0) FPaintHasNewImage = true;
    state.HasImage = HasImage;
    state.Width = OldImageWidth;
    state.Height = OldImageHeight;
    state.NewImage = FPaintHasNewImage;
    return state;
}

void TZkCamView::DrawControl() {
    if (FIsMultiView || IsUpdateLocked()) return;
    TCanvas& canvas = Canvas();
    BeginDraw();
    const TPaintState state = RefreshPaintCopy();
    if (state.HasImage) {
        bool canDrawFrame = false;
        DrawInit(canvas, 0, 0, canDrawFrame);
        TZkCamViewPainter* painter = CurrentPainter();
        // A full-window painter takes over the whole paint, so the software overlays and the
        // caption are not drawn on this path. It returns early and needs its own EndDraw.
        if (canDrawFrame && FPainterData && painter != nullptr && painter->IsFullWindowPainter()) {
            if (NewFrame.load() || FRememberLastFrame) painter->Draw(this, FPainterData.get());
            EndDraw();
            return;
        }
        DrawSoftwareClientArea(canvas, 0, 0, canDrawFrame);
    } else {
        DrawBGToSoftware(canvas, 0, 0);
    }
    DrawSoftwareOtherParts(canvas, 0, 0, true);
    EndDraw();
}

void TZkCamView::DrawInit(TCanvas& ACanvas, int32_t OffX, int32_t OffY, bool& CanDrawPaint) {
    // Handlers may set this to false to keep the frame from being drawn, for example when they
    // have drawn it themselves.
    CanDrawPaint = true;
    RefreshPaintCopy();
    // The handlers get the paint copy: no lock is held while application code runs, so a
    // handler may change sources or views without waiting for a delivery.
    if (OnPaint) {
        TZkCamPaintEvent handler = OnPaint;
        handler(this, &FPaintFrame, &ACanvas, CanDrawPaint);
    }
    if (OnMultiPaint) {
        TZkMultiCamPaintEvent handler = OnMultiPaint;
        handler(this, &FPaintFrame, &ACanvas, OffX, OffY, CanDrawPaint);
    }
    // The rate counts new frames and not paints, so uncovering the window does not raise it.
    if (FPaintHasNewImage) {
        ZkRecalcFPS(1, F_FPS);
        FPaintHasNewImage = false;
    }
}

void TZkCamView::DrawSoftwareClientArea(TCanvas& ACanvas, int32_t OffX, int32_t OffY, bool& CanDrawPaint) {
    // Taken again because the handlers in DrawInit may have changed the source or cleared the
    // picture since the first copy.
    const TPaintState state = RefreshPaintCopy();
    TRect client = ClientArea();
    TRect frame = GetVideoRect(client, state.Width, state.Height);
    OffsetRect(client, OffX, OffY);
    OffsetRect(frame, OffX, OffY);
    // The target rectangle comes from the frame's real size, while FPaintFrame may be a
    // scaled-down copy. That is why the two sizes are compared before the plain copy is chosen
    // over stretching.
    if ((NewFrame.load() || FRememberLastFrame) && CanDrawPaint && !FPaintFrame.Empty()) {
        TZkCamViewPainter* painter = CurrentPainter();
        if (FPainterData && painter != nullptr && !painter->IsFullWindowPainter())
            painter->DrawVideoFrame(&ACanvas, frame, this, FPainterData.get());
        else if (frame.Width() == FPaintFrame.Width() && frame.Height() == FPaintFrame.Height())
            ZkMDrawBitmap(ACanvas, frame.Left, frame.Top, FPaintFrame, this);
        else ZkMStretchDraw(ACanvas, frame, FPaintFrame, StretchQuality(FFrameScaleQuality));
    }
    if (frame == client) return;
    ACanvas.Brush().SetStyle(bsSolid);
    ACanvas.Brush().SetColor(Color());
    // Fills what the video leaves free. The top and bottom bands span the full width and the side
    // bands just the frame's rows, so they do not overlap. A 400 x 400 area with a frame from 50
    // to 350 gets bands at 0 to 50 and 350 to 400, and side bands of no width.
    const TRect bands[] = {
        Rect(client.Left, client.Top, client.Right, frame.Top),
        Rect(client.Left, frame.Bottom, client.Right, client.Bottom),
        Rect(client.Left, frame.Top, frame.Left, frame.Bottom),
        Rect(frame.Right, frame.Top, client.Right, frame.Bottom),
    };
    // A frame that reaches above or below the area gives a band whose bottom is above its top;
    // those are skipped.
    for (const TRect& band : bands)
        if (band.Top < band.Bottom) ACanvas.FillRect(band);
}

void TZkCamView::DrawBGToSoftware(TCanvas& ACanvas, int32_t OffX, int32_t OffY) {
    TRect client = ClientArea();
    OffsetRect(client, OffX, OffY);
    ACanvas.Brush().SetStyle(bsSolid);
    ACanvas.Brush().SetColor(Color());
    ACanvas.FillRect(client);
    // The wait animation stands in the same place as the text, so just one of them is drawn.
    if (IsWaitAnimationPlaying()) return;
    const std::string text = ZkMGetMessage(FLanguage, zkmmNoVideo);
    ZkMSetFont(ACanvas, Font(), Font().Color());
    ZkMSetCharset(ACanvas.Font(), ZkMGetCharset(FLanguage));
    const TSize size = ACanvas.TextExtent(text);
    const int32_t left = client.Left + (client.Width() - size.cx) / 2;
    const int32_t top = client.Top + (client.Height() - size.cy) / 2;
    ACanvas.Brush().SetStyle(bsClear);
    ACanvas.TextOut(left, top, text);
    // Later drawing on this canvas expects a filled brush, so the clear style used for the text is
    // undone.
    ACanvas.Brush().SetStyle(bsSolid);
}

void TZkCamView::DrawSoftwareOtherParts(TCanvas& ACanvas, int32_t OffX, int32_t OffY, bool ADrawCaption) {
    // Later parts lie over earlier ones, so the frame line and the caption stay visible on top of
    // the search panel and the wait animation.
    DrawCameraSearch(ACanvas, OffX, OffY);
    DrawWaitAnimation(ACanvas, OffX, OffY);
    DrawFrameRect(ACanvas, OffX, OffY);
    if (ADrawCaption) DrawCaption(ACanvas, OffX, OffY);
    DrawButtons(ACanvas, OffX, OffY);
}

// The canvas lock is taken only for software painting, in BeginDraw, and given up in EndDraw:
// a pair split over two functions and a condition, which the lock analysis cannot follow.
// DrawControl pairs them on each of its paths; the painter's Draw runs under the lock.
ZK_NO_THREAD_SAFETY_ANALYSIS void TZkCamView::BeginDraw() {
    // The render mode must be the same when EndDraw runs, since both functions decide by it
    // whether the lock is involved.
    if (FCurRenderMode == zkmrmSoftware) Canvas().Lock();
}

ZK_NO_THREAD_SAFETY_ANALYSIS void TZkCamView::EndDraw() {
    if (FCurRenderMode == zkmrmSoftware) Canvas().Unlock();
}

// ---- overlays -------------------------------------------------------------------------

TColor TZkCamView::GetActualSearchPanelColor() const {
    // clNone means no colour was chosen, and the icon style then decides.
    // GetActualSearchPanelTextColor follows the same rule, so text and panel match.
    if (FSearchPanelColor != clNone) return FSearchPanelColor;
    return FIconStyle == zkisModern ? TColor(11829573) : clInfoBk;
}

TColor TZkCamView::GetActualSearchPanelTextColor() const {
    if (FSearchPanelTextColor != clNone) return FSearchPanelTextColor;
    return FIconStyle == zkisModern ? TColor(16381166) : clInfoText;
}

// Measures the parts, lays them out in a row from 0, centres the result in the client area and
// finally moves it below the caption. What does not fit is given up in steps: first the button's
// label, then the button's width, then the icon, while the text is cut. Accessing is false while
// the source is stopping, and then just the text is laid out.
TZkCamView::TCameraSearchLayout TZkCamView::GetRectCameraSearch(TCanvas& ACanvas, const std::string& Text,
                                                                bool Accessing) const {
    const int32_t inner = ZkConvertFrom96DPI(20, this), margin = ZkConvertFrom96DPI(16, this),
                  space = ZkConvertFrom96DPI(5, this);
    // The font and character set have to be on the canvas before TextExtent measures with them.
    ZkMSetFont(ACanvas, Font(), Font().Color());
    ZkMSetCharset(ACanvas.Font(), ZkMGetCharset(FLanguage));
    ZkMSetBrushStyle(ACanvas, zkmbsNone);
    const TSize text = ACanvas.TextExtent(Text);
    const TSize label = ACanvas.TextExtent(ZkMGetMessage(FLanguage, zkmmAbort));
    const TRect client = ClientArea();
    const int32_t cw = ClientAreaWidth(), ch = ClientAreaHeight();
    const int32_t availW = cw - margin, availH = ch - margin;
    const TSize button{label.cx + inner, label.cy + inner};
    const TSize narrow{inner, label.cy + inner};
    const TSize icon = FIconStyle == zkisModern ? TSize{ZkConvertFrom96DPI(48, this), ZkConvertFrom96DPI(48, this)}
                                                : TSize{ZkConvertFrom96DPI(52, this), ZkConvertFrom96DPI(32, this)};
    const auto fits = [&](int32_t W, int32_t H) { return W <= availW && H <= availH; };

    TCameraSearchLayout l;
    // The full button is tried first, then a narrow one without its label. If neither fits, the
    // button gets no width, which leaves icon and text hidden in the accessing layout.
    l.ButtonFits = fits(button.cx, button.cy);
    if (l.ButtonFits) l.Abort = Rect(0, 0, button.cx, button.cy);
    else if (fits(narrow.cx, narrow.cy)) l.Abort = Rect(0, 0, narrow.cx, narrow.cy);
    else l.Abort = Rect(0, 0, 0, button.cy);
    l.Panel = l.Abort;
    if (!Accessing) {
        l.TextShown = true;
        const int32_t pw = std::min(cw, 2 * text.cx), ph = l.Abort.Height() + 2 * space;
        l.Panel = Bounds((cw - pw) / 2, (ch - ph) / 2, pw, ph);
        l.Text = Bounds(l.Panel.Left + (pw - text.cx) / 2, l.Panel.Top + (ph - text.cy) / 2, text.cx, text.cy);
    } else if (l.Abort.Width() > 0) {
        l.Icon = Bounds(l.Abort.Right + space, 0, icon.cx, icon.cy);
        TRect both;
        ZkMUnionRect(both, l.Abort, l.Icon);
        // The icon counts just when it fits together with the button; otherwise the text moves up
        // directly beside the button.
        if (fits(both.Width(), both.Height())) {
            l.IconShown = true;
            l.Panel = both;
        }
        l.Text = Bounds(l.Panel.Right + space, 0, text.cx, text.cy);
        // At 96 DPI in a client width of 300, 284 is available. A button of 60 and an icon of 48
        // put the text at 118, so a text 200 wide is cut from 318 to 284. The panel becomes 294
        // wide with its margins and starts at 3.
        l.Text.Right = std::min(l.Text.Right, availW);
        l.Text.Bottom = std::min(l.Text.Bottom, availH);
        l.Panel.Right = l.Text.Right;
        l.TextShown = l.Text.Width() > 0;
        const int32_t pw = l.Panel.Width() + 2 * space, ph = l.Panel.Height() + 2 * space;
        l.Panel = Bounds((cw - pw) / 2, (ch - ph) / 2, pw, ph);
        // Each part keeps its place from the left and is centred vertically in the panel.
        for (TRect* r : {&l.Abort, &l.Icon, &l.Text}) {
            const int32_t w = r->Width(), h = r->Height();
            *r = Bounds(l.Panel.Left + space + r->Left, l.Panel.Top + (ph - h) / 2, w, h);
        }
    }
    for (TRect* r : {&l.Panel, &l.Text, &l.Icon, &l.Abort}) OffsetRect(*r, client.Left, client.Top);
    return l;
}

void TZkCamView::DrawCameraSearch(TCanvas& ACanvas, int32_t OffX, int32_t OffY) {
    if (!FCameraSearchPanelVisible.load() || FDestroyingView.load()) return;
    TZkVideoSource* source = VideoSource();
    const bool accessing = source == nullptr || !source->IsAbort();
    const std::string text = accessing ? txtCameraSearch : ZkMGetMessage(FLanguage, zkmmAborting);
    TCameraSearchLayout l = GetRectCameraSearch(ACanvas, text, accessing);
    // Kept before the drawing offset is added, so the rectangle stays in the view's own
    // coordinates even when the view is drawn at another place on a host's canvas.
    FAbortButtonRect = l.Abort;
    if (IsRectEmpty(l.Panel)) return;
    for (TRect* r : {&l.Panel, &l.Text, &l.Icon, &l.Abort}) OffsetRect(*r, OffX, OffY);
    const TColor panel = MZkGetSysColor(GetActualSearchPanelColor(), 0);
    ZkMSetPenStyle(ACanvas, zkmpsSolid);
    ZkMSetPenThickness(ACanvas, 1);
    ZkMSetPenColor(ACanvas, panel);
    ZkMSetBrushStyle(ACanvas, zkmbsSolid);
    ZkMSetBrushColor(ACanvas, panel);
    ZkMRectangle(ACanvas, l.Panel);
    if (accessing) {
        const TColor face = MZkGetSysColor(clBtnFace, 0);
        ZkMSetBrushColor(ACanvas, face);
        // The classic style gets a shadow outline; the modern one draws the outline in the face
        // colour, so none is seen.
        ZkMSetPenColor(ACanvas, FIconStyle == zkisClassic ? MZkGetSysColor(clBtnShadow, 0) : face);
        ZkMRectangle(ACanvas, l.Abort);
        if (l.ButtonFits) {
            const std::string label = ZkMGetMessage(FLanguage, zkmmAbort);
            const TSize size = ACanvas.TextExtent(label);
            ZkMSetBrushStyle(ACanvas, zkmbsNone);
            ACanvas.TextOut(l.Abort.Left + (l.Abort.Width() - size.cx) / 2,
                            l.Abort.Top + (l.Abort.Height() - size.cy) / 2, label);
        }
    }
    // No brush, so that the text does not paint a filled box over the panel.
    ZkMSetBrushStyle(ACanvas, zkmbsNone);
    if (l.TextShown) {
        ZkMSetFontColor(ACanvas, MZkGetSysColor(GetActualSearchPanelTextColor(), 0));
        ZkMDrawText(ACanvas, l.Text, text, true);
    }
    ZkMSetBrushStyle(ACanvas, zkmbsSolid);
    TZkCamera* camera = Camera();
    // The animation's position is held by the camera, so another kind of source gets a panel
    // without the moving icon.
    if (!l.IconShown || camera == nullptr || ZkCameraSearchAnimation == nullptr) return;
    const bool modern = FIconStyle == zkisModern;
    if (TZkCustomCameraAnimationCounter* counter = modern ? camera->AniSearchCounter2() : camera->AniSearchCounter1())
        ZkCameraSearchAnimation->Draw(modern, ACanvas, l.Icon.Left, l.Icon.Top, *counter);
}

void TZkCamView::DrawWaitAnimation(TCanvas& ACanvas, int32_t OffX, int32_t OffY) {
    if (!IsWaitAnimationPlaying() || ZkCameraWaitAnimation == nullptr) return;
    const TRect r = GetWaitAnimationRect();
    ZkCameraWaitAnimation->Draw(ACanvas, r.Left + OffX, r.Top + OffY, *FAniWaitCounter, nullptr, nullptr);
}

void TZkCamView::DrawFrameRect(TCanvas& ACanvas, int32_t OffX, int32_t OffY) {
    const TColor color = GetFrameColor();
    if (!FShowFrameRect || color == clNone) return;
    TRect client = ClientArea();
    OffsetRect(client, OffX, OffY);
    ZkMSetPenStyle(ACanvas, zkmpsSolid);
    ZkMSetPenThickness(ACanvas, 1);
    ZkMSetPenColor(ACanvas, color);
    ZkMDrawFrame(ACanvas, client);
}

void TZkCamView::DrawCaption(TCanvas& ACanvas, int32_t OffX, int32_t OffY) {
    if (!FShowCaption) return;
    TRect band = CaptionRect();
    // When just the video area is being repainted the clip begins below the caption, and the
    // caption does not need drawing.
    if (ACanvas.ClipRect().Top >= band.Bottom) return;
    OffsetRect(band, OffX, OffY);
    const TColor frameColor = GetFrameColor();
    if (frameColor == clNone) {
        ZkMSetPenStyle(ACanvas, zkmpsClear);
    } else {
        ZkMSetPenStyle(ACanvas, zkmpsSolid);
        ZkMSetPenColor(ACanvas, frameColor);
    }
    if (FCaptionColor == clNone) {
        ZkMSetBrushStyle(ACanvas, zkmbsNone);
    } else {
        ZkMSetBrushStyle(ACanvas, zkmbsSolid);
        ZkMSetBrushColor(ACanvas, FCaptionColor);
    }
    ZkMRectangle(ACanvas, band);
    // An unset caption colour has left the brush empty; it is set back to solid for the drawing
    // that follows.
    ZkMSetBrushStyle(ACanvas, zkmbsSolid);
    // The title; the address, alias, date and time parts join it with the caption parts.
    if (FTitle.empty()) return;
    ZkMSetFont(ACanvas, FCaptionFont, FCaptionFont.Color());
    ZkMSetCharset(ACanvas.Font(), ZkMGetCharset(FLanguage));
    ZkMDrawText(ACanvas, Rect(OffX + 10, OffY + 4, band.Right, band.Bottom), FTitle, true);
}

void TZkCamView::DrawButtons(TCanvas& /*ACanvas*/, int32_t /*OffX*/, int32_t /*OffY*/) {
    // The full-screen button shows only after a mouse move over a view that allows full
    // screen, which its timer decides; until that timer runs, the button stays hidden.
}

// ---- timers ---------------------------------------------------------------------------
// The view keeps its timers' state; the timers themselves start with the overlays that
// use them (the no-frame check, the wait-animation delay and ticks, the full-screen button).

void TZkCamView::EnableTimerWaitVideoFrame() {}

void TZkCamView::DisableTimerWaitVideoFrame() {
    // The state is reset even when there is no timer: in the designer none was made, and in the
    // destructor they are gone before the window is destroyed.
    isWaitVideoFrame = false;
    if (FTimerWaitForVideoFrame) FTimerWaitForVideoFrame->SetEnabled(false);
}

void TZkCamView::EnableTimerWaitVideoFrameForAnimation() {}

void TZkCamView::DisableTimerWaitVideoFrameForAnimation() {
    if (FTimerWaitForVideoFrameForAnimation) FTimerWaitForVideoFrameForAnimation->SetEnabled(false);
}

void TZkCamView::EnableTimerWaitAnimation() {}

void TZkCamView::DisableTimerWaitAnimation() {
    if (FTimerWaitAnimation) FTimerWaitAnimation->SetEnabled(false);
    // Lowering the flag also takes the animation off the next paint and lets the "no video" text
    // show again.
    FIsWaitAnimationPlaying = false;
}

// Runs on the main thread, from a frame's repaint message or from the timer message. A picture has
// arrived, so the wait animation ends here.
void TZkCamView::UpdateTimersOnGetImage() {
    if (!isWaitVideoFrame) EnableTimerWaitVideoFrame();
    EnableTimerWaitVideoFrameForAnimation();
    DisableTimerWaitAnimation();
}

}  // namespace orbusta
