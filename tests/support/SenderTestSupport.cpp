/*
 * Builds senders aimed at a loopback peer, counts their connection events and checks the peer's
 * report after a run. A UDP peer gets its stop datagram before the report is read, while for the
 * other protocols the event counters are awaited after it.
 */
#include "support/SenderTestSupport.h"

#include <cstring>

#include "platform/vcl/Thread.h"
#include "support/MainLoop.h"

namespace orbusta::test {

std::unique_ptr<TZkCamSender> MakeLoopbackSender(TZkProtocol Protocol, uint16_t Port) {
    auto s = std::make_unique<TZkCamSender>();
    s->SetReceiverHost("127.0.0.1");
    s->SetReceiverPort(Port);
    s->SetProtocol(Protocol);
    s->SetUseDumpMemory(true);
    return s;
}

int CountInDump(TZkCamSender& S, std::string_view Marker) {
    const std::vector<uint8_t> d = S.DumpBytes();
    const size_t len = Marker.size();
    int n = 0;
    // Overlapping matches count, so "aa" occurs twice in "aaa". Adding len on the left avoids the
    // unsigned wrap that d.size() - len would give for a dump shorter than the marker.
    for (size_t i = 0; i + len <= d.size(); ++i) n += std::memcmp(d.data() + i, Marker.data(), len) == 0 ? 1 : 0;
    return n;
}

void TSenderEvents::Attach(TZkCamSender& S) {
    auto note = [this](std::atomic<int>& Count) {
        // The handler keeps this and a reference to one counter, so this object must outlive the
        // events.
        return [this, &Count](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) {
            if (!IsMainThread()) OffMain = true;
            ++Count;
        };
    };
    S.OnConnecting = note(Connecting);
    S.OnConnected = note(Connected);
    S.OnDisconnect = note(Disconnected);
    S.OnConnectError = note(ConnectError);
}

std::vector<TProtocolCase> PeerProtocols() {
    return {TProtocolCase{"TCP", zkpTCP, "tcp"}, TProtocolCase{"UDP", zkpUDP, "udp"},
            TProtocolCase{"HTTP", zkpHTTP, "http"}};
}

std::string ProtocolCaseName(const testing::TestParamInfo<TProtocolCase>& Info) { return Info.param.Name; }

std::vector<std::string> LinkReport(TPythonPeer& Peer, const TProtocolCase& C, TSenderEvents& Ev) {
    if (C.Protocol == zkpUDP) SendUdpStop(Peer.Port);
    const std::vector<std::string> lines = Peer.Report();
    const std::string all = LinesJoined(lines);

    if (C.Protocol != zkpUDP) {
        EXPECT_TRUE(LinesHave(lines, "wire ok")) << all;
        // Reading the report does not run the main loop, so events that depend on it can only
        // arrive during this pump.
        EXPECT_TRUE(PumpUntil([&] { return Ev.Connected >= 1 && Ev.Disconnected >= 1; }));
    }
    if (C.Protocol == zkpHTTP) {
        EXPECT_TRUE(LinesHave(lines, "http POST http://127.0.0.1 HTTP/1.1")) << all;
    }
    return lines;
}

}  // namespace orbusta::test
