// The streaming sender component: registered with video and audio sources, it turns their frames
// and audio blocks into content records and hands every piece of data to a send thread of its
// kind and media index. Created, set up and freed on the main thread; the intakes run on the
// sources' threads; it owns, stops and joins every send thread it starts.
// Lock order and the threads its callbacks run on: docs/threads.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/MZkType.h"
#include "foundation/base/MZkTypeOptions.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/media/MZkMediaSource.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/SyncObjs.h"
#include "streaming/sender/MZkImageInfo.h"
#include "streaming/sender/MZkMediaSources.h"
#include "streaming/sender/MZkSenderOptions.h"
#include "streaming/sender/MZkSenderThread.h"
#include "streaming/wire/MZkCmd.h"
#include "streaming/wire/MZkConnectionProp.h"

namespace orbusta {

class TPngImage;
class TWavelet;
class TZkImageWrapper;
class TZkMBitmap;
class TZkSendStreamThread;
struct TZkFrameCoding;

enum TZkModeSend : uint8_t { zkmsSpeedDown, zkmsSpeedUp };

// A command queued (OnSendCmd) or sent (OnSentCmd); the command stays the sender's.
using TZkCmdWriteEvent =
    std::function<void(TObject* Sender, TZkSessionKey SessionKey, TZkCmd* Cmd, const TGUID& GUIDFrom,
                       const TGUID& GUIDTo, const TGUID& GUIDGroup, uint16_t MediaIndex)>;

// Why a command was not sent (third argument of OnLostCommand).
inline constexpr int32_t ZK_CMD_LOST_CLOSED = 1;    // the channel's connection has closed
inline constexpr int32_t ZK_CMD_LOST_NOT_TYPE = 3;  // commands are not in SendMediaTypes
inline constexpr int32_t ZK_CMD_LOST_INACTIVE = 4;  // the sender is not active
inline constexpr int32_t ZK_CMD_LOST_LOCKED = 5;    // between BeginCmd and EndCmd

// Messages the sender posts to itself for media-access requests made on any thread.
inline constexpr uint32_t ZK_MSG_SENDER_ACCESS_REQUEST = 1032;
inline constexpr uint32_t ZK_MSG_SENDER_ACCESS_CANCEL = 1033;

class TZkCamSender : public TCustomZkSender, public IProxyProperty, public IZkSenderIntake {
public:
    explicit TZkCamSender(TComponent* AOwner = nullptr);
    // Deactivates, joins every send thread, leaves its sources and the message system.
    ~TZkCamSender() override;

    // ---- Intakes, called on the sources' delivering threads ------------------------------

    // One frame of the video source Sender; the wrapper stays the caller's. Never raises.
    void SenderGetImage(TObject* Sender, TZkImageWrapper* Image, const TGUID& SourceGUID, uint16_t VideoIndex) override;
    // One PCM block of the audio source Sender, valid only during the call; StartTime is this
    // sender's own GetTickCountSinceStart, read by the source. DataSize and Duration are
    // recomputed from the stream. Never raises.
    void SenderGetAudio(TObject* Sender, TMemoryStream* Stream, int32_t DataSize, const TGUID& SourceGUID,
                        uint16_t AudioIndex, int64_t StartTime, uint32_t Duration, int32_t SamplesPerSec,
                        TZkBitsPerSample BitsPerSample, int32_t Channels) override;

    // Notices from a camera; they do nothing.
    void SenderBeginVideoStream(TObject* /*Sender*/) override {}
    void SenderDoneVideoStream(TObject* /*Sender*/, int32_t /*Status*/) override {}
    void SenderDoneControl(TObject* /*Sender*/, int32_t /*Status*/) override {}
    void SenderDoneSearchCamera(TObject* /*Sender*/, int32_t /*Status*/) override {}
    void SenderSearchCamera(TObject* /*Sender*/) override {}

    // ---- Data hand-off (any thread) -----------------------------------------------------

    // Queue one record of the kind (the stream from its position on); false when it was
    // dropped (inactive, kind not in SendMediaTypes, a busy only-current channel).
    bool SendVideoStream(uint16_t VideoIndex, const TZkVideoInfo& VideoInfo, TMemoryStream& Stream, int64_t Time);
    bool SendAudioStream(uint16_t AudioIndex, const TZkAudioInfo& AudioInfo, TMemoryStream& Stream, int64_t Time);
    // Application bytes, unchanged (the stream is rewound first). To and Group are GUID texts
    // or empty (then the GUIDTo / GUIDGroup properties); a malformed text raises EConvertError.
    bool SendUserData(TMemoryStream& Data, const std::string& To, const std::string& Group, uint16_t Index);
    // Main thread: returns once the user-data channel of Index has nothing queued or ended.
    void WaitSendUserData(uint16_t Index);

    // The audio track record of one PCM block, handed to SendAudioStream.
    bool SendAudioTrack(uint16_t Index, int64_t StartTime, const TZkAudioInfo& Info, TMemoryStream& Stream);

