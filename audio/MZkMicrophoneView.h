// TZkMicrophoneView: the sound level meter, a vertical or horizontal bar in one of four styles.
// Suppliers hand levels in on their own threads; the view stores the level and posts itself a
// repaint, and all painting runs on the main thread. Owned like any control.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "audio/MZkAudioViewer.h"

namespace orbusta {

class TZkMBitmap;

// The owner-drawn meter's paint: (Sender, Level).
using TZkMicrophonePaintEvent = std::function<void(TObject* Sender, int32_t Level)>;

// The view's repaint message, posted to itself through the process-wide message system.
inline constexpr uint32_t ZK_MSG_AUDIO_VIEWER_PAINT = 1024;

class TZkMicrophoneView : public TZkAudioViewer {
public:
    // 10 x 200, window colour, level 0, histogram style.
    explicit TZkMicrophoneView(TComponent* AOwner = nullptr);
    ~TZkMicrophoneView() override;

    void GetViewerAudio(TObject* Sender, uint16_t Level) override;
    int32_t GetLevel() const override { return FLevel.load(std::memory_order_relaxed); }
    void SetLevel(int32_t Level) override { FLevel.store(Level, std::memory_order_relaxed); }
    int32_t Level() const { return GetLevel(); }
    int64_t GetTimeOfLastData() const override { return FTimeOfLastData.load(std::memory_order_relaxed); }

    void SetOrientation(TZkMicrophoneOrientation Value) override;
    TZkMicrophoneStyle Style() const { return FStyle; }
    void SetStyle(TZkMicrophoneStyle Value);

    // The bar's length in pixels for the level shown and the view's current size: the
    // level's distance from silence over the 128 steps to full scale, of the height (vertical)
    // or width (horizontal). Level 0 (no data) has none.
    int32_t LevelPix() const;

    void Draw(TCanvas& ACanvas, int32_t OffX, int32_t OffY) override;
    // Sizes Bitmap to the view and draws the view into it, for a multi-viewer or a painter.
    void DrawAudioViewerImg(TZkMBitmap& Bitmap);

    // Draws the meter instead of the view (owner-draw), on the main thread.
    TZkMicrophonePaintEvent OnPaint;
    // Kept for forms that assign it; the view does not fire it.
    TNotifyEvent OnPainting;

protected:
    bool CustomDraw(TCanvas& ACanvas) override;

private:
    // Posts the repaint message, unless locked or being destroyed.
    void PostRepaint();

    // Written by the suppliers' threads, read by the painting main thread.
    std::atomic<int64_t> FTimeOfLastData{0};
    std::atomic<int32_t> FLevel{0};
    TZkMicrophoneStyle FStyle = zkmpsHistogram;
    bool FMessagesRegistered = false;
};

}  // namespace orbusta
