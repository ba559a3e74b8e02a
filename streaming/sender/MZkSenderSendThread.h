// The sender's send stream thread: one per data kind and media index, it connects to one
// receiver or media server (TCP, UDP or an HTTP tunnel), queues what the sender hands it, frames
// and writes it with the block writer and keeps an idle TCP link alive. Owned and joined by its
// TZkCamSender (main thread); producers call CopyStream on their own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/MZkThreadBase.h"
#include "foundation/net/MZkSocket.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/Forms.h"
#include "streaming/sender/MZkSenderOptions.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

class TZkCamSender;

// Message numbers a send thread posts to its sender (WParam = the data-kind word).
inline constexpr uint32_t ZK_MSG_SENDER_CONNECTED = 1025;
inline constexpr uint32_t ZK_MSG_SENDER_DISCONNECTED = 1026;
inline constexpr uint32_t ZK_MSG_SENDER_CONNECT_ERROR = 1027;
inline constexpr uint32_t ZK_MSG_SENDER_CONNECTING = 1028;
inline constexpr uint32_t ZK_MSG_SENDER_DEBUG = 1034;
inline constexpr uint32_t ZK_MSG_SENDER_CLEAR_BUFFER = 1038;

// The destination GUID of data a send thread dropped (payload of message 1038).
class TZkGUIDPayload : public TMessagePayload {
public:
    explicit TZkGUIDPayload(const TGUID& AGUID) : GUID(AGUID) {}
    TGUID GUID;
};

class TZkSendStreamThread : public TZkBaseThread {
public:
    // Created suspended with an empty queue; IndexPart 65535. The sender owns the object and
    // frees it after the thread has ended (it does not free itself).
    TZkSendStreamThread();
    ~TZkSendStreamThread() override;

    // Queues the bytes of Stream from its position to its end for the addressing given.
    // 0: queued (also before the connection is made: the data waits); 1: the connection has
    // been closed, nothing queued. Video keeps only the newest frame: a frame still queued is
    // replaced and the new one's time-since-previous field is zeroed. Data whose format differs
    // from the queued data's (audio rate, bits, channels; video encoding) empties the queue
    // first and posts 1038 with GUIDTo. Command items never merge: each travels as its own
    // block. Any thread.
    int32_t CopyStream(TMemoryStream& Stream, const TGUID& GUIDGroup, const TGUID& GUIDTo, const TGUID& GUIDFrom,
                       const TZkInfo& Info, int64_t FrameTime);
    // A command block, queued as CopyStream does, with the compression chosen for this
    // command and its sequence number N (SendCmdIndex, in the same step). NoDump keeps the
    // block out of the sender's dump (it carries a secret).
    int32_t CopyCmd(TMemoryStream& Stream, const TGUID& GUIDGroup, const TGUID& GUIDTo, const TGUID& GUIDFrom,
                    const TZkInfo& Info, int32_t N, TZkCompressionType Compression, bool NoDump);

    // Settings the sender hands over with each piece of data; any thread.
    void SetSendProperties(int32_t TimeMSecBetweenSend, bool UseGUID, TZkCompressionType Compression,
                           bool SetCompression);

    // FRealBufferSize := Size, or the socket's largest message size for 0; waits for the block
    // in progress.
    void SetBufferSize(uint32_t Size);
    uint32_t RealBufferSize() const { return FRealBufferSize.load(); }

    // The sender's session key; 0 without a sender.
    TZkSessionKey GetSessionKey() const;

    // Write 8 zero bytes at offset 15 (whole-frame record) or 24 (changed-area container);
    // position 0 afterwards. Nothing when the stream is too short.
    static void ResetDiffTimeToImage(TMemoryStream& Stream);
    static void ResetDiffTimeToImageChange(TMemoryStream& Stream);

    // Hands over a file to send from its position on (one block); the thread owns it until it
    // has gone out. False (the file stays the caller's) when a file is still being sent.
    bool SetFile(std::unique_ptr<TStream>& File, const TGUID& GUIDFrom, const TGUID& GUIDTo, const TGUID& GUIDGroup);
    // The same with the file's description (name, GUID, start offset) for its block.
    bool SetFile(std::unique_ptr<TStream>& File, const TZkInfo& FileInfo, const TGUID& GUIDFrom, const TGUID& GUIDTo,
                 const TGUID& GUIDGroup);
    bool HasFile() const;

    // True while data is queued or a pass is sending it.
    bool HasPendingData();
    // True while data waits in the queue (not yet taken by a pass).
    bool HasQueuedData();
    // Whether the connection has been closed (after a failed connect or at the end).
    bool SocketClosed() const { return FSocketClosed.load(); }

    // Detaches the thread from its sender: from the next use on, no more messages, events,
    // parameters or end notices from it. The sender still joins the thread before it goes.
    void DetachParent() { Parent.store(nullptr); }

    // The sender: it joins this thread before it is freed, so the pointer stays valid for
    // the thread's whole life (null once detached). Set before the thread starts.
    std::atomic<TZkCamSender*> Parent{nullptr};
    uint16_t DataType = 0;
    std::string ReceiverHost;
    uint16_t ReceiverPort = 0;
    TZkProtocol Protocol = zkpTCP;
    TZkMSendType SendType = zkmvstStream;
    uint16_t MediaIndex = 0;  // Info.MediaIndex of this channel
    std::atomic<uint32_t> FBufferSize{0};
    // The part counter of the block writer; the sender reads it back when the thread ends.
    std::atomic<uint16_t> IndexPart{65535};

