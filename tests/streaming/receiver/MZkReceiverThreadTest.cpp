// The listener and its TCP readers against real loopback peers: bytes reach DoRead, the
// connection messages arrive on the main thread, silent and empty inputs do not stop
// reception, and stopping ends every reader.
#include "streaming/receiver/MZkReceiverThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkMessages.h"
#include "foundation/net/MZkSocket.h"
#include "streaming/wire/MZkCmd.h"
#include "streaming/wire/MZkConnectionProp.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

// Each test starts a real listener on a loopback socket and puts this recording endpoint in the
// place of the owner. Bytes sent by a test's client pass through the listener's reader into
// DoRead, which stores them under a mutex, while connection messages and count changes arrive on
// the main thread. A Rig wires the parts together, starts the listener last and tears it down
// first. Because results come from other threads, tests wait with PumpUntil for a condition before
// checking exact values.
class RecordingEndpoint : public TZkReceiverCustomThread {
public:
    RecordingEndpoint() : TZkReceiverCustomThread(true) {}
    // Takes what lies between the stream's position and its end, so a reader that passed the
    // keep-alives on would show up in FBytes. Status goes to the hook by reference, which lets a
    // test answer the reader as a busy owner would.
    bool DoRead(TStream& Stream, TZkSocket Socket, TZkHeaderPack& HeaderPack, TZkProtocol Protocol, uint16_t&,
                int32_t& Status) override {
        std::string chunk(size_t(Stream.Size() - Stream.Position()), '\0');
        Stream.Read(chunk.data(), int64_t(chunk.size()));
        // Called before FMutex is taken: the hook may use its own locks or call the accessors
        // below, which would deadlock on this non-recursive mutex if it were already held.
        if (OnRead) OnRead(chunk, Socket, HeaderPack, Status);
        std::lock_guard lock(FMutex);
        (Protocol == zkpUDP ? FDatagrams : FBytes) += chunk;
        ++FReads;
        // Sampled while the read is still in progress, to show whether the packet was counted
        // before DoRead was entered.
        FCountsInRead.push_back(PacketCount.load());
        return true;
    }
    void SendCommandToGUID(std::unique_ptr<TZkCmd> Cmd, const TGUID&, const TGUID&, const TGUID&) override {
        std::lock_guard lock(FMutex);
        FCommands.push_back(Cmd->Cmd());
    }
    // Stores the calling thread's kind together with the count at that moment, so one comparison
    // covers both.
    void DoPacketProcessing() override {
        std::lock_guard lock(FMutex);
        FProcessing.push_back({IsMainThread(), PacketCount.load()});
    }
    void VideoConnectionLost() override { ++VideoLost; }

    // Like the other accessors, returns a copy made under the lock, so a test can compare it while
    // a reader goes on appending.
    std::string Bytes() {
        std::lock_guard lock(FMutex);
        return FBytes;
    }
    std::string Datagrams() {
        std::lock_guard lock(FMutex);
        return FDatagrams;
    }
    int Reads() {
        std::lock_guard lock(FMutex);
        return FReads;
    }
    std::vector<std::string> Commands() {
        std::lock_guard lock(FMutex);
        return FCommands;
    }
    std::vector<std::pair<bool, int32_t>> Processing() {
        std::lock_guard lock(FMutex);
        return FProcessing;
    }
    std::vector<int32_t> CountsInRead() {
        std::lock_guard lock(FMutex);
        return FCountsInRead;
    }

    // Runs on the reader's thread with each chunk, before it is recorded.
    std::function<void(const std::string&, TZkSocket, TZkHeaderPack&, int32_t&)> OnRead;
    // Atomic because VideoConnectionLost increments it without taking FMutex.
    std::atomic<int> VideoLost{0};

protected:
    // Nothing to run: Rig starts only the listener, and the endpoint serves purely as the target
    // of its calls.
    void Execute() override {}

private:
    std::mutex FMutex;
    std::string FBytes, FDatagrams;
    int FReads = 0;
    std::vector<std::string> FCommands;
    std::vector<std::pair<bool, int32_t>> FProcessing;
    std::vector<int32_t> FCountsInRead;
};

