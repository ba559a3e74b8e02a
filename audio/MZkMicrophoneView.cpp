/*
 * Draws a sound level as a bar whose length is the level's distance from silence. Supplier threads
 * leave the newest level and its arrival time in atomics and post a message when the level has
 * changed; the handler registered in the constructor then repaints the control. Draw takes the
 * bar's length from LevelPix and paints it in the chosen style, and DrawAudioViewerImg sends the
 * same drawing to a bitmap. Level 0 stands for no data, which is different from 128, the level of
 * silence.
 */
#include "audio/MZkMicrophoneView.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "foundation/base/MZkMessages.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkBitmap.h"

namespace orbusta {

namespace {

// Histogram blocks: 5 pixels of bar, then a 2-pixel gap.
constexpr int32_t kBlockStep = 7;
constexpr int32_t kBlockSize = 5;
// The level of silence and the steps from it to full scale.
constexpr int32_t kSilence = 128;
constexpr int32_t kLevelSteps = 128;

// Class-library colour from its three components (red in the low byte).
constexpr TColor ColorOf(int32_t Red, int32_t Green, int32_t Blue) {
    return static_cast<TColor>((Red & 0xFF) | (Green & 0xFF) << 8 | (Blue & 0xFF) << 16);
}

// round(A / B) for B > 0, halves to the even neighbour.
int32_t RoundDiv(int64_t A, int64_t B) { return static_cast<int32_t>(std::nearbyint(double(A) / double(B))); }

}  // namespace

TZkMicrophoneView::TZkMicrophoneView(TComponent* AOwner) : TZkAudioViewer(AOwner) {
    LockUpdates();
    SetBounds(Left(), Top(), 10, 200);
    SetColor(clWindow);
    // No handler is registered at design time, so PostRepaint returns early there and
    // FMessagesRegistered stays false, which also skips the unregistering.
    if (!Designing() && ZkMessages != nullptr)
        FMessagesRegistered = ZkMessages->RegisterMessageHandler2(this, ZK_MSG_AUDIO_VIEWER_PAINT,
                                                                  [this](TMessage&) { RepaintControl(); });
    UnlockUpdates(false);
}

TZkMicrophoneView::~TZkMicrophoneView() {
    // The suppliers go first: they call this class's intake on their threads.
    LockUpdates();
    ClearSuppliers();
    // Comes after the suppliers are gone because the registered handler captures this; the update
    // lock taken above keeps a late level from posting another message.
    if (FMessagesRegistered && ZkMessages != nullptr) ZkMessages->UnRegister2(this);
}

void TZkMicrophoneView::GetViewerAudio(TObject* /*Sender*/, uint16_t Level) {
    FTimeOfLastData.store(ZkMGetTickCount(), std::memory_order_relaxed);
    // The exchange stores the new level and answers the old one in one step, so a steady level
    // posts nothing. The time above is stored regardless, so unchanged sound still counts as fresh
    // data.
    if (FLevel.exchange(Level, std::memory_order_relaxed) != Level) PostRepaint();
}

void TZkMicrophoneView::PostRepaint() {
    if (IsUpdateLocked() || !FMessagesRegistered || ZkMessages == nullptr) return;
    ZkMessages->PostMessage2(this, ZK_MSG_AUDIO_VIEWER_PAINT, 0, 0);
}

void TZkMicrophoneView::SetOrientation(TZkMicrophoneOrientation Value) {
    if (Value == Orientation()) return;
    TZkAudioViewer::SetOrientation(Value);
    RepaintControl();
}

void TZkMicrophoneView::SetStyle(TZkMicrophoneStyle Value) {
    if (Value == FStyle) return;
    FStyle = Value;
    RepaintControl();
}

int32_t TZkMicrophoneView::LevelPix() const {
    const int32_t level = GetLevel();
    if (level == 0) return 0;
    const int32_t size = Orientation() == zkmpoVertical ? Height() : Width();
    if (Designing()) return size;
    // A level beyond full scale is drawn as full scale.
    const int64_t distance = std::min(std::abs(level - kSilence), kLevelSteps);
    // With a height of 200, level 192 lies 64 steps from silence and gives 64 * 200 / 128 = 100
    // pixels.
    return static_cast<int32_t>(distance * size / kLevelSteps);
}

bool TZkMicrophoneView::CustomDraw(TCanvas& /*ACanvas*/) {
    if (!OnPaint) return false;
    OnPaint(this, GetLevel());
    return true;
}

void TZkMicrophoneView::Draw(TCanvas& ACanvas, int32_t OffX, int32_t OffY) {
    const int32_t w = Width();
    const int32_t h = Height();
    TCanvasLock lock(ACanvas);
    // Owner-draw leaves the background untouched; the other styles erase the old bar here, before
    // the level 0 exit, so a view without data shows only its colour.
    if (FStyle != zkmpsOwnerDraw) {
        ACanvas.Brush().SetStyle(bsSolid);
        ACanvas.Brush().SetColor(Color());
        ACanvas.FillRect(Rect(OffX, OffY, OffX + w, OffY + h));
    }
    if (GetLevel() == 0) return;
    const bool vertical = Orientation() == zkmpoVertical;
    const int32_t size = vertical ? h : w;
    const int32_t len = LevelPix();
    switch (FStyle) {
        case zkmpsSimple:
            ACanvas.Brush().SetColor(clRed);
            ACanvas.FillRect(vertical ? Rect(OffX, OffY + h - len, OffX + w, OffY + h)
                                      : Rect(OffX, OffY, OffX + len, OffY + h));
            break;
        case zkmpsHistogram: {
            const int32_t total = (size + kBlockStep - 1) / kBlockStep;
            // Rounded up, so one pixel of length already draws a whole block, while a length of 0
            // draws none.
            const int32_t drawn = (len + kBlockStep - 1) / kBlockStep;
            const int32_t step = 255 / std::max(total, 1);
            for (int32_t i = 0; i < drawn; ++i) {
                // The colour depends on the block's place in the full view, not in the current
                // bar. For 200 pixels there are 29 blocks and a step of 255 / 29 = 8, so red
                // climbs from 0 to 224 and blue falls from 255 to 31.
                ACanvas.Brush().SetColor(ColorOf(step * i, 192, 255 - step * i));
                if (vertical) {
                    const int32_t y = OffY + h - (i + 1) * kBlockStep;
                    ACanvas.FillRect(Rect(OffX, y, OffX + w, y + kBlockSize));
                } else {
                    const int32_t x = OffX + i * kBlockStep;
                    ACanvas.FillRect(Rect(x, OffY, x + kBlockSize, OffY + h - 1));
                }
            }
            break;
        }
        case zkmpsGradient:
            // Line p is the p-th pixel from the bar's start, so the wedge is exactly the bar's
            // length in either orientation and silence draws nothing.
            ACanvas.Pen().SetStyle(psSolid);
            ACanvas.Pen().SetWidth(1);
            for (int32_t p = 1; p <= len; ++p) {
                ACanvas.Pen().SetColor(ColorOf(RoundDiv(int64_t(p) * 255, std::max(size, 1)), 0, 0));
                if (vertical) {
                    ACanvas.MoveTo(OffX, OffY + h - p);
                    ACanvas.LineTo(OffX + std::max(RoundDiv(int64_t(w) * p, std::max(h, 1)), 2), OffY + h - p);
                } else {
                    const int32_t x = OffX + p - 1;
                    ACanvas.MoveTo(x, OffY + h - 1);
                    ACanvas.LineTo(x, OffY + std::min(h - RoundDiv(int64_t(h) * p, std::max(w, 1)), h - 2));
                }
            }
            break;
        case zkmpsOwnerDraw: break;
    }
}

void TZkMicrophoneView::DrawAudioViewerImg(TZkMBitmap& Bitmap) {
    Bitmap.SetSize(Width(), Height());
    TBitmap* view = Bitmap.GetBitmap();
    if (view == nullptr) return;
    Draw(view->Canvas(), 0, 0);
    Bitmap.UpdateData();
}

}  // namespace orbusta
