// The RTSP side of the suite's client against GStreamer's RTSP server on 127.0.0.1 (JPEG video
// and two-channel audio; H.264 video and audio played with RTP counted per channel), plus the
// request text checked byte for byte on a scripted peer.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ipcam/inet/MZkInet.h"
#include "support/InetTestServers.h"
#include "support/LoopbackSockets.h"

namespace orbusta {
namespace {

using namespace MZkInet;

const std::string kPython = "/usr/bin/python3";
const std::string kRtspScript = std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/servers/rtsp_test_server.py";

class RtspTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gServer = std::make_unique<test::ScriptServer>();
        gServer->Start(kPython, kRtspScript);
    }
    static void TearDownTestSuite() { gServer.reset(); }
    void SetUp() override {
        ASSERT_TRUE(test::ProgramExists(kPython));
        ASSERT_GT(gServer->Port(), 0)
            << "the GStreamer RTSP server did not start (python3-gi, gir1.2-gst-rtsp-server-1.0)";
        Port = static_cast<uint16_t>(gServer->Port());
    }
    uint16_t Port = 0;
    static inline std::unique_ptr<test::ScriptServer> gServer;
};

TEST_F(RtspTest, SessionFromOptionsToTeardown) {
    TZkInetHandle h(InternetOpen("", 0, "", "", 0));
    ASSERT_NE(RtspInternetConnect(h.Get(), "127.0.0.1", Port, "pw", "viewer", "/test"), nullptr);
    EXPECT_EQ(h->URL, "rtsp://127.0.0.1:" + std::to_string(Port) + "/test") << "no credentials in the URL";

    ASSERT_TRUE(SendRTSPCmd(h.Get(), "OPTIONS"));
    EXPECT_EQ(h->CSeq, 1);
    EXPECT_EQ(h->StepConnect, 2);
    EXPECT_NE(h->req.find("OPTIONS rtsp://127.0.0.1:" + std::to_string(Port) + "/test RTSP/1.0\r\nCSeq: 1\r\n"),
              std::string::npos);

    ASSERT_TRUE(SendRTSPCmd(h.Get(), "DESCRIBE"));
    EXPECT_EQ(h->CSeq, 2);
    EXPECT_EQ(h->ContentBase, "rtsp://127.0.0.1:" + std::to_string(Port) + "/test/");
    ASSERT_EQ(h->ChannelCount, 2);
    EXPECT_EQ(h->ChannelRTSP[0].TypeMedia, "video");
    EXPECT_EQ(h->ChannelRTSP[1].TypeMedia, "audio");
    EXPECT_EQ(h->ChannelRTSP[0].Control, "stream=0");
    EXPECT_EQ(h->ChannelRTSP[1].Control, "stream=1");

    const int32_t clientPorts[] = {50000, 50002};
    for (int32_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        h->CurChannel = channel;
        h->ChannelRTSP[static_cast<size_t>(channel)].ClientPort = clientPorts[channel];
        ASSERT_TRUE(SendRTSPCmd(h.Get(), "SETUP"));
        // The control is resolved against Content-Base.
        EXPECT_EQ(h->req.rfind("SETUP " + h->ContentBase + "stream=" + std::to_string(channel) + " RTSP/1.0\r\n", 0),
                  0u);
        EXPECT_NE(h->req.find("Transport: RTP/AVP;unicast;client_port=" + std::to_string(clientPorts[channel]) + "-" +
                              std::to_string(clientPorts[channel] + 1) + "\r\n"),
                  std::string::npos);
        const TZkMChannelRTSP& c = h->ChannelRTSP[static_cast<size_t>(channel)];
        EXPECT_EQ(c.Transport, "RTP/AVP");
        EXPECT_EQ(c.ClientPort, clientPorts[channel]);
        EXPECT_GT(c.ServerPort, 0);
    }
    EXPECT_FALSE(h->SessionNum.empty());
    std::string id = h->SessionNum.substr(0, h->SessionNum.find(';'));

    ASSERT_TRUE(SendRTSPCmd(h.Get(), "PLAY"));
    EXPECT_NE(h->req.find("\r\nSession: " + id + "\r\nRange: npt=0.000-\r\n"), std::string::npos);
    ASSERT_TRUE(SendRTSPCmd(h.Get(), "TEARDOWN"));
    EXPECT_NE(h->req.find("\r\nSession: " + id + "\r\n"), std::string::npos);
    EXPECT_EQ(h->CSeq, 6);
    // The server's session id is random text: it is taken out before looking for credentials.
    std::string request = h->req;
    for (size_t at; (at = request.find(id)) != std::string::npos;) request.erase(at, id.size());
    EXPECT_EQ(request.find("viewer"), std::string::npos);
    EXPECT_EQ(request.find("pw"), std::string::npos);
}

