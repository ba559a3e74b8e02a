// Stream pieces: frame markers, CRC-32 against Python's zlib, and the HTTP tunnel request as a real
// HTTP server on the loopback reads it; control characters never reach the request head.
#include "foundation/net/MZkTypeNet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/net/NameLookup.h"

namespace orbusta {
namespace {

TEST(MZkTypeNetMarkers, BytesSpellTheirPayload) {
    struct Case {
        const char* Name;
        TZkMarker Marker;
        const char* Letters;  // the ASCII part
        bool HasTail;         // ends with 0x90
    };
    const Case cases[] = {
        {"MZK_BEGINIMG", MZK_BEGINIMG, "DMIB", false},
        {"MZK_ENDIMG", MZK_ENDIMG, "DMIE", false},
        {"SOI_JPEG", SOI_JPEG, "JGB", true},
        {"EOI_JPEG", EOI_JPEG, "JGE", true},
        {"SOI_HWL", SOI_HWL, "HWB", true},
        {"EOI_HWL", EOI_HWL, "HWE", true},
        {"SOI_BMP", SOI_BMP, "BMB", true},
        {"EOI_BMP", EOI_BMP, "BME", true},
        {"SOI_PNG", SOI_PNG, "PNB", true},
        {"EOI_PNG", EOI_PNG, "PNE", true},
        {"SOI_AUDIO", SOI_AUDIO, "AUB", true},
        {"EOI_AUDIO", EOI_AUDIO, "AUE", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string expected = c.Letters;
        if (c.HasTail) expected += '\x90';
        EXPECT_EQ(std::string(c.Marker.begin(), c.Marker.end()), expected);
    }
}

// Runs python3 and returns what it printed on its standard output.
std::string RunPython(const std::string& Script, const std::string& Arg) {
    const std::string path = testing::TempDir() + "orbusta_net_test.py";
    {
        std::ofstream f(path);
        f << Script;
    }
    const std::string cmd = "python3 " + path + " " + Arg;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST(MZkTypeNetCrc32, MatchesZlib) {
    std::vector<std::vector<uint8_t>> blocks;
    blocks.push_back({});
    blocks.push_back({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    blocks.push_back(all);
    blocks.push_back({0x4A, 0x47, 0x42, 0x90, 0xFF, 0xD8, 0xFF, 0xD9});
    std::mt19937 rng(7);
    std::vector<uint8_t> big(1 << 20);
    for (auto& b : big) b = static_cast<uint8_t>(rng());
    blocks.push_back(big);

    // One file of length-prefixed blocks; Python prints one checksum per block.
    const std::string data = testing::TempDir() + "orbusta_crc_blocks.bin";
    {
        std::ofstream f(data, std::ios::binary);
        for (const auto& b : blocks) {
            const uint32_t n = static_cast<uint32_t>(b.size());
            f.write(reinterpret_cast<const char*>(&n), 4);
            f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(n));
        }
    }
    const std::string out = RunPython(R"(import sys, struct, zlib
d = open(sys.argv[1], 'rb').read()
i = 0
while i < len(d):
    n = struct.unpack_from('<I', d, i)[0]
    print(zlib.crc32(d[i + 4:i + 4 + n]))
    i += 4 + n
)",
                                      data);
    std::vector<uint32_t> expected;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t end = out.find('\n', pos);
        if (end == std::string::npos) break;
        expected.push_back(static_cast<uint32_t>(std::stoul(out.substr(pos, end - pos))));
        pos = end + 1;
    }
    ASSERT_EQ(expected.size(), blocks.size()) << "python3 output: " << out;
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Crc32(blocks[i].data(), blocks[i].size()), expected[i]);
    }
    EXPECT_EQ(Crc32(blocks[1].data(), 9), 0xCBF43926u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

TEST(MZkTypeNetCreateHeader, ByteLayout) {
    const std::string referer = GetLocalHostAddress();
    const std::string expected =
        "POST http://10.0.0.5:8080/stream HTTP/1.1\r\n"
        "Host: 10.0.0.5:8080\r\n"
        "User-Agent: Orbusta\r\n"
        "Referer: " +
        referer +
        "\r\n"
        "Accept: */*;q=0.1\r\n"
        "Accept-Language: en-US,en;q=0.9\r\n"
        "Accept-Charset: windows-1252,utf-8;q=0.7,*;q=0.7\r\n"
        "Connection: Keep-Alive\r\n"
        "Content-Length: 0\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "\r\n";
    EXPECT_EQ(CreateHeader("10.0.0.5:8080/stream", "10.0.0.5:8080", "", "POST"), expected);

    // The body follows the blank line, its byte count in the length line.
    const std::string body("a=1&b=\xC3\xA9", 8);
    const std::string withBody = CreateHeader("h/p", "h", body, "GET");
    EXPECT_EQ(withBody.rfind("GET http://h/p HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(withBody.find("\r\nContent-Length: 8\r\n"), std::string::npos);
    EXPECT_EQ(withBody.substr(withBody.size() - body.size() - 4), "\r\n\r\n" + body);
}

TEST(MZkTypeNetCreateHeader, ControlCharactersInTheHeadAreRefused) {
    struct Case {
        const char* Name;
        std::string Url, Host, Method;
    };
    const Case cases[] = {
        {"CR LF in url", "h/x HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /", "h", "POST"},
        {"LF alone in url", "h/x\nX-Evil: 1", "h", "POST"},
        {"CR alone in url", "h/x\rX", "h", "POST"},
        {"CR LF in host", "h/x", "h\r\nX-Evil: 1", "POST"},
        {"NUL in host", "h/x", std::string("h\0x", 3), "POST"},
        {"LF in method", "h/x", "h", "POST\nX"},
        {"DEL in url", "h/\x7F", "h", "POST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_THROW(CreateHeader(c.Url, c.Host, "", c.Method), EZkMediaError);
    }
    // The body is not part of the head: any bytes go, counted by Content-Length.
    EXPECT_NO_THROW(CreateHeader("h/x", "h", "line1\r\nline2", "POST"));
}

// A listening socket on 127.0.0.1 with a port the system picked for this test.
struct Listener {
    int Fd = -1;
    uint16_t Port = 0;
    Listener() {
        Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Fd, 4) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (Fd >= 0) ::close(Fd);
    }
};

// Sends Request to 127.0.0.1:Port and reads the reply until the server closes (10 s at most).
std::string Exchange(uint16_t Port, const std::string& Request) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(Port);
    std::string reply;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(s, Request.data(), Request.size(), 0) == static_cast<ssize_t>(Request.size())) {
        char buf[4096];
        for (int i = 0; i < 1000; ++i) {
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(s);
    return reply;
}

// Python's http.server on the inherited listening socket answers each request with what it
// parsed: method, target, selected headers and the body it read by Content-Length.
const char* kEchoServer = R"(import http.server, socket, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def handle_one(self):
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n)
        lines = ['method=' + self.command, 'target=' + self.path,
                 'version=' + self.request_version]
        for h in ('Host', 'User-Agent', 'Referer', 'Connection', 'Content-Type'):
            lines.append(h + '=' + str(self.headers.get(h)))
        lines.append('body=' + body.decode('latin-1'))
        out = ('\n'.join(lines) + '\n').encode('latin-1')
        self.send_response(200)
        self.send_header('Content-Length', str(len(out)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(out)
    do_POST = handle_one
    do_GET = handle_one
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(('127.0.0.1', 0), Echo, bind_and_activate=False)
srv.socket.close()
srv.socket = socket.socket(fileno=int(sys.argv[1]))
srv.timeout = 20
for _ in range(int(sys.argv[2])):
    srv.handle_request()
)";

TEST(MZkTypeNetCreateHeader, AcceptedByARealHttpServer) {
    Listener l;
    ASSERT_NE(l.Port, 0);
    const std::string script = testing::TempDir() + "orbusta_echo_server.py";
    {
        std::ofstream f(script);
        f << kEchoServer;
    }
    // The server inherits the listening descriptor; connections queue until it accepts.
    const std::string cmd = "python3 " + script + " " + std::to_string(l.Fd) + " 2";
    FILE* server = popen(cmd.c_str(), "r");
    ASSERT_NE(server, nullptr);

    const std::string hostPort = "127.0.0.1:" + std::to_string(l.Port);
    const std::string empty = Exchange(l.Port, CreateHeader(hostPort + "/tunnel", hostPort, "", "POST"));
    const std::string withBody = Exchange(l.Port, CreateHeader(hostPort + "/tunnel?x=1", hostPort, "id=7&k=v", "POST"));
    pclose(server);

    EXPECT_EQ(empty.rfind("HTTP/1.0 200", 0), 0u) << empty;
    for (const std::string& line :
         {std::string("method=POST"), "target=http://" + hostPort + "/tunnel", std::string("version=HTTP/1.1"),
          "Host=" + hostPort, std::string("User-Agent=Orbusta"), "Referer=" + GetLocalHostAddress(),
          std::string("Connection=Keep-Alive"), std::string("Content-Type=application/x-www-form-urlencoded"),
          std::string("body=\n")})
        EXPECT_NE(empty.find("\n" + line), std::string::npos) << line << "\n" << empty;

    EXPECT_EQ(withBody.rfind("HTTP/1.0 200", 0), 0u) << withBody;
    EXPECT_NE(withBody.find("\ntarget=http://" + hostPort + "/tunnel?x=1\n"), std::string::npos);
    EXPECT_NE(withBody.find("\nbody=id=7&k=v\n"), std::string::npos) << withBody;
}

}  // namespace
}  // namespace orbusta
