// The streaming receiver component and its main thread. The component (main thread) owns its
// sender list, connection options, the receiver thread and the decode pipeline while active;
// the receiver thread owns its listener, which owns its readers. Reads are cut into blocks on
// the readers' threads; connection, command, user-data and file messages reach the component
// on the main thread through the message system.
//
// Lock order: see docs/threads.md (checked by the ZK_ACQUIRED_BEFORE/AFTER marks of the stages).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/MZkPlaySound.h"
#include "foundation/base/MZkType.h"
#include "foundation/base/MZkTypeOptions.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkFuncImg.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/Forms.h"
#include "streaming/receiver/MZkCustomReceiver.h"
#include "streaming/receiver/MZkMultiThreads.h"
#include "streaming/receiver/MZkReceiverPackets.h"
#include "streaming/receiver/MZkReceiverThread.h"
#include "streaming/wire/MZkCmd.h"

namespace orbusta {

class TZkCamReceiver;
class TZkCmd;
class TZkConnectionProperties;
class TZkSenderCollectionEx;

// Messages the component handles besides the connection messages 1025-1028.
inline constexpr uint32_t ZK_MSG_OPEN_CHANNEL = 1029;
inline constexpr uint32_t ZK_MSG_CLOSE_CHANNEL = 1030;
inline constexpr uint32_t ZK_MSG_COMMAND = 1031;
inline constexpr uint32_t ZK_MSG_USER_DATA = 1035;
inline constexpr uint32_t ZK_MSG_FILE_DATA = 1036;
// The receiver's own: a reader lost its connection in the middle of a video block.
inline constexpr uint32_t ZK_MSG_STOP_VIDEO = 1040;

// The largest UDP payload; the buffer size of a UDP receiver is held to it.
inline constexpr uint32_t ZK_MAX_UDP_BUFFER = 65507;

using TZkCmdReadEvent =
    std::function<void(TObject* Sender, TZkSessionKey SessionKey, TZkCmd* ACmd, TZkSocket ASocket,
                       const TGUID& AGUIDFrom, const TGUID& AGUIDTo, const TGUID& AGUIDGroup, uint16_t AMediaIndex)>;

// Payloads of the messages the pipeline posts; the handler owns them.
// A sender's file commands to this receiver: how a transfer stands (From is the sender's GUID
// text; the name has no folder).
using TZkGettingFileEvent = std::function<void(TObject* Sender, const std::string& AGUIDFrom,
                                               const std::string& AFileName, int64_t AFileSize, int64_t AFileOffs)>;
using TZkFileReceivedEvent =
    std::function<void(TObject* Sender, const std::string& AGUIDFrom, const std::string& AFileName, int64_t AFileSize)>;

struct TZkCmdMessage : TMessagePayload {
    std::unique_ptr<TZkCmd> Cmd;
    TZkCMDRecord Record;
};
struct TZkUserMessage : TMessagePayload {
    TZkUserRecord Record;
};
struct TZkFileMessage : TMessagePayload {
    TZkFileRecord Record;
};

// The receiver's main thread: in sender-to-receiver mode it opens the listening socket and
// runs the listener; DoRead (on the readers' threads) cuts the reads into blocks and hands
// them to the component's pipeline.
class TZkReceiverThread : public TZkReceiverCustomThread, public IZkPacketTarget {
public:
    explicit TZkReceiverThread(bool CreateSuspended);
    ~TZkReceiverThread() override;

    bool DoRead(TStream& Stream, TZkSocket Socket, TZkHeaderPack& HeaderPack, TZkProtocol Protocol, uint16_t& DataType,
                int32_t& Status) override;
    TGUID GetGUIDMy() override { return GUIDMy; }
    // Asks the component (on the main thread) to clear its viewers.
    void VideoConnectionLost() override;

    // The thread's copies of the component's raw-data and debug-data hooks (any time).
    void SetDataRead(const TZkDataReadEvent& Value);
    void SetDebugDataRead(bool Value) { FDebugRead.store(Value); }

    void SetReceiveMediaTypes(TZkMediaTypes Value);
    // After the thread was stopped: closes the listening socket and frees the listener,
    // which joins every reader.
    void DestroyThread();
    void ConnectingEvent();
    void ConnectedEvent();

    // Set by the component before the thread starts.
    TGUID GUIDMy{};
    uint32_t BufferSize = 8192;
    TZkTCPConnectionType TCPConnectionType = zktcpSenderToReceiver;
    TZkCamReceiver* CamReceiver = nullptr;  // not owned
    const TZkConnectionProperties* ConnectionProperties = nullptr;
    // Connect attempts of each polling connection.
    std::atomic<int32_t> RetryCount{5};

