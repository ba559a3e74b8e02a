/*
 * Runs the receiver's network threads. The listener waits on its socket in rounds of at most a
 * second; over UDP it reads each datagram itself, over TCP it starts a reader thread for each
 * connection it takes. Both pass the bytes to the receiver's DoRead, which answers true when the
 * buffer is done with. Stopping begins by shutting the socket down, so that a blocked call
 * returns, and ends with a join. The reader list has its own lock, which must not be held while a
 * reader is joined, because the reader's end handler takes it too.
 */
#include "streaming/receiver/MZkReceiverThread.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkMessages.h"
#include "foundation/net/MZkSocket.h"
#include "platform/rtl/Log.h"
#include "platform/vcl/Forms.h"
#include "streaming/wire/MZkCmd.h"
#include "streaming/wire/MZkConnectionProp.h"
#include "streaming/wire/MZkSocketUtil.h"

namespace orbusta {

namespace {

constexpr uint32_t kSelectTimeoutMs = 1000;
constexpr uint32_t kLimitPauseMs = 200;
// A reader's buffer starts at this size and doubles whenever a read fills it, up to the full
// read size: an idle connection holds little memory, a busy one soon reads in large pieces.
constexpr int32_t kFirstReadSize = 16384;

bool AppTerminated() { return Application() != nullptr && Application()->Terminated(); }

}  // namespace

// ---------------------------------------------------------------------------------------------

TZkReceiverCustomThread::TZkReceiverCustomThread(bool CreateSuspended)
    : TZkBaseThread(CreateSuspended), FSocketList(std::make_unique<TZkSocketList>()) {}

TZkReceiverCustomThread::~TZkReceiverCustomThread() = default;

bool TZkReceiverCustomThread::DoRead(TStream& /*Stream*/, TZkSocket /*Socket*/, TZkHeaderPack& /*HeaderPack*/,
                                     TZkProtocol /*Protocol*/, uint16_t& /*DataType*/, int32_t& /*Status*/) {
    return true;
}

void TZkReceiverCustomThread::DeleteSocket(TZkSocket Socket) {
    LockSocketList().DeleteSocket(Socket);
    UnlockSocketList();
}

void TZkReceiverCustomThread::DeleteSocketGUID(TZkSocket Socket, const TGUID& GUID) {
    LockSocketList().DeleteSocketGUID(Socket, GUID);
    UnlockSocketList();
}

void TZkReceiverCustomThread::SendCommandToGUID(std::unique_ptr<TZkCmd> /*Cmd*/, const TGUID&, const TGUID&,
                                                const TGUID&) {}

// The reference may be used only until UnlockSocketList, and each call needs exactly one unlock
// after it, on early exits too.
TZkSocketList& TZkReceiverCustomThread::LockSocketList() {
    FSocketListCS.SafeEnter();
    return *FSocketList;
}

void TZkReceiverCustomThread::UnlockSocketList() { FSocketListCS.Release(); }

// Test and increment share one lock, so two callers can't both take the last place. With 100
// counted, a droppable packet still gets in and makes 101; the next is refused until the count
// falls again. A refusal isn't counted and must not be followed by PacketDone.
bool TZkReceiverCustomThread::PacketBegin(bool DropWhenBusy) {
    TZkGuard lock(CriticalSectionPacket);
    if (DropWhenBusy && PacketCount.load() > 100) return false;
    PacketCount.fetch_add(1);
    return true;
}

void TZkReceiverCustomThread::PacketDone() {
    TZkGuard lock(CriticalSectionPacket);
    PacketCount.fetch_sub(1);
}

void TZkReceiverCustomThread::PostToParent(uint32_t Msg, intptr_t WParam, intptr_t LParam) {
    if (Parent != nullptr && ZkMessages != nullptr) ZkMessages->PostMessage2(Parent, Msg, WParam, LParam);
}

// ---------------------------------------------------------------------------------------------

TCPClientThread::TCPClientThread(TZkListenerThread& Listener, TZkSocket Client)
    : TZkBaseThread(true), ClientSocket(Client), FListener(Listener) {}

// Shutting the socket down wakes a read that could otherwise block for its full timeout; the join
// then keeps the members alive until Execute is through.
TCPClientThread::~TCPClientThread() {
    StopThread();
    Terminate();
    WaitFor();
}

void TCPClientThread::StopThread() {
    TZkGuard lock(FSocketLock);
    if (ClientSocket != INVALID_SOCKET) ZkMShutdownSocket(ClientSocket);
}

// Reads until a stop flag is set, the connection ends or a read fails. TCPRead's results steer the
// next round: the last kind word sets the timeout, and bit 1 of ClientError limits the read size.
void TCPClientThread::Execute() {
    IsState = zktsRun;
    SetName();
    TZkReceiverCustomThread* owner = FListener.FReceiver;
    TMemoryStream buffer;
    HeaderPack = TZkHeaderPack{};
    SetBeginMarker(HeaderPack, zkpTCP);
    int32_t count = 0;
    int32_t readSize = kFirstReadSize;
    while (!Terminated() && !AppTerminated() && owner != nullptr && !owner->Terminated()) {
        const uint16_t kind = ADataType.load();
        int32_t timeout = ZK_FIRST_READ_TIMEOUT;
        if (kind != 0) {
            // Bit 0x8000 chooses the receiver's properties and is stripped before the lookup:
            // 0x8002 asks them for kind 2, plain 2 asks the sender's. While no kind is known, the
            // first-read timeout applies.
            const TZkConnectionProperties* props = (kind & 0x8000) ? FListener.ReceiverConnectionProperties
                                                                   : FListener.SenderConnectionProperties;
            if (props != nullptr) timeout = GetTimeOut(*props, (kind & 0x8000) ? uint16_t(kind & 0x7FFF) : kind);
        }
        const bool limited = (ClientError & 1) != 0;
        const int32_t size = std::min(readSize, limited ? ZK_LIMIT_READ_SIZE : ZK_READ_BUFFER_SIZE);
        FReadSize.store(size);
        count = ZkMReadFromSocket(ClientSocket, buffer, false, 0, std::max(timeout, 1), false, size, nullptr);
        if (count <= 0) {
            if (count == -1 && !Terminated()) owner->PostToParent(ZK_MSG_CONNECT_ERROR);
            break;
        }
        if (count >= size) readSize = std::min(readSize * 2, ZK_READ_BUFFER_SIZE);
        buffer.SetSize(count);
        buffer.SetPosition(0);
        // Read once, so that PacketInc and PacketDec stay paired even if the flag changes while
        // TCPRead runs.
        const bool counting = owner->IsPacketProcessing.load();
        if (counting) PacketInc();
        TCPRead(buffer);
        const bool nowLimited = (ClientError & 1) != 0;
        // The notice goes out only when the state changes, but the pause follows every limited
        // read, which slows the reader until a read comes back without the bit.
        if (nowLimited) {
            if (!limited) SendLimitNotice(true);
            if (Event) Event->WaitFor(kLimitPauseMs);
        } else if (limited) {
            SendLimitNotice(false);
        }
        if (counting) PacketDec();
    }
    // A negative count is a failed read and skips the disconnect message. DeleteClient must come
    // before DeleteSocket, because it still looks up the connection's item.
    if (count >= 0 && owner != nullptr) DeleteClient();
    if (owner != nullptr && !Terminated() && !owner->Terminated() && !AppTerminated())
        owner->DeleteSocket(ClientSocket);
    {
        TZkGuard lock(FSocketLock);
        ZkMRemoveSocket(ClientSocket);
    }
    IsState = zktsFinish;
}

// Passing false means the count is never refused: bytes dropped from the middle of a stream would
// break the block they belong to.
void TCPClientThread::PacketInc() {
    TZkReceiverCustomThread* owner = FListener.FReceiver;
    owner->PacketBegin(false);
    Synchronize([owner] { owner->DoPacketProcessing(); });
}

void TCPClientThread::PacketDec() {
    TZkReceiverCustomThread* owner = FListener.FReceiver;
    owner->PacketDone();
    Synchronize([owner] { owner->DoPacketProcessing(); });
}

// Reports lost video only if the connection's item still holds a video header. That is looked up
// under the list lock, but VideoConnectionLost is called after the unlock, so it doesn't run with
// the list held.
void TCPClientThread::DeleteClient() {
    TZkReceiverCustomThread* owner = FListener.FReceiver;
    owner->PostToParent(ZK_MSG_DISCONNECTED);
    if (owner->FProtocol == zkpUDP || HeaderPack.LenPack <= 0) return;
    bool video = false;
    {
        TZkSocketList& list = owner->LockSocketList();
        if (const TZkSocketItem* item = list.GetSocketGUID(ClientSocket, HeaderPack.GUIDFrom))
            video = item->HeaderSize > 0 && item->tData == ZkDataTypeVideo;
        owner->UnlockSocketList();
    }
    if (video) owner->VideoConnectionLost();
}

// Skips whole 8-byte null markers at the front: of 20 bytes that start with two of them, DoRead
// gets the last 4. ClientError is reset for every read, so a limit lasts only while DoRead keeps
// setting it.
void TCPClientThread::TCPRead(TMemoryStream& Buffer) {
    TZkReceiverCustomThread* owner = FListener.FReceiver;
    while (Buffer.Size() - Buffer.Position() >= 8 &&
           std::memcmp(Buffer.Memory() + Buffer.Position(), MARKER_NULL.data(), 8) == 0)
        Buffer.SetPosition(Buffer.Position() + 8);
    ClientError = 0;
    HeaderPack = TZkHeaderPack{};
    // Each call consumes the rest of the buffer or reports it may stop: bounded.
    for (int round = 0; round < 1000 && Buffer.Position() < Buffer.Size() && !Terminated() && !owner->Terminated();
         ++round) {
        uint16_t kind = ADataType.load();
        const bool done = owner->DoRead(Buffer, ClientSocket, HeaderPack, zkpTCP, kind, ClientError);
        ADataType.store(kind);
        if (done) break;
    }
}

// Goes to the sender GUID in HeaderPack, so HeaderPack must still be as TCPRead left it.
void TCPClientThread::SendLimitNotice(bool Limit) {
    TZkReceiverCustomThread* owner = FListener.FReceiver;
    auto cmd = std::make_unique<TZkCmd>();
    cmd->SetCmd(Limit ? "ZKS_LIMIT_BUFFER" : "ZKS_NOT_LIMIT_BUFFER");
    auto* p1 = cmd->Params()->Add();
    p1->SetName("DATA_TYPE");
    p1->SetInteger(ADataType.load());
    auto* p2 = cmd->Params()->Add();
    p2->SetName("GUIDTo");
    p2->SetString(GUIDToStringA(HeaderPack.GUIDTo));
    owner->SendCommandToGUID(std::move(cmd), owner->GetGUIDMy(), HeaderPack.GUIDFrom, TGUID{});
}

// ---------------------------------------------------------------------------------------------

TZkListenerThread::TZkListenerThread(bool CreateSuspended) : TZkBaseThread(CreateSuspended) {}

// The listener's own thread is joined before the readers are stopped, so ListenServer can't add
// another reader after StopClients has emptied the list.
TZkListenerThread::~TZkListenerThread() {
    StopThread();
    Terminate();
    WaitFor();
    StopClients();
}

void TZkListenerThread::StopThread() {
    if (hReceiver != INVALID_SOCKET) ZkMShutdownSocket(hReceiver);
}

int32_t TZkListenerThread::LargestReadBuffer() {
    TZkGuard lock(FClientsLock);
    int32_t largest = 0;
    for (const auto& c : Clients) largest = std::max(largest, c->ReadBufferSize());
    return largest;
}

int64_t TZkListenerThread::ReadBufferBytes() {
    TZkGuard lock(FClientsLock);
    int64_t sum = 0;
    for (const auto& c : Clients) sum += c->ReadBufferSize();
    return sum;
}

// Takes the readers off the list under the lock and joins them without it, since DoneTerminate
// needs the same lock. All sockets are shut down before the first join, so the readers wind down
// side by side. DoneTerminate no longer finds them, so the count is set to 0 here.
void TZkListenerThread::StopClients() {
    std::vector<std::unique_ptr<TCPClientThread>> clients;
    {
        TZkGuard lock(FClientsLock);
        clients.swap(Clients);
    }
    for (auto& c : clients) c->StopThread();
    clients.clear();  // each destructor joins its reader
    FConnectedCount.store(0);
}

// Frees finished readers; done outlives the lock's scope, so their destructors run without the
// lock. FCountedOut prevents a second decrement for a reader that DoneTerminate has already
// counted.
void TZkListenerThread::ReapFinished() {
    std::vector<std::unique_ptr<TCPClientThread>> done;
    {
        TZkGuard lock(FClientsLock);
        for (auto it = Clients.begin(); it != Clients.end();) {
            // Finished: its end handler has run too.
            if ((*it)->Finished()) {
                if (!(*it)->FCountedOut) FConnectedCount.fetch_sub(1);
                done.push_back(std::move(*it));
                it = Clients.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Runs as the reader's end handler and only counts it out; the object stays in the list for
// ReapFinished, since a thread can't join itself. A null Reader matches no entry and changes
// nothing.
void TZkListenerThread::DoneTerminate(TCPClientThread* Reader) {
    {
        TZkGuard lock(FClientsLock);
        const auto it = std::find_if(Clients.begin(), Clients.end(),
                                     [Reader](const std::unique_ptr<TCPClientThread>& c) { return c.get() == Reader; });
        // Readers being stopped together with the listener were already taken off the list.
        if (it == Clients.end() || Reader->FCountedOut) return;
        Reader->FCountedOut = true;
    }
    FCountConnect.store(0);
    // fetch_sub returns the value before the change: from 3 it gives 3, and 2 is reported.
    const int32_t count = FConnectedCount.fetch_sub(1) - 1;
    if (!AppTerminated() && !Terminated() && FReceiver != nullptr && FReceiver->ConnectionCountChange)
        FReceiver->ConnectionCountChange(count);
}

void TZkListenerThread::DoConnectedCountChange() {
    Synchronize([this] {
        if (FReceiver != nullptr && FReceiver->ConnectionCountChange)
            FReceiver->ConnectionCountChange(FConnectedCount.load());
    });
}

void TZkListenerThread::Execute() {
    IsState = zktsRun;
    SetName();
    if (FReceiver != nullptr && FReceiver->ConnectionCountChange) DoConnectedCountChange();
    FCountConnect.store(0);
    while (!Terminated() && !AppTerminated() && FReceiver != nullptr && !FReceiver->Terminated()) ListenServer();
    IsState = zktsFinish;
}

void TZkListenerThread::ListenServer() {
    ReapFinished();
    TZkSocketArray read{hReceiver};
    const int32_t ready = ZkMWSSelect(0, &read, nullptr, nullptr, kSelectTimeoutMs);
    if (Terminated()) return;
    if (ready < 0) {
        // The socket is gone (shut down or closed): wait for the stop instead of spinning.
        if (Event) Event->WaitFor(kSelectTimeoutMs);
        return;
    }
    for (TZkSocket s : read) {
        if (Terminated()) return;
        try {
            if (Protocol == zkpUDP) {
                TMemoryStream buffer;
                buffer.SetSize(ZK_READ_BUFFER_SIZE);
                // MSG_TRUNC answers the datagram's real length, so an oversized one is seen.
                const ssize_t got = ::recv(s, buffer.Memory(), ZK_READ_BUFFER_SIZE, MSG_TRUNC | MSG_DONTWAIT);
                if (got <= 0) continue;  // an empty datagram or a spurious wake: keep reading
                if (got > ZK_READ_BUFFER_SIZE) {
                    FReceiver->PostToParent(ZK_MSG_CONNECT_ERROR);
                    continue;
                }
                buffer.SetSize(got);
                buffer.SetPosition(0);
                UDPRead(buffer);
                continue;
            }
            TZkSockAddrIn addr;
            int32_t len = sizeof addr;
            TZkSocket client = ZkMAccept(s, &addr, &len);
            if (client == INVALID_SOCKET) {
                if (Event) Event->WaitFor(10);  // a failed accept is skipped, without spinning
                continue;
            }
            FReceiver->PostToParent(ZK_MSG_CONNECTING);
            // No reader owns the new socket yet, so it has to be closed here.
            if (AppTerminated()) {
                ZkMCloseSocket(client);
                return;
            }
            // All that the reader needs is set before StartThread: Execute uses Event, and
            // DoneTerminate must find the reader in the list even if the connection ends at once.
            // The list owns the object after the move, so r stays usable.
            auto reader = std::make_unique<TCPClientThread>(*this, client);
            reader->Event = std::make_unique<TEvent>(false, false);
            reader->OnTerminate = [this](TObject* Sender) { DoneTerminate(dynamic_cast<TCPClientThread*>(Sender)); };
            TCPClientThread* r = reader.get();
            {
                TZkGuard lock(FClientsLock);
                Clients.push_back(std::move(reader));
                FConnectedCount.fetch_add(1);
            }
            if (FReceiver->ConnectionCountChange) DoConnectedCountChange();
            // Set before the start, because the reader's end handler puts it back to 0.
            FCountConnect.store(1);
            StartThread(r);
        } catch (...) {
            // Only the handling of this socket ends.
            ZkLogCurrentException(zkllWarning, zklcReceiver, "taking a connection raised; it is dropped");
        }
    }
}

// Passes one datagram through DoRead with a header pack, kind and status of its own, so these
// carry nothing over from the datagram before. PacketDone runs only if PacketBegin has counted
// this one.
void TZkListenerThread::UDPRead(TMemoryStream& Buffer) {
    // While more than 100 reads are being processed a datagram is dropped, not queued.
    const bool counting = FReceiver->IsPacketProcessing.load();
    if (counting && !FReceiver->PacketBegin(true)) return;
    TZkHeaderPack pack;
    SetBeginMarker(pack, zkpUDP);
    uint16_t kind = 0;
    int32_t status = 0;
    for (int round = 0; round < 1000 && Buffer.Position() < Buffer.Size() && !Terminated() && !AppTerminated() &&
                        !FReceiver->Terminated();
         ++round)
        if (FReceiver->DoRead(Buffer, hReceiver, pack, zkpUDP, kind, status)) break;
    if (counting) FReceiver->PacketDone();
}

}  // namespace orbusta
