/*
 * Reads and writes the settings of a camera whose interface is a set of .cgi scripts answering
 * with key=value text. A read requests one script and passes the reply to the parser of one
 * settings group; a write builds a URL from the camera's current parameters and leaves sending it
 * to the caller. User changes and device methods are sent from here directly. Parsers and URL
 * builders form pairs that convert between the camera's units and the program's, so a change to
 * one conversion needs the opposite change in its partner.
 */
#include "ipcam/control/vendors/MZkFoscamAPI_Ver1.h"

#include "camera/MZkCamera.h"
#include "camera/MZkCameraParameters.h"
#include "camera/MZkCameraUsers.h"
#include "foundation/net/MZkInetUtils.h"
#include "ipcam/control/MZkCamReply.h"
#include "ipcam/control/vendors/MZkVendorCommon.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

using TApi = TZkFoscamAPI_Ver1;
using TParse = void (*)(TZkCamReply&, TZkCamReadResult&);

// The order matters: the position plus one is the day number of the scheduler cells, so "sun" is
// day 1 and "sat" is day 7. The names are also part of the schedule keys in both the read and the
// write.
constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct TBaud {
    int32_t Code;
    int32_t Rate;
};
// Must stay sorted by ascending rate, because CodeFromBaud keeps the last entry that does not
// exceed the requested rate.
constexpr TBaud kBauds[] = {{9, 1200},   {11, 2400},  {12, 4800},    {13, 9600},
                            {14, 19200}, {15, 38400}, {4097, 57600}, {4098, 115200}};
// Returned for a code missing from the table; it equals none of the table's rates, so it cannot be
// mistaken for one of them.
constexpr int32_t kUnknownBaud = 2097152;

// A read of one script whose reply one parser stores.
bool Read(TZkCamera* Camera, const char* Script, TZkCamReadResult& Into, std::atomic<bool>& Flag, TParse Parse) {
    // The script name serves twice, in the URL and as the name given to the reply. The parsers
    // accept missing keys, so a reply holding none of them would pass unnoticed if RequireSomeKey
    // did not follow the parser.
    return ZkVendorRead(Camera, TApi::GetCGI(Camera, Script), Script, Flag, TZkCamReply::rfKeyValue, Into,
                        [&](TZkCamReply& Reply, TZkCamReadResult& To) {
                            Parse(Reply, To);
                            Reply.RequireSomeKey();
                        });
}

// The group writes here take a single request: index 0 gets the URL and other indexes get an empty
// string. The URL argument is built before this test, so the builder runs for those indexes too.
std::string Single(int32_t Index, const std::string& URL) { return Index == 0 ? URL : std::string(); }

// Requests a method's script; true when the camera took it.
bool CallMethodStr(TZkCamera* Camera, const std::string& Script, const std::string& Query,
                   std::string* Reply = nullptr) {
    // This flag is local and nothing else sets it, so a caller of this function has no means to
    // signal the request through it.
    std::atomic<bool> flag{false};
    TZkCamResponse response;
    const bool ok = Camera->ExecuteRequest(TApi::GetCGI(Camera, Script, false, Query), &flag, false,
                                           kZkCamMaxReplyBytes, response);
    // On failure the caller's string is emptied, so text from an earlier call cannot pass for a
    // reply.
    if (Reply != nullptr) *Reply = ok ? response.Body : std::string();
    return ok;
}

// An unknown or missing level becomes uaNone instead of being taken for a visitor. The opposite
// mapping is not symmetrical: PriFromAccess writes uaNone as "0", the code that reads back as
// uaVisitor.
TZkUserAccess AccessFromPri(int32_t Pri) {
    switch (Pri) {
        case 0: return uaVisitor;
        case 1: return uaOperator;
        case 2: return uaAdmin;
        default: return uaNone;
    }
}