    // IZkPacketTarget, on reader threads.
    TGUID PacketGUIDMy() const override { return GUIDMy; }
    bool PacketReceiverToSender() const override { return TCPConnectionType == zktcpReceiverToSender; }
    TZkMediaTypes PacketReceiveMediaTypes() const override;
    bool PacketDeliver(uint16_t Key, const TZkHeaderPack& HeaderPack, TMemoryStream& Data, const TZkInfo& Info,
                       const TGUID* GUIDFrom) override;
    void PacketWaitFileBuffer(uint16_t Key, const TZkHeaderPack& HeaderPack, const TZkInfo& Info) override;

    // True once the listening socket is up (sender-to-receiver).
    bool Listening() const { return FListening.load(); }

protected:
    void Execute() override;

private:
    std::atomic<uint32_t> FReceiveMediaTypes{0x1F};
    std::atomic<bool> FListening{false};
    std::unique_ptr<TZkListenerThread> ListenServer;
    std::unique_ptr<TZkPacketReader> FReader;
    // Guards the raw-data hook, which is copied under it and called outside it.
    TZkMutex FHookLock;
    TZkDataReadEvent FOnDataRead ZK_GUARDED_BY(FHookLock);
    std::atomic<bool> FDebugRead{false};
};

class TZkCamReceiver : public TCustomZkReceiver {
public:
    explicit TZkCamReceiver(TComponent* AOwner = nullptr);
    ~TZkCamReceiver() override;

    // ---- Properties (main thread) -------------------------------------------------------
    bool Active() const { return FActive; }
    void SetActive(bool Value);
    uint16_t Port() const { return FPort; }
    void SetPort(uint16_t Value);
    uint32_t BufferSize() const { return FBufferSize; }
    void SetBufferSize(uint32_t Value);
    TZkProtocol Protocol() const { return FProtocol; }
    void SetProtocol(TZkProtocol Value);
    TZkTCPConnectionType TCPConnectionType() const { return FTCPConnectionType; }
    void SetTCPConnectionType(TZkTCPConnectionType Value);
    const std::string& GUIDMy() const { return FGUIDMy; }
    // A malformed text raises EConvertError while active; inactive it is parsed at activation.
    void SetGUIDMy(const std::string& Value);
    TZkSenderCollectionEx* Senders() const { return FSenders.get(); }
    void SetSenders(const TZkSenderCollectionEx* Value);
    TZkMediaTypes ReceiveMediaTypes() const { return TZkMediaTypes::FromBits(FReceiveMediaTypes.load()); }
    void SetReceiveMediaTypes(TZkMediaTypes Value);
    int32_t RetryCount() const { return FTryConnect; }
    void SetRetryCount(int32_t Value);
    TZkConnectionProperties* ConnectionProperties() const { return FConnectionProperties.get(); }
    void SetConnectionProperties(const TZkConnectionProperties* Value);
    // Proxy for polling connections; any change restarts an active receiver.
    TZkProxyProperty* ProxyProperty() const { return FProxyProperty.get(); }
    void SetProxyProperty(const TZkProxyProperty* Value);
    void UpdateProxy() override;
    // Length in ms of the playback buffer of the receiver's own audio playback.
    uint16_t BufferDuration() const { return FBufferDuration; }
    void SetBufferDuration(uint16_t Value);
    uint16_t VideoLatency() const { return FVideoLatency; }
    void SetVideoLatency(uint16_t Value);
    uint16_t AudioLatency() const { return FAudioLatency; }
    void SetAudioLatency(uint16_t Value);
    bool SmoothImage() const { return FSmoothImage; }
    void SetSmoothImage(bool Value);
    bool IgnoreCorruptedFrames() const { return FIgnoreCorruptedFrames; }
    void SetIgnoreCorruptedFrames(bool Value);
    TZkJpegIntegrity JpegIntegrity() const { return FJpegIntegrity; }
    void SetJpegIntegrity(TZkJpegIntegrity Value);
    TColor Color() const { return FColor; }
    void SetColor(TColor Value);
    bool SynchonizedReceiveUserData() const { return FSynchonizedReceiveUserData.load(); }
    void SetSynchonizedReceiveUserData(bool Value) { FSynchonizedReceiveUserData.store(Value); }
    bool FilterSystemCmd() const { return FFilterSystemCmd; }
    void SetFilterSystemCmd(bool Value) { FFilterSystemCmd = Value; }
    bool UseTempFiles() const { return FUseTempFiles; }
    void SetUseTempFiles(bool Value) { FUseTempFiles = Value; }
    // Keeps a copy of every polling reply in memory (SaveDump, ClearDump).
    bool UseDumpMemory() const { return FUseDumpMemory; }
    void SetUseDumpMemory(bool Value);
    TMemoryStream* DumpMemory() const { return FDumpMemory.get(); }
    // Writes the dump to FileName when there is one (EFCreateError when it cannot be made).
    void SaveDump(const std::string& FileName);
    void ClearDump();
    // The own playback's volume (0..65535: the volume of the device it plays on, 0 when that
    // cannot be read) and mute flag.
    uint16_t GetVolume() const;
    void SetVolume(uint16_t Value);
    bool Mute() const { return FMute; }
    void SetMute(bool Value);
    // The receiver's own audio playback (used when no AudioOutput is assigned); owned, lives as
    // long as the receiver. Its device is the system's default output unless changed through
    // PlaySound().Items.SetAudioDeviceId.
    TZkPlaySound& PlaySound() { return *FPlaySound; }
    void SetAudioOutput(TCustomZkAudioOutput* Value) override;
    // Per-sender motion detection of received frames (never null; assigning copies).
    TZkMultiMotionDetectorProperties* MotionDetectorProperties() const { return FMotionDetectorProperties.get(); }
    void SetMotionDetectorProperties(const TZkMultiMotionDetectorProperties* Value);

