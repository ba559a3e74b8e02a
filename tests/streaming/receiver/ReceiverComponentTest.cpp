// The receiver component's settings and links that reach its running parts: a port it cannot
// take is reported, proxy changes restart it, the raw-data hook can be set while it runs, the
// dump keeps and writes bytes, the audio output and audio viewer links, a closing channel
// stops the reception, and a connection lost inside a video block clears its viewers.
#include "streaming/receiver/MZkReceiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "audio/MZkAudioOutput.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/SysExceptions.h"
#include "platform/vcl/Controls.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"
#include "viewers/MZkCamView.h"

namespace orbusta {
namespace {

using test::PumpUntil;

using test::BindLoopback;
using test::ConnectLoopback;

uint16_t FreePort() { return test::FreeLoopbackPort(SOCK_STREAM); }

class TNullOutput : public TCustomZkAudioOutput {
public:
    using TCustomZkAudioOutput::TCustomZkAudioOutput;
    // With no device to name, GetVolume has nothing to read, and the link test below gets 0 from
    // it without sound hardware.
    bool GetAudioDeviceId(int32_t&) override { return false; }
};

TEST(ReceiverComponent, PortInUseIsReportedAsAConnectError) {
    uint16_t port = 0;
    // The blocker is a datagram socket and the test sets no protocol, so it relies on the receiver
    // binding a datagram port by default.
    const int blocker = BindLoopback(SOCK_DGRAM, port);
    TZkCamReceiver r;
    r.SetPort(port);
    std::atomic<int> errors{0}, connecting{0}, connected{0};
    r.OnConnectError = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++errors; };
    r.OnConnecting = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++connecting; };
    r.OnConnected = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++connected; };
    r.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return errors.load() == 1; }));
    EXPECT_EQ(connecting.load(), 0);
    EXPECT_EQ(connected.load(), 0);
    // The state stays at zkmsConnecting although OnConnecting was not called, so the state alone
    // does not tell that the port could not be taken.
    EXPECT_EQ(r.State(), zkmsConnecting);
    // Stops the callbacks while the counters they capture still exist: r was declared first and is
    // destroyed after them.
    r.SetActive(false);
    ::close(blocker);
}

TEST(ReceiverComponent, ReceiverToSenderModeIsReportedAsAConnectError) {
    TZkCamReceiver r;
    // A free port keeps the port out of the matter, so that the error comes from the connection
    // type.
    r.SetPort(FreePort());
    r.SetTCPConnectionType(zktcpReceiverToSender);
    std::atomic<int> errors{0}, connected{0};
    r.OnConnectError = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++errors; };
    r.OnConnected = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++connected; };
    r.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return errors.load() == 1; })) << "no connect error was reported";
    EXPECT_EQ(connected.load(), 0);
    EXPECT_NE(r.State(), zkmsConnect);
    r.SetActive(false);
}

TEST(ReceiverComponent, ProxyChangesRestartOnlyAnActiveReceiver) {
    TZkCamReceiver r;
    r.SetProtocol(zkpTCP);
    r.SetPort(FreePort());
    r.ProxyProperty()->SetHost("proxy.invalid");
    // SessionKey counts the starts: 0 before the first activation, 1 after it, then one more for
    // each restart. The host set while inactive adds nothing.
    EXPECT_EQ(r.SessionKey(), 0u);
    r.SetActive(true);
    EXPECT_EQ(r.SessionKey(), 1u);
    r.ProxyProperty()->SetPort(3128);
    EXPECT_EQ(r.SessionKey(), 2u);
    TZkProxyProperty other(nullptr);
    other.SetProxyMode(zkmManualSettings);
    // The assignment as a whole makes one restart, from 2 to 3, and leaves the receiver active.
    r.SetProxyProperty(&other);
    EXPECT_EQ(r.ProxyProperty()->ProxyMode(), zkmManualSettings);
    EXPECT_EQ(r.SessionKey(), 3u);
    EXPECT_TRUE(r.Active());
    r.SetActive(false);
}

TEST(ReceiverComponent, RawDataHookSetWhileActiveSeesTheReads) {
    TZkCamReceiver r;
    r.SetProtocol(zkpTCP);
    const uint16_t port = FreePort();
    r.SetPort(port);
    r.SetActive(true);
    // The hook goes in only after the receiver has reached zkmsConnect, so reception that is
    // already running must pick up a handler it did not start with.
    ASSERT_TRUE(PumpUntil([&] { return r.State() == zkmsConnect; }));
    std::atomic<int64_t> bytes{0};
    r.SetDataRead(
        [&](TObject* Sender, TZkSessionKey, TStream* D, TZkSocket, const TGUID&, const TGUID&, const TGUID&, uint16_t) {
            EXPECT_EQ(Sender, &r);
            // Adds what is unread in the stream, from its position to its end. TCP may deliver the
            // 11 bytes in more than one read, so the test waits for a sum and not for one call.
            bytes += D->Size() - D->Position();
        });
    const int c = ConnectLoopback(port);
    ASSERT_EQ(::send(c, "not a block", 11, 0), 11);
    EXPECT_TRUE(PumpUntil([&] { return bytes.load() == 11; }));
    ::close(c);
    r.SetActive(false);
}

