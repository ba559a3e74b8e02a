/*
 * Reads and writes the settings of a camera that takes its operations as a "cmd" of one CGI script
 * and answers in XML. A read runs its commands in order through Read and ReadCommands:
 * RequireResult checks each reply, then ParseCommandReply spreads it into the result, with
 * TScratch carrying values to later commands of the same read. The setting writers build URLs from
 * the camera's stored parameters and leave the sending to the caller, while user changes, methods
 * and the stream URLs send commands themselves. The tables at the end tell the facade which
 * functions, methods and properties belong to a property group.
 */
#include "ipcam/control/vendors/MZkFoscamAPI_Ver1_2.h"

#include <algorithm>
#include <vector>

#include "camera/MZkCamera.h"
#include "camera/MZkCameraParameters.h"
#include "camera/MZkCameraUsers.h"
#include "foundation/net/MZkInetUtils.h"
#include "ipcam/control/MZkCamReply.h"
#include "ipcam/control/vendors/MZkVendorCommon.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

using TApi = TZkFoscamAPI_Ver1_2;
using TScratch = TZkFoscamAPI_Ver1_2::TScratch;

// Codes 1 and 4 both become WEP, and a code not listed here becomes no encryption. The same
// mapping serves the stored Wi-Fi configuration and the scan results, so both show a network
// alike.
TZkWiFiEncryption EncryptionFromCode(int32_t Code) {
    switch (Code) {
        case 1:
        case 4: return zketWEP;
        case 2: return zketWPA_Personal_TKIP;
        case 3: return zketWPA2_Personal_TKIP;
        default: return zketNone;
    }
}

// Not an exact inverse of EncryptionFromCode. The camera's code does not tell TKIP from AES, so
// WPA AES is written as 2 and comes back as WPA TKIP; likewise code 4 reads as WEP and is written
// back as 1.
int32_t CodeFromEncryption(TZkWiFiEncryption E) {
    switch (E) {
        case zketWEP: return 1;
        case zketWPA_Personal_TKIP:
        case zketWPA_Personal_AES: return 2;
        case zketWPA2_Personal_AES:
        case zketWPA2_Personal_TKIP: return 3;
        default: return 0;
    }
}

// The camera's codes are not in order of strength, so they are mapped one by one onto a rising
// scale: 4, 3, 0, 1, 2 become 1, 2, 3, 5, 10. An unknown or empty code gives 0.
int32_t SensitivityFromCode(const std::string& Code) {
    if (Code == "4") return 1;
    if (Code == "3") return 2;
    if (Code == "0") return 3;
    if (Code == "1") return 5;
    if (Code == "2") return 10;
    return 0;
}

// Inverse of SensitivityFromCode, widened to ranges so that values between the five read ones
// still get a code: 5 gives "1" as it was read, and 6 gives "1" as well. 0 shares "4" with 1, and
// a value outside 0 to 10 falls back to "1".
const char* CodeFromSensitivity(int32_t S) {
    if (S == 0 || S == 1) return "4";
    if (S == 2) return "3";
    if (S == 3) return "0";
    if (S >= 4 && S <= 7) return "1";
    if (S >= 8 && S <= 10) return "2";
    return "1";
}

// The camera's pan/tilt speed (0 .. 4) and the settings' rates (percent) convert alike both
// ways, so a speed read and written back stays the same.
int32_t RateFromSpeed(int32_t Speed) { return Speed * 100 / 4; }
// The camera has one speed for all directions, so the four rates are averaged first. Adding 50
// before dividing by 100 rounds to the nearest step: speed 1 reads as 25 percent and gives (100 +
// 50) / 100 = 1 again, while four rates of 60 give 290 / 100 = 2.
int32_t SpeedFromRates(const TZkPTZSettings& P) {
    const int32_t rate = (P.PatrolUpRate() + P.PatrolDownRate() + P.PatrolLeftRate() + P.PatrolRightRate()) / 4;
    return (rate * 4 + 50) / 100;
}

// Runs the commands of one read in order; each reply must be an accepted CGI_Result.
bool ReadCommands(TZkCamera* Camera, const std::vector<std::pair<std::string, std::string>>& Commands,
                  TZkCamReadResult& Into, std::atomic<bool>& Flag, TScratch& Scratch) {
    // The order of the list matters, because a later command may need what an earlier one left in
    // Scratch. The first failure ends the read; values parsed before it stay in Into.
    for (const auto& item : Commands) {
        const std::string& command = item.first;
        const std::string& params = item.second;
        const bool ok = ZkVendorRead(Camera, TApi::GetCGI(Camera, command, params), command, Flag, TZkCamReply::rfXML,
                                     Into, [&](TZkCamReply& Reply, TZkCamReadResult& To) {
                                         TApi::RequireResult(Reply);
                                         // Counted after RequireResult, so that the "result" key,
                                         // which an accepted reply carries, does not pass for one
                                         // of the command's own values.
                                         const int32_t before = Reply.KeysFound();
                                         // The returned bool is not needed here: for a command the
                                         // parser does not know, no key is looked up, the count
                                         // stays the same, and the check below fails the reply.
                                         if (Reply.Ok()) TApi::ParseCommandReply(command, Reply, To, Scratch);
                                         // An accepted command that names none of its values is no
                                         // answer to it.
                                         if (Reply.Ok() && Reply.KeysFound() == before)
                                             Reply.Fail("", "the reply holds none of the expected keys");
                                     });
        if (!ok) return false;
    }
    return true;
}

// Gives each read its own scratch, so a stream number or alarm value can pass between the commands
// of one read but not from one read to the next.
bool Read(TZkCamera* Camera, std::vector<std::pair<std::string, std::string>> Commands, TZkCamReadResult& Into,
          std::atomic<bool>& Flag) {
    TScratch scratch;
    return ReadCommands(Camera, Commands, Into, Flag, scratch);
}

// For settings that one request writes: index 0 yields the URL and later indexes the empty string
// that ends the sequence. The URL argument is built before the index is looked at, so a writer
// whose URL needs a request to the camera must test the index itself, as SetDecoderURL does.
std::string Single(int32_t Index, const std::string& URL) { return Index == 0 ? URL : std::string(); }

// Sends a command; true when the camera accepted it (result 0). Reply gets the body.
bool CallMethodStr(TZkCamera* Camera, const std::string& Command, const std::string& Params,
                   std::string* Reply = nullptr, bool IgnoreLock = false) {
    // Sending and checking happen here in one go, unlike the URL functions, whose result someone
    // else sends. A failed fetch returns before Reply is touched.
    std::atomic<bool> flag{false};
    std::string body, error;
    if (!ZkCamFetchReply(Camera, TApi::GetCGI(Camera, Command, Params), Command, &flag, IgnoreLock, body, error))
        return false;
    // The body is checked in the same way as in a read. Reply receives it even when the camera
    // refused the command, so a caller has to go by the return value before using the text.
    TZkCamReply reply(Command, body, TZkCamReply::rfXML);
    TApi::RequireResult(reply);
    if (Reply != nullptr) *Reply = body;
    return reply.Ok();
}

// The stream parameters that setVideoStreamParam carries besides the one being changed.
std::string StreamParams(TZkCamera* Camera, const std::string& Type, const std::string& Resolution, int64_t Bitrate) {
    // The camera takes these values in one command, so changing one means sending the rest again.
    // Frame rate comes from the camera object, GOP and isVBR are fixed. Resolution is added
    // without encoding and must therefore be a code from ResolutionCode, not free text.
    return "&streamType=" + ZkEnc(Type) + "&resolution=" + Resolution + "&bitRate=" + ZkV(Bitrate) +
           "&frameRate=" + ZkV(int64_t(Camera->GetFramePerSecInt())) + "&GOP=30&isVBR=0";
}