    void SetDataRead(const TZkDataReadEvent& Event) override;
    void SetDebugDataRead(const TZkDataReadDebugEvent& Event) override;

    // The frame event: assignable at any time (the draw stage gets its own copy).
    void SetOnGetImage(const TZkGetImageEvent& Value);
    const TZkGetImageEvent& OnGetImage() const { return FGetImage; }

    // ---- Operations (main thread) -------------------------------------------------------
    void Restart();
    void Loaded() override;
    bool AddSender(TZkMediaType MediaType, const std::string& GUID);
    bool RemoveSender(TZkMediaType MediaType, const std::string& GUID);
    // Clears the last frame of the registered viewers: every one for an empty GUID, else
    // those bound to no sender or to that sender.
    void StopVideo(const std::string& GUID);
    TZkSessionKey GetSessionKey() const;
    TZkSessionKey SessionKey() const { return FSessionKey.load(); }
    TZkMState State() const { return FState.load(); }
    int32_t GetMaxChannelCount() const;
    int32_t GetOpenChannelCount() const;
    int32_t LastMediaType() const;
    double GetFPS();
    void Abort() override {}

    // Any thread: posts Msg to this component's handlers on the main thread.
    void DoPostMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam,
                       std::unique_ptr<TMessagePayload> Payload = nullptr);

    // Registry changes wait for a running frame delivery.
    void RegisterCamView(TComponent* View) override;
    void UnRegisterCamView(TComponent* View) override;
    void RegisterCamSender(IZkSenderIntake* Sender) override;
    void UnRegisterCamSender(IZkSenderIntake* Sender) override;
    void RegisterCamRecorder(IZkRecorderIntake* Recorder) override;
    void UnRegisterCamRecorder(IZkRecorderIntake* Recorder) override;

    // ---- Events (assign while inactive unless said) --------------------------------------
    TZkDecodeVideoEvent OnDecodeVideo;             // decode thread
    TZkDecodeAudioEvent OnDecodeAudio;             // get-data thread
    TZkDataReadEvent OnReceiveUserData;            // main thread, or decode thread when not synchronised
    TZkFileReadEvent OnReceiveFileData;            // decode thread
    TZkCmdReadEvent OnReceiveCmdData;              // main thread
    TZkGettingFileEvent OnGettingFile;             // main thread, "ZKS_GETTING_FILE" to this receiver
    TZkFileReceivedEvent OnFileReceived;           // main thread, "ZKS_FILE_RECEIVED" to this receiver
    TZkFileEvent OnReceivingFile, OnReceivedFile;  // main thread
    TZkSocketEvent OnConnected, OnConnecting, OnDisconnect, OnConnectError, OnOpenChannel, OnCloseChannel;
    TZkSessionEvent OnSessionConnected, OnSessionDisconnected;
    TZkGetRegionsEventEx OnGetRegions;  // draw thread, motion regions of a frame

