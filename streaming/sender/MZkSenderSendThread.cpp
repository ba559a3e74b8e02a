#include "streaming/sender/MZkSenderSendThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "foundation/base/MZkTypePosting.h"
#include "foundation/net/MZkInetUtils.h"
#include "ipcam/inet/MZkInet.h"
#include "platform/rtl/Log.h"
#include "platform/vcl/Forms.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/sender/MZkSenderContent.h"
#include "streaming/sender/MZkSenderThread.h"
#include "streaming/wire/MZkConnectionProp.h"
#include "streaming/wire/MZkSocketUtil.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

namespace {

// An idle TCP or HTTP link sends a keep-alive after this long without data.
constexpr uint32_t kKeepAliveMs = 1000;
// The longest proxy reply head we read before giving up on it.
constexpr int kMaxProxyReply = 8192;
// Offsets of the time-since-previous-frame field.
constexpr int64_t kDiffTimeOffsetImage = 15;
constexpr int64_t kDiffTimeOffsetImageChange = 24;

// A queue buffer up to this size keeps its memory when emptied, so that the next frame of about
// the same size is written without allocating; a larger one (a big user-data item) gives it back.
constexpr int64_t kKeptQueueCapacity = 8 << 20;

// Empties a queue buffer, keeping its memory for the next items unless it grew past
// kKeptQueueCapacity.
void EmptyQueue(TMemoryStream& Queue) {
    if (Queue.Size() > kKeptQueueCapacity) {
        Queue.Clear();
    } else {
        Queue.SetSize(0);
        Queue.SetPosition(0);
    }
}

void ZeroAt(TMemoryStream& Stream, int64_t Offset) {
    if (Stream.Size() >= Offset + 8) std::memset(Stream.Memory() + Offset, 0, 8);
    Stream.SetPosition(0);
}

bool IsWholeFrameEncoding(TZkEncodingType E) {
    return E == zketJPEG || E == zketHWL || E == zketBMP || E == zketPNG || E == zketMixFormat;
}

bool SameGUIDs(const TZkHeaderPack& P, const TGUID& Group, const TGUID& To, const TGUID& From) {
    return P.GUIDGroup == Group && P.GUIDTo == To && P.GUIDFrom == From;
}

}  // namespace

TZkSendStreamThread::TZkSendStreamThread() : TZkBaseThread(true) {
    Event = std::make_unique<TEvent>(false, false);
    SetFreeOnTerminate(false);
}

TZkSendStreamThread::~TZkSendStreamThread() {
    // The owner joins the thread first; this is the last resort of the base.
    if (Started() && !Finished()) {
        Terminate();
        WaitFor();
    }
    CloseSocket();
}

void TZkSendStreamThread::ResetDiffTimeToImage(TMemoryStream& S) { ZeroAt(S, kDiffTimeOffsetImage); }
void TZkSendStreamThread::ResetDiffTimeToImageChange(TMemoryStream& S) { ZeroAt(S, kDiffTimeOffsetImageChange); }

TZkSessionKey TZkSendStreamThread::GetSessionKey() const {
    TZkCamSender* p = Parent.load();
    return p != nullptr ? p->GetSessionKey() : 0;
}

void TZkSendStreamThread::Post(uint32_t Msg, intptr_t WParam, intptr_t LParam,
                               std::unique_ptr<TMessagePayload> Payload) {
    TZkCamSender* p = Parent.load();
    if (p != nullptr) p->DoPostMessage(Msg, WParam, LParam, std::move(Payload));
}

void TZkSendStreamThread::SetSendProperties(int32_t ATimeMSecBetweenSend, bool AUseGUID, TZkCompressionType Compression,
                                            bool SetCompression) {
    TZkGuard guard(CSCopyStream);
    TimeMSecBetweenSend = ATimeMSecBetweenSend;
    UseGUID = AUseGUID;
    if (SetCompression) TypeCompression = Compression;
}

void TZkSendStreamThread::SetBufferSize(uint32_t Size) {
    TCriticalSectionGuard guard(CSSend);
    FBufferSize.store(Size);
    uint32_t real = Size;
    if (Size == 0) {
        TZkGuard lock(FSocketLock);
        real = ZkMGetSendBufferSize(FSocket, 8192);
    }
    FRealBufferSize.store(real);
}