const char* PriFromAccess(TZkUserAccess Access) {
    switch (Access) {
        case uaOperator: return "1";
        case uaAdmin: return "2";
        default: return "0";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// URLs

std::string TApi::GetParamsForCGI(const std::string& Extra, const std::string& User, bool Flag,
                                  const std::string& Password) {
    // Extra must already be encoded, since just the user name and the password are encoded here.
    // Extra "command=1" with user "bob" and password "x" gives "?command=1&user=bob&pwd=x". With
    // Flag set the names become cam_user and cam_pwd; the PPPoE, mail and FTP writes need this
    // because they carry user and pwd fields of their own, which would otherwise clash with the
    // login. An empty user name leaves out both credentials, even if a password is set.
    std::string query = Extra;
    if (!User.empty()) {
        const std::string p = Flag ? "cam_" : "";
        if (!query.empty()) query += "&";
        query += p + "user=" + ZkEnc(User) + "&" + p + "pwd=" + ZkEnc(Password);
    }
    return query.empty() ? query : "?" + query;
}

std::string TApi::DoGetCGI(const std::string& Host, uint16_t Port, const std::string& Script, bool Flag,
                           const std::string& Extra, const std::string& Password, const std::string& User) {
    // The password comes before the user name in this function's parameters but after it in
    // GetParamsForCGI. Both are strings, so the compiler will not notice a swap.
    return "http://" + GetHTTPHost(Host, Port) + "/" + Script + ".cgi" + GetParamsForCGI(Extra, User, Flag, Password);
}

std::string TApi::GetCGI(TZkCamera* Camera, const std::string& Script, bool Flag, const std::string& Extra) {
    // Host, port and credentials are read from the camera at the time of the call, so a URL kept
    // for later does not follow a change of login.
    return DoGetCGI(Camera->CameraHost(), Camera->CameraPort(), Script, Flag, Extra, Camera->UserPassword(),
                    Camera->UserName());
}

// ---------------------------------------------------------------------------------------------
// Codes

int32_t TApi::BaudFromCode(int32_t Code) {
    for (const TBaud& b : kBauds)
        if (b.Code == Code) return b.Rate;
    return kUnknownBaud;
}

std::string TApi::CodeFromBaud(int32_t Rate) {
    // Picks the highest table rate that is not above the requested one: 10000 passes 1200, 2400,
    // 4800 and 9600 and ends with code 13. A rate below 1200 matches nothing and gives an empty
    // string.
    std::string code;
    for (const TBaud& b : kBauds)
        if (b.Rate <= Rate) code = std::to_string(b.Code);
    return code;
}

int32_t TApi::ResolutionCode(TZkVideoResolution Resolution) {
    // A negative result means that there is no code to send, and GetMJpegURL tests for it. Sizes
    // without their own case share code 32, which ResolutionFromCode reads back as 640x480, so
    // larger sizes do not survive a round trip.
    switch (Resolution) {
        case zkDefault: return -1;
        case zk160_120: return 2;
        case zk320_240: return 8;
        default: return 32;
    }
}

TZkVideoResolution TApi::ResolutionFromCode(int32_t Code) {
    switch (Code) {
        case 2: return zk160_120;
        case 8: return zk320_240;
        case 32: return zk640_480;
        default: return zkDefault;
    }
}

// ---------------------------------------------------------------------------------------------
// Parsers

void TApi::ParseImageSettings(TZkCamReply& Reply, TZkCamReadResult& Into) {
    TZkCamImageValues& image = Into.Image;
    // Quality, focus type and focus distance are not taken from the reply; they get fixed values
    // so that the result holds nothing left over from before.
    image.Quality = qtStandard;
    image.FocusType = zkcfFocusAuto;
    image.FocusDistance = 1;
    image.VideoResolution = zkDefault;
    if (Reply.Has("resolution")) image.VideoResolution = ResolutionFromCode(Reply.Int("resolution", 0));
    // The fallbacks 128 and 4 match the defaults that GetColorControlPropertyRange reports for
    // brightness and contrast; keep them equal.
    image.Brightness = Reply.Int("brightness", 128);
    image.Contrast = Reply.Int("contrast", 4);
    image.VideoMode = ZkEnumValue(Reply, "mode", vm50HZ, 3);
    image.Flip = Reply.Int("flip", 0);
}

void TApi::ParseUsers(TZkCamReply& Reply, TZkCamReadResult& Into) {
    // MaxUsers becomes the number of slots in the camera's table, empty ones included, while the
    // collection receives just the named users. With user1_name=ann, an empty user2_name,
    // user3_name=bob and no user4_name, MaxUsers is 3 and the collection holds two users.
    // UpdateUsers needs the slot count to blank unused slots.
    Into.MaxUsers = 0;
    TZkCamUserCollection& users = *Into.Users;
    // BeginUpdate and EndUpdate must stay paired, so the loop leaves with break and not with
    // return.
    users.BeginUpdate();
    users.Clear();
    // The camera numbers its users from 1; the table ends at the first missing name key.
    for (int32_t n = 1; n <= 1000 && Reply.Ok(); ++n) {
        const std::string key = "user" + std::to_string(n);
        if (!Reply.Has(key + "_name")) break;
        const std::string name = Trim(Reply.Text(key + "_name"));
        // A missing level is read as -1, which gives uaNone; a fallback of 0 would turn the user
        // into a visitor.
        if (!name.empty()) users.AddUser(name, Reply.Text(key + "_pwd"), AccessFromPri(Reply.Int(key + "_pri", -1)));
        Into.MaxUsers = n;
    }
    users.EndUpdate();
}

void TApi::ParseNetwork(TZkCamReply& Reply, TZkCamReadResult& Into) {
    // A missing or empty address is how a dynamic address is recognised. SetNetworkURL mirrors
    // this by leaving out "ip" when the address is dynamic.
    const std::string ip = Reply.Text("ip");
    Into.Parameters->Network().Init(ip.empty(), ip, Reply.Text("mask", "255.255.255.0"),
                                    Reply.Text("gateway", "192.168.1.0"), Reply.Text("dns", "192.168.1.0"),
                                    Reply.Text("port", "80"));
}

void TApi::ParseDateTime(TZkCamReply& Reply, TZkCamReadResult& Into) {
    TZkDateTimeParameter& dt = Into.Parameters->DateTimeParameter();
    if (Reply.Has("now")) {
        // The camera counts seconds from 1970, and Sec1970 shifts that to the program's own count.
        // The limit is reduced by Sec1970 in 64-bit arithmetic, so the later 32-bit addition
        // cannot wrap. A negative or too large time fails the reply and leaves the stored time
        // alone.
        const int64_t now = Reply.Int64("now", 0);
        if (now < 0 || now > UINT32_MAX - int64_t(dt.Sec1970())) Reply.Fail("now", "the time is out of range");
        else dt.DoSetNowCam(TZkDateTimeParameter::SecondToTime(uint32_t(now) + dt.Sec1970()), ZkNowDateTime());
    }
    if (Reply.Has("tz")) dt.DoSetTimeZone(Reply.Int("tz", 0));
    if (Reply.Has("ntp_enable")) dt.DoSetNTPEnabled(Reply.Bool("ntp_enable"));
    if (Reply.Has("ntp_svr")) dt.DoSetNTPServer(Reply.Text("ntp_svr"));
}

void TApi::ParseWirelessLan(TZkCamReply& Reply, TZkCamReadResult& Into) {
    TZkWirelessLan& wl = Into.Parameters->WirelessLan();
    wl.DoSetIsUsed(Reply.Bool("wifi_enable"));
    // The reply describes one network, so the list is rebuilt with a single item, which is made
    // current at the end. SetWirelessLanURL depends on that index pointing at an existing item.
    wl.Networks().Clear();
    TZkWirelessNetworkItem* net = wl.Networks().Add();
    net->Init(Reply.Text("wifi_ssid"), ZkEnumValue(Reply, "wifi_encrypt", zketNone, 6),
              ZkEnumValue(Reply, "wifi_mode", zkntInfra, 2), "", -1);
    net->WPA().Init(Reply.Text("wifi_wpa_psk"));
    // The camera numbers its default key from 0 and the program from 1: wifi_defkey=2 is stored as
    // 3, and SetWirelessLanURL subtracts 1 again.
    net->WEP().Init(ZkEnumValue(Reply, "wifi_authtype", zkaeOpenSystem, 2),
                    ZkEnumValue(Reply, "wifi_keyformat", zkefHex, 2), Reply.Int("wifi_defkey", 0) + 1);
    net->WEP().Keys().Clear();
    for (int n = 1; n <= 4; ++n) {
        const std::string key = "wifi_key" + std::to_string(n);
        const std::string value = Reply.Text(key);
        if (!value.empty()) net->WEP().Keys().AddKey(value, ZkEnumValue(Reply, key + "_bits", zkeb64bits, 2));
    }
    wl.DoSetCurrentConnectionIndex(0);
}

void TApi::ParseADSL(TZkCamReply& Reply, TZkCamReadResult& Into) {
    Into.Parameters->ADSL().Init(Reply.Bool("pppoe_enable"), Reply.Text("pppoe_user"), Reply.Text("pppoe_pwd"));
}

void TApi::ParseMailService(TZkCamReply& Reply, TZkCamReadResult& Into) {
    TZkMailService& mail = Into.Parameters->MailService();
    mail.Init(Reply.Text("mail_sender"), Reply.Text("mail_svr"), Reply.Text("mail_port"), Reply.Bool("mail_inet_ip"));
    const std::string user = Reply.Text("mail_user");
    // The need for authentication is derived from the presence of a user name. SetMailServiceURL
    // sends an empty name when authentication is off, so that state survives a round trip.
    mail.Authentication().Init(!user.empty(), user, Reply.Text("mail_pwd"), zktlsNone);
    mail.Receivers().Clear();
    for (int n = 1; n <= 4; ++n) {
        const std::string receiver = Reply.Text("mail_receiver" + std::to_string(n));
        if (!receiver.empty()) mail.Receivers().AddReceiver(receiver);
    }
}

void TApi::ParseFtpService(TZkCamReply& Reply, TZkCamReadResult& Into) {
    // One number carries two settings: 0 means that uploading is off, and 30 means on with an
    // interval of 30. SetFtpServiceURL sends 0 when uploading is disabled, whatever interval is
    // stored.
    const int32_t interval = Reply.Int("ftp_upload_interval", 0);
    Into.Parameters->FtpService().Init(Reply.Text("ftp_svr"), Reply.Text("ftp_port"), Reply.Text("ftp_user"),
                                       Reply.Text("ftp_pwd"), Reply.Text("ftp_dir"),
                                       ZkEnumValue(Reply, "ftp_mode", ftpmPASV, 2), interval, interval >= 1);
}

void TApi::ParseAlarmService(TZkCamReply& Reply, TZkCamReadResult& Into) {
    TZkAlarmService& alarm = Into.Parameters->AlarmService();
    const int32_t interval = Reply.Int("alarm_upload_interval", 0);
    // Sensitivity runs in the opposite direction on the camera: 3 is stored as 7, and
    // SetAlarmServiceURL sends 10 - 7 = 3. The literal arguments in this call are settings with no
    // key read from this reply.
    alarm.Init(Reply.Bool("alarm_motion_armed"), 10 - Reply.Int("alarm_motion_sensitivity", 0),
               Reply.Bool("alarm_input_armed"), ZkEnumValue(Reply, "alarm_ioin_level", zkalLow, 2), 0, zkmpqNormal,
               zkmslNotUse, ZkEnumValue(Reply, "alarm_ioout_level", zkalLow, 2), Reply.Bool("alarm_iolinkage"),
               Reply.Bool("alarm_mail"), interval >= 1, interval, false, false, 30,
               Reply.Bool("alarm_schedule_enable"));
    // Old cells are cleared before the schedule from the reply is filled in.
    alarm.DoClearScheduler();
    for (int day = 0; day < 7; ++day) {
        for (int part = 0; part < 3; ++part) {
            const std::string key = std::string("alarm_schedule_") + kDays[day] + "_" + std::to_string(part);
            // Each day arrives as three numbers of eight hours, with four bits per hour and the
            // lowest bits first. For part 1 the value 768 is 3 shifted left by 8, so h = 2
            // receives 3 and the cell for hour 8 * 1 + 2 = 10 is set to 3.
            const int64_t value = Reply.Int64(key, 0);
            // Negative values down to INT32_MIN are accepted because a number with its top bit set
            // may be written as signed: -1 becomes 0xFFFFFFFF after the cast, which sets the four
            // bits of all eight hours.
            if (value < INT32_MIN || value > UINT32_MAX) Reply.Fail(key, "the value is out of range");
            const uint32_t bits = static_cast<uint32_t>(value);
            for (int h = 0; h < 8; ++h)
                alarm.DoSetSchedulerCell(8 * part + h, day + 1, static_cast<int32_t>((bits >> (4 * h)) & 0xF));
        }
    }
    // The reply supplies no detection area, so the cells get -1 and nothing from an earlier area
    // remains.
    for (int row = 0; row < TZkAlarmService::kAreaSize; ++row)
        for (int col = 0; col < TZkAlarmService::kAreaSize; ++col) alarm.DoSetAreaCell(row, col, -1);
}

void TApi::ParseDecoder(TZkCamReply& Reply, TZkCamReadResult& Into) {
    // Without the key the stored rate is kept, while a present but unknown code replaces it with
    // kUnknownBaud.
    if (Reply.Has("decoder_baud")) Into.Parameters->Decoder().Init(BaudFromCode(Reply.Int("decoder_baud", 0)));
}

void TApi::ParsePTZSettings(TZkCamReply& Reply, TZkCamReadResult& Into) {
    TZkPTZSettings& ptz = Into.Parameters->PTZSettings();
    ptz.InitLed(ZkEnumValue(Reply, "led_mode", lmOff, 3), false);
    // The general patrol rate is inverted, so a camera value of 30 is stored as 70 and
    // SetPTZSettingsURL sends 30 again. The four directional rates are stored as they come; do not
    // invert them.
    ptz.InitMovement(Reply.Bool("ptz_center_onstart"), Reply.Int("ptz_auto_patrol_interval", 0),
                     ZkEnumValue(Reply, "ptz_auto_patrol_type", ptBoth, 4), Reply.Int("ptz_patrol_h_rounds", 100),
                     Reply.Int("ptz_patrol_v_rounds", 100), 100 - Reply.Int("ptz_patrol_rate", 0),
                     Reply.Int("ptz_patrol_up_rate", 100), Reply.Int("ptz_patrol_down_rate", 100),
                     Reply.Int("ptz_patrol_left_rate", 100), Reply.Int("ptz_patrol_right_rate", 100));
}

void TApi::ParseCameraParameters(TZkCamReply& Reply, TZkCamReadResult& Into) {
    TZkCameraParameters& p = *Into.Parameters;
    if (Reply.Has("id")) p.SetID(Reply.Text("id"));
    if (Reply.Has("sys_ver")) p.SetVersion(Reply.Text("sys_ver"));
    if (Reply.Has("alias")) p.SetAliasFromAPI(Reply.Text("alias"));
    if (Reply.Has("upnp_enable")) p.DoSetUPnPtoMapPort(Reply.Bool("upnp_enable"));
}

// ---------------------------------------------------------------------------------------------
// Reads

bool TApi::GetImageSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    // Image settings come from their own script, and the PTZ settings from get_misc. The other
    // reads request get_params separately and pick out their own keys, so reading several groups
    // repeats that request.
    return Read(Camera, "get_camera_params", Into, Flag, ParseImageSettings);
}
bool TApi::GetUsers(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_params", Into, Flag, ParseUsers);
}
bool TApi::GetNetwork(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_params", Into, Flag, ParseNetwork);
}
bool TApi::GetDateTime(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_params", Into, Flag, ParseDateTime);
}
bool TApi::GetWirelessLan(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_params", Into, Flag, ParseWirelessLan);
}
bool TApi::GetADSL(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_params", Into, Flag, ParseADSL);
}
bool TApi::GetMailService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_params", Into, Flag, ParseMailService);
}
bool TApi::GetFtpService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_params", Into, Flag, ParseFtpService);
}
bool TApi::GetAlarmService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_params", Into, Flag, ParseAlarmService);
}
bool TApi::GetDecoder(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_params", Into, Flag, ParseDecoder);
}
bool TApi::GetPTZSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_misc", Into, Flag, ParsePTZSettings);
}
bool TApi::GetCameraParameters(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, "get_params", Into, Flag, ParseCameraParameters);
}

