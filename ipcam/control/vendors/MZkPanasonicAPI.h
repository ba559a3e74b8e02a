// The control interface of Panasonic cameras (name:value replies, credentials in the URL).
// A class of class-level operations, called through the control facade (and by
// detection); no state, any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ipcam/control/MZkIPCamAPI.h"

namespace orbusta {

class TZkCamReply;

class TZkPanasonicAPI : public TZkVendorAPIBase {
public:
    // "1" for an administrator, else "0": the Kind of the brightness and focus requests.
    static std::string Kind(TZkCamera* Camera);
    // The brightness the camera sends as "Data:" (its codes 5, 4, 6 read back as 0, 1, 2).
    static void ParseImageSettings(const std::string& Reply, TZkCamReadResult& Into, std::string& Error);
    static bool GetImageSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool Reboot(TZkCamera* Camera);
    static std::string DoGetMoveURL(TZkCamera* Camera, const std::string& Direction);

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