bool TZkSendStreamThread::SetFile(std::unique_ptr<TStream>& File, const TZkInfo& FileInfo, const TGUID& GUIDFrom,
                                  const TGUID& GUIDTo, const TGUID& GUIDGroup) {
    {
        TZkGuard guard(CSCopyStream);
        if (FileStream) return false;
        Info = FileInfo;
        Info.MediaIndex = MediaIndex;
    }
    return SetFile(File, GUIDFrom, GUIDTo, GUIDGroup);
}

bool TZkSendStreamThread::SetFile(std::unique_ptr<TStream>& File, const TGUID& GUIDFrom, const TGUID& GUIDTo,
                                  const TGUID& GUIDGroup) {
    TZkGuard guard(CSCopyStream);
    if (FileStream) return false;
    FileStream = std::move(File);
    FileStart = true;
    FileGUIDFrom = GUIDFrom;
    FileGUIDTo = GUIDTo;
    FileGUIDGroup = GUIDGroup;
    if (Event) Event->SetEvent();
    return true;
}

bool TZkSendStreamThread::HasFile() const {
    TZkGuard guard(CSCopyStream);
    return FileStream != nullptr;
}

bool TZkSendStreamThread::HasPendingData() {
    TZkGuard guard(CSCopyStream);
    return FQueue->Size() > 0 || FSending || FileStream != nullptr;
}

bool TZkSendStreamThread::HasQueuedData() { return FQueuedSize.load() > 0; }

void TZkSendStreamThread::AddData(TMemoryStream& Src, int64_t Count, const TGUID& GUIDGroup, const TGUID& GUIDTo,
                                  const TGUID& GUIDFrom, TZkCompressionType Compression, bool NoDump) {
    uint8_t head[ZK_HEADER_PACK_SIZE];
    // Commands never merge: the reader takes one command per command block.
    const bool merge = FQueue->Size() > 0 && LastItemOffset >= 0 && DataType != ZkDataTypeCommand &&
                       SameGUIDs(LastHeaderPack, GUIDGroup, GUIDTo, GUIDFrom);
    if (merge) {
        LastHeaderPack.LenPack += Count;
        HeaderPackToBytes(LastHeaderPack, head);
        std::memcpy(FQueue->Memory() + LastItemOffset, head, sizeof head);
    } else {
        LastHeaderPack = TZkHeaderPack{};
        LastHeaderPack.MARKER = MARKER_SESSION_DATA;
        LastHeaderPack.LenPack = Count;
        LastHeaderPack.GUIDTo = GUIDTo;
        LastHeaderPack.GUIDFrom = GUIDFrom;
        LastHeaderPack.GUIDGroup = GUIDGroup;
        HeaderPackToBytes(LastHeaderPack, head);
        LastItemOffset = FQueue->Size();
        FQueue->Seek(0, soEnd);
        FQueue->WriteBuffer(head, sizeof head);
        FQueueMeta.push_back(TItemMeta{Compression, NoDump});
    }
    // Straight from the producer's memory into the queue: no bounce buffer.
    FQueue->Seek(0, soEnd);
    FQueue->WriteBuffer(Src.Memory() + Src.Position(), Count);
    Src.Seek(Count, soCurrent);
}

int32_t TZkSendStreamThread::CopyStream(TMemoryStream& Src, const TGUID& GUIDGroup, const TGUID& GUIDTo,
                                        const TGUID& GUIDFrom, const TZkInfo& AInfo, int64_t FrameTime) {
    return QueueData(Src, GUIDGroup, GUIDTo, GUIDFrom, AInfo, FrameTime, nullptr, false, -1);
}

int32_t TZkSendStreamThread::CopyCmd(TMemoryStream& Src, const TGUID& GUIDGroup, const TGUID& GUIDTo,
                                     const TGUID& GUIDFrom, const TZkInfo& AInfo, int32_t N,
                                     TZkCompressionType Compression, bool NoDump) {
    return QueueData(Src, GUIDGroup, GUIDTo, GUIDFrom, AInfo, 0, &Compression, NoDump, N);
}

