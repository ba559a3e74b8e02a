// The control interface of Axis cameras (the root.* parameter tree, users in groups, Digest).
// A class of class-level operations, called through the control facade (and by
// detection); no state, any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ipcam/control/MZkIPCamAPI.h"

namespace orbusta {

class TZkCamReply;

// GetCameraParameters, GetImageSettings and GetUsers share one signature, which lets GetGetFunc
// hand them out as plain function pointers; changing the parameters of one of them breaks that.
class TZkAxisAPI : public TZkVendorAPIBase {
public:
    static std::string ParamScript(TZkCamera* Camera);
    static std::string URL(TZkCamera* Camera, const std::string& Script, const std::string& Params);
    // Parsers of the full parameter list (the preparation runs them on one reply).
    static void ParseCameraParameters(TZkCamReply& Reply, TZkCamReadResult& Into);
    // The reply is taken by non-const reference because a parser can also mark it as failed, not
    // just read from it.
    static void ParseNetwork(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseDateTime(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseMailService(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseFtpService(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParsePTZSettings(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseUsers(TZkCamReply& Reply, TZkCamReadResult& Into);
    static bool GetCameraParameters(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetImageSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetUsers(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool AddUser(TZkCamera* Camera, int32_t Index);
    static bool DeleteUser(TZkCamera* Camera, int32_t Index);
    static bool ModifyUser(TZkCamera* Camera, int32_t Index);
    // Takes as a value the operation that AddUser, DeleteUser and ModifyUser express by name. The
    // four functions identify the user by index, so the index must be valid at the moment of the
    // call.
    static bool ChangeUsers(TZkCamera* Camera, TZkCollectionItemOperation Operation, int32_t Index);

    // ---- the facade's operations
    static TZkCamProperties GetAvailableProperties(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamMethods GetAvailableMethods(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamAPIGetFunction GetGetFunc(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static bool CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string& Param, std::string& Result);
    static std::string SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value);
    static std::string GetMJpegURL(TZkCamera* Camera);
    static std::string GetH264URL(TZkCamera* Camera);
    // The limits come back through references and the bool says whether they mean anything; a
    // caller must test it before using them.
    static bool GetColorControlPropertyRange(TZkCamera* Camera, TZkColorControlProperty Property, int32_t& Min,
                                             int32_t& Max, int32_t& Default, int32_t& Step);
    // There is no return value, so the outcome has to be read from the two strings.
    static void GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2);
    static std::string GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction);
};

}  // namespace orbusta