// ---------------------------------------------------------------------------------------------
// Writes

std::string TApi::SetDateTimeURL(TZkCamera* Camera, int32_t Index) {
    const TZkDateTimeParameter& dt = Camera->Parameters().DateTimeParameter();
    std::string q;
    // The clock is sent just when it follows the PC; otherwise "now" is left out of the request.
    // Widening to 64 bits before the subtraction keeps the difference from wrapping as an unsigned
    // number. The trailing "&" is fine because "tz" follows in both cases.
    if (dt.SyncWithPC())
        q = "now=" + ZkV(int64_t(TZkDateTimeParameter::ConvertDateTimeToSec(ZkNowDateTime())) - dt.Sec1970()) + "&";
    q += "tz=" + ZkV(dt.TimeZone()) + "&ntp_enable=" + ZkV(dt.NTPEnabled()) + "&ntp_server=" + ZkEnc(dt.NTPServer());
    return Single(Index, GetCGI(Camera, "set_datetime", false, q));
}

std::string TApi::SetNetworkURL(TZkCamera* Camera, int32_t Index) {
    const TZkCamNetworkProperties& n = Camera->Parameters().Network();
    std::string q;
    if (!n.DynamicIP()) q = "ip=" + ZkEnc(n.IPAddr()) + "&";
    q += "mask=" + ZkEnc(n.SubnetMask()) + "&gateway=" + ZkEnc(n.Gateway()) + "&dns=" + ZkEnc(n.DNSServer()) +
         "&port=" + ZkEnc(n.HttpPort());
    return Single(Index, GetCGI(Camera, "set_network", false, q));
}

