// Test helper: a TCP peer on 127.0.0.1 that accepts every connection and keeps what each one
// sent, for tests that read a sender's wire bytes back. Owns its listening socket and one
// reader thread; the connections' bytes are read on that thread and copied out under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace orbusta::test {

class TDrainSink {
public:
    // Listens on a port the system picks (Port; 0 when that failed).
    TDrainSink();
    // Stops the reader and closes every socket.
    ~TDrainSink();
    TDrainSink(const TDrainSink&) = delete;
    TDrainSink& operator=(const TDrainSink&) = delete;

    uint16_t Port = 0;
    // Every connection's bytes so far, in the order the connections were accepted.
    std::vector<std::vector<uint8_t>> Connections();
    // All connections' bytes, one connection after the other.
    std::vector<uint8_t> AllBytes();
    // Bytes received over every connection.
    int64_t Total() const { return FTotal.load(); }

private:
    void Run();

    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::atomic<int64_t> FTotal{0};
    std::mutex FLock;  // guards FData
    std::vector<std::vector<uint8_t>> FData;
    std::thread FThread;
};

}  // namespace orbusta::test
