/*
 * Routes each camera operation to the class of the camera's maker and offers the result to the
 * camera through the IZkIPCamControl interface. GetAPIType turns the camera's types and protocol
 * version into an interface type, and WithVendor turns that type into a call on the matching
 * class. Capability queries can then be narrowed by the user's access level, while reads fill a
 * separate TZkCamReadResult that is stored in the camera on the main thread. TZkIPCamControlLayer
 * forwards the interface's calls to these static methods and also creates the search, probe,
 * devices and prepare threads. Its single instance is registered during static initialisation, so
 * no caller has to set it up.
 */
#include "ipcam/control/MZkIPCamAPI.h"

#include "camera/MZkCamera.h"
#include "foundation/net/MZkInetUtils.h"
#include "ipcam/control/MZkCamRequest.h"
#include "ipcam/control/MZkSearchCamThreads.h"
#include "ipcam/control/vendors/MZkAxisAPI.h"
#include "ipcam/control/vendors/MZkDLinkAPI.h"
#include "ipcam/control/vendors/MZkFoscamAPI_Ver1.h"
#include "ipcam/control/vendors/MZkFoscamAPI_Ver1_2.h"
#include "ipcam/control/vendors/MZkMobotixAPI.h"
#include "ipcam/control/vendors/MZkPanasonicAPI.h"
#include "ipcam/inet/MZkInet.h"
#include "ipcam/stream/MZkIPCamList.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Thread.h"