std::string TApi::SetWirelessLanURL(TZkCamera* Camera, int32_t Index) {
    TZkWirelessLan& wl = Camera->Parameters().WirelessLan();
    const int32_t current = wl.CurrentConnectionIndex();
    // Without a valid current network there is nothing to describe, so no URL is produced, even
    // when wireless is switched off.
    if (Index != 0 || current < 0 || current >= wl.Networks().Count()) return {};
    // These are the values for a switched-off or unused part. The full set of keys is sent in each
    // write, so choosing WPA, for instance, sends empty WEP keys along with it. The branches below
    // replace just the parts that apply.
    std::string enable = "&enable=0", ssid = "&ssid=", mode = "&mode=0", encrypt = "&encrypt=0", auth = "&authtype=0",
                format = "&keyformat=0", defkey = "&defkey=0",
                keys = "&key1=&key2=&key3=&key4=", bits = "&key1_bits=0&key2_bits=0&key3_bits=0&key4_bits=0",
                psk = "&wpa_psk=";
    if (wl.IsUsed()) {
        const TZkWirelessNetworkItem* net = wl.Networks().Items(current);
        enable = "&enable=1";
        ssid += ZkEnc(net->SSID());
        mode = "&mode=" + ZkV(int64_t(net->NetworkType()));
        encrypt = "&encrypt=" + ZkV(int64_t(net->Encryption()));
        if (net->Encryption() == zketWEP) {
            const TZkWEP& wep = net->WEP();
            auth = "&authtype=" + ZkV(int64_t(wep.Authentication()));
            format = "&keyformat=" + ZkV(int64_t(wep.KeyFormat()));
            // Reverses the +1 of ParseWirelessLan; the lower bound of 0 keeps an unset key number
            // from being sent as -1.
            defkey = "&defkey=" + ZkV(int64_t(std::max(0, wep.DefaultTXKey() - 1)));
            keys.clear();
            bits.clear();
            for (int n = 1; n <= 4; ++n) {
                // Four slots are written whatever the number of stored keys. With two keys, slots
                // 3 and 4 go out empty with a bit code of 0.
                const bool has = n <= wep.Keys().Count();
                keys += "&key" + std::to_string(n) + "=" + (has ? ZkEnc(wep.Keys().Items(n - 1)->Key()) : "");
                bits += "&key" + std::to_string(n) +
                        "_bits=" + (has ? ZkV(int64_t(wep.Keys().Items(n - 1)->KeyBits())) : "0");
            }
        } else if (net->Encryption() > zketWEP) {
            psk += ZkEnc(net->WPA().ShareKey());
        }
    }
    return GetCGI(Camera, "set_wifi", false,
                  "channel=5" + enable + ssid + mode + encrypt + auth + format + defkey + keys + bits + psk);
}