    // The send thread of (DataType, Index), created (suspended) when missing and Create is
    // set; null for Index < 0 or a word other than 1, 2, 4, 8, 16.
    TZkSendStreamThread* GetSendStreamThreadByIndex(uint16_t DataType, int32_t Index, bool Create);

    // ---- Time base (any thread) -------------------------------------------------------------

    // The start tick is fixed on first use (and again after each activation); milliseconds
    // since then, never negative (a clock that ran backwards fixes the start again, to now).
    int64_t GetStartTickCount();
    int64_t GetTickCountSinceStart() override;
    // Milliseconds since the previous call (one value for every video index); 0 after more
    // than 2000 ms.
    int64_t GetDiffTickCountVideo();

    TZkSessionKey GetSessionKey() const { return Active() ? FSessionKey.load() : 0; }
    // Frames sent per second.
    double GetFPS();

    // ---- Flow control (any thread) ------------------------------------------------------

    // The kind's packet size and pause refreshed from the flow-control state; null for a
    // word other than 1, 2, 4, 8, 16. The index does not change the result.
    TZkSendParam* UpdateSendParam(uint16_t DataType, uint16_t Index);
    bool SpeedDown(uint16_t DataType, uint16_t Index);
    bool SpeedUp(uint16_t DataType, uint16_t Index);
    void RestoreSpeed();

    // ---- Life cycle (main thread) -------------------------------------------------------

    bool Active() const { return FActive.load(); }
    void SetActive(bool Value);
    void Loaded() override;
    void Reconnect();
    void UpdateProxy() override { Reconnect(); }

    void StopVideoStream() { StopStreams(ZkDataTypeVideo); }
    void StopAudioStream() { StopStreams(ZkDataTypeAudio); }
    void StopCmdStream() { StopStreams(ZkDataTypeCommand); }
    void StopUserStream() { StopStreams(ZkDataTypeUserData); }
    void StopFileStream() { StopStreams(ZkDataTypeFile); }
    bool IsSendThreadVideo() const { return AnyThread(ZkDataTypeVideo); }
    bool IsSendThreadAudio() const { return AnyThread(ZkDataTypeAudio); }
    bool IsSendThreadCmdData() const { return AnyThread(ZkDataTypeCommand); }
    bool IsSendThreadUserData() const { return AnyThread(ZkDataTypeUserData); }
    bool IsSendThreadFileData() const { return AnyThread(ZkDataTypeFile); }
    // Waits (running synchronised calls and messages) until no kind has a send thread, then
    // joins the threads that ended.
    void WaitForSenderStream();
    // Detaches every send thread (no more events or messages from them), tells them to end
    // and empties the table; the threads are still joined by this component.
    void DestroyStream();

    // ---- Changed-area coding (source threads unless said; MZkSenderChange.cpp) -------------

    // Every encoder state (of the GUID text; of the media index) sends a full frame next. Any
    // thread; a malformed text raises EConvertError.
    void NeedSendFullFrame();
    void NeedSendFullFrameByGUID(const std::string& GUID);
    void NeedSendFullFrameByIndex(uint16_t Index);
    TZkImageInfoList& ImageInfoList() { return *FImageInfoList; }
    // Codes Frame as one changed-area or full-frame container of the state (null: the state
    // of (GUID, Index), made when missing) and queues it. The frame stays the caller's.
    void SendImageEx(TZkMBitmap& Frame, TZkImageInfo* State, const TGUID& GUID, uint16_t Index);
    // The format of the smallest coding of Picture: 3 BMP (its raw size), 1 JPEG, 4 PNG; ties
    // keep the earlier.
    uint8_t BestSize(TZkMBitmap& Picture, TZkImageInfo& State) ZK_REQUIRES(State.CriticalSection);
    // The 3 x 3 box smoothing of the changed-area coding, in place.
    static void FilterBlurFrame(TZkMBitmap& Frame);

    // ---- Commands (any thread; MZkSenderCmd.cpp) ------------------------------------------

    // Queues Cmd on command channel Index for To / Group (GUID texts, or empty for the
    // GUIDTo / GUIDGroup properties; a malformed text raises EConvertError). True when the
    // sender took the command: it is then reported exactly once, by OnSentCmd or by
    // OnLostCommand, and freed by the sender. False when commands are not in SendMediaTypes
    // or the sender is inactive: the command is freed with the pointer.
    bool SendCmd(std::unique_ptr<TZkCmd> Cmd, const std::string& To, const std::string& Group, uint16_t Index);
    // While more BeginCmd than EndCmd calls are outstanding every command is refused (code 5).
    void BeginCmd() { FCmdLock.fetch_add(1); }
    void EndCmd() { FCmdLock.fetch_sub(1); }
    // Waits (running synchronised calls and messages on the main thread) until command
    // channel Index has nothing queued, its thread ended or the sender went inactive. Force:
    // wait even while the component is being destroyed. The first argument has no effect.
    void WaitForSendCmd(bool Unused, uint16_t Index, bool Force);
    bool IsWaitCmd(uint16_t Index, bool Force);
    void WaitCmd_OnlyCurrentData(int32_t Unused, const TZkCmd& Cmd);
    void WaitCmd_Stream(int32_t Unused, const TZkCmd& Cmd);
    void WaitAudio_Stream(uint16_t Index);
    // zktcNone for names beginning "ZK_", "ZKS_" or "ZKSU_" (case-sensitive), else the
    // command compression of CompressionOptions.
    TZkCompressionType GetCmdTypeCompression(const TZkCmd& Cmd) const;
    // 0 when a command may be sent now, else the lost code (3, 4 or 5).
    int32_t IsAllowedSendCmd(uint16_t Index) const;
    // Commands of channel Index queued and not yet reported.
    int32_t PendingCmdCount(uint16_t Index);

