/*
 * Codes frames and sound blocks from media sources into framed records and queues them, with user
 * data, on one send thread per data kind and media index. Sources call SenderGetImage and
 * SenderGetAudio on their own threads; these look up index and filters in a table copy, build the
 * record and pass it to HandOff, which finds or makes the thread. FThreads owns the thread objects
 * while the channel slots only point at them, both under FTableLock. Switching the sender on or
 * off stops the streams and waits until the slots are clear. Locks nest in one direction: frame
 * lock, then table lock, then settings lock.
 */
#include "streaming/sender/MZkSender.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/base/MZkFormatInfo.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkMessages.h"
#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkTypePosting.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZkWavelet.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/SysExceptions.h"
#include "platform/vcl/PngImage.h"
#include "streaming/sender/MZkSenderSendThread.h"
#include "streaming/wire/MZkFrameRecord.h"
#include "streaming/wire/MZkMediaTypeFuncs.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

namespace {

// The largest UDP payload: 65535 minus the IP and UDP headers.
constexpr uint32_t kMaxUdpPacket = 65507;
// A since-previous interval longer than this is sent as 0 (no pacing reference).
constexpr int64_t kMaxVideoInterval = 2000;

// SpeedDown copies DownSleep and DownPacket into the kind's flow as Sleep and Packet, and
// UpdateSendParam then publishes them as Interval and BufferSize. Slowed video thus gets an
// interval of 100 and packets of 16384.
struct TSpeedRow {
    uint16_t Kind;
    uint32_t DownSleep;
    uint32_t DownPacket;
};
// Pause after each socket send and packet size while a kind is slowed down.
constexpr TSpeedRow kSpeedDown[] = {
    {ZkDataTypeVideo, 100, 16384},  {ZkDataTypeAudio, 200, 8192}, {ZkDataTypeUserData, 1000, 8192},
    {ZkDataTypeCommand, 500, 8192}, {ZkDataTypeFile, 1000, 8192},
};

// GetSendStreamThreadByIndex relies on this test before it uses Channel's result without a null
// check, so this list and the switch in Channel must name the same kinds.
bool KnownKind(uint16_t Kind) {
    return Kind == ZkDataTypeVideo || Kind == ZkDataTypeAudio || Kind == ZkDataTypeUserData ||
           Kind == ZkDataTypeCommand || Kind == ZkDataTypeFile;
}

void WriteMarker3(TMemoryStream& S, const TZkMarker& M) { S.WriteBuffer(M.data(), 3); }

// The template argument fixes the width of the field in the record: exactly sizeof(T) bytes are
// written. Callers name the type explicitly so that a changed variable type cannot alter the
// layout.
template <class T>
void WriteLE(TMemoryStream& S, T Value) {
    uint8_t b[sizeof(T)];
    ZkWriteLE<T>(b, Value);
    S.WriteBuffer(b, sizeof b);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

TZkCamSender::TZkCamSender(TComponent* AOwner)
    : TCustomZkSender(AOwner),
      FConnectionProperties(std::make_unique<TZkConnectionProperties>(this)),
      FCompressionOptions(std::make_unique<TZkCompressionOptions>(this)),
      FSendOptions(std::make_unique<TZkSendOptions>(this)),
      FProxyProperty(std::make_unique<TZkProxyProperty>(this)),
      FExtraMediaSources(std::make_unique<TZkMediaSourceCollection>(this)) {
    // Value and text are kept as a pair: the send path takes the value without parsing, the
    // property returns the text. SetGUIDFrom replaces both under one lock.
    FGUIDFromValue = CreateGUID();
    FGUIDFromText = GUIDToStringA(FGUIDFromValue);
    ZkInitFPS(_FPS);
    // Fills the flows and send parameters of the five kinds with no pause and the current buffer
    // size, so that the first thread made finds usable values.
    RestoreSpeed();
    // The handlers capture this, so the destructor has to unregister them before the object is
    // gone.
    if (!Designing()) RegisterHandlers();
}

TZkCamSender::~TZkCamSender() {
    // Leave the sources first, so that no intake runs while the rest goes: a camera's
    // unregister call waits for a delivery in progress. Only then is the component state
    // written, which the intakes read on the sources' threads.
    SetVideoSource(nullptr);
    SetAudioSource(nullptr);
    FExtraMediaSources->Clear();
    Destroying_();
    SetActive(false);
    WaitForSenderStream();
    // Every thread ever made is joined here, including detached ones.
    std::vector<TZkSendStreamThread*> all;
    {
        // Only the pointers are copied under the lock; the joins run without it, because
        // SendThreadTerminate takes the same lock when a thread ends.
        TZkGuard lock(FTableLock);
        for (auto& t : FThreads) all.push_back(t.get());
    }
    // Two passes: every thread is told to finish before the first join, so the waits overlap
    // instead of adding up.
    for (TZkSendStreamThread* t : all) t->StartAndFinish();
    for (TZkSendStreamThread* t : all) t->WaitFor();
    {
        // The objects may be freed only after the joins above; clearing the list earlier would
        // destroy threads that still run.
        TZkGuard lock(FTableLock);
        FThreads.clear();
    }
    if (ZkMessages != nullptr) ZkMessages->UnRegister2(this);
}

// Ties each message number to a lambda under this object's key, the same key DoPostMessage posts
// with. Without ZkMessages nothing is registered and no event is raised through it.
void TZkCamSender::RegisterHandlers() {
    if (ZkMessages == nullptr) return;
    auto on = [this](uint32_t Msg, TMessageHandler H) { ZkMessages->RegisterMessageHandler2(this, Msg, std::move(H)); };
    // The event member is read when the message arrives, not at registration, so a listener set or
    // cleared later takes effect without registering again.
    on(ZK_MSG_SENDER_CONNECTED, [this](TMessage& M) { HandleSocketMessage(M, OnConnected); });
    on(ZK_MSG_SENDER_DISCONNECTED, [this](TMessage& M) { HandleSocketMessage(M, OnDisconnect); });
    on(ZK_MSG_SENDER_CONNECT_ERROR, [this](TMessage& M) { HandleSocketMessage(M, OnConnectError); });
    on(ZK_MSG_SENDER_CONNECTING, [this](TMessage& M) { HandleSocketMessage(M, OnConnecting); });
    on(ZK_MSG_SENDER_DEBUG, [this](TMessage& M) {
        // Taking the payload moves it into this local, so it is released when the handler ends,
        // whether or not a listener is set.
        std::unique_ptr<TZkDebugText> text = M.TakePayload<TZkDebugText>();
        // The cast through uint32_t stops sign extension: a WParam of -1 is reported as
        // 4294967295, not as a negative number.
        if (F_DebugDataSend)
            F_DebugDataSend(this, static_cast<int64_t>(static_cast<uint32_t>(M.WParam)),
                            text ? text->Text : std::string());
    });
    on(ZK_MSG_SENDER_ACCESS_REQUEST, [this](TMessage& M) { HandleAccessRequest(M); });
    on(ZK_MSG_SENDER_ACCESS_CANCEL, [this](TMessage& M) { HandleAccessRequest(M); });
    // A message without a GUID payload still raises the event, with a zeroed GUID in its place.
    on(ZK_MSG_SENDER_CLEAR_BUFFER, [this](TMessage& M) {
        std::unique_ptr<TZkGUIDPayload> guid = M.TakePayload<TZkGUIDPayload>();
        if (OnSendClearBuffer)
            OnSendClearBuffer(this, GetSessionKey(), ConvertToMediaType(static_cast<uint16_t>(M.WParam)),
                              guid ? guid->GUID : TGUID{});
    });
}

// The listener gets two session keys: the current one, and the one read from LParam. A notice
// posted under key 3 but delivered after the next activation shows 4 and 3, so late notices can be
// told apart. DoSetActive's own error notice carries 0 there.
void TZkCamSender::HandleSocketMessage(TMessage& Message, const TZkSocketEvent& Event) {
    if (Event)
        Event(this, GetSessionKey(), ConvertToMediaTypes(static_cast<uint16_t>(Message.WParam)),
              static_cast<TZkSessionKey>(Message.LParam));
}

// Payload is taken by value, so when there is no ZkMessages it is simply freed on return.
void TZkCamSender::DoPostMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam,
                                 std::unique_ptr<TMessagePayload> Payload) {
    if (ZkMessages != nullptr) ZkMessages->PostMessage2(this, Msg, WParam, LParam, std::move(Payload));
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void TZkCamSender::SetActive(bool Value) {
    // Setting the present state again changes nothing: the streams run on and the session key
    // stays as it is.
    if (Value == FActive.load()) return;
    // While properties are being loaded the wish is only stored. Loaded applies it once the other
    // properties have their values, so no stream starts with half of its settings.
    if (HasState(csLoading)) {
        FActiveStored = Value;
        return;
    }
    {
        // Under the table lock, so that no intake creates a thread after the stop below.
        TZkGuard lock(FTableLock);
        FActive.store(Value);
    }
    // Called after the table lock is released: it waits for the slots to empty, and
    // SendThreadTerminate needs that lock to empty them.
    DoSetActive();
}

void TZkCamSender::Loaded() {
    TCustomZkSender::Loaded();
    if (FActiveStored && !FActive.load()) SetActive(true);
}

// Runs for both directions. Switching on also stops and drains first, so a new session begins with
// empty slots, a fresh time base and normal speed.
void TZkCamSender::DoSetActive() {
    if (Designing()) return;
    // Only activation advances the key, so off and on again, as Reconnect does, adds exactly one.
    if (FActive.load()) FSessionKey.fetch_add(1);
    // The five kinds are all told to stop before the single wait below, so that they end side by
    // side.
    StopVideoStream();
    StopAudioStream();
    StopCmdStream();
    StopUserStream();
    StopFileStream();
    WaitForSenderStream();
    {
        // Zero means not yet set: StartTickLocked takes a new start at the next use, so the times
        // of each session count from near 0.
        TZkGuard lock(FTimeLock);
        FStartTickCount = 0;
    }
    RestoreSpeed();
    NeedSendFullFrame();
    if (FActive.load() && FTCPConnectionType == zktcpReceiverToSender) {
        // Serving polling receivers needs the sender-side listener, which this build does
        // not have: the component reports it and stays off instead of silently sending
        // nowhere.
        {
            TZkGuard lock(FTableLock);
            FActive.store(false);
        }
        DoPostMessage(ZK_MSG_SENDER_CONNECT_ERROR, 0, 0);
    }
}

// A thread copies host, port and protocol when it is made, so switching off and on is what brings
// changed values to the channels. An inactive sender is left off.
void TZkCamSender::Reconnect() {
    if (!Active()) return;
    SetActive(false);
    SetActive(true);
}

// Only signals the threads; the slots stay filled until SendThreadTerminate clears them. A caller
// that needs the threads gone must follow with WaitForSenderStream.
void TZkCamSender::StopStreams(uint16_t DataType) {
    TZkGuard lock(FTableLock);
    TKindChannel* ch = Channel(DataType);
    if (ch == nullptr) return;
    for (TZkSendStreamThread* t : ch->Slots)
        if (t != nullptr) t->StartAndFinish();
}

bool TZkCamSender::AnyThread(uint16_t DataType) const {
    TZkGuard lock(FTableLock);
    const TKindChannel* ch = Channel(DataType);
    return ch != nullptr && std::any_of(ch->Slots.begin(), ch->Slots.end(), [](auto* t) { return t != nullptr; });
}

// The lock is taken anew for each kind, so the result is not a snapshot of one moment. A false is
// lasting only while FActive is false, because HandOff then adds no thread.
bool TZkCamSender::AnyKindHasThread() const {
    for (uint16_t k : {ZkDataTypeVideo, ZkDataTypeAudio, ZkDataTypeUserData, ZkDataTypeCommand, ZkDataTypeFile})
        if (AnyThread(k)) return true;
    return false;
}

void TZkCamSender::WaitForSenderStream() {
    // The threads end by themselves once stopped; their end notices clear the slots on the
    // main thread, which keeps running them here.
    while (AnyKindHasThread()) ZkMWait(50);
    // An empty slot does not free the thread object, which FThreads still owns. This joins and
    // frees those that have finished; one still on its way out stays for a later call.
    ReapEndedThreads();
}

// Frees a thread only when no slot points to it and it has either finished or was never started. A
// slotted thread is kept even when finished, since GetSendStreamThreadByIndex can still return it.
void TZkCamSender::ReapEndedThreads() {
    TZkGuard lock(FTableLock);
    for (auto it = FThreads.begin(); it != FThreads.end();) {
        TZkSendStreamThread* t = it->get();
        bool inSlot = false;
        for (uint16_t k : {ZkDataTypeVideo, ZkDataTypeAudio, ZkDataTypeUserData, ZkDataTypeCommand, ZkDataTypeFile}) {
            const auto& slots = Channel(k)->Slots;
            inSlot = inSlot || std::find(slots.begin(), slots.end(), t) != slots.end();
        }
        // A thread that finished is past its last use of this component: join it.
        if (!inSlot && (t->Finished() || !t->Started())) {
            if (t->Started()) t->WaitFor();
            // erase gives the next valid iterator, so only the other branch advances.
            it = FThreads.erase(it);
        } else {
            ++it;
        }
    }
}

// Drops all threads without waiting, unlike StopStreams: each is detached, told to finish and
// removed from its slot at once. The objects stay in FThreads until a later reap or the destructor
// joins them. New threads can take the same indexes meanwhile.
void TZkCamSender::DestroyStream() {
    if (Destroying()) return;
    TZkGuard lock(FTableLock);
    for (uint16_t k : {ZkDataTypeVideo, ZkDataTypeAudio, ZkDataTypeCommand, ZkDataTypeFile, ZkDataTypeUserData}) {
        TKindChannel* ch = Channel(k);
        // The reference to the pointer is what lets the assignment below clear the slot itself.
        for (TZkSendStreamThread*& t : ch->Slots) {
            if (t == nullptr) continue;
            // Detached before it is told to finish, so that its ending no longer involves this
            // sender.
            t->DetachParent();
            t->StartAndFinish();
            t = nullptr;
        }
        ch->Slots.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// The send-thread table

TZkCamSender::TKindChannel* TZkCamSender::Channel(uint16_t DataType) {
    // The pointer leads to shared state: slots and part counters may be touched only under
    // FTableLock. An unknown kind gives null, which StopStreams, AnyThread and SendThreadTerminate
    // test for.
    switch (DataType) {
        case ZkDataTypeVideo: return &FVideo;
        case ZkDataTypeAudio: return &FAudio;
        case ZkDataTypeUserData: return &FUserData;
        case ZkDataTypeCommand: return &FCmdData;
        case ZkDataTypeFile: return &FFileData;
        default: return nullptr;
    }
}

// Reuses the switch above through a cast; the result is const again, so a const caller cannot
// change the channel.
const TZkCamSender::TKindChannel* TZkCamSender::Channel(uint16_t DataType) const {
    return const_cast<TZkCamSender*>(this)->Channel(DataType);
}

// The media index is the slot number. Asking for index 3 in an empty channel grows it to four null
// slots, also when Create is false; with Create only slot 3 is filled. The returned thread is not
// owned, and a caller must hold FTableLock for as long as it uses it, since a reap may free it
// once its slot is cleared.
TZkSendStreamThread* TZkCamSender::GetSendStreamThreadByIndex(uint16_t DataType, int32_t Index, bool Create) {
    if (Index < 0 || DataType > 16 || !KnownKind(DataType)) return nullptr;
    TZkGuard lock(FTableLock);
    TKindChannel* ch = Channel(DataType);
    if (ch->Slots.size() < static_cast<size_t>(Index) + 1) ch->Slots.resize(static_cast<size_t>(Index) + 1, nullptr);
    // Taken after the resize, which may move the slots. CreateThreadSendData must not resize Slots
    // either, or this reference would dangle when the new thread is assigned.
    TZkSendStreamThread*& slot = ch->Slots[static_cast<size_t>(Index)];
    if (Create && slot == nullptr) slot = CreateThreadSendData(DataType, Index);
    return slot;
}

// Builds a thread from a copy of the present settings but does not start it: HandOff queues the
// first record before calling StartThread. FThreads keeps ownership and the raw pointer goes to
// the caller's slot.
TZkSendStreamThread* TZkCamSender::CreateThreadSendData(uint16_t DataType, int32_t Index) {
    // Caller holds FTableLock.
    ReapEndedThreads();
    auto thread = std::make_unique<TZkSendStreamThread>();
    thread->Parent.store(this);
    thread->DataType = DataType;
    thread->ReceiverHost = ReceiverHost();
    thread->ReceiverPort = ReceiverPort();
    thread->Protocol = Protocol();
    thread->SendType = SendTypeForDataType(*FSendOptions, DataType);
    thread->MediaIndex = static_cast<uint16_t>(Index);
    TKindChannel* ch = Channel(DataType);
    // The part counter outlives the thread: SendThreadTerminate stores it here, and the next
    // thread of the same index goes on from it instead of starting at 0.
    if (ch->IndexPart.size() < static_cast<size_t>(Index) + 1) ch->IndexPart.resize(static_cast<size_t>(Index) + 1, 0);
    thread->IndexPart.store(ch->IndexPart[static_cast<size_t>(Index)]);
    // Takes the settings lock while the table lock is held, so no code may take the table lock
    // while it holds the settings lock. The result is not null here because the kind was checked
    // before.
    thread->SetBufferSize(UpdateSendParam(DataType, static_cast<uint16_t>(Index))->BufferSize.load());
    TZkSendStreamThread* raw = thread.get();
    // Until the caller puts it into a slot, the new thread is unslotted and not started, which is
    // just what ReapEndedThreads erases. No reap may come between this line and that assignment,
    // which is why the reap is done first.
    FThreads.push_back(std::move(thread));
    return raw;
}

// Serves two moments, told apart by IsReadyForNext: a ready signal only saves the part counter, a
// real end also frees the slot.
void TZkCamSender::SendThreadTerminate(TZkSendStreamThread* Thread) {
    // At a command thread's end (not at its ready signal), before the table lock: the
    // command lock comes first.
    if (Thread->DataType == ZkDataTypeCommand && !Thread->IsReadyForNext.load()) SendThreadEndCmdData(Thread);
    TZkGuard lock(FTableLock);
    TKindChannel* ch = Channel(Thread->DataType);
    if (ch == nullptr) return;
    const size_t i = Thread->MediaIndex;
    if (!ch->IndexPart.empty()) {
        if (ch->IndexPart.size() < i + 1) ch->IndexPart.resize(i + 1, 0);
        ch->IndexPart[i] = Thread->IndexPart.load();
    }
    // The slot is cleared only if it still holds this very thread. After DestroyStream a new
    // thread may have taken the index, and the late end of the old one must not remove it.
    if (!Thread->IsReadyForNext.load() && i < ch->Slots.size() && ch->Slots[i] == Thread) ch->Slots[i] = nullptr;
}

// Returns 2 when there is no stream to queue, else CopyStream's result, of which HandOff treats 1
// as a closed connection. Compression and the other send properties are set again for each record,
// so a changed option applies from the next record on.
int32_t TZkCamSender::SetPropertyThreadData(TZkSendStreamThread* Thread, uint16_t DataType, const TZkInfo& Info,
                                            TMemoryStream* Stream, const TGUID& Group, const TGUID& To,
                                            const TGUID& From, int64_t Time) {
    TZkCompressionType compression = zktcNone;
    switch (DataType) {
        case ZkDataTypeVideo: compression = FCompressionOptions->Video(); break;
        case ZkDataTypeAudio: compression = FCompressionOptions->Audio(); break;
        case ZkDataTypeUserData: compression = FCompressionOptions->UserData(); break;
        case ZkDataTypeFile: compression = FCompressionOptions->FileData(); break;
        default: compression = FCompressionOptions->Cmd(); break;
    }
    // Commands choose their compression per command.
    Thread->SetSendProperties(FTimeMSecBetweenSend, UseGUID(), compression, DataType != ZkDataTypeCommand);
    if (Stream == nullptr) return 2;
    return Thread->CopyStream(*Stream, Group, To, From, Info, Time);
}

void TZkCamSender::GetGuids(const std::string& To, const std::string& Group, TGUID& From, TGUID& GTo,
                            TGUID& GGroup) const {
    // The texts are copied under the lock and parsed after it is released, so a parse that raises
    // holds nothing up.
    std::string toText, groupText;
    {
        TZkGuard lock(FSettingsLock);
        From = FGUIDFromValue;
        toText = FGUIDToText;
        groupText = FGUIDGroupText;
    }
    // Both start zeroed and the chain below fills at most one. A call that names only a group
    // therefore ignores a set GUIDTo property: the arguments go before the properties, and To
    // before Group within each pair.
    GTo = TGUID{};
    GGroup = TGUID{};
    // The first text given wins; only one of To and Group is ever set.
    if (!To.empty()) GTo = StringToGUIDA(To);
    else if (!Group.empty()) GGroup = StringToGUIDA(Group);
    else if (!toText.empty()) GTo = StringToGUIDA(toText);
    else if (!groupText.empty()) GGroup = StringToGUIDA(groupText);
}

// The one way from a record to a send thread for video, audio and user data. True means that the
// record was queued, not that it has reached the receiver.
bool TZkCamSender::HandOff(uint16_t Kind, uint16_t Index, TZkInfo Info, TMemoryStream* Stream, const std::string& To,
                           const std::string& Group, int64_t Time) {
    const std::optional<TZkMediaType> type = ZkDataTypeToMediaType(Kind);
    if (!type || !SendMediaTypes().Contains(*type) || !Active()) return false;
    TGUID from, to, group;
    // Resolved before the table lock is taken, so that text parsing does not hold up other
    // channels and a text that cannot be parsed raises before any thread is made.
    GetGuids(To, Group, from, to, group);
    Info.MediaIndex = Index;
    if (FTCPConnectionType == zktcpReceiverToSender) {
        ZkLog(zkllDebug, zklcSender, "a record was dropped: polling connections are not available");
        return false;
    }

    // Held from the look-up to StartThread, so the thread cannot be reaped in between. The nested
    // calls take the same lock again, so it has to be re-entrant.
    TZkGuard lock(FTableLock);
    // Tested again under the lock: SetActive changes the flag under it too, so once that has
    // switched the sender off no thread can be created here.
    if (!Active()) return false;
    if (SendTypeForDataType(*FSendOptions, Kind) == zkmvstOnlyCurrentData &&
        GetSendStreamThreadByIndex(Kind, Index, false) != nullptr) {
        // The channel is busy with its one batch.
        ZkLog(zkllDebug, zklcSender, "a record was dropped: its only-current channel is busy");
        return false;
    }
    TZkSendStreamThread* thread = GetSendStreamThreadByIndex(Kind, Index, true);
    if (thread == nullptr) return false;
    const int32_t queued = SetPropertyThreadData(thread, Kind, Info, Stream, group, to, from, Time);
    // Started after the record is queued, so a new thread finds work at once.
    StartThread(thread);
    // A thread whose connection has closed took nothing: the data was not sent.
    if (queued == 1) ZkLog(zkllDebug, zklcSender, "a record was dropped: its connection has closed");
    // Only 1 counts as refused; the other results, such as the 2 for a missing stream, report
    // success.
    return queued != 1;
}

bool TZkCamSender::SendVideoStream(uint16_t VideoIndex, const TZkVideoInfo& VideoInfo, TMemoryStream& Stream,
                                   int64_t Time) {
    TZkInfo info;
    info.VideoInfo = VideoInfo;
    return HandOff(ZkDataTypeVideo, VideoIndex, info, &Stream, "", "", Time);
}

bool TZkCamSender::SendAudioStream(uint16_t AudioIndex, const TZkAudioInfo& AudioInfo, TMemoryStream& Stream,
                                   int64_t Time) {
    TZkInfo info;
    info.AudioInfo = AudioInfo;
    return HandOff(ZkDataTypeAudio, AudioIndex, info, &Stream, "", "", Time);
}

bool TZkCamSender::SendUserData(TMemoryStream& Data, const std::string& To, const std::string& Group, uint16_t Index) {
    // The caller may have just written the data and left the position at its end; sending begins
    // at the first byte.
    Data.SetPosition(0);
    // User data carries no media time, so 0 is passed.
    return HandOff(ZkDataTypeUserData, Index, TZkInfo{}, &Data, To, Group, 0);
}

// Polls until the thread of this index has nothing left to send, is gone, or has a closed socket;
// in the last two cases it returns though data may not have been sent. Looking up with Create
// false means that waiting never makes a thread.
void TZkCamSender::WaitSendUserData(uint16_t Index) {
    for (;;) {
        bool pending = false;
        {
            TZkGuard lock(FTableLock);
            // Looked up anew in each round, because the thread may end and be freed while the lock
            // is released for the wait.
            TZkSendStreamThread* t = GetSendStreamThreadByIndex(ZkDataTypeUserData, Index, false);
            pending = t != nullptr && t->HasPendingData() && !t->SocketClosed();
        }
        if (!pending) return;
        ZkMWait(50);
    }
}

// ---------------------------------------------------------------------------------------------
// Intakes

uint16_t TZkCamSender::FindVideoIndex(TObject* Source) const {
    // Only the index is wanted; the filter values are thrown away. The main source and a source
    // that no item names both give 0.
    uint16_t index = 0;
    std::string guid;
    int32_t wanted = 0;
    VideoFilterOf(Source, index, guid, wanted);
    return index;
}

uint16_t TZkCamSender::FindAudioIndex(TObject* Source) const {
    uint16_t index = 0;
    std::string guid;
    int32_t wanted = 0;
    AudioFilterOf(Source, index, guid, wanted);
    return index;
}

// Runs on the source's thread. A frame passes only if both the GUID filter and the source index
// match; it is then scaled if asked for, coded and handed off under the media index of the place
// that names the source.
void TZkCamSender::SenderGetImage(TObject* Sender, TZkImageWrapper* Image, const TGUID& SourceGUID,
                                  uint16_t VideoIndex) {
    if (Designing() || !Active() || Image == nullptr || !SendMediaTypes().Contains(zkmtVideo)) return;
    try {
        uint16_t index = 0;
        std::string filter;
        int32_t wanted = 0;
        VideoFilterOf(Sender, index, filter, wanted);
        // Compared as text, so a filter matches only when it is written exactly as GUIDToStringA
        // writes the GUID. An empty filter lets every source GUID through.
        if (!filter.empty() && filter != GUIDToStringA(SourceGUID)) return;
        // The index the source delivers under is separate from the one sent: an item in first
        // place with source index 2 takes only frames delivered as 2 and sends them as media index
        // 1.
        if (wanted != VideoIndex) return;
        // The frame lock is taken before the downscaling: it also guards the scratch frames.
        TCriticalSectionGuard guard(FCSSendImage);
        // The frame to code: the delivered one, or a scaled copy of it.
        TZkImageWrapper& image = VideoResolution() != zkDefault ? convertJpeg(*Image, SourceGUID, index) : *Image;
        // Read under the frame lock, which SetEncoding also takes, so the coding cannot change in
        // the middle of a frame.
        switch (Encoding()) {
            case zketJPEG: SendVideoJPEG(image, index); break;
            case zketHWL: SendVideoHWL(*image.GetBitmap(), index); break;
            case zketBMP: SendVideoBMP(*image.GetBitmap(), index); break;
            case zketPNG: SendVideoPNG(image, index); break;
            case zketMixFormat: SendVideoMixFormat(image, index); break;
            default: {
                // The changed-area codings: one encoder state per (own GUID, media index).
                TGUID own;
                {
                    TZkGuard lock(FSettingsLock);
                    own = FGUIDFromValue;
                }
                SendImageEx(*image.GetBitmap(), nullptr, own, index);
                break;
            }
        }
    } catch (...) {
        // A failing coder or hook never reaches the source's thread.
        ZkLogCurrentException(zkllWarning, zklcSender, "coding or handing off a frame raised; it is dropped");
    }
}

// The hook may rewrite Coded and the size. The size is cut to what the stream holds: 5000 reported
// for 3000 bytes copies 3000. Zero or less adds nothing, which leaves the record without image
// data.
void TZkCamSender::DoCallEncodeVideo(TMemoryStream& Coded, TMemoryStream& Output, uint8_t ImageType, uint16_t Index) {
    int32_t size = static_cast<int32_t>(std::min<int64_t>(Coded.Size(), INT32_MAX));
    OnEncodeVideo(this, &Coded, size, Index, ImageType);
    size = static_cast<int32_t>(std::min<int64_t>(size, Coded.Size()));
    if (size > 0) {
        Coded.SetPosition(0);
        // Output already holds the start of the record, so the image data must be appended after
        // it.
        Output.Seek(0, soEnd);
        Output.CopyFrom(Coded, size);
    }
}

// Wraps coded bytes in a frame record. The start position returned by ZkBeginFrameRecord has to
// reach ZkEndFrameRecord, which completes the record once its data is in place. Empty Coded does
// not stop the send: the record goes out without image data.
bool TZkCamSender::SendFrameRecord(const TZkFrameCoding& Coding, TMemoryStream& Coded, uint16_t Index,
                                   int64_t StartTime, int64_t DiffTime) {
    TMemoryStream s;
    const int64_t start = ZkBeginFrameRecord(s, Coding, StartTime, DiffTime);
    if (OnEncodeVideo) {
        DoCallEncodeVideo(Coded, s, Coding.ImageType, Index);
    } else if (Coded.Size() > 0) {
        Coded.SetPosition(0);
        s.CopyFrom(Coded, Coded.Size());
    }
    ZkEndFrameRecord(s, start, Coding);
    s.SetPosition(0);
    return SendVideoStream(Index, TZkVideoInfo{Coding.Encoding}, s, StartTime);
}

// One coder per media index, made on first use and kept for later frames. SenderGetImage gets here
// under the frame lock, which guards the map and the coder while it works.
TPngImage& TZkCamSender::PngOf(uint16_t Index) {
    std::unique_ptr<TPngImage>& png = FPngCoders[Index];
    if (!png) png = std::make_unique<TPngImage>();
    return *png;
}

// As with PngOf, each index keeps its own coder, so frames of different sources never share one.
TWavelet& TZkCamSender::HwlOf(uint16_t Index) {
    std::unique_ptr<TWavelet>& hwl = FHwlCoders[Index];
    if (!hwl) hwl = std::make_unique<TWavelet>();
    return *hwl;
}

namespace {
// Codes the frame in the given image type into Out; a coder that raises leaves what it wrote,
// and the record around it is still framed with the bytes actually written.
void CodeFrame(TMemoryStream& Out, TZkImageWrapper* Image, TZkMBitmap& Frame, uint8_t ImageType, int32_t Quality,
               TPngImage* Png, TWavelet* Hwl = nullptr) {
    try {
        // Which pointer must be set depends on the type: JPEG needs Image, PNG needs Png and HWL
        // needs Hwl. The rest may be null, as SendVideoBMP passes them.
        switch (ImageType) {
            case ZK_IMAGE_JPEG: Image->SaveToStream(Out, nullptr, Quality); break;
            case ZK_IMAGE_BMP: Frame.SaveToStream(Out); break;
            case ZK_IMAGE_PNG:
                Png->Assign(Frame.GetBitmap());
                Png->SetCompressionLevel(ZkPngCompressionLevel(Quality));
                Png->SaveToStream(Out);
                break;
            case ZK_IMAGE_HWL:
                // A frame that cannot be coded is logged, not raised, so the caller still goes on
                // to send the record around whatever Out holds.
                if (!ZkEncodeHwlImage(Out, Frame, Quality, *Hwl))
                    ZkLog(zkllWarning, zklcSender,
                          "a frame of " + std::to_string(Frame.Width()) + " x " + std::to_string(Frame.Height()) +
                              " cannot be coded as HWL");
                break;
            default: break;
        }
    } catch (const std::exception&) {
        ZkLogCurrentException(zkllWarning, zklcSender, "coding a frame failed");
    }
}
}  // namespace

bool TZkCamSender::SendVideoJPEG(TZkImageWrapper& Image, uint16_t Index) {
    // Both times are taken before coding, so the stamp tells when the frame came in and does not
    // include the time the coder needs. The other SendVideo methods keep the same order.
    const int64_t t1 = GetTickCountSinceStart();
    const int64_t t2 = GetDiffTickCountVideo();
    TMemoryStream coded;
    CodeFrame(coded, &Image, *Image.GetBitmap(), ZK_IMAGE_JPEG, CompressionQuality(), nullptr);
    return SendFrameRecord(*ZkFrameCodingOfType(ZK_IMAGE_JPEG), coded, Index, t1, t2);
}

bool TZkCamSender::SendVideoBMP(TZkMBitmap& Frame, uint16_t Index) {
    const int64_t t1 = GetTickCountSinceStart();
    const int64_t t2 = GetDiffTickCountVideo();
    TMemoryStream coded;
    CodeFrame(coded, nullptr, Frame, ZK_IMAGE_BMP, CompressionQuality(), nullptr);
    return SendFrameRecord(*ZkFrameCodingOfType(ZK_IMAGE_BMP), coded, Index, t1, t2);
}

bool TZkCamSender::SendVideoPNG(TZkImageWrapper& Image, uint16_t Index) {
    const int64_t t1 = GetTickCountSinceStart();
    const int64_t t2 = GetDiffTickCountVideo();
    TMemoryStream coded;
    CodeFrame(coded, &Image, *Image.GetBitmap(), ZK_IMAGE_PNG, CompressionQuality(), &PngOf(Index));
    return SendFrameRecord(*ZkFrameCodingOfType(ZK_IMAGE_PNG), coded, Index, t1, t2);
}

bool TZkCamSender::SendVideoHWL(TZkMBitmap& Frame, uint16_t Index) {
    const int64_t t1 = GetTickCountSinceStart();
    const int64_t t2 = GetDiffTickCountVideo();
    TMemoryStream coded;
    // The coder of this index is passed on from frame to frame; Image is null because HWL is coded
    // from the bitmap.
    CodeFrame(coded, nullptr, Frame, ZK_IMAGE_HWL, CompressionQuality(), nullptr, &HwlOf(Index));
    return SendFrameRecord(*ZkFrameCodingOfType(ZK_IMAGE_HWL), coded, Index, t1, t2);
}

bool TZkCamSender::SendVideoMixFormat(TZkImageWrapper& Image, uint16_t Index) {
    const int64_t t1 = GetTickCountSinceStart();
    const int64_t t2 = GetDiffTickCountVideo();
    TZkMBitmap& frame = *Image.GetBitmap();
    // The raw frame size is the bar (BMP); JPEG and PNG win only when strictly smaller. The
    // winner's coded bytes are sent as they are, so no frame is coded twice.
    const int64_t raw = int64_t{frame.BytesPerLine()} * frame.Height();
    TMemoryStream jpeg, png;
    CodeFrame(jpeg, &Image, frame, ZK_IMAGE_JPEG, CompressionQuality(), nullptr);
    CodeFrame(png, &Image, frame, ZK_IMAGE_PNG, CompressionQuality(), &PngOf(Index));
    // BMP is the starting winner. With a raw size of 1920 x 480 = 921600, a JPEG of 60000 takes
    // the lead and a PNG of 50000 beats it; a PNG of exactly 60000 would leave JPEG the winner. An
    // empty stream, as left by a failed coder, is passed over and so cannot win with size 0.
    uint8_t best = ZK_IMAGE_BMP;
    int64_t size = raw;
    if (jpeg.Size() > 0 && size > jpeg.Size()) {
        size = jpeg.Size();
        best = ZK_IMAGE_JPEG;
    }
    if (png.Size() > 0 && size > png.Size()) best = ZK_IMAGE_PNG;
    const TZkFrameCoding& coding = *ZkFrameCodingOfType(best);
    if (best == ZK_IMAGE_JPEG) return SendFrameRecord(coding, jpeg, Index, t1, t2);
    if (best == ZK_IMAGE_PNG) return SendFrameRecord(coding, png, Index, t1, t2);
    // BMP is coded only here, when neither of the others was smaller; until then its size is just
    // computed.
    TMemoryStream bmp;
    CodeFrame(bmp, nullptr, frame, ZK_IMAGE_BMP, CompressionQuality(), nullptr);
    return SendFrameRecord(coding, bmp, Index, t1, t2);
}

// Null means that the frame is to be used as it is. Otherwise the result belongs to FScaleFrames
// and is overwritten by the next frame of the same source GUID and index, so it must be used
// before the frame lock is released.
TZkImageWrapper* TZkCamSender::ScaledCopy(TZkMBitmap& Frame, const TGUID& SourceGUID, uint16_t Index) {
    int32_t nw = 0, nh = 0;
    if (!ScaledSize(Frame, nw, nh)) return nullptr;
    // Scaled into a copy: the delivered frame stays the caller's, as it was delivered.
    std::unique_ptr<TZkImageWrapper>& scratch = FScaleFrames[{GUIDToStringA(SourceGUID), Index}];
    if (!scratch) scratch = std::make_unique<TZkImageWrapper>();
    TZkMBitmap& scaled = *scratch->GetBitmap();
    scaled.SetSize(nw, nh);
    scaled.StretchDraw(Rect(0, 0, nw, nh), Frame);
    scaled.SetModifiedData(true);
    return scratch.get();
}

// Gives either the scratch copy or the image passed in, never a new object, so the caller has
// nothing to free.
TZkImageWrapper& TZkCamSender::convertJpeg(TZkImageWrapper& Image, const TGUID& SourceGUID, uint16_t Index) {
    TZkImageWrapper* scaled = ScaledCopy(*Image.GetBitmap(), SourceGUID, Index);
    return scaled != nullptr ? *scaled : Image;
}

TZkMBitmap& TZkCamSender::convertBMP(TZkMBitmap& Frame, const TGUID& SourceGUID, uint16_t Index) {
    TZkImageWrapper* scaled = ScaledCopy(Frame, SourceGUID, Index);
    return scaled != nullptr ? *scaled->GetBitmap() : Frame;
}

bool TZkCamSender::ScaledSize(const TZkMBitmap& Frame, int32_t& NW, int32_t& NH) const {
    // Only a sender with a main video source scales, also for the frames of extra sources.
    if (!FHasVideoSource.load()) return false;
    // Read once, so that the tests and the box below all use the same limit even if the property
    // changes meanwhile.
    const TZkVideoResolution limit = VideoResolution();
    const int32_t w = Frame.Width(), h = Frame.Height();
    if (limit == zkDefault || w <= 0 || h <= 0) return false;
    // A frame whose own size class is below the box is left as it is.
    if (TZkVideoSource::GetOptimalVideoResolution(w, h) < limit) return false;
    int32_t boxW = 0, boxH = 0;
    GetSizeFromResolution(limit, boxW, boxH);
    if (boxW <= 0 || boxH <= 0) return false;
    // The side that overflows the box more decides; the other follows the aspect ratio. The
    // products stay far inside 32 bits for any frame a source can deliver, yet are taken in
    // 64 bits so that no size can overflow.
    if (static_cast<double>(w) / boxW > static_cast<double>(h) / boxH) {
        // With a box of 640 x 480, a 1920 x 1080 frame has ratios 3.0 and 2.25, so the width
        // decides: 640 wide and 1080 * 640 / 1920 = 360 high. A 1000 x 1000 frame has 1.56 and
        // 2.08, so the height decides and gives 480 x 480.
        NW = boxW;
        NH = static_cast<int32_t>(int64_t{h} * boxW / w);
    } else {
        NW = static_cast<int32_t>(int64_t{w} * boxH / h);
        NH = boxH;
    }
    // False when scaling would change nothing, and also when division cuts a side to 0: 2000 x 1
    // in a 640 wide box gives a height of 0, so such a frame is sent unscaled.
    return !(NW == w && NH == h) && NW > 0 && NH > 0;
}

// The audio counterpart of SenderGetImage, without the frame lock, so blocks of different sources
// may be handled at the same time. The source's size and duration are ignored; SendAudioTrack
// works them out from the stream.
void TZkCamSender::SenderGetAudio(TObject* Sender, TMemoryStream* Stream, int32_t /*DataSize*/, const TGUID& SourceGUID,
                                  uint16_t AudioIndex, int64_t StartTime, uint32_t /*Duration*/, int32_t SamplesPerSec,
                                  TZkBitsPerSample BitsPerSample, int32_t Channels) {
    if (Designing() || !Active() || Stream == nullptr || !SendMediaTypes().Contains(zkmtAudio)) return;
    try {
        uint16_t index = 0;
        std::string filter;
        int32_t wanted = 0;
        AudioFilterOf(Sender, index, filter, wanted);
        if (!filter.empty() && filter != GUIDToStringA(SourceGUID)) return;
        if (wanted != AudioIndex) return;
        SendAudioTrack(index, StartTime, TZkAudioInfo{SamplesPerSec, BitsPerSample, Channels}, *Stream);
    } catch (...) {
        // Never raise into the source's delivery thread.
        ZkLogCurrentException(zkllWarning, zklcSender, "handing off a sound block raised; it is dropped");
    }
}

// Record layout: 3-byte marker, 4-byte size, 8-byte start time, 4-byte duration, the sound data,
// the size again, 3-byte marker. That is 26 bytes around the data, so 1000 bytes of sound make a
// record of 1026.
bool TZkCamSender::SendAudioTrack(uint16_t Index, int64_t StartTime, const TZkAudioInfo& AInfo, TMemoryStream& Stream) {
    if (!SendMediaTypes().Contains(zkmtAudio) || !Active()) return false;
    // A copy, because the hook may change the format; what it leaves here is the format sent along
    // with the record.
    TZkAudioInfo info = AInfo;
    int32_t size = static_cast<int32_t>(Stream.Size());
    // Computed from the size and format before the hook runs. A hook that changes the length of
    // the sound has to set the duration itself.
    uint32_t duration = static_cast<uint32_t>(
        GetTrackMSec(size, info.SamplesPerSec, info.BitsPerSample, info.Channels));
    int64_t start = StartTime;
    if (OnEncodeAudio)
        OnEncodeAudio(this, &Stream, size, Index, start, duration, info.SamplesPerSec, info.BitsPerSample,
                      info.Channels);
    // Keeps the hook's size within the stream: -1 becomes 0, and 9000 for a stream of 8000 becomes
    // 8000. Both size fields use this value, so they agree with the bytes copied.
    const auto s = static_cast<uint32_t>(std::clamp<int64_t>(size, 0, Stream.Size()));
    TMemoryStream record;
    WriteMarker3(record, SOI_AUDIO);
    WriteLE<uint32_t>(record, s);
    WriteLE<int64_t>(record, start);
    WriteLE<uint32_t>(record, duration);
    if (s > 0) {
        Stream.SetPosition(0);
        record.CopyFrom(Stream, s);
    }
    WriteLE<uint32_t>(record, s);
    WriteMarker3(record, EOI_AUDIO);
    record.SetPosition(0);
    return SendAudioStream(Index, info, record, start);
}

// ---------------------------------------------------------------------------------------------
// Time base

int64_t TZkCamSender::StartTickLocked() {
    // The caller holds FTimeLock. The first use after a reset also seeds the last video tick, so
    // that the first frame interval is measured from the session start and not from an old
    // session.
    if (FStartTickCount == 0) {
        FStartTickCount = ZkMGetTickCount();
        FLastTickCountVideo = FStartTickCount;
    }
    return FStartTickCount;
}

int64_t TZkCamSender::GetStartTickCount() {
    TZkGuard lock(FTimeLock);
    return StartTickLocked();
}

int64_t TZkCamSender::GetTickCountSinceStart() {
    TZkGuard lock(FTimeLock);
    const int64_t start = StartTickLocked();
    const int64_t now = ZkMGetTickCount();
    // If the clock has gone back, the time base restarts: with a start of 5000 and a present tick
    // of 4000 the base becomes 4000 and the result 0, never a negative time.
    if (now - start < 0) {
        FStartTickCount = now;
        FLastTickCountVideo = now;
    }
    return now - FStartTickCount;
}

// Time since the previous call, shared by all video indexes, so with several sources it is the gap
// to the last frame of any of them. A gap of 2000 is returned as it is, 2001 as 0; the last tick
// moves on in both cases.
int64_t TZkCamSender::GetDiffTickCountVideo() {
    TZkGuard lock(FTimeLock);
    StartTickLocked();
    const int64_t now = ZkMGetTickCount();
    const int64_t d = now - FLastTickCountVideo;
    FLastTickCountVideo = now;
    return d > kMaxVideoInterval ? 0 : d;
}

double TZkCamSender::GetFPS() {
    TZkGuard lock(FFPSLock);
    // A count of 0 brings the rate up to date without adding a frame. AddSentFrames uses the same
    // state, hence the shared lock.
    return ZkRecalcFPS(0, _FPS);
}

void TZkCamSender::AddSentFrames(int32_t Count) {
    TZkGuard lock(FFPSLock);
    ZkRecalcFPS(Count, _FPS);
}

// ---------------------------------------------------------------------------------------------
// Flow control

TZkSendParam* TZkCamSender::Param(uint16_t DataType) {
    // Gives the published values of a kind, which are atomics set by UpdateSendParam. The settings
    // behind them are in Flow; both switches must know the same kinds.
    switch (DataType) {
        case ZkDataTypeVideo: return &VideoSendParam;
        case ZkDataTypeAudio: return &AudioSendParam;
        case ZkDataTypeUserData: return &UserSendParam;
        case ZkDataTypeCommand: return &CmdSendParam;
        case ZkDataTypeFile: return &FileSendParam;
        default: return nullptr;
    }
}

TZkCamSender::TFlow* TZkCamSender::Flow(uint16_t DataType) {
    // The flow may be read or written only under FSettingsLock; the switch itself only picks an
    // address.
    switch (DataType) {
        case ZkDataTypeVideo: return &FVideoFlow;
        case ZkDataTypeAudio: return &FAudioFlow;
        case ZkDataTypeUserData: return &FUserFlow;
        case ZkDataTypeCommand: return &FCmdFlow;
        case ZkDataTypeFile: return &FFileFlow;
        default: return nullptr;
    }
}

// Copies the flow into the published parameters and returns them, or null for an unknown kind. The
// index is not used: all media indexes of a kind share one pace and packet size.
TZkSendParam* TZkCamSender::UpdateSendParam(uint16_t DataType, uint16_t /*Index*/) {
    TZkSendParam* p = Param(DataType);
    if (p == nullptr) return nullptr;
    TZkGuard lock(FSettingsLock);
    const TFlow* f = Flow(DataType);
    p->Interval.store(f->Sleep);
    p->BufferSize.store(f->Packet);
    return p;
}

// Slows a whole kind down by its table row: audio gets a pause of 200 and packets of 8192. False,
// with nothing changed, when the kind has no row.
bool TZkCamSender::SpeedDown(uint16_t DataType, uint16_t Index) {
    for (const TSpeedRow& row : kSpeedDown) {
        if (row.Kind != DataType) continue;
        {
            TZkGuard lock(FSettingsLock);
            *Flow(DataType) = TFlow{zkmsSpeedDown, row.DownSleep, row.DownPacket};
        }
        // Called after the lock is released, since it takes the settings lock itself; without it
        // the new flow would not be published.
        UpdateSendParam(DataType, Index);
        return true;
    }
    return false;
}

// Back to no pause and the current buffer size, whatever slow-down was in force.
bool TZkCamSender::SpeedUp(uint16_t DataType, uint16_t Index) {
    if (Flow(DataType) == nullptr) return false;
    {
        TZkGuard lock(FSettingsLock);
        *Flow(DataType) = TFlow{zkmsSpeedUp, 0, BufferSize()};
    }
    UpdateSendParam(DataType, Index);
    return true;
}

// Index 0 stands for the whole kind here, because the parameters are not kept per index.
void TZkCamSender::RestoreSpeed() {
    for (uint16_t k : {ZkDataTypeVideo, ZkDataTypeAudio, ZkDataTypeUserData, ZkDataTypeCommand, ZkDataTypeFile})
        SpeedUp(k, 0);
}

// ---------------------------------------------------------------------------------------------
// Dump and debug

void TZkCamSender::SetUseDumpMemory(bool Value) {
    if (Value == FUseDumpMemory.load()) return;
    TZkGuard lock(FDumpLock);
    // Switching on starts with an empty stream, and switching off discards what was collected, so
    // a dump has to be saved or copied before that.
    DumpMemory = Value ? std::make_unique<TMemoryStream>() : nullptr;
    FUseDumpMemory.store(Value);
}

void TZkCamSender::AppendDump(TMemoryStream& Bytes) {
    TZkGuard lock(FDumpLock);
    // The stream is tested under the lock, since the dump may be switched off while a sending
    // thread is on its way here.
    if (!DumpMemory || Bytes.Size() == 0) return;
    DumpMemory->Seek(0, soEnd);
    DumpMemory->WriteBuffer(Bytes.Memory(), Bytes.Size());
}

// Returns a copy made under the lock, so the caller can read it while threads go on appending.
// Empty when no dump is kept.
std::vector<uint8_t> TZkCamSender::DumpBytes() {
    TZkGuard lock(FDumpLock);
    if (!DumpMemory) return {};
    return std::vector<uint8_t>(DumpMemory->Memory(), DumpMemory->Memory() + DumpMemory->Size());
}

void TZkCamSender::SaveDump(const std::string& FileName) {
    TZkGuard lock(FDumpLock);
    // With no dump kept, no file is written.
    if (DumpMemory) DumpMemory->SaveToFile(FileName);
}

void TZkCamSender::ClearDump() {
    TZkGuard lock(FDumpLock);
    if (DumpMemory) DumpMemory->Clear();
}

bool TZkCamSender::WantsPostDebug() const { return FUsePostDebug.load() || static_cast<bool>(F_DebugDataSend); }

void TZkCamSender::SetDebugDataSend(const TZkDataReadDebugEvent& Event) { TCustomZkSender::SetDebugDataSend(Event); }

// ---------------------------------------------------------------------------------------------
// Properties

void TZkCamSender::SetVideoSource(TZkVideoSource* Value) {
    if (Value != FVideoSource) {
        // The new pointer is stored first because VideoUses counts the places that name a source
        // now: the old source is released only at 0 uses and the new one registered only at
        // exactly 1. The table is rebuilt before registering, so the first delivery already finds
        // its index.
        TZkVideoSource* old = FVideoSource;
        FVideoSource = Value;
        FHasVideoSource.store(Value != nullptr);
        RebuildSourceTable();
        ReleaseVideoSource(old);
        RetainVideoSource(Value);
    }
    // Also done when the same source is set again, so assigning it is a way to ask for a full
    // frame.
    NeedSendFullFrame();
}

void TZkCamSender::SetAudioSource(TZkAudioSource* Value) {
    if (Value == FAudioSource) return;
    // Same order as for video: store, rebuild the table, then release and retain by the new
    // counts.
    TZkAudioSource* old = FAudioSource;
    FAudioSource = Value;
    RebuildSourceTable();
    ReleaseAudioSource(old);
    RetainAudioSource(Value);
}

// ---------------------------------------------------------------------------------------------
// Extra media sources

void TZkCamSender::SetExtraMediaSources(const TZkMediaSourceCollection* Value) {
    // Copies the items into the sender's own collection; the collection passed in stays the
    // caller's.
    if (Value != nullptr) FExtraMediaSources->Assign(Value);
}

// Builds a flat copy of the collection without the lock and swaps it in under it. The intakes read
// only this copy, never the items, so each change of an item or main source has to be followed by
// a rebuild.
void TZkCamSender::RebuildSourceTable() {
    std::vector<TSourceEntry> table;
    for (int i = 0; i < FExtraMediaSources->Count(); ++i) {
        const TZkMediaSourceItem* item = FExtraMediaSources->Items(i);
        // A leaving item takes no place, so later ones move up: when the first of three items
        // leaves, the second goes from media index 2 to 1. An item without any source still gets
        // an entry and keeps its place.
        if (item->FLeaving) continue;
        table.push_back(TSourceEntry{item->VideoSource(), item->AudioSource(), item->SourceGUID(),
                                     item->SourceVideoIndex(), item->SourceAudioIndex()});
    }
    TZkGuard lock(FSourcesLock);
    FMainVideo = FVideoSource;
    FMainAudio = FAudioSource;
    FSourceTable = std::move(table);
}

// The item must already hold its new sources, since the table and the use counts are taken from
// the items. A null pointer is passed over, so a change of only one side can leave the other pair
// null.
void TZkCamSender::ExtraSourceChanged(TZkVideoSource* OldVideo, TZkVideoSource* NewVideo, TZkAudioSource* OldAudio,
                                      TZkAudioSource* NewAudio) {
    RebuildSourceTable();
    ReleaseVideoSource(OldVideo);
    RetainVideoSource(NewVideo);
    ReleaseAudioSource(OldAudio);
    RetainAudioSource(NewAudio);
}

// Adds 1 for the main source and for each item that names it. FLeaving is not looked at here, so
// an item counts until its pointer is cleared.
int32_t TZkCamSender::VideoUses(const TObject* Source) const {
    int32_t n = FVideoSource == Source ? 1 : 0;
    for (int i = 0; i < FExtraMediaSources->Count(); ++i) n += FExtraMediaSources->Items(i)->VideoSource() == Source;
    return n;
}

int32_t TZkCamSender::AudioUses(const TObject* Source) const {
    int32_t n = FAudioSource == Source ? 1 : 0;
    for (int i = 0; i < FExtraMediaSources->Count(); ++i) n += FExtraMediaSources->Items(i)->AudioSource() == Source;
    return n;
}

void TZkCamSender::RetainVideoSource(TZkVideoSource* Source) {
    // Registered on the first place that names the source: it delivers each frame once.
    if (Source == nullptr || VideoUses(Source) != 1) return;
    Source->RegisterCamSender(this);
    // Asks for the removal notice that lets Notification drop the pointer when the source is freed
    // first.
    Source->FreeNotification(this);
}

void TZkCamSender::ReleaseVideoSource(TZkVideoSource* Source) {
    if (Source == nullptr || VideoUses(Source) != 0) return;
    // A camera waits here for a delivery in progress, and that delivery takes the sender's locks.
    // No lock that an intake needs may be held at this call; RebuildSourceTable has let go of its
    // own by then.
    Source->UnRegisterCamSender(this);
    Source->RemoveFreeNotification(this);
}

// Audio uses are counted apart from video uses, so each list decides on its own when to register.
void TZkCamSender::RetainAudioSource(TZkAudioSource* Source) {
    if (Source == nullptr || AudioUses(Source) != 1) return;
    Source->RegisterCamSender(this);
    Source->FreeNotification(this);
}

void TZkCamSender::ReleaseAudioSource(TZkAudioSource* Source) {
    if (Source == nullptr || AudioUses(Source) != 0) return;
    Source->UnRegisterCamSender(this);
    Source->RemoveFreeNotification(this);
}

// True when an item names the source; the outputs are left untouched otherwise. If several items
// name it, the first one decides index and filters, and the others get no data from it.
bool TZkCamSender::ExtraFilterOf(const TObject* Source, bool Video, uint16_t& Index, std::string& GUID,
                                 int32_t& SourceIndex) const {
    TZkGuard lock(FSourcesLock);
    // The main source keeps index 0 also when an item names it.
    if (Source == nullptr || Source == (Video ? FMainVideo : FMainAudio)) return false;
    for (size_t i = 0; i < FSourceTable.size(); ++i) {
        const TSourceEntry& e = FSourceTable[i];
        if ((Video ? e.Video : e.Audio) != Source) continue;
        // Index 0 belongs to the main source, so table position 0 gives 1. Positions beyond the
        // range of the type all end at 65535 instead of wrapping round to 0.
        Index = uint16_t(std::min<size_t>(i + 1, UINT16_MAX));
        GUID = e.SourceGUID;
        SourceIndex = Video ? e.SourceVideoIndex : e.SourceAudioIndex;
        return true;
    }
    return false;
}

void TZkCamSender::VideoFilterOf(const TObject* Source, uint16_t& Index, std::string& GUID,
                                 int32_t& SourceIndex) const {
    // The fallback to the sender's own filters serves the main source and also a source that is
    // not in the table.
    if (ExtraFilterOf(Source, true, Index, GUID, SourceIndex)) return;
    Index = 0;
    GUID = SourceGUID();
    SourceIndex = SourceVideoIndex();
}

void TZkCamSender::AudioFilterOf(const TObject* Source, uint16_t& Index, std::string& GUID,
                                 int32_t& SourceIndex) const {
    if (ExtraFilterOf(Source, false, Index, GUID, SourceIndex)) return;
    Index = 0;
    GUID = SourceGUID();
    SourceIndex = SourceAudioIndex();
}

void TZkCamSender::Notification(TComponent* AComponent, TOperation Operation) {
    TCustomZkSender::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    // The pointers are just cleared, without ReleaseVideoSource: the source is being destroyed and
    // must not be called any more.
    if (AComponent == FVideoSource) {
        FVideoSource = nullptr;
        FHasVideoSource.store(false);
    }
    if (AComponent == FAudioSource) FAudioSource = nullptr;
    // A source being freed leaves every item that names it (its registry goes with it).
    for (int i = 0; i < FExtraMediaSources->Count(); ++i) {
        TZkMediaSourceItem* item = FExtraMediaSources->Items(i);
        // Written directly and not through the setter, which would try to unregister from the
        // dying source.
        if (item->FVideoSource == AComponent) item->FVideoSource = nullptr;
        if (item->FAudioSource == AComponent) item->FAudioSource = nullptr;
    }
    // One rebuild after all pointers are cleared, so that no intake can match the freed address,
    // even if a new source is later created there.
    RebuildSourceTable();
}

std::string TZkCamSender::ReceiverHost() const {
    TZkGuard lock(FSettingsLock);
    // Returned as a copy made under the lock, because another thread may set the text while the
    // caller uses it.
    return FReceiverHost;
}

// CreateThreadSendData copies the host into each new thread; this setter neither touches existing
// threads nor reconnects.
void TZkCamSender::SetReceiverHost(const std::string& Value) {
    TZkGuard lock(FSettingsLock);
    FReceiverHost = Value;
}

void TZkCamSender::SetSenderPort(uint16_t Value) {
    if (Value == FSenderPort) return;
    FSenderPort = Value;
    // Only the connection type in which receivers connect to the sender uses this port, so
    // otherwise running streams are left alone.
    if (FTCPConnectionType == zktcpReceiverToSender) Reconnect();
}

void TZkCamSender::SetProtocol(TZkProtocol Value) {
    // Stored before the size test, because SetBufferSize reads the protocol to decide on the
    // limit. Going back from UDP does not bring the former larger size back.
    FProtocol.store(Value);
    if (Value == zkpUDP && FBufferSize.load() > kMaxUdpPacket) SetBufferSize(kMaxUdpPacket);
}

void TZkCamSender::SetTCPConnectionType(TZkTCPConnectionType Value) {
    if (Value == FTCPConnectionType) return;
    FTCPConnectionType = Value;
    NeedSendFullFrame();
    Reconnect();
}

void TZkCamSender::SetBufferSize(uint32_t Value) {
    // With UDP a wish for 131072 becomes 65507; with another protocol it is kept as given.
    if (Protocol() == zkpUDP) Value = std::min(Value, kMaxUdpPacket);
    FBufferSize.store(Value);
    {
        TZkGuard lock(FTableLock);
        // Video and audio threads get the new size while running. The other kinds are not updated
        // here and take theirs from the send parameters.
        for (TKindChannel* ch : {&FVideo, &FAudio})
            for (TZkSendStreamThread* t : ch->Slots)
                if (t != nullptr) t->SetBufferSize(Value);
    }
    // Copies the size just stored into all flows, so it must come after the store. It also ends
    // any slow-down in force.
    RestoreSpeed();
}

void TZkCamSender::SetConnectionProperties(const TZkConnectionProperties* Value) {
    if (Value != nullptr) FConnectionProperties->Assign(Value);
    NeedSendFullFrame();
}

void TZkCamSender::SetCompressionOptions(const TZkCompressionOptions* Value) {
    if (Value == nullptr) return;
    // Copied value by value through the setters, so the sender's own options object stays in place
    // and keeps its owner.
    FCompressionOptions->SetVideo(Value->Video());
    FCompressionOptions->SetAudio(Value->Audio());
    FCompressionOptions->SetUserData(Value->UserData());
    FCompressionOptions->SetCmd(Value->Cmd());
    FCompressionOptions->SetFileData(Value->FileData());
    NeedSendFullFrame();
}

void TZkCamSender::SetSendOptions(const TZkSendOptions* Value) {
    if (Value == nullptr) return;
    // An existing thread keeps the send type it was made with, while HandOff reads the option anew
    // for each record when it tests for only-current data.
    FSendOptions->SetVideo(Value->Video());
    FSendOptions->SetAudio(Value->Audio());
    FSendOptions->SetUserData(Value->UserData());
    FSendOptions->SetCmd(Value->Cmd());
    FSendOptions->SetFileData(Value->FileData());
    NeedSendFullFrame();
}

void TZkCamSender::SetProxyProperty(const TZkProxyProperty* Value) {
    if (Value != nullptr) FProxyProperty->Assign(Value);
}

void TZkCamSender::SetEncoding(TZkEncodingType Value) {
    if (Value == FEncoding.load()) return;
    // Waits for a frame being coded, so the full-frame request below applies to the new coding and
    // is not used up by a frame in the old one.
    TCriticalSectionGuard guard(FCSSendImage);
    FEncoding.store(Value);
    NeedSendFullFrame();
}

namespace {
// Validated on the caller's thread: an intake never meets a malformed text.
std::string CheckedGUIDText(const std::string& Value) {
    // The result is dropped; the call is made only so that a malformed text raises here. An empty
    // text is allowed and means not set.
    if (!Value.empty()) StringToGUIDA(Value);
    return Value;
}
}  // namespace

std::string TZkCamSender::GUIDFrom() const {
    TZkGuard lock(FSettingsLock);
    return FGUIDFromText;
}

void TZkCamSender::SetGUIDFrom(const std::string& Value) {
    // Parsed before the lock and before any change, so a malformed text leaves the old text and
    // value both in place.
    const TGUID parsed = Value.empty() ? TGUID{} : StringToGUIDA(Value);
    TZkGuard lock(FSettingsLock);
    FGUIDFromText = Value;
    FGUIDFromValue = parsed;
}

std::string TZkCamSender::GUIDTo() const {
    TZkGuard lock(FSettingsLock);
    return FGUIDToText;
}

void TZkCamSender::SetGUIDTo(const std::string& Value) {
    // Checked before the lock is taken, so an invalid text raises with the old setting kept.
    // GetGuids parses the stored text again for each record.
    std::string v = CheckedGUIDText(Value);
    TZkGuard lock(FSettingsLock);
    FGUIDToText = std::move(v);
}

std::string TZkCamSender::GUIDGroup() const {
    TZkGuard lock(FSettingsLock);
    return FGUIDGroupText;
}

void TZkCamSender::SetGUIDGroup(const std::string& Value) {
    std::string v = CheckedGUIDText(Value);
    TZkGuard lock(FSettingsLock);
    FGUIDGroupText = std::move(v);
}

std::string TZkCamSender::SourceGUID() const {
    TZkGuard lock(FSettingsLock);
    return FSourceGUIDText;
}

void TZkCamSender::SetSourceGUID(const std::string& Value) {
    std::string v = CheckedGUIDText(Value);
    // This text filters the main source for both video and audio, and is read for each delivery by
    // VideoFilterOf and AudioFilterOf; a new value therefore counts from the next one.
    TZkGuard lock(FSettingsLock);
    FSourceGUIDText = std::move(v);
}

}  // namespace orbusta