namespace orbusta {

namespace {

// Runs F with the vendor class of Type (as a value of that class, whose operations are static);
// Trendnet and unknown types run Otherwise.
template <class F, class G>
auto WithVendor(TZkIPCamAPIType Type, F&& Each, G&& Otherwise) {
    // The return type is deduced, so all branches and Otherwise must yield exactly the same type.
    // A generic lambda passed as Each is compiled for all six classes, so an operation used this
    // way has to exist in each of them.
    switch (Type) {
        case zkcatFoscam_ver1: return Each(TZkFoscamAPI_Ver1{});
        case zkcatFoscam_ver1_2: return Each(TZkFoscamAPI_Ver1_2{});
        case zkcatPanasonic: return Each(TZkPanasonicAPI{});
        case zkcatDLink: return Each(TZkDLinkAPI{});
        case zkcatAxis: return Each(TZkAxisAPI{});
        case zkcatMobotix: return Each(TZkMobotixAPI{});
        default: return Otherwise();
    }
}

// The groups a full read goes through, in the order a preparation reads them.
constexpr TZkCamPropertyGroup kAllGroups[] = {zkcpParameters, zkcpNetwork,     zkcpDateTimeParameter, zkcpWirelessLan,
                                              zkcpADSL,       zkcpMailService, zkcpFtpService,        zkcpAlarmService,
                                              zkcpDecoder,    zkcpPTZSettings, zkcpPTZSettingsLed,    zkcpImageSettings,
                                              zkcpUsers};

// The names are indexed by the numeric value of the group, so their order must follow the enum and
// not kAllGroups. A value above zkcpUsers gives "?" instead of reading past the table.
const char* GroupName(TZkCamPropertyGroup Group) {
    static const char* const kNames[] = {"none",     "all",  "date and time", "network", "wireless LAN",
                                         "ADSL",     "mail", "FTP",           "alarm",   "decoder",
                                         "pan/tilt", "LED",  "parameters",    "image",   "users"};
    return Group <= zkcpUsers ? kNames[Group] : "?";
}

// Runs Method on the main thread and waits for it (at once when already there).
void OnMainThread(const TThreadMethod& Method) {
    // Callers pass lambdas that capture their locals by reference, so this must not return before
    // Method has run.
    if (IsMainThread()) Method();
    else TThread::Synchronize(nullptr, Method);
}

}  // namespace

// The dispatching methods start here, so a null camera, another kind of device or locked commands
// make them return their empty result. Type is left untouched when the answer is false, so callers
// must not use it then.
bool TZkIPCameraAPI::GetAPIType(TZkCamera* Camera, TZkIPCamAPIType& Type) {
    if (Camera == nullptr || Camera->DeviceType() != zkdtIPCamera || Camera->AreCommandsLocked()) return false;
    const TZkCameraTypes t = Camera->IPCameraTypes();
    // Foscam is tested first and wins over any other maker in the set. It is also the one maker
    // whose protocol version selects between two classes; versions other than zkpvVer1_2 take the
    // first.
    if (t.Contains(zkctFoscam)) {
        Type = Camera->ProtocolVersion() == zkpvVer1_2 ? zkcatFoscam_ver1_2 : zkcatFoscam_ver1;
        return true;
    }
    // The order decides when a camera carries several makers: a set with both Axis and Panasonic
    // resolves to Panasonic, because that pair comes first.
    const std::pair<TZkCameraType, TZkIPCamAPIType> kOrder[] = {{zkctPanasonic, zkcatPanasonic},
                                                                {zkctDLink, zkcatDLink},
                                                                {zkctAxis, zkcatAxis},
                                                                {zkctTrendnet, zkcatTrendnet},
                                                                {zkctMobotix, zkcatMobotix}};
    for (const auto& [maker, api] : kOrder) {
        if (t.Contains(maker)) {
            Type = api;
            return true;
        }
    }
    return false;
}

// Tells what the maker's class supports, without regard to the user's rights;
// GetAccessibleProperties applies those. An unresolved camera and a Trendnet one both give the
// empty set.
TZkCamProperties TZkIPCameraAPI::GetAvailableProperties(TZkCamera* Camera, TZkCamPropertyGroup Group) {
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return {};
    return WithVendor(
        type, [&](auto V) { return V.GetAvailableProperties(Camera, Group); }, [] { return TZkCamProperties{}; });
}

TZkCamMethods TZkIPCameraAPI::GetAvailableMethods(TZkCamera* Camera, TZkCamPropertyGroup Group) {
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return {};
    TZkCamMethods methods = WithVendor(
        type, [&](auto V) { return V.GetAvailableMethods(Camera, Group); }, [] { return TZkCamMethods{}; });
    // Added after the dispatch, so a camera with a resolved type offers both methods for zkcpNone
    // even if its class reports none. That includes Trendnet, which has no case in WithVendor.
    if (Group == zkcpNone) methods |= TZkCamMethods{zkcm_VideoStream, zkcm_SnapShot};
    return methods;
}

// Only ever removes properties from Available, so it cannot grant something the maker's class does
// not offer. An unknown level gets nothing here, whereas FilterMethods lets such a level keep
// everything.
TZkCamProperties TZkIPCameraAPI::FilterProperties(TZkUserAccess Access, TZkCamPropertyGroup Group,
                                                  TZkCamProperties Available) {
    if (Access == uaNone) return {};
    TZkCamProperties p = Available;
    switch (Group) {
        case zkcpParameters:
            if (Access != uaAdmin) p.Exclude(zkcp_dmUPnPtoMapPort);
            return p;
        // The exclusions build up as the level falls. From Users, Switch and Brightness an
        // administrator keeps all three, an operator keeps Switch and Brightness, a visitor keeps
        // Brightness and uaPresent keeps nothing.
        case zkcpNone:
        case zkcpUsers:
            if (Access != uaAdmin) p.Exclude(zkcp_Users);
            if (Access != uaAdmin && Access != uaOperator) p.Exclude(zkcp_Switch);
            if (Access == uaPresent)
                p -= TZkCamProperties{zkcp_FlipHorizontally, zkcp_FlipVertically, zkcp_VideoResolution,
                                      zkcp_VideoMode,        zkcp_Brightness,     zkcp_Contrast};
            return p;
        // The remaining groups are for administrators alone: an operator who asks for zkcpNetwork
        // gets the empty set whatever the camera supports.
        default: return Access == uaAdmin ? p : TZkCamProperties{};
    }
}

TZkCamMethods TZkIPCameraAPI::FilterMethods(TZkUserAccess Access, TZkCamMethods Available) {
    // The lowest real level is held at least as tightly as a visitor; "none" means the level
    // is not known yet, and the camera's own login still decides.
    switch (Access) {
        // The masks are raw bits and so depend on the bit layout of TZkCamMethods. 0x0E00 is
        // 0x0600 plus 0x0800, so an operator keeps whatever a visitor keeps and one bit more.
        case uaPresent:
        case uaVisitor: return Available & TZkCamMethods::FromBits(0x0600);
        case uaOperator: return Available & TZkCamMethods::FromBits(0x0E00);
        default: return Available;
    }
}

TZkCamProperties TZkIPCameraAPI::GetAccessibleProperties(TZkCamera* Camera, TZkCamPropertyGroup Group) {
    // GetAvailableProperties copes with a null camera itself, but UserAccess is called on the
    // pointer here, so the test has to come first.
    if (Camera == nullptr) return {};
    return FilterProperties(Camera->UserAccess(), Group, GetAvailableProperties(Camera, Group));
}

TZkCamMethods TZkIPCameraAPI::GetAccessibleMethods(TZkCamera* Camera, TZkCamPropertyGroup Group) {
    // The same guard as for the properties. Group shapes only the available set; the access masks
    // are the same for every group.
    if (Camera == nullptr) return {};
    return FilterMethods(Camera->UserAccess(), GetAvailableMethods(Camera, Group));
}

// Null is the normal answer for a group that cannot be read, and ReadFromCamera relies on it to
// tell unsupported groups from failed reads.
TZkCamAPIGetFunction TZkIPCameraAPI::GetGetFunc(TZkCamera* Camera, TZkCamPropertyGroup Group) {
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return nullptr;
    // The fallback lambda spells out its return type because a bare nullptr would deduce
    // std::nullptr_t, which would clash with the other branches of WithVendor.
    return WithVendor(
        type, [&](auto V) { return V.GetGetFunc(Camera, Group); }, []() -> TZkCamAPIGetFunction { return nullptr; });
}

// The counterpart of GetGetFunc for writing: the function returned builds a URL, and
// SetToCameraURL turns a null one into an empty string.
TZkCamAPIURLFunction TZkIPCameraAPI::GetSetURLFunc(TZkCamera* Camera, TZkCamPropertyGroup Group) {
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return nullptr;
    return WithVendor(
        type, [&](auto V) { return V.GetSetURLFunc(Camera, Group); }, []() -> TZkCamAPIURLFunction { return nullptr; });
}

// Works on Into and leaves storing to the caller, so a preparation can collect several groups
// before the camera's own values change.
bool TZkIPCameraAPI::ReadFromCamera(TZkCamera* Camera, TZkCamPropertyGroup Group, TZkCamReadResult& Into) {
    Into.Error.clear();
    // The full read calls this method again for each group with a reader and skips the others. The
    // first failure ends it with that group's error: if the parameters are read and the network
    // group fails, the groups after the network are not tried.
    if (Group == zkcpAll) {
        bool any = false;
        for (TZkCamPropertyGroup g : kAllGroups) {
            if (GetGetFunc(Camera, g) == nullptr) continue;
            if (ReadFromCamera(Camera, g, Into)) {
                any = true;
            } else {
                return false;
            }
        }
        // True only if at least one group was read, so a camera without any reader does not pass
        // for one read successfully.
        return any;
    }
    TZkCamAPIGetFunction read = GetGetFunc(Camera, Group);
    // Also reached when no interface type was found, since GetGetFunc answers null for that too.
    if (read == nullptr) {
        Into.Error = std::string("the camera's interface does not read the ") + GroupName(Group) + " settings";
        return false;
    }
    // A flag of the read's own: the read lowers it, so it must never be a worker's abort flag.
    std::atomic<bool> flag{false};
    const bool ok = read(Camera, Into, flag);
    // A reader may fail without giving a reason; this puts the group's name in the text so that
    // the failure can still be reported.
    if (!ok && Into.Error.empty()) Into.Error = std::string("reading the ") + GroupName(Group) + " settings failed";
    return ok;
}

namespace {

// Copies the camera's values, runs Read into the copy and stores what it read on the main
// thread; a failure is reported there instead and changes nothing.
template <class F>
bool ReadAndStore(TZkCamera* Camera, TZkCamPropertyGroup Group, F&& Read) {
    // The result lives on the calling thread's stack. Read runs on that thread, between two visits
    // to the main thread, so a worker's slow network traffic does not hold up the main thread.
    TZkCamReadResult result;
    OnMainThread([&] { result.CopyFrom(*Camera); });
    const bool ok = Read(result);
    // ok is settled before this step, so either the values are stored or the error is reported,
    // never both. Group goes along to StoreInto to tell it which group was read.
    OnMainThread([&] {
        if (ok) result.StoreInto(*Camera, Group);
        else Camera->ReportControlError(1, result.Error);
    });
    return ok;
}

}  // namespace

bool TZkIPCameraAPI::GetFromCamera(TZkCamera* Camera, TZkCamPropertyGroup Group) {
    TZkIPCamAPIType type;
    // Checked before ReadAndStore, which dereferences Camera. A null or locked camera therefore
    // gives false quietly, with no error reported through the camera.
    if (!GetAPIType(Camera, type)) return false;
    return ReadAndStore(Camera, Group, [&](TZkCamReadResult& Into) { return ReadFromCamera(Camera, Group, Into); });
}

// The caller supplies the reader, so no interface type is looked up and a camera whose type is
// unresolved or whose commands are locked can still be read. Group only selects what is stored and
// named in an error; zkcpAll is not split into single groups here.
bool TZkIPCameraAPI::GetFromCameraWith(TZkCamera* Camera, TZkCamPropertyGroup Group, TZkCamAPIGetFunction Read) {
    if (Camera == nullptr || Read == nullptr) return false;
    return ReadAndStore(Camera, Group, [&](TZkCamReadResult& Into) {
        // The flag is fresh for each read, as in ReadFromCamera, and is not linked to any flag of
        // the caller.
        std::atomic<bool> flag{false};
        Into.Error.clear();
        const bool ok = Read(Camera, Into, flag);
        if (!ok && Into.Error.empty()) Into.Error = std::string("reading the ") + GroupName(Group) + " settings failed";
        return ok;
    });
}

// Builds the URL but sends nothing. An empty string means that the group cannot be written or the
// camera's interface is not available.
std::string TZkIPCameraAPI::SetToCameraURL(TZkCamera* Camera, TZkCamPropertyGroup Group, int32_t Index) {
    TZkCamAPIURLFunction url = GetSetURLFunc(Camera, Group);
    return url != nullptr ? url(Camera, Index) : std::string();
}

bool TZkIPCameraAPI::CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string& Param, std::string& Result) {
    // Cleared before any test, so a refused call does not leave the text of an earlier one in
    // Result.
    Result.clear();
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return false;
    return WithVendor(
        type, [&](auto V) { return V.CallMethod(Camera, Method, Param, Result); }, [] { return false; });
}

