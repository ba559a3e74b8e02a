// The video viewer control: takes frames from a video source on the source's delivery
// thread, keeps the newest accepted one, and paints it on the main thread, in software on
// its canvas or through a hardware painter. The view owns its last frame, its paint copy,
// its painter data, its timers and its lock; it never owns its source. Everything but the
// frame intake (ViewerGetImageBMP) runs on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/MZkLocalize.h"
#include "foundation/base/MZkType.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/media/MZkMediaConsumers.h"
#include "platform/rtl/Guid.h"
#include "platform/vcl/Controls.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/SyncObjs.h"

namespace orbusta {

class TTimer;
class TZkCamera;
class TZkCamViewPainter;
class TZkCamViewPainterData;
class TZkCustomCameraAnimationCounter;
class TZkVideoSource;

// Icon styles of the viewer's overlays.
enum TZkMIconStyle : uint8_t { zkisClassic, zkisModern };

using TZkViewerOwnerDrawEvent = std::function<void(TObject* Sender, bool FullRedraw)>;

// Message numbers the view registers with the message system for itself.
inline constexpr uint32_t ZK_VIEWER_REPAINT_FRAME = 1025;  // WParam: full repaint; LParam: update timers
inline constexpr uint32_t ZK_VIEWER_UPDATE_TIMERS = 1026;
inline constexpr uint32_t ZK_VIEWER_FIT_TO_FRAME = 1027;  // WParam, LParam: the frame's width, height

// Bits per pixel of the screen, read at start-up (24 before).
extern int32_t ScreenBPP;

// The identifiers of the pan/tilt cursors registered at start-up.
inline constexpr TCursor crZkMoveLeft = 1982;
inline constexpr TCursor crZkMoveRight = 1983;
inline constexpr TCursor crZkMoveUp = 1984;
inline constexpr TCursor crZkMoveDown = 1985;
inline constexpr TCursor crZkMoveLeftDown = 1986;
inline constexpr TCursor crZkMoveLeftUp = 1987;
inline constexpr TCursor crZkMoveRightDown = 1988;
inline constexpr TCursor crZkMoveRightUp = 1989;
inline constexpr TCursor crZkMoveCenter = 1990;
inline constexpr TCursor crZkMoveStop = 1991;

class TZkCamView : public TCustomControl, public IZkCamViewer {
public:
    static constexpr TColor kDefaultColor = 15187615;
    static constexpr TColor kDefaultCaptionColor = 10976847;
    static constexpr TColor kDefaultFocusLineColor = 255;
    static constexpr TColor kDefaultHoverLineColor = 12029535;

    explicit TZkCamView(TComponent* AOwner = nullptr);
    ~TZkCamView() override;

    // Copies appearance, fonts, every published property (the source through its setter),
    // the colours and the event handlers of another view; anything else as the base does.
    void Assign(const TPersistent* Source) override;

    // ---- published properties (setters act only on a change) ----
    TZkVideoSource* VideoSource() const { return FVideoSource.load(std::memory_order_acquire); }
    void SetVideoSource(TZkVideoSource* Value);
    bool AllowEmptyGUID() const { return FAllowEmptyGUID.load(std::memory_order_relaxed); }
    void SetAllowEmptyGUID(bool Value);
    std::string GUIDFrom() const override;
    void SetGUIDFrom(const std::string& Value);
    uint16_t IndexFrom() const { return FIndexFrom.load(std::memory_order_relaxed); }
    void SetIndexFrom(uint16_t Value);
    bool RememberLastFrame() const { return FRememberLastFrame; }
    void SetRememberLastFrame(bool Value);
    TZkCamViewMode ViewMode() const { return FViewMode; }
    void SetViewMode(TZkCamViewMode Value);
    TZkMFrameScaleQuality FrameScaleQuality() const { return FFrameScaleQuality; }
    void SetFrameScaleQuality(TZkMFrameScaleQuality Value);
    TZkMRenderMode RenderMode() const { return FRenderMode; }
    void SetRenderMode(TZkMRenderMode Value);
    bool UseOptimalVideoResolution() const { return FUseOptimalVideoResolution; }
    void SetUseOptimalVideoResolution(bool Value);
    TZkCamMoveMode CamMoveMode() const { return FCamMoveMode; }
    void SetCamMoveMode(TZkCamMoveMode Value) { FCamMoveMode = Value; }
    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& Value);
    TZkCameraCaptionParts CaptionParts() const { return FCaptionParts; }
    void SetCaptionParts(TZkCameraCaptionParts Value);
    bool ShowCaption() const { return FShowCaption; }
    void SetShowCaption(bool Value);
    // At 96 dpi; values below 10 are taken as 10.
    int32_t CaptionHeight() const { return FCaptionHeight; }
    void SetCaptionHeight(int32_t Value);
    TFont& CaptionFont() { return FCaptionFont; }
    void SetCaptionFont(const TFont& Value);
    TColor CaptionColor() const { return FCaptionColor; }
    void SetCaptionColor(TColor Value);
    bool ShowFrameRect() const { return FShowFrameRect; }
    void SetShowFrameRect(bool Value);
    TColor FocusLineColor() const { return FFocusLineColor; }
    void SetFocusLineColor(TColor Value);
    TColor HoverLineColor() const { return FHoverLineColor; }
    void SetHoverLineColor(TColor Value);
    bool ShowCameraSearch() const { return FShowCameraSearch; }
    void SetShowCameraSearch(bool Value);
    TColor SearchPanelColor() const { return FSearchPanelColor; }
    void SetSearchPanelColor(TColor Value);
    TColor SearchPanelTextColor() const { return FSearchPanelTextColor; }
    void SetSearchPanelTextColor(TColor Value);
    TZkMIconStyle IconStyle() const { return FIconStyle; }
    void SetIconStyle(TZkMIconStyle Value);
    TZkMLanguage Language() const { return FLanguage; }
    void SetLanguage(TZkMLanguage Value);
    int32_t WaitAnimationDelay() const { return FWaitAnimationDelay; }
    void SetWaitAnimationDelay(int32_t Value) { FWaitAnimationDelay = Value; }
    bool AllowFullScreen() const { return FAllowFullScreen; }
    void SetAllowFullScreen(bool Value) { FAllowFullScreen = Value; }
    bool IsInFocus() const { return FIsInFocus; }
    void SetIsInFocus(bool Value);

