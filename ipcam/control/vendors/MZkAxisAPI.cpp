/*
 * Speaks the Axis HTTP interface for one camera type: it builds the CGI addresses, reads key=value
 * replies into a TZkCamReadResult and sends account changes. GetGetFunc hands out a reader for a
 * settings group; the reader requests a script through ZkVendorRead, whose callback checks the
 * reply and fills the result, so the camera's own objects are not written by the parsers. Account
 * changes go the other way: they take an entry of Camera->Users() by index and send it as one or
 * two requests. The stream, move and property functions only return addresses, and an empty one
 * means there is nothing to send. The functions keep no state between calls.
 */
#include "ipcam/control/vendors/MZkAxisAPI.h"

#include <cctype>
#include <ctime>

#include "camera/MZkCamera.h"
#include "camera/MZkCameraParameters.h"
#include "camera/MZkCameraUsers.h"
#include "ipcam/control/MZkCamReply.h"
#include "ipcam/control/vendors/MZkVendorCommon.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

using TApi = TZkAxisAPI;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(std::string Text) {
    for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Text;
}

// Unlike isdigit, this takes any char value and does not depend on the locale.
bool Digit(char C) { return C >= '0' && C <= '9'; }

// "viewer", "viewer:operator:ptz" or "viewer:operator:ptz:admin" by the access level.
std::string GroupsOf(TZkUserAccess Access) {
    switch (Access) {
        case uaVisitor: return "viewer";
        case uaOperator: return "viewer:operator:ptz";
        case uaAdmin: return "viewer:operator:ptz:admin";
        // Every other level, uaPresent among them, becomes "anonymous", the group that ParseUsers
        // reads back as uaPresent.
        default: return "anonymous";
    }
}

// The computer's own offset from Greenwich in whole hours, positive west of it.
int32_t LocalBiasHours() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff counts seconds east of Greenwich, hence the minus sign. Both divisions cut toward
    // zero, so part hours are lost: at 5:30 east, 19800 gives -330 minutes and then -5 hours.
    // Daylight saving is included when it is in force now.
    return int32_t(-local.tm_gmtoff / 60) / 60;
}

// Sends a command and reports only whether ExecuteRequest succeeded; the reply body is dropped.
// The flag is local to the call, so callers have no way to cut the request short, unlike the
// readers, which pass on their caller's Flag.
bool Request(TZkCamera* Camera, const std::string& Script, const std::string& Params) {
    std::atomic<bool> flag{false};
    TZkCamResponse response;
    return Camera->ExecuteRequest(TApi::URL(Camera, Script, Params), &flag, false, kZkCamMaxReplyBytes, response);
}

}  // namespace

// The script name can differ by camera, so parameter requests must take it from here instead of
// writing "param" themselves.
std::string TApi::ParamScript(TZkCamera* Camera) {
    const std::string name = Camera->AxisParamScriptName();
    return name.empty() ? "param" : name;
}

// With Script "com/ptz" the path becomes "axis-cgi/com/ptz.cgi"; callers therefore pass the script
// without its prefix and extension. Params is handed on as it is, so values inside it must already
// be encoded with ZkEnc.
std::string TApi::URL(TZkCamera* Camera, const std::string& Script, const std::string& Params) {
    return ZkUserInfoURL(Camera, "axis-cgi/" + Script + ".cgi", Params);
}

// ---------------------------------------------------------------------------------------------
// Parsers of the parameter list (keys below "root.", found by their dotted tail)

void TApi::ParseCameraParameters(TZkCamReply& Reply, TZkCamReadResult& Into) {
    // Each key is tested first, so one that the reply lacks leaves the value already in Into as it
    // was instead of blanking it.
    TZkCameraParameters& p = *Into.Parameters;
    if (Reply.Has("System.SerialNumber")) p.SetID(Reply.Text("System.SerialNumber"));
    if (Reply.Has("Firmware.Version")) p.SetVersion(Reply.Text("Firmware.Version"));
    if (Reply.Has("Brand.ProdFullName")) p.SetAliasFromAPI(Reply.Text("Brand.ProdFullName"));
}

