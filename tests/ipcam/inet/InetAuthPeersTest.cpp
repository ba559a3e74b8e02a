// The client's authentication against peers that check it independently, on 127.0.0.1: a
// CONNECT proxy demanding Digest proxy authentication and an RTSP server demanding Basic or
// Digest on every request. Both are Python programs that compute the expected answer from the
// challenge they sent (RFC 7616, RFC 7617) and report what they saw; curl cross-checks them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ipcam/inet/MZkInet.h"
#include "support/InetTestServers.h"
#include "support/LoopbackSockets.h"
#include "support/PythonPeer.h"

namespace orbusta {
namespace {

using namespace MZkInet;

// Checks Basic and Digest answers from the far side of the connection. The proxy tests and the
// scripted RTSP tests start a Python peer, drive the client (in one test curl) against it, and
// then call FinishPeer, which turns the peer's report into PeerLine records of one kind. The
// checks read those records by word position and by key, so the number and order of requests count
// as much as each verdict. The GStreamer test collects no such report and rests on what the
// client's calls return.
const std::string kServers = std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/servers/";

// One report line of a peer: its words, and its name=value words by name.
struct PeerLine {
    // Holds the name=value words too, so a position counts every word of the line: in "a b=c d"
    // the word d is number 2.
    std::vector<std::string> Words;
    std::map<std::string, std::string> Keys;
    std::string Text;
    // Returns a reference, so the answer for a position past the end has to be an object that
    // outlives the call; the static empty string is that object. A report line that is too short
    // thus fails a comparison instead of reading out of bounds.
    const std::string& Word(size_t I) const {
        static const std::string none;
        return I < Words.size() ? Words[I] : none;
    }
    // A name that is not in the line and a name with an empty value both give an empty string.
    // operator[] would insert the missing name and cannot be called on a const map, hence find.
    std::string Key(const std::string& Name) const {
        auto it = Keys.find(Name);
        return it == Keys.end() ? std::string() : it->second;
    }
};

// Asks the peer for its report (a connection that says "REPORT") and splits the lines.
std::vector<PeerLine> FinishPeer(test::TPythonPeer& Peer, const std::string& Kind) {
    int s = test::ConnectLoopback(Peer.Port);
    // A failed connect is recorded without leaving the function: gtest's ASSERT macros return no
    // value, so they cannot be used in a function that returns one.
    EXPECT_GE(s, 0);
    if (s >= 0) {
        const char ask[] = "REPORT\r\n\r\n";
        // sizeof counts the terminating zero of the literal, which must not be sent. MSG_NOSIGNAL
        // makes a peer that has already gone show up as a failed send; without it SIGPIPE would
        // end the whole test program.
        EXPECT_EQ(::send(s, ask, sizeof(ask) - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(ask) - 1));
    }
    std::vector<PeerLine> out;
    for (const std::string& text : Peer.Report(10000)) {
        std::istringstream in(text);
        PeerLine line;
        line.Text = text;
        std::string word;
        while (in >> word) {
            size_t eq = word.find('=');
            // Splits at the first '=', so a value may itself contain one: a=b=c is stored as name
            // a with value b=c. If a name occurs twice in a line, the later value replaces the
            // earlier.
            if (eq != std::string::npos) line.Keys[word.substr(0, eq)] = word.substr(eq + 1);
            line.Words.push_back(word);
        }
        // The first word tells the kinds of line apart: connect and tunnel are asked of the proxy
        // peer, req of the RTSP peer. Lines of another kind are dropped; the rest keep the order
        // of the report.
        if (line.Word(0) == Kind) out.push_back(line);
    }
    // The socket stays open until Report has returned, and is closed only if the connect gave a
    // descriptor.
    if (s >= 0) ::close(s);
    return out;
}

std::string Joined(const std::vector<PeerLine>& Lines) {
    std::string s;
    for (const PeerLine& l : Lines) s += l.Text + "\n";
    return s;
}

// ---------------------------------------------------------------------------------------------
// Digest proxy authentication on the CONNECT tunnel.

struct ProxyPeerArgs {
    // The tests fill this struct by position, so the order of the fields matters: {"MD5", "auth",
    // "", false, true} means MD5, qop auth, no opaque, KeepOpen off and CloseTunnel on. Fields
    // left out at the end keep their defaults.
    std::string Algorithm, Qop = "auth", Opaque;
    bool KeepOpen = false;
    bool CloseTunnel = false;
};

std::vector<std::string> ProxyArgs(const std::string& Password, const ProxyPeerArgs& A) {
    // Empty values are passed on as empty arguments rather than left out; that is how a case asks
    // for a challenge without algorithm, qop or opaque. The realm contains a comma and quotes, so
    // a client that cuts the challenge at every comma, or ends the realm at the first inner quote,
    // computes a wrong answer.
    std::vector<std::string> args{kServers + "digest_proxy.py",
                                  "--user",
                                  "puser",
                                  "--password",
                                  Password,
                                  "--realm",
                                  "proxy, \"edge\"",
                                  "--algorithm",
                                  A.Algorithm,
                                  "--qop",
                                  A.Qop,
                                  "--opaque",
                                  A.Opaque,
                                  "--lifetime",
                                  "60"};
    if (A.KeepOpen) args.push_back("--keep-open");
    if (A.CloseTunnel) args.push_back("--close-tunnel");
    return args;
}

// A session whose requests go through the proxy peer to the (never contacted) target port.
TZkInetHandle ProxiedSession(uint16_t ProxyPort, uint16_t TargetPort, const std::string& User,
                             const std::string& Password) {
    TZkInetHandle h(InternetOpen("", 0, "127.0.0.1:" + std::to_string(ProxyPort), "", 0));
    // An empty user sets neither option, which gives the session without proxy credentials.
    // Otherwise both are in place before InternetConnect is called.
    if (!User.empty()) {
        InternetSetOption(h.Get(), INTERNET_OPTION_PROXY_USERNAME, User);
        InternetSetOption(h.Get(), INTERNET_OPTION_PROXY_PASSWORD, Password);
    }
    SetInetTimeOut(h.Get(), zktShort);
    // Expected to succeed even when the proxy credentials are wrong and nothing listens on the
    // target port: a refusal by the proxy shows up later, when HttpSendRequest fails.
    EXPECT_NE(InternetConnect(h.Get(), "127.0.0.1", TargetPort, "", "", INTERNET_SERVICE_HTTP, 0, 0), nullptr);
    return h;
}

struct Fetched {
    bool Sent = false;
    bool Answered = false;
    uint32_t Status = 0;
    std::string Body;
};

// Runs one request on the session handle, from opening to closing. The status query and the body
// reads depend on the step before them, so the fields tell how far the request came: a refused
// tunnel leaves Sent and Answered false and Body empty. The session stays usable, and tests send a
// second request on it.
Fetched Get(PInet H, const std::string& Path) {
    Fetched f;
    HttpOpenRequest(H, "GET", Path);
    f.Sent = HttpSendRequest(H);
    uint32_t index = 0;
    if (f.Sent) f.Answered = HttpQueryInfo(H, HTTP_QUERY_STATUS_CODE_NUMBER, f.Status, index);
    char buffer[256];
    // Ends at a failed read or at 0 bytes, the end of the body; the two are not told apart here.
    // The bound of 1000 reads of at most 256 bytes keeps an endless body from hanging the test.
    for (int i = 0; f.Answered && i < 1000; ++i) {
        uint32_t got = 0;
        if (!InternetReadFile(H, buffer, sizeof(buffer), got) || got == 0) break;
        f.Body.append(buffer, got);
    }
    PInet request = H;
    InternetCloseHandle(request);
    return f;
}

TEST(DigestProxyTest, TunnelOpensAfterTheProxyChecksTheDigestAnswer) {
    struct Case {
        const char* Name;
        ProxyPeerArgs Peer;
        std::string Password;
    };
    const Case cases[] = {
        {"MD5 with qop auth", {"MD5", "auth", "", false}, "pp"},
        {"MD5-sess with opaque", {"MD5-sess", "auth", "opq-1", false}, "p:a@ss"},
        {"no algorithm named, no qop", {"", "", "", false}, "pp"},
        {"qop list, connection kept after the 407", {"MD5", "auth,auth-int", "x", true}, "pp"},
        {"UTF-8 password", {"MD5", "auth", "", false}, "p\xC3\xA4ss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TPythonPeer peer(ProxyArgs(c.Password, c.Peer));
        ASSERT_GT(peer.Port, 0) << "the proxy peer did not start";
        // Asked for anew in each case. The client remembers a challenge across sessions to one
        // target, and a remembered one would put an answer into the first CONNECT, where the check
        // below expects auth=none.
        const uint16_t target = test::DeadTcpPort();
        const std::string authority = "127.0.0.1:" + std::to_string(target);
        {
            // The handle lives only in this block, so the session is over before FinishPeer asks
            // for the report.
            TZkInetHandle h = ProxiedSession(peer.Port, target, "puser", c.Password);
            Fetched f = Get(h.Get(), "/first");
            EXPECT_TRUE(f.Sent);
            EXPECT_EQ(f.Status, 200u);
            // Nothing listens on the target port, so this body can only come from the proxy peer,
            // which answers inside the tunnel itself.
            EXPECT_EQ(f.Body, "tunnelled");
            // The open tunnel carries the next request: no second CONNECT.
            Fetched again = Get(h.Get(), "/second");
            EXPECT_EQ(again.Body, "tunnelled");
        }
        std::vector<PeerLine> connects = FinishPeer(peer, "connect");
        // One CONNECT that meets the 407 and one that answers it make two. If /second opened a
        // tunnel of its own, there would be a third line. The size is asserted first because the
        // checks below index the vector.
        ASSERT_EQ(connects.size(), 2u) << Joined(connects);
        EXPECT_EQ(connects[0].Word(1), authority);
        EXPECT_EQ(connects[0].Key("auth"), "none");
        EXPECT_EQ(connects[1].Word(1), authority);
        EXPECT_EQ(connects[1].Key("auth"), "digest");
        EXPECT_EQ(connects[1].Key("verdict"), "ok") << connects[1].Text;
        // A Digest answer carries a nonce count only when the challenge offered a qop, so the case
        // without one is left out. The value is 1 because this is the first answer to the nonce.
        if (!c.Peer.Qop.empty()) {
            EXPECT_EQ(connects[1].Key("nc"), "00000001");
        }
    }
}

TEST(DigestProxyTest, TheProxyCredentialsStayOutOfTheTunnel) {
    test::TPythonPeer peer(ProxyArgs("pp", {"MD5", "auth", "", false}));
    ASSERT_GT(peer.Port, 0);
    const uint16_t target = test::DeadTcpPort();
    {
        TZkInetHandle h = ProxiedSession(peer.Port, target, "puser", "pp");
        EXPECT_EQ(Get(h.Get(), "/a").Body, "tunnelled");
        EXPECT_EQ(Get(h.Get(), "/b").Body, "tunnelled");
    }
    // Takes the tunnel lines instead of the connect lines: the requests that arrived through the
    // open tunnel, one for each Get.
    std::vector<PeerLine> tunnel = FinishPeer(peer, "tunnel");
    ASSERT_EQ(tunnel.size(), 2u) << Joined(tunnel);
    const char* paths[] = {"/a", "/b"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(tunnel[i].Word(1), "GET");
        EXPECT_EQ(tunnel[i].Word(2), paths[i]);
        // Proxy-Authorization belongs to the CONNECT. Inside the tunnel it would be passed on to
        // the camera and show it the proxy's credentials.
        EXPECT_EQ(tunnel[i].Key("proxy-auth"), "no");
        EXPECT_EQ(tunnel[i].Key("host"), "127.0.0.1:" + std::to_string(target));
    }
}

TEST(DigestProxyTest, WrongOrMissingProxyCredentialsFailAfterOneRound) {
    struct Case {
        const char* Name;
        std::string User, Password;
        // The verdict expected for each CONNECT in turn; the length of the list is also the number
        // of CONNECTs allowed.
        std::vector<std::string> Verdicts;
    };
    // With a wrong password the first CONNECT carries no answer and is challenged, the second is
    // refused, and the client stops there. Without credentials it has nothing to answer with, so
    // the challenge is the only line.
    const Case cases[] = {
        {"wrong password", "puser", "nope", {"challenge", "bad:response"}},
        {"wrong user", "other", "pp", {"challenge", "bad:username"}},
        {"no credentials", "", "", {"challenge"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TPythonPeer peer(ProxyArgs("pp", {"MD5-sess", "auth", "o", false}));
        ASSERT_GT(peer.Port, 0);
        {
            TZkInetHandle h = ProxiedSession(peer.Port, test::DeadTcpPort(), c.User, c.Password);
            Fetched f = Get(h.Get(), "/x");
            EXPECT_FALSE(f.Sent);
            EXPECT_EQ(f.Body, "");
            // After the refusal the handle holds no socket, so no later request can be written to
            // the failed proxy connection.
            EXPECT_EQ(h->Socket, INVALID_SOCKET);
        }
        std::vector<PeerLine> connects = FinishPeer(peer, "connect");
        ASSERT_EQ(connects.size(), c.Verdicts.size()) << Joined(connects);
        for (size_t i = 0; i < connects.size(); ++i) EXPECT_EQ(connects[i].Key("verdict"), c.Verdicts[i]);
    }
}

TEST(DigestProxyTest, ThePeerAcceptsCurlsAnswerToo) {
    // The peer's own check is right: an independent client gets through and a wrong password
    // does not.
    const std::string curl = "/usr/bin/curl";
    ASSERT_TRUE(test::ProgramExists(curl)) << "curl is needed";
    // The password contains a colon. curl splits its -U argument at the first one, so "puser:pp:1"
    // still means user puser with password pp:1.
    test::TPythonPeer peer(ProxyArgs("pp:1", {"MD5-sess", "auth", "opq", false}));
    ASSERT_GT(peer.Port, 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(peer.Port);
    const std::string url = "http://127.0.0.1:" + std::to_string(test::DeadTcpPort()) + "/c";
    for (const char* credentials : {"puser:pp:1", "puser:bad"}) {
        // -p makes curl open a CONNECT tunnel even for a plain http URL. -w prints a line end
        // after the body, so ReadLine gets a complete line; when the tunnel is refused that line
        // is empty.
        test::ChildProcess child;
        ASSERT_TRUE(child.Start(
            {curl, "-s", "-m", "10", "-w", "\\n", "--proxy-digest", "-U", credentials, "-p", "-x", proxy, url}, true));
        std::string out = child.ReadLine(15000);
        // Compares two truth values, so one line checks both directions: the right password must
        // give the body and the wrong one must not.
        EXPECT_EQ(out == "tunnelled", std::string(credentials) == "puser:pp:1") << out;
    }
    std::vector<PeerLine> connects = FinishPeer(peer, "connect");
    // Each curl run sends a CONNECT without an answer and then one with it, so the answers are at
    // positions 1 and 3.
    ASSERT_EQ(connects.size(), 4u) << Joined(connects);
    EXPECT_EQ(connects[1].Key("verdict"), "ok");
    EXPECT_EQ(connects[3].Key("verdict"), "bad:response");
}

TEST(DigestProxyTest, ALaterSessionAnswersAtOnceAndAStaleNonceIsRenewed) {
    // Each tunnel carries one request, so every session opens its own.
    test::TPythonPeer first(ProxyArgs("pp", {"MD5", "auth", "", false, true}));
    test::TPythonPeer second(ProxyArgs("pp", {"MD5", "auth", "", false, true}));
    ASSERT_GT(first.Port, 0);
    ASSERT_GT(second.Port, 0);
    const uint16_t target = test::DeadTcpPort();
    // Three sessions to one camera: through the first proxy twice, then through another
    // proxy that never issued the nonce the client holds.
    for (uint16_t proxy : {first.Port, first.Port, second.Port}) {
        // A new handle in each pass: whatever the client still knows about the challenge in the
        // second and third pass is kept outside the handle.
        TZkInetHandle h = ProxiedSession(proxy, target, "puser", "pp");
        EXPECT_EQ(Get(h.Get(), "/s").Body, "tunnelled");
    }
    std::vector<PeerLine> a = FinishPeer(first, "connect");
    // The first session takes two CONNECTs, a challenge and an answer. The second answers at once
    // with the same nonce, so its count goes from 1 to 2 and the total is three.
    ASSERT_EQ(a.size(), 3u) << Joined(a);
    EXPECT_EQ(a[0].Key("verdict"), "challenge");
    EXPECT_EQ(a[1].Key("verdict"), "ok");
    EXPECT_EQ(a[2].Key("verdict"), "ok") << "the known challenge is answered without a new 407";
    EXPECT_EQ(a[2].Key("nc"), "00000002");
    std::vector<PeerLine> b = FinishPeer(second, "connect");
    // The first CONNECT already carries an answer, made for the first proxy's nonce, so its
    // verdict is a refusal and not "challenge". The client then has to take up the new nonce and
    // answer once more.
    ASSERT_EQ(b.size(), 2u) << Joined(b);
    EXPECT_EQ(b[0].Key("verdict"), "bad:nonce-unknown");
    EXPECT_EQ(b[1].Key("verdict"), "ok");
}

// ---------------------------------------------------------------------------------------------
// RTSP authentication on every request of a session.

struct RtspPeerArgs {
    std::string Scheme, Algorithm, Qop = "auth", Opaque;
    bool CloseOn401 = false;
};

std::vector<std::string> RtspArgs(const RtspPeerArgs& A) {
    // The password contains ':' and '@', the characters that delimit user information in a URL,
    // and the realm again holds a comma and quotes. Both have to come through unchanged for the
    // peer to accept an answer.
    std::vector<std::string> args{kServers + "rtsp_auth_server.py",
                                  "--scheme",
                                  A.Scheme,
                                  "--user",
                                  "viewer",
                                  "--password",
                                  "s3cr:t@1",
                                  "--realm",
                                  "IP Camera, \"lobby\"",
                                  "--algorithm",
                                  A.Algorithm,
                                  "--qop",
                                  A.Qop,
                                  "--opaque",
                                  A.Opaque,
                                  "--lifetime",
                                  "60"};
    if (A.CloseOn401) args.push_back("--close-on-401");
    return args;
}

TZkInetHandle RtspSession(uint16_t Port, const std::string& User, const std::string& Password) {
    TZkInetHandle h(InternetOpen("", 0, "", "", 0));
    SetInetTimeOut(h.Get(), zktShort);
    // RtspInternetConnect takes the password before the user name, the reverse of this function's
    // own parameters.
    EXPECT_NE(RtspInternetConnect(h.Get(), "127.0.0.1", Port, Password, User, "/stream"), nullptr);
    return h;
}

TEST(RtspAuthTest, EveryRequestOfASessionCarriesAnAcceptedAnswer) {
    struct Case {
        const char* Name;
        RtspPeerArgs Peer;
        std::string Expected;  // the scheme the client answers with
    };
    const Case cases[] = {
        {"Basic", {"basic", "", "auth", ""}, "basic"},
        {"Digest MD5, qop auth", {"digest", "MD5", "auth", ""}, "digest"},
        {"Digest MD5-sess with opaque", {"digest", "MD5-sess", "auth", "0paque"}, "digest"},
        {"Digest without qop or algorithm", {"digest", "", "", ""}, "digest"},
        {"Basic and Digest offered, Basic first", {"both", "MD5", "auth", ""}, "digest"},
        {"Digest, connection closed after the 401", {"digest", "MD5", "auth", "", true}, "digest"},
    };
    // The requests expected after the challenged one, so methods[i - 1] belongs to report line i.
    // SETUP is listed twice, once for each channel.
    const char* methods[] = {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TPythonPeer peer(RtspArgs(c.Peer));
        ASSERT_GT(peer.Port, 0) << "the RTSP peer did not start";
        const std::string base = "rtsp://127.0.0.1:" + std::to_string(peer.Port) + "/stream/";
        {
            TZkInetHandle h = RtspSession(peer.Port, "viewer", "s3cr:t@1");
            ASSERT_TRUE(SendRTSPCmd(h.Get(), "OPTIONS"));
            ASSERT_TRUE(SendRTSPCmd(h.Get(), "DESCRIBE"));
            EXPECT_EQ(h->ContentBase, base);
            // Asserted because the loop below indexes channels 0 and 1, which exist only once
            // DESCRIBE has been answered.
            ASSERT_EQ(h->ChannelCount, 2);
            for (int32_t channel = 0; channel < 2; ++channel) {
                // SETUP acts on the channel chosen here, so this and the client port must be set
                // before the command. The ports are 50000 and 50002: RTP by convention takes an
                // even port and leaves the next odd one to RTCP.
                h->CurChannel = channel;
                h->ChannelRTSP[static_cast<size_t>(channel)].ClientPort = 50000 + 2 * channel;
                ASSERT_TRUE(SendRTSPCmd(h.Get(), "SETUP"));
                EXPECT_EQ(h->ChannelRTSP[static_cast<size_t>(channel)].ServerPort, 6000);
            }
            ASSERT_TRUE(SendRTSPCmd(h.Get(), "PLAY"));
            ASSERT_TRUE(SendRTSPCmd(h.Get(), "TEARDOWN"));
            // Checked for Digest alone: Basic sends the password in base64, so a search for the
            // plain text would prove nothing there.
            if (c.Expected == "digest") {
                EXPECT_EQ(h->req.find("s3cr"), std::string::npos) << "a Digest request never holds the password";
            }
        }
        std::vector<PeerLine> reqs = FinishPeer(peer, "req");
        // The first request meets the challenge; every one after it is answered.
        ASSERT_EQ(reqs.size(), 7u) << Joined(reqs);
        EXPECT_EQ(reqs[0].Word(1), "OPTIONS");
        EXPECT_EQ(reqs[0].Key("verdict"), "challenge");
        int nc = 0;
        for (size_t i = 1; i < reqs.size(); ++i) {
            SCOPED_TRACE(reqs[i].Text);
            EXPECT_EQ(reqs[i].Word(1), methods[i - 1]);
            EXPECT_EQ(reqs[i].Key("auth"), c.Expected);
            EXPECT_EQ(reqs[i].Key("verdict"), "ok");
            EXPECT_EQ(reqs[i].Key("cseq"), std::to_string(i + 1));
            if (c.Expected == "digest" && !c.Peer.Qop.empty()) {
                char expected[9];
                std::snprintf(expected, sizeof(expected), "%08x", ++nc);
                EXPECT_EQ(reqs[i].Key("nc"), expected) << "one nonce, a rising count";
            }
        }
        for (const PeerLine& r : reqs) {
            EXPECT_EQ(r.Key("userinfo"), "no") << "credentials never in the request line";
        }
        EXPECT_EQ(reqs[3].Word(2), base + "track1");
        EXPECT_EQ(reqs[4].Word(2), base + "track2");
        EXPECT_EQ(reqs[5].Key("session"), "4711");
        EXPECT_EQ(reqs[6].Key("session"), "4711");
    }
}

TEST(RtspAuthTest, AWrongPasswordFailsAfterOneRoundAndTheHandleRecovers) {
    for (const char* scheme : {"basic", "digest"}) {
        SCOPED_TRACE(scheme);
        test::TPythonPeer peer(RtspArgs({scheme, "MD5", "auth", ""}));
        ASSERT_GT(peer.Port, 0);
        {
            TZkInetHandle h = RtspSession(peer.Port, "viewer", "wrong");
            EXPECT_FALSE(SendRTSPCmd(h.Get(), "OPTIONS"));
            EXPECT_EQ(h->StepConnect, 2);
            // The challenge is already known from OPTIONS, so this command carries an answer from
            // its first request on.
            EXPECT_FALSE(SendRTSPCmd(h.Get(), "DESCRIBE"));
            EXPECT_EQ(h->ChannelCount, 0);
            // The right password on the same handle gets through: nothing of the failed
            // rounds is left in the way.
            InternetSetOption(h.Get(), INTERNET_OPTION_PASSWORD, "s3cr:t@1");
            EXPECT_TRUE(SendRTSPCmd(h.Get(), "DESCRIBE"));
            EXPECT_EQ(h->ChannelCount, 2);
        }
        std::vector<PeerLine> reqs = FinishPeer(peer, "req");
        std::vector<std::string> verdicts;
        // Method and verdict are joined into one string, so a single comparison covers the number,
        // the order and the outcome of the requests.
        for (const PeerLine& r : reqs) verdicts.push_back(r.Word(1) + " " + r.Key("verdict"));
        // Each command answers once more after a refusal (the nonce may have been renewed),
        // then gives up.
        const std::string refused = std::string(scheme) == "basic" ? "bad:basic-password" : "bad:response";
        // OPTIONS meets the challenge and is refused once. The first DESCRIBE is refused twice,
        // and the last, with the right password, is accepted at its first request.
        const std::vector<std::string> expected = {"OPTIONS challenge", "OPTIONS " + refused, "DESCRIBE " + refused,
                                                   "DESCRIBE " + refused, "DESCRIBE ok"};
        EXPECT_EQ(verdicts, expected) << Joined(reqs);
    }
}

TEST(RtspAuthTest, UrlCheckTellsRightFromWrongCredentials) {
    test::TPythonPeer peer(RtspArgs({"digest", "MD5-sess", "auth", "op"}));
    ASSERT_GT(peer.Port, 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.Port) + "/stream";
    struct Case {
        const char* User;
        const char* Password;
        bool Expected;
    };
    const Case cases[] = {
        {"viewer", "s3cr:t@1", true},
        {"viewer", "wrong", false},
        {"nobody", "s3cr:t@1", false},
        // Without credentials the 401 still shows an RTSP server at the URL.
        {"", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.User) + ":" + c.Password);
        EXPECT_EQ(CheckRTSP_URL("", url, c.User, c.Password, zktShort, 0), c.Expected);
    }
    std::vector<PeerLine> reqs = FinishPeer(peer, "req");
    for (const PeerLine& r : reqs) {
        // The credentials are given to CheckRTSP_URL apart from the URL and must not be merged
        // into the one it requests.
        EXPECT_EQ(r.Key("userinfo"), "no");
    }
}

TEST(RtspAuthTest, GStreamersServerAcceptsTheAnswersAndRefusesAWrongPassword) {
    // The system Python carries the GStreamer bindings.
    const std::string python = "/usr/bin/python3";
    ASSERT_TRUE(test::ProgramExists(python));
    for (const char* scheme : {"basic", "digest"}) {
        SCOPED_TRACE(scheme);
        // A new server for each scheme. It is a ScriptServer and not a TPythonPeer, so the return
        // values below are the whole evidence.
        test::ScriptServer server;
        ASSERT_TRUE(server.Start(python, kServers + "rtsp_gst_auth_server.py", {scheme, "viewer", "s3cr:t@1"}))
            << "the GStreamer RTSP server did not start (python3-gi, gir1.2-gst-rtsp-server-1.0)";
        const uint16_t port = static_cast<uint16_t>(server.Port());
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/test";
        {
            TZkInetHandle h(InternetOpen("", 0, "", "", 0));
            SetInetTimeOut(h.Get(), zktMedium);
            ASSERT_NE(RtspInternetConnect(h.Get(), "127.0.0.1", port, "s3cr:t@1", "viewer", "/test"), nullptr);
            ASSERT_TRUE(SendRTSPCmd(h.Get(), "OPTIONS"));
            ASSERT_TRUE(SendRTSPCmd(h.Get(), "DESCRIBE")) << h->Header;
            ASSERT_GE(h->ChannelCount, 1);
            EXPECT_EQ(h->ChannelRTSP[0].TypeMedia, "video");
            h->CurChannel = 0;
            h->ChannelRTSP[0].ClientPort = 50010;
            ASSERT_TRUE(SendRTSPCmd(h.Get(), "SETUP"));
            // This server picks its own port, so the test can ask only for one above 0, where the
            // scripted peer answers with a fixed 6000.
            EXPECT_GT(h->ChannelRTSP[0].ServerPort, 0);
            ASSERT_TRUE(SendRTSPCmd(h.Get(), "PLAY"));
            ASSERT_TRUE(SendRTSPCmd(h.Get(), "TEARDOWN"));
        }
        EXPECT_TRUE(CheckRTSP_URL("", url, "viewer", "s3cr:t@1", zktMedium, 0));
        EXPECT_FALSE(CheckRTSP_URL("", url, "viewer", "wrong", zktMedium, 0));
        {
            // A second handle, so that nothing of the accepted session can help the wrong
            // password. DESCRIBE is the command to refuse here, as its answer is what fills the
            // channels.
            TZkInetHandle h(InternetOpen("", 0, "", "", 0));
            SetInetTimeOut(h.Get(), zktMedium);
            ASSERT_NE(RtspInternetConnect(h.Get(), "127.0.0.1", port, "wrong", "viewer", "/test"), nullptr);
            EXPECT_FALSE(SendRTSPCmd(h.Get(), "DESCRIBE"));
            EXPECT_EQ(h->ChannelCount, 0);
        }
    }
}

}  // namespace
}  // namespace orbusta
