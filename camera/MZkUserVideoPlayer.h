// The application-fed player: a pacing worker whose frames the application draws itself in the
// camera's OnNewImage event, then hands to the camera's delivery. Owned by the camera; the
// event, the image settings and the delivery run on the worker thread, control on the main one.
#pragma once

#include <cstdint>
#include <string>

#include "camera/MZkCustomBase.h"

namespace orbusta {

class TZkUserVideoPlayer : public TZkCustomBase {
public:
    // The worker's name and its one device.
    static constexpr const char* kAlias = "User player";
    static constexpr const char* kDeviceName = "User mode";

    TZkUserVideoPlayer(bool CreateSuspended, const std::string& Alias, TZkCamera* Camera);
    ~TZkUserVideoPlayer() override;

    // When it differs: stores it and sizes the frames from it (0 x 0 for zkDefault, which leaves
    // the size to the application's OnNewImage).
    void SetVideoResolution(TZkVideoResolution Value) override;

    int32_t GetVideoDeviceCount() override { return 1; }
    std::string GetVideoDeviceList(int32_t /*Index*/) override { return kDeviceName; }
    void SetVideoDeviceIndex(int32_t /*Index*/) override { FVideoDeviceIndex = 0; }
    void SetVideoDevice(int32_t Index) override { SetVideoDeviceIndex(Index); }
    void CreateVideoDeviceList() override;
    void FillVideoDeviceList(TStringList& Strings) override;

    // The camera's image settings use the scale of IP cameras: brightness 0..255 with 96 as the
    // neutral value, contrast 0..6 with 4 as the neutral value. The brightness/contrast table is
    // neutral at 128 for both; these map one scale onto the other piecewise linearly, so that the
    // neutral values meet, 0 stays 0 (black, respectively flat grey) and the top of the camera's
    // scale reaches the table's top (white, respectively a hard threshold). Values outside the
    // scale are held at its ends.
    static int32_t TableBrightness(int32_t Brightness);
    static int32_t TableContrast(int32_t Contrast);

protected:
    // Sizes the frame, lets the application draw it, applies brightness and contrast when they
    // are not neutral and hands the frame to the camera. Worker thread.
    void NextFrame() override;
};

}  // namespace orbusta