TEST(ReceiverComponent, DumpKeepsWritesAndClearsBytes) {
    TZkCamReceiver r;
    const std::string path = testing::TempDir() + "receiver-dump.bin";
    std::remove(path.c_str());
    r.SaveDump(path);  // no dump: nothing written
    EXPECT_FALSE(std::ifstream(path).good());
    EXPECT_EQ(r.DumpMemory(), nullptr);
    r.SetUseDumpMemory(true);
    ASSERT_NE(r.DumpMemory(), nullptr);
    r.DumpMemory()->WriteBuffer("reply bytes", 11);
    r.SaveDump(path);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "reply bytes");
    // Clearing empties the stream but keeps it; DumpMemory becomes null only when the dump is
    // switched off below.
    r.ClearDump();
    EXPECT_EQ(r.DumpMemory()->Size(), 0);
    r.SetUseDumpMemory(false);
    EXPECT_EQ(r.DumpMemory(), nullptr);
    std::remove(path.c_str());
}

TEST(ReceiverComponent, AudioOutputLinkFollowsTheOutputsLife) {
    TZkCamReceiver r;
    TNullOutput a, b;
    r.SetAudioOutput(&a);
    EXPECT_EQ(a.VideoSources(), std::vector<TComponent*>{&r});
    // The link is held on both sides: the new output lists the receiver as a video source, and the
    // old one drops it in the same call.
    r.SetAudioOutput(&b);
    EXPECT_TRUE(a.VideoSources().empty());
    EXPECT_EQ(b.VideoSources(), std::vector<TComponent*>{&r});
    {
        TNullOutput gone;
        r.SetAudioOutput(&gone);
        EXPECT_TRUE(b.VideoSources().empty());
    }
    EXPECT_EQ(r.AudioOutput(), nullptr);  // freeing the output cleared the link
    EXPECT_EQ(r.GetVolume(), 0);          // no output device to read
}

TEST(ReceiverComponent, AudioViewersRegisterWithoutDuplicateCheckAndUnknownOnesAssert) {
    TZkCamReceiver r;
    TComponent v1, v2;
    r.RegisterAudioViewer(&v1);
    r.RegisterAudioViewer(&v1);
    // The throw must leave the list as it was, with v1 in it twice. One later
    // UnRegisterAudioViewer takes out one entry, so calls have to be paired.
    EXPECT_THROW(r.UnRegisterAudioViewer(&v2), EAssertionFailed);
    EXPECT_EQ(r.AudioViewers(), (std::vector<TComponent*>{&v1, &v1}));
    r.UnRegisterAudioViewer(&v1);
    EXPECT_EQ(r.AudioViewers(), std::vector<TComponent*>{&v1});
}

TEST(ReceiverComponent, ClosingChannelStopsReceptionAndIsReported) {
    test::Watchdog dog("closing a channel");
    TZkCamReceiver r;
    r.SetProtocol(zkpTCP);
    r.SetPort(FreePort());
    std::vector<uint32_t> closed;
    r.OnCloseChannel = [&](TObject*, TZkSessionKey, TZkMediaTypes Kinds, TZkSessionKey Remote) {
        EXPECT_EQ(Remote, 0u);
        closed.push_back(Kinds.Bits());
    };
    r.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return r.State() == zkmsConnect; }));
    // Posted only once the state is zkmsConnect, so that there is a reception to stop. The data
    // type reaches the handler as the set {zkmtVideo}, with a remote key of 0.
    r.DoPostMessage(ZK_MSG_CLOSE_CHANNEL, ZkDataTypeVideo, 7);
    ASSERT_TRUE(PumpUntil([&] { return closed.size() == 1; }));
    EXPECT_EQ(closed[0], TZkMediaTypes{zkmtVideo}.Bits());
    EXPECT_TRUE(r.Active());  // the component stays active; only its reception ended
    r.SetActive(false);
    EXPECT_EQ(r.State(), zkmsDisconnect);
}

TEST(ReceiverComponent, LostVideoConnectionClearsTheViewers) {
    TWinControl host;
    host.SetBounds(0, 0, 200, 150);
    host.HandleNeeded();
    TZkCamReceiver r;
    auto* view = new TZkCamView(&host);
    view->SetVideoSource(&r);
    TZkMBitmap frame;
    frame.SetSize(32, 24);
    view->ViewerGetImageBMP(&r, &frame, TGUID{}, 0, false);
    ASSERT_TRUE(view->IsVideoPresent());
    int clears = 0;
    view->OnClearLastFrame = [&](TObject*) { ++clears; };
    // The receiver was never made active: the posted message alone, handled while the main loop is
    // pumped, must reach the linked view.
    r.DoPostMessage(ZK_MSG_STOP_VIDEO, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return clears == 1; }));
    // Starts as true so that the false checked below can only come from the call.
    bool hasImage = true;
    int32_t count = 0, w = 0, h = 0, waiting = 0;
    view->GetLastImageInfo(hasImage, count, w, h, waiting);
    EXPECT_FALSE(hasImage);
    // The view belongs to host, which was declared before r and so outlives it; the link is cut
    // here while the receiver still exists.
    view->SetVideoSource(nullptr);
}

}  // namespace
}  // namespace orbusta
