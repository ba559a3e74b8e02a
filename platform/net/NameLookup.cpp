/*
 * Turns host names into IPv4 addresses and finds this machine's own address as text. Both public
 * functions share one helper that asks the resolver and keeps the first IPv4 result. Failure comes
 * back as 0 or an empty string.
 */
#include "platform/net/NameLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <memory>

namespace orbusta {

namespace {

struct TAddrInfoFree {
    void operator()(addrinfo* A) const { ::freeaddrinfo(A); }
};

// The first IPv4 address the resolver gives for Host; false when there is none.
bool ResolveIPv4(const std::string& Host, in_addr& Out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (::getaddrinfo(Host.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) return false;
    std::unique_ptr<addrinfo, TAddrInfoFree> list(raw);
    for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            Out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t LookupName(const std::string& Host) {
    if (Host.empty()) return 0;
    in_addr addr{};
    if (::inet_pton(AF_INET, Host.c_str(), &addr) == 1) return addr.s_addr;
    if (!ResolveIPv4(Host, addr)) return 0;
    return addr.s_addr;
}

std::string GetLocalHostAddress() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte stays zero, because a name cut to fit may come back without its terminator.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
    in_addr addr{};
    if (!ResolveIPv4(name, addr)) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace orbusta
