/*
 * Maps a D-Link model name to one of six groups of URL paths and builds the snapshot and MJPEG
 * URLs from them. GetModelName extracts the name from reply text and GetModelIndex turns it into a
 * group number starting at 1; the URL builders read such a number from the camera, and 0 yields an
 * empty URL. Settings support is narrow: ID, version and alias are read through one request, and
 * the alias alone can be written. Moves, methods and colour ranges report that nothing is
 * available.
 */
#include "ipcam/control/vendors/MZkDLinkAPI.h"

#include <cctype>

#include "camera/MZkCamera.h"
#include "camera/MZkCameraParameters.h"
#include "ipcam/control/MZkCamReply.h"
#include "ipcam/control/vendors/MZkVendorCommon.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

using TApi = TZkDLinkAPI;

struct TModelGroup {
    std::vector<const char*> Models;
    const char* Snapshot;
    const char* MJpeg;
};

// A group's number is its position here plus one, and the lookup stops at the first match.
// DCS-3110 is listed in groups 1 and 3 and resolves to 1. Reordering the groups changes the
// numbers, so a new group belongs at the end.
const TModelGroup kGroups[] = {
    {{"DCS-930",  "DCS-1100", "DCS-1130", "DCS-2102", "DCS-2121", "DCS-3110", "DCS-3410",  "DCS-3411", "DCS-3415",
      "DCS-3430", "DCS-3710", "DCS-5230", "DCS-5605", "DCS-5635", "DCS-6111", "DCS-6410",  "DCS-6510", "DCS-6511",
      "DCS-6817", "DCS-6818", "DCS-7110", "DCS-7410", "DCS-7510", "DCS-7510", "DVS-210-1", "DVS-310-1"},
     "image/jpeg.cgi",
     "video/mjpg.cgi"},
    {{"DCS-910", "DCS-920"}, "image.jpg", "mjpeg.cgi"},
    {{"DCS-3110", "DCS-5610", "DCS-6110"}, "cgi-bin/viewer/video.jpg", "video.mjpg"},
    {{"DCS-900"}, "video.jpg?resolution=640x480", "video.cgi"},
    {{"DCS-2000+", "DCS-2100", "DCS-2120", "DCS-3230", "DCS-5220", "DCS-5300", "DCS-6620(G)"},
     "cgi-bin/video.jpg",
     "cgi-bin/video.jpg"},
    {{"DVS-104", "DVS-301"}, "cgi-bin/video.jpg?cam=1&quality=1&size=1", "cgi-bin/video.cgi?cam=1&quality=5&size=5"},
};

std::string Upper(std::string Text) {
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // values, which a plain char can hold.
    for (char& c : Text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Text;
}

// The URL of a group path that may carry its own query.
std::string PathURL(TZkCamera* Camera, const std::string& Path) {
    // The query is split off so that it reaches ZkUserInfoURL as parameters:
    // "video.jpg?resolution=640x480" becomes "video.jpg" and "resolution=640x480".
    const size_t q = Path.find('?');
    return q == std::string::npos ? ZkUserInfoURL(Camera, Path, "")
                                  : ZkUserInfoURL(Camera, Path.substr(0, q), Path.substr(q + 1));
}

}  // namespace

std::string TApi::GetModelName(const std::string& Text) {
    const size_t open = Text.find("<product>");
    if (open != std::string::npos) {
        // 9 is the length of "<product>". For "<product>DCS-930</product>" open is 0 and close is
        // 16, so 7 characters are taken. A missing end tag or more than 64 characters falls
        // through to the key lookup below.
        const size_t close = Text.find("</product>", open + 9);
        if (close != std::string::npos && close - open - 9 <= 64) return Trim(Text.substr(open + 9, close - open - 9));
    }
    // The parameter list of the other D-Link generation names the model as a key.
    TZkCamReply reply("getparam", Text, TZkCamReply::rfKeyValue);
    const std::string model = reply.Text("system.modelname");
    return reply.Ok() && model.size() <= 64 ? Trim(model) : std::string();
}