    // ---- public state ----
    TRect FrameRect() const { return GetFrameRect(); }
    TRect ClientArea() const;
    TRect CaptionRect() const;
    TRect WaitAnimationRect() const { return GetWaitAnimationRect(); }
    int32_t ClientAreaWidth() const;
    int32_t ClientAreaHeight() const;
    // The source when it is a camera, else none.
    TZkCamera* Camera() const;
    TZkMRenderMode CurRenderMode() const { return FCurRenderMode; }
    TZkCustomCameraAnimationCounter* AniWaitCounter() const { return FAniWaitCounter.get(); }
    double FPS() const { return F_FPS.LastFPS; }
    TZkCamViewPainterData* PainterData() const { return FPainterData.get(); }
    // The view has opened a full-screen copy of itself (which then gets the frames).
    bool FullScreen() const { return FFullScreen.load(std::memory_order_acquire); }
    TZkCamView* FullScreenView() const { return FFullScreenView; }
    bool IsFullScreenButtonVisible() const { return FFullScreenButtonVisible; }
    bool IsFullScreenViewer() const { return FormSingleView != nullptr; }
    bool CameraSearchPanelVisible() const { return FCameraSearchPanelVisible.load(); }
    TRect AbortButtonRect() const { return FAbortButtonRect; }
    // The last accepted frame, for the main thread; read it under GetLastFrame's lock
    // when frames may be flowing (see GetLastFrame).
    TZkMBitmap& LastFrame() { return *FLastFrame; }
    // A hidden view of a multi-viewer: it reports its repaints to the container.
    bool IsMultiView() const { return FIsMultiView.load(); }
    void SetIsMultiView(bool Value) { FIsMultiView.store(Value); }

    // ---- called by video sources ----
    // One frame on the delivering thread; the frame is the caller's and is copied.
    void ViewerGetImageBMP(TObject* Sender, TZkMBitmap* bmp, const TGUID& AGUID, uint16_t AVideoIndex,
                           bool IsCamera) override;
    void ViewerBeginVideoStream(TObject* Sender) override;
    void ViewerDoneVideoStream(TObject* Sender, int32_t Status) override;
    void ClearLastFrame(bool IsCallEvent) override;
    bool ViewerFullScreen() const override { return FullScreen(); }
    // A search of the linked camera started: the picture is cleared and, with
    // ShowCameraSearch, the search panel shows (frames are dropped while it does).
    void ViewerSearchCamera(TObject* Sender) override;
    // The search ended: the panel hides and the picture is cleared.
    void ViewerDoneSearchCamera(TObject* Sender, int32_t Status) override;
    // A tick of the camera's search animation: OnOwnerCameraSearch when assigned, else the
    // panel is drawn on the view's canvas.
    void ViewerSearchAnimationTimer() override;

    // True while a frame is held or frames were counted since the last check.
    bool IsVideoPresent();
    bool IsWaitAnimationPlaying() const;
    // A copy of the last frame, taken under the view's lock.
    std::unique_ptr<TZkMBitmap> GetLastFrame();
    void GetLastImageInfo(bool& AHasImage, int32_t& AImgCount, int32_t& AOldImageWidth, int32_t& AOldImageHeight,
                          int32_t& AIsViewerImage);
    // Takes another view's last frame and image state, and its camera-search text.
    void AssignLastFrame(TZkCamView* AView);
    // False without a parent; a hidden multi-viewer view asks its parent's window.
    bool ViewerHandleAllocated() const;

