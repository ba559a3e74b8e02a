// The painter interface: one shared painter object per hardware render mode, and the
// per-view rendering state it creates. A view owns its painter data; painters are owned by
// the unit that implements them (created at start-up, freed at shutdown) and never by
// views. Painters and their data are used on the main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Types.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/Controls.h"

namespace orbusta {

class TZkCamView;

// Rendering state of one view (or of a multi-viewer's own window).
class TZkCamViewPainterData : public TObject {
public:
    // True when frames of any size can be drawn; false makes the view scale each frame at
    // intake to power-of-two sizes.
    virtual bool SupportsAnyBitmapSize() = 0;
    // Prepares the state for the view's window; false makes the view draw in software.
    virtual bool Init(TComponent* OwnerView, HDC DC, TZkMFrameScaleQuality Quality) = 0;
    // Takes the shared properties of the multi-viewer's data, for a view drawn inside it.
    virtual void UpdateWithMultiViewData(TZkCamViewPainterData* /*MultiViewData*/) {}
    // The view's frame scale quality changed.
    virtual void ChangeQuality(TZkMFrameScaleQuality /*Quality*/) {}
    // The view's client area changed size.
    virtual void DoOnControlResize(int32_t /*Width*/, int32_t /*Height*/, HDC /*DC*/, TColor /*BGColor*/) {}
};

// Drawing operations shared by every view of one render mode; no state of its own.
// Coordinates are client pixels of the window being painted. "View" is the viewer or the
// multi-viewer item being drawn; "Data" is the painter data of the window.
class TZkCamViewPainter : public TObject {
public:
    // True when the painter draws the whole window itself (the view then calls Draw);
    // false when it only draws the video frame into a canvas (DrawVideoFrame).
    virtual bool IsFullWindowPainter() = 0;
    // New data for a view; InMultiView is true for views drawn inside a multi-viewer.
    virtual std::unique_ptr<TZkCamViewPainterData> CreateData(bool InMultiView) = 0;
    // New data for the multi-viewer's own window.
    virtual std::unique_ptr<TZkCamViewPainterData> CreateDataMultiView() = 0;

    // The view's content (frame or no-video text and the overlays) with its client area
    // shifted by (X, Y).
    virtual void DrawTo(int32_t /*X*/, int32_t /*Y*/, const TRect& /*R*/, TObject* /*View*/,
                        TZkCamViewPainterData* /*Data*/) {}
    // An audio level view at (X, Y).
    virtual void DrawAudioTo(int32_t /*X*/, int32_t /*Y*/, const TRect& /*R*/, TObject* /*AudioView*/,
                             TZkCamViewPainterData* /*Data*/) {}
    // The view's shifted client area filled with BGColor (unless clNone), then DrawTo.
    virtual void DrawWithBG(int32_t /*X*/, int32_t /*Y*/, const TRect& /*R*/, TColor /*BGColor*/, TObject* /*View*/,
                            TZkCamViewPainterData* /*Data*/) {}
    // A whole viewer window (full-window painters).
    virtual void Draw(TZkCamView* /*View*/, TZkCamViewPainterData* /*Data*/) {}
    // Makes the data's state current for the window before a paint.
    virtual void InitializeDrawing(TZkCamViewPainterData* /*Data*/, HDC /*DC*/, int32_t /*Width*/, int32_t /*Height*/,
                                   TColor /*BGColor*/) {}
    // Clears the window to the colour.
    virtual void StartDrawingControl(TColor /*BGColor*/, TZkCamViewPainterData* /*Data*/) {}
    // Completes the paint.
    virtual void FinalizeDrawing(TZkCamViewPainterData* /*Data*/, HDC /*DC*/, int32_t /*Width*/, int32_t /*Height*/) {}
    // A filled circle inscribed in the rectangle's width.
    virtual void DrawCircle(TZkCamViewPainterData* /*Data*/, TColor /*Color*/, const TRect& /*R*/) {}
    // The full-screen button's icon.
    virtual void DrawFullScreenButton(TZkCamViewPainterData* /*Data*/, const TRect& /*R*/, TColor /*Color*/,
                                      int32_t /*Thickness*/, int32_t /*Space*/, bool /*IsFullScreenViewer*/) {}
    // The view's last frame into the frame rectangle (painters that are not full-window).
    virtual void DrawVideoFrame(HDC /*DC*/, const TRect& /*FrameRect*/, TZkCamView* /*View*/,
                                TZkCamViewPainterData* /*Data*/) {}
};

// The painter slots of the hardware render modes. The OpenGL painter's unit fills its slot
// at start-up and empties it at shutdown; the Skia slot stays empty. Main thread only.
extern TZkCamViewPainter* ZkCamViewPainterOpenGL;
extern TZkCamViewPainter* ZkCamViewPainterSkia;

// The painter of a render mode: the slot's object for OpenGL and Skia, none otherwise.
TZkCamViewPainter* GetCamViewPainterFor(TZkMRenderMode Mode);

}  // namespace orbusta
