// The HTTP side of the suite's client against real servers on 127.0.0.1: a scripted Python
// server (exact request bytes, Basic and Digest checks, redirects, chunked bodies, broken
// answers), nginx (keep-alive, pool, sweep) and tinyproxy (CONNECT tunnel, proxy Basic).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipcam/inet/MZkInet.h"
#include "platform/rtl/Clock.h"
#include "support/FakeClock.h"
#include "support/InetTestServers.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

using namespace MZkInet;
using test::SteadyMs;

// Drives the client's HTTP calls against local servers and checks both ends: what the calls return
// and, through a log, which requests arrived. ScriptedHttpTest keeps one scripted server and one
// log for the whole suite; Request runs one exchange and Logged picks the server's records of one
// path. As the log grows from test to test, counts rely on paths that no other test requests, or
// on a log of the test's own. Tests that depend on fresh sockets, limits or challenges start their
// own server. NginxTest runs an nginx for each test, and the chunk decoder is fed directly,
// without a socket.
const std::string kPython = "/usr/bin/python3";
const std::string kServerScript = std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/servers/http_test_server.py";

struct LoggedRequest {
    // Conn tells the server's connections apart, which is how tests see whether two requests
    // shared a socket.
    int Conn = 0;
    int Seq = 0;
    // The request as it arrived, already decoded from the base64 of the log.
    std::string Raw;
};

// One response read through the client: status, body and whether the calls succeeded.
struct Fetched {
    bool Sent = false;
    bool Answered = false;
    uint32_t Status = 0;
    std::string Body;
    // Starts as true and turns false only at a failed read, so it stays true when no body was read
    // at all, as for an unanswered request.
    bool BodyOk = true;
};

// Reads the body to its end (bounded), noting a failed read.
void ReadBody(PInet H, Fetched& F) {
    // Smaller than some of the bodies on purpose of the check: nginx's 5003 byte page needs at
    // least eight reads, which have to join up without loss.
    char buffer[700];
    for (int i = 0; i < 10000; ++i) {
        uint32_t got = 0;
        // What was read before the failure stays in Body, so a test can check both the failure and
        // the part that came.
        if (!InternetReadFile(H, buffer, sizeof(buffer), got)) {
            F.BodyOk = false;
            return;
        }
        if (got == 0) return;
        // Guards the append below against a count larger than the buffer. ASSERT can be used
        // because this function returns void and hands its result back through F.
        ASSERT_LE(got, sizeof(buffer));
        F.Body.append(buffer, got);
    }
}

// Opens, sends and reads one request on a connected handle, then closes the request.
Fetched Request(PInet H, const std::string& Verb, const std::string& Path) {
    Fetched f;
    HttpOpenRequest(H, Verb, Path);
    f.Sent = HttpSendRequest(H);
    uint32_t index = 0;
    // The status may be filled in although the call fails: a refused login gives Answered false
    // together with Status 401. The body is read only after a success.
    if (f.Sent) f.Answered = HttpQueryInfo(H, HTTP_QUERY_STATUS_CODE_NUMBER, f.Status, index);
    if (f.Answered) ReadBody(H, f);
    PInet request = H;
    InternetCloseHandle(request);
    return f;
}

class ScriptedHttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gLogFolder = std::make_unique<test::TTempFolder>("inet_http_");
        gLogPath = gLogFolder->File("requests.log");
        gServer = std::make_unique<test::ScriptServer>();
        // The folder and the path have to exist first, since the server is given the path of its
        // log. A failed start is not checked here but in SetUp, where each test finds that there
        // is no port.
        gServer->Start(kPython, kServerScript, {"--log", gLogPath});
    }
    static void TearDownTestSuite() {
        // The server goes before the folder, because its log lies inside it.
        gServer.reset();
        gLogFolder.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(test::ProgramExists(kPython)) << kPython << " is needed";
        ASSERT_GT(gServer->Port(), 0) << "the scripted HTTP server did not start";
        Port = static_cast<uint16_t>(gServer->Port());
    }

    // A session connected to the scripted server.
    TZkInetHandle Connect(const std::string& User = "", const std::string& Password = "", const std::string& Agent = "",
                          const std::string& Proxy = "") {
        TZkInetHandle h(InternetOpen(Agent, 0, Proxy, "", 0));
        EXPECT_NE(InternetConnect(h.Get(), "127.0.0.1", Port, User, Password, INTERNET_SERVICE_HTTP, 0, 0), nullptr);
        return h;
    }

    // Requests the server logged whose request line names Path (first line "VERB Path ...").
    static std::vector<LoggedRequest> Logged(const std::string& Path) {
        std::vector<LoggedRequest> out;
        std::ifstream in(gLogPath);
        std::string line;
        while (std::getline(in, line)) {
            LoggedRequest r;
            // Relies on the log line starting with conn and seq in exactly this form; in a line
            // that starts differently both numbers stay 0.
            std::sscanf(line.c_str(), "{\"conn\": %d, \"seq\": %d", &r.Conn, &r.Seq);
            size_t raw = line.find("\"raw\": \"");
            if (raw == std::string::npos) continue;
            // Steps over the 8 characters of the marker to the first one of the value. Base64
            // contains no quote, so the next quote ends it.
            raw += 8;
            r.Raw = DecodeBase64(line.substr(raw, line.find('"', raw) - raw));
            size_t space = r.Raw.find(' ');
            // The space after Path makes this a match of the whole request target: "/chunked" does
            // not pick up "/chunked?mode=bytewise", and a query has to be given in full.
            if (space != std::string::npos && r.Raw.compare(space + 1, Path.size() + 1, Path + " ") == 0)
                out.push_back(r);
        }
        return out;
    }

    std::string Url(const std::string& Path) const { return "http://127.0.0.1:" + std::to_string(Port) + Path; }

    uint16_t Port = 0;
    static inline std::unique_ptr<test::ScriptServer> gServer;
    static inline std::unique_ptr<test::TTempFolder> gLogFolder;
    // Logged reads whatever file this names. A test with a server of its own can point it at that
    // server's log for a while.
    static inline std::string gLogPath;
};