    // Media-server requests: only while active (GetSessionKey not 0); each queues one command
    // for the default destination on channel 0 and waits for it as WaitForSendCmd does.
    void ClearAudioBuffer(const TGUID& GUID, uint16_t AudioIndex);
    void GetGroupInfo(const TGUID& GroupGUID);
    void GetAllGroups();
    void GetAllUsers();
    void GetAllOnlineUsers();
    void RestartServer();
    void GetUsersFromGroup(const TGUID& GroupGUID, bool OnlyOnline);
    void AddAllowedSender(const TGUID& GUID);
    // The first Count GUIDs (at most the array's length).
    void AddAllowedSenders(const std::vector<TGUID>& GUIDs, int32_t Count);
    void ClearAllowedSenders(bool AllowAll);
    void RemoveAllowedSender(const TGUID& GUID);
    void AddDefaultReceiver(const TGUID& GUID);
    void RemoveDefaultReceiver(const TGUID& GUID);
    void HelloToAllowedSenders();
    void GoodbyeToAllowedSenders();
    void HelloToDefaultReceivers();
    void GoodbyeToDefaultReceivers();
    // The password travels as the media server needs it, but never reaches the dump.
    void JoinGroup(const TGUID& GroupGUID, bool Permanent, const std::string& UserData, const std::string& Password,
                   bool OnlyExistingGroup);
    void LeaveGroup(const TGUID& GroupGUID);
    // Any thread: the request is posted to the main thread, which sends it to GUIDText (a
    // malformed text raises EConvertError on the caller's thread).
    void SendMediaAccessRequest(const std::string& GUIDText, uint16_t DataType);
    void SendMediaAccessCancelRequest(const std::string& GUIDText, uint16_t DataType);
    void AllowMediaAccess(const std::string& GUIDText);
    void CancelMediaAccess(const std::string& GUIDText);

    // ---- Files (main thread or any application thread; MZkSenderFile.cpp) -----------------

    // Hands the file to the file channel FileIndex from byte Offset on (a new file GUID each
    // call). False, sending nothing, when files are not in SendMediaTypes, the sender is not
    // active, the file does not exist, its name without folder exceeds 127 UTF-16 units, the
    // offset lies outside it, or the channel still sends a file. A file compressed as a whole
    // (CompressionOptions.FileData zktcFully) travels as compressed pieces.
    bool SendFile(const std::string& FileName, int64_t Offset, const std::string& To, const std::string& Group,
                  uint16_t FileIndex);
    // Whether the channel's thread holds a file (creates no thread).
    bool IsSendingFile(uint16_t FileIndex);
    bool IsWaitFile(uint16_t FileIndex);
    // Waits (running synchronised calls on the main thread) while the channel sends a file.
    void WaitSendFileData(uint16_t FileIndex);
    // "ZKS_GETTING_FILE" / "ZKS_FILE_RECEIVED" (the local file's 64-bit size, -1 when it does
    // not exist) on command channel Index to To; only while active.
    void GettingFile(const std::string& FileName, int64_t Offs, int64_t Size, const std::string& To, uint16_t Index);
    void FileReceived(const std::string& FileName, const std::string& To, uint16_t Index);

    // The command thread of its channel calls this after each pass that went out: the
    // commands it took are reported sent and freed.
    void SendThreadTerminateCmdData(TZkSendStreamThread* Thread);

    // ---- Dump and debug -----------------------------------------------------------------

    void SaveDump(const std::string& FileName);
    void ClearDump();
    // A copy of every byte sent while UseDumpMemory is on.
    std::vector<uint8_t> DumpBytes();
    void SetDebugDataSend(const TZkDataReadDebugEvent& Event) override;

    // ---- Services for the send threads ----------------------------------------------------

    // Posts to this component through the message system (handled on the main thread).
    void DoPostMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam,
                       std::unique_ptr<TMessagePayload> Payload = nullptr);
    // Called by a thread after it took data (on the thread) and when it has ended (on the
    // main thread): keeps the part counter and clears the thread's slot at its end.
    void SendThreadTerminate(TZkSendStreamThread* Thread);
    void AppendDump(TMemoryStream& Bytes);
    bool WantsPostDebug() const;
    void AddSentFrames(int32_t Count);
    uint8_t GetTypeEncoding(uint16_t DataType) const {
        return DataType == ZkDataTypeVideo ? static_cast<uint8_t>(Encoding()) : 0;
    }

    // ---- Properties -----------------------------------------------------------------------

