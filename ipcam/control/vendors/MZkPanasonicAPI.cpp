/*
 * Turns the generic camera operations into query URLs and reads the brightness from a reply of
 * name:value lines. CodeOf and ValueOfCode translate between the application's values and the
 * camera's codes, one for writes and the other for reads. GetImageSettings fetches and lets
 * ParseImageSettings scan the reply; Reboot sends its request itself, while the property, stream
 * and move functions return URLs, empty when there is nothing to send. The stream and move URLs
 * take resolution and quality from the camera object at the time of the call.
 */
#include "ipcam/control/vendors/MZkPanasonicAPI.h"

#include <algorithm>

#include "camera/MZkCamera.h"
#include "camera/MZkCameraParameters.h"
#include "ipcam/control/MZkCamReply.h"
#include "ipcam/control/vendors/MZkVendorCommon.h"

namespace orbusta {

namespace {

using TApi = TZkPanasonicAPI;

// The camera's codes of the values 0, 1 and 2 (brightness and focus mode).
std::string CodeOf(const std::string& Value) {
    if (Value == "0") return "5";
    if (Value == "1") return "4";
    if (Value == "2") return "6";
    return {};
}

// The way back from CodeOf: 5, 4 and 6 become 0, 1 and 2. Other codes pass unchanged, so a 9 stays
// 9. A change to one of the two tables needs the same change in the other.
int32_t ValueOfCode(int32_t Code) {
    switch (Code) {
        case 5: return 0;
        case 4: return 1;
        case 6: return 2;
        default: return Code;
    }
}

// "192x144", "320x240" or "640x480" for resolutions up to 640 x 480, "" for none and above.
std::string ResolutionText(TZkVideoResolution R) {
    // 160 x 120 is asked for as 192x144; the other two keep their size.
    switch (R) {
        case zk160_120: return "192x144";
        case zk320_240: return "320x240";
        case zk640_480: return "640x480";
        default: return {};
    }
}

std::string QualityText(TZkCamera* Camera) {
    switch (Camera->Quality()) {
        case qtFavorMotion: return "Motion";
        case qtFavorClarity: return "Clarity";
        default: return "Standard";
    }
}

}  // namespace

std::string TApi::Kind(TZkCamera* Camera) { return Camera->UserAccess() == uaAdmin ? "1" : "0"; }

// Stops at the first "Data:" line, whether its value is good or not. Error is written on failure
// only, so the caller must pass an empty text to tell the outcomes apart; Into changes on success
// only.
void TApi::ParseImageSettings(const std::string& Reply, TZkCamReadResult& Into, std::string& Error) {
    // Lines of a name, a colon and a value; "Data" holds the brightness.
    for (size_t at = 0; at < Reply.size();) {
        // A last line without a line feed ends at the reply's end; at then becomes size + 1 and
        // the loop stops.
        const size_t end = std::min(Reply.find('\n', at), Reply.size());
        std::string line = Reply.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Data:", 0) == 0) {
            int64_t v = 0;
            // "Data:" takes 5 characters and the rest is the value, with no blanks trimmed:
            // "Data:5" gives code 5 and brightness 0, while "Data: 5" is an error.
            const std::string value = line.substr(5);
            // The length is tested first, so an overlong value is never parsed, and the message
            // quotes at most 32 characters of it.
            if (value.size() > kZkCamMaxValueBytes || !ZkValueToInt(value, v) || v < INT32_MIN || v > INT32_MAX) {
                Error = "Get: key \"Data\": \"" + value.substr(0, 32) + "\" is not a number";
                return;
            }
            Into.Image.Brightness = ValueOfCode(int32_t(v));
            return;
        }
        at = end + 1;
    }
    Error = "Get: the reply holds no brightness";
}

bool TApi::GetImageSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    Flag.store(false);
    std::string body, error;
    if (!ZkCamFetchReply(Camera, ZkUserInfoURL(Camera, "Get", "Func=Bright&Kind=" + Kind(Camera)), "Get", &Flag, false,
                         body, error)) {
        Into.Error = error;
        return false;
    }
    // After the parse an empty error means success. Storing it in both cases also clears an older
    // message in Into.
    ParseImageSettings(body, Into, error);
    Into.Error = error;
    return error.empty();
}

bool TApi::Reboot(TZkCamera* Camera) {
    return Camera->ExecuteURL(ZkUserInfoURL(Camera, "nphRestart", "PAGE=Restart&Restart=OK"));
}

bool TApi::CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string&, std::string& Result) {
    Result.clear();
    // The && keeps any other method from reaching Reboot; those return false without a request.
    return Method == zkcm_dmRebootDevice && Reboot(Camera);
}

