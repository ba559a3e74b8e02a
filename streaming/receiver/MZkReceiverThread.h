// The threads through which received network data enters: the abstract main thread of a
// receiving endpoint (owns the socket receive buffers, target of every read), the listener
// that accepts TCP connections or reads UDP datagrams, and the reader of one TCP connection.
// The endpoint's thread owns its listener, the listener owns its readers; readers and the
// UDP listener call the endpoint's DoRead on their own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkTypePosting.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/ThreadSafety.h"
#include "streaming/receiver/MZkSocketList.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

class TComponent;
class TZkCmd;
class TZkConnectionProperties;

// Messages a receiving endpoint's threads post to its component.
inline constexpr uint32_t ZK_MSG_CONNECTED = 1025;
inline constexpr uint32_t ZK_MSG_DISCONNECTED = 1026;
inline constexpr uint32_t ZK_MSG_CONNECTING = 1028;

// A TCP read takes at most this many bytes, in limit mode this many every 200 ms.
inline constexpr int32_t ZK_READ_BUFFER_SIZE = 665600;
inline constexpr int32_t ZK_LIMIT_READ_SIZE = 8192;
// A connection that has not yet shown its kind is read with this time-out, so that a peer
// that connects and never sends cannot hold a reader for good.
inline constexpr int32_t ZK_FIRST_READ_TIMEOUT = 15000;

// Called on the main thread with the new number of accepted connections.
using TZkCountConnectedChange = std::function<void(int32_t Count)>;

class TZkReceiverCustomThread : public TZkBaseThread {
public:
    explicit TZkReceiverCustomThread(bool CreateSuspended);
    ~TZkReceiverCustomThread() override;

    // Consumes Stream from its position; true when the caller may stop offering the buffer.
    // Status bit 0 is the limit flag: set when this endpoint's buffers for the connection
    // are full and the reader must slow down.
    virtual bool DoRead(TStream& Stream, TZkSocket Socket, TZkHeaderPack& HeaderPack, TZkProtocol Protocol,
                        uint16_t& DataType, int32_t& Status);
    // Runs on the main thread after each change of PacketCount by a TCP reader (only while
    // IsPacketProcessing is set).
    virtual void DoPacketProcessing() {}
    virtual void DeleteSocket(TZkSocket Socket);
    virtual void DeleteSocketGUID(TZkSocket Socket, const TGUID& GUID);
    virtual TGUID GetGUIDMy() { return TGUID{}; }
    // Delivers a command this endpoint originates; the base drops it.
    virtual void SendCommandToGUID(std::unique_ptr<TZkCmd> Cmd, const TGUID& GUIDFrom, const TGUID& GUIDTo,
                                   const TGUID& GUIDGroup);

    TZkSocketList& LockSocketList() ZK_ACQUIRE(FSocketListCS);
    void UnlockSocketList() ZK_RELEASE(FSocketListCS);
    TZkCriticalSection& SocketListLock() { return FSocketListCS; }
    TZkSocketList& SocketList() ZK_REQUIRES(FSocketListCS) { return *FSocketList; }
    TZkMutex& PacketLock() ZK_RETURN_CAPABILITY(CriticalSectionPacket) { return CriticalSectionPacket; }

    // Posts Msg to Parent through the message system (nothing without a parent).
    void PostToParent(uint32_t Msg, intptr_t WParam = 0, intptr_t LParam = 0);
    // A TCP reader whose connection ended in the middle of a video block: the parent's
    // viewers are to be cleared. Called on the reader's thread; the base does nothing.
    virtual void VideoConnectionLost() {}

    // Counts one read being processed (UDP: false, and nothing counted, when more than 100
    // are already); PacketDone undoes it.
    bool PacketBegin(bool DropWhenBusy);
    void PacketDone();