// Mirrors the privilege parsing of "getUserList", so an access level read from the camera is sent
// back with the same meaning. Anything that is neither operator nor admin is sent as "0", the
// visitor level.
const char* PrivilegeOf(TZkUserAccess Access) {
    switch (Access) {
        case uaOperator: return "1";
        case uaAdmin: return "2";
        default: return "0";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// URLs and codes

std::string TApi::DoGetCGI(const std::string& Host, uint16_t Port, const std::string& Command,
                           const std::string& Params, const std::string& Password, const std::string& User) {
    // An empty command gives an empty URL rather than a request without a command. GetMoveURLs
    // relies on this for the directions that have no command.
    if (Command.empty()) return {};
    // Params is appended as it stands: it must be empty or begin with "&", with its values already
    // encoded. The login goes last, and it is left out altogether when the user name is empty,
    // even if a password is set.
    return "http://" + GetHTTPHost(Host, Port) + "/cgi-bin/CGIProxy.fcgi?cmd=" + Command + Params +
           (User.empty() ? std::string() : "&usr=" + ZkEnc(User) + "&pwd=" + ZkEnc(Password));
}

std::string TApi::GetCGI(TZkCamera* Camera, const std::string& Command, const std::string& Params) {
    // Password comes before user in DoGetCGI. Both are strings, so swapping them would compile and
    // send the login the wrong way round.
    return DoGetCGI(Camera->CameraHost(), Camera->CameraPort(), Command, Params, Camera->UserPassword(),
                    Camera->UserName());
}

// The result is a piece of a command name: "Main" turns into "getMainVideoStreamType". MJPEG uses
// the sub stream whatever channel is selected; with other formats channel 1 is the main stream and
// any other channel the sub stream.
std::string TApi::GetChannelName(TZkCamera* Camera) {
    return Camera->VideoFormat() != zkvfMJPEG && Camera->CameraChannel() == 1 ? "Main" : "Sub";
}

// Asks the camera which numbered parameter set the main or sub stream uses at present;
// "setVideoStreamParam" needs that number. An empty Channel means the one GetChannelName picks,
// while the stream URL functions name theirs. This is a network request, and it resets Flag to
// false first.
bool TApi::GetStreamType(TZkCamera* Camera, std::atomic<bool>& Flag, std::string& Type, const std::string& Channel) {
    const std::string command = "get" + (Channel.empty() ? GetChannelName(Camera) : Channel) + "VideoStreamType";
    Flag.store(false);
    std::string body, error;
    // Set before the request, so Type holds a usable number even when the function returns false.
    Type = "0";
    if (!ZkCamFetchReply(Camera, GetCGI(Camera, command), command, &Flag, false, body, error)) return false;
    TZkCamReply reply(command, body, TZkCamReply::rfXML);
    RequireResult(reply);
    const std::string type = reply.Text("streamType", "0");
    int64_t n = 0;
    // Only a number from 0 to 9 is passed on. Callers put Type into a query, at times without
    // encoding, and rely on this check.
    if (!reply.Ok() || !ZkValueToInt(type, n) || n < 0 || n > 9) return false;
    Type = type;
    return true;
}

// An empty string means the camera has no code for the resolution. Callers test for it and then
// send no stream parameters, since the command would otherwise carry an empty resolution.
std::string TApi::ResolutionCode(TZkVideoResolution Resolution) {
    switch (Resolution) {
        case zk160_120: return "2";
        case zk320_240: return "8";
        case zk640_480: return "32";
        case zk1024_768: return "64";
        case zk1280_720: return "128";
        case zk1900_1280: return "256";
        default: return {};
    }
}

// Code 32 has no case of its own: it is covered by the default, which gives 640 x 480 for unknown
// codes too. Reading an unknown code and writing the resolution back therefore sends 32.
TZkVideoResolution TApi::ResolutionFromCode(int32_t Code) {
    switch (Code) {
        case 2: return zk160_120;
        case 8: return zk320_240;
        case 64: return zk1024_768;
        case 128: return zk1280_720;
        case 256: return zk1900_1280;
        default: return zk640_480;
    }
}

// The first check on every reply in this code: the XML must have the CGI_Result element and a
// result of 0. It reports through the reply's own failure state, so callers ask Ok() afterwards.
void TApi::RequireResult(TZkCamReply& Reply) {
    Reply.RequireElement("CGI_Result");
    // With -1 as the default, a reply that lacks "result" counts as refused instead of accepted.
    const int32_t result = Reply.Int("result", -1);
    if (Reply.Ok() && result != 0)
        Reply.Fail("result", "the camera refused the command (" + std::to_string(result) + ")");
}

// ---------------------------------------------------------------------------------------------
// Parsers

bool TApi::ParseCommandReply(const std::string& Command, TZkCamReply& R, TZkCamReadResult& Into, TScratch& S) {
    // One branch for each read command, shared by all the reads. Values land in the parameters,
    // image settings or users of Into, or in S when a later command completes them. Problems are
    // reported through R.Fail; the return value only tells whether the command is known, so true
    // does not mean that the values were good.
    TZkCameraParameters& p = *Into.Parameters;
    if (Command == "getMainVideoStreamType" || Command == "getSubVideoStreamType") {
        // Kept as text because "getVideoStreamParam" appends it to its key names. With stream type
        // 1 the next command reads "resolution1" and "bitRate1", so the stream type must be read
        // before it.
        S.StreamType = R.Text("streamType", "0");
        int64_t n = 0;
        if (!ZkValueToInt(S.StreamType, n) || n < 0 || n > 9) R.Fail("streamType", "not a stream number");
    } else if (Command == "getVideoStreamParam") {
        // One code set for reading and writing: the one the resolution write sends.
        if (R.Has("resolution" + S.StreamType))
            Into.Image.VideoResolution = ResolutionFromCode(R.Int("resolution" + S.StreamType, 0));
        p.Decoder().Init(R.Int("bitRate" + S.StreamType, 0));
    } else if (Command == "getImageSetting") {
        // The fallback of 50 for the five picture values is the default that
        // GetColorControlPropertyRange reports for its 0 to 100 range.
        Into.Image.Brightness = R.Int("brightness", 50);
        Into.Image.Contrast = R.Int("contrast", 50);
        Into.Image.Hue = R.Int("hue", 50);
        Into.Image.Saturation = R.Int("saturation", 50);
        Into.Image.Sharpness = R.Int("sharpness", 50);
        // Not taken from the reply: the mode is set to this constant at each read of the image
        // settings.
        Into.Image.VideoMode = vm50HZ;
    } else if (Command == "getMirrorAndFlipSetting") {
        // Both switches share one number: 1 for flip and 2 for mirror, so 3 means both. The
        // zkcm_Flip method takes its parameter apart by the same bits.
        Into.Image.Flip = (R.Int("isFlip", 0) == 1 ? 1 : 0) + (R.Int("isMirror", 0) == 1 ? 2 : 0);
    } else if (Command == "getUserList") {
        // The reported count also becomes MaxUsers. The loop has its own limit of 1000, so a wild
        // count cannot keep it running, and it stops as soon as a lookup has failed the reply.
        const int32_t count = R.Int("usrCnt", 0);
        Into.MaxUsers = count;
        TZkCamUserCollection& users = *Into.Users;
        // The collection is rebuilt from nothing between BeginUpdate and EndUpdate. The loop ends
        // by its condition rather than by a return, so that EndUpdate is reached for a failed
        // reply as well.
        users.BeginUpdate();
        users.Clear();
        for (int32_t n = 1; n <= count && n <= 1000 && R.Ok(); ++n) {
            // An entry is a name, a plus sign and a privilege: "guest+1" gives the user guest as
            // operator. The split is at the first plus; without one the whole text is the name and
            // the access is visitor.
            const std::string value = R.Text("usr" + std::to_string(n));
            const size_t plus = value.find('+');
            const std::string name = plus == std::string::npos ? value : value.substr(0, plus);
            TZkUserAccess access = uaVisitor;
            if (plus != std::string::npos) {
                const std::string pri = value.substr(plus + 1);
                access = pri == "1" ? uaOperator : pri == "2" ? uaAdmin : uaVisitor;
            }
            // Empty and repeated names are dropped, so the collection can hold fewer users than
            // MaxUsers. Passwords are not in this list; they start empty, and GetUsers fills them
            // in afterwards.
            if (!name.empty() && users.FindUser(name) < 0) users.AddUser(name, "", access);
        }
        users.EndUpdate();
    } else if (Command == "getIPInfo") {
        // A reply without an address is taken as DHCP, even if "isDHCP" is not 1, since there is
        // no fixed address to show. The other fields fall back to plain defaults.
        const std::string ip = R.Text("ip");
        p.Network().Init(R.Text("isDHCP") == "1" || ip.empty(), ip, R.Text("mask", "255.255.255.0"),
                         R.Text("gate", "192.168.1.0"), R.Text("dns1", "192.168.1.0"), R.Text("port", "80"));
    } else if (Command == "getSystemTime") {
        TZkDateTimeParameter& dt = p.DateTimeParameter();
        // Date and time are taken together or not at all: without "year" the stored time stays as
        // it was. Missing parts become 0, and a combination that cannot be encoded fails the whole
        // reply. The camera's time is stored along with the local time of reading.
        if (R.Has("year")) {
            double t = 0;
            if (ZkEncodeDateTime(R.Int("year", 0), R.Int("mon", 0), R.Int("day", 0), R.Int("hour", 0),
                                 R.Int("minute", 0), R.Int("sec", 0), t))
                dt.DoSetNowCam(t, ZkNowDateTime());
            else R.Fail("year", "the date or time does not exist");
        }
        if (R.Has("timeZone")) dt.DoSetTimeZone(R.Int("timeZone", 0));
        if (R.Has("timeSource")) dt.DoSetNTPEnabled(R.Bool("timeSource"));
        if (R.Has("ntpServer")) dt.DoSetNTPServer(R.Text("ntpServer"));
    } else if (Command == "getWifiConfig") {
        // The camera has a single stored network, so the list is rebuilt with this one entry and
        // index 0 made current. SetWirelessLanURL later writes the entry the current index points
        // to.
        TZkWirelessLan& wl = p.WirelessLan();
        wl.DoSetIsUsed(R.Text("isUseWifi") == "1");
        wl.Networks().Clear();
        TZkWirelessNetworkItem* net = wl.Networks().Add();
        net->Init(R.Text("ssid"), EncryptionFromCode(R.Int("encryptType", 0)), zkntInfra, "", -1);
        // The WPA and WEP parts are both filled whatever the encryption is. The writer picks the
        // part that matches the encryption.
        net->WPA().Init(R.Text("psk"));
        // The camera counts its default key from 0 and the settings from 1, so a "defaultKey" of 0
        // is stored as key 1. The writer subtracts the 1 again.
        net->WEP().Init(ZkEnumValue(R, "authMode", zkaeOpenSystem, 2), ZkEnumValue(R, "keyFormat", zkefHex, 2),
                        R.Int("defaultKey", 0) + 1);
        net->WEP().Keys().Clear();
        for (int n = 1; n <= 4; ++n) {
            // Empty key slots are not added. A length of 64, also assumed when the length is
            // missing, marks a 64-bit key; any other length counts as 128 bits.
            const std::string key = R.Text("key" + std::to_string(n));
            if (!key.empty())
                net->WEP().Keys().AddKey(key,
                                         R.Int("key" + std::to_string(n) + "Len", 64) == 64 ? zkeb64bits : zkeb128bits);
        }
        wl.DoSetCurrentConnectionIndex(0);
    } else if (Command == "getSMTPConfig") {
        TZkMailService& m = p.MailService();
        m.Init(R.Text("sender"), R.Text("server"), R.Text("port"), R.Bool("isEnable"));
        m.Authentication().Init(R.Text("isNeedAuth") == "1", R.Text("user"), R.Text("password"),
                                ZkEnumValue(R, "tls", zktlsNone, 3));
        m.Receivers().Clear();
        const std::string list = R.Text("reciever");
        // Splits the comma-separated list. When no comma is left, min turns npos into the list's
        // length, so the last item is taken and the next start lies past the end, which stops the
        // loop. "a, b" gives "a" and "b"; blank items are skipped.
        for (size_t from = 0; from <= list.size() && !list.empty();) {
            const size_t comma = std::min(list.find(',', from), list.size());
            const std::string item = Trim(list.substr(from, comma - from));
            if (!item.empty()) m.Receivers().AddReceiver(item);
            from = comma + 1;
        }
    } else if (Command == "getFtpConfig") {
        const std::string addr = R.Text("ftpAddr");
        const std::string rest = addr.size() > 6 ? addr.substr(6) : std::string();
        const size_t slash = rest.find('/');
        p.FtpService().Init(slash == std::string::npos ? rest : rest.substr(0, slash), R.Text("ftpPort"),
                            R.Text("userName"), R.Text("password"),
                            slash == std::string::npos ? std::string() : rest.substr(slash + 1),
                            R.Int("mode", 1) == 0 ? ftpmPORT : ftpmPASV, 0, false);
    } else if (Command == "getLocalAlarmRecordConfig") {
        // This command and the next two only fill the scratch. The alarm settings are set by one
        // Init call in the "getMotionDetectConfig" branch, so that command has to come last, as in
        // GetAlarmService.
        S.LocalRecord = R.Int("isEnableLocalAlarmRecord", 0);
        S.LocalRecordSecs = R.Int("localAlarmRecordSecs", 0);
    } else if (Command == "getSnapConfig") {
        S.SnapQuality = ZkEnumValue(R, "snapPicQuality", zkmpqNormal, 3);
        S.SaveLocation = ZkEnumValue(R, "saveLocation", zkmslSDcard, 3);
    } else if (Command == "getIOAlarmConfig") {
        S.AlarmLevel = ZkEnumValue(R, "alarmLevel", zkalLow, 2);
    } else if (Command == "getMotionDetectConfig") {
        TZkAlarmService& a = p.AlarmService();
        // The table is cleared and then filled for all seven days. The camera numbers days from 0
        // and the scheduler from 1, hence day + 1 here and in the writer.
        a.DoClearScheduler();
        bool any = false;
        for (int day = 0; day < 7; ++day) {
            // Two bits an hour for 24 hours: a 64-bit number.
            const uint64_t bits = static_cast<uint64_t>(R.Int64("schedule" + std::to_string(day), 0));
            for (int h = 0; h < 24; ++h) {
                // Hour h owns bits 2h and 2h + 1. For hour 3 these are bits 6 and 7: a value of 64
                // gives cell 1 and 128 gives cell 4. When both are set the second bit wins and the
                // cell is 4.
                const bool first = (bits >> (2 * h) & 1) != 0, second = (bits >> (2 * h + 1) & 1) != 0;
                const int32_t cell = second ? 4 : first ? 1 : 0;
                a.DoSetSchedulerCell(h, day + 1, cell);
                any = any || cell != 0;
            }
        }
        for (int row = 0; row < TZkAlarmService::kAreaSize; ++row) {
            // One number for each row, with bit 0 as column 0: 5 marks columns 0 and 2. A missing
            // row reads as 1023, ten set bits, so its columns 0 to 9 are all marked.
            const int64_t bits = R.Int64("area" + std::to_string(row), 1023);
            for (int col = 0; col < TZkAlarmService::kAreaSize; ++col) a.DoSetAreaCell(row, col, (bits >> col) & 1);
        }
        // A set of action bits: 1 ring, 2 mail, 4 image upload, 8 recording. A value of 10 means
        // mail and recording. Recording also counts as on when the local alarm record read earlier
        // was enabled. SetAlarmServiceURL puts the same bits together.
        const int32_t linkage = R.Int("linkage", 0);
        a.Init(R.Bool("isEnable"), SensitivityFromCode(R.Text("sensitivity")), false,
               static_cast<TZkAlarmLevel>(S.AlarmLevel), R.Int("triggerInterval", 0),
               static_cast<TZkMPicQuality>(S.SnapQuality), static_cast<TZkMSaveLocation>(S.SaveLocation), zkalLow,
               false, (linkage & 2) != 0, (linkage & 4) != 0, R.Int("snapInterval", 0), (linkage & 1) != 0,
               (linkage & 8) != 0 || S.LocalRecord != 0, S.LocalRecordSecs, any);
    } else if (Command == "getPTZSpeed") {
        // The one camera speed fills all the rates alike, so SpeedFromRates averages equal numbers
        // and returns the speed that was read. A missing speed counts as 2, that is 50 percent.
        const int32_t r = RateFromSpeed(R.Int("speed", 2));
        p.PTZSettings().InitMovement(false, 0, ptBoth, 100, 100, r, r, r, r, r);
    } else if (Command == "getInfraLedConfig") {
        // Mode 0 is the automatic one, which SetLedSettingsURL writes in the same way. Without the
        // key the LED settings are left alone.
        if (R.Has("mode")) p.PTZSettings().InitLed(lmOn, R.Int("mode", 0) == 0);
    } else if (Command == "getDevInfo") {
        // Each value is stored only if the reply has it, so an incomplete answer does not wipe an
        // identity, version or alias already known.
        if (R.Has("productName")) p.SetID(R.Text("productName"));
        if (R.Has("firmwareVer")) p.SetVersion(R.Text("firmwareVer"));
        if (R.Has("devName")) p.SetAliasFromAPI(R.Text("devName"));
    } else if (Command == "getUPnPConfig") {
        p.DoSetUPnPtoMapPort(R.Bool("isEnable"));
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reads

bool TApi::GetImageSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    // The stream type comes first because it decides which numbered keys of "getVideoStreamParam"
    // are read. Along with the image settings this read also sets the decoder's bitrate, as both
    // are in that reply.
    const std::string type = "get" + GetChannelName(Camera) + "VideoStreamType";
    return Read(Camera,
                {{type, ""}, {"getVideoStreamParam", ""}, {"getImageSetting", ""}, {"getMirrorAndFlipSetting", ""}},
                Into, Flag);
}

bool TApi::GetUsers(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    if (!Read(Camera, {{"getUserList", ""}}, Into, Flag)) return false;
    // The first listed user is the one logged in; the others' passwords are asked for.
    TZkCamUserCollection& users = *Into.Users;
    // Starts at 1 to leave out the logged-in user. Each further user costs one request, and only
    // the password changes: name and access are passed back as they are. The first failure ends
    // the read with false, though the list itself is already in Into.
    for (int i = 1; i < users.Count(); ++i) {
        TZkCamUser* u = users.Items(i);
        bool ok = ZkVendorRead(Camera, GetCGI(Camera, "getPassword", "&usrName=" + ZkEnc(u->UserName())), "getPassword",
                               Flag, TZkCamReply::rfXML, Into, [&](TZkCamReply& R, TZkCamReadResult&) {
                                   RequireResult(R);
                                   if (R.Ok()) u->DoSet(u->UserName(), R.Text("password"), u->Access());
                               });
        if (!ok) return false;
    }
    return true;
}

bool TApi::GetNetwork(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, {{"getIPInfo", ""}}, Into, Flag);
}
bool TApi::GetDateTime(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, {{"getSystemTime", ""}}, Into, Flag);
}
bool TApi::GetWirelessLan(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, {{"getWifiConfig", ""}}, Into, Flag);
}
bool TApi::GetMailService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, {{"getSMTPConfig", ""}}, Into, Flag);
}
bool TApi::GetFtpService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, {{"getFtpConfig", ""}}, Into, Flag);
}
bool TApi::GetAlarmService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera,
                {{"getLocalAlarmRecordConfig", ""},
                 {"getSnapConfig", ""},
                 {"getIOAlarmConfig", ""},
                 {"getMotionDetectConfig", ""}},
                Into, Flag);
}
// Needs only the bitrate, but the command behind it also parses the resolution. The resolution is
// saved before and put back after, on failure too, so reading the decoder does not change an image
// setting on the side.
bool TApi::GetDecoder(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    const TZkVideoResolution keep = Into.Image.VideoResolution;
    const bool ok = Read(
        Camera, {{"get" + GetChannelName(Camera) + "VideoStreamType", ""}, {"getVideoStreamParam", ""}}, Into, Flag);
    Into.Image.VideoResolution = keep;
    return ok;
}
// The same two commands as GetDecoder, but here the resolution that was read is kept.
bool TApi::GetDecoderAndVideoResolution(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, {{"get" + GetChannelName(Camera) + "VideoStreamType", ""}, {"getVideoStreamParam", ""}}, Into,
                Flag);
}
bool TApi::GetPTZSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, {{"getPTZSpeed", ""}}, Into, Flag);
}
bool TApi::GetLedSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, {{"getInfraLedConfig", ""}}, Into, Flag);
}
bool TApi::GetCameraParameters(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag) {
    return Read(Camera, {{"getDevInfo", ""}, {"getUPnPConfig", ""}}, Into, Flag);
}