    TZkVideoSource* VideoSource() const { return FVideoSource; }
    void SetVideoSource(TZkVideoSource* Value);
    TZkAudioSource* AudioSource() const { return FAudioSource; }
    void SetAudioSource(TZkAudioSource* Value);

    std::string ReceiverHost() const;
    void SetReceiverHost(const std::string& Value);
    uint16_t ReceiverPort() const { return FReceiverPort.load(); }
    void SetReceiverPort(uint16_t Value) { FReceiverPort.store(Value); }
    uint16_t SenderPort() const { return FSenderPort; }
    void SetSenderPort(uint16_t Value);
    TZkProtocol Protocol() const { return FProtocol.load(); }
    // With zkpUDP BufferSize is lowered to 65507 when larger.
    void SetProtocol(TZkProtocol Value);
    TZkTCPConnectionType TCPConnectionType() const { return FTCPConnectionType; }
    void SetTCPConnectionType(TZkTCPConnectionType Value);
    uint32_t BufferSize() const { return FBufferSize.load(); }
    // At most 65507 under UDP; then RestoreSpeed.
    void SetBufferSize(uint32_t Value);

    TZkConnectionProperties& ConnectionProperties() { return *FConnectionProperties; }
    void SetConnectionProperties(const TZkConnectionProperties* Value);
    TZkCompressionOptions& CompressionOptions() { return *FCompressionOptions; }
    void SetCompressionOptions(const TZkCompressionOptions* Value);
    TZkSendOptions& SendOptions() { return *FSendOptions; }
    void SetSendOptions(const TZkSendOptions* Value);
    TZkProxyProperty* ProxyProperty() { return FProxyProperty.get(); }
    void SetProxyProperty(const TZkProxyProperty* Value);