// Like SetToCameraURL this only builds the URL, here for one property and its value; the caller
// has to send it.
std::string TZkIPCameraAPI::SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value) {
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return {};
    return WithVendor(
        type, [&](auto V) { return V.SetPropURL(Camera, Property, Value); }, [] { return std::string(); });
}

std::string TZkIPCameraAPI::GetMJpegURL(TZkCamera* Camera) {
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return {};
    return WithVendor(
        type, [&](auto V) { return V.GetMJpegURL(Camera); }, [] { return std::string(); });
}

std::string TZkIPCameraAPI::GetH264URL(TZkCamera* Camera) {
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return {};
    // Must come before WithVendor, which has no Trendnet case and would return an empty string.
    if (type == zkcatTrendnet) return TZkTrendnetAPI::GetH264URL(Camera);
    return WithVendor(
        type, [&](auto V) { return V.GetH264URL(Camera); }, [] { return std::string(); });
}

bool TZkIPCameraAPI::GetColorControlPropertyRange(TZkCamera* Camera, TZkColorControlProperty Property, int32_t& Min,
                                                  int32_t& Max, int32_t& Default, int32_t& Step) {
    // Zeroed first, so a camera without an interface leaves a defined, empty range behind the
    // false result.
    Min = 0, Max = 0, Default = 0;
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return false;
    return WithVendor(
        type, [&](auto V) { return V.GetColorControlPropertyRange(Camera, Property, Min, Max, Default, Step); },
        [] { return false; });
}

