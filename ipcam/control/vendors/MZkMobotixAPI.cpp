/*
 * Turns the generic camera operations into request URLs and reads one setting, the brightness,
 * back from a plain-text reply. A read goes from GetGetFunc to GetImageSettings, which fetches the
 * reply and lets ParseBrightness take the number out of it. Writes, moves and stops do no traffic
 * themselves: they return a URL, and an empty one stands for an operation that this interface does
 * not offer. Nothing is kept between calls.
 */
#include "ipcam/control/vendors/MZkMobotixAPI.h"

#include "camera/MZkCamera.h"
#include "camera/MZkCameraParameters.h"
#include "ipcam/control/MZkCamReply.h"
#include "ipcam/control/vendors/MZkVendorCommon.h"

namespace orbusta {

namespace {

using TApi = TZkMobotixAPI;

std::string Click(TZkCamera* Camera, const std::string& Params) {
    return ZkUserInfoURL(Camera, "control/click.cgi", Params);
}

}  // namespace

bool TApi::ParseBrightness(const std::string& Reply, int32_t& Brightness) {
    // Cleared first, so each false return below leaves 0 and not an old value.
    Brightness = 0;
    if (Reply.rfind("brightness=", 0) != 0) return false;
    // The name and its "=" take 11 characters, so the value starts at index 11 and runs to the
    // first blank or line break, or to the end of the reply. "brightness=7\r\n" gives end 12 and
    // the text "7".
    const size_t end = std::min(Reply.find_first_of(" \r\n", 11), Reply.size());
    int64_t v = 0;
    // The number is read in 64 bits and compared before the cast, so a value above INT32_MAX is
    // refused and not wrapped. An empty value fails in ZkValueToInt.
    if (end - 11 > 32 || !ZkValueToInt(Reply.substr(11, end - 11), v) || v < 0 || v > INT32_MAX) return false;
    Brightness = int32_t(v);
    return true;
}

bool TApi::GetImageSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    Flag.store(false);
    std::string body, error;
    if (!ZkCamFetchReply(Camera, ZkUserInfoURL(Camera, "control/control", "read&section=imagecontrol&brightness"),
                         "control", &Flag, false, body, error)) {
        Into.Error = error;
        return false;
    }
    int32_t brightness = 0;
    if (!ParseBrightness(body, brightness)) {
        Into.Error = "control: key \"brightness\": the reply holds no brightness";
        return false;
    }
    Into.Image.Brightness = brightness;
    return true;
}

// No method runs here: the answer is false with an empty Result. Moves go through GetMoveURLs.
bool TApi::CallMethod(TZkCamera*, TZkCamMethod, const std::string&, std::string& Result) {
    Result.clear();
    return false;
}

std::string TApi::SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value) {
    if (Property != zkcp_Brightness) return {};
    return ZkUserInfoURL(Camera, "control/control", "set&section=imagecontrol&brightness=" + ZkEnc(Value));
}

std::string TApi::GetMJpegURL(TZkCamera* Camera) {
    return ZkUserInfoURL(Camera, "cgi-bin/faststream.jpg", "fps=" + std::to_string(Camera->GetFramePerSecInt()));
}

std::string TApi::DoGetMJpegURL(TZkCamera* Camera) { return ZkUserInfoURL(Camera, "cgi-bin/faststream.jpg", ""); }

std::string TApi::GetH264URL(TZkCamera*) { return {}; }

bool TApi::GetColorControlPropertyRange(TZkCamera*, TZkColorControlProperty Property, int32_t& Min, int32_t& Max,
                                        int32_t& Default, int32_t& Step) {
    if (Property != zkccpBrightness) return false;
    Min = -10, Max = 10, Default = 0, Step = 1;
    return true;
}

// The ordinal of Direction indexes both tables; entries 0 to 2 (home and the patrols) are handled
// by the switch. One request carries both axes, so URL2 stays empty: ordinal 7 gives
// "moverel&x=-20&y=20".
void TApi::GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2) {
    static constexpr int kDx[] = {0, 0, 0, -1, 0, 1, 0, -1, 1, -1, 1};
    static constexpr int kDy[] = {0, 0, 0, 0, 1, 0, -1, 1, 1, -1, -1};
    URL.clear();
    URL2.clear();
    switch (Direction) {
        case zkdHome: URL = Click(Camera, "center"); return;
        case zkdHPatrol: URL = Click(Camera, "moveauto&h=10"); return;
        case zkdVPatrol: URL = Click(Camera, "moveauto&v=10"); return;
        default: break;
    }
    // Must stand before the table lookups, which have room for the ordinals 0 to 10.
    if (!ZkIsDirection(Direction)) return;
    std::string q = "moverel";
    if (kDx[Direction] != 0) q += "&x=" + std::to_string(kDx[Direction] * 20);
    if (kDy[Direction] != 0) q += "&y=" + std::to_string(kDy[Direction] * 20);
    URL = Click(Camera, q);
}

// Only the patrols have a stop request, their own moveauto with 0 in place of 10. Other directions
// return an empty URL.
std::string TApi::GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction) {
    if (Direction == zkdHPatrol) return Click(Camera, "moveauto&h=0");
    if (Direction == zkdVPatrol) return Click(Camera, "moveauto&v=0");
    return {};
}

TZkCamProperties TApi::GetAvailableProperties(TZkCamera*, TZkCamPropertyGroup Group) {
    return Group == zkcpImageSettings ? TZkCamProperties{zkcp_Brightness} : TZkCamProperties{};
}

TZkCamMethods TApi::GetAvailableMethods(TZkCamera*, TZkCamPropertyGroup Group) {
    return Group == zkcpNone ? TZkCamMethods{zkcm_Move} : TZkCamMethods{};
}

TZkCamAPIGetFunction TApi::GetGetFunc(TZkCamera*, TZkCamPropertyGroup Group) {
    return Group == zkcpImageSettings ? GetImageSettings : nullptr;
}

}  // namespace orbusta