// Uses EXPECT because ASSERT macros return void and can't be used in a function that returns a
// value.
int Connect(uint16_t Port) {
    const int s = test::ConnectLoopback(Port);
    EXPECT_GE(s, 0);
    return s;
}

// Owns everything one listener needs. The listener keeps raw pointers to endpoint, parent and
// props, so these must outlive it.
struct Rig {
    // Setup runs on the endpoint before the listener starts.
    explicit Rig(TZkProtocol Protocol, const std::function<void(RecordingEndpoint&)>& Setup = nullptr) {
        // Also fills in port, which clients need to connect.
        socket = test::BindLoopback(Protocol == zkpUDP ? SOCK_DGRAM : SOCK_STREAM, port);
        endpoint.Parent = &parent;
        endpoint.FProtocol = Protocol;
        if (Setup) Setup(endpoint);
        // Registered before the listener starts, so that a connection made at once can't send a
        // message nobody records. The handlers capture this and must be removed before the Rig is
        // gone.
        for (uint32_t msg : {ZK_MSG_DISCONNECTED, ZK_MSG_CONNECTING, ZK_MSG_CONNECT_ERROR})
            ZkMessages->RegisterMessageHandler2(&parent, int32_t(msg), [this, msg](TMessage&) {
                std::lock_guard lock(mutex);
                messages.push_back(msg);
            });
        // Created without running, which leaves time to set the fields below.
        listener = std::make_unique<TZkListenerThread>(true);
        listener->Event = std::make_unique<TEvent>(false, false);
        listener->hReceiver = socket;
        listener->FReceiver = &endpoint;
        listener->Protocol = Protocol;
        listener->Parent = &parent;
        listener->SenderConnectionProperties = &props;
        listener->ReceiverConnectionProperties = &props;
        // Must stay last: from here on another thread reads the fields set above.
        StartThread(listener.get());
    }
    ~Rig() {
        // Goes first, since it joins the readers, which still use the endpoint and the properties.
        // Only then are the handlers dropped and the listening socket closed.
        listener.reset();
        ZkMessages->UnRegister2(&parent);
        ::close(socket);
    }
    int Count(uint32_t msg) {
        std::lock_guard lock(mutex);
        return int(std::count(messages.begin(), messages.end(), msg));
    }

    uint16_t port = 0;
    int socket = -1;
    TComponent parent;
    RecordingEndpoint endpoint;
    TZkConnectionProperties props;
    std::unique_ptr<TZkListenerThread> listener;
    std::mutex mutex;
    std::vector<uint32_t> messages;
};

TEST(MZkReceiverThread, TcpBytesReachDoReadAndTheConnectionIsReported) {
    Rig rig(zkpTCP);
    int c = Connect(rig.port);
    // Keep-alives alone never reach DoRead; the bytes after them do.
    const std::string data = "CON_NULLCON_NULLhello, receiver";
    // One send of 31 bytes: two keep-alives of 8 bytes each, then 15 bytes of text. Only the 15
    // may be recorded.
    ASSERT_EQ(::send(c, data.data(), data.size(), 0), ssize_t(data.size()));
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Bytes() == "hello, receiver"; }));
    ::send(c, "CON_NULL", 8, 0);
    ::close(c);
    // Waiting for the disconnect means the closing keep-alive has been dealt with too, so the read
    // count of 1 below also proves that it was not delivered.
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Count(ZK_MSG_DISCONNECTED) == 1; }));
    EXPECT_EQ(rig.Count(ZK_MSG_CONNECTING), 1);
    EXPECT_EQ(rig.endpoint.Reads(), 1);
    // Waited for rather than checked at once, because the reader may still be finishing when its
    // disconnect message arrives.
    EXPECT_TRUE(test::PumpUntil([&] { return rig.listener->ConnectedCount() == 0; }));
}