// ---------------------------------------------------------------------------------------------
// Writes

std::string TApi::SetDateTimeURL(TZkCamera* Camera, int32_t Index) {
    // The clock sent is not the stored camera time but the local time at the moment this URL is
    // built, so the URL should be sent soon after. Time zone and NTP settings do come from the
    // stored parameters.
    const TZkDateTimeParameter& dt = Camera->Parameters().DateTimeParameter();
    const TZkCivilTime now = ZkLocalNow();
    return Single(
        Index, GetCGI(Camera, "setSystemTime",
                      "&timeSource=" + ZkV(dt.NTPEnabled()) + "&ntpServer=" + ZkEnc(dt.NTPServer()) +
                          "&dateFormat=0&timeFormat=1&timeZone=" + ZkV(dt.TimeZone()) +
                          "&isDst=0&dst=0&year=" + ZkV(now.Year) + "&mon=" + ZkV(now.Month) + "&day=" + ZkV(now.Day) +
                          "&hour=" + ZkV(now.Hour) + "&minute=" + ZkV(now.Minute) + "&sec=" + ZkV(now.Second)));
}

std::string TApi::SetNetworkURL(TZkCamera* Camera, int32_t Index) {
    const TZkCamNetworkProperties& n = Camera->Parameters().Network();
    return Single(Index, GetCGI(Camera, "setIpInfo",
                                std::string(n.DynamicIP() ? "&isDHCP=1" : "&isDHCP=0") + "&ip=" + ZkEnc(n.IPAddr()) +
                                    "&gate=" + ZkEnc(n.Gateway()) + "&mask=" + ZkEnc(n.SubnetMask()) +
                                    "&dns1=" + ZkEnc(n.DNSServer())));
}

