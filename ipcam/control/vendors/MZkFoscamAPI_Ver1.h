// The control interface of first-generation Foscam cameras (one CGI script per
// function, name=value replies). A class of class-level operations, called
// through the control facade (and by detection); no state, any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ipcam/control/MZkIPCamAPI.h"

namespace orbusta {

class TZkCamReply;

class TZkFoscamAPI_Ver1 : public TZkVendorAPIBase {
public:
    // ---- URLs. Values go into the query percent-encoded as components.
    // "?" + Extra + the credentials (prefixed "cam_" when Flag is set); "" when both are empty.
    static std::string GetParamsForCGI(const std::string& Extra, const std::string& User, bool Flag,
                                       const std::string& Password);
    static std::string DoGetCGI(const std::string& Host, uint16_t Port, const std::string& Script, bool Flag,
                                const std::string& Extra, const std::string& Password, const std::string& User);
    // DoGetCGI with the camera's host, port and credentials.
    static std::string GetCGI(TZkCamera* Camera, const std::string& Script, bool Flag = false,
                              const std::string& Extra = "");

    // ---- reads (TZkCamAPIGetFunction)
    static bool GetImageSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetUsers(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetNetwork(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetDateTime(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetWirelessLan(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetADSL(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetMailService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetFtpService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetAlarmService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetDecoder(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetPTZSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetCameraParameters(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);

    // ---- parsers of one reply (the "get_params" parsers also serve the preparation, which
    // requests "get_params" once and runs them all on its reply)
    static void ParseImageSettings(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseUsers(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseNetwork(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseDateTime(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseWirelessLan(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseADSL(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseMailService(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseFtpService(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseAlarmService(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseDecoder(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParsePTZSettings(TZkCamReply& Reply, TZkCamReadResult& Into);
    static void ParseCameraParameters(TZkCamReply& Reply, TZkCamReadResult& Into);

    // ---- writes (TZkCamAPIURLFunction: the URL for index 0, "" after)
    static std::string SetDateTimeURL(TZkCamera* Camera, int32_t Index);
    static std::string SetNetworkURL(TZkCamera* Camera, int32_t Index);
    static std::string SetWirelessLanURL(TZkCamera* Camera, int32_t Index);
    static std::string SetADSLURL(TZkCamera* Camera, int32_t Index);
    static std::string SetMailServiceURL(TZkCamera* Camera, int32_t Index);
    static std::string SetFtpServiceURL(TZkCamera* Camera, int32_t Index);
    static std::string SetAlarmServiceURL(TZkCamera* Camera, int32_t Index);
    static std::string SetDecoderURL(TZkCamera* Camera, int32_t Index);
    static std::string SetPTZSettingsURL(TZkCamera* Camera, int32_t Index);

    // ---- codes
    // Decoder baud codes: a code -> its rate (2097152 for an unknown code); a rate -> the code of
    // the largest rate not above it ("" below 1200).
    static int32_t BaudFromCode(int32_t Code);
    static std::string CodeFromBaud(int32_t Rate);
    // Resolution codes of "get_camera_params" and "camera_control" (-1: none).
    static int32_t ResolutionCode(TZkVideoResolution Resolution);
    static TZkVideoResolution ResolutionFromCode(int32_t Code);

    // ---- users: rewrites the camera's user table from the collection without Skipped (-1:
    // none); blocks numbered from 1 like the camera's own user keys.
    static bool UpdateUsers(TZkCamera* Camera, int32_t Skipped);

    // ---- the facade's operations
    static TZkCamProperties GetAvailableProperties(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamMethods GetAvailableMethods(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamAPIGetFunction GetGetFunc(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static TZkCamAPIURLFunction GetSetURLFunc(TZkCamera* Camera, TZkCamPropertyGroup Group);
    static bool CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string& Param, std::string& Result);
    static std::string SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value);
    static std::string GetMJpegURL(TZkCamera* Camera);
    static std::string GetH264URL(TZkCamera* Camera);
    static bool GetColorControlPropertyRange(TZkCamera* Camera, TZkColorControlProperty Property, int32_t& Min,
                                             int32_t& Max, int32_t& Default, int32_t& Step);
    static void GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2);
    static std::string GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction);
    static bool ChangeUsers(TZkCamera* Camera, TZkCollectionItemOperation Operation, int32_t Index);
};

}  // namespace orbusta