TEST_F(ScriptedHttpTest, RequestBytesAreExactlyTheClientsFixedForm) {
    struct Case {
        std::string Verb, Agent, Path, AgentLine;
    };
    const Case cases[] = {
        {"GET", "", "/video.cgi", "User-Agent: ORBUSTA"},
        {"HEAD", "CamAgent/2", "/snapshot.cgi?res=1", "User-Agent: CamAgent/2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Verb + " " + c.Path);
        TZkInetHandle h = Connect("", "", c.Agent);
        Fetched f = Request(h.Get(), c.Verb, c.Path);
        ASSERT_TRUE(f.Answered);
        EXPECT_EQ(f.Status, 200u);
        std::vector<LoggedRequest> logged = Logged(c.Path);
        // Both paths are requested by this test alone, so one request must have left one record,
        // without a repeat.
        ASSERT_EQ(logged.size(), 1u);
        const std::string expected = c.Verb + " " + c.Path + " HTTP/1.1\r\n" +
                                     "Host: 127.0.0.1:" + std::to_string(Port) + "\r\n" + c.AgentLine + "\r\n" +
                                     "Accept: */*;q=0.1\r\n"
                                     "Accept-Encoding: identity\r\n"
                                     "Accept-Language: ru-RU,ru;q=0.9,en;q=0.8\r\n"
                                     "Accept-Charset: windows-1251,utf-8;q=0.7,*;q=0.7\r\n"
                                     "Connection: Keep-Alive\r\n"
                                     "Pragma: no-cache\r\n"
                                     "Cache-Control: no-cache\r\n"
                                     "Content-Length: 0\r\n"
                                     "Content-Type: application/x-www-form-urlencoded\r\n"
                                     "\r\n";
        // Compares the whole request as one string, so the order, the spelling and the number of
        // the headers are fixed as well as their values.
        EXPECT_EQ(logged[0].Raw, expected);
        // The HEAD answer has status 200 like the other but no body, and reading it must end at
        // once with nothing.
        EXPECT_EQ(f.Body, c.Verb == "HEAD" ? "" : "hello");
    }
}

TEST_F(ScriptedHttpTest, FirstConnectOpensParallelSocketsThatLaterRequestsReuse) {
    // A server of its own, so that no pooled socket of another test is around.
    test::ScriptServer server;
    ASSERT_TRUE(server.Start(kPython, kServerScript));
    TZkInetHandle h(InternetOpen("", 0, "", "", 0));
    ASSERT_NE(InternetConnect(h.Get(), "127.0.0.1", static_cast<uint16_t>(server.Port()), "", "", INTERNET_SERVICE_HTTP,
                              0, 0),
              nullptr);
    // The medium preset opens 4 sockets; one is the handle's, three wait in the pool.
    EXPECT_EQ(test::CountSocketsTo(server.Port()), 4);
    EXPECT_EQ(GetHostConnectCount(h.Get()), 4);
    EXPECT_EQ(GetAllowedNumberConnections(h.Get()), 8 - 1);
    Fetched f = Request(h.Get(), "GET", "/one");
    EXPECT_EQ(f.Body, "hello");
    // The first session is still open and holds its socket, so this one can only take one of those
    // waiting in the pool or open a fifth.
    TZkInetHandle second(InternetOpen("", 0, "", "", 0));
    ASSERT_NE(InternetConnect(second.Get(), "127.0.0.1", static_cast<uint16_t>(server.Port()), "", "",
                              INTERNET_SERVICE_HTTP, 0, 0),
              nullptr);
    EXPECT_EQ(Request(second.Get(), "GET", "/two").Body, "hello");
    EXPECT_EQ(test::CountSocketsTo(server.Port()), 4) << "the second session reused a pooled socket";
    h.Reset();
    second.Reset();
}

TEST_F(ScriptedHttpTest, ConnectionTheServerClosedIsReconnectedAndTheRequestRepeated) {
    TZkInetHandle h = Connect();
    // Reads the body to its end, which is what leaves the socket fit for the second request.
    Fetched first = Request(h.Get(), "GET", "/flaky");
    ASSERT_EQ(first.Status, 200u);
    // The same socket carries the second request; the server closes it without answering.
    Fetched second = Request(h.Get(), "GET", "/flaky");
    EXPECT_TRUE(second.Answered);
    EXPECT_EQ(second.Status, 200u);
    // rfind with position 0 looks at the start of the string only, so this means "begins with
    // flaky-".
    ASSERT_EQ(second.Body.rfind("flaky-", 0), 0u);
    EXPECT_NE(second.Body, first.Body) << "answered on a new connection";
    std::vector<LoggedRequest> logged = Logged("/flaky");
    ASSERT_EQ(logged.size(), 3u);  // answered, dropped, repeated
    // Two requests by the caller gave three records: the first two on one connection, the repeat
    // on another. The caller sees nothing of the dropped one but the different body.
    EXPECT_EQ(logged[1].Conn, logged[0].Conn);
    EXPECT_NE(logged[2].Conn, logged[1].Conn);
}

TEST_F(ScriptedHttpTest, HeaderArrivingByteByByteIsCollected) {
    TZkInetHandle h = Connect();
    Fetched f = Request(h.Get(), "GET", "/splitheader");
    EXPECT_EQ(f.Status, 200u);
    EXPECT_EQ(f.Body, "split");
}

TEST_F(ScriptedHttpTest, BasicCredentialsAreAcceptedAndAWrongPasswordFails) {
    struct Case {
        std::string Password;
        bool Ok;
        uint32_t Status;
    };
    // A server of its own: its host record has learned no challenge yet.
    test::TTempFolder logFolder("inet_basic_");
    test::ScriptServer server;
    std::string log = logFolder.File("requests.log");
    ASSERT_TRUE(server.Start(kPython, kServerScript, {"--log", log}));
    std::string saved = gLogPath;
    // Points Logged at this server's log for the loop below; the shared path is put back at the
    // end for the tests that follow.
    gLogPath = log;
    for (const Case& c : {Case{"secret", true, 200}, Case{"wrong", false, 401}}) {
        SCOPED_TRACE(c.Password);
        // The log is not emptied between the cases, so each counts from here: 0 records before the
        // first case and 2 before the second.
        size_t before = Logged("/basic").size();
        TZkInetHandle h(InternetOpen("", 0, "", "", 0));
        ASSERT_NE(InternetConnect(h.Get(), "127.0.0.1", static_cast<uint16_t>(server.Port()), "admin", c.Password,
                                  INTERNET_SERVICE_HTTP, 0, 0),
                  nullptr);
        Fetched f = Request(h.Get(), "GET", "/basic");
        // The wrong password gives no answer in the sense of HttpQueryInfo, yet the 401 is still
        // passed on in the status.
        EXPECT_EQ(f.Answered, c.Ok);
        EXPECT_EQ(f.Status, c.Status);
        if (c.Ok) {
            EXPECT_EQ(f.Body, "basic-ok");
        }
        // The first request of the origin carries no credentials (the scheme is not known yet);
        // later ones answer from the learned scheme. One retry answers a challenge.
        std::vector<LoggedRequest> logged = Logged("/basic");
        // Two records for each case. With the right password they are one without credentials and
        // one with them; with the wrong one, both carry credentials, as the scheme was learned in
        // the first case.
        ASSERT_EQ(logged.size() - before, 2u);
        // Compares two truth values: the header must be missing exactly when nothing was logged
        // before, that is in the first case.
        EXPECT_EQ(logged[before].Raw.find("Authorization:") == std::string::npos, before == 0);
        EXPECT_NE(logged[before + 1].Raw.find("Authorization: Basic YWRtaW46"), std::string::npos);
    }
    gLogPath = saved;
}

TEST_F(ScriptedHttpTest, DigestAnswersAreAcceptedLikeCurls) {
    ASSERT_TRUE(test::ProgramExists("/usr/bin/curl"));
    // The query tells the server which challenge to send: the algorithm, the offered qop, and in
    // some rows an opaque value.
    const std::vector<std::string> queries = {
        "?alg=MD5&qop=auth",
        "?alg=MD5&qop=auth&named=1",
        "?alg=MD5-sess&qop=auth",
        "?alg=MD5&qop=none",
        "?alg=MD5&qop=auth,auth-int",
        "?alg=MD5&qop=auth&opaque=0paq",
        "?alg=MD5-sess&qop=auth,auth-int&opaque=xyz",
    };
    for (const std::string& q : queries) {
        SCOPED_TRACE(q);
        TZkInetHandle h = Connect("admin", "secret");
        Fetched f = Request(h.Get(), "GET", "/digest" + q);
        EXPECT_TRUE(f.Answered);
        EXPECT_EQ(f.Status, 200u);
        EXPECT_EQ(f.Body, "digest-ok");
        // A second request on the handle answers from the stored challenge (next nonce count).
        Fetched again = Request(h.Get(), "GET", "/digest" + q);
        EXPECT_EQ(again.Body, "digest-ok");
        // The same server accepts curl's answer.
        test::TTempFolder outFolder("curl_");
        std::string out = outFolder.File("body");
        // The single quotes keep the shell from treating the '&' in the query as the end of the
        // command.
        std::string cmd = "/usr/bin/curl -s --digest -u admin:secret -o " + out + " '" + Url("/digest" + q) + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // The exit status alone would not do: without -f curl also ends with 0 after a 401, so the
        // body has to show that the answer was accepted.
        EXPECT_EQ(test::ReadFileText(out), "digest-ok");
    }
    std::vector<LoggedRequest> logged = Logged("/digest?alg=MD5&qop=auth,auth-int");
    ASSERT_FALSE(logged.empty());
    // Offered "auth,auth-int", the client answers "qop=auth" (never the list).
    bool sawQopAuth = false;
    for (const LoggedRequest& r : logged) {
        // curl requested the same path and its requests are in the same log; its User-Agent header
        // gives them away.
        if (r.Raw.find("curl") != std::string::npos) continue;
        // The ", nc=" after the value matters: it rules out a match on the first part of
        // "auth,auth-int".
        sawQopAuth = sawQopAuth || r.Raw.find(", qop=auth, nc=") != std::string::npos;
        EXPECT_EQ(r.Raw.find(", qop=auth,auth-int"), std::string::npos) << r.Raw;
        EXPECT_EQ(r.Raw.find(", qop=\"auth,auth-int"), std::string::npos) << r.Raw;
    }
    EXPECT_TRUE(sawQopAuth);
    // A new session with a wrong password on a path that has just been accepted: neither the
    // earlier success nor the stored challenge may let it through.
    TZkInetHandle wrong = Connect("admin", "nope");
    Fetched f = Request(wrong.Get(), "GET", "/digest?alg=MD5&qop=auth");
    EXPECT_FALSE(f.Answered);
    EXPECT_EQ(f.Status, 401u);
}

// Sessions to one host share its Digest nonce through the host record; sessions in flight at
// once must still each send a count of their own, or the server refuses one as a replay.
TEST_F(ScriptedHttpTest, DigestSessionsInFlightAtOnceNeverRepeatANonceCount) {
    const std::string path = "/digest?alg=MD5&qop=auth&shared=1";
    {
        // One session goes ahead alone, so that the threads start with a nonce already in the host
        // record and all count on from it.
        TZkInetHandle first = Connect("admin", "secret");
        ASSERT_EQ(Request(first.Get(), "GET", path).Status, 200u);  // the host record takes the nonce
    }
    constexpr int kThreads = 8, kRounds = 12;
    std::atomic<int> refused{0}, ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                // A new session in each round takes the nonce from the host record again instead
                // of going on with one the handle holds, so 8 threads times 12 rounds make 96
                // separate sessions.
                TZkInetHandle h = Connect("admin", "secret");
                Fetched f = Request(h.Get(), "GET", path);
                (f.Status == 200 && f.Body == "digest-ok" ? ok : refused).fetch_add(1);
            }
        });
    // All threads have ended before the counters and the log are read.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(ok.load(), kThreads * kRounds);
    // No two answers on the wire carry one nonce and one count.
    std::map<std::string, int> seen;
    for (const LoggedRequest& r : Logged(path)) {
        const size_t n = r.Raw.find("nonce=\"");
        const size_t c = r.Raw.find(", nc=");
        // Requests without a Digest answer, such as one sent before the challenge was known, have
        // nothing to compare.
        if (n == std::string::npos || c == std::string::npos) continue;
        // The key joins nonce and count. n + 7 steps over the opening quote, so the search finds
        // the closing one; the 14 characters from ", nc=" on take in the eight digits of the count
        // and the character after them.
        const std::string key = r.Raw.substr(n, r.Raw.find('"', n + 7) - n) + r.Raw.substr(c, 14);
        EXPECT_EQ(++seen[key], 1) << "sent twice: " << key;
    }
    // Without this the loop would also pass if no request had carried an answer.
    EXPECT_FALSE(seen.empty());
}