std::string TApi::SetWirelessLanURL(TZkCamera* Camera, int32_t Index) {
    // The parameters are taken by a reference that allows changes, but this function only reads
    // them.
    TZkWirelessLan& wl = Camera->Parameters().WirelessLan();
    const int32_t current = wl.CurrentConnectionIndex();
    // Nothing is sent without a valid current network, not even to switch Wi-Fi off. The test
    // comes before Items(current), which needs an index within the list.
    if (Index != 0 || current < 0 || current >= wl.Networks().Count()) return {};
    // Each part starts with a neutral value, so the command carries the full set of keys even when
    // Wi-Fi is off or the encryption does not use some of them. The branches below replace only
    // what applies.
    std::string enable = "&isEnable=0&isUseWifi=0", ssid = "&ssid=", type = "&netType=0", encrypt = "&encryptType=0",
                auth = "&authMode=0", format = "&keyFormat=0", defkey = "&defaultKey=0",
                keys = "&key1=&key2=&key3=&key4=", lens = "&key1Len=64&key2Len=64&key3Len=64&key4Len=64", psk = "&psk=";
    if (wl.IsUsed()) {
        const TZkWirelessNetworkItem* net = wl.Networks().Items(current);
        enable = "&isEnable=1&isUseWifi=1";
        ssid += ZkEnc(net->SSID());
        type = "&netType=" + ZkV(int64_t(net->NetworkType()));
        encrypt = "&encryptType=" + ZkV(CodeFromEncryption(net->Encryption()));
        if (net->Encryption() == zketWEP) {
            const TZkWEP& wep = net->WEP();
            auth = "&authMode=" + ZkV(int64_t(wep.Authentication()));
            format = "&keyFormat=" + ZkV(int64_t(wep.KeyFormat()));
            // Back to the camera's count from 0: key 2 is sent as 1. The max keeps a default key
            // of 0 from turning into -1.
            defkey = "&defaultKey=" + ZkV(std::max(0, wep.DefaultTXKey() - 1));
            // The neutral key and length parts are emptied first, because the loop writes all four
            // slots again and each name would otherwise appear twice. Slots beyond the stored keys
            // are sent empty with a length of 64.
            keys.clear();
            lens.clear();
            for (int n = 1; n <= 4; ++n) {
                const bool has = n <= wep.Keys().Count();
                keys += "&key" + std::to_string(n) + "=" + (has ? ZkEnc(wep.Keys().Items(n - 1)->Key()) : "");
                lens += "&key" + std::to_string(n) +
                        "Len=" + (has && wep.Keys().Items(n - 1)->KeyBits() == zkeb128bits ? "128" : "64");
            }
        } else if (net->Encryption() > zketWEP) {
            psk += ZkEnc(net->WPA().ShareKey());
        }
    }
    return GetCGI(Camera, "setWifiSetting",
                  enable + ssid + type + encrypt + psk + auth + format + defkey + keys + lens);
}