TEST_F(RtspTest, ReachabilityCheckOfLiveAndDeadUrls) {
    std::string base = "rtsp://127.0.0.1:" + std::to_string(Port);
    int dead = test::PickFreePort();
    struct Case {
        std::string Url;
        bool Expected;
    };
    const Case cases[] = {
        {base + "/test", true},
        {"rtsp://user:pass@127.0.0.1:" + std::to_string(Port) + "/test", true},
        {base + "/nothing-here", false},
        {"rtsp://127.0.0.1:" + std::to_string(dead) + "/test", false},
        {"", false},
        {"rtsp:///test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Url);
        EXPECT_EQ(CheckRTSP_URL("", c.Url, "", "", zktShort, 0), c.Expected);
    }
}

// A table probe's RTSP check against a host that takes the connection and never answers: the
// caller's flag ends it at once, where the medium preset would wait 1500 ms for OPTIONS.
TEST(RtspCheckAbort, TheCallersFlagEndsACheckOfASilentListener) {
    uint16_t port = 0;
    const int listener = test::BindLoopback(SOCK_STREAM, port);
    ASSERT_GE(listener, 0) << "no loopback listener";
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    for (int raiseAfterMs : {0, 150}) {
        SCOPED_TRACE(raiseAfterMs);
        std::atomic<bool> abort{raiseAfterMs == 0};
        std::atomic<int64_t> raisedAt{raiseAfterMs == 0 ? test::SteadyMs() : 0};
        std::thread raiser([&] {
            if (raiseAfterMs == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(raiseAfterMs));
            raisedAt.store(test::SteadyMs());
            abort.store(true);
        });
        EXPECT_FALSE(CheckRTSP_URL("", url, "", "", zktMedium, 0, &abort));
        const int64_t end = test::SteadyMs();
        raiser.join();
        EXPECT_LT(end - raisedAt.load(), 200);
    }
    ::close(listener);
}

// Two datagram sockets on 127.0.0.1 at ports P and P + 1 (RTP and RTCP of one channel).
struct TUdpPair {
    int Rtp = -1, Rtcp = -1;
    uint16_t Port = 0;
    TUdpPair() {
        for (int attempt = 0; attempt < 50 && Rtcp < 0; ++attempt) {
            if (Rtp >= 0) ::close(Rtp);
            Rtp = test::BindLoopback(SOCK_DGRAM, Port);
            if (Rtp < 0 || Port == 65535) continue;
            const int r = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(Port + 1));
            if (::bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Rtcp = r;
            else ::close(r);
        }
    }
    ~TUdpPair() {
        if (Rtp >= 0) ::close(Rtp);
        if (Rtcp >= 0) ::close(Rtcp);
    }
};

TEST(RtspSessionTest, EveryChannelOfOneSessionReceivesRtp) {
    // Video (H.264) and audio: the second SETUP joins the session of the first, so the one
    // PLAY starts both channels and RTP arrives on each.
    ASSERT_TRUE(test::ProgramExists(kPython));
    test::ScriptServer server;
    ASSERT_TRUE(server.Start(kPython, kRtspScript, {"h264"}))
        << "the GStreamer RTSP server did not start (python3-gi, gir1.2-gst-rtsp-server-1.0, "
           "gstreamer1.0-plugins-ugly for x264enc)";
    TZkInetHandle h(InternetOpen("", 0, "", "", 0));
    ASSERT_NE(RtspInternetConnect(h.Get(), "127.0.0.1", uint16_t(server.Port()), "", "", "/test"), nullptr);
    ASSERT_TRUE(SendRTSPCmd(h.Get(), "OPTIONS"));
    EXPECT_EQ(h->req.find("Session:"), std::string::npos);
    ASSERT_TRUE(SendRTSPCmd(h.Get(), "DESCRIBE"));
    ASSERT_EQ(h->ChannelCount, 2);
    EXPECT_EQ(h->ChannelRTSP[0].TypeMedia, "video");
    EXPECT_EQ(h->ChannelRTSP[1].TypeMedia, "audio");

    std::array<TUdpPair, 2> ports;
    std::string id;
    for (int32_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        ASSERT_GE(ports[size_t(channel)].Rtcp, 0) << "no free pair of datagram ports";
        h->CurChannel = channel;
        h->ChannelRTSP[size_t(channel)].ClientPort = ports[size_t(channel)].Port;
        ASSERT_TRUE(SendRTSPCmd(h.Get(), "SETUP"));
        if (channel == 0) {
            EXPECT_EQ(h->req.find("Session:"), std::string::npos) << "the first SETUP opens the session";
            id = h->SessionNum.substr(0, h->SessionNum.find(';'));
            ASSERT_FALSE(id.empty());
        } else {
            EXPECT_NE(h->req.find("\r\nSession: " + id + "\r\n"), std::string::npos) << h->req;
        }
        EXPECT_EQ(h->SessionNum.substr(0, h->SessionNum.find(';')), id);
    }
    ASSERT_TRUE(SendRTSPCmd(h.Get(), "PLAY"));
    EXPECT_NE(h->req.find("\r\nSession: " + id + "\r\n"), std::string::npos);

    // RTP (version 2) of each channel's payload type, counted for at most 10 s.
    const int payloadTypes[] = {96, 8};
    int counts[] = {0, 0};
    const int64_t deadline = test::SteadyMs() + 10000;
    while ((counts[0] < 5 || counts[1] < 5) && test::SteadyMs() < deadline) {
        pollfd fds[] = {{ports[0].Rtp, POLLIN, 0}, {ports[1].Rtp, POLLIN, 0}};
        if (::poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            uint8_t packet[2048];
            const ssize_t n = ::recv(fds[i].fd, packet, sizeof packet, 0);
            if (n >= 12 && (packet[0] >> 6) == 2 && (packet[1] & 0x7F) == payloadTypes[i]) ++counts[i];
        }
    }
    EXPECT_GE(counts[0], 5) << "RTP packets of the video channel";
    EXPECT_GE(counts[1], 5) << "RTP packets of the audio channel";

    ASSERT_TRUE(SendRTSPCmd(h.Get(), "TEARDOWN"));
    EXPECT_NE(h->req.find("\r\nSession: " + id + "\r\n"), std::string::npos);
    EXPECT_TRUE(h->SessionNum.empty());
    // A new description starts a new session: its first SETUP names none.
    ASSERT_TRUE(SendRTSPCmd(h.Get(), "DESCRIBE"));
    h->CurChannel = 0;
    ASSERT_TRUE(SendRTSPCmd(h.Get(), "SETUP"));
    EXPECT_EQ(h->req.find("Session:"), std::string::npos);
    EXPECT_FALSE(h->SessionNum.empty());
    ASSERT_TRUE(SendRTSPCmd(h.Get(), "TEARDOWN"));
}

}  // namespace
}  // namespace orbusta