TEST_F(ScriptedHttpTest, RedirectsAreFollowedAsFarAsAllowed) {
    struct Case {
        std::string Path;
        bool Answered;
        uint32_t Status;
        std::string Body;
    };
    // Answered and Status vary on their own: /loopa hands its 302 to the caller as an answer,
    // while /ftp reports the same status with a failed call. /redir/4 goes one past the three
    // redirects that are followed, and leaves neither status nor body.
    const Case cases[] = {
        {"/redir/3", true, 200, "landed"},      // three hops
        {"/redir/4", false, 0, ""},             // the fourth redirect ends the request
        {"/loopa", true, 302, ""},              // back to the origin: not followed
        {"/dir/rel", true, 200, "landed-rel"},  // relative Location
        {"/ftp", false, 302, ""},               // another scheme is refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        TZkInetHandle h = Connect();
        Fetched f = Request(h.Get(), "GET", c.Path);
        EXPECT_EQ(f.Answered, c.Answered);
        EXPECT_EQ(f.Status, c.Status);
        EXPECT_EQ(f.Body, c.Body);
    }
}

TEST_F(ScriptedHttpTest, RedirectToAnotherHostDropsTheCredentials) {
    TZkInetHandle h = Connect("admin", "secret");
    // Teaches the client the scheme of this host, so that the next request carries the header from
    // the start. Only then does its absence after the redirect show that it was dropped.
    ASSERT_EQ(Request(h.Get(), "GET", "/basic").Body, "basic-ok");
    Fetched f = Request(h.Get(), "GET", "/otherhost");
    EXPECT_EQ(f.Status, 200u);
    // The page at the end of the redirect reports the credentials it received; the dash stands for
    // none.
    EXPECT_EQ(f.Body, "auth=-");
    std::vector<LoggedRequest> other = Logged("/otherhost");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other[0].Raw.find("Authorization: Basic"), std::string::npos) << "same host: credentials kept";
    std::vector<LoggedRequest> landed = Logged("/whoami");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_NE(landed[0].Raw.find("Host: localhost:"), std::string::npos);
    EXPECT_EQ(landed[0].Raw.find("Authorization"), std::string::npos);
}

