// Host-name resolution for the suite's network code: IPv4 only, uncached, blocking.
// Plain functions, safe on any thread (getaddrinfo is reentrant).
#pragma once

#include <cstdint>
#include <string>

namespace orbusta {

// The IPv4 address of Host in network byte order: a dotted address is parsed directly,
// else the first IPv4 address the resolver gives; 0 when it does not resolve.
uint32_t LookupName(const std::string& Host);
// The dotted text of the first IPv4 address of this machine's host name; "" when the name
// does not resolve.
std::string GetLocalHostAddress();

}  // namespace orbusta
