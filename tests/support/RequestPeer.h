// Test helper: a raw TCP peer on 127.0.0.1 (a port the system picked) that keeps every request
// head it receives byte for byte and answers each with the next scripted reply. It serves
// several connections at once (the client opens parallel sockets). The peer owns its sockets
// and its thread; the test thread reads what arrived while the peer runs.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/ThreadSafety.h"

namespace orbusta::test {

class TRequestPeer {
public:
    // Answers: the reply to the n-th request head, in order, "{PORT}" in them standing for the
    // peer's own port; a request after the last gets no reply and its connection is closed.
    // The peer stops by itself after LifeMs.
    explicit TRequestPeer(std::vector<std::string> Answers, int64_t LifeMs = 20000);
    ~TRequestPeer();
    TRequestPeer(const TRequestPeer&) = delete;
    TRequestPeer& operator=(const TRequestPeer&) = delete;

    // 0 when the peer could not listen.
    uint16_t Port() const { return FPort; }
    // The request heads received so far, each with its closing blank line.
    std::vector<std::string> Requests() const;
    // Every byte received, heads or not.
    std::string Received() const;

private:
    void Run();

    std::vector<std::string> FAnswers;
    int64_t FLifeMs;
    int FListen = -1;
    int FStopRead = -1, FStopWrite = -1;  // a pipe whose end tells the thread to stop
    uint16_t FPort = 0;
    mutable TZkMutex FLock;  // guards FRequests and FReceived
    std::vector<std::string> FRequests ZK_GUARDED_BY(FLock);
    std::string FReceived ZK_GUARDED_BY(FLock);
    std::thread FThread;
};

}  // namespace orbusta::test
