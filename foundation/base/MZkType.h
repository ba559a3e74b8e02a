// The shared vocabulary of the components: enumerations and sets behind published properties,
// small records passed between parts, type aliases, event types and the package's exception.
// Plain value types without owners; the data-kind conversions are pure and callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/base/MZkStr.h"  // also the home of mzkmsgCamera
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Sets.h"
#include "platform/rtl/SysExceptions.h"

namespace orbusta {

class TBitmap;
class TCanvas;
class TZkMBitmap;

// ---------------------------------------------------------------------------------------------
// Aliases

using TZkMAnsiString = std::string;        // 8-bit text: GUID texts, protocol fields, wire names
using TZkMUnicodeString = std::u16string;  // UTF-16 text
using TZkSessionKey = uint32_t;            // session key of a sender, receiver or media server
using PZkNativeInt = intptr_t*;
using PZkNativeUInt = uintptr_t*;
using TZkUnitSize = int32_t;  // drawing offsets and sizes in pixels

// ---------------------------------------------------------------------------------------------
// The package's one exception class, raised on the calling thread with one message text.

class EZkMediaError : public Exception {
public:
    using Exception::Exception;
};

// ---------------------------------------------------------------------------------------------
// Enumerations. Ordinals are the member positions from 0; published properties are stored by
// member name, so the order here is part of the stored format.

enum TZkBufferLimitType : uint8_t { zkbltNo, zkbltLimitAll, zkbltLimitMemory };
enum TZkJpegIntegrity : uint8_t { zkjiNone, zkjiFast, zkjiFull };
enum TZkParamType : uint8_t { zkptNone, zkptString, zkptInteger, zkptFloat, zkptDateTime, zkptBin, zkptBoolean };
enum TZkCamErrorSource : uint8_t { zkcesFFmpeg, zkcesGStreamer, zkcesWebCamera, zkcesFilePlayer, zkcesAudioPlayer };
enum TZkAlignAudioViewer : uint8_t { zkaavTop, zkaavBottom, zkaavLeft, zkaavRight, zkaavClient };
enum TZkAlignVideoViewer : uint8_t { zkavvTop, zkavvBottom, zkavvLeft, zkavvRight, zkavvClient, zkavvNone };
enum TZkMAnchor : uint8_t { zkmaLeft, zkmaTop, zkmaRight, zkmaBottom };
enum TZkMFProxyMode : uint8_t { zkmNoProxy, zkmManualSettings };
// "Warrning" is the stored member name and is kept as it is.
enum TZkKindLimit : uint8_t { zkmklWarrning, zkmklClearBuffer };
enum TZkDeviceOperation : uint8_t { zkdoInit, zkdoOpen, zkdoClose };
enum TZkDesktopMode : uint8_t { zkdmFull, zkdmRect, zkdmWindow };
enum TZkBoundsTestMode : uint8_t { zkstmNone, zkstmChangedFragments, zkstmRectangles };
enum TZkRotation : uint8_t { zkrNone, zkr90, zkr180, zkr270 };
enum TWindowDragMode : uint8_t { mwmNone, mwmAny, mwmCaption };
enum TZkCamViewMode : uint8_t { vvmNormal, vvmCenter, vvmCut, vvmAspect, vvmStretch };
enum TZkCamMoveMode : uint8_t { vcmmNone, vcmmToCursor, vcmmDrag };
enum TZkMediaType : uint8_t { zkmtVideo, zkmtAudio, zkmtUserData, zkmtFileData, zkmtCmdData };
enum TZkCameraCaptionPart : uint8_t { zkccpAddress, zkccpAlias, zkccpDate, zkccpTime };
enum TZkVideoResolution : uint8_t { zkDefault, zk160_120, zk320_240, zk640_480, zk1024_768, zk1280_720, zk1900_1280 };
enum TZkSendMode : uint8_t { zksmWait, zksmNoWait };
enum TZkCamCommand : uint8_t {
    zkcmdNone,
    zkcmdMoveLeft,
    zkcmdMoveRight,
    zkcmdMoveUp,
    zkcmdMoveDown,
    zkcmdMoveLeftUp,
    zkcmdMoveLeftDown,
    zkcmdMoveRightUp,
    zkcmdMoveRightDown,
    zkcmdMoveHPatrol,
    zkcmdMoveVPatrol,
    zkcmdFlipHorizontallyFlipVertically,
    zkcmdVideoResolution,
    zkcmdVideoMode,
    zkcmdBrightness,
    zkcmdContrast,
    zkcmdHue,
    zkcmdSaturation,
    zkcmdSharpness,
    zkcmdBitrate,
    zkcmdFrameRate,
    zkcmdSubVideoFormat,
    zkcmdFocusType,
    zkcmdFocusDist
};
enum TZkCamFocus : uint8_t { zkcfFocusAuto, zkcfFocusNear, zkcfFocusFar };
enum TZkVideoMode : uint8_t { vm50HZ, vm60HZ, vmOutdoor };
enum TZkQualityType : uint8_t { qtStandard, qtFavorMotion, qtFavorClarity };
enum TZkAudioCodec : uint8_t {
    zkacDefault,
    zkacWAV,
    zkacMP2,
    zkacMP3,
    zkacAC3,
    zkacVorbis,
    zkacFLAC,
    zkacOpus,
    zkacWMAv1,
    zkacWMAv2,
    zkacAAC,
    zkacRA1,
    zkacG723_1,
    zkacSpeex,
    zkacWavPack,
    zkacALAC,
    zkacAMR
};
enum TZkVideoCodec : uint8_t {
    zkvcDefault,
    zkvcMPEG1,
    zkvcMPEG2,
    zkvcMPEG4,
    zkvcH263P,
    zkvcH264,
    zkvcMJPEG,
    zkvcWMV1,
    zkvcWMV2,
    zkvcFLV1,
    zkvcRV1,
    zkvcRV2,
    zkvcHEVC
};
enum TZkCamMovementEx : uint8_t {
    zkdHome,
    zkdHPatrol,
    zkdVPatrol,
    zkdLeft,
    zkdUp,
    zkdRight,
    zkdDown,
    zkdUpLeft,
    zkdUpRight,
    zkdDownLeft,
    zkdDownRight
};
enum TZkColorControlProperty : uint8_t { zkccpBrightness, zkccpContrast, zkccpSaturation, zkccpHue, zkccpSharpness };
enum TZkSampleFormat : uint8_t { zksf8, zksf16, zksf32, zksfFloat, zksfDouble };
enum TZkBitsPerSample : uint8_t { zkbps8, zkbps16 };
enum TZkSamplesPerSec : uint8_t { zksps8000, zksps11025, zksps22050, zksps44100, zksps48000, zksps96000, zksps192000 };
enum TZkSoundSourceType : uint8_t { zksstMicrophone, zksstWav };
enum TZkMRenderMode : uint8_t { zkmrmSoftware, zkmrmOpenGL, zkmrmSkia, zkmrmAuto };
enum TZkColorModel : uint8_t { zkcmARGB, zkcmRGB, zkcmYV, zkcmOther };
enum TZkMState : uint8_t { zkmsDisconnect, zkmsConnecting, zkmsConnect, zkmsDisconnecting };
enum TZkStreamType : uint8_t { zkstMemory, zkstFile };
enum TZkCompressionType : uint8_t { zktcNone, zktcParts, zktcFully };
enum TZkMicrophoneStyle : uint8_t { zkmpsSimple, zkmpsHistogram, zkmpsGradient, zkmpsOwnerDraw };
enum TZkMicrophoneOrientation : uint8_t { zkmpoHorizontal, zkmpoVertical };
enum TZkVideoFormat : uint8_t { zkvfMJPEG, zkvfH264, zkvfAVI_H264, zkvfMP4_H264, zkvfAVI_MPEG, zkvfMP4_MPEG };
enum TZkDeviceType : uint8_t { zkdtIPCamera, zkdtWebCamera, zkdtDesktop, zkdtFile, zkdtRTSP, zkdtHTTP, zkdtUserData };
enum TZkEncodingType : uint8_t {
    zketJPEG,
    zketJPEGChange,
    zketHWL,
    zketHWLChange,
    zketBMP,
    zketBMPChange,
    zketPNG,
    zketPNGChange,
    zketMixFormat,
    zketMixFormatChange
};
enum TZkTCPConnectionType : uint8_t { zktcpSenderToReceiver, zktcpReceiverToSender };
// "Laczos" is the stored member name and is kept as it is.
enum TZkFFMpegFilter : uint8_t {
    zkffNone,
    zkffFastBilinear,
    zkffBilinear,
    zkffBicubic,
    zkffX,
    zkffPoint,
    zkffArea,
    zkffBicublin,
    zkffGauss,
    zkffSinc,
    zkffLaczos,
    zkffSpline
};
enum TZkRTSPFlag : uint8_t { zkfPreferTCP, zkfListen, zkfFilterSrc };
enum TZkProtocolEx : uint8_t { zkpeTCP, zkpeUDP, zkpeHTTP, zkpeUDPMulticast };
enum TZkProtocol : uint8_t { zkpTCP, zkpUDP, zkpHTTP };
enum TZkMFrameScaleQuality : uint8_t { zkmfscLow, zkmfscNormal };

// ---------------------------------------------------------------------------------------------
// IP cameras: makers, the settings vocabulary and the access levels.

// Camera makers, in stored order (ordinal 0 to 15).
enum TZkCameraType : uint8_t {
    zkctFoscam,
    zkctPanasonic,
    zkctAviosys,
    zkctSmartec,
    zkctACTi,
    zkctArcVision,
    zkctAxis,
    zkctDLink,
    zkctBeward,
    zkctGenius,
    zkctPlanet,
    zkctSamsung,
    zkctTrendnet,
    zkctVivotek,
    zkctMobotix,
    zkctUnknown
};
// A set of makers in 16 bits, bit n for the member of ordinal n; empty means "not known".
using TZkCameraTypes = TSet<TZkCameraType, 16>;

// The Foscam interface generation found by detection.
enum TZkProtocolVersion : uint8_t { zkpvVer1, zkpvVer1_2 };

// The access level the camera granted the component's user, in rising order of rights.
enum TZkUserAccess : uint8_t { uaNone, uaPresent, uaVisitor, uaOperator, uaAdmin };

// A settings group of an IP camera (zkcpNone: camera-level methods; zkcpAll: every group).
enum TZkCamPropertyGroup : uint8_t {
    zkcpNone,
    zkcpAll,
    zkcpDateTimeParameter,
    zkcpNetwork,
    zkcpWirelessLan,
    zkcpADSL,
    zkcpMailService,
    zkcpFtpService,
    zkcpAlarmService,
    zkcpDecoder,
    zkcpPTZSettings,
    zkcpPTZSettingsLed,
    zkcpParameters,
    zkcpImageSettings,
    zkcpUsers
};

// One setting the camera interfaces read or write; a member named after a group stands for the
// group as a whole.
enum TZkCamProperty : uint8_t {
    zkcp_DateTimeParameter,
    zkcp_dtpSyncWithPC,
    zkcp_dtpNow,
    zkcp_dtpTimeZone,
    zkcp_dtpNTPEnabled,
    zkcp_dtpNTPServer,
    zkcp_Network,
    zkcp_netDynamicIP,
    zkcp_netIPAddr,
    zkcp_netSubnetMask,
    zkcp_netGateway,
    zkcp_netDNSServer,
    zkcp_netHttpPort,
    zkcp_WirelessLan,
    zkcp_wlSSID,
    zkcp_wlEncryption,
    zkcp_wlNetworkType,
    zkcp_wlWEP,
    zkcp_wlWPA,
    zkcp_wlShareKey,
    zkcp_wlAuthentication,
    zkcp_wlKeyFormat,
    zkcp_wlDefaultTXKey,
    zkcp_wlKey,
    zkcp_wlKeyBits,
    zkcp_ADSL,
    zkcp_adslUser,
    zkcp_adslPassword,
    zkcp_MailService,
    zkcp_TLS,
    zkcp_msSender,
    zkcp_msReceivers,
    zkcp_msSMTPServer,
    zkcp_msSMTPPort,
    zkcp_msReportInternetIPbyMail,
    zkcp_msNeedAuthentication,
    zkcp_msSMTPUser,
    zkcp_msSMTPPassword,
    zkcp_FtpService,
    zkcp_fsServer,
    zkcp_fsPort,
    zkcp_fsUser,
    zkcp_fsPassword,
    zkcp_fsUploadFolder,
    zkcp_fsMode,
    zkcp_fsUploadImageEnabled,
    zkcp_fsUploadInterval,
    zkcp_AlarmService,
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
    zkcp_asIOLinkage,
    zkcp_asOutputLevel,
    zkcp_asSendMail,
    zkcp_asUploadImageEnabled,
    zkcp_asUploadImageInterval,
    zkcp_asSchedulerEnabled,
    zkcp_Decoder,
    zkcp_dBaudrate,
    zkcp_PTZSettings,
    zkcp_ptzsLedMode,
    zkcp_ptzsAutoLed,
    zkcp_ptzsCenterOnStart,
    zkcp_ptzsAutoPatrolInterval,
    zkcp_ptzsAutoPatrolType,
    zkcp_ptzsPatrolHoriz,
    zkcp_ptzsPatrolVert,
    zkcp_ptzsPatrolRate,
    zkcp_ptzsPatrolUpRate,
    zkcp_ptzsPatrolDownRate,
    zkcp_ptzsPatrolLeftRate,
    zkcp_ptzsPatrolRightRate,
    zkcp_dmID,
    zkcp_dmVersion,
    zkcp_dmAlias,
    zkcp_dmUPnPtoMapPort,
    zkcp_Users,
    zkcp_Switch,
    zkcp_FlipHorizontally,
    zkcp_FlipVertically,
    zkcp_VideoResolution,
    zkcp_VideoMode,
    zkcp_Brightness,
    zkcp_Contrast,
    zkcp_Hue,
    zkcp_Saturation,
    zkcp_Sharpness,
    zkcp_Bitrate,
    zkcp_FrameRate,
    zkcp_SubVideoFormat,
    zkcp_FocusType,
    zkcp_FocusDist,
    zkcp_Parameters
};
// 100 members; stored in 13 bytes, member n at bit n mod 8 of byte n div 8.
using TZkCamProperties = TWideSet<TZkCamProperty, 100>;

// A method of the camera, called by number.
enum TZkCamMethod : uint8_t {
    zkul_dtpGetTimeZoneStr,
    zkcm_wlScan,
    zkcm_wlScanResults,
    zkcm_dmUpgradeDeviceFirmware,
    zkcm_dmBackup,
    zkcm_dmRestore,
    zkcm_dmRestoreFactorySettings,
    zkcm_dmRebootDevice,
    zkcm_dmLog,
    zkcm_VideoStream,
    zkcm_SnapShot,
    zkcm_Move,
    zkcm_LedOn,
    zkcm_LedOff,
    zkcm_Flip,
    zkcm_ResetImageSettings
};
// 16 bits, member n = bit n.
using TZkCamMethods = TSet<TZkCamMethod, 16>;

// Values of the settings groups.
enum TZkWiFiEncryption : uint8_t {
    zketNone,
    zketWEP,
    zketWPA_Personal_TKIP,
    zketWPA_Personal_AES,
    zketWPA2_Personal_AES,
    zketWPA2_Personal_TKIP
};
enum TZkWiFiNetworkType : uint8_t { zkntInfra, zkntAdhoc };
enum TZkWiFiAuthenticationEncryption : uint8_t { zkaeOpenSystem, zkaeShareKey };
enum TZkWiFiEncryptionKeyFormat : uint8_t { zkefHex, zkefAscii };
enum TZkWiFiEncryptionBits : uint8_t { zkeb64bits, zkeb128bits };
enum TZkTLS : uint8_t { zktlsNone, zktlsTLS, zktlsStartTLS };
enum TZkFTPMode : uint8_t { ftpmPORT, ftpmPASV };
enum TZkAlarmLevel : uint8_t { zkalLow, zkalHigh };
enum TZkMPicQuality : uint8_t { zkmpqLow, zkmpqNormal, zkmpqHigh };
enum TZkMSaveLocation : uint8_t { zkmslSDcard, zkmslNotUse, zkmslFTP };
enum TZkPatrolType : uint8_t { ptNone, ptHorizontal, ptVertical, ptBoth };
enum TZkLedMode : uint8_t { lmOn, lmBlink, lmOff };

// ---------------------------------------------------------------------------------------------
// Sets: bit i for the member of ordinal i.

using TZkMediaTypes = TSet<TZkMediaType, 5>;
using TZkCameraCaptionParts = TSet<TZkCameraCaptionPart, 4>;
using TZkMAnchors = TSet<TZkMAnchor, 4>;
using TZkRTSPFlags = TSet<TZkRTSPFlag, 3>;
using TZkProtocolsEx = TSet<TZkProtocolEx, 4>;

// ---------------------------------------------------------------------------------------------
// Subranges of TZkCamMovementEx. They share the ordinals of the full enumeration, so they are
// the same type; the bounds and the range checks say which members belong.

using TZkCamMovement = TZkCamMovementEx;   // zkdHPatrol .. zkdDownRight
using TZkCamMovement4 = TZkCamMovementEx;  // zkdHPatrol .. zkdDown
using TZkDirection = TZkCamMovementEx;     // zkdLeft .. zkdDownRight
using TZkDirection4 = TZkCamMovementEx;    // zkdLeft .. zkdDown

inline constexpr TZkCamMovementEx ZkCamMovementLow = zkdHPatrol;
inline constexpr TZkCamMovementEx ZkCamMovementHigh = zkdDownRight;
inline constexpr TZkCamMovementEx ZkCamMovement4Low = zkdHPatrol;
inline constexpr TZkCamMovementEx ZkCamMovement4High = zkdDown;
inline constexpr TZkCamMovementEx ZkDirectionLow = zkdLeft;
inline constexpr TZkCamMovementEx ZkDirectionHigh = zkdDownRight;
inline constexpr TZkCamMovementEx ZkDirection4Low = zkdLeft;
inline constexpr TZkCamMovementEx ZkDirection4High = zkdDown;

constexpr bool ZkIsCamMovement(TZkCamMovementEx m) { return m >= ZkCamMovementLow && m <= ZkCamMovementHigh; }
constexpr bool ZkIsCamMovement4(TZkCamMovementEx m) { return m >= ZkCamMovement4Low && m <= ZkCamMovement4High; }
constexpr bool ZkIsDirection(TZkCamMovementEx m) { return m >= ZkDirectionLow && m <= ZkDirectionHigh; }
constexpr bool ZkIsDirection4(TZkCamMovementEx m) { return m >= ZkDirection4Low && m <= ZkDirection4High; }

// ---------------------------------------------------------------------------------------------
// Data kinds on the wire: a 16-bit code with one bit set. The set TZkMediaTypes orders its
// members video, audio, user data, file, command, so file and command swap bits between the two.

inline constexpr uint16_t ZkDataTypeVideo = 1;
inline constexpr uint16_t ZkDataTypeAudio = 2;
inline constexpr uint16_t ZkDataTypeUserData = 4;
inline constexpr uint16_t ZkDataTypeCommand = 8;
inline constexpr uint16_t ZkDataTypeFile = 16;
// Every wire bit that names a data kind.
inline constexpr uint16_t ZkDataTypeAllKinds = 31;

// The wire code of one member.
uint16_t ZkMediaTypeToDataType(TZkMediaType MediaType);
// The member of a wire code with exactly one kind bit set; nothing for any other value.
std::optional<TZkMediaType> ZkDataTypeToMediaType(uint16_t DataType);
// The wire bits of every member of a set.
uint16_t ZkMediaTypesToDataTypes(TZkMediaTypes MediaTypes);
// The set of the kind bits in a wire word; bits above the five kinds are ignored.
TZkMediaTypes ZkDataTypesToMediaTypes(uint16_t DataTypes);

// ---------------------------------------------------------------------------------------------
// Records

// One video mode of a capture device.
struct TZkCamVideoMode {
    int32_t Index = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    uint8_t ColorDepth = 0;  // bits per pixel
    TZkColorModel ColorModel = zkcmARGB;
    std::string VideoFormat;  // the format's name
    // The capture interface's media type identifiers.
    TGUID majortype{};
    TGUID subtype{};
    TGUID formattype{};
};
using PZkCamVideoMode = TZkCamVideoMode*;

// The screen mode seen by desktop capture.
struct TZkDesktopVideoMode {
    int32_t Width = 0;
    int32_t Height = 0;
    uint8_t ColorDepth = 0;  // bits per pixel
};

// ---------------------------------------------------------------------------------------------
// Event types. The first argument is the sending object (except TZkCountConnectedChange);
// an event member is called only when assigned.

using TZkCamErrorEvent = std::function<void(TObject* Sender, TZkCamErrorSource Source, int32_t ErrorCode,
                                            const std::string& ErrorString, bool& IsCritical)>;
// Status 0 is success.
using TZkCamDoneEvent = std::function<void(TObject* Sender, int32_t Status)>;
using TZkCamProgressEvent = std::function<void(TObject* Sender, int32_t BytesRead)>;
using TZkCamDownloadEvent = std::function<void(TObject* Sender, int32_t Size, int32_t BytesRead)>;
using TZkCamPaintEvent =
    std::function<void(TObject* Sender, TBitmap* VideoFrame, TCanvas* ACanvas, bool& CanDrawFrame)>;
using TZkMultiCamPaintEvent = std::function<void(TObject* Sender, TBitmap* VideoFrame, TCanvas* ACanvas,
                                                 TZkUnitSize offX, TZkUnitSize offY, bool& CanDrawFrame)>;
using TZkFullScreenEvent = std::function<void(TObject* Sender, bool AShow)>;
using TZkMicrophonePaintEvent = std::function<void(TObject* Sender, int32_t Level)>;
using TZkDeviceOperationEvent = std::function<void(TObject* Sender, TZkDeviceOperation AOperation)>;
using TZkGetMediaStreamIndexEvent = std::function<void(TObject* Sender, int32_t StreamCount, int32_t& StreamIndex)>;
using TZkOnLoginEvent = std::function<void(TObject* Sender, const std::string& ARealm, std::string& AUserName,
                                           std::string& APassword, bool& Proceed)>;
using TZkOnLoginFailedEvent = std::function<void(TObject* Sender, const std::string& AURL)>;
using TZkMGStreamerLogEvent = std::function<void(TObject* Sender, const std::string& strLog)>;
using TZkOpenWavFileEvent = std::function<void(TObject* Sender, int32_t WavSampleCount, int32_t WavSamplesPerSec,
                                               int32_t WavBitsPerSample, int32_t WavChanneles)>;
using TZkReadWavFileEvent = std::function<void(TObject* Sender, int32_t CurSample, int32_t SampleCount)>;
using TZkCloseWavFileEvent = std::function<void(TObject* Sender, int32_t CurSample, int32_t SampleCount)>;
// A frame about to be used (recorded, sent); the handler may draw on it.
using TZkImageEvent = std::function<void(TObject* Sender, TZkMBitmap* img)>;
// Raw frame data of a decoder: Size bytes at Buf, BPP bits per pixel.
using TZkNewImageDataEvent =
    std::function<void(TObject* Sender, void* Buf, int32_t Size, int32_t BPP, int32_t Width, int32_t Height)>;
using TZkCountConnectedChange = std::function<void(int32_t Count)>;

}  // namespace orbusta