std::string TApi::SetMailServiceURL(TZkCamera* Camera, int32_t Index) {
    // The mail settings are sent as a whole, so an unchanged field is repeated with its stored
    // value. Index is only looked at in Single.
    const TZkMailService& m = Camera->Parameters().MailService();
    std::string q = "&isEnable=" + ZkV(m.ReportInternetIPbyMail()) + "&server=" + ZkEnc(m.SMTPServer()) +
                    "&port=" + ZkEnc(m.SMTPPort());
    if (m.Authentication().NeedAuthentication())
        q += "&isNeedAuth=1&tls=" + ZkV(int64_t(m.Authentication().SMTPTLS())) +
             "&user=" + ZkEnc(m.Authentication().SMTPUser()) + "&password=" + ZkEnc(m.Authentication().SMTPPassword());
    // Without authentication the mail password is cleared as "password": a "pwd" here would
    // come before the login's own "pwd" and a camera that reads the first refuses the login.
    else q += "&isNeedAuth=0&tls=0&user=&password=";
    q += "&sender=" + ZkEnc(m.Sender());
    std::string receivers;
    for (int i = 0; i < m.Receivers().Count(); ++i) {
        // Receivers marked as leaving are skipped, so a removed address is gone from the camera
        // once this is written. The comma is added before an item only if one was already written,
        // and the finished list is encoded as a single value.
        if (m.Receivers().Items(i)->Leaving()) continue;
        if (!receivers.empty()) receivers += ",";
        receivers += m.Receivers().Items(i)->Receiver();
    }
    return Single(Index, GetCGI(Camera, "setSMTPConfig", q + "&receiver=" + ZkEnc(receivers)));
}

std::string TApi::SetFtpServiceURL(TZkCamera* Camera, int32_t Index) {
    const TZkFtpService& f = Camera->Parameters().FtpService();
    return Single(Index, GetCGI(Camera, "setFtpConfig",
                                "&ftpAddr=" + ZkEnc("ftp://" + f.Server() + "/" + f.UploadFolder()) +
                                    "&ftpPort=" + ZkEnc(f.Port()) + "&mode=" + (f.Mode() == ftpmPORT ? "0" : "1") +
                                    "&userName=" + ZkEnc(f.User()) + "&password=" + ZkEnc(f.Password())));
}

std::string TApi::SetAlarmServiceURL(TZkCamera* Camera, int32_t Index) {
    // Alarm settings need three commands, one for each index: 0 for motion detection, 1 for local
    // recording and 2 for snapshots. Any other index gives the empty string that ends the
    // sequence.
    const TZkAlarmService& a = Camera->Parameters().AlarmService();
    if (Index == 1)
        return GetCGI(
            Camera, "setLocalAlarmRecordConfig",
            "&isEnableLocalAlarmRecord=" + ZkV(a.AlarmRecord()) + "&localAlarmRecordSecs=" + ZkV(a.RecordSec()));
    if (Index == 2)
        return GetCGI(Camera, "setSnapConfig",
                      "&snapPicQuality=" + ZkV(int64_t(a.SchedulerSnapPicQuality())) +
                          "&saveLocation=" + ZkV(int64_t(a.SchedulerSaveLocation())));
    if (Index != 0) return {};
    std::string q = "&isEnable=" + ZkV(a.MotionDetectEnabled());
    bool schedule = false;
    if (a.MotionDetectEnabled() || a.AlarmInputEnabled()) {
        // The upload bit follows the interval, not the switch alone: uploading switched on with an
        // interval of 0 is sent without bit 4. With ring, mail and an interval of 5 the linkage is
        // 1 + 2 + 4 = 7.
        const int32_t interval = a.UploadImageEnabled() ? a.UploadImageInterval() : 0;
        const int32_t linkage = (a.Ring() ? 1 : 0) + (a.SendMail() ? 2 : 0) + (interval > 0 ? 4 : 0) +
                                (a.AlarmRecord() ? 8 : 0);
        // The trigger interval is the camera's own value, written as it was read.
        q += "&linkage=" + ZkV(linkage) + "&snapInterval=" + ZkV(interval) +
             "&sensitivity=" + CodeFromSensitivity(a.MotionDetectSensitivity()) +
             "&triggerInterval=" + ZkV(a.AlarmTriggerInterval());
        schedule = a.Scheduler();
    } else {
        q += "&linkage=0&snapInterval=0&sensitivity=Low&triggerInterval=0";
    }
    for (int day = 0; day < 7; ++day) {
        q += "&schedule" + std::to_string(day) + "=";
        // With the scheduler off the day is still named, but its value stays empty.
        if (!schedule) continue;
        uint64_t bits = 0;
        for (int h = 0; h < 24; ++h) {
            // Reverses the split done when reading: cell 1 of hour 3 sets bit 6 and cell 4 sets
            // bit 7. The 1 is widened to 64 bits before the shift because hour 23 reaches bit 47.
            const int32_t cell = a.SchedulerEnabled(h, day + 1);
            if (cell & 1) bits |= uint64_t{1} << (2 * h);
            if (cell & 4) bits |= uint64_t{1} << (2 * h + 1);
        }
        q += std::to_string(bits);
    }
    for (int row = 0; row < TZkAlarmService::kAreaSize; ++row) {
        // The area is written whether or not detection is on, so switching detection off does not
        // lose the marked cells.
        int64_t bits = 0;
        for (int col = 0; col < TZkAlarmService::kAreaSize; ++col)
            if (a.Area(row, col) & 1) bits |= int64_t{1} << col;
        q += "&area" + std::to_string(row) + "=" + std::to_string(bits);
    }
    return GetCGI(Camera, "setMotionDetectConfig", q);
}

