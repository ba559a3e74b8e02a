// The control interface of CGI-proxy Foscam cameras (one script taking a command
// name, XML replies inside <CGI_Result>). A class of class-level operations,
// called through the control facade (and by detection); no state, any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ipcam/control/MZkIPCamAPI.h"

namespace orbusta {

class TZkCamReply;

class TZkFoscamAPI_Ver1_2 : public TZkVendorAPIBase {
public:
    // ---- URLs. Params start with "&"; values are encoded components. "" for an empty command.
    static std::string DoGetCGI(const std::string& Host, uint16_t Port, const std::string& Command,
                                const std::string& Params, const std::string& Password, const std::string& User);
    static std::string GetCGI(TZkCamera* Camera, const std::string& Command, const std::string& Params = "");
    // "Main" for a channel-1 H.264 camera, else "Sub".
    static std::string GetChannelName(TZkCamera* Camera);
    // The stream type of the channel ("0" when the camera names none); false when it did not answer.
    static bool GetStreamType(TZkCamera* Camera, std::atomic<bool>& Flag, std::string& Type,
                              const std::string& Channel = "");
    // Resolution codes: one code set for reading and writing (2, 8, 32, 64, 128, 256).
    static std::string ResolutionCode(TZkVideoResolution Resolution);
    static TZkVideoResolution ResolutionFromCode(int32_t Code);
    // A reply of a command that the camera accepted (<CGI_Result> with result 0).
    static void RequireResult(TZkCamReply& Reply);

    // ---- reads (TZkCamAPIGetFunction)
    static bool GetImageSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetUsers(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetNetwork(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetDateTime(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetWirelessLan(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetMailService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetFtpService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetAlarmService(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetDecoder(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetPTZSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetLedSettings(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    static bool GetCameraParameters(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);
    // For the preparation: the decoder's bit rate and the camera's resolution.
    static bool GetDecoderAndVideoResolution(TZkCamera* Camera, TZkCamReadResult& Into, std::atomic<bool>& Flag);

    // ---- parsers. A group read runs its commands in order, each reply parsed by the parser of
    // its command into Into; values that a later command needs wait in the scratch.
    struct TScratch {
        std::string StreamType = "0";
        int32_t LocalRecord = 0, LocalRecordSecs = 0, SnapQuality = 1, SaveLocation = 1, AlarmLevel = 0;
    };
    // False for a command without a parser.
    static bool ParseCommandReply(const std::string& Command, TZkCamReply& Reply, TZkCamReadResult& Into,
                                  TScratch& Scratch);

    // ---- writes
    static std::string SetDateTimeURL(TZkCamera* Camera, int32_t Index);
    static std::string SetNetworkURL(TZkCamera* Camera, int32_t Index);
    static std::string SetWirelessLanURL(TZkCamera* Camera, int32_t Index);
    static std::string SetMailServiceURL(TZkCamera* Camera, int32_t Index);
    static std::string SetFtpServiceURL(TZkCamera* Camera, int32_t Index);
    static std::string SetAlarmServiceURL(TZkCamera* Camera, int32_t Index);
    static std::string SetDecoderURL(TZkCamera* Camera, int32_t Index);
    static std::string SetPTZSettingsURL(TZkCamera* Camera, int32_t Index);
    static std::string SetLedSettingsURL(TZkCamera* Camera, int32_t Index);

    // ---- users
    static bool AddUser(TZkCamera* Camera, int32_t Index);
    static bool DeleteUser(TZkCamera* Camera, int32_t Index);
    static bool ModifyUser(TZkCamera* Camera, int32_t Index);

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
