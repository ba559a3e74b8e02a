// The socket wrappers and helpers over real loopback TCP connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/MZkSocket.h"
#include "platform/rtl/Streams.h"
#include "streaming/wire/MZkSocketUtil.h"
#include "support/InetTestServers.h"

namespace orbusta {
namespace {

// A connected loopback TCP pair made through the wrappers: Client and Server ends.
struct TcpPair {
    TZkSocket Client = INVALID_SOCKET;
    TZkSocket Server = INVALID_SOCKET;

    // One thread can play both sides because the kernel completes the connect through the listen
    // queue before accept is called. The checks are EXPECT since the ASSERT macros return from the
    // function and do not compile in a constructor.
    TcpPair() {
        TZkSocket listener = ZkMSocket(AF_INET, SOCK_STREAM, 0);
        TZkSockAddrIn addr;
        // Port 0 lets the system choose a free port, which getsockname then reports. It is already
        // in network order, so it is copied below without htons.
        ZkMInitSockAddrIn(AF_INET, 0, htonl(INADDR_LOOPBACK), addr);
        EXPECT_EQ(ZkMBind(listener, addr, sizeof(addr)), 0);
        EXPECT_EQ(ZkMListen(listener, 4), 0);
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
        addr.sin_port = bound.sin_port;
        Client = ZkMSocket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(ZkMConnect(Client, addr, sizeof(addr)), 0);
        TZkSockAddrIn peer;
        int32_t peerLen = 0;
        Server = ZkMAccept(listener, &peer, &peerLen);
        EXPECT_EQ(peer.sin_addr, htonl(INADDR_LOOPBACK));
        // The accepted connection does not depend on the listener, which can go at once.
        ZkMCloseSocket(listener);
    }
    ~TcpPair() {
        // Tests may close an end themselves: ZkMCloseSocket sets the variable to INVALID_SOCKET,
        // and closing that again does nothing.
        ZkMCloseSocket(Client);
        ZkMCloseSocket(Server);
    }
};

TEST(SocketLayerTest, ErrorsAreReportedInTheSuitesNumbers) {
    TcpPair pair;
    int32_t saved = -1;
    // saved receives the earlier mode, 0 for blocking, and has to be handed to ZkMRestoreSocket to
    // bring it back.
    ASSERT_EQ(ZkMSetNotBlockSocket(pair.Client, saved), 0);
    EXPECT_EQ(saved, 0);
    char c;
    // The peer has sent nothing, so a non-blocking receive fails at once instead of waiting. The
    // error is read right after the call, before another call can replace it.
    EXPECT_EQ(ZkMRecv(pair.Client, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(ZkMSocketError(), WSAEWOULDBLOCK);
    EXPECT_EQ(ZkMRestoreSocket(pair.Client, saved), 0);

    // A connect to a closed port is refused.
    TZkSocket s = ZkMSocket(AF_INET, SOCK_STREAM, 0);
    TZkSockAddrIn addr;
    ZkMInitSockAddrIn(AF_INET, htons(static_cast<uint16_t>(test::PickFreePort())), htonl(INADDR_LOOPBACK), addr);
    EXPECT_EQ(ZkMConnect(s, addr, sizeof(addr)), SOCKET_ERROR);
    EXPECT_EQ(ZkMSocketError(), WSAECONNREFUSED);
    ZkMCloseSocket(s);
    EXPECT_EQ(s, INVALID_SOCKET);
    // Closing and removing a variable that holds no socket does nothing.
    ZkMCloseSocket(s);
    ZkMRemoveSocket(s);
    EXPECT_EQ(s, INVALID_SOCKET);
    EXPECT_EQ(ZkMRecv(-1, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(ZkMSocketError(), WSAENOTSOCK);
    // A live socket asked with 0 reports 8192, while a bad descriptor gives back the second
    // argument.
    EXPECT_EQ(ZkMGetSendBufferSize(pair.Client, 0), 8192u);
    EXPECT_EQ(ZkMGetSendBufferSize(-1, 1400), 1400u);
}

// On POSIX systems, writing to a connection the peer has closed can raise SIGPIPE, which ends the
// process by default. Getting as far as the checks is therefore part of the test.
TEST(SocketLayerTest, SendToAClosedPeerFailsWithoutKillingTheProcess) {
    TcpPair pair;
    ZkMCloseSocket(pair.Server);
    std::vector<char> data(1 << 16, 'x');
    int32_t result = 0;
    // The first sends may still succeed, because the kernel accepts the data before the peer's
    // reset arrives. Which of the two errors then shows up depends on timing.
    for (int i = 0; i < 50 && result != SOCKET_ERROR; ++i)
        result = ZkMSend(pair.Client, data.data(), static_cast<int32_t>(data.size()), 0);
    EXPECT_EQ(result, SOCKET_ERROR);
    int32_t error = ZkMSocketError();
    EXPECT_TRUE(error == WSAECONNRESET || error == WSAESHUTDOWN) << error;
}

TEST(SocketLayerTest, SelectOverListsAndHighDescriptors) {
    TcpPair pair;
    // A descriptor above what fd_set can hold still works.
    TZkSocket high = ::fcntl(pair.Server, F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1500);
    ASSERT_EQ(ZkMSend(pair.Client, "ping", 4, 0), 4);
    // The lists are input and output: on return they hold just the sockets that are ready.
    TZkSocketArray read{high};
    EXPECT_EQ(ZkMWSSelect(0, &read, nullptr, nullptr, 2000), 1);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], high);

    // Nothing to read: the time-out passes and the list comes back empty.
    char buffer[8];
    // The "ping" must be taken out first, or the socket would still count as readable.
    ASSERT_EQ(ZkMRecv(high, buffer, sizeof(buffer), 0), 4);
    read = {high};
    TZkSocketArray write{pair.Client};
    int64_t start = test::SteadyMs();
    // An idle connection can be written to at once, so this call returns 1 without waiting and
    // empties the read list. The time measured below thus comes from the second call.
    EXPECT_EQ(ZkMWSSelect(0, &read, &write, nullptr, 150), 1);
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(write, TZkSocketArray{pair.Client});
    read = {high};
    EXPECT_EQ(ZkMWSSelect(0, &read, nullptr, nullptr, 150), 0);
    EXPECT_GE(test::SteadyMs() - start, 140);

    // More than 64 sockets in a list: that list takes part empty.
    ASSERT_EQ(ZkMSend(pair.Client, "ping", 4, 0), 4);
    // Data is waiting again, so the empty result comes from the 65 entries and not from a quiet
    // socket.
    TZkSocketArray many(65, high);
    EXPECT_EQ(ZkMWSSelect(0, &many, nullptr, nullptr, 50), 0);
    EXPECT_TRUE(many.empty());

    TZkFDSet set;
    ZkMFD_SET(high, set);
    // Adding the same socket twice keeps one entry.
    ZkMFD_SET(high, set);
    EXPECT_EQ(set.fd_count, 1u);
    TZkTimeVal tv;
    ZkSetTimeOut(1500, tv);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    // The last "ping" has not been read, so the set is ready without waiting out the 1.5 seconds.
    EXPECT_EQ(ZkMSelect(0, &set, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(ZkMFD_ISSET(high, set));
    ::close(high);
}

// With WaitAll the call goes on until the buffer is full (10 + 15 = 25), the peer closes or the
// time runs out; without it the first arrival is enough. In both early endings the bytes that came
// are returned, not an error.
TEST(SocketLayerTest, NonBlockingReceiveCollectsArrivalsAndStopsWhenThePeerCloses) {
    struct Case {
        bool WaitAll;
        std::vector<std::string> Arrivals;
        bool CloseAfter;
        int32_t Expected;
        bool Fast;  // returns well before the time-out
    };
    const Case cases[] = {
        {true, {"0123456789", "abcdefghijklmno"}, false, 25, true},
        {false, {"0123456789"}, false, 10, true},
        {true, {"abc"}, true, 3, true},    // the peer closes: what came, at once
        {true, {"abc"}, false, 3, false},  // nothing more: the time-out ends it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Expected);
        TcpPair pair;
        std::thread peer([&] {
            for (const std::string& a : c.Arrivals) {
                ZkMSend(pair.Server, a.data(), static_cast<int32_t>(a.size()), 0);
                // The pause keeps the pieces apart, so WaitAll has to put its result together from
                // more than one receive.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            if (c.CloseAfter) ZkMShutdownSocket(pair.Server);
        });
        char buffer[25] = {};
        int64_t start = test::SteadyMs();
        int32_t got = ZkMRecvNonBlock(pair.Client, buffer, 25, 1500, c.WaitAll);
        // Taken before the join, so the sleeps of the peer thread do not count. The join itself
        // must come before pair and c go out of scope, as the thread refers to both.
        int64_t took = test::SteadyMs() - start;
        peer.join();
        EXPECT_EQ(got, c.Expected);
        std::string all;
        for (const std::string& a : c.Arrivals) all += a;
        // An error is negative and would become a huge size_t, hence the lower bound of 0.
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(got, 0))),
                  all.substr(0, static_cast<size_t>(std::max(got, 0))));
        if (c.Fast) {
            EXPECT_LT(took, 1000);
        } else {
            EXPECT_GE(took, 1400);
        }
        // The socket is blocking again afterwards.
        EXPECT_EQ(::fcntl(pair.Client, F_GETFL) & O_NONBLOCK, 0);
    }
}

TEST(SocketLayerTest, ReadFromSocketGrowsTheBufferAndCopies) {
    TcpPair pair;
    ASSERT_EQ(ZkMSend(pair.Server, "hello", 5, 0), 5);
    TMemoryStream buffer, copy;
    buffer.WriteBuffer("ab", 2);
    // The position lies inside the old data, yet the five bytes must go behind "ab", and the
    // position must stay at 1. The copy receives just the new bytes.
    buffer.SetPosition(1);
    EXPECT_EQ(ZkMReadFromSocket(pair.Client, buffer, false, 2, 1000, true, 7, &copy), 5);
    EXPECT_EQ(buffer.Size(), 7);
    EXPECT_EQ(buffer.Position(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Memory()), 7), "abhello");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.Memory()), static_cast<size_t>(copy.Size())), "hello");
}