void TZkIPCameraAPI::GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2) {
    // Both strings are cleared up front, so a camera that cannot be resolved leaves them empty and
    // no URL from an earlier direction is sent by mistake.
    URL.clear();
    URL2.clear();
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return;
    WithVendor(
        type, [&](auto V) { V.GetMoveURLs(Camera, Direction, URL, URL2); }, [] {});
}

// Takes the direction as well, because the maker's class may need to know which movement to stop;
// an empty string means there is no stop request to send.
std::string TZkIPCameraAPI::GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction) {
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return {};
    return WithVendor(
        type, [&](auto V) { return V.GetStopURL(Camera, Direction); }, [] { return std::string(); });
}

bool TZkIPCameraAPI::NeedsMoveTimer(TZkCamera* Camera, TZkCamMovementEx Direction) {
    TZkIPCamAPIType type;
    // Values of TZkCamMovementEx that ZkIsDirection rejects give false for every maker, before the
    // maker is looked at.
    if (!GetAPIType(Camera, type) || !ZkIsDirection(Direction)) return false;
    return type == zkcatPanasonic || type == zkcatAxis || type == zkcatMobotix;
}

bool TZkIPCameraAPI::ChangeUsers(TZkCamera* Camera, TZkCollectionItemOperation Operation, int32_t Index) {
    TZkIPCamAPIType type;
    if (!GetAPIType(Camera, type)) return false;
    // A plain switch instead of WithVendor, which would demand a ChangeUsers from all six classes.
    // Makers not listed, such as Panasonic or Mobotix, answer false.
    switch (type) {
        case zkcatFoscam_ver1: return TZkFoscamAPI_Ver1::ChangeUsers(Camera, Operation, Index);
        case zkcatFoscam_ver1_2: return TZkFoscamAPI_Ver1_2::ChangeUsers(Camera, Operation, Index);
        case zkcatAxis: return TZkAxisAPI::ChangeUsers(Camera, Operation, Index);
        default: return false;
    }
}