    TZkProtocol FProtocol = zkpTCP;
    int64_t OldIndex = 0;
    uint16_t wPort = 0;
    TZkSocket hReceiver = INVALID_SOCKET;
    TComponent* Parent = nullptr;  // not owned
    // When set, every read is counted in PacketCount while it is processed; set it before the
    // thread starts.
    std::atomic<bool> IsPacketProcessing{false};
    std::atomic<int32_t> PacketCount{0};
    // Optional; set before the thread starts.
    TZkCountConnectedChange ConnectionCountChange;

protected:
    std::unique_ptr<TZkSocketList> FSocketList ZK_PT_GUARDED_BY(FSocketListCS);
    // Guards the socket list's contents. A reader holds it while it cuts a read into blocks
    // and hands them on, so the receiver's pipeline lock (and every pipeline lock) is taken
    // inside it; the packet count lock is not.
    TZkCriticalSection FSocketListCS;
    // Makes the check and the change of PacketCount one step; taken alone.
    TZkMutex CriticalSectionPacket;
};

class TZkListenerThread;

// Reads one accepted TCP (or HTTP tunnel) connection and offers every read to the owner.
class TCPClientThread : public TZkBaseThread {
public:
    TCPClientThread(TZkListenerThread& Listener, TZkSocket Client);
    ~TCPClientThread() override;

    // Wakes a blocked read: shuts the connection down (the reader closes it itself).
    void StopThread() override;

    std::atomic<uint16_t> ADataType{0};
    // Bytes of the read buffer now: it grows with what arrives, up to ZK_READ_BUFFER_SIZE.
    int32_t ReadBufferSize() const { return FReadSize.load(); }
    TZkHeaderPack HeaderPack;
    TZkSocket ClientSocket = INVALID_SOCKET;
    int32_t ClientError = 0;

protected:
    void Execute() override;

private:
    friend class TZkListenerThread;
    void TCPRead(TMemoryStream& Buffer);
    void SendLimitNotice(bool Limit);
    // The count of reads in processing changed: the owner hears of it on the main thread.
    void PacketInc();
    void PacketDec();
    // The connection ended: 1026 to the parent, and the parent's viewers cleared when a video
    // block was being read.
    void DeleteClient();

    TZkListenerThread& FListener;
    bool FCountedOut = false;  // DoneTerminate has taken it off the connection count
    std::atomic<int32_t> FReadSize{0};
    // Guards ClientSocket between the reader's close and a shutdown from the stopping thread,
    // so a descriptor number the system may already have reused is never touched (the reader
    // alone changes it, so its own reads go without). Taken alone.
    TZkMutex FSocketLock;
};

class TZkListenerThread : public TZkBaseThread {
public:
    explicit TZkListenerThread(bool CreateSuspended);
    // Stops and joins every reader.
    ~TZkListenerThread() override;

    // Wakes the select: the listening socket is shut down (its owner closes it).
    void StopThread() override;

    int32_t ConnectedCount() const { return FConnectedCount.load(); }
    // 1 after an accept, 0 once a reader ended.
    int32_t CountConnect() const { return FCountConnect.load(); }
    // The largest and the summed read buffers of the running readers; any thread.
    int32_t LargestReadBuffer();
    int64_t ReadBufferBytes();

    TZkSocket hReceiver = INVALID_SOCKET;  // not owned
    TZkReceiverCustomThread* FReceiver = nullptr;
    TZkProtocol Protocol = zkpTCP;
    TComponent* Parent = nullptr;
    const TZkConnectionProperties* SenderConnectionProperties = nullptr;
    const TZkConnectionProperties* ReceiverConnectionProperties = nullptr;

protected:
    void Execute() override;

private:
    friend class TCPClientThread;
    void ListenServer();
    void UDPRead(TMemoryStream& Buffer);
    void ReapFinished();
    void StopClients();
    // The end handler of a reader, on the main thread: takes it off the connection count and
    // tells the owner's ConnectionCountChange.
    void DoneTerminate(TCPClientThread* Reader);
    // Tells the owner's ConnectionCountChange the count, on the main thread (waits for it).
    void DoConnectedCountChange();

    std::atomic<int32_t> FConnectedCount{0};
    std::atomic<int32_t> FCountConnect{0};
    // Guards the reader list and the readers' FCountedOut (listener, main and stopping
    // threads). Taken alone: readers are stopped and joined after it is given up.
    TZkMutex FClientsLock;
    std::vector<std::unique_ptr<TCPClientThread>> Clients ZK_GUARDED_BY(FClientsLock);
};

}  // namespace orbusta
