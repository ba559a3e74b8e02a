/*
 * Each call builds its address with one helper and returns a plain descriptor or port, with -1 or
 * 0 for failure. Finding a free port is the same bind followed by a close.
 */
#include "support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orbusta::test {

namespace {

sockaddr_in Loopback(uint16_t Port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address are stored in network byte order, so port 8080 (0x1F90) becomes the bytes
    // 1F 90.
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

int BindLoopback(int Type, uint16_t& Port) {
    const int s = ::socket(AF_INET, Type, 0);
    sockaddr_in a = Loopback(0);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0) ::close(s);
        Port = 0;
        return -1;
    }
    // The bind asked for port 0, so the system's choice is known only once getsockname() has
    // overwritten the address.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    if (Type == SOCK_STREAM) ::listen(s, 100);
    return s;
}

uint16_t FreeLoopbackPort(int Type) {
    uint16_t port = 0;
    const int s = BindLoopback(Type, port);
    if (s >= 0) ::close(s);
    return port;
}

int ConnectLoopback(uint16_t Port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(Port);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    if (s >= 0) ::close(s);
    return -1;
}

void SendDatagram(int Socket, uint16_t Port, const std::string& Data) {
    sockaddr_in a = Loopback(Port);
    ::sendto(Socket, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace orbusta::test