void TApi::ParseNetwork(TZkCamReply& Reply, TZkCamReadResult& Into) {
    // The boot protocol is lowered before the comparison, so "DHCP" and "dhcp" both count. The
    // port is always given as "80", since it is not taken from the reply.
    Into.Parameters->Network().Init(Lower(Reply.Text("Network.BootProto")) == "dhcp", Reply.Text("Network.IPAddress"),
                                    Reply.Text("Network.SubnetMask", "255.255.255.0"),
                                    Reply.Text("Network.DefaultRouter", "192.168.1.0"),
                                    Reply.Text("Network.DNSServer1", "192.168.1.0"), "80");
}

void TApi::ParseDateTime(TZkCamReply& Reply, TZkCamReadResult& Into) {
    TZkDateTimeParameter& dt = Into.Parameters->DateTimeParameter();
    if (Reply.Has("Time.ServerTime")) {
        const std::string date = Reply.Text("Time.ServerDate"), time = Reply.Text("Time.ServerTime");
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        char end = 0;
        double value = 0;
        // The closing %c catches trailing text: "2024-05-06" converts three fields and passes,
        // "2024-05-06x" converts four and is refused. ZkEncodeDateTime runs last because it needs
        // all six numbers. A reply with a time but no date fails here too.
        if (std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &end) != 3 ||
            std::sscanf(time.c_str(), "%2d:%2d:%2d%c", &h, &mi, &s, &end) != 3 ||
            !ZkEncodeDateTime(y, mo, d, h, mi, s, value))
            Reply.Fail("Time.ServerDate", "not a date and time");
        else dt.DoSetNowCam(value, ZkNowDateTime());
    }
    if (Reply.Has("Time.POSIXTimeZone")) {
        std::string tz = Reply.Text("Time.POSIXTimeZone");
        const size_t minus = tz.find('-');
        // Without a minus sign the first three characters, the zone's abbreviation, are dropped:
        // "EST5EDT" becomes "5EDT".
        tz.erase(minus == std::string::npos ? 0 : minus + 1, 3);
        // The computer's own offset stands in when none of the digit tests below matches.
        int32_t hours = LocalBiasHours();
        // The longest form is tested first, by looking for a digit at the last place it would
        // fill. For "5EDT" the third and second characters are letters, so the last branch takes
        // 5; "10" has its digit in second place and gives 10.
        if (tz.size() >= 3 && Digit(tz[2])) {
            int64_t v = 0;
            if (!ZkValueToInt(tz.substr(0, 3), v)) Reply.Fail("Time.POSIXTimeZone", "not a time zone");
            hours = int32_t(v);
        } else if (tz.size() >= 2 && Digit(tz[1])) {
            int64_t v = 0;
            if (ZkValueToInt(tz.substr(0, 2), v)) hours = int32_t(v);
        } else if (!tz.empty() && Digit(tz[0])) {
            hours = tz[0] - '0';
        }
        // POSIX counts hours west of Greenwich as positive while the parameter takes seconds with
        // the opposite sign: 5 becomes -18000.
        dt.DoSetTimeZone(hours * -3600);
    }
    const std::string ntp = Reply.Text("Time.NTP.Server");
    dt.DoSetNTPEnabled(ntp != "0.0.0.0");
    dt.DoSetNTPServer(ntp);
}

void TApi::ParseMailService(TZkCamReply& Reply, TZkCamReadResult& Into) {
    TZkMailService& m = Into.Parameters->MailService();
    std::string port = Reply.Text("SMTP.MailServer1Port");
    // The port is looked up under two spellings of its key; the second is read only when the first
    // gives nothing.
    if (port.empty()) port = Reply.Text("SMTP.MailServerPort1");
    m.Init(Reply.Text("SMTP.FromEmail"), Reply.Text("SMTP.MailServer1"), port, Reply.Text("SMTP.Enabled") == "yes");
    m.Authentication().Init(Reply.Text("SMTP.Authentication.A1.Enabled") == "yes",
                            Reply.Text("SMTP.Authentication.A1.UserName"),
                            Reply.Text("SMTP.Authentication.A1.Password"), zktlsNone);
    // The old receivers must go first, or each read would add the address again. The whole ToEmail
    // text becomes a single receiver.
    m.Receivers().Clear();
    const std::string to = Reply.Text("SMTP.ToEmail");
    if (!to.empty()) m.Receivers().AddReceiver(to);
}