std::string TApi::SetDecoderURL(TZkCamera* Camera, int32_t Index) {
    // Tested first because GetStreamType below sends a request, which would be wasted for an index
    // that has no URL.
    if (Index != 0) return {};
    std::atomic<bool> flag{false};
    std::string type;
    // Parameters are stored by stream number, so the current number is asked for at each write. If
    // the camera does not answer, no URL is returned and nothing is written.
    if (!GetStreamType(Camera, flag, type)) return {};
    return GetCGI(Camera, "setVideoStreamParam",
                  "&streamType=" + type + "&bitRate=" + ZkV(Camera->Parameters().Decoder().Bitrate()));
}

std::string TApi::SetPTZSettingsURL(TZkCamera* Camera, int32_t Index) {
    return Single(Index,
                  GetCGI(Camera, "setPTZSpeed", "&speed=" + ZkV(SpeedFromRates(Camera->Parameters().PTZSettings()))));
}

std::string TApi::SetLedSettingsURL(TZkCamera* Camera, int32_t Index) {
    // The counterpart of the "getInfraLedConfig" branch: automatic is 0, manual 1. Turning the
    // light on or off is done by the methods zkcm_LedOn and zkcm_LedOff.
    return Single(Index, GetCGI(Camera, "setInfraLedConfig",
                                std::string("&mode=") + (Camera->Parameters().PTZSettings().AutoLed() ? "0" : "1")));
}

// ---------------------------------------------------------------------------------------------
// Users

bool TApi::AddUser(TZkCamera* Camera, int32_t Index) {
    // The index refers to the camera object's own user list, so the new user must already be in
    // it. An index outside the list returns false without a request, here and in the two functions
    // below.
    if (Index < 0 || Index >= Camera->Users().Count()) return false;
    const TZkCamUser* u = Camera->Users().Items(Index);
    return CallMethodStr(Camera, "addAccount",
                         "&usrName=" + ZkEnc(u->UserName()) + "&usrPwd=" + ZkEnc(u->Password()) +
                             "&privilege=" + PrivilegeOf(u->Access()));
}

bool TApi::DeleteUser(TZkCamera* Camera, int32_t Index) {
    if (Index < 0 || Index >= Camera->Users().Count()) return false;
    // Uses the old name, since a user renamed in the list is still known to the camera by the
    // former one.
    return CallMethodStr(Camera, "delAccount", "&usrName=" + ZkEnc(Camera->Users().Items(Index)->OldUserName()));
}

// Picks the mildest way to carry a change over: nothing, a rename with a new password, or deleting
// and adding the account again.
bool TApi::ModifyUser(TZkCamera* Camera, int32_t Index) {
    if (Index < 0 || Index >= Camera->Users().Count()) return false;
    const TZkCamUser* u = Camera->Users().Items(Index);
    // A new access level needs the account to be created again, and that needs a password to give
    // it. Without one, only the name and password are compared and sent, and the access level is
    // not.
    if (u->Access() == u->OldAccess() || u->Password().empty()) {
        // Nothing to change for the camera counts as success, without a request.
        if (u->UserName() == u->OldUserName() && u->Password() == u->OldPassword()) return true;
        return CallMethodStr(Camera, "changeUserNameAndPwdTogether",
                             "&usrName=" + ZkEnc(u->OldUserName()) + "&newUsrName=" + ZkEnc(u->UserName()) +
                                 "&oldPwd=" + ZkEnc(u->OldPassword()) + "&newPwd=" + ZkEnc(u->Password()));
    }
    // The order is fixed: deleting goes by the old name and adding by the new, and with an
    // unchanged name the old account has to go first. The account is added only if the deletion
    // was accepted.
    return DeleteUser(Camera, Index) && AddUser(Camera, Index);
}

bool TApi::ChangeUsers(TZkCamera* Camera, TZkCollectionItemOperation Operation, int32_t Index) {
    switch (Operation) {
        case zkcioAdd: return AddUser(Camera, Index);
        case zkcioDelete: return DeleteUser(Camera, Index);
        default: return ModifyUser(Camera, Index);
    }
}

// ---------------------------------------------------------------------------------------------
// Methods, single properties, streams, moves