    TZkEncodingType Encoding() const { return FEncoding.load(); }
    void SetEncoding(TZkEncodingType Value);
    // Frames larger than this box are scaled down into it before coding (zkDefault: never).
    TZkVideoResolution VideoResolution() const { return FVideoResolution.load(); }
    void SetVideoResolution(TZkVideoResolution Value) { FVideoResolution.store(Value); }
    int32_t CompressionQuality() const { return FCompressionQuality.load(); }
    void SetCompressionQuality(int32_t Value) { FCompressionQuality.store(Value); }
    // Smooths a copy of each frame before change detection (changed-area codings).
    bool FilterBlur() const { return FFilterBlur.load(); }
    void SetFilterBlur(bool Value) { FFilterBlur.store(Value); }
    // The motion-detector settings of the changed-area codings: stored, handed to every
    // encoder state's detector, and a full frame requested (MZkSenderChange.cpp).
    TZkChangedAreaProcessingMode ChangedAreaProcessingMode() const { return FChangedAreaProcessingMode.load(); }
    void SetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Value);
    int32_t MinChangeAreaSize() const { return FMinChangeAreaSize.load(); }
    void SetMinChangeAreaSize(int32_t Value);
    int32_t MaxChangeAreaCount() const { return FMaxChangeAreaCount.load(); }
    void SetMaxChangeAreaCount(int32_t Value);
    int32_t PixelColorThreshold() const { return FPixelColorThreshold.load(); }
    void SetPixelColorThreshold(int32_t Value);
    int32_t PixelColorThresholdR() const { return FPixelColorThresholdR.load(); }
    void SetPixelColorThresholdR(int32_t Value);
    int32_t PixelColorThresholdG() const { return FPixelColorThresholdG.load(); }
    void SetPixelColorThresholdG(int32_t Value);
    int32_t PixelColorThresholdB() const { return FPixelColorThresholdB.load(); }
    void SetPixelColorThresholdB(int32_t Value);
    TZkBoundsTestMode TestMode() const { return FTestMode.load(); }
    void SetTestMode(TZkBoundsTestMode Value);
    // Changed-area containers between full frames (0: no limit by count).
    uint32_t FullFrameInterval() const { return FFullFrameInterval.load(); }
    void SetFullFrameInterval(uint32_t Value) { FFullFrameInterval.store(Value); }
    // Above 0: fragments carry difference images, and a full frame follows at the latest
    // after this many containers.
    uint16_t FrameDifferenceInterval() const { return FFrameDifferenceInterval.load(); }
    void SetFrameDifferenceInterval(uint16_t Value) { FFrameDifferenceInterval.store(Value); }

    TZkMediaTypes SendMediaTypes() const { return TZkMediaTypes::FromBits(FSendMediaTypes.load()); }
    void SetSendMediaTypes(TZkMediaTypes Value) { FSendMediaTypes.store(Value.Bits()); }
    bool UseGUID() const { return FUseGUID.load(); }
    void SetUseGUID(bool Value) { FUseGUID.store(Value); }
    // GUID texts ("{...}") or empty; a malformed text raises EConvertError and changes nothing.
    std::string GUIDFrom() const;
    void SetGUIDFrom(const std::string& Value);
    std::string GUIDTo() const;
    void SetGUIDTo(const std::string& Value);
    std::string GUIDGroup() const;
    void SetGUIDGroup(const std::string& Value);
    std::string SourceGUID() const;
    void SetSourceGUID(const std::string& Value);
    uint16_t SourceVideoIndex() const { return FSourceVideoIndex.load(); }
    void SetSourceVideoIndex(uint16_t Value) { FSourceVideoIndex.store(Value); }
    uint16_t SourceAudioIndex() const { return FSourceAudioIndex.load(); }
    void SetSourceAudioIndex(uint16_t Value) { FSourceAudioIndex.store(Value); }
    bool ShowCmd() const { return FShowCmd; }
    void SetShowCmd(bool Value) { FShowCmd = Value; }
    bool UseDumpMemory() const { return FUseDumpMemory.load(); }
    void SetUseDumpMemory(bool Value);
    bool UsePostDebug() const { return FUsePostDebug.load(); }
    void SetUsePostDebug(bool Value) { FUsePostDebug.store(Value); }

    // Media index of a source: 0 for the main source (also when an item names it too), item
    // index + 1 for an extra source (the first item that names it), 0 for an unknown one.
    uint16_t FindVideoIndex(TObject* Source) const;
    uint16_t FindAudioIndex(TObject* Source) const;

    // The extra media sources (MZkMediaSources.h); changed on the main thread.
    TZkMediaSourceCollection& ExtraMediaSources() { return *FExtraMediaSources; }
    // Assigns the given collection's items (null ignored).
    void SetExtraMediaSources(const TZkMediaSourceCollection* Value);
    // An item's source or filter changed (main thread): the intakes' view is made again, the
    // new sources are registered with once and the old ones left when nothing names them.
    void ExtraSourceChanged(TZkVideoSource* OldVideo, TZkVideoSource* NewVideo, TZkAudioSource* OldAudio,
                            TZkAudioSource* NewAudio);

    // ---- Events (main thread unless said; assign them while inactive) ---------------------

    TZkSocketEvent OnConnected;
    TZkSocketEvent OnConnecting;
    TZkSocketEvent OnDisconnect;
    TZkSocketEvent OnConnectError;
    TZkClientEvent OnSendClearBuffer;
    // On the source's thread: may rewrite the coded image of a whole-frame record (ImageType
    // 1 JPEG, 3 BMP, 4 PNG) and its size; a size above the stream's is lowered to it, a size
    // of 0 or less sends the record with no image.
    TZkEncodeVideoEvent OnEncodeVideo;
    // On the source's thread: may rewrite the PCM block, its size, times and format.
    TZkAudioEvent OnEncodeAudio;
    // On the file send thread.
    TZkFileEvent OnSendingFile;
    TZkFileEvent OnSentFile;
    TZkSendDataEvent OnSendFileData;
    // With ShowCmd on: a command queued (caller's thread).
    TZkCmdWriteEvent OnSendCmd;
    // With ShowCmd on: a command sent (command thread, or main thread at the thread's end).
    TZkCmdWriteEvent OnSentCmd;
    // Commands not sent, each reported once: codes 3, 4, 5 with ShowCmd on; code 1 always.
    // The list holds TZkCmdInfo objects, freed after the call.
    TZkLostCommandEvent OnLostCommand;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    struct TKindChannel {
        std::vector<TZkSendStreamThread*> Slots;  // by media index; null = none
        std::vector<uint16_t> IndexPart;          // part counter to resume from, by media index
    };
    struct TFlow {
        TZkModeSend Mode = zkmsSpeedUp;
        uint32_t Sleep = 0;
        uint32_t Packet = 8192;
    };

    void DoSetActive();
    bool HandOff(uint16_t Kind, uint16_t Index, TZkInfo Info, TMemoryStream* Stream, const std::string& To,
                 const std::string& Group, int64_t Time);
    void GetGuids(const std::string& To, const std::string& Group, TGUID& From, TGUID& GTo, TGUID& GGroup) const;
    int32_t SetPropertyThreadData(TZkSendStreamThread* Thread, uint16_t DataType, const TZkInfo& Info,
                                  TMemoryStream* Stream, const TGUID& Group, const TGUID& To, const TGUID& From,
                                  int64_t Time);
    TZkSendStreamThread* CreateThreadSendData(uint16_t DataType, int32_t Index) ZK_REQUIRES(FTableLock);
    // Whole-frame records, under FCSSendImage. Each codes the frame, runs the encode hook and
    // queues one record; false when nothing was queued.
    bool SendVideoJPEG(TZkImageWrapper& Image, uint16_t Index);
    bool SendVideoBMP(TZkMBitmap& Frame, uint16_t Index);
    bool SendVideoPNG(TZkImageWrapper& Image, uint16_t Index) ZK_REQUIRES(FCSSendImage);
    bool SendVideoHWL(TZkMBitmap& Frame, uint16_t Index) ZK_REQUIRES(FCSSendImage);
    // The smallest of JPEG, BMP and PNG (ties keep BMP, then JPEG).
    bool SendVideoMixFormat(TZkImageWrapper& Image, uint16_t Index) ZK_REQUIRES(FCSSendImage);
    // Frames the coded image (already in Coded, from its start) as one record of Coding.
    bool SendFrameRecord(const TZkFrameCoding& Coding, TMemoryStream& Coded, uint16_t Index, int64_t StartTime,
                         int64_t DiffTime);
    void DoCallEncodeVideo(TMemoryStream& Coded, TMemoryStream& Output, uint8_t ImageType, uint16_t Index);
    // Downscaling to VideoResolution (see the source) into a scratch copy per (source GUID,
    // media index): the image or frame to code, the delivered one when it needs no scaling.
    TZkImageWrapper& convertJpeg(TZkImageWrapper& Image, const TGUID& SourceGUID, uint16_t Index)
        ZK_REQUIRES(FCSSendImage);
    TZkMBitmap& convertBMP(TZkMBitmap& Frame, const TGUID& SourceGUID, uint16_t Index) ZK_REQUIRES(FCSSendImage);
    // The scratch image holding Frame scaled, or null when it needs no scaling.
    TZkImageWrapper* ScaledCopy(TZkMBitmap& Frame, const TGUID& SourceGUID, uint16_t Index) ZK_REQUIRES(FCSSendImage);
    // The size a frame is scaled to; false when it stays as it is.
    bool ScaledSize(const TZkMBitmap& Frame, int32_t& NW, int32_t& NH) const;
    // The PNG coder of a media index, made on first use.
    TPngImage& PngOf(uint16_t Index) ZK_REQUIRES(FCSSendImage);
    TWavelet& HwlOf(uint16_t Index) ZK_REQUIRES(FCSSendImage);
    void StopStreams(uint16_t DataType);
    bool AnyThread(uint16_t DataType) const;
    bool AnyKindHasThread() const;
    void ReapEndedThreads();
    TKindChannel* Channel(uint16_t DataType) ZK_REQUIRES(FTableLock);
    const TKindChannel* Channel(uint16_t DataType) const ZK_REQUIRES(FTableLock);
    TZkSendParam* Param(uint16_t DataType);
    TFlow* Flow(uint16_t DataType);
    int64_t StartTickLocked() ZK_REQUIRES(FTimeLock);
    void RegisterHandlers();
    // Extra sources: the intakes' view made again; registration counted over the main source
    // and every item, so that a source delivers to this sender once.
    void RebuildSourceTable();
    int32_t VideoUses(const TObject* Source) const;
    int32_t AudioUses(const TObject* Source) const;
    void RetainVideoSource(TZkVideoSource* Source);
    void ReleaseVideoSource(TZkVideoSource* Source);
    void RetainAudioSource(TZkAudioSource* Source);
    void ReleaseAudioSource(TZkAudioSource* Source);
    // The media index and filters of an item that names Source; false for the main source and
    // for one that no item names.
    bool ExtraFilterOf(const TObject* Source, bool Video, uint16_t& Index, std::string& GUID,
                       int32_t& SourceIndex) const;
    // The media index and filters that apply to data of Source.
    void VideoFilterOf(const TObject* Source, uint16_t& Index, std::string& GUID, int32_t& SourceIndex) const;
    void AudioFilterOf(const TObject* Source, uint16_t& Index, std::string& GUID, int32_t& SourceIndex) const;
    // Changed-area coding (MZkSenderChange.cpp), under the state's lock.
    bool BreakImage(TZkMBitmap& Frame, TZkImageInfo& S, uint16_t Index) ZK_REQUIRES(S.CriticalSection);
    bool AddToBuffer(TZkImageInfo& State, int32_t X, int32_t Y, int32_t W, int32_t H, uint16_t Diff, TZkMBitmap& Frame,
                     TMemoryStream& Stream, uint16_t Index) ZK_REQUIRES(State.CriticalSection);
    bool AddToBufferSingle(TZkImageInfo& State, TZkMBitmap& Picture, TMemoryStream& Stream, uint16_t Index)
        ZK_REQUIRES(State.CriticalSection);
    // One fragment (head and image) at the stream's end; false, writing nothing, when the
    // picture could not be coded.
    bool DoAddImageToBuffer(TZkMBitmap& Picture, TZkImageInfo& State, uint16_t X, uint16_t Y, uint8_t Format,
                            uint16_t Diff, TMemoryStream& Stream, uint16_t Index) ZK_REQUIRES(State.CriticalSection);
    bool EncodeFragment(TZkMBitmap& Picture, TZkImageInfo& State, uint8_t Format, TMemoryStream& Out, uint16_t Index,
                        bool Hook) ZK_REQUIRES(State.CriticalSection);
    void DecodeOwnFragments(TZkImageInfo& State, TMemoryStream& Container) ZK_REQUIRES(State.CriticalSection);
    // Checksum and length written, then queued; true when the send thread took it.
    bool SendContainer(TMemoryStream& Stream, uint16_t Index, int64_t T1);
    // Commands (MZkSenderCmd.cpp).
    int32_t AddCmdToStack(std::unique_ptr<TZkCmd> Cmd, uint16_t Index, const TGUID& From, const TGUID& To,
                          const TGUID& Group) ZK_REQUIRES(FCriticalSectionCMD);
    std::vector<std::unique_ptr<TZkCmdInfo>>& GetCmdInfoStack(uint16_t Index) ZK_REQUIRES(FCriticalSectionCMD);
    // Commands refused while the queue lock was held, reported once it is released.
    struct TZkLostCmds {
        std::vector<std::unique_ptr<TZkCmdInfo>> Items;
        int32_t Code = 0;
        bool Always = false;  // reported also with ShowCmd off
    };
    void CheckSendCmd(int32_t N, uint16_t Index, TZkLostCmds& Lost) ZK_REQUIRES(FCriticalSectionCMD);
    // Takes the item numbered N out of channel Index into Lost.
    void LoseCmd(int32_t N, uint16_t Index, int32_t Code, bool Always, TZkLostCmds& Lost)
        ZK_REQUIRES(FCriticalSectionCMD);
    void ReportLost(std::vector<std::unique_ptr<TZkCmdInfo>> Items, int32_t Code);
    // Takes the commands numbered up to UpTo off the front of channel Index.
    std::vector<std::unique_ptr<TZkCmdInfo>> TakeCmdsUpTo(uint16_t Index, int32_t UpTo)
        ZK_EXCLUDES(FCriticalSectionCMD);
    // At a command thread's end (main thread): what it took but did not send is lost.
    void SendThreadEndCmdData(TZkSendStreamThread* Thread);
    void PostAccessRequest(uint32_t Msg, const std::string& Name, const std::string& GUIDText, uint16_t DataType);
    void HandleAccessRequest(TMessage& M);
    // A typed parameter appended to a command.
    static void AddCmdString(TZkCmd& Cmd, const std::string& Name, const std::string& Value);
    static void AddCmdInteger(TZkCmd& Cmd, const std::string& Name, int64_t Value);
    static void AddCmdBoolean(TZkCmd& Cmd, const std::string& Name, bool Value);
    // Builds and sends one request on Index to To (empty: the default destination), then waits.
    void Request(std::unique_ptr<TZkCmd> Cmd, const std::string& To, uint16_t Index);
    void HandleSocketMessage(TMessage& Message, const TZkSocketEvent& Event);

    // Activation: the main thread writes, every thread reads.
    std::atomic<bool> FActive{false};
    std::atomic<TZkSessionKey> FSessionKey{0};
    bool FActiveStored = false;  // Active set while loading

    // Settings: written on the main thread, read on source and send threads.
    mutable TZkMutex FSettingsLock;  // guards the texts, the parsed GUIDs and the flow state
    std::string FReceiverHost ZK_GUARDED_BY(FSettingsLock);
    std::string FGUIDFromText ZK_GUARDED_BY(FSettingsLock), FGUIDToText ZK_GUARDED_BY(FSettingsLock),
        FGUIDGroupText ZK_GUARDED_BY(FSettingsLock), FSourceGUIDText ZK_GUARDED_BY(FSettingsLock);
    TGUID FGUIDFromValue ZK_GUARDED_BY(FSettingsLock){};
    TFlow FVideoFlow ZK_GUARDED_BY(FSettingsLock),
        FAudioFlow ZK_GUARDED_BY(FSettingsLock), FCmdFlow ZK_GUARDED_BY(FSettingsLock),
        FUserFlow ZK_GUARDED_BY(FSettingsLock), FFileFlow ZK_GUARDED_BY(FSettingsLock);
    std::atomic<uint16_t> FReceiverPort{7777};
    uint16_t FSenderPort = 0;
    std::atomic<TZkProtocol> FProtocol{zkpUDP};
    TZkTCPConnectionType FTCPConnectionType = zktcpSenderToReceiver;
    std::atomic<uint32_t> FBufferSize{8192};
    std::atomic<TZkEncodingType> FEncoding{zketJPEG};
    std::atomic<TZkVideoResolution> FVideoResolution{zkDefault};
    std::atomic<int32_t> FCompressionQuality{90};
    std::atomic<bool> FFilterBlur{false};
    std::atomic<TZkChangedAreaProcessingMode> FChangedAreaProcessingMode{zkcapmAuto};
    std::atomic<int32_t> FMinChangeAreaSize{10};
    std::atomic<int32_t> FMaxChangeAreaCount{30};
    std::atomic<int32_t> FPixelColorThreshold{8}, FPixelColorThresholdR{8}, FPixelColorThresholdG{8},
        FPixelColorThresholdB{8};
    std::atomic<TZkBoundsTestMode> FTestMode{zkstmNone};
    std::atomic<uint32_t> FFullFrameInterval{25};
    std::atomic<uint16_t> FFrameDifferenceInterval{0};
    // The changed-area encoder states, per (GUIDFrom, media index).
    std::unique_ptr<TZkImageInfoList> FImageInfoList = std::make_unique<TZkImageInfoList>();
    std::atomic<uint32_t> FSendMediaTypes{
        TZkMediaTypes{zkmtVideo, zkmtAudio, zkmtUserData, zkmtFileData, zkmtCmdData}.Bits()};
    std::atomic<bool> FUseGUID{true};
    std::atomic<uint16_t> FSourceVideoIndex{0};
    std::atomic<uint16_t> FSourceAudioIndex{0};
    bool FShowCmd = false;
    std::atomic<bool> FUseDumpMemory{false};
    std::atomic<bool> FUsePostDebug{false};
    // The pause after every UDP datagram, handed to every send thread.
    static constexpr int32_t FTimeMSecBetweenSend = 40;

    std::unique_ptr<TZkConnectionProperties> FConnectionProperties;
    std::unique_ptr<TZkCompressionOptions> FCompressionOptions;
    std::unique_ptr<TZkSendOptions> FSendOptions;
    std::unique_ptr<TZkProxyProperty> FProxyProperty;
    TZkSendParam VideoSendParam, AudioSendParam, CmdSendParam, UserSendParam, FileSendParam;

    TZkVideoSource* FVideoSource = nullptr;  // not owned
    TZkAudioSource* FAudioSource = nullptr;  // not owned
    std::unique_ptr<TZkMediaSourceCollection> FExtraMediaSources;

    // What the intakes read of the sources: the main ones and each item's, with its filters.
    // Written on the main thread after every change, read on the sources' threads; no
    // registration call runs under it (a source's unregistering waits for its deliveries).
    struct TSourceEntry {
        const TObject* Video = nullptr;
        const TObject* Audio = nullptr;
        std::string SourceGUID;
        int32_t SourceVideoIndex = 0;
        int32_t SourceAudioIndex = 0;
    };
    mutable TZkMutex FSourcesLock;
    const TObject* FMainVideo ZK_GUARDED_BY(FSourcesLock) = nullptr;
    const TObject* FMainAudio ZK_GUARDED_BY(FSourcesLock) = nullptr;
    std::vector<TSourceEntry> FSourceTable ZK_GUARDED_BY(FSourcesLock);

    // The send-thread table and the part counters: guarded by FTableLock (source threads,
    // send threads and the main thread). FThreads owns every thread made, until it is joined.
    // Re-entrant: a hand-off that holds it looks up and creates its thread through the public
    // lookup, and a new thread's creation reaps the ended ones, both of which take it again.
    // A send thread's locks are taken inside it (queuing data, setting the buffer size,
    // stopping); no application callback runs under it.
    mutable TZkRecursiveMutex FTableLock;
    TKindChannel FVideo ZK_GUARDED_BY(FTableLock), FAudio ZK_GUARDED_BY(FTableLock),
        FUserData ZK_GUARDED_BY(FTableLock), FFileData ZK_GUARDED_BY(FTableLock), FCmdData ZK_GUARDED_BY(FTableLock);
    std::vector<std::unique_ptr<TZkSendStreamThread>> FThreads ZK_GUARDED_BY(FTableLock);

    // Serialises frame encoding against SetEncoding; also guards the coder objects below,
    // which only the frame path touches. The application's OnEncodeVideo runs under it, so a
    // change of the encoding waits for the frame being coded.
    TCriticalSection FCSSendImage;
    std::map<uint16_t, std::unique_ptr<TPngImage>> FPngCoders ZK_GUARDED_BY(FCSSendImage);  // by media index
    std::map<uint16_t, std::unique_ptr<TWavelet>> FHwlCoders ZK_GUARDED_BY(FCSSendImage);   // by media index
    // Scratch frames of the downscaling, by (source GUID text, media index).
    std::map<std::pair<std::string, uint16_t>, std::unique_ptr<TZkImageWrapper>> FScaleFrames
        ZK_GUARDED_BY(FCSSendImage);
    // Whether a main video source is set: read by the frame path, written on the main thread.
    std::atomic<bool> FHasVideoSource{false};

    // The time base, read by every source thread that delivers to this sender.
    TZkMutex FTimeLock;
    int64_t FStartTickCount ZK_GUARDED_BY(FTimeLock) = 0;  // 0: not fixed yet
    int64_t FLastTickCountVideo ZK_GUARDED_BY(FTimeLock) = 0;

    TZkMutex FFPSLock;
    TZkFPS _FPS ZK_GUARDED_BY(FFPSLock);

    TZkMutex FDumpLock;
    std::unique_ptr<TMemoryStream> DumpMemory ZK_GUARDED_BY(FDumpLock);

    // The command queue: a list per command channel of the commands queued and not yet
    // reported, in sequence order. The hand-off to the channel's thread happens under it, so
    // a channel's queue order is the sequence order. Application callbacks run outside it.
    TZkMutex FCriticalSectionCMD ZK_ACQUIRED_BEFORE(FTableLock);
    int32_t IndexCMD ZK_GUARDED_BY(FCriticalSectionCMD) = 0;
    std::vector<std::vector<std::unique_ptr<TZkCmdInfo>>> CmdStack ZK_GUARDED_BY(FCriticalSectionCMD);
    // Serialises the reports of sent commands, so that OnSentCmd sees them in queue order;
    // OnSentCmd runs under it (and may call SendCmd, which does not take it).
    TZkMutex FCmdReportLock ZK_ACQUIRED_BEFORE(FCriticalSectionCMD);
    std::atomic<int32_t> FCmdLock{0};
};

}  // namespace orbusta
