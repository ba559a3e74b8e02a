// The camera control facade: the one entry point through which the camera reaches the HTTP
// interface of its maker. It picks the vendor interface from the camera's detected makers and
// Foscam generation, forwards each operation to it, and filters what the camera offers by the
// access level of the camera's user. No state; every operation runs on its caller's thread and
// reads the camera's settings through their thread-safe getters. The unit installs the facade
// and the request runner as the camera's control layer at load time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "camera/MZkCamControl.h"
#include "camera/MZkCameraParameters.h"
#include "foundation/base/MZkType.h"

namespace orbusta {

class TZkCamera;

enum TZkIPCamAPIType : uint8_t {
    zkcatFoscam_ver1,
    zkcatFoscam_ver1_2,
    zkcatPanasonic,
    zkcatDLink,
    zkcatAxis,
    zkcatTrendnet,
    zkcatMobotix
};

// Reads one group from the camera into Into (a copy of the camera's values): lowers Flag,
// sends the group's request(s) and parses the reply. True when a usable reply came and parsed;
// false with Into.Error naming the request and key otherwise. Any thread.
using TZkCamAPIGetFunction = bool (*)(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
// The Index-th URL (from 0) that writes a group to the camera; "" when there is no more.
using TZkCamAPIURLFunction = std::string (*)(TZkCamera* Camera, int32_t Index);
// Stores one parsed reply into Into; false with Into.Error set when the reply is unusable.
using TZkCamAPIParseProcedure = bool (*)(TZkCamera* Camera, const std::string& Reply, TZkCamReadResult& Into);

class TZkIPCameraAPI {
public:
    // False when the camera is missing, not an IP camera, has its commands locked or has no
    // maker with a control interface (tested in the order Foscam, Panasonic, D-Link, Axis,
    // Trendnet, Mobotix).
    static bool GetAPIType(TZkCamera* Camera, TZkIPCamAPIType& Type);

    static TZkCamProperties GetAvailableProperties(TZkCamera* Camera, TZkCamPropertyGroup Group);
    // Group zkcpNone always holds video stream and snapshot.
    static TZkCamMethods GetAvailableMethods(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamProperties GetAccessibleProperties(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamMethods GetAccessibleMethods(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamAPIGetFunction GetGetFunc(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamAPIURLFunction GetSetURLFunc(TZkCamera* Camera, TZkCamPropertyGroup Group);
    // Reads a group (zkcpAll: every group the vendor reads) into a copy and, when that worked,
    // stores it into the camera on the main thread. A failure goes to the camera's OnError and
    // the log, and changes nothing.
    static bool GetFromCamera(TZkCamera* Camera, TZkCamPropertyGroup Group);
    // GetFromCamera with a given read function (Group names what it reads and what is stored).
    static bool GetFromCameraWith(TZkCamera* Camera, TZkCamPropertyGroup Group, TZkCamAPIGetFunction Read);
    // The read alone, into Into (which the caller made with CopyFrom on the main thread).
    static bool ReadFromCamera(TZkCamera* Camera, TZkCamPropertyGroup Group, TZkCamReadResult& Into);
    static std::string SetToCameraURL(TZkCamera* Camera, TZkCamPropertyGroup Group, int32_t Index);
    // Result is emptied first.
    static bool CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string& Param, std::string& Result);
    static std::string SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value);
    static std::string GetMJpegURL(TZkCamera* Camera);
    static std::string GetH264URL(TZkCamera* Camera);
    // Min, Max and Default are zeroed first.
    static bool GetColorControlPropertyRange(TZkCamera* Camera, TZkColorControlProperty Property, int32_t& Min,
                                             int32_t& Max, int32_t& Default, int32_t& Step);
    static void GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2);
    static std::string GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction);
    // The eight directional moves on Panasonic, Axis and Mobotix move a step per request.
    static bool NeedsMoveTimer(TZkCamera* Camera, TZkCamMovementEx Direction);
    static bool ChangeUsers(TZkCamera* Camera, TZkCollectionItemOperation Operation, int32_t Index);

    // The access filters on their own (the camera's level decides), for a given answer.
    static TZkCamProperties FilterProperties(TZkUserAccess Access, TZkCamPropertyGroup Group,
                                             TZkCamProperties Available);
    static TZkCamMethods FilterMethods(TZkUserAccess Access, TZkCamMethods Available);
};

// What a vendor interface answers for an operation it does not declare itself: nothing. Each
// vendor class derives from it and declares (hiding these) the operations its maker offers.
class TZkVendorAPIBase {
public:
    static TZkCamProperties GetAvailableProperties(TZkCamera*, TZkCamPropertyGroup) { return {}; }
    static TZkCamMethods GetAvailableMethods(TZkCamera*, TZkCamPropertyGroup) { return {}; }
    static TZkCamAPIGetFunction GetGetFunc(TZkCamera*, TZkCamPropertyGroup) { return nullptr; }
    static TZkCamAPIURLFunction GetSetURLFunc(TZkCamera*, TZkCamPropertyGroup) { return nullptr; }
    static bool CallMethod(TZkCamera*, TZkCamMethod, const std::string&, std::string&) { return false; }
    static std::string SetPropURL(TZkCamera*, TZkCamProperty, const std::string&) { return {}; }
    static std::string GetMJpegURL(TZkCamera*) { return {}; }
    static std::string GetH264URL(TZkCamera*) { return {}; }
    static bool GetColorControlPropertyRange(TZkCamera*, TZkColorControlProperty, int32_t&, int32_t&, int32_t&,
                                             int32_t&) {
        return false;
    }
    static void GetMoveURLs(TZkCamera*, TZkCamMovementEx, std::string& URL, std::string& URL2) {
        URL.clear();
        URL2.clear();
    }
    static std::string GetStopURL(TZkCamera*, TZkCamMovementEx) { return {}; }
    static bool ChangeUsers(TZkCamera*, TZkCollectionItemOperation, int32_t) { return false; }
};

// The Trendnet interface: known by its RTSP stream only.
class TZkTrendnetAPI {
public:
    // "rtsp://" [user ":" password "@"] host [":" RTSPPort] "/Streaming/Channels/" channel; the
    // credentials percent-encoded as one component each.
    static std::string GetH264URL(TZkCamera* Camera);
};

// The control layer the camera calls (the facade and the request runner); installed at load.
IZkIPCamControl& ZkIPCamControlLayer();

}  // namespace orbusta
