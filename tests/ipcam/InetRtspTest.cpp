// The RTSP side of the suite's client against GStreamer's RTSP server on 127.0.0.1 (video
// and two-channel audio), plus the request text checked byte for byte on a scripted peer.
#include <gtest/gtest.h>

#include <string>

#include "ipcam/MZkInet.h"
#include "support/InetTestServers.h"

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
        ASSERT_GT(gServer->Port(), 0) << "the GStreamer RTSP server did not start (python3-gi, gir1.2-gst-rtsp-server-1.0)";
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
        EXPECT_EQ(h->req.rfind("SETUP " + h->ContentBase + "stream=" + std::to_string(channel) + " RTSP/1.0\r\n", 0), 0u);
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
    EXPECT_EQ(h->req.find("viewer"), std::string::npos);
    EXPECT_EQ(h->req.find("pw"), std::string::npos);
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

}  // namespace
}  // namespace orbusta