std::string TApi::SetADSLURL(TZkCamera* Camera, int32_t Index) {
    const TZkADSL& a = Camera->Parameters().ADSL();
    return Single(Index,
                  GetCGI(Camera, "set_pppoe", true,
                         "enable=" + ZkV(a.IsUsed()) + "&user=" + ZkEnc(a.User()) + "&pwd=" + ZkEnc(a.Password())));
}

std::string TApi::SetMailServiceURL(TZkCamera* Camera, int32_t Index) {
    const TZkMailService& m = Camera->Parameters().MailService();
    std::string q = "svr=" + ZkEnc(m.SMTPServer()) + "&port=" + ZkEnc(m.SMTPPort());
    if (m.Authentication().NeedAuthentication())
        q += "&user=" + ZkEnc(m.Authentication().SMTPUser()) + "&pwd=" + ZkEnc(m.Authentication().SMTPPassword());
    else q += "&user=&pwd=";
    // A receiver that is being freed is left out of the write it causes.
    std::vector<std::string> receivers;
    // Collecting first closes the gaps. If the second of three receivers is leaving, the first and
    // third go out as receiver1 and receiver3 of the old list becomes receiver2; receiver3 and
    // receiver4 are sent empty. Receivers beyond the fourth are not sent.
    for (int i = 0; i < m.Receivers().Count(); ++i)
        if (!m.Receivers().Items(i)->Leaving()) receivers.push_back(m.Receivers().Items(i)->Receiver());
    for (size_t n = 1; n <= 4; ++n)
        q += "&receiver" + std::to_string(n) + "=" + (n <= receivers.size() ? ZkEnc(receivers[n - 1]) : "");
    q += "&sender=" + ZkEnc(m.Sender()) + "&mail_inet_ip=" + ZkV(m.ReportInternetIPbyMail());
    return Single(Index, GetCGI(Camera, "set_mail", true, q));
}

std::string TApi::SetFtpServiceURL(TZkCamera* Camera, int32_t Index) {
    const TZkFtpService& f = Camera->Parameters().FtpService();
    const std::string q = "svr=" + ZkEnc(f.Server()) + "&port=" + ZkEnc(f.Port()) + "&user=" + ZkEnc(f.User()) +
                          "&pwd=" + ZkEnc(f.Password()) + "&dir=" + ZkEnc(f.UploadFolder()) +
                          "&mode=" + ZkV(int64_t(f.Mode())) +
                          "&upload_interval=" + (f.UploadImageEnabled() ? ZkV(int64_t(f.UploadInterval())) : "0");
    return Single(Index, GetCGI(Camera, "set_ftp", true, q));
}

std::string TApi::SetAlarmServiceURL(TZkCamera* Camera, int32_t Index) {
    const TZkAlarmService& a = Camera->Parameters().AlarmService();
    std::string q = "motion_armed=" + ZkV(a.MotionDetectEnabled()) +
                    "&motion_sensitivity=" + ZkV(int64_t(10 - a.MotionDetectSensitivity())) +
                    "&input_armed=" + ZkV(a.AlarmInputEnabled());
    bool schedule = false;
    // With neither motion nor input armed there is nothing to trigger an action, so linkage, mail,
    // upload and schedule are sent as off and the signal levels are left out. The stored choices
    // are not changed by this.
    if (a.MotionDetectEnabled() || a.AlarmInputEnabled()) {
        q += "&iolinkage=" + ZkV(a.IOLinkage()) + "&mail=" + ZkV(a.SendMail()) +
             "&upload_interval=" + (a.UploadImageEnabled() ? ZkV(int64_t(a.UploadImageInterval())) : "0") +
             "&ioin_level=" + ZkV(int64_t(a.AlarmTriggerLevel())) + "&ioout_level=" + ZkV(int64_t(a.OutputLevel()));
        schedule = a.Scheduler();
    } else {
        q += "&iolinkage=0&mail=0&upload_interval=0";
    }
    q += "&schedule_enable=" + ZkV(schedule);
    for (int day = 0; day < 7; ++day) {
        for (int part = 0; part < 3; ++part) {
            q += std::string("&schedule_") + kDays[day] + "_" + std::to_string(part) + "=";
            // The key has been appended by now, so an inactive schedule still sends its 21 keys,
            // each with an empty value.
            if (!schedule) continue;
            uint32_t bits = 0;
            // Packs the hours in the layout that ParseAlarmService unpacks: a 3 for hour 10 lands
            // in part 1 at h = 2 and gives 3 << 8 = 768. The mask stops a cell from spilling into
            // the next hour, and the unsigned type keeps the shift by 28 for the last hour well
            // defined.
            for (int h = 0; h < 8; ++h)
                bits |= (static_cast<uint32_t>(a.SchedulerEnabled(8 * part + h, day + 1)) & 0xF) << (4 * h);
            q += std::to_string(bits);
        }
    }
    return Single(Index, GetCGI(Camera, "set_alarm", false, q));
}