TEST_F(ScriptedHttpTest, ChunkedBodyArrivingByteByByteGivesExactlyTheData) {
    TZkInetHandle h = Connect();
    Fetched f = Request(h.Get(), "GET", "/chunked?mode=bytewise&body=The%20quick%20brown%20fox%20jumps");
    EXPECT_TRUE(f.BodyOk);
    EXPECT_EQ(f.Body, "The quick brown fox jumps");
    // Read to its end, the socket stays for the next request.
    Fetched next = Request(h.Get(), "GET", "/chunked");
    EXPECT_EQ(next.Body, "Hello, chunked world!");
    // Only the second request is counted: the first had a query and so a different target.
    std::vector<LoggedRequest> logged = Logged("/chunked");
    ASSERT_EQ(logged.size(), 1u);
}

TEST_F(ScriptedHttpTest, BrokenAnswersFailClearlyWithinTheReceiveWait) {
    struct Case {
        std::string Path;
        bool Answered;  // HttpQueryInfo's result
        uint32_t Status;
        bool BodyOk;  // the reads of the body
        std::string Body;
    };
    // Status 504 comes from the client, since /silent sends nothing at all: it marks a wait that
    // ran out. Answers that are refused for their form leave 0. Where a body breaks off, the
    // header was accepted, so Answered is true, BodyOk is false and the bytes that came are kept.
    const Case cases[] = {
        {"/neverend", false, 504, true, ""},         // a header that never ends
        {"/hugeheader", false, 0, true, ""},         // a header past the size limit
        {"/silent", false, 504, true, ""},           // no answer at all
        {"/random", false, 0, true, ""},             // bytes that are no HTTP answer
        {"/lying", true, 200, false, "0123456789"},  // Content-Length larger than what came
        {"/cut", true, 200, false, "01234"},         // 999,999,999 announced, 5 sent, then closed
        {"/cut?late=1", true, 200, false, "01234"},  // the same, closed a moment later
        {"/overflow", true, 200, false, ""},         // a chunk size that overflows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        TZkInetHandle h = Connect();
        // Measured around the whole request, so that a broken answer has to fail in bounded time
        // and not just fail: at most 3 * 1500 + 1000 = 5500 ms.
        int64_t start = SteadyMs();
        Fetched f = Request(h.Get(), "GET", c.Path);
        int64_t took = SteadyMs() - start;
        EXPECT_EQ(f.Answered, c.Answered);
        EXPECT_EQ(f.Status, c.Status);
        EXPECT_EQ(f.BodyOk, c.BodyOk);
        EXPECT_EQ(f.Body, c.Body);
        // The medium preset waits 1500 ms for an answer; a read waits as long again.
        EXPECT_LT(took, 3 * 1500 + 1000);
    }
}

