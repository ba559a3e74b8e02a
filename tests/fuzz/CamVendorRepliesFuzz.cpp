// Fuzz target: every vendor interface's reply parser on hostile camera replies. Byte 0 picks the
// parser (first-generation Foscam's twelve, the CGI-proxy commands, the Panasonic, D-Link,
// Axis and Mobotix parsers); the rest is the reply. Each parse fills a detached read copy; a
// failed parse must name its request, and no value may exceed the reply's value bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "camera/MZkCameraParameters.h"
#include "camera/MZkCameraUsers.h"
#include "ipcam/control/MZkCamReply.h"
#include "ipcam/control/vendors/MZkAxisAPI.h"
#include "ipcam/control/vendors/MZkDLinkAPI.h"
#include "ipcam/control/vendors/MZkFoscamAPI_Ver1.h"
#include "ipcam/control/vendors/MZkFoscamAPI_Ver1_2.h"
#include "ipcam/control/vendors/MZkMobotixAPI.h"
#include "ipcam/control/vendors/MZkPanasonicAPI.h"
#include "ipcam/control/vendors/MZkVendorCommon.h"

using namespace orbusta;

namespace {

using TParse = void (*)(TZkCamReply&, TZkCamReadResult&);
using V1 = TZkFoscamAPI_Ver1;
using V2 = TZkFoscamAPI_Ver1_2;
using A = TZkAxisAPI;

constexpr TParse kKeyValue[] = {V1::ParseImageSettings,
                                V1::ParseUsers,
                                V1::ParseNetwork,
                                V1::ParseDateTime,
                                V1::ParseWirelessLan,
                                V1::ParseADSL,
                                V1::ParseMailService,
                                V1::ParseFtpService,
                                V1::ParseAlarmService,
                                V1::ParseDecoder,
                                V1::ParsePTZSettings,
                                V1::ParseCameraParameters,
                                TZkDLinkAPI::ParseCameraParameters,
                                A::ParseCameraParameters,
                                A::ParseNetwork,
                                A::ParseDateTime,
                                A::ParseMailService,
                                A::ParseFtpService,
                                A::ParsePTZSettings,
                                A::ParseUsers};
constexpr const char* kCommands[] = {"getMainVideoStreamType",
                                     "getVideoStreamParam",
                                     "getImageSetting",
                                     "getMirrorAndFlipSetting",
                                     "getUserList",
                                     "getIPInfo",
                                     "getSystemTime",
                                     "getWifiConfig",
                                     "getSMTPConfig",
                                     "getFtpConfig",
                                     "getLocalAlarmRecordConfig",
                                     "getSnapConfig",
                                     "getIOAlarmConfig",
                                     "getMotionDetectConfig",
                                     "getPTZSpeed",
                                     "getInfraLedConfig",
                                     "getDevInfo",
                                     "getUPnPConfig"};

void CheckFailure(const TZkCamReadResult& Into, bool Ok, const std::string& Request) {
    if (!Ok && Into.Error.rfind(Request, 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1 || Size > 65536) return 0;
    const std::string reply(reinterpret_cast<const char*>(Data + 1), Size - 1);
    const size_t pick = Data[0];
    const size_t keyValue = std::size(kKeyValue), commands = std::size(kCommands);
    TZkCamReadResult into;
    if (pick < keyValue) {
        const bool ok = ZkVendorParse(reply, "reply", TZkCamReply::rfKeyValue, into,
                                      [&](TZkCamReply& R, TZkCamReadResult& To) { kKeyValue[pick](R, To); });
        CheckFailure(into, ok, "reply");
    } else if (pick < keyValue + commands) {
        const std::string command = kCommands[pick - keyValue];
        V2::TScratch scratch;
        const bool ok = ZkVendorParse(reply, command, TZkCamReply::rfXML, into,
                                      [&](TZkCamReply& R, TZkCamReadResult& To) {
                                          V2::RequireResult(R);
                                          if (R.Ok()) V2::ParseCommandReply(command, R, To, scratch);
                                      });
        CheckFailure(into, ok, command);
    } else if (pick % 3 == 0) {
        std::string error;
        TZkPanasonicAPI::ParseImageSettings(reply, into, error);
        if (!error.empty() && error.rfind("Get", 0) != 0) std::abort();
    } else if (pick % 3 == 1) {
        int32_t brightness = -1;
        if (TZkMobotixAPI::ParseBrightness(reply, brightness) && brightness < 0) std::abort();
    } else {
        const std::string model = TZkDLinkAPI::GetModelName(reply);
        if (model.size() > 64) std::abort();
        const int32_t group = TZkDLinkAPI::GetModelIndex(model);
        if (group < 0 || group > 6 || (group == 0) != TZkDLinkAPI::MJpegPath(group).empty()) std::abort();
    }
    // The copy's strings and collections stay within what one reply can give.
    for (int i = 0; i < into.Users->Count(); ++i)
        if (into.Users->Items(i)->UserName().size() > kZkCamMaxValueBytes) std::abort();
    if (into.Parameters->Alias().size() > kZkCamMaxValueBytes) std::abort();
    return 0;
}