std::string TApi::SetDecoderURL(TZkCamera* Camera, int32_t Index) {
    return Single(
        Index, GetCGI(Camera, "set_decoder", false, "baud=" + CodeFromBaud(Camera->Parameters().Decoder().Bitrate())));
}

std::string TApi::SetPTZSettingsURL(TZkCamera* Camera, int32_t Index) {
    const TZkPTZSettings& p = Camera->Parameters().PTZSettings();
    // PatrolRate is turned back with 100 minus the value, the counterpart of ParsePTZSettings; the
    // other rates go out unchanged.
    const std::string q = "led_mode=" + ZkV(int64_t(p.LedMode())) + "&ptz_center_onstart=" + ZkV(p.CenterOnStart()) +
                          "&ptz_auto_patrol_interval=" + ZkV(int64_t(p.AutoPatrolInterval())) +
                          "&ptz_auto_patrol_type=" + ZkV(int64_t(p.AutoPatrolType())) +
                          "&ptz_patrol_h_rounds=" + ZkV(int64_t(p.PatrolHoriz())) +
                          "&ptz_patrol_v_rounds=" + ZkV(int64_t(p.PatrolVert())) +
                          "&ptz_patrol_rate=" + ZkV(int64_t(100 - p.PatrolRate())) +
                          "&ptz_patrol_up_rate=" + ZkV(int64_t(p.PatrolUpRate())) +
                          "&ptz_patrol_down_rate=" + ZkV(int64_t(p.PatrolDownRate())) +
                          "&ptz_patrol_left_rate=" + ZkV(int64_t(p.PatrolLeftRate())) +
                          "&ptz_patrol_right_rate=" + ZkV(int64_t(p.PatrolRightRate()));
    return Single(Index, GetCGI(Camera, "set_misc", false, q));
}

// ---------------------------------------------------------------------------------------------
// Users

bool TApi::UpdateUsers(TZkCamera* Camera, int32_t Skipped) {
    const TZkCamUserCollection& users = Camera->Users();
    // The whole table is sent, not just the changed user. Taking the larger of the two counts
    // covers the camera's empty slots as well as a user just added beyond the known number.
    const int32_t n = std::max(Camera->MaxUsers(), int32_t(users.Count()));
    std::string q;
    int32_t m = 1;
    for (int32_t i = 0; i < n; ++i) {
        if (i == Skipped) continue;
        // The number sent advances just for users that are written, so later users move up. With
        // three users and Skipped = 1, items 0 and 2 go out as user1 and user2.
        const std::string s = std::to_string(m++);
        if (!q.empty()) q += "&";
        if (i < users.Count()) {
            const TZkCamUser* u = users.Items(i);
            q += "user" + s + "=" + ZkEnc(u->UserName()) + "&pwd" + s + "=" + ZkEnc(u->Password()) + "&pri" + s + "=" +
                 PriFromAccess(u->Access());
        } else {
            // Slots past the last user are sent blank, so that an account left in such a slot is
            // overwritten.
            q += "user" + s + "=&pwd" + s + "=&pri" + s + "=0";
        }
    }
    return CallMethodStr(Camera, "set_users", q);
}

bool TApi::ChangeUsers(TZkCamera* Camera, TZkCollectionItemOperation Operation, int32_t Index) {
    // For a deletion the item must still be in the collection, since its index is what gets
    // skipped; if it were already removed, another user would be dropped. Other operations pass
    // -1, which matches no index, and send the list as it stands.
    return UpdateUsers(Camera, Operation == zkcioDelete ? Index : -1);
}

// ---------------------------------------------------------------------------------------------
// Methods, single properties, streams, moves

