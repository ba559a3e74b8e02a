// The control interface of Mobotix cameras (brightness and moves, Digest).
// A class of class-level operations, called through the control facade (and by
// detection); no state, any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ipcam/control/MZkIPCamAPI.h"

namespace orbusta {

class TZkCamReply;

class TZkMobotixAPI : public TZkVendorAPIBase {
public:
    // The brightness of a "brightness=" reply; false when the reply holds none.
    static bool ParseBrightness(const std::string& Reply, int32_t& Brightness);
    static bool GetImageSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    // The MJPEG path without parameters (detection probes it).
    static std::string DoGetMJpegURL(TZkCamera* Camera);

    // ---- the facade's operations
    static TZkCamProperties GetAvailableProperties(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamMethods GetAvailableMethods(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamAPIGetFunction GetGetFunc(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static bool CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string& Param, std::string& Result);
    static std::string SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value);
    static std::string GetMJpegURL(TZkCamera* Camera);
    static std::string GetH264URL(TZkCamera* Camera);
    static bool GetColorControlPropertyRange(TZkCamera* Camera, TZkColorControlProperty Property, int32_t& Min,
                                             int32_t& Max, int32_t& Default, int32_t& Step);
    static void GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2);
    static std::string GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction);
};

}  // namespace orbusta