bool TApi::CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string& Param, std::string& Result) {
    // Only the log method fills Result; with the others it stays empty, and the return value is
    // the whole answer.
    Result.clear();
    switch (Method) {
        // This only starts the scan on the camera. The networks found are fetched separately with
        // zkcm_wlScanResults.
        case zkcm_wlScan: return CallMethodStr(Camera, "refreshWifiList", "");
        case zkcm_wlScanResults: {
            std::string reply;
            if (!CallMethodStr(Camera, "getWifiList", "&startNo=0", &reply)) return false;
            // The reply is parsed into a copy of the camera's settings rather than into the camera
            // itself, so a bad reply leaves the stored networks untouched. Only after a good parse
            // is the Wi-Fi group stored back.
            TZkCamReadResult into;
            ZkCopyFromCamera(Camera, into);
            const bool ok = ZkVendorParse(
                reply, "getWifiList", TZkCamReply::rfXML, into, [](TZkCamReply& R, TZkCamReadResult& To) {
                    TZkWirelessLan& wl = To.Parameters->WirelessLan();
                    wl.Networks().Clear();
                    // The old index would point into a list that no longer exists. It becomes 0
                    // again only if the scan brought at least one network.
                    wl.DoSetCurrentConnectionIndex(-1);
                    const int32_t count = R.Int("curCnt", 0);
                    // The loop is limited to 256 entries whatever count the camera reports, and it
                    // ends early once a lookup has failed the reply.
                    for (int32_t n = 1; n <= count && n <= 256 && R.Ok(); ++n) {
                        const std::string ap = R.Text("ap" + std::to_string(n));
                        std::vector<std::string> f;
                        // Cuts the entry at each plus sign, keeping empty fields: "home+x+80+3"
                        // gives four fields, the third being quality 80 and the last encryption
                        // code 3, WPA2.
                        for (size_t from = 0;;) {
                            const size_t plus = ap.find('+', from);
                            f.push_back(ap.substr(from, plus == std::string::npos ? std::string::npos : plus - from));
                            if (plus == std::string::npos) break;
                            from = plus + 1;
                        }
                        // Makes the four fields exist whatever the entry held: missing ones become
                        // empty strings and extra ones are dropped. Without this, a short entry
                        // would be read past the end of the vector.
                        f.resize(4);
                        int64_t quality = -1, code = 0;
                        if (!ZkValueToInt(f[2], quality) || !ZkValueToInt(f[3], code)) {
                            R.Fail("ap" + std::to_string(n), "not an access point");
                            break;
                        }
                        wl.Networks().Add()->Init(f[0], EncryptionFromCode(int32_t(code)), zkntInfra, f[1],
                                                  int32_t(std::clamp<int64_t>(quality, -1, 100)));
                    }
                    // A scan with results also makes the first network current and marks Wi-Fi as
                    // used in the stored settings. Nothing is sent to the camera for this.
                    if (wl.Networks().Count() > 0) {
                        wl.DoSetCurrentConnectionIndex(0);
                        wl.DoSetIsUsed(true);
                    }
                });
            if (!ok) {
                Camera->ReportControlError(1, into.Error);
                return false;
            }
            ZkStoreIntoCamera(Camera, into, zkcpWirelessLan);
            return true;
        }
        case zkcm_dmUpgradeDeviceFirmware: return CallMethodStr(Camera, "fwUpgrade", "&file=" + ZkEnc(Param));
        case zkcm_dmBackup: return CallMethodStr(Camera, "exportConfig", "");
        case zkcm_dmRestoreFactorySettings: return CallMethodStr(Camera, "restoreToFactorySetting", "");
        case zkcm_dmRebootDevice: return CallMethodStr(Camera, "rebootSystem", "");
        case zkcm_dmLog: return CallMethodStr(Camera, "getLog", "&offset=0&count=20", &Result);
        case zkcm_LedOn: return CallMethodStr(Camera, "openInfraLed", "");
        case zkcm_LedOff: return CallMethodStr(Camera, "closeInfraLed", "");
        case zkcm_ResetImageSettings: return CallMethodStr(Camera, "resetImageSetting", "");
        case zkcm_Flip: {
            int64_t n = 0;
            if (!ZkValueToInt(Param, n)) return false;
            // The parameter uses the bits of the image read: bit 1 is mirror, bit 0 is flip, so 2
            // sends isMirror=1 and then isFlip=0. Both are sent each time, and a refused mirror
            // command stops before the flip.
            if (!Camera->MultiExecute(GetCGI(Camera, "mirrorVideo", "&isMirror=" + ZkV((n >> 1) & 1)),
                                      zkcmdFlipHorizontallyFlipVertically))
                return false;
            return Camera->MultiExecuteVideoProperty(GetCGI(Camera, "flipVideo", "&isFlip=" + ZkV(n & 1)),
                                                     zkcmdFlipHorizontallyFlipVertically);
        }
        default: return false;
    }
}

// Builds the URL for changing one property without writing its whole group. An empty result means
// that the property has no command here, that the value is unusable or that the camera did not
// tell its stream type.
std::string TApi::SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value) {
    switch (Property) {
        case zkcp_dmAlias: return GetCGI(Camera, "setDevName", "&devName=" + ZkEnc(Value));
        case zkcp_dmUPnPtoMapPort: return GetCGI(Camera, "setUPnPConfig", "&isEnable=" + ZkEnc(Value));
        case zkcp_VideoResolution:
        // Resolution and bitrate travel in the same command, so the one that is not being changed
        // is filled in from the camera's current settings.
        case zkcp_Bitrate: {
            int64_t v = 0;
            if (!ZkValueToInt(Value, v)) return {};
            std::string code;
            int64_t bitrate = Camera->Parameters().Decoder().Bitrate();
            if (Property == zkcp_VideoResolution) {
                // Checked before the cast, so that only numbers above zkDefault and up to the last
                // known resolution become an enum value.
                if (v <= zkDefault || v > zk1900_1280) return {};
                code = ResolutionCode(static_cast<TZkVideoResolution>(v));
            } else {
                code = ResolutionCode(Camera->VideoResolution());
                bitrate = v;
            }
            std::atomic<bool> flag{false};
            std::string type;
            // The code is tested first, so an unsupported resolution costs no request for the
            // stream type.
            if (code.empty() || !GetStreamType(Camera, flag, type)) return {};
            return GetCGI(Camera, "setVideoStreamParam", StreamParams(Camera, type, code, bitrate));
        }
        case zkcp_VideoMode: {
            int64_t v = 0;
            if (!ZkValueToInt(Value, v)) return {};
            // The camera numbers the first two modes the other way round: 0 is sent as 1, 1 as 0,
            // and 2 stays 2.
            const int64_t freq = v == 0 ? 1 : v == 1 ? 0 : v == 2 ? 2 : -1;
            return GetCGI(Camera, "setPwrFreq", "&freq=" + ZkV(freq));
        }
        case zkcp_Brightness: return GetCGI(Camera, "setBrightness", "&brightness=" + ZkEnc(Value));
        case zkcp_Contrast: return GetCGI(Camera, "setContrast", "&constrast=" + ZkEnc(Value));
        case zkcp_Hue: return GetCGI(Camera, "setHue", "&hue=" + ZkEnc(Value));
        case zkcp_Saturation: return GetCGI(Camera, "setSaturation", "&saturation=" + ZkEnc(Value));
        case zkcp_Sharpness: return GetCGI(Camera, "setSharpness", "&sharpness=" + ZkEnc(Value));
        default: return {};
    }
}

// More than a getter: it sets the sub stream's resolution and bitrate, switches that stream to
// MJPEG and tries the stream before giving its URL. Expect several requests and changed camera
// settings from a call.
std::string TApi::GetMJpegURL(TZkCamera* Camera) {
    std::atomic<bool> flag{false};
    std::string type;
    const std::string code = ResolutionCode(Camera->VideoResolution());
    // Sets the stream parameters only if both stream number and resolution code are known.
    // Otherwise, or if the command fails, the stream is still offered with the camera's present
    // settings.
    if (GetStreamType(Camera, flag, type, "Sub") && !code.empty())
        Camera->MultiExecuteVideoProperty(
            GetCGI(Camera, "setVideoStreamParam",
                   StreamParams(Camera, type, code, Camera->Parameters().Decoder().Bitrate())),
            zkcmdVideoResolution);
    // Comes before the trial request below, which would otherwise meet a sub stream still set to
    // another format. The result is ignored, as the trial shows whether MJPEG works.
    CallMethodStr(Camera, "setSubStreamFormat", "&format=1", nullptr, true);
    const std::string url = GetCGI(Camera, "GetMJStream");
    // A camera that cannot stream MJPEG answers the stream request with a CGI result.
    TZkCamResponse response;
    Camera->ExecuteRequest(url, &flag, true, 100, response);
    // rfind with position 0 tests for a prefix only. A body that starts with this element means no
    // stream, and the snapshot command is given instead. An empty body does not match, so the
    // stream URL is returned then.
    if (response.Body.rfind("<CGI_Result>", 0) == 0) return GetCGI(Camera, "snapPicture2");
    return url;
}

std::string TApi::GetH264URL(TZkCamera* Camera) {
    std::atomic<bool> flag{false};
    std::string type;
    // Goes by the channel alone, not through GetChannelName, which would pick the sub stream
    // whenever the camera's format is set to MJPEG.
    const bool main = Camera->CameraChannel() == 1;
    const std::string code = ResolutionCode(Camera->VideoResolution());
    if (GetStreamType(Camera, flag, type, main ? "Main" : "Sub") && !code.empty())
        Camera->MultiExecuteVideoProperty(
            GetCGI(Camera, "setVideoStreamParam",
                   StreamParams(Camera, type, code, Camera->Parameters().Decoder().Bitrate())),
            zkcmdVideoResolution);
    // GetMJpegURL may have left the sub stream in MJPEG, so it is set to format 0 before its RTSP
    // address is given. The main stream's format is not changed there and needs no such step.
    if (!main) CallMethodStr(Camera, "setSubStreamFormat", "&format=0", nullptr, true);
    return ZkRtspURL(Camera, main ? "/videoMain" : "/videoSub");
}

