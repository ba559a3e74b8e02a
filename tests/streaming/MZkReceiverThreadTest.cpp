// The listener and its TCP readers against real loopback peers: bytes reach DoRead, the
// connection messages arrive on the main thread, silent and empty inputs do not stop
// reception, and stopping ends every reader.
#include "streaming/MZkReceiverThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/MZkMessages.h"
#include "streaming/MZkConnectionProp.h"
#include "streaming/MZkSocket.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

// Drives a real TZkListenerThread over loopback sockets and checks what comes out at the far end.
// Rig binds a socket, hands it to the listener and names a RecordingEndpoint as the receiver; the
// endpoint appends the payload to one string for UDP and another for other protocols, while Rig
// collects the connection messages. Both records sit behind mutexes because the tests read them
// while reception is running. The tests wait through PumpUntil instead of sleeping, and stop the
// listener by destroying the Rig.
class RecordingEndpoint : public TZkReceiverCustomThread {
public:
    RecordingEndpoint() : TZkReceiverCustomThread(true) {}
    bool DoRead(TStream& Stream, TZkSocket, TZkHeaderPack&, TZkProtocol Protocol, uint16_t&, int32_t&) override {
        // Takes only what lies after the current position: a 31-byte stream positioned at 16
        // yields 15 bytes.
        std::string chunk(size_t(Stream.Size() - Stream.Position()), '\0');
        Stream.Read(chunk.data(), int64_t(chunk.size()));
        std::lock_guard lock(FMutex);
        (Protocol == zkpUDP ? FDatagrams : FBytes) += chunk;
        // Counts calls, not bytes, so a call with an empty chunk would still show up here.
        ++FReads;
        return true;
    }
    std::string Bytes() { std::lock_guard lock(FMutex); return FBytes; }
    std::string Datagrams() { std::lock_guard lock(FMutex); return FDatagrams; }
    int Reads() { std::lock_guard lock(FMutex); return FReads; }

protected:
    void Execute() override {}

private:
    std::mutex FMutex;
    std::string FBytes, FDatagrams;
    int FReads = 0;
};

// A socket bound to 127.0.0.1 on a port the system picks.
int BoundSocket(int Type, uint16_t& Port) {
    int s = ::socket(AF_INET, Type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port was left at 0 for bind, so the real one is known only once getsockname has written
    // it back into a.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    // The backlog lets clients finish connecting before the listener thread has accepted them.
    if (Type == SOCK_STREAM) ::listen(s, 100);
    return s;
}

// Returns a blocking socket that the caller must close; a failed connect is recorded as a test
// failure, but the descriptor is still returned.
int Connect(uint16_t Port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

struct Rig {
    explicit Rig(TZkProtocol Protocol) {
        socket = BoundSocket(Protocol == zkpUDP ? SOCK_DGRAM : SOCK_STREAM, port);
        endpoint.Parent = &parent;
        endpoint.FProtocol = Protocol;
        // Handlers are registered before the listener starts, so an early connection message is
        // not missed. They capture this, so they must be unregistered before the Rig goes away.
        for (uint32_t msg : {ZK_MSG_DISCONNECTED, ZK_MSG_CONNECTING, ZK_MSG_CONNECT_ERROR})
            ZkMessages->RegisterMessageHandler2(&parent, int32_t(msg), [this, msg](TMessage&) {
                std::lock_guard lock(mutex);
                messages.push_back(msg);
            });
        listener = std::make_unique<TZkListenerThread>(true);
        listener->Event = std::make_unique<TEvent>(false, false);
        listener->hReceiver = socket;
        listener->FReceiver = &endpoint;
        listener->Protocol = Protocol;
        listener->Parent = &parent;
        listener->SenderConnectionProperties = &props;
        listener->ReceiverConnectionProperties = &props;
        // Started last, once the socket, endpoint and properties that the thread works with are in
        // place.
        StartThread(listener.get());
    }
    ~Rig() {
        // The listener goes first because it uses the socket, endpoint and parent, which must
        // outlive it.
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
    // 16 bytes of keep-alives precede 15 bytes of payload, and only those 15 may be recorded.
    ASSERT_EQ(::send(c, data.data(), data.size(), 0), ssize_t(data.size()));
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Bytes() == "hello, receiver"; }));
    ::send(c, "CON_NULL", 8, 0);
    ::close(c);
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Count(ZK_MSG_DISCONNECTED) == 1; }));
    EXPECT_EQ(rig.Count(ZK_MSG_CONNECTING), 1);
    // Checked after the disconnect, so a trailing keep-alive passed on to DoRead would have raised
    // the count to 2.
    EXPECT_EQ(rig.endpoint.Reads(), 1);
    EXPECT_TRUE(test::PumpUntil([&] { return rig.listener->ConnectedCount() == 0; }));
}

TEST(MZkReceiverThread, StoppingEndsTwentySilentReaders) {
    test::Watchdog dog("stopping readers");
    auto rig = std::make_unique<Rig>(zkpTCP);
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(Connect(rig->port));
    // Waits until all 20 are counted, so that stopping is tested against running readers and not
    // connections still queued in the backlog.
    ASSERT_TRUE(test::PumpUntil([&] { return rig->listener->ConnectedCount() == 20; }));
    rig.reset();  // shuts down and joins every reader
    for (int c : clients) {
        char b;
        EXPECT_EQ(::recv(c, &b, 1, 0), 0);  // the receiver's side was closed
        ::close(c);
    }
}

TEST(MZkReceiverThread, UdpEmptyDatagramDoesNotStopReception) {
    Rig rig(zkpUDP);
    int c = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(rig.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto sendTo = [&](const std::string& s) {
        ::sendto(c, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    };
    // A zero-length datagram makes a receive call return 0, which on TCP would mean that the peer
    // has closed.
    sendTo("");
    sendTo("first");
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Datagrams() == "first"; }));
    sendTo("");
    sendTo("second");
    // The record accumulates, so the second payload is appended to the first and the empty
    // datagrams add nothing.
    ASSERT_TRUE(test::PumpUntil([&] { return rig.endpoint.Datagrams() == "firstsecond"; }));
    ::close(c);
}

}  // namespace
}  // namespace orbusta
