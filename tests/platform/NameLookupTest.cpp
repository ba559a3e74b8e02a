/*
 * Resolves dotted addresses, localhost and the empty name and compares the results as IPv4 values
 * in network byte order, then checks the machine's own address against python3's resolver as an
 * independent reference.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <memory>

#include "platform/net/NameLookup.h"

using namespace orbusta;

namespace {

// The first IPv4 address python3's resolver gives for this machine's host name, "" when none.
std::string PythonLocalAddress() {
    const char* cmd =
        "python3 -c \"import socket\n"
        "try:\n"
        "  print(socket.getaddrinfo(socket.gethostname(),None,socket.AF_INET,socket.SOCK_STREAM)[0][4][0])\n"
        "except OSError:\n"
        "  print('')\" 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd, "r"), pclose);
    if (!p) return "?";
    char buf[128] = {};
    // No output at all means python3 did not run, which the caller turns into a skip. A lookup
    // that fails inside python prints an empty line instead, so it comes back as "" and is still
    // compared.
    if (std::fgets(buf, sizeof buf, p.get()) == nullptr) return "?";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

TEST(NameLookup, DottedAddressesAndLocalhost) {
    EXPECT_EQ(LookupName("127.0.0.1"), htonl(0x7F000001));
    EXPECT_EQ(LookupName("10.1.2.3"), htonl(0x0A010203));  // parsed, never resolved
    EXPECT_EQ(LookupName("localhost"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(LookupName(""), 0u);
}

TEST(NameLookup, LocalHostAddressMatchesPythonResolver) {
    std::string expected = PythonLocalAddress();
    if (expected == "?") GTEST_SKIP() << "python3 is not available";
    EXPECT_EQ(GetLocalHostAddress(), expected);
}