    // ---- repaint control ----
    void LockUpdates() { FLockCounter.fetch_add(1); }
    void UnlockUpdates(bool AllowRedraw);
    bool IsUpdateLocked() const { return FLockCounter.load() > 0; }
    // Posts the repaint message to the view; false when it was not posted (updates locked,
    // destroying, no window).
    bool PostRepaintFrame(bool FullRepaint, bool UpdateTimers);
    bool PostUpdateTimers();
    void RepaintControl();
    void RepaintClientArea();

    // ---- geometry and drawing ----
    // The rectangle a frame of VideoWidth x VideoHeight takes in AClientArea by ViewMode.
    TRect GetVideoRect(const TRect& AClientArea, int32_t VideoWidth, int32_t VideoHeight) const;
    TRect GetFrameRect() const;
    TRect GetWaitAnimationRect() const;
    TColor GetFrameColor() const;
    // The search panel's colours: SearchPanelColor / SearchPanelTextColor when set, else the
    // icon style's own.
    TColor GetActualSearchPanelColor() const;
    TColor GetActualSearchPanelTextColor() const;
    // Where the search panel and its parts lie in view coordinates for Text, while the camera
    // is being accessed or (Accessing false) while it aborts; measured with ACanvas.
    struct TCameraSearchLayout {
        TRect Panel, Text, Icon, Abort;
        bool TextShown = false, IconShown = false, ButtonFits = false;
    };
    TCameraSearchLayout GetRectCameraSearch(TCanvas& ACanvas, const std::string& Text, bool Accessing) const;
    bool CanVideoCoverCaption() const { return FShowCaption && FViewMode == vvmCenter; }
    void DrawBGToSoftware(TCanvas& ACanvas, int32_t OffX, int32_t OffY);
    void DrawInit(TCanvas& ACanvas, int32_t OffX, int32_t OffY, bool& CanDrawPaint);
    void DrawSoftwareClientArea(TCanvas& ACanvas, int32_t OffX, int32_t OffY, bool& CanDrawPaint);
    void DrawSoftwareOtherParts(TCanvas& ACanvas, int32_t OffX, int32_t OffY, bool ADrawCaption);
    void BeginDraw();
    void EndDraw();
    // The overlays; each takes the shift of the view inside the canvas.
    void DrawCameraSearch(TCanvas& ACanvas, int32_t OffX, int32_t OffY);
    void DrawWaitAnimation(TCanvas& ACanvas, int32_t OffX, int32_t OffY);
    void DrawFrameRect(TCanvas& ACanvas, int32_t OffX, int32_t OffY);
    void DrawCaption(TCanvas& ACanvas, int32_t OffX, int32_t OffY);
    void DrawButtons(TCanvas& ACanvas, int32_t OffX, int32_t OffY);

    // ---- timers of the overlays ----
    void EnableTimerWaitVideoFrame();
    void DisableTimerWaitVideoFrame();
    void EnableTimerWaitVideoFrameForAnimation();
    void DisableTimerWaitVideoFrameForAnimation();
    void EnableTimerWaitAnimation();
    void DisableTimerWaitAnimation();
    void UpdateTimersOnGetImage();

    void SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) override;
    void SetParent(TControl* Value) override;
    int32_t GetDialogCode() override { return DLGC_WANTARROWS; }

    // ---- events ----
    TNotifyEvent OnChangeFocus;
    TNotifyEvent OnBeginMove;
    TZkCamDoneEvent OnEndMove;
    TNotifyEvent OnOwnerCameraSearch;
    TZkCamPaintEvent OnPaint;
    TZkViewerOwnerDrawEvent OnOwnerDraw;
    TZkFullScreenEvent OnFullScreen;
    // Hooks of the multi-viewer.
    TZkMultiCamPaintEvent OnMultiPaint;
    TNotifyEvent OnMultiBeginVideoStream;
    TNotifyEvent OnNewVideoFrame;
    TNotifyEvent OnClearLastFrame;
    TNotifyEvent OnButtonAbortClick;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    void Paint() override;
    // The background counts as erased and nothing is erased (the paint covers the whole
    // window); a hidden multi-viewer view or a locked one reports it as not erased.
    bool EraseBackground(TCanvas& ACanvas) override;
    void Resize() override;
    void ParentColorChanged() override;
    void ChangeScale(int32_t M, int32_t D) override;
    void DestroyWnd() override;