void TApi::ParseFtpService(TZkCamReply& Reply, TZkCamReadResult& Into) {
    // Only the exact text "no" for Passive selects PORT mode; any other value selects PASV.
    Into.Parameters->FtpService().Init(Reply.Text("EventServers.FTP.F0.Address"),
                                       Reply.Text("EventServers.FTP.F0.Port"), Reply.Text("EventServers.FTP.F0.Login"),
                                       Reply.Text("EventServers.FTP.F0.Password"),
                                       Reply.Text("EventServers.FTP.F0.UploadPath"),
                                       Reply.Text("EventServers.FTP.F0.Passive") == "no" ? ftpmPORT : ftpmPASV, 0,
                                       !Reply.Text("EventServers.FTP.F0.Name").empty());
}

void TApi::ParsePTZSettings(TZkCamReply& Reply, TZkCamReadResult& Into) {
    // The presence of the key decides both the mode and the second argument; its value is not
    // looked at.
    const bool led = Reply.Has("StatusLED.Usage");
    Into.Parameters->PTZSettings().InitLed(led ? lmOn : lmOff, led);
}

void TApi::ParseUsers(TZkCamReply& Reply, TZkCamReadResult& Into) {
    // The order matters: groups run from the highest level to the lowest, because a user listed in
    // several groups keeps the first level found. With admin "root" and operator "root,anna", root
    // becomes uaAdmin and anna uaOperator.
    static const std::pair<const char*, TZkUserAccess> kGroups[] = {{"admin", uaAdmin},
                                                                    {"operator", uaOperator},
                                                                    {"ptz", uaOperator},
                                                                    {"viewer", uaVisitor},
                                                                    {"anonymous", uaPresent}};
    TZkCamUserCollection& users = *Into.Users;
    users.BeginUpdate();
    users.Clear();
    for (const auto& [group, access] : kGroups) {
        const std::string list = Reply.Text(group);
        // Walks a comma-separated list. When no comma is left, min turns npos into the list's
        // length, so the last name is taken whole and the next start lies past the end. The count
        // limit bounds what an overlong reply can add.
        for (size_t from = 0; from < list.size() && users.Count() < 1000;) {
            const size_t comma = std::min(list.find(',', from), list.size());
            const std::string name = Trim(list.substr(from, comma - from));
            // The first group that names a user decides its level.
            if (!name.empty() && users.FindUser(name) < 0) users.AddUser(name, "", access);
            from = comma + 1;
        }
    }
    users.EndUpdate();
    Into.MaxUsers = users.Count();
}

// ---------------------------------------------------------------------------------------------
// Reads

bool TApi::GetCameraParameters(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    const std::string script = ParamScript(Camera);
    return ZkVendorRead(
        Camera, URL(Camera, script, "action=list"), script, Flag, TZkCamReply::rfKeyValue, Into,
        [](TZkCamReply& Reply, TZkCamReadResult& To) {
            // ParseCameraParameters passes over absent keys without complaint, so a reply of
            // another kind would otherwise look like a successful read. Either of the two keys is
            // enough to accept it.
            if (!Reply.Has("Properties.API.HTTP.Version") && !Reply.Has("Properties.System.SerialNumber"))
                Reply.Fail("", "the reply is no parameter list");
            ParseCameraParameters(Reply, To);
        });
}

bool TApi::GetImageSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return ZkVendorRead(Camera, URL(Camera, "com/ptz", "info=1"), "com/ptz", Flag, TZkCamReply::rfKeyValue, Into,
                        [](TZkCamReply& Reply, TZkCamReadResult& To) {
                            // Int falls back to 0, which could not be told from a real reading, so
                            // the key's absence is reported first.
                            if (!Reply.Has("brightness")) Reply.Fail("brightness", "the reply holds no brightness");
                            To.Image.Brightness = Reply.Int("brightness", 0);
                        });
}