    // ---- Used by the pipeline and the receiver thread -----------------------------------
    // Snapshots of the consumer registries (any thread).
    std::vector<TComponent*> ViewsSnapshot() const;
    std::vector<TComponent*> SendersSnapshot() const;
    std::vector<TComponent*> RecordersSnapshot() const;
    // A viewer, sender or recorder is registered, or the frame event is assigned.
    bool HasFrameConsumer() const;
    // Reader side of a complete block: under the pipeline lock, accepted blocks go to the
    // pipeline; false when the pipeline is gone.
    bool DeliverBlock(uint16_t Key, const TZkHeaderPack& HeaderPack, TMemoryStream& Data, const TZkInfo& Info,
                      const TGUID* GUIDFrom);
    bool FileBufferTooLarge(uint16_t Key, const TZkHeaderPack& HeaderPack, const TZkInfo& Info);
    void CountFrame();
    void SetConnectionState(TZkMState Value) { FState.store(Value); }
    // Active as the worker threads may read it.
    bool ActiveNow() const { return FActiveNow.load(); }

private:
    void DoSetActive(bool Value);
    std::unique_ptr<TZkReceiverThread> CreateReceiverThread();
    void RegisterHandlers();
    void HandleConnection(uint32_t Msg, TMessage& M);
    void HandleCommand(TMessage& M);
    // The system commands this receiver acts on (its file commands); main thread.
    void ProcessServerReply(const TZkCmd& Cmd, const TZkHeaderPack& HeaderPack);
    void HandleUserData(TMessage& M);
    void HandleFileData(TMessage& M);
    void HandleDebug(TMessage& M);
    void HandleCloseChannel(TMessage& M);
    void StopReceiverThread();

    bool FActive = false;
    uint16_t FPort = 7777;
    uint32_t FBufferSize = 8192;
    TZkGetImageEvent FGetImage;
    std::atomic<bool> FHasGetImage{false};
    TZkProtocol FProtocol = zkpUDP;
    TZkTCPConnectionType FTCPConnectionType = zktcpSenderToReceiver;
    TColor FColor = clNone;
    std::string FGUIDMy;
    std::unique_ptr<TZkSenderCollectionEx> FSenders;
    std::atomic<bool> FSynchonizedReceiveUserData{true};
    bool FFilterSystemCmd = true;
    std::atomic<uint32_t> FReceiveMediaTypes{0x1F};
    TZkJpegIntegrity FJpegIntegrity = zkjiNone;
    int32_t FTryConnect = 5;
    std::atomic<TZkSessionKey> FSessionKey{0};
    std::atomic<TZkMState> FState{zkmsDisconnect};
    std::atomic<bool> FActiveNow{false};  // FActive as the worker threads read it
    std::unique_ptr<TZkConnectionProperties> FConnectionProperties;
    std::unique_ptr<TZkProxyProperty> FProxyProperty;
    std::unique_ptr<TZkMultiMotionDetectorProperties> FMotionDetectorProperties;
    std::unique_ptr<TMemoryStream> FDumpMemory;
    std::unique_ptr<TZkPlaySound> FPlaySound;
    bool FUseDumpMemory = false;
    bool FMute = false;
    // Makes a channel handler's check of the open channels and its change of FState one step
    // (main thread). Taken alone; the session events run after it is given up.
    TZkMutex FCriticalSection;
    uint16_t FBufferDuration = 1000, FVideoLatency = 1000, FAudioLatency = 1000;
    bool FSmoothImage = false, FIgnoreCorruptedFrames = false, FUseTempFiles = true;

    // The pipeline lock: guards GetDataThread for the main thread and the readers. The stages'
    // locks are taken inside it (a reader hands a block to the get-data intake under it; a
    // setting reaches the stages under it).
    TZkCriticalSection GDCriticalSection;
    std::unique_ptr<TZkMultiGetData> GetDataThread ZK_GUARDED_BY(GDCriticalSection);
    // Runs Apply on the running pipeline's get-data stage under the pipeline lock, so that a
    // setting reaches the stages between two deliveries; nothing while no pipeline runs.
    template <class ApplyFn>
    void WithPipeline(ApplyFn&& Apply) {
        TZkSafeGuard lock(GDCriticalSection);
        if (GetDataThread) Apply(*GetDataThread);
    }
    std::unique_ptr<TZkReceiverThread> ReceiverThread;
    TZkMutex FFPSLock;
    TZkFPS _FPS ZK_GUARDED_BY(FFPSLock);
};

}  // namespace orbusta
