// The control interface of D-Link cameras (key=value replies, credentials in the URL).
// A class of class-level operations, called through the control facade (and by
// detection); no state, any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ipcam/control/MZkIPCamAPI.h"

namespace orbusta {

class TZkCamReply;

class TZkDLinkAPI : public TZkVendorAPIBase {
public:
    // The model named by a device page ("<product>" .. "</product>") or by a parameter list
    // ("system.modelname="); "" when neither names one.
    static std::string GetModelName(const std::string& Text);
    // The model group (1 .. 6) of a model name, 0 for none.
    static int32_t GetModelIndex(const std::string& Name);
    // The snapshot and MJPEG paths of a group ("" for group 0).
    static std::string SnapshotPath(int32_t Group);
    static std::string MJpegPath(int32_t Group);
    static std::string GetSnapshopCommand(TZkCamera* Camera);
    static void ParseCameraParameters(TZkCamReply& Reply, TZkCamReadResult& Into);
    static bool GetCameraParameters(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);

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