private:
    // The state Paint works from: its own copy of the last frame, taken under the lock.
    struct TPaintState {
        bool HasImage = false;
        bool NewImage = false;  // an accepted frame waited for this paint
        int32_t Width = 0;
        int32_t Height = 0;
    };

    bool DoOwnerDraw(bool FullRedraw);
    void DrawControl();
    // Copies the last frame into the paint copy when it changed since the last copy.
    TPaintState RefreshPaintCopy();
    bool TryRenderMode(TZkMRenderMode Mode);
    TZkCamViewPainter* CurrentPainter() const;
    void ApplyOptimalVideoResolution();
    void HandleRepaintFrame(TMessage& Message);
    // Keeps the geometry the intake needs; main thread, under the lock.
    void UpdateIntakeGeometry();
    // The repaint of a message cannot happen now: let the next frame replace this one.
    void ReleaseFrameLatch();
    bool CanPaintNow(bool WholeControl) const;

    // ---- set at creation, fixed afterwards ----
    std::unique_ptr<TCriticalSection> FLastFrameSection;  // guards the intake state below
    std::unique_ptr<TTimer> FTimerWaitForVideoFrame;
    std::unique_ptr<TTimer> FTimerWaitForVideoFrameForAnimation;
    std::unique_ptr<TTimer> FTimerWaitAnimation;
    std::unique_ptr<TTimer> FTimerFullScreenIcon;
    bool FMessagesRegistered = false;

    // ---- the intake state, under FLastFrameSection ----
    std::unique_ptr<TZkMBitmap> FLastFrame;
    bool HasImage = false;
    int32_t OldImageWidth = 0;
    int32_t OldImageHeight = 0;
    int32_t imgCount = 0;
    uint64_t FFrameGeneration = 0;  // changes with every change of FLastFrame
    TRect FIntakeClientArea{0, 0, 0, 0};
    TZkCamViewMode FIntakeViewMode = vvmAspect;
    std::unique_ptr<TZkCamViewPainterData> FPainterData;
    bool FPainterWantsAnySize = true;

    // ---- read by the intake on the delivering thread, written on the main thread ----
    std::atomic<TZkVideoSource*> FVideoSource{nullptr};
    std::atomic<int32_t> isViewerImage{0};
    std::atomic<int32_t> FLockCounter{0};
    std::atomic<bool> FDestroyingView{false};
    std::atomic<bool> FHasParent{false};
    std::atomic<bool> FCameraSearchPanelVisible{false};
    std::atomic<bool> FAllowEmptyGUID{true};
    std::atomic<uint16_t> FIndexFrom{0};
    std::atomic<bool> FFullScreen{false};
    std::atomic<bool> NewFrame{false};
    std::atomic<bool> FIsMultiView{false};
    std::string FGUIDFrom;  // under FLastFrameSection

    // ---- main thread only ----
    uint64_t FPaintGeneration = ~uint64_t{0};
    TBitmap FPaintFrame;  // Paint's own copy of the last frame, 32-bit
    bool FPaintHasNewImage = false;
    TZkMFrameScaleQuality FFrameScaleQuality = zkmfscNormal;
    bool FRememberLastFrame = true;
    TZkCamViewMode FViewMode = vvmAspect;
    TZkMRenderMode FRenderMode = zkmrmSoftware;
    TZkMRenderMode FCurRenderMode = zkmrmSoftware;
    bool FUseOptimalVideoResolution = false;
    TZkCamMoveMode FCamMoveMode = vcmmDrag;
    std::string FTitle;
    TZkCameraCaptionParts FCaptionParts{zkccpAddress, zkccpAlias};
    bool FShowCaption = true;
    int32_t FCaptionHeight = 20;
    TFont FCaptionFont;
    TColor FCaptionColor = kDefaultCaptionColor;
    bool FShowFrameRect = true;
    TColor FFocusLineColor = kDefaultFocusLineColor;
    TColor FHoverLineColor = kDefaultHoverLineColor;
    bool FShowCameraSearch = true;
    TColor FSearchPanelColor = clNone;
    TColor FSearchPanelTextColor = clNone;
    TZkMIconStyle FIconStyle = zkisClassic;
    TZkMLanguage FLanguage = zkmlEnglish;
    int32_t FWaitAnimationDelay = 3000;
    bool FAllowFullScreen = false;
    bool FIsInFocus = false;
    bool isCanFocus = true;
    bool isWaitVideoFrame = false;
    bool FIsVideoStreamPlaying = false;
    bool FIsWaitAnimationPlaying = false;
    bool FFullScreenButtonVisible = false;
    std::string txtCameraSearch;
    TRect FAbortButtonRect{0, 0, 0, 0};
    TPoint MouseDownPos{-1, -1};
    TObject* FormSingleView = nullptr;  // the full-screen form while one is open
    TZkCamView* FFullScreenView = nullptr;
    std::unique_ptr<TZkCustomCameraAnimationCounter> FAniWaitCounter;
    TZkFPS F_FPS;
};

}  // namespace orbusta
