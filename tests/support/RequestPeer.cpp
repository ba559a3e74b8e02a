/*
 * One worker thread polls a stop pipe, the listening socket and the accepted connections, cuts
 * incoming bytes into request heads at each blank line and sends the scripted answers. The
 * constructor binds the port and prepares the answers before it starts the thread. The destructor
 * wakes the thread through the pipe, joins it and only then closes the listener and the pipe.
 */
#include "support/RequestPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/LoopbackSockets.h"

namespace orbusta::test {

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SendAll(int Socket, const std::string& Text) {
    size_t sent = 0;
    for (int pass = 0; pass < 1000 && sent < Text.size(); ++pass) {
        // A send may take only part of the text: if 6000 of 10000 bytes go out, the next pass
        // sends the other 4000. MSG_NOSIGNAL turns a closed connection into an error return
        // instead of a SIGPIPE that could end the test program.
        const ssize_t n = ::send(Socket, Text.data() + sent, Text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

TRequestPeer::TRequestPeer(std::vector<std::string> Answers, int64_t LifeMs)
    : FAnswers(std::move(Answers)), FLifeMs(LifeMs) {
    FListen = BindLoopback(SOCK_STREAM, FPort);
    int fds[2];
    if (FListen < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
        FPort = 0;
        return;
    }
    FStopRead = fds[0];
    FStopWrite = fds[1];
    const std::string port = std::to_string(FPort);
    // This must finish before the thread starts, because Run reads the answers without a lock.
    for (std::string& answer : FAnswers)
        for (size_t at; (at = answer.find("{PORT}")) != std::string::npos;) answer.replace(at, 6, port);
    FThread = std::thread([this] { Run(); });
}

TRequestPeer::~TRequestPeer() {
    if (FStopWrite >= 0) {
        const char byte = 0;
        (void)!::write(FStopWrite, &byte, 1);
    }
    if (FThread.joinable()) FThread.join();
    for (int fd : {FListen, FStopRead, FStopWrite})
        if (fd >= 0) ::close(fd);
}

std::vector<std::string> TRequestPeer::Requests() const {
    TZkGuard lock(FLock);
    return FRequests;
}

std::string TRequestPeer::Received() const {
    TZkGuard lock(FLock);
    return FReceived;
}

void TRequestPeer::Run() {
    struct TConnection {
        int Socket;
        std::string Pending;
    };
    std::vector<TConnection> connections;
    // The count runs across all connections: with two answers, the first heads of two connections
    // take one each, and a third head on either closes that connection.
    size_t answered = 0;
    const int64_t deadline = NowMs() + FLifeMs;
    for (int pass = 0; pass < 100000 && NowMs() < deadline; ++pass) {
        std::vector<pollfd> fds{{FStopRead, POLLIN, 0}, {FListen, POLLIN, 0}};
        for (const TConnection& c : connections) fds.push_back(pollfd{c.Socket, POLLIN, 0});
        // The 50 ms limit lets an idle peer return to the loop condition and notice that its
        // lifetime is over.
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int s = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (s >= 0) connections.push_back(TConnection{s, {}});
        }
        // The list was built before the accept, so a new connection waits for the next pass. Entry
        // i belongs to connection i - 2, which is why closed connections are only marked here and
        // erased after the loop.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            TConnection& c = connections[i - 2];
            char buffer[4096];
            const ssize_t n = ::recv(c.Socket, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(c.Socket);
                c.Socket = -1;
                continue;
            }
            c.Pending.append(buffer, static_cast<size_t>(n));
            {
                TZkGuard lock(FLock);
                FReceived.append(buffer, static_cast<size_t>(n));
            }
            // One receive can hold part of a head or several heads. For "GET / HTTP/1.1\r\n\r\n"
            // the match is at 14, so 18 bytes are cut off, and the rest stays pending.
            for (size_t end; c.Socket >= 0 && (end = c.Pending.find("\r\n\r\n")) != std::string::npos;) {
                const std::string head = c.Pending.substr(0, end + 4);
                c.Pending.erase(0, end + 4);
                {
                    TZkGuard lock(FLock);
                    FRequests.push_back(head);
                }
                if (answered < FAnswers.size()) {
                    SendAll(c.Socket, FAnswers[answered++]);
                } else {
                    ::close(c.Socket);
                    c.Socket = -1;
                }
            }
        }
        std::erase_if(connections, [](const TConnection& c) { return c.Socket < 0; });
    }
    for (const TConnection& c : connections) ::close(c.Socket);
}

}  // namespace orbusta::test