// On success the position is right behind the blank line that ends the request head; otherwise it
// is 0, so the stream can be read from its start. When the head is incomplete, the rest comes from
// the socket and is added to the buffer, which is why the third row also ends at request.size().
TEST(SocketLayerTest, LeadingHttpRequestIsSkipped) {
    struct Case {
        std::string InBuffer, FromPeer;
        bool ClosePeer;
        bool Expected;
        int64_t Position;
    };
    const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    const Case cases[] = {
        {request + "mdBD", "", false, true, static_cast<int64_t>(request.size())},
        {"hmHT....", "", false, false, 0},
        {"GET /x HTTP/1.1\r\n", "Host: a\r\n\r\nmdBD", false, true, static_cast<int64_t>(request.size())},
        {"CONNECT a:1 HTTP/1.1\r\n", "", true, false, 0},                       // the peer closes: no end, promptly
        {"POST / HTTP/1.1\r\n" + std::string(2100, 'x'), "", false, false, 0},  // too long to be a request head
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.InBuffer.substr(0, 12));
        TcpPair pair;
        if (!c.FromPeer.empty()) ZkMSend(pair.Server, c.FromPeer.data(), static_cast<int32_t>(c.FromPeer.size()), 0);
        if (c.ClosePeer) ZkMShutdownSocket(pair.Server);
        TMemoryStream buffer;
        // The position is left at the end of the written data, so ZkMIsHttpRequest has to go back
        // to the start by itself.
        buffer.WriteBuffer(c.InBuffer.data(), static_cast<int64_t>(c.InBuffer.size()));
        int64_t start = test::SteadyMs();
        EXPECT_EQ(ZkMIsHttpRequest(pair.Client, buffer, false, 1000, nullptr), c.Expected);
        EXPECT_EQ(buffer.Position(), c.Position);
        EXPECT_LT(test::SteadyMs() - start, 1500);
        if (c.Expected) {
            // The stream data follows: in the buffer, or still on the socket when the head
            // was read from it byte by byte.
            char marker[4] = {};
            // If the head was completed from the socket, the buffer has nothing left and the
            // marker is still waiting there, because reading stopped at the last byte of the head.
            if (buffer.Read(marker, 4) < 4) ZkMRecvNonBlock(pair.Client, marker, 4, 1000, true);
            EXPECT_EQ(std::string(marker, 4), "mdBD");
        }
    }
}

