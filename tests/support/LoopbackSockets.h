// Plain sockets on 127.0.0.1 for tests that play a peer: a socket bound to a port the system
// picks, a free port, a connected client, a datagram to a port. The caller owns and closes
// every socket it gets.
#pragma once

#include <cstdint>
#include <string>

namespace orbusta::test {

// A socket of Type (SOCK_STREAM or SOCK_DGRAM) bound to 127.0.0.1 on a port the system
// picked, returned in Port; a stream socket is listening.
int BindLoopback(int Type, uint16_t& Port);
// A port that was free a moment ago (its socket is closed again).
uint16_t FreeLoopbackPort(int Type);
// A TCP client connected to 127.0.0.1:Port; -1 when the connection failed.
int ConnectLoopback(uint16_t Port);
// Sends Data as one datagram from Socket to 127.0.0.1:Port.
void SendDatagram(int Socket, uint16_t Port, const std::string& Data);

}  // namespace orbusta::test
