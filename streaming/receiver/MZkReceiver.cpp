/*
 * Runs the receiving end of a stream: a thread that opens the listening socket, and the component
 * that owns this thread together with the decode pipeline. Activation takes a new session key,
 * copies the settings into a fresh thread and pipeline and starts the pipeline first. Blocks from
 * the readers enter the pipeline through DeliverBlock, under GDCriticalSection, the lock under
 * which the pipeline is also created and taken away. News for the application travels back as
 * posted messages, whose handlers do nothing once the component is being destroyed. Deactivation
 * removes the pipeline before the thread, so a late reader gets false from DeliverBlock.
 */
#include "streaming/receiver/MZkReceiver.h"

#include "streaming/wire/MZkStreamFuncs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "audio/MZkAudioOutput.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkMessages.h"
#include "foundation/base/MZkTypePosting.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/net/MZkSocket.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/SysExceptions.h"
#include "streaming/receiver/MZkSenderCollection.h"
#include "streaming/wire/MZkCmd.h"
#include "streaming/wire/MZkConnectionProp.h"
#include "streaming/wire/MZkMediaTypeFuncs.h"

namespace orbusta {

namespace {

constexpr uint32_t kStopWaitMs = 1000;
constexpr int32_t kListenBacklog = 100;
constexpr uint32_t kFileBufferPauseMs = 500;

// Searching backwards from position 0 can match only at the very start, so this is a prefix test:
// "ZKS_FILE_RECEIVED" passes, "MY_ZK_X" does not. The comparison is case-sensitive.
bool IsSystemCommand(const std::string& Name) { return Name.rfind("ZK_", 0) == 0 || Name.rfind("ZKS_", 0) == 0; }

// Walks the MediaType lists of the Senders items that speak for the sender Wanted (an item
// without a sender GUID speaks for every sender, one with a GUID only for that sender), in
// item order; Visit answers false to end the walk. The items are looked up afresh at every
// step, as the hooks of an edited list run in between.
template <class VisitFn>
void ForEachListFor(TZkSenderCollectionEx& Senders, TZkMediaType MediaType, const TGUID& Wanted, VisitFn&& Visit) {
    for (int i = 0; i < Senders.Count(); ++i) {
        TZkSenderItemEx* item = Senders.Items(i);
        if (!item->GUIDFrom().empty() && item->GUID() != Wanted) continue;
        TZkSenderCollection* list = item->ListOf(MediaType);
        // An item that has no list for this media type is passed over without ending the walk;
        // only Visit can end it early.
        if (list != nullptr && !Visit(*list)) return;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Receiver thread

TZkReceiverThread::TZkReceiverThread(bool CreateSuspended) : TZkReceiverCustomThread(CreateSuspended) {
    // Both the idle loop in Execute and the pause in PacketWaitFileBuffer wait on this event.
    Event = std::make_unique<TEvent>(true, false);
    // The reader shares this thread's socket list and its lock by reference, and is handed the
    // thread itself for its callbacks.
    FReader = std::make_unique<TZkPacketReader>(*FSocketList, FSocketListCS, *this);
}

// Terminate comes before the signal because Execute tests Terminated each time it wakes and would
// otherwise go back to sleep. The join comes before DestroyThread, so that Execute can no longer
// be creating the listener while it is being torn down.
TZkReceiverThread::~TZkReceiverThread() {
    Terminate();
    SignalEvent();
    WaitFor();
    DestroyThread();
}

void TZkReceiverThread::SetReceiveMediaTypes(TZkMediaTypes Value) { FReceiveMediaTypes.store(Value.Bits()); }

TZkMediaTypes TZkReceiverThread::PacketReceiveMediaTypes() const {
    return TZkMediaTypes::FromBits(FReceiveMediaTypes.load());
}

// The state changes at once on the calling thread, while the message lets the component raise its
// event later. Once deactivation has begun the state is left alone, but the message is still
// posted.
void TZkReceiverThread::ConnectingEvent() {
    if (CamReceiver != nullptr && CamReceiver->ActiveNow() && CamReceiver->State() != zkmsConnecting)
        CamReceiver->SetConnectionState(zkmsConnecting);
    PostToParent(ZK_MSG_CONNECTING);
}

// GetSessionKey answers 0 until the state is zkmsConnect, so the state is set before posting the
// message whose handler passes that key to the application.
void TZkReceiverThread::ConnectedEvent() {
    if (CamReceiver != nullptr && CamReceiver->State() != zkmsConnect) CamReceiver->SetConnectionState(zkmsConnect);
    PostToParent(ZK_MSG_CONNECTED);
}

// Only the sender-to-receiver direction opens a socket; the other one posts a connect error and
// then idles like a listening thread until it is stopped. An unsupported protocol or a socket that
// cannot be created ends the thread early, while a failed socket option, bind or listen also posts
// a connect error.
void TZkReceiverThread::Execute() {
    IsState = zktsRun;
    SetName();
    if (TCPConnectionType == zktcpSenderToReceiver) {
        // Each failure below ends the thread silently: the component stays active and shows
        // connecting, and no message is posted.
        const bool udp = FProtocol == zkpUDP;
        if (FProtocol != zkpTCP && FProtocol != zkpHTTP && !udp) {
            IsState = zktsFinish;
            return;
        }
        TZkSocket s = ZkMSocket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (s == INVALID_SOCKET) {
            IsState = zktsFinish;
            return;
        }
        bool ok = true;
        if (udp) {
            // Broadcasting is switched off explicitly on the UDP socket; a failure here counts
            // like a failed bind.
            int32_t off = 0;
            ok = ZkMSetSockOpt(s, SOL_SOCKET, SO_BROADCAST, &off, sizeof off) == 0;
        }
        TZkSockAddrIn addr;
        ZkMInitSockAddrIn(AF_INET, htons(wPort), htonl(INADDR_ANY), addr);
        if (ok) ok = ZkMBind(s, addr, sizeof addr) == 0;
        // Datagram sockets have no listen step, so UDP is ready as soon as it is bound.
        if (ok && !udp) ok = ZkMListen(s, kListenBacklog) == 0;
        // A stop requested during the setup takes the same way out as a failure, but posts no
        // error because ok is still true.
        if (!ok || Terminated()) {
            ZkMCloseSocket(s);
            // A port that cannot be taken (in use, no right) is reported as a connect error,
            // otherwise the receiver would wait for senders that can never reach it.
            if (!ok) PostToParent(ZK_MSG_CONNECT_ERROR);
            IsState = zktsFinish;
            return;
        }
        // Up to here a failure closes the socket on the spot. From here on it is kept in
        // hReceiver, and DestroyThread gives it up.
        hReceiver = s;
        ConnectingEvent();
        // Old entries are dropped before the listener exists, so no newly accepted connection can
        // be lost by the clearing.
        LockSocketList().Clear();
        UnlockSocketList();
        ConnectedEvent();
        FListening.store(true);
        // Created suspended: the event, socket, protocol and owner set below must be in place
        // before StartThread lets the listener run.
        ListenServer = std::make_unique<TZkListenerThread>(true);
        ListenServer->Event = std::make_unique<TEvent>(false, false);
        ListenServer->hReceiver = hReceiver;
        ListenServer->FReceiver = this;
        ListenServer->Protocol = FProtocol;
        ListenServer->Parent = Parent;
        // Both roles get the same property object, which belongs to the component; the component
        // destroys this thread before its own members go.
        ListenServer->SenderConnectionProperties = ConnectionProperties;
        ListenServer->ReceiverConnectionProperties = ConnectionProperties;
        StartThread(ListenServer.get());
    } else {
        // Polling a sender (receiver-to-sender) is not available: reported as a connect error,
        // as the sender reports it, instead of waiting without a word.
        PostToParent(ZK_MSG_CONNECT_ERROR);
    }
    // The thread idles until stopped.
    while (!Terminated()) Event->WaitFor(INFINITE);
    IsState = zktsFinish;
}

// Runs twice in a normal stop, once from DoSetActive and once from the destructor, hence the tests
// before each step. The listener is joined before the socket is removed, as it and its readers
// work on that socket.
void TZkReceiverThread::DestroyThread() {
    SignalEvent();
    if (ListenServer) {
        ListenServer->Terminate();
        ListenServer.reset();  // shuts the listening socket down, joins the listener and its readers
    }
    if (hReceiver != INVALID_SOCKET) ZkMRemoveSocket(hReceiver);
    FListening.store(false);
}

bool TZkReceiverThread::DoRead(TStream& Stream, TZkSocket Socket, TZkHeaderPack& HeaderPack, TZkProtocol Protocol,
                               uint16_t& DataType, int32_t& /*Status*/) {
    // False is returned only here, for a stopped thread. True does not promise that data arrived.
    if (Terminated()) return false;
    uint16_t mediaIndex = 0;
    const int64_t start = Stream.Position();
    if (Protocol == zkpUDP) {
        auto* datagram = dynamic_cast<TMemoryStream*>(&Stream);
        // Datagrams are parsed from memory, so a UDP read into another kind of stream is answered
        // without reading anything.
        if (datagram == nullptr) return true;
        FReader->ReadDatagramPackets(*datagram, HeaderPack, DataType, mediaIndex);
    } else {
        FReader->ReadStreamPackets(Stream, Socket, HeaderPack, DataType, mediaIndex);
    }
    // The hook is copied under the lock and called outside it, so a slow hook does not block
    // SetDataRead and may even call it. In return, a replaced hook can still run once more after
    // SetDataRead has returned.
    TZkDataReadEvent dataRead;
    {
        TZkGuard lock(FHookLock);
        dataRead = FOnDataRead;
    }
    if (CamReceiver != nullptr && dataRead) {
        // The hook sees the stream from where this read began, and the position is put back
        // whatever the hook consumed. With position 40 before the read and 100 after it, the hook
        // starts at 40 and the caller goes on at 100.
        const int64_t end = Stream.Position();
        Stream.SetPosition(start);
        dataRead(CamReceiver, CamReceiver->SessionKey(), &Stream, Socket, HeaderPack.GUIDFrom, HeaderPack.GUIDTo,
                 HeaderPack.GUIDGroup, mediaIndex);
        Stream.SetPosition(end);
    }
    if (CamReceiver != nullptr && FDebugRead.load())
        ZkPostMessageDebug(CamReceiver, Stream.Size(), GUIDToStringA(HeaderPack.GUIDFrom));
    return true;
}

void TZkReceiverThread::SetDataRead(const TZkDataReadEvent& Value) {
    TZkGuard lock(FHookLock);
    FOnDataRead = Value;
}

void TZkReceiverThread::VideoConnectionLost() { PostToParent(ZK_MSG_STOP_VIDEO); }

// False tells the reader that there is no component or no pipeline to take the block.
bool TZkReceiverThread::PacketDeliver(uint16_t Key, const TZkHeaderPack& HeaderPack, TMemoryStream& Data,
                                      const TZkInfo& Info, const TGUID* GUIDFrom) {
    if (CamReceiver == nullptr) return false;
    return CamReceiver->DeliverBlock(Key, HeaderPack, Data, Info, GUIDFrom);
}

void TZkReceiverThread::PacketWaitFileBuffer(uint16_t Key, const TZkHeaderPack& HeaderPack, const TZkInfo& Info) {
    // The wait is bounded: 1000 rounds of 500 ms are about 500 seconds, after which the reader
    // goes on even if the buffer is still large. FileBufferTooLarge takes and releases the
    // pipeline lock in each round, so the pipeline can be emptied or stopped during the pauses.
    if (CamReceiver == nullptr) return;
    // Paused while the pipeline holds too much file data; ends early when the thread stops.
    for (int round = 0; round < 1000 && !Terminated() && CamReceiver->FileBufferTooLarge(Key, HeaderPack, Info);
         ++round)
        Event->WaitFor(kFileBufferPauseMs);
}

// ---------------------------------------------------------------------------------------------
// Receiver component

TZkCamReceiver::TZkCamReceiver(TComponent* AOwner)
    : TCustomZkReceiver(AOwner),
      FSenders(std::make_unique<TZkSenderCollectionEx>(this)),
      FConnectionProperties(std::make_unique<TZkConnectionProperties>(this)),
      FProxyProperty(std::make_unique<TZkProxyProperty>(this)),
      FMotionDetectorProperties(std::make_unique<TZkMultiMotionDetectorProperties>(this)),
      FPlaySound(std::make_unique<TZkPlaySound>()) {
    // The own playback plays on the system's default output.
    FPlaySound->Items.SetAudioDeviceId(FPlaySound->AudioDeviceCollection.GetAudioDeviceIdForAPI(-1));
    // The starting values are pushed explicitly because SetBufferDuration returns early on an
    // unchanged value and so would never bring the playback in line with the field's default.
    FPlaySound->SetMute(FMute);
    FPlaySound->SetBufferDuration(FBufferDuration);
    FPlaySound->SetAudioLatency(FAudioLatency);
    ZkInitFPS(_FPS);
    if (!Designing()) RegisterHandlers();
}

// The session is stopped first, so the worker threads are gone before the message handlers and the
// members they use disappear.
TZkCamReceiver::~TZkCamReceiver() {
    SetActive(false);
    if (ZkMessages != nullptr) ZkMessages->UnRegister2(this);
}

void TZkCamReceiver::RegisterHandlers() {
    if (ZkMessages == nullptr) return;
    // The five connection messages share one handler. The lambda captures msg by value, so each
    // registration keeps its own number after the loop moves on.
    for (uint32_t msg :
         {ZK_MSG_CONNECTED, ZK_MSG_DISCONNECTED, ZK_MSG_CONNECT_ERROR, ZK_MSG_CONNECTING, ZK_MSG_OPEN_CHANNEL})
        ZkMessages->RegisterMessageHandler2(this, int32_t(msg), [this, msg](TMessage& M) { HandleConnection(msg, M); });
    ZkMessages->RegisterMessageHandler2(this, ZK_MSG_CLOSE_CHANNEL, [this](TMessage& M) { HandleCloseChannel(M); });
    ZkMessages->RegisterMessageHandler2(this, ZK_MSG_COMMAND, [this](TMessage& M) { HandleCommand(M); });
    ZkMessages->RegisterMessageHandler2(this, ZK_MSG_USER_DATA, [this](TMessage& M) { HandleUserData(M); });
    ZkMessages->RegisterMessageHandler2(this, ZK_MSG_FILE_DATA, [this](TMessage& M) { HandleFileData(M); });
    ZkMessages->RegisterMessageHandler2(this, ZK_MSG_DEBUG, [this](TMessage& M) { HandleDebug(M); });
    ZkMessages->RegisterMessageHandler2(this, ZK_MSG_STOP_VIDEO, [this](TMessage&) {
        if (!Destroying()) StopVideo("");
    });
}

// Ownership of Payload moves to the message queue. With no queue it is freed on return, so callers
// never clean up themselves.
void TZkCamReceiver::DoPostMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam,
                                   std::unique_ptr<TMessagePayload> Payload) {
    if (ZkMessages != nullptr) ZkMessages->PostMessage2(this, Msg, WParam, LParam, std::move(Payload));
}

// FActive holds what was asked for. While the component is still loading only this flag changes,
// and Loaded starts the session once the other properties have been read.
void TZkCamReceiver::SetActive(bool Value) {
    if (Value == FActive) return;
    FActive = Value;
    if (!HasState(csLoading)) DoSetActive(Value);
}

void TZkCamReceiver::Loaded() {
    TCustomZkReceiver::Loaded();
    // Calls DoSetActive directly, since SetActive(true) would return at once with FActive already
    // true.
    if (FActive) DoSetActive(true);
}

// Does nothing while inactive, so setters can call it freely: the next activation reads the
// changed fields anyway. On a running session it discards the thread and pipeline and takes a new
// session key.
void TZkCamReceiver::Restart() {
    if (!FActive) return;
    SetActive(false);
    SetActive(true);
}

// Builds the thread and the pipeline from the component's fields but starts neither: the thread is
// suspended and the pipeline waits for Run. A setting that must survive a restart therefore has to
// be kept in a field and copied here.
std::unique_ptr<TZkReceiverThread> TZkCamReceiver::CreateReceiverThread() {
    auto t = std::make_unique<TZkReceiverThread>(true);
    t->Parent = this;
    t->CamReceiver = this;
    t->wPort = FPort;
    t->FProtocol = FProtocol;
    t->TCPConnectionType = FTCPConnectionType;
    t->GUIDMy = ConvertGUID(FGUIDMy);
    t->ConnectionProperties = FConnectionProperties.get();
    t->SetDataRead(FDataRead);
    t->SetDebugDataRead(bool(F_DebugDataRead));
    t->SetReceiveMediaTypes(ReceiveMediaTypes());
    t->BufferSize = FBufferSize;
    t->RetryCount.store(FTryConnect);
    // The pipeline pointer is set and configured under the lock that DeliverBlock takes, so a
    // reader never meets a half-configured pipeline.
    GDCriticalSection.SafeEnter();
    GetDataThread = std::make_unique<TZkMultiGetData>(this);
    TZkMultiDecode& decode = GetDataThread->Decoder();
    decode.Paint().SetVideoLatency(FVideoLatency);
    decode.Paint().SetOnGetImage(FGetImage);
    decode.Paint().SetSmoothImage(FSmoothImage);
    decode.SetColor(FColor);
    decode.SetIgnoreCorruptedFrames(FIgnoreCorruptedFrames);
    decode.SetJpegIntegrity(FJpegIntegrity);
    // Runs on the decode thread. Capturing this is sound because DoSetActive(false) destroys the
    // pipeline while the component still exists. It has to be set before Run.
    decode.OnFPS = [this](TObject*) { CountFrame(); };
    GDCriticalSection.Release();
    return t;
}

void TZkCamReceiver::DoSetActive(bool Value) {
    if (Designing()) return;
    if (Value && FState.load() != zkmsConnect) FState.store(zkmsConnecting);
    if (!Value && FState.load() != zkmsDisconnect) FState.store(zkmsDisconnecting);
    if (Value && !ReceiverThread) {
        // A new key per session lets the handlers recognise leftovers: user data posted under key
        // 4 is dropped when it is handled after a restart has moved the key to 5.
        FSessionKey.fetch_add(1);
        // Must be set before the thread starts, because ConnectingEvent changes the state only
        // while ActiveNow is true.
        FActiveNow.store(true);
        ReceiverThread = CreateReceiverThread();
        GDCriticalSection.SafeEnter();
        // The pipeline runs before the receiver thread starts, so the first block already finds
        // its worker threads at work.
        GetDataThread->Run();
        GDCriticalSection.Release();
        StartThread(ReceiverThread.get());
    } else if (!Value && ReceiverThread) {
        // From here GetSessionKey answers 0, so user and file messages still in the queue are
        // discarded by their handlers.
        FActiveNow.store(false);
        // The pipeline goes first; readers that still deliver find it gone.
        std::unique_ptr<TZkMultiGetData> pipeline;
        GDCriticalSection.SafeEnter();
        // Taking the lock waits out a delivery in progress. The pipeline is stopped and detached
        // under it but destroyed after the release, so its destruction does not keep readers
        // waiting for the lock.
        if (GetDataThread) GetDataThread->StopThread();
        pipeline = std::move(GetDataThread);
        GDCriticalSection.Release();
        pipeline.reset();
        StopReceiverThread();
        ReceiverThread->DestroyThread();
        ReceiverThread.reset();
        if (!Destroying()) FState.store(zkmsDisconnect);
    }
}

// HandleCloseChannel may already have stopped the thread; the Terminated test makes the later stop
// from DoSetActive skip the wait. The thread object itself stays until DoSetActive resets it.
void TZkCamReceiver::StopReceiverThread() {
    if (ReceiverThread && !ReceiverThread->Terminated()) ReceiverThread->WaitFinish(ReceiverThread, kStopWaitMs, true);
}

void TZkCamReceiver::SetMotionDetectorProperties(const TZkMultiMotionDetectorProperties* Value) {
    FMotionDetectorProperties->Assign(Value);
}

void TZkCamReceiver::SetRetryCount(int32_t Value) {
    FTryConnect = Value;
    if (ReceiverThread) ReceiverThread->RetryCount.store(Value);
}

void TZkCamReceiver::SetProxyProperty(const TZkProxyProperty* Value) {
    FProxyProperty->Assign(Value);
    UpdateProxy();
}

void TZkCamReceiver::UpdateProxy() {
    if (!Designing()) Restart();
}

// Switching on again keeps what has been collected, while switching off discards it. With the dump
// off, SaveDump writes no file.
void TZkCamReceiver::SetUseDumpMemory(bool Value) {
    FUseDumpMemory = Value;
    if (Value && !FDumpMemory) FDumpMemory = std::make_unique<TMemoryStream>();
    if (!Value) FDumpMemory.reset();
}

void TZkCamReceiver::SaveDump(const std::string& FileName) {
    if (FDumpMemory) FDumpMemory->SaveToFile(FileName);
}

void TZkCamReceiver::ClearDump() {
    if (FDumpMemory) FDumpMemory->Clear();
}

uint16_t TZkCamReceiver::GetVolume() const {
    // The device the own playback plays on: one device, one volume.
    uint32_t v = 0;
    // A volume that cannot be read is reported as 0, the same as a silent device.
    if (!FPlaySound->AudioDeviceCollection.GetVolume(FPlaySound->Items.AudioDeviceId(), v)) return 0;
    // Clamped before narrowing: a plain cast would turn 65536 into 0.
    return uint16_t(std::min<uint32_t>(v, 65535));
}

void TZkCamReceiver::SetVolume(uint16_t Value) {
    if (!FPlaySound->AudioDeviceCollection.SetVolume(FPlaySound->Items.AudioDeviceId(), Value))
        ZkLog(zkllWarning, zklcAudio, "receiver: the playback device's volume cannot be set");
}

void TZkCamReceiver::SetMute(bool Value) {
    FMute = Value;
    FPlaySound->SetMute(Value);
}

void TZkCamReceiver::SetBufferDuration(uint16_t Value) {
    if (Value == FBufferDuration) return;
    FBufferDuration = Value;
    FPlaySound->SetBufferDuration(Value);
}

void TZkCamReceiver::SetAudioLatency(uint16_t Value) {
    FAudioLatency = Value;
    FPlaySound->SetAudioLatency(Value);
}

void TZkCamReceiver::SetAudioOutput(TCustomZkAudioOutput* Value) { TCustomZkReceiver::SetAudioOutput(Value); }

void TZkCamReceiver::SetDataRead(const TZkDataReadEvent& Event) {
    TCustomZkReceiver::SetDataRead(Event);
    if (ReceiverThread) ReceiverThread->SetDataRead(Event);
}

void TZkCamReceiver::SetDebugDataRead(const TZkDataReadDebugEvent& Event) {
    TCustomZkReceiver::SetDebugDataRead(Event);
    // The thread only needs to know whether to post debug messages; the event itself is called
    // from HandleDebug.
    if (ReceiverThread) ReceiverThread->SetDebugDataRead(bool(Event));
}

void TZkCamReceiver::SetPort(uint16_t Value) {
    if (Value == FPort) return;
    FPort = Value;
    Restart();
}

void TZkCamReceiver::SetBufferSize(uint32_t Value) {
    // Only UDP limits the size. A running thread gets the new value without a restart.
    FBufferSize = FProtocol == zkpUDP ? std::min(Value, ZK_MAX_UDP_BUFFER) : Value;
    if (ReceiverThread) ReceiverThread->BufferSize = FBufferSize;
}

void TZkCamReceiver::SetProtocol(TZkProtocol Value) {
    // The cap comes before the equality test, so it holds even when UDP is already selected.
    // Leaving UDP later does not bring back the larger size.
    if (Value == zkpUDP) FBufferSize = std::min(FBufferSize, ZK_MAX_UDP_BUFFER);
    if (Value == FProtocol) return;
    FProtocol = Value;
    Restart();
}

void TZkCamReceiver::SetTCPConnectionType(TZkTCPConnectionType Value) {
    if (Value == FTCPConnectionType) return;
    FTCPConnectionType = Value;
    Restart();
}

void TZkCamReceiver::SetGUIDMy(const std::string& Value) {
    if (FActive && !Designing()) {
        // Parsing comes first, so malformed text raises before the field is touched. Parsed values
        // are compared, so another spelling of the same GUID is stored without a restart. While
        // inactive the text is stored unchecked and is converted only when the next session is
        // created.
        const TGUID parsed = ConvertGUID(Value);  // raises on malformed text
        const bool changed = parsed != ConvertGUID(FGUIDMy);
        FGUIDMy = Value;
        if (changed) Restart();
        return;
    }
    FGUIDMy = Value;
}

void TZkCamReceiver::SetSenders(const TZkSenderCollectionEx* Value) {
    if (ReceiverThread) {
        // The readers consult the list: change it only between deliveries.
        GDCriticalSection.SafeEnter();
        FSenders->Assign(Value);
        GDCriticalSection.Release();
    } else {
        // Without a receiver thread there are no readers to consult the list, so no lock is
        // needed.
        FSenders->Assign(Value);
    }
}

void TZkCamReceiver::SetReceiveMediaTypes(TZkMediaTypes Value) {
    FReceiveMediaTypes.store(Value.Bits());
    if (ReceiverThread) ReceiverThread->SetReceiveMediaTypes(Value);
}

void TZkCamReceiver::SetConnectionProperties(const TZkConnectionProperties* Value) {
    FConnectionProperties->Assign(Value);
}

// The field serves the next session and WithPipeline reaches the running one, so no restart is
// needed; the pipeline setters down to SetColor follow the same pattern. Here 0 also shrinks the
// draw stage's queue limit from 50 frames to 1.
void TZkCamReceiver::SetVideoLatency(uint16_t Value) {
    FVideoLatency = Value;
    WithPipeline([&](TZkMultiGetData& Pipeline) { Pipeline.Decoder().Paint().SetVideoLatency(Value); });
}

void TZkCamReceiver::SetSmoothImage(bool Value) {
    FSmoothImage = Value;
    WithPipeline([&](TZkMultiGetData& Pipeline) { Pipeline.Decoder().Paint().SetSmoothImage(Value); });
}

void TZkCamReceiver::SetIgnoreCorruptedFrames(bool Value) {
    FIgnoreCorruptedFrames = Value;
    WithPipeline([&](TZkMultiGetData& Pipeline) { Pipeline.Decoder().SetIgnoreCorruptedFrames(Value); });
}

void TZkCamReceiver::SetJpegIntegrity(TZkJpegIntegrity Value) {
    FJpegIntegrity = Value;
    WithPipeline([&](TZkMultiGetData& Pipeline) { Pipeline.Decoder().SetJpegIntegrity(Value); });
}

void TZkCamReceiver::SetColor(TColor Value) {
    FColor = Value;
    WithPipeline([&](TZkMultiGetData& Pipeline) { Pipeline.Decoder().SetColor(Value); });
}

// The field, its flag and the running draw stage change under one lock, so a pipeline being
// created at that moment cannot miss the new event.
void TZkCamReceiver::SetOnGetImage(const TZkGetImageEvent& Value) {
    GDCriticalSection.SafeEnter();
    FGetImage = Value;
    FHasGetImage.store(bool(Value));
    if (GetDataThread) GetDataThread->Decoder().Paint().SetOnGetImage(Value);
    GDCriticalSection.Release();
}

// True means that a list for this media type was found, not that an entry was added: a sender that
// is already accepted also gives true. Malformed GUID text raises before any list is changed.
bool TZkCamReceiver::AddSender(TZkMediaType MediaType, const std::string& GUID) {
    bool result = false;
    const TGUID wanted = ConvertGUID(GUID);
    ForEachListFor(*FSenders, MediaType, wanted, [&](TZkSenderCollection& List) {
        result = true;
        // A list that already accepts the sender ends the walk: nothing more is added.
        for (int j = 0; j < List.Count(); ++j) {
            const TZkSenderItem* e = List.Items(j);
            // An entry without a GUID accepts every sender, so a further entry for this one would
            // change nothing.
            if (e->GUIDFrom().empty() || e->GUID() == wanted) return false;
        }
        List.Add()->SetGUIDFrom(GUID);
        return true;
    });
    return result;
}

// Removes at most one entry from each matching list and, unlike AddSender, always visits all of
// them. Entries without a GUID stay, so the sender may still be accepted through one of those.
bool TZkCamReceiver::RemoveSender(TZkMediaType MediaType, const std::string& GUID) {
    bool result = false;
    const TGUID wanted = ConvertGUID(GUID);
    ForEachListFor(*FSenders, MediaType, wanted, [&](TZkSenderCollection& List) {
        for (int j = 0; j < List.Count(); ++j)
            if (!List.Items(j)->GUIDFrom().empty() && List.Items(j)->GUID() == wanted) {
                // The loop must end after the deletion because the following entries move down by
                // one index.
                List.Delete(j);
                result = true;
                break;
            }
        return true;
    });
    return result;
}

void TZkCamReceiver::StopVideo(const std::string& GUID) {
    // Walks a copy of the registry, so a viewer that registers or unregisters meanwhile does not
    // disturb the loop.
    for (TComponent* v : ViewsSnapshot()) {
        auto* view = dynamic_cast<IZkCamViewer*>(v);
        if (view == nullptr) continue;
        // With a GUID: the viewers bound to no sender and those bound to that sender.
        if (!GUID.empty())
            if (!view->GUIDFrom().empty() && ConvertGUID(view->GUIDFrom()) != ConvertGUID(GUID)) continue;
        view->ClearLastFrame(true);
    }
}

TZkSessionKey TZkCamReceiver::GetSessionKey() const {
    // 0 stands for "no session". Handlers that compare keys must therefore rule out 0 separately,
    // or two zeros would count as a match.
    return FActiveNow.load() && FState.load() == zkmsConnect ? FSessionKey.load() : 0;
}

int32_t TZkCamReceiver::GetMaxChannelCount() const {
    if (FTCPConnectionType == zktcpSenderToReceiver) return 1;
    int32_t n = 0;
    // Each round clears the lowest set bit, so the number of rounds is the number of enabled media
    // types: 1011 becomes 1010, 1000, then 0, which gives 3.
    for (uint32_t bits = FReceiveMediaTypes.load(); bits != 0; bits &= bits - 1) ++n;
    return n;
}

int32_t TZkCamReceiver::GetOpenChannelCount() const {
    if (FTCPConnectionType == zktcpSenderToReceiver) return FActive ? 1 : 0;
    return 0;  // polling connections are not available
}

// Gives the bit of the first enabled type in the order listed, not its index. With only audio and
// video enabled the result is 1 shifted by zkmtAudio; with none of the types it is 0.
int32_t TZkCamReceiver::LastMediaType() const {
    if (FTCPConnectionType == zktcpSenderToReceiver) return 0;
    const TZkMediaTypes kinds = ReceiveMediaTypes();
    for (TZkMediaType t : {zkmtFileData, zkmtCmdData, zkmtUserData, zkmtAudio, zkmtVideo})
        if (kinds.Contains(t)) return int32_t(1u << t);
    return 0;
}

double TZkCamReceiver::GetFPS() {
    TZkGuard lock(FFPSLock);
    // Passes 0 frames, so asking for the rate does not count as a frame. The lock is needed
    // because CountFrame updates the same record from the decode thread.
    return ZkRecalcFPS(0, _FPS);
}

void TZkCamReceiver::CountFrame() {
    TZkGuard lock(FFPSLock);
    ZkRecalcFPS(1, _FPS);
}

// ---- Registries ---------------------------------------------------------------------------

// The registries wait for a delivery to a consumer they remove; no pipeline lock is taken.
void TZkCamReceiver::RegisterCamView(TComponent* View) { TCustomZkReceiver::RegisterCamView(View); }
void TZkCamReceiver::UnRegisterCamView(TComponent* View) { TCustomZkReceiver::UnRegisterCamView(View); }
void TZkCamReceiver::RegisterCamSender(IZkSenderIntake* Sender) { TCustomZkReceiver::RegisterCamSender(Sender); }
void TZkCamReceiver::UnRegisterCamSender(IZkSenderIntake* Sender) { TCustomZkReceiver::UnRegisterCamSender(Sender); }
void TZkCamReceiver::RegisterCamRecorder(IZkRecorderIntake* Recorder) {
    TCustomZkReceiver::RegisterCamRecorder(Recorder);
}
void TZkCamReceiver::UnRegisterCamRecorder(IZkRecorderIntake* Recorder) {
    TCustomZkReceiver::UnRegisterCamRecorder(Recorder);
}

std::vector<TComponent*> TZkCamReceiver::ViewsSnapshot() const { return FCamViews.Items(); }
std::vector<TComponent*> TZkCamReceiver::SendersSnapshot() const { return FCamSenders.Items(); }
std::vector<TComponent*> TZkCamReceiver::RecordersSnapshot() const { return FCamRecorders.Items(); }

bool TZkCamReceiver::HasFrameConsumer() const {
    if (!FCamViews.Empty() || !FCamSenders.Empty() || !FCamRecorders.Empty()) return true;
    // Reads the atomic flag rather than FGetImage, which may only be touched under
    // GDCriticalSection.
    return FHasGetImage.load();
}

// ---- Reader side --------------------------------------------------------------------------

bool TZkCamReceiver::DeliverBlock(uint16_t Key, const TZkHeaderPack& HeaderPack, TMemoryStream& Data,
                                  const TZkInfo& Info, const TGUID* GUIDFrom) {
    // The lock is held until the block has been handed over, so DoSetActive cannot take the
    // pipeline away in the middle. A block from a sender that is not accepted is dropped but still
    // answered with true; only a missing pipeline gives false.
    GDCriticalSection.Acquire();
    if (!GetDataThread) {
        GDCriticalSection.Release();
        return false;
    }
    // A block that names no sender counts as from an unknown sender when a list is set.
    const bool accepted = FSenders->Count() == 0 || FSenders->IsSenderAccepted(Key, GUIDFrom ? *GUIDFrom : TGUID{});
    if (accepted) GetDataThread->CopyFrom(Key, HeaderPack, Data, 0, Info);
    else ZkLog(zkllDebug, zklcReceiver, "a block from a sender that is not accepted was dropped");
    GDCriticalSection.Release();
    return true;
}

bool TZkCamReceiver::FileBufferTooLarge(uint16_t Key, const TZkHeaderPack& HeaderPack, const TZkInfo& Info) {
    // While the application is ending the answer is false, so that readers waiting in
    // PacketWaitFileBuffer do not hold up the shutdown. A missing pipeline also gives false and
    // ends their wait.
    if (Application() != nullptr && Application()->Terminated()) return false;
    GDCriticalSection.Acquire();
    const bool large = GetDataThread && GetDataThread->IsFileBufferTooLarge(Key, HeaderPack, Info);
    GDCriticalSection.Release();
    return large;
}

// ---- Message handlers (main thread) -------------------------------------------------------

void TZkCamReceiver::HandleConnection(uint32_t Msg, TMessage& M) {
    if (Destroying()) return;
    const TZkMediaTypes kinds = ConvertToMediaTypes(uint16_t(M.WParam));
    const TZkSessionKey remote = TZkSessionKey(M.LParam);
    switch (Msg) {
        case ZK_MSG_CONNECTED:
            if (OnConnected) OnConnected(this, GetSessionKey(), kinds, remote);
            {
                bool connected = false;
                {
                    TZkGuard lock(FCriticalSection);
                    // The test and the change happen under one lock, so only the call that makes
                    // the change sets the flag. The event is raised after the lock is released,
                    // leaving the application free to call back into the component.
                    if (GetOpenChannelCount() == GetMaxChannelCount() && FState.load() != zkmsConnect) {
                        FState.store(zkmsConnect);
                        connected = true;
                    }
                }
                if (connected && OnSessionConnected) OnSessionConnected(this, GetSessionKey());
            }
            break;
        case ZK_MSG_DISCONNECTED:
            if (OnDisconnect) OnDisconnect(this, GetSessionKey(), kinds, remote);
            break;
        case ZK_MSG_CONNECT_ERROR:
            if (OnConnectError) OnConnectError(this, GetSessionKey(), kinds, remote);
            break;
        case ZK_MSG_CONNECTING:
            if (OnConnecting) OnConnecting(this, GetSessionKey(), kinds, remote);
            break;
        case ZK_MSG_OPEN_CHANNEL:
            if (OnOpenChannel) OnOpenChannel(this, GetSessionKey(), kinds, remote);
            break;
        default: break;
    }
}

void TZkCamReceiver::HandleCloseChannel(TMessage& M) {
    if (Destroying()) return;
    // One closing channel ends the receiving of every channel; the component stays active.
    StopReceiverThread();
    if (OnCloseChannel) OnCloseChannel(this, GetSessionKey(), ConvertToMediaTypes(uint16_t(M.WParam)), 0);
    bool disconnected = false;
    {
        TZkGuard lock(FCriticalSection);
        if (GetOpenChannelCount() == 0 && FState.load() != zkmsDisconnect) {
            FState.store(zkmsDisconnect);
            disconnected = true;
        }
    }
    // Uses the stored key directly, because GetSessionKey already answers 0 in the disconnected
    // state.
    if (disconnected && OnSessionDisconnected) OnSessionDisconnected(this, FSessionKey.load());
}

void TZkCamReceiver::HandleCommand(TMessage& M) {
    // The payload is taken before any test, so it is freed on every way out.
    auto msg = M.TakePayload<TZkCmdMessage>();
    if (!msg || !msg->Cmd || Destroying()) return;
    // Only receiver-to-sender connections match the command against the current session; in the
    // other direction its session key is not looked at.
    if (FTCPConnectionType == zktcpReceiverToSender &&
        (GetSessionKey() == 0 || GetSessionKey() != msg->Cmd->SessionKey()))
        return;
    const bool system = IsSystemCommand(msg->Cmd->Cmd());
    if (system) ProcessServerReply(*msg->Cmd, msg->Record.HeaderPack);
    // The filter only hides system commands from the application. ProcessServerReply has already
    // seen them by then.
    if (OnReceiveCmdData && !(system && FFilterSystemCmd)) {
        const TZkHeaderPack& hp = msg->Record.HeaderPack;
        OnReceiveCmdData(this, GetSessionKey(), msg->Cmd.get(), msg->Record.ASocket, hp.GUIDFrom, hp.GUIDTo,
                         hp.GUIDGroup, msg->Record.MediaIndex);
    }
}

void TZkCamReceiver::ProcessServerReply(const TZkCmd& Cmd, const TZkHeaderPack& HeaderPack) {
    // Replies addressed to another receiver are ignored.
    if (HeaderPack.GUIDTo != ConvertGUID(FGUIDMy)) return;
    // A missing parameter counts as 0, so a reply without FILE_OFFS is reported with offset 0.
    const auto integer = [&](const char* Name) {
        const TZkCmdParamItem* p = Cmd.ParamByName(Name);
        return p != nullptr ? p->AsInteger() : int64_t{0};
    };
    // The name comes from the peer: only its base name reaches the application.
    const std::string name = ZkWireFileBaseName(Cmd.GetAsStringSafe("FILE_NAME"));
    const std::string from = GUIDToStringA(HeaderPack.GUIDFrom);
    if (Cmd.Cmd() == "ZKS_GETTING_FILE" && OnGettingFile)
        OnGettingFile(this, from, name, integer("FILE_SIZE"), integer("FILE_OFFS"));
    else if (Cmd.Cmd() == "ZKS_FILE_RECEIVED" && OnFileReceived) OnFileReceived(this, from, name, integer("FILE_SIZE"));
}

void TZkCamReceiver::HandleUserData(TMessage& M) {
    auto msg = M.TakePayload<TZkUserMessage>();
    if (!msg || !msg->Record.Data || Destroying()) return;
    // Rewound so that the application reads the data from its beginning.
    msg->Record.Data->SetPosition(0);
    if (GetSessionKey() != 0 && GetSessionKey() == msg->Record.SessionKey && OnReceiveUserData) {
        const TZkHeaderPack& hp = msg->Record.HeaderPack;
        OnReceiveUserData(this, msg->Record.SessionKey, msg->Record.Data.get(), msg->Record.ASocket, hp.GUIDFrom,
                          hp.GUIDTo, hp.GUIDGroup, msg->Record.MediaIndex);
    }
}

void TZkCamReceiver::HandleFileData(TMessage& M) {
    auto msg = M.TakePayload<TZkFileMessage>();
    if (!msg || Destroying()) return;
    if (GetSessionKey() == 0 || GetSessionKey() != msg->Record.SessionKey) return;
    const TZkFileRecord& r = msg->Record;
    // LParam tells the two file messages apart: 0 reports a file still arriving, any other value a
    // finished one.
    const TZkFileEvent& ev = M.LParam == 0 ? OnReceivingFile : OnReceivedFile;
    if (ev)
        ev(this, r.SessionKey, r.FileName, r.TotalFileSize, r.ASocket, r.HeaderPack.GUIDFrom, r.HeaderPack.GUIDTo,
           r.HeaderPack.GUIDGroup);
}

void TZkCamReceiver::HandleDebug(TMessage& M) {
    auto text = M.TakePayload<TZkDebugText>();
    if (Destroying() || !text) return;
    // Going through uint32_t keeps the low 32 bits as an unsigned number, so a size of
    // 3,000,000,000 is not shown as negative.
    if (F_DebugDataRead) F_DebugDataRead(this, int64_t(uint32_t(M.WParam)), text->Text);
}

}  // namespace orbusta