std::string TApi::SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value) {
    switch (Property) {
        case zkcp_dmAlias:
            return ZkUserInfoURL(Camera, "nphManipulateCamera", "PAGE=NameTime&HeadingName=" + ZkEnc(Value));
        case zkcp_Brightness:
        case zkcp_FocusType: {
            // The camera knows the values 0, 1 and 2 only; any other value sends nothing.
            const std::string code = CodeOf(Value);
            if (code.empty()) return {};
            // "&Save=OK" can follow the finished URL because that already has a query. Brightness
            // "1" for an administrator ends in "Func=Bright&Kind=1&Data=4&Save=OK"; a focus mode
            // goes without the save part.
            return ZkUserInfoURL(Camera, "Set",
                                 (Property == zkcp_Brightness ? "Func=Bright&Kind=" + Kind(Camera) + "&Data="
                                                              : "Func=Focus&Kind=" + Kind(Camera) + "&FocusMode=") +
                                     code) +
                   (Property == zkcp_Brightness ? "&Save=OK" : "");
        }
        case zkcp_FocusDist:
            // Past this test Value is exactly "1" or "2", which is why it goes into the URL
            // unencoded.
            if (Value != "1" && Value != "2") return {};
            return ZkUserInfoURL(Camera, "Set", "Func=Focus&Kind=" + Kind(Camera) + "&Dist=" + Value);
        default: return {};
    }
}

std::string TApi::GetMJpegURL(TZkCamera* Camera) {
    // Relies on the resolutions being ordered by size in the enumeration: larger ones are capped
    // at 640 x 480. A resolution without a text drops the parameter altogether.
    const std::string r = ResolutionText(std::min(Camera->VideoResolution(), zk640_480));
    return ZkUserInfoURL(Camera, "nphMotionJpeg",
                         (r.empty() ? "" : "Resolution=" + r + "&") + "Quality=" + QualityText(Camera));
}

std::string TApi::GetH264URL(TZkCamera* Camera) { return ZkRtspURL(Camera, "/ONVIF/MediaInput"); }

bool TApi::GetColorControlPropertyRange(TZkCamera*, TZkColorControlProperty Property, int32_t& Min, int32_t& Max,
                                        int32_t& Default, int32_t& Step) {
    if (Property != zkccpBrightness) return false;
    Min = -4, Max = 4, Default = 0, Step = 1;
    return true;
}

// Direction goes into the query unencoded, so it has to be a plain word such as "PanLeft".
std::string TApi::DoGetMoveURL(TZkCamera* Camera, const std::string& Direction) {
    return ZkUserInfoURL(Camera, "nphControlCamera",
                         "Direction=" + Direction + "&Resolution=" + ResolutionText(Camera->VideoResolution()) +
                             "&Quality=" + QualityText(Camera) + "&RPeriod=0&Size=STD&PresetOperation=Move");
}

// One request moves one axis, so a diagonal takes two: ordinal 7 puts "PanLeft" into URL and
// "TiltUp" into URL2. The ordinal of Direction indexes both tables, so their order must follow the
// enumeration.
void TApi::GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2) {
    static const char* const kFirst[] = {"HomePosition", "PanScan", "TiltScan", "PanLeft", "TiltUp",  "PanRight",
                                         "TiltDown",     "PanLeft", "PanRight", "PanLeft", "PanRight"};
    static const char* const kSecond[] = {"", "", "", "", "", "", "", "TiltUp", "TiltUp", "TiltDown", "TiltDown"};
    URL.clear();
    URL2.clear();
    // Each table has 11 entries; a value above the last diagonal leaves both URLs empty.
    if (Direction > zkdDownRight) return;
    URL = DoGetMoveURL(Camera, kFirst[Direction]);
    // An empty second word marks a move on one axis or a preset word, and URL2 stays empty.
    if (*kSecond[Direction] != 0) URL2 = DoGetMoveURL(Camera, kSecond[Direction]);
}

std::string TApi::GetStopURL(TZkCamera*, TZkCamMovementEx) { return {}; }

TZkCamProperties TApi::GetAvailableProperties(TZkCamera*, TZkCamPropertyGroup Group) {
    // The resolution has no request of its own: SetPropURL returns an empty URL for it, and
    // GetMJpegURL carries it.
    if (Group == zkcpImageSettings) return {zkcp_VideoResolution, zkcp_Brightness, zkcp_FocusType, zkcp_FocusDist};
    return {};
}

TZkCamMethods TApi::GetAvailableMethods(TZkCamera*, TZkCamPropertyGroup Group) {
    if (Group == zkcpNone) return {zkcm_Move};
    if (Group == zkcpParameters) return {zkcm_dmRebootDevice};
    return {};
}

TZkCamAPIGetFunction TApi::GetGetFunc(TZkCamera*, TZkCamPropertyGroup Group) {
    return Group == zkcpImageSettings ? GetImageSettings : nullptr;
}

}  // namespace orbusta