TEST_F(ScriptedHttpTest, OldProtocolAndBusyAnswers) {
    TZkInetHandle h = Connect();
    Fetched old = Request(h.Get(), "GET", "/http10");
    EXPECT_EQ(old.Status, 200u);
    EXPECT_EQ(old.Body, "old");
    EXPECT_EQ(h->VersionProtocol, "HTTP/1.0");
    EXPECT_EQ(h->Socket, INVALID_SOCKET) << "an HTTP/1.0 answer closes the socket";
    // Taken before the 503, to show that the limit for this host does not rise. The handle has no
    // socket at this point, so the next request also has to connect again.
    int32_t before = GetHostMaxConnectCount(h.Get());
    Fetched busy = Request(h.Get(), "GET", "/busy");
    EXPECT_FALSE(busy.Answered);
    EXPECT_EQ(busy.Status, 503u);
    EXPECT_TRUE(h->IsServiceUnavailable);
    // A 503 cuts the host's limit to the number of sockets the handle opens at once, but not below
    // 1. The limit belongs to the host and outlasts this handle.
    EXPECT_EQ(GetHostMaxConnectCount(h.Get()), std::max(h->cOPEN_CONNECT, 1));
    EXPECT_LE(GetHostMaxConnectCount(h.Get()), before);
}

TEST_F(ScriptedHttpTest, ReachabilityChecks) {
    // Nothing is started on this port, so a connection to it has to fail.
    int deadPort = test::PickFreePort();
    std::string dead = "http://127.0.0.1:" + std::to_string(deadPort) + "/";
    struct Case {
        std::string Url, User, Password;
        bool Expected;
    };
    // A redirect counts as reachable if its end is, while a 401 after the credentials, a 503 and
    // an empty URL do not.
    const Case http[] = {
        {Url("/index"), "", "", true},
        {Url("/redir/2"), "", "", true},
        {Url("/basic"), "admin", "secret", true},
        {Url("/basic"), "admin", "wrong", false},
        {Url("/busy"), "", "", false},
        {dead, "", "", false},
        {"", "", "", false},
    };
    for (const Case& c : http) {
        SCOPED_TRACE(c.Url + " " + c.Password);
        EXPECT_EQ(CheckHTTP_URL("", c.Url, c.User, c.Password, zktShort, 80), c.Expected);
    }
    EXPECT_TRUE(CheckConnect("", Url("/basic"), "", "", zktShort, 80)) << "any answer counts";
    EXPECT_FALSE(CheckConnect("", dead, "", "", zktShort, 80));
    // "Any answer" still means an HTTP answer: bytes that are none do not count, even though the
    // server was reached.
    EXPECT_FALSE(CheckConnect("", Url("/random"), "", "", zktShort, 80));
}