bool TApi::GetUsers(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return ZkVendorRead(Camera, URL(Camera, "pwdgrp", "action=get"), "pwdgrp", Flag, TZkCamReply::rfKeyValue, Into,
                        [](TZkCamReply& Reply, TZkCamReadResult& To) {
                            ParseUsers(Reply, To);
                            Reply.RequireSomeKey();
                        });
}

// ---------------------------------------------------------------------------------------------
// Users

bool TApi::AddUser(TZkCamera* Camera, int32_t Index) {
    // Index refers to the camera's current user collection, so the entry must already be there,
    // with its new values, before this is called.
    if (Index < 0 || Index >= Camera->Users().Count()) return false;
    const TZkCamUser* u = Camera->Users().Items(Index);
    return Request(Camera, "pwdgrp",
                   "action=add&user=" + ZkEnc(u->UserName()) + "&pwd=" + ZkEnc(u->Password()) +
                       "&grp=users&sgrp=" + GroupsOf(u->Access()));
}

bool TApi::DeleteUser(TZkCamera* Camera, int32_t Index) {
    if (Index < 0 || Index >= Camera->Users().Count()) return false;
    // The old name is used because a renamed entry is still known to the camera under the name it
    // had before.
    return Request(Camera, "pwdgrp", "action=remove&user=" + ZkEnc(Camera->Users().Items(Index)->OldUserName()));
}

bool TApi::ModifyUser(TZkCamera* Camera, int32_t Index) {
    if (Index < 0 || Index >= Camera->Users().Count()) return false;
    const TZkCamUser* u = Camera->Users().Items(Index);
    // With a password at hand, a rename is done as a removal of the old name followed by an
    // addition of the new one. The addition is sent only when the removal succeeded.
    if (u->UserName() != u->OldUserName() && !u->Password().empty())
        return DeleteUser(Camera, Index) && AddUser(Camera, Index);
    return Request(Camera, "pwdgrp",
                   "action=update&user=" + ZkEnc(u->UserName()) + "&pwd=" + ZkEnc(u->Password()) +
                       "&sgrp=" + GroupsOf(u->Access()));
}

bool TApi::ChangeUsers(TZkCamera* Camera, TZkCollectionItemOperation Operation, int32_t Index) {
    switch (Operation) {
        case zkcioAdd: return AddUser(Camera, Index);
        case zkcioDelete: return DeleteUser(Camera, Index);
        // Every operation other than add and delete is treated as a modification.
        default: return ModifyUser(Camera, Index);
    }
}

// ---------------------------------------------------------------------------------------------
// The rest

bool TApi::CallMethod(TZkCamera*, TZkCamMethod, const std::string&, std::string& Result) {
    // No method is carried out through this call; Result is cleared so that the caller is not left
    // with text from an earlier one. Movement goes through GetMoveURLs and GetStopURL.
    Result.clear();
    return false;
}

std::string TApi::SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value) {
    switch (Property) {
        case zkcp_dmAlias: return URL(Camera, ParamScript(Camera), "action=update&Brand.ProdFullName=" + ZkEnc(Value));
        case zkcp_Brightness: return URL(Camera, "com/ptz", "brightness=" + ZkEnc(Value));
        // An empty address tells the caller that this property cannot be set by a single request
        // here.
        default: return {};
    }
}

std::string TApi::GetMJpegURL(TZkCamera* Camera) {
    // Indexed by the TZkVideoResolution value, so the entries must stay in the enumeration's order
    // and a new resolution needs an entry here.
    static const char* const kResolutions[] = {"",         "160x120",  "320x240",  "640x480",
                                               "1024x768", "1280x720", "1900x1280"};
    const TZkVideoResolution r = Camera->VideoResolution();
    // A higher compression means smaller frames and a coarser picture, so favouring motion takes
    // 100, favouring clarity 30, and anything else 50.
    const char* c = Camera->Quality() == qtFavorMotion ? "100" : Camera->Quality() == qtFavorClarity ? "30" : "50";
    return URL(Camera, "mjpg/video",
               (r == zkDefault ? std::string() : "resolution=" + std::string(kResolutions[r]) + "&") +
                   "compression=" + c + "&fps=" + std::to_string(Camera->GetFramePerSecInt()));
}

