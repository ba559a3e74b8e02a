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
#include "streaming/sender/MZkSenderOptions.h"
#include "streaming/sender/MZkSenderThread.h"
#include "streaming/wire/MZkConnectionProp.h"

namespace orbusta {

class TPngImage;
class TZkImageWrapper;
class TZkMBitmap;
class TZkSendStreamThread;
struct TZkFrameCoding;

enum TZkModeSend : uint8_t { zkmsSpeedDown, zkmsSpeedUp };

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
    void SenderDoneSearchCamera(TObject* /*Sender*/, int32_t /*Status*/) {}
    void SenderSearchCamera(TObject* /*Sender*/) {}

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

    // Full-frame requests of the changed-area coding (no encoder states yet: nothing to do).
    void NeedSendFullFrame() {}
    void NeedSendFullFrameByGUID(const std::string& /*GUID*/) {}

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
    bool FilterBlur() const { return FFilterBlur; }
    void SetFilterBlur(bool Value) { FFilterBlur = Value; }
    int32_t MinChangeAreaSize() const { return FMinChangeAreaSize; }
    void SetMinChangeAreaSize(int32_t Value) { FMinChangeAreaSize = Value; }
    int32_t MaxChangeAreaCount() const { return FMaxChangeAreaCount; }
    void SetMaxChangeAreaCount(int32_t Value) { FMaxChangeAreaCount = Value; }
    int32_t PixelColorThreshold() const { return FPixelColorThreshold; }
    void SetPixelColorThreshold(int32_t Value) { FPixelColorThreshold = Value; }
    int32_t PixelColorThresholdR() const { return FPixelColorThresholdR; }
    void SetPixelColorThresholdR(int32_t Value) { FPixelColorThresholdR = Value; }
    int32_t PixelColorThresholdG() const { return FPixelColorThresholdG; }
    void SetPixelColorThresholdG(int32_t Value) { FPixelColorThresholdG = Value; }
    int32_t PixelColorThresholdB() const { return FPixelColorThresholdB; }
    void SetPixelColorThresholdB(int32_t Value) { FPixelColorThresholdB = Value; }
    TZkBoundsTestMode TestMode() const { return FTestMode; }
    void SetTestMode(TZkBoundsTestMode Value) { FTestMode = Value; }
    uint32_t FullFrameInterval() const { return FFullFrameInterval; }
    void SetFullFrameInterval(uint32_t Value) { FFullFrameInterval = Value; }
    uint16_t FrameDifferenceInterval() const { return FFrameDifferenceInterval; }
    void SetFrameDifferenceInterval(uint16_t Value) { FFrameDifferenceInterval = Value; }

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

    // Media index of a source: 0 for the main source and for any unknown one.
    uint16_t FindVideoIndex(TObject* Source) const;
    uint16_t FindAudioIndex(TObject* Source) const;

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
    // The wavelet coder is not part of this build: nothing is coded or sent.
    bool SendVideoHWL(TZkMBitmap& Frame, uint16_t Index);
    // The smallest of JPEG, BMP and PNG (ties keep BMP, then JPEG).
    bool SendVideoMixFormat(TZkImageWrapper& Image, uint16_t Index) ZK_REQUIRES(FCSSendImage);
    // Frames the coded image (already in Coded, from its start) as one record of Coding.
    bool SendFrameRecord(const TZkFrameCoding& Coding, TMemoryStream& Coded, uint16_t Index, int64_t StartTime,
                         int64_t DiffTime);
    void DoCallEncodeVideo(TMemoryStream& Coded, TMemoryStream& Output, uint8_t ImageType, uint16_t Index);
    // Downscaling to VideoResolution (see the source): the delivered frame itself is resized.
    void convertJpeg(TZkImageWrapper& Image, const TGUID& SourceGUID, uint16_t Index) ZK_REQUIRES(FCSSendImage);
    void convertBMP(TZkMBitmap& Frame, const TGUID& SourceGUID, uint16_t Index) ZK_REQUIRES(FCSSendImage);
    // The PNG coder of a media index, made on first use.
    TPngImage& PngOf(uint16_t Index) ZK_REQUIRES(FCSSendImage);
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
    bool FFilterBlur = false;
    int32_t FMinChangeAreaSize = 10;
    int32_t FMaxChangeAreaCount = 30;
    int32_t FPixelColorThreshold = 8, FPixelColorThresholdR = 8, FPixelColorThresholdG = 8, FPixelColorThresholdB = 8;
    TZkBoundsTestMode FTestMode = zkstmNone;
    uint32_t FFullFrameInterval = 25;
    uint16_t FFrameDifferenceInterval = 0;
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
    // Scratch frames of the downscaling, by (source GUID text, media index).
    std::map<std::pair<std::string, uint16_t>, std::unique_ptr<TZkMBitmap>> FScaleFrames ZK_GUARDED_BY(FCSSendImage);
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
};

}  // namespace orbusta