TEST_F(ScriptedHttpTest, TunnelThroughTinyproxyWithAndWithoutProxyCredentials) {
    const std::string tinyproxy = "/usr/bin/tinyproxy";
    ASSERT_TRUE(test::ProgramExists(tinyproxy)) << "tinyproxy is needed";
    struct Case {
        bool ProxyAuth;
        std::string ProxyUser, ProxyPassword;
        bool Ok;
    };
    const Case cases[] = {
        {false, "", "", true},
        {true, "puser", "ppass", true},
        {true, "puser", "wrong", false},
        {true, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ProxyUser + ":" + c.ProxyPassword);
        test::TTempFolder folder("tinyproxy_");
        const std::string& dir = folder.Path();
        int proxyPort = test::PickFreePort();
        {
            // The block closes the stream, and with that the file is complete before tinyproxy
            // reads it.
            std::ofstream conf(dir + "/tinyproxy.conf");
            conf << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n";
            if (c.ProxyAuth) conf << "BasicAuth puser ppass\n";
        }
        test::ChildProcess proxy;
        // -d keeps tinyproxy in the foreground, so the child process held here is the proxy itself
        // and Stop reaches it.
        ASSERT_TRUE(proxy.Start({tinyproxy, "-d", "-c", dir + "/tinyproxy.conf"}, true));
        ASSERT_TRUE(test::WaitForPort(proxyPort, 10000));
        // The port in the path sets this round's requests apart in the shared log, which the
        // counts of 1, 2 and 0 below depend on.
        std::string path = "/viaproxy" + std::to_string(proxyPort);
        TZkInetHandle h(InternetOpen("", 0, "127.0.0.1:" + std::to_string(proxyPort), "", 0));
        if (!c.ProxyUser.empty()) {
            InternetSetOption(h.Get(), INTERNET_OPTION_PROXY_USERNAME, c.ProxyUser);
            InternetSetOption(h.Get(), INTERNET_OPTION_PROXY_PASSWORD, c.ProxyPassword);
        }
        // Expected to succeed in all four cases, the refused ones too; a refusal by the proxy
        // makes the send fail instead.
        ASSERT_NE(InternetConnect(h.Get(), "127.0.0.1", Port, "", "", INTERNET_SERVICE_HTTP, 0, 0), nullptr);
        Fetched f = Request(h.Get(), "GET", path);
        EXPECT_EQ(f.Sent, c.Ok);
        EXPECT_EQ(f.Body, c.Ok ? "hello" : "");
        std::vector<LoggedRequest> logged = Logged(path);
        ASSERT_EQ(logged.size(), c.Ok ? 1u : 0u);
        if (c.Ok) {
            // Inside the tunnel the camera sees its own request only.
            EXPECT_EQ(logged[0].Raw.find("Proxy-Authorization"), std::string::npos);
            EXPECT_EQ(logged[0].Raw.rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u);
            // A second request goes through the open tunnel without a new CONNECT.
            EXPECT_EQ(Request(h.Get(), "GET", path).Body, "hello");
            std::vector<LoggedRequest> again = Logged(path);
            ASSERT_EQ(again.size(), 2u);
            // Both requests came to the server over one connection, so the tunnel was kept and not
            // opened again.
            EXPECT_EQ(again[1].Conn, again[0].Conn);
        }
        // The session ends while the proxy is still running, and only then is the proxy stopped.
        h.Reset();
        proxy.Stop();
    }
}

TEST_F(ScriptedHttpTest, ConcurrentSessionsShareThePoolWhileTheSweepRuns) {
    // A server of its own: the shared one's limit was lowered by the busy answer.
    test::ScriptServer server;
    ASSERT_TRUE(server.Start(kPython, kServerScript));
    const uint16_t port = static_cast<uint16_t>(server.Port());
    // 6 threads with 5 requests each make the 30 successes that are waited for below.
    constexpr int kThreads = 6, kRequests = 5;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRequests; ++r) {
                TZkInetHandle h(InternetOpen("worker", 0, "", "", 0));
                // A session that gets no connection is not tried again; it leaves ok short of 30,
                // and the final check fails.
                if (!InternetConnect(h.Get(), "127.0.0.1", port, "", "", INTERNET_SERVICE_HTTP, 0, 0)) continue;
                if (Request(h.Get(), "GET", "/concurrent" + std::to_string(t)).Body == "hello") ++ok;
            }
        });
    // The main thread sweeps meanwhile, as the timer would.
    test::PumpUntil(
        [&] {
            // Sits inside the condition, so a sweep runs at each check while the workers take and
            // return sockets.
            FreeTimeOutSocketList();
            return ok.load() == kThreads * kRequests;
        },
        20000);
    // Needed after a timeout too: destroying a std::thread that has not been joined ends the
    // program.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads * kRequests);
}

TEST_F(ScriptedHttpTest, AbortFromAnotherThreadEndsTheWait) {
    TZkInetHandle h = Connect();
    // Far longer than the test allows, so an early return can only be the work of the abort flag.
    h->WaitRecv = 20000;
    HttpOpenRequest(h.Get(), "GET", "/silent");
    ASSERT_TRUE(HttpSendRequest(h.Get()));
    // The flag belongs to the handle. The plain pointer stays valid in the thread because the
    // thread is joined before h goes out of scope.
    std::atomic<bool>* abort = h->Abort.get();
    std::thread stopper([abort] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        abort->store(true);
    });
    int64_t start = SteadyMs();
    uint32_t status = 0, index = 0;
    // The request was sent without trouble; the wait for an answer happens in this call, and it is
    // this call that the flag has to end.
    EXPECT_FALSE(HttpQueryInfo(h.Get(), HTTP_QUERY_STATUS_CODE_NUMBER, status, index));
    stopper.join();
    EXPECT_LT(SteadyMs() - start, 1500) << "within one wait step of the medium preset";
}

TEST(HttpCheckConnectTest, TheCallersFlagEndsAHeadToASilentListener) {
    // Listening, never accepting: the kernel completes the connection and the HEAD request goes
    // out, but no answer ever comes.
    uint16_t port = 0;
    const int listener = test::BindLoopback(SOCK_STREAM, port);
    ASSERT_GE(listener, 0) << "no loopback listener";
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    struct Case {
        const char* Name;
        int RaiseAfterMs;  // -1: never raised
        TZkTimeOut Preset;
    };
    const Case cases[] = {
        {"raised before the check", 0, zktMedium},
        {"raised during the receive wait", 150, zktMedium},
        {"never raised: the receive wait passes", -1, zktShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // For a delay of 0 the flag is up before the check starts, and the raiser thread then
        // returns without doing anything, as it does for -1.
        std::atomic<bool> abort{c.RaiseAfterMs == 0};
        std::atomic<int64_t> raisedAt{c.RaiseAfterMs == 0 ? SteadyMs() : 0};
        std::thread raiser([&] {
            if (c.RaiseAfterMs <= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.RaiseAfterMs));
            // The time is noted before the flag goes up, so the measured span covers the client's
            // whole reaction and cannot come out too short.
            raisedAt.store(SteadyMs());
            abort.store(true);
        });
        const int64_t start = SteadyMs();
        EXPECT_FALSE(CheckConnect("", url, "", "", c.Preset, 80, &abort));
        const int64_t end = SteadyMs();
        // Joined before raisedAt is read, and before the flag goes out of scope at the end of the
        // pass.
        raiser.join();
        if (c.RaiseAfterMs >= 0) {
            EXPECT_LT(end - raisedAt.load(), 200) << "the medium preset waits 1500 ms for an answer";
        } else {
            // The lower bound shows that the client really waited; it leaves 100 ms of slack below
            // the preset's 500.
            EXPECT_GE(end - start, 400) << "the short preset's receive wait is 500 ms";
        }
    }
    ::close(listener);
}