int32_t TZkSendStreamThread::QueueData(TMemoryStream& Src, const TGUID& GUIDGroup, const TGUID& GUIDTo,
                                       const TGUID& GUIDFrom, const TZkInfo& AInfo, int64_t FrameTime,
                                       const TZkCompressionType* Compression, bool NoDump, int32_t CmdIndex) {
    {
        TZkGuard guard(CSCopyStream);
        // Checked under the lock: the thread's end closes the connection before it empties
        // the queue under this lock, so data taken here is either sent or reported lost.
        if (FSocketClosed.load()) return 1;
        bool replacedFrame = false;
        if (DataType == ZkDataTypeVideo) {
            FDebugStartTime.store(FrameTime);
            if (FQueue->Size() > 0) {
                // Only the newest frame waits: the one not taken yet is dropped.
                EmptyQueue(*FQueue);
                FQueueMeta.clear();
                LastItemOffset = -1;
                nImageCount = 0;
                replacedFrame = true;
            }
        }
        // The format is compared with the queued data's before the new one is stored.
        if (FQueue->Size() > 0 && !CompareInfo(DataType, Info, AInfo)) {
            EmptyQueue(*FQueue);
            FQueueMeta.clear();
            LastItemOffset = -1;
            Post(ZK_MSG_SENDER_CLEAR_BUFFER, DataType, 0, std::make_unique<TZkGUIDPayload>(GUIDTo));
        }
        Info = AInfo;
        Info.MediaIndex = MediaIndex;
        ++nImageCount;
        const int64_t count = Src.Size() - Src.Position();
        if (count > 0) {
            const int64_t itemStart = FQueue->Size() + ZK_HEADER_PACK_SIZE;
            AddData(Src, count, GUIDGroup, GUIDTo, GUIDFrom, Compression != nullptr ? *Compression : TypeCompression,
                    NoDump);
            if (replacedFrame) {
                // The newer frame follows no frame the receiver saw just before: no interval.
                const int64_t offset = IsWholeFrameEncoding(AInfo.VideoInfo.Encoding) ? kDiffTimeOffsetImage
                                                                                      : kDiffTimeOffsetImageChange;
                if (count >= offset + 8) {
                    uint8_t* item = FQueue->Memory() + itemStart;
                    std::memset(item + offset, 0, 8);
                    // A container's checksum covers that field: written again.
                    if (offset == kDiffTimeOffsetImageChange) ZkRewriteContainerCrc(item, count);
                }
                // The receiver never gets the dropped container, so its picture is behind the
                // sender's reference: the states of this channel send a full frame next.
                if (!IsWholeFrameEncoding(AInfo.VideoInfo.Encoding)) {
                    if (TZkCamSender* p = Parent.load()) p->NeedSendFullFrameByIndex(MediaIndex);
                }
            }
        }
        FQueue->SetPosition(0);
        FQueuedSize.store(FQueue->Size());
        if (CmdIndex >= 0) SendCmdIndex.store(CmdIndex);
    }
    // Woken after the lock is released, so that the thread does not wake into it.
    if (Event) Event->SetEvent();
    return 0;
}

void TZkSendStreamThread::TerminatedSet() {
    if (Event) Event->SetEvent();
    TZkGuard lock(FSocketLock);
    if (FSocket != INVALID_SOCKET) ZkMShutdownSocket(FSocket);
}

void TZkSendStreamThread::CloseSocket() {
    TZkGuard lock(FSocketLock);
    if (FSocket != INVALID_SOCKET) ZkMRemoveSocket(FSocket);
    FSocketClosed.store(true);
}

bool TZkSendStreamThread::SendAll(const void* Data, int32_t Length) {
    const auto* p = static_cast<const uint8_t*>(Data);
    int32_t sent = 0;
    // A bounded number of calls, as for a piece of a block.
    for (int call = 0; call < 6 && sent < Length; ++call) {
        const int32_t r = ZkMSend(FSocket, p + sent, Length - sent, 0);
        if (r <= 0) return false;
        sent += r;
    }
    return sent == Length;
}

