// The sender component and its send threads against real Python peers on 127.0.0.1: frames
// over TCP, UDP, the HTTP tunnel and a proxy tunnel, keep-alives on an idle link, the queue's
// rules (merging, newest frame only, format change, commands apart), connection events on the
// main thread, peers that close, reset or never read, and threads joined on every stop.
#include "streaming/sender/MZkSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/Thread.h"
#include "streaming/sender/MZkSenderSendThread.h"
#include "streaming/wire/MZkStreamFuncs.h"
#include "support/FakeClock.h"
#include "support/MainLoop.h"
#include "support/PythonPeer.h"
#include "support/SenderTestSupport.h"

namespace orbusta {
namespace {

// The sender tests' Python peer: its first line is "port P"; it ends by itself (every wait of it
// is bounded) and is ended by its id when the test is done with it.
class TPeer : public test::TPythonPeer {
public:
    explicit TPeer(const std::vector<std::string>& Args) : TPythonPeer(WithScript(Args)) {}

private:
    static std::vector<std::string> WithScript(std::vector<std::string> Args) {
        Args.insert(Args.begin(), std::string(ORBUSTA_SOURCE_DIR) + "/tests/streaming/tools/zk_sender_peer.py");
        return Args;
    }
};

using test::PumpUntil;

// Lines that start with Prefix.
int CountPrefix(const std::vector<std::string>& Lines, const std::string& Prefix) {
    int n = 0;
    for (const auto& l : Lines) n += l.rfind(Prefix, 0) == 0 ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// A video source that delivers like a camera's draw stage: on its own thread, each frame to
// every registered sender's SenderGetImage with the source as Sender.

class TTestVideoSource : public TZkVideoSource {
public:
    explicit TTestVideoSource(int W = 64, int H = 48) {
        Frame.GetBitmap()->SetSize(W, H);
        for (int y = 0; y < H; ++y) {
            uint8_t* row = Frame.GetBitmap()->ScanLine(y);
            for (int x = 0; x < W; ++x) {
                row[4 * x] = static_cast<uint8_t>(x * 4);
                row[4 * x + 1] = static_cast<uint8_t>(y * 5);
                row[4 * x + 2] = static_cast<uint8_t>((x * y) & 0xFF);
                row[4 * x + 3] = 255;
            }
        }
    }
    ~TTestVideoSource() override { Stop(); }
    void Abort() override {}

    // Delivers a frame every IntervalMs (the camera's frame rate) until Stop.
    void Start(int IntervalMs = 20) {
        FRun = true;
        FThread = std::thread([this, IntervalMs] {
            while (FRun.load()) {
                DeliverOne();
                std::this_thread::sleep_for(std::chrono::milliseconds(IntervalMs));
            }
        });
    }
    void Stop() {
        FRun = false;
        if (FThread.joinable()) FThread.join();
    }
    void DeliverOne() {
        std::lock_guard lock(FDeliver);
        for (TComponent* c : CamSenders()) static_cast<TZkCamSender*>(c)->SenderGetImage(this, &Frame, SourceId, 0);
        Delivered.fetch_add(1);
    }
    void RegisterCamSender(IZkSenderIntake* S) override {
        std::lock_guard lock(FDeliver);
        TZkVideoSource::RegisterCamSender(S);
    }
    void UnRegisterCamSender(IZkSenderIntake* S) override {
        std::lock_guard lock(FDeliver);
        TZkVideoSource::UnRegisterCamSender(S);
    }

    TZkImageWrapper Frame;
    TGUID SourceId = StringToGUID("{11111111-2222-3333-4444-555555555555}");
    std::atomic<int> Delivered{0};

private:
    std::recursive_mutex FDeliver;
    std::atomic<bool> FRun{false};
    std::thread FThread;
};

// Connection events as they arrive, with the thread they arrived on, and the queue clears.
struct TEvents : test::TSenderEvents {
    std::atomic<int> Cleared{0};
    TGUID ClearedGUID{};
    void Attach(TZkCamSender& S) {
        TSenderEvents::Attach(S);
        S.OnSendClearBuffer = [this](TObject*, TZkSessionKey, TZkMediaType, const TGUID& G) {
            if (!IsMainThread()) OffMain = true;
            ClearedGUID = G;
            ++Cleared;
        };
    }
};

const std::string kTo = "{FEDCBA98-7654-3210-FEDC-BA9876543210}";

// A sender for the peer on 127.0.0.1:Port, addressed to kTo, with its dump on.
std::unique_ptr<TZkCamSender> MakeSender(TZkProtocol Protocol, uint16_t Port) {
    auto s = test::MakeLoopbackSender(Protocol, Port);
    s->SetGUIDTo(kTo);
    return s;
}

// ---------------------------------------------------------------------------------------------

class SenderProtocols : public testing::TestWithParam<test::TProtocolCase> {};

// Frames from the source reach the peer as whole-frame JPEG records in well-formed blocks,
// addressed from the sender's GUID to GUIDTo, with the connection events on the main thread.
TEST_P(SenderProtocols, PushesFramesToAPeerThatChecksTheFraming) {
    const test::TProtocolCase& c = GetParam();
    TPeer peer({c.PeerMode});
    ASSERT_NE(peer.Port, 0);
    TTestVideoSource source;
    TEvents ev;
    auto sender = MakeSender(c.Protocol, peer.Port);
    ev.Attach(*sender);
    sender->SetVideoSource(&source);
    sender->SetActive(true);
    source.Start();
    ASSERT_TRUE(PumpUntil([&] { return test::CountInDump(*sender, "JGE") >= 5; }, 10000));
    source.Stop();
    sender->SetActive(false);
    const std::vector<std::string> lines = test::LinkReport(peer, c, ev);
    const std::string all = test::LinesJoined(lines);

    if (c.Protocol == zkpHTTP) {
        EXPECT_TRUE(test::LinesHave(lines, "http Content-Length: 0")) << all;
    }
    EXPECT_GE(CountPrefix(lines, "frame "), 5) << all;
    EXPECT_EQ(CountPrefix(lines, "frame "), static_cast<int>(CountPrefix(lines, "block kind=1 "))) << all;
    EXPECT_FALSE(test::LinesHave(lines, "jpeg=bad")) << all;
    EXPECT_TRUE(test::LinesHave(lines, "from=" + sender->GUIDFrom() + " to=" + kTo + " group=- media=0")) << all;
    EXPECT_TRUE(test::LinesHave(lines, "video enc=0")) << all;
    EXPECT_GE(ev.Connecting.load(), 1);
    EXPECT_EQ(ev.ConnectError.load(), 0);
    EXPECT_FALSE(ev.OffMain.load());
    EXPECT_FALSE(sender->IsSendThreadVideo());
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderProtocols, testing::ValuesIn(test::PeerProtocols()), test::ProtocolCaseName);

// Activates S and hands it five bytes of user data, "hello"; false when it refused them.
bool StartWithHello(TZkCamSender& S) {
    S.SetActive(true);
    TMemoryStream data;
    data.WriteBuffer("hello", 5);
    return S.SendUserData(data, "", "", 0);
}

// An idle TCP link carries "CON_NULL" about once a second; an idle UDP one carries nothing.
TEST(SenderKeepAlive, IdleTcpSendsKeepAlivesOnceASecondAndUdpStaysQuiet) {
    {
        TPeer peer({"keepalive"});
        auto sender = MakeSender(zkpTCP, peer.Port);
        ASSERT_TRUE(StartWithHello(*sender));
        ASSERT_TRUE(PumpUntil([&] { return test::CountInDump(*sender, "CON_NULL") >= 3; }, 8000));
        sender->SetActive(false);
        const std::vector<std::string> lines = peer.Report();
        std::vector<double> times;
        for (const auto& l : lines)
            if (l.rfind("keepalive t=", 0) == 0) times.push_back(std::stod(l.substr(12)));
        ASSERT_GE(times.size(), 3u) << test::LinesJoined(lines);
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_GT(times[i] - times[i - 1], 0.8) << test::LinesJoined(lines);
            EXPECT_LT(times[i] - times[i - 1], 1.6) << test::LinesJoined(lines);
        }
        EXPECT_TRUE(test::LinesHave(lines, "block kind=4 ")) << test::LinesJoined(lines);
    }
    {
        TPeer peer({"udp"});
        auto sender = MakeSender(zkpUDP, peer.Port);
        ASSERT_TRUE(StartWithHello(*sender));
        ASSERT_TRUE(PumpUntil([&] { return test::CountInDump(*sender, "hello") == 1; }));
        // Longer than a keep-alive interval, with nothing expected to happen.
        PumpUntil([] { return false; }, 1300);
        EXPECT_EQ(test::CountInDump(*sender, "CON_NULL"), 0);
        sender->SetActive(false);
        test::SendUdpStop(peer.Port);
        const std::vector<std::string> lines = peer.Report();
        EXPECT_EQ(CountPrefix(lines, "datagram "), 1) << test::LinesJoined(lines);
    }
}

// ---------------------------------------------------------------------------------------------
// The queue's rules, shown by queuing into a thread that has not started (so nothing is taken
// in between) and reading what the peer got once it has.

struct TItem {
    int32_t Rate;  // audio only
    uint32_t Size;
    bool ClearsQueue;  // this item's format differs from the queued data's
};

struct TQueueCase {
    const char* Name;
    uint16_t Kind;
    std::vector<TItem> Items;
    std::vector<std::string> Blocks;  // the payload lines the peer must see, in order
};

class SenderQueue : public testing::TestWithParam<TQueueCase> {};

TMemoryStream MakeItem(uint16_t Kind, uint32_t Size, uint8_t Fill) {
    TMemoryStream s;
    std::vector<uint8_t> b(Size, Fill);
    if (Kind == ZkDataTypeVideo && Size >= 30) {
        // A whole-frame record with a non-zero since-previous field.
        std::memcpy(b.data(), "JGB", 3);
        ZkWriteLE<uint32_t>(b.data() + 3, Size - 30);
        ZkWriteLE<int64_t>(b.data() + 7, 1234);
        ZkWriteLE<int64_t>(b.data() + 15, 40);
        b[23] = 0xFF;
        b[24] = 0xD8;
        b[Size - 9] = 0xFF;
        b[Size - 8] = 0xD9;
        ZkWriteLE<uint32_t>(b.data() + Size - 7, Size - 30);
        std::memcpy(b.data() + Size - 3, "JGE", 3);
    }
    s.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
    s.SetPosition(0);
    return s;
}

TEST_P(SenderQueue, ItemsQueuedBeforeTheConnectGoOutAsTheRulesSay) {
    const TQueueCase& c = GetParam();
    TPeer peer({"tcp"});
    TEvents ev;
    auto sender = MakeSender(zkpTCP, peer.Port);
    ev.Attach(*sender);
    sender->SetActive(true);
    TZkSendStreamThread* thread = sender->GetSendStreamThreadByIndex(c.Kind, 0, true);
    ASSERT_NE(thread, nullptr);
    const TGUID from = StringToGUIDA(sender->GUIDFrom());
    const TGUID to = StringToGUIDA(kTo);
    int clears = 0;
    for (size_t i = 0; i < c.Items.size(); ++i) {
        TZkInfo info;
        info.AudioInfo = TZkAudioInfo{c.Items[i].Rate, zkbps16, 1};
        TMemoryStream item = MakeItem(c.Kind, c.Items[i].Size, static_cast<uint8_t>('a' + i));
        EXPECT_EQ(thread->CopyStream(item, TGUID{}, to, from, info, 0), 0);
        clears += c.Items[i].ClearsQueue ? 1 : 0;
    }
    StartThread(thread);
    const size_t expectedBytes = [&] {
        size_t n = 0;
        for (const auto& b : c.Blocks) n += b.size() > 0 ? 1 : 0;
        return n;
    }();
    ASSERT_GT(expectedBytes, 0u);
    ASSERT_TRUE(PumpUntil([&] { return ev.Connected >= 1 && !thread->HasPendingData(); }, 10000));
    if (clears > 0) {
        ASSERT_TRUE(PumpUntil([&] { return ev.Cleared.load() == clears; }));
        EXPECT_EQ(ev.ClearedGUID, to);
    }
    sender->SetActive(false);
    const std::vector<std::string> lines = peer.Report();
    std::vector<std::string> payloads;
    for (const auto& l : lines)
        if (l.rfind("payload ", 0) == 0 || l.rfind("frame ", 0) == 0) payloads.push_back(l);
    EXPECT_EQ(payloads, c.Blocks) << test::LinesJoined(lines);
    EXPECT_TRUE(test::LinesHave(lines, "wire ok")) << test::LinesJoined(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Sender, SenderQueue,
    testing::Values(
        // Same addressing: one block carrying both items' bytes.
        TQueueCase{"AudioMerges", ZkDataTypeAudio, {{8000, 300, false}, {8000, 200, false}}, {"payload len=500"}},
        // A new rate empties the queue first and reports the dropped data's GUID.
        TQueueCase{
            "AudioFormatChangeClears", ZkDataTypeAudio, {{8000, 300, false}, {16000, 200, true}}, {"payload len=200"}},
        // Only the newest frame waits, and its since-previous field is zeroed.
        TQueueCase{"VideoKeepsNewest",
                   ZkDataTypeVideo,
                   {{0, 130, false}, {0, 100, false}},
                   {"frame n=70 t1=1234 t2=0 jpeg=ok"}},
        // Each command travels in its own block.
        TQueueCase{
            "CommandsApart", ZkDataTypeCommand, {{0, 12, false}, {0, 20, false}}, {"payload len=12", "payload len=20"}},
        TQueueCase{"UserDataMerges", ZkDataTypeUserData, {{0, 12, false}, {0, 20, false}}, {"payload len=32"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Failures: the sender stays up, reports on the main thread and reconnects with the next data.

struct TFailureCase {
    const char* Name;
    std::vector<std::string> Peer;
    bool ExpectReconnect;
};

class SenderFailures : public testing::TestWithParam<TFailureCase> {};

TEST_P(SenderFailures, APeerThatMisbehavesGivesAReconnectOrAConnectError) {
    const TFailureCase& c = GetParam();
    TPeer peer(c.Peer);
    ASSERT_NE(peer.Port, 0);
    TTestVideoSource source(c.ExpectReconnect ? 64 : 640, c.ExpectReconnect ? 48 : 480);
    if (!c.ExpectReconnect) {
        // Noise does not compress: big frames fill the socket buffers quickly.
        uint32_t x = 12345;
        for (int y = 0; y < 480; ++y) {
            uint8_t* row = source.Frame.GetBitmap()->ScanLine(y);
            for (int i = 0; i < 640 * 4; ++i) row[i] = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        }
    }
    TEvents ev;
    auto sender = MakeSender(zkpTCP, peer.Port);
    sender->SetUseDumpMemory(false);
    sender->ConnectionProperties().SetVideoTimeout(1000);
    ev.Attach(*sender);
    sender->SetVideoSource(&source);
    sender->SetActive(true);
    source.Start();
    if (c.ExpectReconnect) {
        ASSERT_TRUE(PumpUntil([&] { return ev.Connected >= 2; }, 15000))
            << "errors " << ev.ConnectError << " disconnects " << ev.Disconnected;
        EXPECT_GE(ev.Disconnected.load(), 1);
    } else {
        ASSERT_TRUE(PumpUntil([&] { return ev.ConnectError >= 1; }, 15000));
    }
    EXPECT_TRUE(sender->Active());
    source.Stop();
    {
        test::Watchdog dog("deactivating after a failure", 20000);
        sender->SetActive(false);
    }
    EXPECT_FALSE(sender->IsSendThreadVideo());
    EXPECT_FALSE(ev.OffMain.load());
    if (c.ExpectReconnect) {
        const std::vector<std::string> lines = peer.Report();
        EXPECT_TRUE(test::LinesHave(lines, "accepted again")) << test::LinesJoined(lines);
        EXPECT_TRUE(test::LinesHave(lines, "wire ok")) << test::LinesJoined(lines);
    }
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderFailures,
                         testing::Values(TFailureCase{"ClosesMidBlock", {"closemid", "700"}, true},
                                         TFailureCase{"Resets", {"reset", "700"}, true},
                                         TFailureCase{"NeverReads", {"noread"}, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct TConnectErrorCase {
    const char* Name;
    std::string Host;
    bool DeadPort;
};

class SenderConnectErrors : public testing::TestWithParam<TConnectErrorCase> {};

// A refused connect and a host that does not resolve are connect errors; queuing into the
// ended channel reports nothing queued.
TEST_P(SenderConnectErrors, AreReportedAndTheChannelTakesNothingAfterwards) {
    const TConnectErrorCase& c = GetParam();
    TPeer listener({"tcp"});  // must not be reached through an unresolved name
    TEvents ev;
    auto sender = MakeSender(zkpTCP, c.DeadPort ? test::DeadTcpPort() : listener.Port);
    sender->SetReceiverHost(c.Host);
    ev.Attach(*sender);
    sender->SetActive(true);
    TZkSendStreamThread* thread = sender->GetSendStreamThreadByIndex(ZkDataTypeUserData, 0, true);
    TMemoryStream data;
    data.WriteBuffer("x", 1);
    data.SetPosition(0);
    EXPECT_EQ(thread->CopyStream(data, TGUID{}, TGUID{}, TGUID{}, TZkInfo{}, 0), 0);
    StartThread(thread);
    ASSERT_TRUE(PumpUntil([&] { return ev.ConnectError >= 1; }));
    ASSERT_TRUE(PumpUntil([&] {
        return thread->SocketClosed() || sender->GetSendStreamThreadByIndex(ZkDataTypeUserData, 0, false) != thread;
    }));
    data.SetPosition(0);
    if (sender->GetSendStreamThreadByIndex(ZkDataTypeUserData, 0, false) == thread) {
        EXPECT_EQ(thread->CopyStream(data, TGUID{}, TGUID{}, TGUID{}, TZkInfo{}, 0), 1);
    }
    ASSERT_TRUE(PumpUntil([&] { return !sender->IsSendThreadUserData(); }));
    EXPECT_EQ(ev.Connected.load(), 0);
    sender->SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderConnectErrors,
                         testing::Values(TConnectErrorCase{"Refused", "127.0.0.1", true},
                                         TConnectErrorCase{"Unresolved", "no-such-host.invalid", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Through a proxy: a standard CONNECT request; a 2xx opens the tunnel, anything else is a
// connect error.

struct TProxyCase {
    const char* Name;
    int Code;
    uint16_t ReceiverPort;
    const char* RequestLine;
};

class SenderProxy : public testing::TestWithParam<TProxyCase> {};

TEST_P(SenderProxy, TunnelsThroughAStandardConnect) {
    const TProxyCase& c = GetParam();
    TPeer proxy({"proxy", std::to_string(c.Code)});
    TEvents ev;
    auto sender = MakeSender(zkpTCP, c.ReceiverPort);
    sender->SetReceiverHost("receiver.example");
    sender->ProxyProperty()->SetHost("127.0.0.1");
    sender->ProxyProperty()->SetPort(proxy.Port);
    sender->ProxyProperty()->SetUsername("user");
    sender->ProxyProperty()->SetPassword("secret");
    sender->ProxyProperty()->SetProxyMode(zkmManualSettings);
    ev.Attach(*sender);
    sender->SetActive(true);
    TMemoryStream data;
    data.WriteBuffer("through the tunnel", 18);
    ASSERT_TRUE(sender->SendUserData(data, "", "", 0));
    if (c.Code == 200) {
        ASSERT_TRUE(PumpUntil([&] { return test::CountInDump(*sender, "through") == 1; }));
        ASSERT_TRUE(PumpUntil([&] { return ev.Connected >= 1; }));
    } else {
        ASSERT_TRUE(PumpUntil([&] { return ev.ConnectError >= 1; }));
        EXPECT_EQ(ev.Connected.load(), 0);
    }
    sender->SetActive(false);
    const std::vector<std::string> lines = proxy.Report();
    EXPECT_TRUE(test::LinesHave(lines, std::string("proxy ") + c.RequestLine)) << test::LinesJoined(lines);
    const std::string target = std::string(c.RequestLine).substr(8, std::string(c.RequestLine).find(" HTTP") - 8);
    EXPECT_TRUE(test::LinesHave(lines, "proxy-header Host: " + target)) << test::LinesJoined(lines);
    // "user:secret" in Base64.
    EXPECT_TRUE(test::LinesHave(lines, "proxy-header Proxy-Authorization: Basic dXNlcjpzZWNyZXQ="))
        << test::LinesJoined(lines);
    if (c.Code == 200) {
        EXPECT_TRUE(test::LinesHave(lines, "payload len=18")) << test::LinesJoined(lines);
    }
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderProxy,
                         testing::Values(TProxyCase{"Open", 200, 7777, "CONNECT receiver.example:7777 HTTP/1.1"},
                                         TProxyCase{"NoPort", 200, 0, "CONNECT receiver.example HTTP/1.1"},
                                         TProxyCase{"Refused", 407, 7777, "CONNECT receiver.example:7777 HTTP/1.1"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Life cycle and settings

TEST(SenderLifeCycle, DestroyingOrDeactivatingAnActiveSenderJoinsItsThreads) {
    TPeer peer({"tcp"});
    TTestVideoSource source;
    {
        TEvents ev;
        auto sender = MakeSender(zkpTCP, peer.Port);
        ev.Attach(*sender);
        sender->SetVideoSource(&source);
        EXPECT_EQ(sender->GetSessionKey(), 0u);
        sender->SetActive(true);
        EXPECT_EQ(sender->GetSessionKey(), 1u);
        source.Start();
        ASSERT_TRUE(PumpUntil([&] { return ev.Connected >= 1; }));
        TMemoryStream data;
        data.WriteBuffer("u", 1);
        ASSERT_TRUE(sender->SendUserData(data, "", "", 2));
        // A gap of media indexes: no thread for indexes 0 and 1.
        EXPECT_EQ(sender->GetSendStreamThreadByIndex(ZkDataTypeUserData, 0, false), nullptr);
        EXPECT_EQ(sender->GetSendStreamThreadByIndex(ZkDataTypeUserData, 1, false), nullptr);
        EXPECT_NE(sender->GetSendStreamThreadByIndex(ZkDataTypeUserData, 2, false), nullptr);
        sender->SetActive(false);
        EXPECT_FALSE(sender->IsSendThreadVideo());
        EXPECT_FALSE(sender->IsSendThreadUserData());
        EXPECT_EQ(sender->GetSessionKey(), 0u);
        sender->SetActive(true);
        EXPECT_EQ(sender->GetSessionKey(), 2u);
        ASSERT_TRUE(PumpUntil([&] { return sender->IsSendThreadVideo(); }));
        // Destroyed while streaming: its destructor leaves the source and joins everything.
        test::Watchdog dog("destroying an active sender", 20000);
        sender.reset();
    }
    EXPECT_TRUE(source.CamSenders().empty());
    source.Stop();
}

TEST(SenderLifeCycle, DataIsDroppedWhileInactiveOrOutsideTheMediaTypes) {
    TPeer peer({"tcp"});
    TTestVideoSource source;
    auto sender = MakeSender(zkpTCP, peer.Port);
    sender->SetVideoSource(&source);
    TMemoryStream data;
    data.WriteBuffer("u", 1);
    EXPECT_FALSE(sender->SendUserData(data, "", "", 0));
    sender->SetActive(true);
    sender->SetSendMediaTypes(TZkMediaTypes{zkmtAudio});
    source.DeliverOne();
    EXPECT_FALSE(sender->IsSendThreadVideo());
    EXPECT_FALSE(sender->SendUserData(data, "", "", 0));
    // A source GUID filter compares the exact text, letter case included.
    sender->SetSendMediaTypes(TZkMediaTypes{zkmtVideo});
    sender->SetSourceGUID("{11111111-2222-3333-4444-55555555555a}");
    source.DeliverOne();
    EXPECT_FALSE(sender->IsSendThreadVideo());
    sender->SetSourceGUID("");
    sender->SetSourceVideoIndex(1);  // frames come with index 0
    source.DeliverOne();
    EXPECT_FALSE(sender->IsSendThreadVideo());
    sender->SetSourceVideoIndex(0);
    source.DeliverOne();
    EXPECT_TRUE(sender->IsSendThreadVideo());
    // A malformed GUID text is refused where it is set, never on a source's thread.
    EXPECT_THROW(sender->SetGUIDTo("not a guid"), Exception);
    EXPECT_EQ(sender->GUIDTo(), kTo);
    sender->SetActive(false);
}

TEST(SenderSettings, BufferSizeUnderUdpAndTheFlowControlTable) {
    TZkCamSender s;
    EXPECT_EQ(s.Protocol(), zkpUDP);
    EXPECT_EQ(s.ReceiverPort(), 7777);
    EXPECT_TRUE(s.UseGUID());
    EXPECT_FALSE(s.GUIDFrom().empty());
    struct Row {
        TZkProtocol Protocol;
        uint32_t Set;
        uint32_t Expect;
    };
    for (const Row& r : {Row{zkpUDP, 70000, 65507}, Row{zkpTCP, 70000, 70000}, Row{zkpUDP, 100, 100}}) {
        s.SetProtocol(r.Protocol);
        s.SetBufferSize(r.Set);
        EXPECT_EQ(s.BufferSize(), r.Expect);
    }
    s.SetProtocol(zkpTCP);
    s.SetBufferSize(100000);
    s.SetProtocol(zkpUDP);
    EXPECT_EQ(s.BufferSize(), 65507u);

    struct Speed {
        uint16_t Kind;
        uint32_t Sleep;
        uint32_t Packet;
    };
    for (const Speed& r : {Speed{1, 100, 16384}, Speed{2, 200, 8192}, Speed{4, 1000, 8192}, Speed{8, 500, 8192},
                           Speed{16, 1000, 8192}}) {
        EXPECT_TRUE(s.SpeedDown(r.Kind, 3));
        TZkSendParam* p = s.UpdateSendParam(r.Kind, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->Interval.load(), r.Sleep);
        EXPECT_EQ(p->BufferSize.load(), r.Packet);
        EXPECT_TRUE(s.SpeedUp(r.Kind, 0));
        EXPECT_EQ(s.UpdateSendParam(r.Kind, 0)->Interval.load(), 0u);
        EXPECT_EQ(s.UpdateSendParam(r.Kind, 0)->BufferSize.load(), 65507u);
    }
    EXPECT_FALSE(s.SpeedDown(3, 0));
    EXPECT_EQ(s.UpdateSendParam(3, 0), nullptr);
    EXPECT_EQ(s.GetSendStreamThreadByIndex(3, 0, true), nullptr);
    EXPECT_EQ(s.GetSendStreamThreadByIndex(1, -1, true), nullptr);
}

TEST(SenderSettings, TheVideoIntervalIsZeroAfterMoreThanTwoSeconds) {
    test::FakeClock clock;
    TZkCamSender s;
    EXPECT_EQ(s.GetTickCountSinceStart(), 0);
    s.GetDiffTickCountVideo();
    clock.Advance(2500);
    EXPECT_EQ(s.GetDiffTickCountVideo(), 0);
    clock.Advance(1500);
    EXPECT_EQ(s.GetDiffTickCountVideo(), 1500);
    clock.Advance(40);
    EXPECT_EQ(s.GetDiffTickCountVideo(), 40);
    EXPECT_EQ(s.GetTickCountSinceStart(), 4040);
}

}  // namespace
}  // namespace orbusta
