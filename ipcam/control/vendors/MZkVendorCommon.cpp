#include "ipcam/control/vendors/MZkVendorCommon.h"

#include <charconv>

#include "camera/MZkCamera.h"
#include "camera/MZkCameraParameters.h"
#include "foundation/net/MZkInetUtils.h"
#include "platform/vcl/Thread.h"

namespace orbusta {

std::string ZkEnc(const std::string& Value) { return URLEncodeValue(Value); }

std::string ZkVendorHost(TZkCamera* Camera) { return GetHTTPHost(Camera->CameraHost(), Camera->CameraPort()); }

namespace {

std::string UserInfo(TZkCamera* Camera) {
    const std::string user = Camera->UserName();
    return user.empty() ? std::string() : ZkEnc(user) + ":" + ZkEnc(Camera->UserPassword()) + "@";
}

}  // namespace

std::string ZkUserInfoURL(TZkCamera* Camera, const std::string& Path, const std::string& Params) {
    return "http://" + UserInfo(Camera) + ZkVendorHost(Camera) + "/" + Path + (Params.empty() ? "" : "?" + Params);
}

std::string ZkRtspURL(TZkCamera* Camera, const std::string& Path) {
    std::string url = "rtsp://" + UserInfo(Camera) + Camera->CameraHost();
    if (Camera->RTSPPort() != 0) url += ":" + std::to_string(Camera->RTSPPort());
    return url + Path;
}

bool ZkVendorParse(const std::string& Body, const std::string& Request, TZkCamReply::TForm Form, TZkCamReadResult& Into,
                   const TZkVendorParse& Parse) {
    TZkCamReply reply(Request, Body, Form);
    Parse(reply, Into);
    if (!reply.Ok()) {
        Into.Error = reply.Error();
        return false;
    }
    return true;
}

bool ZkVendorRead(TZkCamera* Camera, const std::string& URL, const std::string& Request, std::atomic<bool>& Flag,
                  TZkCamReply::TForm Form, TZkCamReadResult& Into, const TZkVendorParse& Parse) {
    Flag.store(false);
    std::string body, error;
    if (!ZkCamFetchReply(Camera, URL, Request, &Flag, false, body, error)) {
        Into.Error = error;
        return false;
    }
    return ZkVendorParse(body, Request, Form, Into, Parse);
}

TZkCamProperties ZkPropertyRange(TZkCamProperty First, TZkCamProperty Last) {
    TZkCamProperties p;
    for (int i = First; i <= Last; ++i) p.Include(static_cast<TZkCamProperty>(i));
    return p;
}

namespace {

void OnMainThread(const TThreadMethod& Method) {
    if (IsMainThread()) Method();
    else TThread::Synchronize(nullptr, Method);
}

}  // namespace

void ZkCopyFromCamera(TZkCamera* Camera, TZkCamReadResult& Into) {
    OnMainThread([&] { Into.CopyFrom(*Camera); });
}

void ZkStoreIntoCamera(TZkCamera* Camera, const TZkCamReadResult& Into, TZkCamPropertyGroup Group) {
    OnMainThread([&] { Into.StoreInto(*Camera, Group); });
}

bool ZkValueToInt(const std::string& Text, int64_t& Value) {
    const char* first = Text.data();
    const char* last = Text.data() + Text.size();
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, Value);
    return !Text.empty() && ec == std::errc() && ptr == last;
}

}  // namespace orbusta