TEST(MZkReceiverThread, StoppingEndsTwentySilentReaders) {
    // A reader that failed to stop would block the join in rig.reset(), where no PumpUntil timeout
    // applies.
    test::Watchdog dog("stopping readers");
    // Held by pointer so the test can destroy the rig while its clients are still open.
    auto rig = std::make_unique<Rig>(zkpTCP);
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(Connect(rig->port));
    // Without this wait the reset could run before some connections have a reader, and fewer than
    // twenty would be tested.
    ASSERT_TRUE(test::PumpUntil([&] { return rig->listener->ConnectedCount() == 20; }));
    rig.reset();  // shuts down and joins every reader
    for (int c : clients) {
        char b;
        // A result of 0 is an orderly end of stream; an aborted connection would give -1.
        EXPECT_EQ(::recv(c, &b, 1, 0), 0);  // the receiver's side was closed
        ::close(c);
    }
}

TEST(MZkReceiverThread, IdleReadersHoldLittleMemoryAndBusyOnesReadEverything) {
    // 200 connections that sent one byte each: their readers hold small buffers (a full-size
    // buffer each would be 130 MB). A connection that then sends 4 MB grows its buffer and
    // delivers every byte.
    Rig rig(zkpTCP);
    std::vector<int> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(Connect(rig.port));
        ASSERT_EQ(::send(clients.back(), "x", 1, 0), 1);
    }
    // Bytes from different connections can't merge into one read, so 200 clients sending one byte
    // each give exactly 200 reads.
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Reads() == 200; }, 20000));
    // The sum over all readers may be at most 3,276,800 bytes, an average of 16384 each.
    EXPECT_LE(rig.listener->ReadBufferBytes(), 200 * 16384);
    std::string big(4 * 1024 * 1024, '\0');
    // The i / 4096 term shifts the pattern from block to block, so a lost or swapped block is
    // noticed. Byte 0 is 'a', and byte 4096 is 'v' where the first term alone would give 'u'.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7 + i / 4096) % 26);
    // A blocking send of 4 MB can stall until the receiver catches up, so it runs beside the main
    // thread, which has to keep pumping. send may take only part of the data, hence the loop.
    std::thread writer([&] {
        for (size_t sent = 0; sent < big.size();) {
            const ssize_t n = ::send(clients[0], big.data() + sent, big.size() - sent, 0);
            // Ends the loop on a failed send, so the join below still returns.
            if (n <= 0) break;
            sent += size_t(n);
        }
    });
    // The result is kept and asserted only after the join: a failed ASSERT returns from the test,
    // and destroying a thread that is still joinable terminates the program.
    const bool all = test::PumpUntil([&] { return rig.endpoint.Bytes().size() >= 200 + big.size(); }, 30000);
    writer.join();
    ASSERT_TRUE(all);
    // The first 200 bytes are the clients' single 'x' bytes, all recorded before the writer
    // started. Comparing inside EXPECT_TRUE avoids printing megabytes on failure.
    EXPECT_TRUE(rig.endpoint.Bytes().substr(200) == big);
    EXPECT_GT(rig.listener->LargestReadBuffer(), 16384);
    EXPECT_LE(rig.listener->LargestReadBuffer(), ZK_READ_BUFFER_SIZE);
    for (int c : clients) ::close(c);
}

TEST(MZkReceiverThread, UdpEmptyDatagramDoesNotStopReception) {
    Rig rig(zkpUDP);
    const int c = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto sendTo = [&](const std::string& s) { test::SendDatagram(c, rig.port, s); };
    // A receive of 0 bytes means end of stream on TCP but is a valid datagram on UDP, so the
    // listener must carry on.
    sendTo("");
    sendTo("first");
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Datagrams() == "first"; }));
    // The second round shows that an empty datagram is also harmless after real data has been
    // received.
    sendTo("");
    sendTo("second");
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Datagrams() == "firstsecond"; }));
    ::close(c);
}