int32_t TApi::GetModelIndex(const std::string& Name) {
    // The comparison is exact after upper-casing the input, so table entries must be in upper
    // case: "dcs-930" gives 1, while "DCS-930L" gives 0.
    const std::string upper = Upper(Name);
    for (size_t g = 0; g < std::size(kGroups); ++g)
        for (const char* model : kGroups[g].Models)
            if (upper == model) return int32_t(g + 1);
    return 0;
}

std::string TApi::SnapshotPath(int32_t Group) {
    return Group >= 1 && Group <= int32_t(std::size(kGroups)) ? kGroups[Group - 1].Snapshot : "";
}

std::string TApi::MJpegPath(int32_t Group) {
    return Group >= 1 && Group <= int32_t(std::size(kGroups)) ? kGroups[Group - 1].MJpeg : "";
}

std::string TApi::GetSnapshopCommand(TZkCamera* Camera) {
    const std::string path = SnapshotPath(Camera->DLinkModelIndex());
    return path.empty() ? path : PathURL(Camera, path);
}

void TApi::ParseCameraParameters(TZkCamReply& Reply, TZkCamReadResult& Into) {
    TZkCameraParameters& p = *Into.Parameters;
    // A missing key leaves the stored value as it was instead of blanking it.
    if (Reply.Has("Model")) p.SetID(Reply.Text("Model"));
    if (Reply.Has("FirmwareVersion")) p.SetVersion(Reply.Text("FirmwareVersion"));
    if (Reply.Has("CameraName")) p.SetAliasFromAPI(Reply.Text("CameraName"));
}

bool TApi::GetCameraParameters(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return ZkVendorRead(Camera, ZkUserInfoURL(Camera, "isystem.cgi", ""), "isystem.cgi", Flag, TZkCamReply::rfKeyValue,
                        Into, [](TZkCamReply& Reply, TZkCamReadResult& To) {
                            ParseCameraParameters(Reply, To);
                            Reply.RequireSomeKey();
                        });
}

bool TApi::CallMethod(TZkCamera*, TZkCamMethod, const std::string&, std::string& Result) {
    Result.clear();
    return false;
}

std::string TApi::SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value) {
    if (Property != zkcp_dmAlias) return {};
    return ZkUserInfoURL(Camera, "system.cgi", "CameraName=" + ZkEnc(Value));
}

std::string TApi::GetMJpegURL(TZkCamera* Camera) {
    const std::string path = MJpegPath(Camera->DLinkModelIndex());
    return path.empty() ? path : PathURL(Camera, path);
}

std::string TApi::GetH264URL(TZkCamera* Camera) { return ZkRtspURL(Camera, "/live1.sdp"); }

bool TApi::GetColorControlPropertyRange(TZkCamera*, TZkColorControlProperty, int32_t&, int32_t&, int32_t&, int32_t&) {
    return false;
}

void TApi::GetMoveURLs(TZkCamera*, TZkCamMovementEx, std::string& URL, std::string& URL2) {
    URL.clear();
    URL2.clear();
}

std::string TApi::GetStopURL(TZkCamera*, TZkCamMovementEx) { return {}; }

TZkCamProperties TApi::GetAvailableProperties(TZkCamera*, TZkCamPropertyGroup Group) {
    return Group == zkcpParameters ? TZkCamProperties{zkcp_dmID, zkcp_dmVersion, zkcp_dmAlias} : TZkCamProperties{};
}

TZkCamMethods TApi::GetAvailableMethods(TZkCamera*, TZkCamPropertyGroup) { return {}; }

TZkCamAPIGetFunction TApi::GetGetFunc(TZkCamera*, TZkCamPropertyGroup Group) {
    // Other groups give a null pointer, so a caller must test the result before calling it.
    return Group == zkcpParameters ? GetCameraParameters : nullptr;
}

}  // namespace orbusta