TEST_F(ScriptedHttpTest, NoFreeConnectionSlotFailsAtOnce) {
    test::ScriptServer server;
    ASSERT_TRUE(server.Start(kPython, kServerScript));
    // The limit holds for the whole client, so the old value is kept and put back at the end. Two
    // sessions are enough to use it up.
    int32_t saved = glZkInetMaxConnect.exchange(2);
    std::vector<TZkInetHandle> handles;
    for (int i = 0; i < 2; ++i) {
        handles.emplace_back(InternetOpen("", 0, "", "", 0));
        EXPECT_NE(InternetConnect(handles.back().Get(), "127.0.0.1", static_cast<uint16_t>(server.Port()), "", "",
                                  INTERNET_SERVICE_HTTP, 0, 0),
                  nullptr);
    }
    TZkInetHandle third(InternetOpen("", 0, "", "", 0));
    int64_t start = SteadyMs();
    EXPECT_EQ(InternetConnect(third.Get(), "127.0.0.1", static_cast<uint16_t>(server.Port()), "", "",
                              INTERNET_SERVICE_HTTP, 0, 0),
              nullptr);
    // The call must fail without waiting for a slot to come free.
    EXPECT_LT(SteadyMs() - start, 200);
    EXPECT_EQ(third->StepConnect, 1);
    // Destroying the two handles is what releases the slots; the handle that was refused can then
    // connect without being opened anew.
    handles.clear();  // the slots come free again
    EXPECT_NE(InternetConnect(third.Get(), "127.0.0.1", static_cast<uint16_t>(server.Port()), "", "",
                              INTERNET_SERVICE_HTTP, 0, 0),
              nullptr);
    glZkInetMaxConnect = saved;
}

// -------------------------------------------------------------------------------------------
// nginx: keep-alive, pool reuse and the idle sweep against a production server.

class NginxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::ProgramExists("/usr/sbin/nginx")) << "nginx is needed";
        Folder = std::make_unique<test::TTempFolder>("inet_nginx_");
        Dir = Folder->Path();
        ::mkdir((Dir + "/www").c_str(), 0755);
        ::mkdir((Dir + "/tmp").c_str(), 0755);
        // 5003 bytes with a different ending, so a body cut short or joined wrongly does not
        // compare equal.
        Content = std::string(5000, 'n') + "end";
        std::ofstream(Dir + "/www/page.txt") << Content;
        Port = test::PickFreePort();
        std::ofstream conf(Dir + "/nginx.conf");
        // Without daemon and master process nginx is a single foreground process that the child
        // handle can stop. All its paths lie in the test's folder, so it needs no system
        // directories. The 75 s keep-alive is far longer than the test, so sockets that vanish
        // were closed by the client.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << Dir << "/nginx.pid;\n"
             << "error_log " << Dir << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
             << "  log_format conn '$connection $connection_requests $request';\n"
             << "  access_log " << Dir << "/access.log conn;\n"
             << "  client_body_temp_path " << Dir << "/tmp;\n  proxy_temp_path " << Dir << "/tmp;\n"
             << "  fastcgi_temp_path " << Dir << "/tmp;\n  uwsgi_temp_path " << Dir << "/tmp;\n"
             << "  scgi_temp_path " << Dir << "/tmp;\n  keepalive_timeout 75s;\n"
             << "  server { listen 127.0.0.1:" << Port << "; root " << Dir << "/www; }\n}\n";
        // Writes out the rest of the file; conf stays in scope past the start of nginx, which
        // would otherwise read an incomplete configuration.
        conf.close();
        ASSERT_TRUE(Nginx.Start({"/usr/sbin/nginx", "-p", Dir, "-c", Dir + "/nginx.conf"}));
        ASSERT_TRUE(test::WaitForPort(Port, 10000)) << "nginx did not start";
    }
    void TearDown() override {
        // nginx is stopped before its folder, with the logs it has open, is removed.
        Nginx.Stop();
        Folder.reset();
    }

    // nginx's access log: "connection requests-on-it request-line" per request.
    std::vector<std::string> AccessLog() {
        std::vector<std::string> lines;
        std::ifstream in(Dir + "/access.log");
        std::string line;
        while (std::getline(in, line))
            if (line.find("/page.txt") != std::string::npos) lines.push_back(line);
        return lines;
    }

    std::unique_ptr<test::TTempFolder> Folder;
    std::string Dir, Content;
    int Port = 0;
    test::ChildProcess Nginx;
};