TEST(MZkReceiverThread, ConnectionCountChangesReachTheOwnerOnTheMainThread) {
    // Declared before the rig so they outlive its callbacks. They have no lock because the
    // callback is expected on the main thread, the one that reads them; offMain checks that.
    std::vector<int32_t> counts;
    bool offMain = false;
    Rig rig(zkpTCP, [&](RecordingEndpoint& E) {
        E.ConnectionCountChange = [&](int32_t Count) {
            offMain = offMain || !IsMainThread();
            counts.push_back(Count);
        };
    });
    ASSERT_TRUE(test::PumpUntil([&] { return counts.size() == 1; }));  // the listener's start
    const int a = Connect(rig.port);
    // Each change is awaited before the next step. Otherwise two connects or closes could overlap
    // and the exact sequence 0, 1, 2, 1, 0 would not be guaranteed.
    ASSERT_TRUE(test::PumpUntil([&] { return !counts.empty() && counts.back() == 1; }));
    EXPECT_TRUE(test::PumpUntil([&] { return rig.listener->CountConnect() == 1; }));
    const int b = Connect(rig.port);
    ASSERT_TRUE(test::PumpUntil([&] { return !counts.empty() && counts.back() == 2; }));
    ::close(a);
    ASSERT_TRUE(test::PumpUntil([&] { return !counts.empty() && counts.back() == 1; }));
    ::close(b);
    ASSERT_TRUE(test::PumpUntil([&] { return !counts.empty() && counts.back() == 0; }));
    EXPECT_EQ(counts, (std::vector<int32_t>{0, 1, 2, 1, 0}));
    EXPECT_FALSE(offMain);
    EXPECT_EQ(rig.listener->ConnectedCount(), 0);
    EXPECT_EQ(rig.listener->CountConnect(), 0);
}

TEST(MZkReceiverThread, KeepAlivesAloneKeepTheReaderWithoutReads) {
    Rig rig(zkpTCP);
    const int c = Connect(rig.port);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::send(c, "CON_NULL", 8, 0), 8);
    ASSERT_TRUE(test::PumpUntil([&] { return rig.listener->ConnectedCount() == 1; }));
    ::send(c, "data", 4, 0);
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Bytes() == "data"; }));
    // One read for "data" alone: none of the three keep-alives before it produced a call.
    EXPECT_EQ(rig.endpoint.Reads(), 1);
    EXPECT_EQ(rig.Count(ZK_MSG_DISCONNECTED), 0);
    ::close(c);
}

// The owner's buffers are full for the first reads: one notice, small paced reads, one notice
// when it clears, then full-size reads again.
TEST(MZkReceiverThread, LimitFlagSlowsTheReaderAndSendsOneNoticeEachWay) {
    using Clock = std::chrono::steady_clock;
    std::mutex m;
    std::vector<size_t> sizes;
    std::vector<Clock::time_point> times;
    Rig rig(zkpTCP, [&](RecordingEndpoint& E) {
        E.OnRead = [&](const std::string& Chunk, TZkSocket, TZkHeaderPack&, int32_t& Status) {
            std::lock_guard lock(m);
            sizes.push_back(Chunk.size());
            times.push_back(Clock::now());
            // The size is already stored, so reads 1 and 2 set the limit bit and read 3 is the
            // first to leave it clear.
            if (sizes.size() < 3) Status |= 1;
        };
    });
    const int c = Connect(rig.port);
    ASSERT_EQ(::send(c, std::string(1000, 'a').data(), 1000, 0), 1000);
    // Holding back the rest until the notice is out keeps the first read at exactly 1000 bytes and
    // ensures that the reader is already limited when the 30000 arrive.
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Commands().size() == 1; }));
    const std::string rest(30000, 'b');
    ASSERT_EQ(::send(c, rest.data(), rest.size(), 0), ssize_t(rest.size()));
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Bytes().size() == 31000; }));
    EXPECT_EQ(rig.endpoint.Commands(), (std::vector<std::string>{"ZKS_LIMIT_BUFFER", "ZKS_NOT_LIMIT_BUFFER"}));
    // Declared after the rig, so it is released before the rig's destructor joins a reader that
    // might want this mutex.
    std::lock_guard lock(m);
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_EQ(sizes[1], 8192u);
    EXPECT_EQ(sizes[2], 8192u);
    // Reads 2 and 3 are paced at 8192 bytes each; read 3 clears the limit, so read 4 takes the
    // remaining 13616 in one go.
    EXPECT_EQ(sizes[3], 30000u - 2 * 8192u);
    EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(150));  // a pause after a limited read
    ::close(c);
}