    // Commands: the sequence number of the last command queued, and of the last one a pass
    // took (both 0 before the first).
    std::atomic<int32_t> SendCmdIndex{0};
    std::atomic<int32_t> SentCmdIndex{0};

    // Set while the thread has taken the queued data and can take more.
    std::atomic<bool> IsReadyForNext{false};
    // The newest queued video frame's time stamp.
    std::atomic<int64_t> FDebugStartTime{0};

protected:
    void Execute() override;
    // Tells the sender, on the main thread, that the thread has ended.
    void DoTerminate() override;
    // Wakes the wait, and a send blocked on a peer that does not read.
    void TerminatedSet() override;

private:
    bool ConnectTo();
    bool OpenProxyTunnel(int32_t TimeOut);
    void DisconnectFrom();
    bool SendNull();
    bool SendQueue();
    bool SendFilePass();
    // Writes one block. Pause and UseGUIDs are the settings the pass read with what it took,
    // so that a block starts without waiting for a producer that is queueing the next data.
    bool SendStream(TStream& Stream, uint16_t Kind, TZkCompressionType Compression, const TGUID& GUIDFrom,
                    const TGUID& GUIDTo, const TGUID& GUIDGroup, TZkInfo& Info, int32_t Pause, bool UseGUIDs,
                    bool Dump = true);
    int32_t QueueData(TMemoryStream& Stream, const TGUID& GUIDGroup, const TGUID& GUIDTo, const TGUID& GUIDFrom,
                      const TZkInfo& Info, int64_t FrameTime, const TZkCompressionType* Compression, bool NoDump,
                      int32_t CmdIndex);
    bool SendAll(const void* Data, int32_t Length);
    void Post(uint32_t Msg, intptr_t WParam, intptr_t LParam, std::unique_ptr<TMessagePayload> Payload = nullptr);
    void ReadySignal();
    void CloseSocket();
    // Appends one item to the queue, merged into the last one when the GUIDs match.
    void AddData(TMemoryStream& Stream, int64_t Count, const TGUID& GUIDGroup, const TGUID& GUIDTo,
                 const TGUID& GUIDFrom, TZkCompressionType Compression, bool NoDump) ZK_REQUIRES(CSCopyStream);

    // How one queued item goes out: set when the item starts (a merged item keeps its first).
    struct TItemMeta {
        TZkCompressionType Compression = zktcNone;
        bool NoDump = false;
    };

    // The queue and what describes it: guarded by CSCopyStream (producers, this thread). Taken
    // inside the sender's table lock by a hand-off; the sender's frame-count lock is taken
    // inside it; no application callback runs under it, and nothing under it takes it again.
    mutable TZkMutex CSCopyStream ZK_ACQUIRED_AFTER(CSSend);
    // Items: a 60-byte "hmSD" header pack, then the item's bytes. A pass swaps the queue with
    // FTaken (its own from then on) instead of copying it.
    std::unique_ptr<TMemoryStream> FQueue ZK_GUARDED_BY(CSCopyStream) = std::make_unique<TMemoryStream>();
    std::unique_ptr<TMemoryStream> FTaken = std::make_unique<TMemoryStream>();
    std::vector<TItemMeta> FQueueMeta ZK_GUARDED_BY(CSCopyStream);  // one per item of FQueue
    std::vector<TItemMeta> FTakenMeta;                              // one per item of FTaken
    std::atomic<int64_t> FQueuedSize{0};                            // FQueue's size, readable without the lock
    int64_t LastItemOffset ZK_GUARDED_BY(CSCopyStream) = -1;        // where the last item's header starts; -1: none
    TZkHeaderPack LastHeaderPack ZK_GUARDED_BY(CSCopyStream);
    TZkInfo Info ZK_GUARDED_BY(CSCopyStream);
    int32_t nImageCount ZK_GUARDED_BY(CSCopyStream) = 0;
    int32_t TimeMSecBetweenSend ZK_GUARDED_BY(CSCopyStream) = 0;
    bool UseGUID ZK_GUARDED_BY(CSCopyStream) = false;
    TZkCompressionType TypeCompression ZK_GUARDED_BY(CSCopyStream) = zktcNone;
    std::unique_ptr<TStream> FileStream ZK_GUARDED_BY(CSCopyStream);
    bool FileStart ZK_GUARDED_BY(CSCopyStream) = true;
    TGUID FileGUIDFrom ZK_GUARDED_BY(CSCopyStream){}, FileGUIDTo ZK_GUARDED_BY(CSCopyStream){},
        FileGUIDGroup ZK_GUARDED_BY(CSCopyStream){};
    bool FSending ZK_GUARDED_BY(CSCopyStream) = false;  // a pass is sending what it took

    // Guards the packet size during a block: held while a block is written, with the sender's
    // settings and dump locks taken inside it and the application's OnSendFileData called
    // under it; CSCopyStream is taken inside it briefly. SetBufferSize takes it inside the
    // sender's table lock.
    TCriticalSection CSSend;
    std::atomic<uint32_t> FRealBufferSize{0};

    // The connection: opened, used and closed by this thread only. FSocketLock guards the
    // descriptor against a shutdown from the thread that requests termination (this thread
    // alone changes it, so its own uses go without). Taken alone.
    TZkMutex FSocketLock;
    TZkSocket FSocket = INVALID_SOCKET;
    std::atomic<bool> FSocketClosed{false};
    bool FConnected = false;
    TZkSockAddrIn FSockAddr;
};

}  // namespace orbusta