bool TApi::CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string& Param, std::string& Result) {
    // Cleared for every method; the log is the one that fills it.
    Result.clear();
    switch (Method) {
        case zkcm_wlScan: return CallMethodStr(Camera, "wifi_scan", "");
        case zkcm_wlScanResults: {
            std::string reply;
            if (!CallMethodStr(Camera, "get_wifi_scan_result", "", &reply) || reply.empty()) return false;
            TZkCamReadResult into;
            // The scan is parsed into a working copy taken from the camera and stored back after
            // success, so a bad reply leaves the camera's wireless settings as they were.
            ZkCopyFromCamera(Camera, into);
            const bool ok = ZkVendorParse(reply, "get_wifi_scan_result", TZkCamReply::rfKeyValue, into,
                                          [](TZkCamReply& Reply, TZkCamReadResult& To) {
                                              TZkWirelessLan& wl = To.Parameters->WirelessLan();
                                              wl.Networks().Clear();
                                              // No network is current while the list is being
                                              // filled; an index from the old list could point
                                              // past its new end.
                                              wl.DoSetCurrentConnectionIndex(-1);
                                              const int32_t count = Reply.Int("ap_number", 0);
                                              // The count comes from the reply and is not relied
                                              // on alone: the loop also stops at 256 entries or as
                                              // soon as the reply has failed.
                                              for (int32_t i = 0; i < count && i < 256 && Reply.Ok(); ++i) {
                                                  const std::string n = "[" + std::to_string(i) + "]";
                                                  wl.Networks().Add()->Init(
                                                      Reply.Text("ap_ssid" + n),
                                                      ZkEnumValue(Reply, "ap_security" + n, zketNone, 6),
                                                      ZkEnumValue(Reply, "ap_mode" + n, zkntInfra, 2), "", -1);
                                              }
                                              // When something was found, the first network
                                              // becomes current and wireless is marked as used. An
                                              // empty scan leaves the index at -1, and
                                              // SetWirelessLanURL then produces no URL.
                                              if (wl.Networks().Count() > 0) {
                                                  wl.DoSetCurrentConnectionIndex(0);
                                                  wl.DoSetIsUsed(true);
                                              }
                                              Reply.RequireSomeKey();
                                          });
            if (!ok) {
                Camera->ReportControlError(1, into.Error);
                return false;
            }
            // Just the wireless group is stored, so the rest of the working copy does not replace
            // the camera's other settings.
            ZkStoreIntoCamera(Camera, into, zkcpWirelessLan);
            return true;
        }
        case zkcm_dmUpgradeDeviceFirmware: return CallMethodStr(Camera, "upgrade_firmware", "file=" + ZkEnc(Param));
        case zkcm_dmBackup: return CallMethodStr(Camera, "backup_params", "");
        case zkcm_dmRestoreFactorySettings: return CallMethodStr(Camera, "restore_factory", "");
        case zkcm_dmRebootDevice: return CallMethodStr(Camera, "reboot", "");
        case zkcm_dmLog: return CallMethodStr(Camera, "get_log", "", &Result);
        case zkcm_LedOn: return CallMethodStr(Camera, "decoder_control", "command=94");
        case zkcm_LedOff: return CallMethodStr(Camera, "decoder_control", "command=95");
        case zkcm_Flip:
            return Camera->MultiExecuteVideoProperty(
                GetCGI(Camera, "camera_control", false, "param=5&value=" + ZkEnc(Param)),
                zkcmdFlipHorizontallyFlipVertically);
        default: return false;
    }
}

std::string TApi::SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value) {
    switch (Property) {
        case zkcp_dmAlias: return GetCGI(Camera, "set_alias", false, "alias=" + ZkEnc(Value));
        case zkcp_dmUPnPtoMapPort: return GetCGI(Camera, "set_upnp", false, "enable=" + ZkEnc(Value));
        case zkcp_VideoResolution: {
            int64_t v = 0;
            // The value is the program's own enum number, not a camera code. zkDefault is refused
            // because its code would be -1, and the upper limit makes the cast below valid. The
            // number of zk320_240, for example, leads to "param=0&value=8".
            if (!ZkValueToInt(Value, v) || v <= zkDefault || v > zk1900_1280) return {};
            return GetCGI(Camera, "camera_control", false,
                          "param=0&value=" + std::to_string(ResolutionCode(static_cast<TZkVideoResolution>(v))));
        }
        case zkcp_VideoMode: {
            int64_t v = 0;
            // The camera takes this number directly, so text that is not a number from 0 to 2
            // gives no URL.
            if (!ZkValueToInt(Value, v) || v < 0 || v > 2) return {};
            return GetCGI(Camera, "camera_control", false, "param=3&value=" + std::to_string(v));
        }
        case zkcp_Brightness: return GetCGI(Camera, "camera_control", false, "param=1&value=" + ZkEnc(Value));
        case zkcp_Contrast: return GetCGI(Camera, "camera_control", false, "param=2&value=" + ZkEnc(Value));
        default: return {};
    }
}

std::string TApi::GetMJpegURL(TZkCamera* Camera) {
    // The default resolution has a negative code; the parameter is then left out of the URL and no
    // size is requested.
    const int32_t code = ResolutionCode(Camera->VideoResolution());
    return GetCGI(Camera, "videostream", false, code < 0 ? "" : "resolution=" + std::to_string(code));
}

std::string TApi::GetH264URL(TZkCamera* Camera) { return ZkRtspURL(Camera, "/videoMain"); }

bool TApi::GetColorControlPropertyRange(TZkCamera*, TZkColorControlProperty Property, int32_t& Min, int32_t& Max,
                                        int32_t& Default, int32_t& Step) {
    // On false the four outputs are untouched, so a caller must not read them.
    switch (Property) {
        case zkccpBrightness: Min = 0, Max = 255, Default = 128, Step = 1; return true;
        case zkccpContrast: Min = 0, Max = 6, Default = 4, Step = 1; return true;
        default: return false;
    }
}

void TApi::GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2) {
    // Indexed by the numeric value of the direction, so the entries must follow the order of
    // TZkCamMovementEx, with zkdDownRight as the last one covered. Directions after it would read
    // past the array and get an empty URL instead. A start takes one request here, so URL2 stays
    // empty.
    static constexpr int32_t kStart[] = {25, 28, 26, 4, 0, 6, 2, 90, 91, 92, 93};
    URL2.clear();
    URL = Direction <= zkdDownRight
              ? GetCGI(Camera, "decoder_control", false, "command=" + std::to_string(kStart[Direction]))
              : std::string();
}