TEST(MZkReceiverThread, CountedReadsAreReportedOnTheMainThread) {
    Rig rig(zkpTCP, [](RecordingEndpoint& E) { E.IsPacketProcessing = true; });
    const int c = Connect(rig.port);
    ::send(c, "abc", 3, 0);
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Processing().size() == 2; }));
    // Two reports for one read: the count is 1 when the read is announced and back to 0 when it is
    // done.
    EXPECT_EQ(rig.endpoint.Processing(), (std::vector<std::pair<bool, int32_t>>{{true, 1}, {true, 0}}));
    EXPECT_EQ(rig.endpoint.CountsInRead(), (std::vector<int32_t>{1}));
    ::close(c);
}

TEST(MZkReceiverThread, BusyUdpOwnerDropsDatagramsUntilReadsAreDone) {
    Rig rig(zkpUDP, [](RecordingEndpoint& E) { E.IsPacketProcessing = true; });
    const int c = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto sendTo = [&](const std::string& s) { test::SendDatagram(c, rig.port, s); };
    rig.endpoint.PacketCount = 101;  // as if 101 reads were being processed
    sendTo("dropped");
    // Wait until the listener has taken the datagram off the socket.
    ASSERT_TRUE(test::PumpUntil([&] {
        int pending = 0;
        ::ioctl(rig.socket, FIONREAD, &pending);
        // FIONREAD gives 0 when no datagram with data is waiting, so "dropped" was consumed and
        // not merely left in the queue.
        return pending == 0;
    }));
    EXPECT_EQ(rig.endpoint.Reads(), 0);
    rig.endpoint.PacketCount = 0;
    sendTo("kept");
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Datagrams().find("kept") != std::string::npos; }));
    EXPECT_EQ(rig.endpoint.Datagrams().find("dropped"), std::string::npos);
    // The count restarted from 0, so the accepted datagram sees itself as the only read in
    // progress.
    EXPECT_EQ(rig.endpoint.CountsInRead().back(), 1);
    EXPECT_TRUE(test::PumpUntil([&] { return rig.endpoint.PacketCount.load() == 0; }));  // done after the read
    ::close(c);
}

// A connection that ends while a video block is being read asks for the viewers to be
// cleared; one that ends inside another kind of block does not.
TEST(MZkReceiverThread, ConnectionLostInsideAVideoBlockIsReported) {
    struct Case {
        int32_t Kind;
        int Expected;
    };
    for (const Case& t : {Case{ZkDataTypeVideo, 1}, Case{ZkDataTypeAudio, 0}}) {
        SCOPED_TRACE(t.Kind);
        const TGUID from = ConvertGUID("{11111111-2222-3333-4444-555555555555}");
        // Setup runs inside the Rig constructor, so the endpoint's address is stored for the hook,
        // which runs later on the reader's thread.
        RecordingEndpoint* owner = nullptr;
        Rig rig(zkpTCP, [&](RecordingEndpoint& E) {
            owner = &E;
            E.OnRead = [&, from](const std::string&, TZkSocket Socket, TZkHeaderPack& Pack, int32_t&) {
                // Puts the connection in the middle of a block: a length of 100 and a header of 40
                // are declared, but only 15 bytes ever arrive before the close.
                Pack.LenPack = 100;
                Pack.GUIDFrom = from;
                // The item is shared with the receiver's own code, so it is created and filled in
                // before the list is unlocked.
                TZkSocketList& list = owner->LockSocketList();
                TZkSocketItem* item = list.CreateGUID(Socket, from);
                item->HeaderSize = 40;
                item->tData = t.Kind;
                owner->UnlockSocketList();
            };
        });
        const int c = Connect(rig.port);
        ::send(c, "part of a block", 15, 0);
        ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Reads() == 1; }));
        ::close(c);
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Count(ZK_MSG_DISCONNECTED) == 1; }));
        // The reader is off the count only once it has ended, after its last report.
        ASSERT_TRUE(test::PumpUntil([&] { return rig.listener->ConnectedCount() == 0; }));
        EXPECT_EQ(rig.endpoint.VideoLost.load(), t.Expected);
    }
}

}  // namespace
}  // namespace orbusta
