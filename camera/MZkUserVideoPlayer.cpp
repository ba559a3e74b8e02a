/*
 * Turns pictures drawn by the application into camera frames. A resolution set from outside is
 * split into a width and a height, which each tick reads to size the shared Frame before the
 * OnNewImage handler draws on it. The image settings are then mapped onto the 0..256 table and
 * applied to the drawn pixels, and the frame goes to the camera.
 */
#include "camera/MZkUserVideoPlayer.h"

#include <algorithm>

#include "camera/MZkCamera.h"
#include "foundation/base/MZkFormatInfo.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkGraphicFuncs.h"

namespace orbusta {

namespace {

// The ends of the camera's image-setting scale and the brightness/contrast table's values.
constexpr int32_t kBrightnessTop = 255;
constexpr int32_t kContrastTop = 6;
constexpr int32_t kTableNeutral = 128;
// The table's top: brightness 256 lifts every channel by 255; contrast 256 is a hard threshold.
constexpr int32_t kTableTop = 256;

// Maps Value on 0..Top (neutral Neutral) onto 0..kTableTop (neutral kTableNeutral).
int32_t MapScale(int32_t Value, int32_t Neutral, int32_t Top) {
    // Neutral must be above 0, as it divides. With neutral 96 a value of 48 gives 48 * 128 / 96 =
    // 64; with neutral 4 and top 6 a value of 5 gives 128 + 1 * 128 / 2 = 192.
    const int64_t v = std::clamp<int64_t>(Value, 0, Top);
    if (v <= Neutral) return static_cast<int32_t>(v * kTableNeutral / Neutral);
    return static_cast<int32_t>(kTableNeutral + (v - Neutral) * (kTableTop - kTableNeutral) / (Top - Neutral));
}

}  // namespace

TZkUserVideoPlayer::TZkUserVideoPlayer(bool CreateSuspended, const std::string& Alias, TZkCamera* Camera)
    : TZkCustomBase(CreateSuspended, Alias, Camera) {
    FAlias = kAlias;
}

// Ends the loop while the object is still whole: after this body a virtual NextFrame call no
// longer reaches this class.
TZkUserVideoPlayer::~TZkUserVideoPlayer() { EndLoop(); }

int32_t TZkUserVideoPlayer::TableBrightness(int32_t Brightness) {
    return MapScale(Brightness, kNeutralBrightness, kBrightnessTop);
}

int32_t TZkUserVideoPlayer::TableContrast(int32_t Contrast) {
    return MapScale(Contrast, kNeutralContrast, kContrastTop);
}

void TZkUserVideoPlayer::SetVideoResolution(TZkVideoResolution Value) {
    if (Value == FVideoResolution) return;
    FVideoResolution = Value;
    int32_t w = 0, h = 0;
    GetSizeFromResolution(Value, w, h);
    FResWidth.store(w);
    FResHeight.store(h);
}

void TZkUserVideoPlayer::CreateVideoDeviceList() {
    auto list = std::make_unique<TStringList>();
    for (int32_t i = 0; i < GetVideoDeviceCount(); ++i) list->Add(GetVideoDeviceList(i));
    FVideoDeviceList = std::move(list);
}

void TZkUserVideoPlayer::FillVideoDeviceList(TStringList& Strings) {
    Strings.Clear();
    // Before CreateVideoDeviceList has run, Strings comes back empty.
    if (!FVideoDeviceList) return;
    for (int i = 0; i < FVideoDeviceList->Count(); ++i) Strings.Add(FVideoDeviceList->Strings(i));
}

void TZkUserVideoPlayer::NextFrame() {
    // A Stop in progress pauses the loop itself; this tick only steps aside.
    if (FAborting.load()) return;
    TZkCamera* camera = ZkCamera;
    if (camera == nullptr || !camera->OnNewImage) return;
    Frame->SetSize(FResWidth.load(), FResHeight.load());
    camera->OnNewImage(camera, Frame.get());
    // Read after the event, so settings changed inside OnNewImage already apply to this frame.
    const int32_t brightness = FBrightness.load();
    const int32_t contrast = FContrast.load();
    if (brightness != kNeutralBrightness || contrast != kNeutralContrast)
        BrightnessContrast(*Frame, TableBrightness(brightness), TableContrast(contrast));
    camera->CamDrawImage(Frame.get(), 0);
    CallDebugDataRead(Frame->GetSize(), kAlias);
}

}  // namespace orbusta