TEST(SocketLayerTest, PacksGoOutLittleEndian) {
    TcpPair pair;
    TGUID to{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    TGUID from{}, group{};
    EXPECT_EQ(ZkMSendHeaderPack(pair.Client, to, from, group, 0x0102030405060708LL), 60);
    EXPECT_EQ(ZkMSendSessionPack(pair.Client, 0xA1B2C3D4u, 258, {'h', 'm', 'S', 'B'}), 16);
    uint8_t got[76] = {};
    // The two packs arrive back to back, 60 + 16 = 76 bytes, so the session pack starts at offset
    // 60.
    ASSERT_EQ(ZkMRecvNonBlock(pair.Server, got, 76, 2000, true), 76);
    EXPECT_EQ(std::memcmp(got, "hmHT", 4), 0);
    const uint8_t len[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(got + 4, len, 8), 0);
    // The first three GUID fields are turned to little-endian and the eight single bytes keep
    // their order. The GUID sits at 12, after 4 bytes of marker and 8 of length, although the
    // length is the last argument of the call.
    const uint8_t guid[16] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(got + 12, guid, 16), 0);
    EXPECT_EQ(std::memcmp(got + 60, "hmSB", 4), 0);
    const uint8_t key[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::memcmp(got + 64, key, 4), 0);
    // 258 is 0x0102, so its low byte 2 comes first, at 60 + 4 + 4 = 68, after the marker and the
    // key.
    EXPECT_EQ(got[68], 2);
    EXPECT_EQ(got[69], 1);
}

}  // namespace
}  // namespace orbusta