std::string TApi::GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction) {
    // Each stop code is one above a start code in GetMoveURLs: 28 and 29, 26 and 27, 4 and 5, 0
    // and 1, 6 and 7, 2 and 3. Directions without a case, zkdDownRight among them, return an empty
    // string.
    int32_t code = -1;
    switch (Direction) {
        case zkdHPatrol: code = 29; break;
        case zkdVPatrol: code = 27; break;
        case zkdLeft: code = 5; break;
        case zkdUp: code = 1; break;
        case zkdRight: code = 7; break;
        case zkdDown: code = 3; break;
        default: return {};
    }
    return GetCGI(Camera, "decoder_control", false, "command=" + std::to_string(code));
}

// ---------------------------------------------------------------------------------------------
// Capabilities

TZkCamProperties TApi::GetAvailableProperties(TZkCamera*, TZkCamPropertyGroup Group) {
    // A range is given by its two end values, so its content depends on the order of the property
    // enum; a property inserted between the ends would be reported as available here as well.
    switch (Group) {
        case zkcpNone: return {zkcp_Switch, zkcp_Parameters};
        case zkcpDateTimeParameter: return ZkPropertyRange(zkcp_DateTimeParameter, zkcp_dtpNTPServer);
        case zkcpNetwork: return ZkPropertyRange(zkcp_Network, zkcp_netHttpPort);
        case zkcpWirelessLan: return ZkPropertyRange(zkcp_WirelessLan, zkcp_wlKeyBits);
        case zkcpADSL: return {zkcp_ADSL, zkcp_adslUser, zkcp_adslPassword};
        case zkcpMailService:
            return ZkPropertyRange(zkcp_msSender, zkcp_msSMTPPassword) | TZkCamProperties{zkcp_MailService};
        case zkcpFtpService: return ZkPropertyRange(zkcp_FtpService, zkcp_fsUploadInterval);
        case zkcpAlarmService:
            // Listed one by one because ParseAlarmService fills some alarm settings with
            // constants; the ones named here are those it takes from the reply.
            return {zkcp_AlarmService,
                    zkcp_asMotionDetectEnabled,
                    zkcp_asMotionDetectSensitivity,
                    zkcp_asAlarmInputEnabled,
                    zkcp_asAlarmTriggerLevel,
                    zkcp_asIOLinkage,
                    zkcp_asOutputLevel,
                    zkcp_asSendMail,
                    zkcp_asUploadImageEnabled,
                    zkcp_asUploadImageInterval,
                    zkcp_asSchedulerEnabled};
        case zkcpDecoder: return {zkcp_Decoder, zkcp_dBaudrate};
        case zkcpPTZSettings:
        case zkcpPTZSettingsLed:
            return ZkPropertyRange(zkcp_ptzsCenterOnStart, zkcp_ptzsPatrolRightRate) |
                   TZkCamProperties{zkcp_PTZSettings, zkcp_ptzsLedMode};
        case zkcpParameters: return {zkcp_dmID, zkcp_dmVersion, zkcp_dmAlias, zkcp_dmUPnPtoMapPort};
        case zkcpImageSettings:
            return {zkcp_FlipHorizontally, zkcp_FlipVertically, zkcp_VideoResolution,
                    zkcp_VideoMode,        zkcp_Brightness,     zkcp_Contrast};
        case zkcpUsers: return {zkcp_Users};
        default: return {};
    }
}

TZkCamMethods TApi::GetAvailableMethods(TZkCamera*, TZkCamPropertyGroup Group) {
    // Apart from zkcm_Move and zkul_dtpGetTimeZoneStr, the methods listed have a case in
    // CallMethod. Keep the two in step, or a method offered here will return false when called.
    switch (Group) {
        case zkcpNone: return {zkcm_Move, zkcm_LedOn, zkcm_LedOff};
        case zkcpDateTimeParameter: return {zkul_dtpGetTimeZoneStr};
        case zkcpWirelessLan: return {zkcm_wlScan, zkcm_wlScanResults};
        case zkcpParameters:
            return {zkcm_dmUpgradeDeviceFirmware, zkcm_dmBackup, zkcm_dmRestoreFactorySettings, zkcm_dmRebootDevice,
                    zkcm_dmLog};
        case zkcpImageSettings: return {zkcm_Flip};
        default: return {};
    }
}

TZkCamAPIGetFunction TApi::GetGetFunc(TZkCamera*, TZkCamPropertyGroup Group) {
    // A null pointer means that the group has no read, so the result must be tested before it is
    // called.
    switch (Group) {
        case zkcpImageSettings: return GetImageSettings;
        case zkcpUsers: return GetUsers;
        case zkcpNetwork: return GetNetwork;
        case zkcpDateTimeParameter: return GetDateTime;
        case zkcpWirelessLan: return GetWirelessLan;
        case zkcpADSL: return GetADSL;
        case zkcpMailService: return GetMailService;
        case zkcpFtpService: return GetFtpService;
        case zkcpAlarmService: return GetAlarmService;
        case zkcpDecoder: return GetDecoder;
        case zkcpPTZSettings: return GetPTZSettings;
        case zkcpParameters: return GetCameraParameters;
        default: return nullptr;
    }
}

TZkCamAPIURLFunction TApi::GetSetURLFunc(TZkCamera*, TZkCamPropertyGroup Group) {
    // Image settings and general parameters have no group write and give null; their single values
    // go through SetPropURL. User changes go through ChangeUsers, which sends its request itself.
    switch (Group) {
        case zkcpDateTimeParameter: return SetDateTimeURL;
        case zkcpNetwork: return SetNetworkURL;
        case zkcpWirelessLan: return SetWirelessLanURL;
        case zkcpADSL: return SetADSLURL;
        case zkcpMailService: return SetMailServiceURL;
        case zkcpFtpService: return SetFtpServiceURL;
        case zkcpAlarmService: return SetAlarmServiceURL;
        case zkcpDecoder: return SetDecoderURL;
        case zkcpPTZSettings:
        case zkcpPTZSettingsLed: return SetPTZSettingsURL;
        default: return nullptr;
    }
}

}  // namespace orbusta
