// Helpers of the sender tests: a sender aimed at a peer on 127.0.0.1 with its dump on, what it
// sent, its connection events, the three protocols the peer tests run over and the peer's report.
// The caller owns every sender; events are counted on whichever thread raises them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "streaming/sender/MZkSender.h"
#include "support/PythonPeer.h"

namespace orbusta::test {

// A video source whose frames the test delivers to the sender itself.
class TTestVideoSource : public TZkVideoSource {
public:
    void Abort() override {}
};

// A sender for 127.0.0.1:Port over Protocol that keeps a copy of everything it sends.
std::unique_ptr<TZkCamSender> MakeLoopbackSender(TZkProtocol Protocol, uint16_t Port);

// Occurrences of Marker in what S sent so far.
int CountInDump(TZkCamSender& S, std::string_view Marker);

// The connection events a sender raised, counted as they arrive.
struct TSenderEvents {
    std::atomic<int> Connecting{0}, Connected{0}, Disconnected{0}, ConnectError{0};
    std::atomic<bool> OffMain{false};  // an event arrived off the main thread
    // Counts S's connecting, connected, disconnect and connect-error events from now on.
    void Attach(TZkCamSender& S);
};

// A protocol the peer tests run over, with the peer script's mode for it.
struct TProtocolCase {
    const char* Name;
    TZkProtocol Protocol;
    const char* PeerMode;
};

// TCP, UDP and the HTTP tunnel.
std::vector<TProtocolCase> PeerProtocols();
// The case's name as the test's name suffix.
std::string ProtocolCaseName(const testing::TestParamInfo<TProtocolCase>& Info);

// Ends a peer test over C's protocol once the sender is inactive: tells a UDP peer to end its
// intake and reads the peer's report. Then checks what the link promises on every case: over
// TCP and HTTP the peer found the wire well-formed and Ev saw the connection made and closed;
// over HTTP the tunnel posted to the receiver. Returns the report's lines. Main thread.
std::vector<std::string> LinkReport(TPythonPeer& Peer, const TProtocolCase& C, TSenderEvents& Ev);

}  // namespace orbusta::test
