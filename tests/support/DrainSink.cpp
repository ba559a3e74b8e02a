/*
 * One thread polls the listening socket and all open connections, and appends what arrives to a
 * buffer per connection. Buffers stay in FData after their connection closes, so readers see
 * finished connections too. The sockets belong to the thread's loop; only FData, the counter and
 * the stop flag are shared with callers.
 */
#include "support/DrainSink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackSockets.h"

namespace orbusta::test {

TDrainSink::TDrainSink() {
    FListen = BindLoopback(SOCK_STREAM, Port);
    if (FListen >= 0) FThread = std::thread([this] { Run(); });
}

TDrainSink::~TDrainSink() {
    FStop.store(true);
    // Joined before FListen is closed, because Run still polls that descriptor.
    if (FThread.joinable()) FThread.join();
    if (FListen >= 0) ::close(FListen);
}

void TDrainSink::Run() {
    std::vector<int> conns;
    std::vector<size_t> slots;
    std::vector<uint8_t> buf(1 << 16);
    while (!FStop.load()) {
        // Entry 0 is the listener and entry i belongs to conns[i - 1]. A connection accepted in
        // this pass is polled from the next one on.
        std::vector<pollfd> fds{{FListen, POLLIN, 0}};
        for (int c : conns) fds.push_back({c, POLLIN, 0});
        // Short waits: the stop flag is seen within 20 ms.
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        if ((fds[0].revents & POLLIN) != 0) {
            const int c = ::accept(FListen, nullptr, nullptr);
            if (c >= 0) {
                conns.push_back(c);
                std::lock_guard<std::mutex> lock(FLock);
                // The slot is the connection's fixed index in FData, which still holds when
                // earlier entries of conns are erased.
                slots.push_back(FData.size());
                FData.emplace_back();
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
            const size_t k = i - 1;
            if (n <= 0) {
                ::close(conns[k]);
                // Only marked here, since erasing now would shift the indexes that the rest of
                // this loop relies on.
                conns[k] = -1;
                continue;
            }
            FTotal.fetch_add(n);
            std::lock_guard<std::mutex> lock(FLock);
            FData[slots[k]].insert(FData[slots[k]].end(), buf.begin(), buf.begin() + n);
        }
        // Runs backwards so that an erase does not move entries still to be visited.
        for (size_t k = conns.size(); k-- > 0;) {
            if (conns[k] >= 0) continue;
            conns.erase(conns.begin() + std::ptrdiff_t(k));
            slots.erase(slots.begin() + std::ptrdiff_t(k));
        }
    }
    for (int c : conns) ::close(c);
}

std::vector<std::vector<uint8_t>> TDrainSink::Connections() {
    std::lock_guard<std::mutex> lock(FLock);
    return FData;
}

std::vector<uint8_t> TDrainSink::AllBytes() {
    std::vector<uint8_t> all;
    for (const auto& c : Connections()) all.insert(all.end(), c.begin(), c.end());
    return all;
}

}  // namespace orbusta::test