bool TApi::GetColorControlPropertyRange(TZkCamera*, TZkColorControlProperty, int32_t& Min, int32_t& Max,
                                        int32_t& Default, int32_t& Step) {
    // One range for every colour property, whatever the camera; the outputs are set on each call.
    Min = 0, Max = 100, Default = 50, Step = 1;
    return true;
}

// The table is indexed by the direction's enum value, so its order must follow the enum and a new
// direction has to be added at its matching place. Empty entries keep the positions right and give
// an empty URL through DoGetCGI.
void TApi::GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2) {
    static const char* const kCommands[] = {"ptzReset",
                                            "",
                                            "",
                                            "ptzMoveLeft",
                                            "ptzMoveUp",
                                            "ptzMoveRight",
                                            "ptzMoveDown",
                                            "ptzMoveUpLeft",
                                            "ptzMoveUpRight",
                                            "ptzMoveDownLeft",
                                            "ptzMoveDownRight"};
    URL2.clear();
    // The comparison keeps directions past the end of the table from being used as an index; they
    // give an empty URL.
    URL = Direction <= zkdDownRight ? GetCGI(Camera, kCommands[Direction]) : std::string();
}

// One stop command ends a movement in any direction, so the direction is ignored.
std::string TApi::GetStopURL(TZkCamera* Camera, TZkCamMovementEx) { return GetCGI(Camera, "ptzStopRun"); }

// ---------------------------------------------------------------------------------------------
// Capabilities

TZkCamProperties TApi::GetAvailableProperties(TZkCamera*, TZkCamPropertyGroup Group) {
    // What the user interface may offer for a group. It should agree with the parsers and writers
    // above: a property listed here but not handled there would show a value that is not read or
    // not sent.
    switch (Group) {
        case zkcpNone: return {zkcp_Switch, zkcp_Bitrate, zkcp_FrameRate, zkcp_SubVideoFormat, zkcp_Parameters};
        case zkcpDateTimeParameter: return ZkPropertyRange(zkcp_DateTimeParameter, zkcp_dtpNTPServer);
        case zkcpNetwork: return ZkPropertyRange(zkcp_Network, zkcp_netHttpPort);
        case zkcpWirelessLan: {
            TZkCamProperties p = ZkPropertyRange(zkcp_WirelessLan, zkcp_wlKeyBits);
            // The network type is taken out of the range because the reads set it to zkntInfra
            // without asking the camera.
            p.Exclude(zkcp_wlNetworkType);
            return p;
        }
        case zkcpMailService: return ZkPropertyRange(zkcp_MailService, zkcp_msSMTPPassword);
        case zkcpFtpService:
            return {zkcp_FtpService, zkcp_fsServer,       zkcp_fsPort, zkcp_fsUser,
                    zkcp_fsPassword, zkcp_fsUploadFolder, zkcp_fsMode};
        case zkcpAlarmService:
            return {zkcp_AlarmService,
                    zkcp_asSchedulerSnapPicQuality,
                    zkcp_asArea,
                    zkcp_asSchedulerSaveLocation,
                    zkcp_asMotionDetectEnabled,
                    zkcp_asMotionDetectSensitivity,
                    zkcp_asAlarmInputEnabled,
                    zkcp_asAlarmRecord,
                    zkcp_asRecordSecs,
                    zkcp_asRing,
                    zkcp_asAlarmTriggerLevel,
                    zkcp_asUploadImageEnabled,
                    zkcp_asUploadImageInterval,
                    zkcp_asSchedulerEnabled};
        case zkcpDecoder: return {zkcp_Decoder, zkcp_dBaudrate};
        // Both groups list the same properties, yet they are read and written by different
        // commands: speed by one, the LED mode by the other.
        case zkcpPTZSettings:
        case zkcpPTZSettingsLed:
            return ZkPropertyRange(zkcp_ptzsPatrolRate, zkcp_ptzsPatrolRightRate) |
                   TZkCamProperties{zkcp_PTZSettings, zkcp_ptzsAutoLed};
        case zkcpParameters: return {zkcp_dmID, zkcp_dmVersion, zkcp_dmAlias, zkcp_dmUPnPtoMapPort};
        case zkcpImageSettings:
            return {zkcp_FlipHorizontally, zkcp_FlipVertically, zkcp_VideoResolution, zkcp_Brightness,
                    zkcp_Contrast,         zkcp_Saturation,     zkcp_Sharpness};
        case zkcpUsers: return {zkcp_Users};
        default: return {};
    }
}

// Methods listed here for the device, Wi-Fi and image groups are carried out by CallMethod, which
// returns false for a method it has no case for.
TZkCamMethods TApi::GetAvailableMethods(TZkCamera*, TZkCamPropertyGroup Group) {
    switch (Group) {
        case zkcpNone: return {zkcm_Move, zkcm_LedOn, zkcm_LedOff};
        case zkcpDateTimeParameter: return {zkul_dtpGetTimeZoneStr};
        case zkcpWirelessLan: return {zkcm_wlScan, zkcm_wlScanResults};
        case zkcpParameters:
            return {zkcm_dmUpgradeDeviceFirmware, zkcm_dmBackup, zkcm_dmRestoreFactorySettings, zkcm_dmRebootDevice,
                    zkcm_dmLog};
        case zkcpImageSettings: return {zkcm_Flip, zkcm_ResetImageSettings};
        default: return {};
    }
}

// nullptr tells the caller that the group cannot be read as a whole. The decoder gets GetDecoder,
// the variant that leaves the image resolution alone.
TZkCamAPIGetFunction TApi::GetGetFunc(TZkCamera*, TZkCamPropertyGroup Group) {
    switch (Group) {
        case zkcpImageSettings: return GetImageSettings;
        case zkcpUsers: return GetUsers;
        case zkcpNetwork: return GetNetwork;
        case zkcpDateTimeParameter: return GetDateTime;
        case zkcpWirelessLan: return GetWirelessLan;
        case zkcpMailService: return GetMailService;
        case zkcpFtpService: return GetFtpService;
        case zkcpAlarmService: return GetAlarmService;
        case zkcpDecoder: return GetDecoder;
        case zkcpPTZSettings: return GetPTZSettings;
        case zkcpPTZSettingsLed: return GetLedSettings;
        case zkcpParameters: return GetCameraParameters;
        default: return nullptr;
    }
}

// Fewer groups than in GetGetFunc: image settings and device parameters are written one property
// at a time through SetPropURL, and users through ChangeUsers, so those groups give nullptr here.
TZkCamAPIURLFunction TApi::GetSetURLFunc(TZkCamera*, TZkCamPropertyGroup Group) {
    switch (Group) {
        case zkcpDateTimeParameter: return SetDateTimeURL;
        case zkcpNetwork: return SetNetworkURL;
        case zkcpWirelessLan: return SetWirelessLanURL;
        case zkcpMailService: return SetMailServiceURL;
        case zkcpFtpService: return SetFtpServiceURL;
        case zkcpAlarmService: return SetAlarmServiceURL;
        case zkcpDecoder: return SetDecoderURL;
        case zkcpPTZSettings: return SetPTZSettingsURL;
        case zkcpPTZSettingsLed: return SetLedSettingsURL;
        default: return nullptr;
    }
}

}  // namespace orbusta