std::string TApi::GetH264URL(TZkCamera* Camera) { return ZkRtspURL(Camera, "/onvif-media/media.amp"); }

bool TApi::GetColorControlPropertyRange(TZkCamera*, TZkColorControlProperty Property, int32_t& Min, int32_t& Max,
                                        int32_t& Default, int32_t& Step) {
    // For other properties the output arguments are left untouched, so callers must check the
    // result before using them.
    if (Property != zkccpBrightness) return false;
    Min = 1, Max = 9999, Default = 5000, Step = 1;
    return true;
}

void TApi::GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2) {
    // Indexed by the direction's value, so the order must follow TZkCamMovementEx up to
    // zkdDownRight.
    static const char* const kNames[] = {"home", "",       "",        "left",     "up",       "right",
                                         "down", "upleft", "upright", "downleft", "downright"};
    URL2.clear();
    URL.clear();
    // The parameter named URL hides the method of that name, hence the TApi:: prefix. The patrols
    // are tested before the table is used, and a direction past zkdDownRight leaves both addresses
    // empty.
    if (Direction == zkdHPatrol) URL = TApi::URL(Camera, "com/ptz", "rpan=360");
    else if (Direction == zkdVPatrol) URL = TApi::URL(Camera, "com/ptz", "rtilt=360");
    else if (Direction <= zkdDownRight) URL = TApi::URL(Camera, "com/ptz", std::string("move=") + kNames[Direction]);
}

std::string TApi::GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction) {
    // Mirrors GetMoveURLs: a patrol is answered with zero for the same parameter that started it,
    // every other direction with "move=stop".
    if (Direction == zkdHPatrol) return URL(Camera, "com/ptz", "rpan=0");
    if (Direction == zkdVPatrol) return URL(Camera, "com/ptz", "rtilt=0");
    return URL(Camera, "com/ptz", "move=stop");
}

TZkCamProperties TApi::GetAvailableProperties(TZkCamera*, TZkCamPropertyGroup Group) {
    switch (Group) {
        // The ranges rest on the order of the property enumeration, so inserting or moving a
        // property there can change what a group offers.
        case zkcpDateTimeParameter: return ZkPropertyRange(zkcp_DateTimeParameter, zkcp_dtpNTPServer);
        case zkcpNetwork: return ZkPropertyRange(zkcp_Network, zkcp_netDNSServer);
        case zkcpMailService:
            return ZkPropertyRange(zkcp_msSender, zkcp_msSMTPPassword) | TZkCamProperties{zkcp_MailService};
        case zkcpFtpService: return ZkPropertyRange(zkcp_FtpService, zkcp_fsUploadInterval);
        case zkcpPTZSettings:
        case zkcpPTZSettingsLed: return {zkcp_ptzsLedMode, zkcp_ptzsAutoLed};
        case zkcpParameters: return {zkcp_dmID, zkcp_dmVersion, zkcp_dmAlias};
        case zkcpImageSettings: return {zkcp_Brightness};
        case zkcpUsers: return {zkcp_Users};
        default: return {};
    }
}

TZkCamMethods TApi::GetAvailableMethods(TZkCamera*, TZkCamPropertyGroup Group) {
    return Group == zkcpNone ? TZkCamMethods{zkcm_Move} : TZkCamMethods{};
}

TZkCamAPIGetFunction TApi::GetGetFunc(TZkCamera*, TZkCamPropertyGroup Group) {
    switch (Group) {
        case zkcpParameters: return GetCameraParameters;
        case zkcpImageSettings: return GetImageSettings;
        case zkcpUsers: return GetUsers;
        // Callers must test for nullptr, which stands for a group that has no reader in this
        // class.
        default: return nullptr;
    }
}

}  // namespace orbusta