TEST_F(NginxTest, GetAndHeadShareOneKeptAliveConnectionAndIdleSocketsAreSwept) {
    TZkInetHandle h(InternetOpen("", 0, "", "", 0));
    ASSERT_NE(InternetConnect(h.Get(), "127.0.0.1", static_cast<uint16_t>(Port), "", "", INTERNET_SERVICE_HTTP, 0, 0),
              nullptr);
    Fetched get = Request(h.Get(), "GET", "/page.txt");
    EXPECT_EQ(get.Status, 200u);
    EXPECT_EQ(get.Body, Content);
    Fetched head = Request(h.Get(), "HEAD", "/page.txt");
    EXPECT_EQ(head.Status, 200u);
    EXPECT_EQ(head.Body, "");
    // The length comes from the header of the HEAD answer, although no body follows. The client
    // must not wait for those 5003 bytes, or the connection could not serve the next request.
    EXPECT_EQ(h->ContentLength, Content.size());
    h.Reset();
    // A new session takes the pooled socket.
    TZkInetHandle again(InternetOpen("", 0, "", "", 0));
    ASSERT_NE(
        InternetConnect(again.Get(), "127.0.0.1", static_cast<uint16_t>(Port), "", "", INTERNET_SERVICE_HTTP, 0, 0),
        nullptr);
    EXPECT_EQ(Request(again.Get(), "GET", "/page.txt").Body, Content);
    again.Reset();
    // nginx writes its log line after the answer has gone out, so the third line may come a little
    // later than the client's return.
    ASSERT_TRUE(test::PumpUntil([&] { return AccessLog().size() == 3; }, 5000));
    std::vector<std::string> log = AccessLog();
    // The connection number itself is arbitrary. The test takes it from the first line and expects
    // it in all three, with the request count rising from 1 to 3.
    std::string connection = log[0].substr(0, log[0].find(' '));
    EXPECT_EQ(log[0], connection + " 1 GET /page.txt HTTP/1.1");
    EXPECT_EQ(log[1], connection + " 2 HEAD /page.txt HTTP/1.1");
    EXPECT_EQ(log[2], connection + " 3 GET /page.txt HTTP/1.1");

    // The idle sockets stay until the sweep timer finds them idle for more than 10 s.
    EXPECT_EQ(test::CountSocketsTo(Port), 4);
    {
        // Moves the client's clock past the sweep period instead of waiting for it, for this block
        // only. PumpUntil keeps the main loop running, which the timer needs in order to fire.
        test::FakeClock clock(MonotonicMs() + kSweepPeriodMs + 1);
        EXPECT_TRUE(test::PumpUntil([&] { return test::CountSocketsTo(Port) == 0; }, 5000));
    }
    EXPECT_EQ(test::CountSocketsTo(Port), 0);
}

// -------------------------------------------------------------------------------------------
// The chunk decoder on its own: every split of the framing gives exactly the data.

TEST(ChunkDecoderTest, EverySplitPointGivesExactlyTheData) {
    struct Case {
        std::string Name, Encoded, Data;
        bool Valid;
    };
    // Sizes are hexadecimal: "A" announces 10 bytes and "1A" 26. The overflowing size has 20
    // digits, which would take 80 bits. In the last row the data is complete before the error
    // shows, so "abc" may already have come out.
    const Case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", true},
        {"several", "1\r\na\r\nA\r\n0123456789\r\n3\r\nxyz\r\n0\r\n\r\n", "a0123456789xyz", true},
        {"extensions", "4;name=v\r\nwiki\r\n5 ; x\r\npedia\r\n0;end\r\n\r\n", "wikipedia", true},
        {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Two: 2\r\n\r\n", "abc", true},
        {"upper hex", "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "abcdefghijklmnopqrstuvwxyz", true},
        {"bare LF", "3\nabc\n0\n\n", "abc", true},
        {"size overflow", "FFFFFFFFFFFFFFFFFFFF\r\nabc\r\n", "", false},
        {"not hex", "zz\r\nabc\r\n0\r\n\r\n", "", false},
        {"data without CRLF", "3\r\nabcX0\r\n\r\n", "abc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Split at every offset into two reads; and byte by byte.
        for (size_t split = 0; split <= c.Encoded.size() + 1; ++split) {
            // State, output and failure start afresh for each split. An encoding of 15 bytes is
            // run with splits 0 to 15, and once more with 16, which stands for byte by byte.
            TZkChunkState state;
            std::string out;
            bool failed = false;
            // Takes its part by value because the decoder writes the data over its input: after
            // the call the first n bytes of Part are the decoded ones.
            auto feed = [&](std::string Part) {
                if (failed || Part.empty()) return;
                int32_t n = ZkDecodeChunks(state, reinterpret_cast<uint8_t*>(Part.data()),
                                           static_cast<int32_t>(Part.size()));
                // A negative result is an error, and it sticks: later parts are no longer fed to
                // the decoder.
                if (n < 0) failed = true;
                else out.append(Part.data(), static_cast<size_t>(n));
            };
            if (split <= c.Encoded.size()) {
                feed(c.Encoded.substr(0, split));
                feed(c.Encoded.substr(split));
            } else {
                for (char ch : c.Encoded) feed(std::string(1, ch));
            }
            SCOPED_TRACE(split);
            // Success needs the end of the last chunk as well as no error, so a decoder that is
            // still waiting for more does not pass as valid.
            EXPECT_EQ(!failed && state.Stage == TZkChunkState::csDone, c.Valid);
            if (c.Valid) {
                EXPECT_EQ(out, c.Data);
            } else {
                // Broken input has to be reported as an error; merely not reaching the end is not
                // enough.
                EXPECT_TRUE(failed);
            }
            EXPECT_TRUE(c.Data.compare(0, out.size(), out) == 0) << "only data bytes come out";
        }
    }
}

}  // namespace
}  // namespace orbusta