// Uses Camera without a null test; TZkIPCameraAPI::GetH264URL has already ruled null out through
// GetAPIType.
std::string TZkTrendnetAPI::GetH264URL(TZkCamera* Camera) {
    std::string url = "rtsp://";
    const std::string user = Camera->UserName();
    // User name and password are encoded separately, so a ":" or "@" inside them is not taken for
    // a separator. With no user name the whole part is left out, even if a password is set.
    if (!user.empty()) url += URLEncodeValue(user) + ":" + URLEncodeValue(Camera->UserPassword()) + "@";
    url += Camera->CameraHost();
    // Port 0 means none is set, and leaving it out makes the client use the RTSP default. With
    // port 554 and channel 1 the host is followed by ":554/Streaming/Channels/1".
    if (Camera->RTSPPort() != 0) url += ":" + IntToStr(Camera->RTSPPort());
    return url + "/Streaming/Channels/" + IntToStr(Camera->CameraChannel());
}

// ---------------------------------------------------------------------------------------------
// The control layer the camera sees.

namespace {

// Holds no fields, so one shared object can serve every camera; whatever a call needs comes in
// through its arguments.
class TZkIPCamControlLayer final : public IZkIPCamControl {
public:
    void Request(const TZkCamRequest& Request, TZkCamResponse& Response) override { ZkCamRequest(Request, Response); }
    TZkCamProperties GetAvailableProperties(TZkCamera* Camera, TZkCamPropertyGroup Group) override {
        return TZkIPCameraAPI::GetAvailableProperties(Camera, Group);
    }
    TZkCamProperties GetAccessibleProperties(TZkCamera* Camera, TZkCamPropertyGroup Group) override {
        return TZkIPCameraAPI::GetAccessibleProperties(Camera, Group);
    }
    TZkCamMethods GetAvailableMethods(TZkCamera* Camera, TZkCamPropertyGroup Group) override {
        return TZkIPCameraAPI::GetAvailableMethods(Camera, Group);
    }
    TZkCamMethods GetAccessibleMethods(TZkCamera* Camera, TZkCamPropertyGroup Group) override {
        return TZkIPCameraAPI::GetAccessibleMethods(Camera, Group);
    }
    bool GetFromCamera(TZkCamera* Camera, TZkCamPropertyGroup Group) override {
        return TZkIPCameraAPI::GetFromCamera(Camera, Group);
    }
    bool ReadFromCamera(TZkCamera* Camera, TZkCamPropertyGroup Group, TZkCamReadResult& Into) override {
        return TZkIPCameraAPI::ReadFromCamera(Camera, Group, Into);
    }
    std::string SetToCameraURL(TZkCamera* Camera, TZkCamPropertyGroup Group, int32_t Index) override {
        return TZkIPCameraAPI::SetToCameraURL(Camera, Group, Index);
    }
    bool CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string& Param, std::string& Result) override {
        return TZkIPCameraAPI::CallMethod(Camera, Method, Param, Result);
    }
    std::string SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value) override {
        return TZkIPCameraAPI::SetPropURL(Camera, Property, Value);
    }
    std::string GetMJpegURL(TZkCamera* Camera) override { return TZkIPCameraAPI::GetMJpegURL(Camera); }
    std::string GetH264URL(TZkCamera* Camera) override { return TZkIPCameraAPI::GetH264URL(Camera); }
    bool GetColorControlPropertyRange(TZkCamera* Camera, TZkColorControlProperty Property, int32_t& Min, int32_t& Max,
                                      int32_t& Default, int32_t& Step) override {
        return TZkIPCameraAPI::GetColorControlPropertyRange(Camera, Property, Min, Max, Default, Step);
    }
    void GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2) override {
        TZkIPCameraAPI::GetMoveURLs(Camera, Direction, URL, URL2);
    }
    std::string GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction) override {
        return TZkIPCameraAPI::GetStopURL(Camera, Direction);
    }
    bool NeedsMoveTimer(TZkCamera* Camera, TZkCamMovementEx Direction) override {
        return TZkIPCameraAPI::NeedsMoveTimer(Camera, Direction);
    }
    bool ChangeUsers(TZkCamera* Camera, TZkCollectionItemOperation Operation, int32_t Index) override {
        return TZkIPCameraAPI::ChangeUsers(Camera, Operation, Index);
    }
    TZkBaseCamThread* MakeSearchThread(TZkCamera* Camera, TZkCameraTypes Types, TZkProtocolVersion Version,
                                       TZkVideoFormat Format) override {
        // The new thread object goes to the caller and no pointer to it is kept here.
        return new TSearchCameraThread(Camera, Types, Version, Format);
    }
    void ApplySearch(TZkCamera*, TZkBaseCamThread* Thread) override {
        // The cast is unchecked: Thread must be one that MakeSearchThread returned. The camera
        // argument is ignored because the thread was given its camera when it was made.
        static_cast<TSearchCameraThread*>(Thread)->Apply();
    }
    TZkBaseCamThread* MakeProbeThread(TZkCamera* Camera, TZkCameraType Maker, const std::string& Host,
                                      uint16_t Port) override {
        // Only these four makers have a probe of their own. Any other, Mobotix and Trendnet
        // included, gives null, which the caller must be ready for.
        switch (Maker) {
            case zkctFoscam: return new TIsFoscamThread(Camera, Host, Port);
            case zkctPanasonic: return new TIsPanasonicThread(Camera, Host, Port);
            case zkctDLink: return new TIsDLinkThread(Camera, Host, Port);
            case zkctAxis: return new TIsAxisThread(Camera, Host, Port);
            default: return nullptr;
        }
    }
    TZkBaseCamThread* MakeDevicesThread(TZkCamera* Camera, TZkCameraTypes Types, TZkVideoFormat Format) override {
        // An empty set means no restriction and is widened to all types. The URL settings are
        // taken from the camera here, on the calling thread, before the new thread object is
        // constructed.
        return new TIsCamDevicesThread(Camera, Types.Empty() ? TZkCameraTypes::All() : Types, Format,
                                       ZkDetectURLSettings(*Camera));
    }
    void DevicesResult(TZkBaseCamThread* Thread, std::string& URL, std::string& Models,
                       TZkCameraTypes& Devices) override {
        // Thread must come from MakeDevicesThread, as the cast is unchecked. The fields are copied
        // with no lock taken here, so the thread must have finished writing them.
        auto* t = static_cast<TIsCamDevicesThread*>(Thread);
        URL = t->URL, Models = t->Models, Devices = t->Devices;
    }
    TZkBaseCamThread* MakePrepareThread(TZkCamera* Camera, TZkCameraTypes Types, TZkProtocolVersion Version) override {
        return new TPrepareThread(Camera, Types, Version);
    }
    // Pairs with MakePrepareThread in the same way: any other thread type would make the cast
    // invalid.
    void ApplyPrepare(TZkCamera*, TZkBaseCamThread* Thread) override { static_cast<TPrepareThread*>(Thread)->Apply(); }
    const TZkCamFormat* CamFormatTable(TZkVideoFormat Format, int32_t& High) override {
        int32_t count = 0;
        const TZkCamFormat* table = ZkCamFormatTable(Format, count);
        // High is the last valid index, not the count: 12 rows give 11. An empty table gives -1,
        // with which the loop in FillCamURLs does not run at all.
        High = count - 1;
        return table;
    }
    void FillCamURLs(TZkCamera* Camera, TStringList& List, const TZkCamFormat* Table, int32_t High,
                     TZkCameraTypes Types) override {
        // A null table adds nothing. Otherwise URLs are appended in table order and the entries
        // already in List stay.
        if (Table == nullptr) return;
        const TZkCamURLSettings settings = ZkDetectURLSettings(*Camera);
        // High is inclusive, matching CamFormatTable. An empty Types accepts every row; otherwise
        // ZkCamFormatApplies decides for each row.
        for (int32_t row = 0; row <= High; ++row)
            if (Types.Empty() || ZkCamFormatApplies(Table[row], Types)) List.Add(PrepareURL(settings, Table[row].URL));
    }
    bool CheckRTSP(TZkCamera* Camera, const std::string& URL) override {
        // The URL comes from the caller, while the agent, login, time-out and port are the
        // camera's current settings, so a candidate URL can be tested before it is stored.
        return MZkInet::CheckRTSP_URL(Camera->Agent(), URL, Camera->UserName(), Camera->UserPassword(),
                                      Camera->SearchRTSPTimeOut(), Camera->RTSPPort());
    }
};

}  // namespace

IZkIPCamControl& ZkIPCamControlLayer() {
    // Built on the first call and kept until the program ends, so the reference stays valid.
    // kInstalled makes that call during static initialisation, and a local static is certain to
    // exist by then, whatever order the globals are set up in.
    static TZkIPCamControlLayer layer;
    return layer;
}

namespace {
// The camera reaches its maker's interface as soon as the library is loaded.
const bool kInstalled = (ZkRegisterIPCamControl(&ZkIPCamControlLayer()), true);
}  // namespace

}  // namespace orbusta