bool TZkSendStreamThread::OpenProxyTunnel(int32_t TimeOut) {
    TZkCamSender* p = Parent.load();
    std::string target = ReceiverHost;
    if (ReceiverPort != 0) target += ":" + std::to_string(ReceiverPort);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (p != nullptr && !p->ProxyProperty()->Username().empty()) {
        request += "Proxy-Authorization: Basic " +
                   EncodeBase64(p->ProxyProperty()->Username() + ":" + p->ProxyProperty()->Password()) + "\r\n";
    }
    request += "\r\n";
    // The host goes into the request head: a line break in it would forge further lines.
    if (target.find_first_of("\r\n") != std::string::npos) return false;
    if (!SendAll(request.data(), static_cast<int32_t>(request.size()))) return false;

    // The reply head, read byte by byte so that nothing after it is taken from the tunnel.
    std::string reply;
    const uint32_t wait = TimeOut > 0 ? static_cast<uint32_t>(TimeOut) : 10000;
    while (reply.size() < static_cast<size_t>(kMaxProxyReply)) {
        char c = 0;
        if (ZkMRecvNonBlock(FSocket, &c, 1, wait, true) != 1) return false;
        reply.push_back(c);
        if (reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    // "HTTP/1.x 2xx ..."
    return reply.size() >= 12 && reply.compare(0, 7, "HTTP/1.") == 0 && reply[8] == ' ' && reply[9] == '2' &&
           reply.find("\r\n\r\n") != std::string::npos;
}

bool TZkSendStreamThread::ConnectTo() {
    TZkCamSender* p = Parent.load();
    const bool udp = Protocol == zkpUDP;
    {
        TZkGuard lock(FSocketLock);
        if (Terminated()) return false;
        FSocket = udp ? ZkMSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP) : ZkMSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (FSocket == INVALID_SOCKET) return false;
    }
    Post(ZK_MSG_SENDER_CONNECTING, DataType, 0);
    ZkMClearSockAddrIn(FSockAddr);
    FSockAddr.sin_family = AF_INET;

    const bool viaProxy = p != nullptr && p->ProxyProperty()->ProxyMode() == zkmManualSettings && !udp;
    const std::string host = viaProxy ? p->ProxyProperty()->Host() : ReceiverHost;
    const int32_t port = viaProxy ? p->ProxyProperty()->Port() : ReceiverPort;
    const uint32_t address = host.empty() ? 0 : LookupName(host);
    if (address == 0 || port <= 0 || port > 65535) {
        // A host that does not resolve is an error, never a connect to 0.0.0.0.
        Post(ZK_MSG_SENDER_CONNECT_ERROR, DataType, 0);
        return false;
    }
    FSockAddr.sin_addr = address;
    FSockAddr.sin_port = htons(static_cast<uint16_t>(port));
    if (udp) {
        FConnected = true;
        return true;
    }

    const int32_t connectTimeOut = p != nullptr ? GetConnectTimeOut(p->ConnectionProperties()) : 0;
    bool ok = ZkCreateSocket(FSocket, FSockAddr, static_cast<uint32_t>(std::max(connectTimeOut, 0)));
    if (ok) {
        FConnected = true;
        if (p != nullptr) {
            // A peer that stops reading makes a send fail after the kind's time-out instead
            // of holding the thread for good.
            const int32_t ms = std::max(GetTimeOut(p->ConnectionProperties(), DataType), 1000);
            timeval tv{ms / 1000, (ms % 1000) * 1000};
            ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        if (viaProxy) ok = OpenProxyTunnel(connectTimeOut);
        if (ok && Protocol == zkpHTTP) {
            try {
                const std::string head = CreateHeader(ReceiverHost, ReceiverHost, "", "POST");
                ok = SendAll(head.data(), static_cast<int32_t>(head.size()));
            } catch (const std::exception&) {
                ok = false;  // a host text that cannot go into a request head
                ZkLogCurrentException(zkllWarning, zklcSender, "the tunnel's request head cannot be made");
            }
        }
    }
    if (!ok) {
        Post(ZK_MSG_SENDER_CONNECT_ERROR, DataType, 0);
        return false;
    }
    Post(ZK_MSG_SENDER_CONNECTED, DataType, 0);
    return true;
}

void TZkSendStreamThread::DisconnectFrom() {
    CloseSocket();
    Post(ZK_MSG_SENDER_DISCONNECTED, DataType, 0);
}

bool TZkSendStreamThread::SendNull() {
    if (Terminated() || (Application() != nullptr && Application()->Terminated())) return false;
    TZkCamSender* p = Parent.load();
    bool ok = false;
    try {
        // Anything short of the 8 bytes would break the framing of what follows.
        ok = ZkMSend(FSocket, MARKER_NULL.data(), static_cast<int32_t>(MARKER_NULL.size()), 0) ==
             static_cast<int32_t>(MARKER_NULL.size());
    } catch (...) {
        ZkLogCurrentException(zkllWarning, zklcSender, "sending the keep-alive raised");
        ok = false;
    }
    if (ok && p != nullptr && p->UseDumpMemory()) {
        TMemoryStream copy;
        copy.WriteBuffer(MARKER_NULL.data(), static_cast<int64_t>(MARKER_NULL.size()));
        p->AppendDump(copy);
    }
    if (!ok) {
        Post(ZK_MSG_SENDER_CONNECT_ERROR, DataType, 0);
        return false;
    }
    if (p != nullptr) ZkPostMessageDebug(p, static_cast<int64_t>(MARKER_NULL.size()), "");
    return true;
}

bool TZkSendStreamThread::SendStream(TStream& Data, uint16_t Kind, TZkCompressionType Compression,
                                     const TGUID& GUIDFrom, const TGUID& GUIDTo, const TGUID& GUIDGroup, TZkInfo& AInfo,
                                     int32_t Pause, bool UseGUIDs, bool Dump) {
    TCriticalSectionGuard guard(CSSend);
    TZkCamSender* p = Parent.load();
    TZkSendParam scratch;
    const TZkSendParam* param = nullptr;
    if (p != nullptr) {
        TZkSendParam* own = p->UpdateSendParam(Kind, MediaIndex);
        if (own != nullptr) {
            uint32_t size = own->BufferSize.load();
            if (size == 0) size = ZkMGetSendBufferSize(FSocket, 8192);
            FRealBufferSize.store(size);
            own->BufferSize.store(size);
            param = own;
        }
    }
    if (param == nullptr) {
        uint32_t size = FRealBufferSize.load();
        if (size == 0) size = ZkMGetSendBufferSize(FSocket, 8192);
        scratch.BufferSize.store(size);
        scratch.Interval.store(0);
        param = &scratch;
    }
    const bool postDebug = p != nullptr && p->WantsPostDebug();
    std::unique_ptr<TMemoryStream> dump;
    if (p != nullptr && p->UseDumpMemory() && Dump) dump = std::make_unique<TMemoryStream>();
    TZkSendDataEvent progress;
    if (p != nullptr && (Kind & ZkDataTypeFile) != 0) progress = p->OnSendFileData;
    uint16_t part = IndexPart.load();
    const int64_t result = ZkSendStream(p, this, GetSessionKey(), Data, Kind, Compression, Protocol, *param, UseGUIDs,
                                        GUIDFrom, GUIDTo, GUIDGroup, FSocket, Protocol == zkpUDP ? &FSockAddr : nullptr,
                                        Pause, postDebug, dump.get(), AInfo, part, progress);
    IndexPart.store(part);
    if (dump && p != nullptr) p->AppendDump(*dump);
    return result > 0;
}

void TZkSendStreamThread::ReadySignal() {
    IsReadyForNext.store(true);
    if (SendType == zkmvstStream) {
        if (TZkCamSender* p = Parent.load()) p->SendThreadTerminate(this);
    }
}

bool TZkSendStreamThread::SendFilePass() {
    TStream* file = nullptr;
    TZkCompressionType compression = zktcNone;
    TZkInfo info;
    TGUID from, to, group;
    int32_t pause = 0;
    bool useGUID = false;
    {
        TZkGuard guard(CSCopyStream);
        file = FileStream.get();
        compression = TypeCompression;
        pause = TimeMSecBetweenSend;
        useGUID = UseGUID;
        info = Info;
        from = FileGUIDFrom;
        to = FileGUIDTo;
        group = FileGUIDGroup;
    }
    const int64_t start = file->Position();
    const bool ok = SendStream(*file, ZkDataTypeFile, compression, from, to, group, info, pause, useGUID);
    TZkCamSender* p = Parent.load();
    bool sentStart = false;
    if (!ok) {
        file->SetPosition(start);
    } else {
        TZkGuard guard(CSCopyStream);
        sentStart = FileStart;
        FileStart = false;
    }
    if (ok && sentStart && start == 0 && p != nullptr && p->OnSendingFile)
        p->OnSendingFile(p, GetSessionKey(), info.FileInfo.FileName, info.FileInfo.TotalFileSize, FSocket, from, to,
                         group);
    if (file->Position() >= file->Size()) {
        if (p != nullptr && p->OnSentFile)
            p->OnSentFile(p, GetSessionKey(), info.FileInfo.FileName, file->Size(), FSocket, from, to, group);
        TZkGuard guard(CSCopyStream);
        FileStream.reset();
        FileStart = true;
    }
    ReadySignal();
    return ok;
}

bool TZkSendStreamThread::SendQueue() {
    TZkInfo info;
    TZkCompressionType compression = zktcNone;
    int32_t pause = 0;
    bool useGUID = false;
    // Ready before the queue is taken rather than after: a producer waiting for the queue to
    // empty holds no table lock now, while right after the swap it takes it for the next frame;
    // the part index recorded is the same, nothing being sent in between.
    if (FQueuedSize.load() > 0) ReadySignal();
    {
        TZkGuard guard(CSCopyStream);
        // The buffer of the pass before becomes the next queue, its memory kept.
        EmptyQueue(*FTaken);
        FTakenMeta.clear();
        if (FQueue->Size() > 0) {
            std::swap(FQueue, FTaken);
            std::swap(FQueueMeta, FTakenMeta);
            FQueuedSize.store(0);
            LastItemOffset = -1;
            FSending = true;
            SentCmdIndex.store(SendCmdIndex.load());
        }
        info = Info;
        compression = TypeCompression;
        pause = TimeMSecBetweenSend;
        useGUID = UseGUID;
    }
    TMemoryStream& taken = *FTaken;
    if (taken.Size() == 0) return true;

    bool ok = true;
    taken.SetPosition(0);
    TMemoryStream item;
    size_t itemNo = 0;
    while (ok && taken.Position() + ZK_HEADER_PACK_SIZE <= taken.Size()) {
        TZkHeaderPack pack;
        if (!ReadHeaderPack(taken, pack) || pack.LenPack < 0 || pack.LenPack > taken.Size() - taken.Position())
            break;  // never happens: the queue is written by CopyStream alone
        const TItemMeta meta = itemNo < FTakenMeta.size() ? FTakenMeta[itemNo] : TItemMeta{compression, false};
        ++itemNo;
        const int64_t end = taken.Position() + pack.LenPack;
        if (end == taken.Size()) {
            // The last item reaches the end of what was taken: sent from there, uncopied.
            ok = SendStream(taken, DataType, meta.Compression, pack.GUIDFrom, pack.GUIDTo, pack.GUIDGroup, info, pause,
                            useGUID, !meta.NoDump);
            taken.SetPosition(end);
        } else {
            item.Clear();
            item.CopyFrom(taken, pack.LenPack);
            item.SetPosition(0);
            ok = SendStream(item, DataType, meta.Compression, pack.GUIDFrom, pack.GUIDTo, pack.GUIDGroup, info, pause,
                            useGUID, !meta.NoDump);
        }
    }
    {
        TZkGuard guard(CSCopyStream);
        FSending = false;
        if (ok && DataType == ZkDataTypeVideo) {
            if (TZkCamSender* p = Parent.load()) p->AddSentFrames(nImageCount);
            nImageCount = 0;
        }
    }
    // The commands this pass took have gone out: reported sent (outside the queue lock).
    if (ok && DataType == ZkDataTypeCommand) {
        if (TZkCamSender* p = Parent.load()) p->SendThreadTerminateCmdData(this);
    }
    return ok;
}

void TZkSendStreamThread::Execute() {
    IsState.store(zktsRun);
    SetName();
    IsReadyForNext.store(false);
    try {
        if (!Terminated() && ConnectTo()) {
            const uint32_t wait = Protocol == zkpUDP ? INFINITE : kKeepAliveMs;
            bool ok = true;
            do {
                const TWaitResult r = Event->WaitFor(wait);
                bool hasQueue = false;
                bool hasFile = false;
                {
                    TZkGuard guard(CSCopyStream);
                    hasQueue = FQueue->Size() > 0;
                    hasFile = FileStream != nullptr;
                }
                if (Terminated()) break;
                if (r == wrTimeout && !hasQueue && !hasFile) {
                    ok = SendNull();
                } else if (r == wrSignaled || r == wrTimeout) {
                    // Data that came just after a time-out counts as a wake-up.
                    ok = hasFile ? SendFilePass() : SendQueue();
                } else {
                    ok = false;
                }
                TZkCamSender* p = Parent.load();
                if (p == nullptr || !p->Active()) break;
            } while (ok && !Terminated() && SendType == zkmvstStream);
        }
    } catch (const std::exception&) {
        // A failure inside a pass (compression, a file read) ends the connection like a
        // failed block; the sender hears of the disconnect below.
        ZkLogCurrentException(zkllWarning, zklcSender, "a send pass failed; the connection ends");
    }
    if (FConnected) {
        DisconnectFrom();
    } else {
        CloseSocket();
    }
    IsReadyForNext.store(false);
    {
        TZkGuard guard(CSCopyStream);
        FQueue->Clear();
        FQueueMeta.clear();
        FQueuedSize.store(0);
        LastItemOffset = -1;
        FSending = false;
    }
    IsState.store(zktsFinish);
}

void TZkSendStreamThread::DoTerminate() {
    Synchronize([this] {
        if (TZkCamSender* p = Parent.load()) p->SendThreadTerminate(this);
    });
    TZkBaseThread::DoTerminate();
}

}  // namespace orbusta
