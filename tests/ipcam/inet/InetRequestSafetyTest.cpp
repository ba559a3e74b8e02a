// What reaches the wire when values are hostile: user names, passwords (put into the target by
// a camera table), hosts, paths and the values an RTSP server hands back, through HTTP Basic,
// HTTP Digest and RTSP. A raw peer on 127.0.0.1 keeps every request head byte for byte; each
// must be only the request's own lines, or nothing may have been sent and the log says why.
// Apache's mod_auth_digest checks the Digest answer to a target that had to be encoded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ipcam/inet/MZkInet.h"
#include "support/InetTestServers.h"
#include "support/LogCapture.h"
#include "support/RequestPeer.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

using namespace MZkInet;
using namespace std::string_literals;

enum TKind { kBasic, kDigest, kRtsp };

std::string Answer(const std::string& Status, const std::string& Headers, const std::string& Body = "",
                   const std::string& Protocol = "HTTP/1.1") {
    return Protocol + " " + Status + "\r\n" + Headers + "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" +
           Body;
}

const std::string kBasicChallenge = Answer("401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n");
const std::string kDigestChallenge = Answer(
    "401 Unauthorized", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nce\", qop=\"auth\"\r\n");
const std::string kOk = Answer("200 OK", "");

// The base URL an RTSP peer names in its answers (requests stay on the connection they use).
const std::string kRtspBase = "rtsp://cam.test:554/media";

// The RTSP answers to OPTIONS, DESCRIBE, SETUP and PLAY, the first one after a Digest challenge
// when Challenge is set; the server values may be hostile.
std::vector<std::string> RtspAnswers(bool Challenge, const std::string& ContentBase, const std::string& Control,
                                     const std::string& Session) {
    const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 26\r\na=control:" + Control + "\r\n";
    std::vector<std::string> answers;
    if (Challenge)
        answers.push_back(Answer("401 Unauthorized",
                                 "CSeq: 1\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"rtspn0nce\"\r\n", "",
                                 "RTSP/1.0"));
    answers.push_back(Answer("200 OK", "CSeq: 1\r\n", "", "RTSP/1.0"));
    answers.push_back(Answer("200 OK",
                             "CSeq: 2\r\nContent-Base: " + ContentBase + "\r\nContent-Type: application/sdp\r\n", sdp,
                             "RTSP/1.0"));
    answers.push_back(
        Answer("200 OK", "CSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\nSession: " + Session + "\r\n",
               "", "RTSP/1.0"));
    answers.push_back(Answer("200 OK", "CSeq: 4\r\nSession: " + Session + "\r\n", "", "RTSP/1.0"));
    return answers;
}

// The header names each kind of request may carry: any other name was injected.
const std::set<std::string> kHttpNames = {
    "Host",       "User-Agent", "Accept",        "Accept-Encoding", "Accept-Language", "Accept-Charset",
    "Connection", "Pragma",     "Cache-Control", "Content-Length",  "Content-Type",    "Authorization"};
const std::set<std::string> kRtspNames = {"CSeq",    "User-Agent", "Accept",       "Transport",
                                          "Session", "Range",      "Authorization"};

struct TCase {
    const char* Name;
    TKind Kind;
    std::string Host = "127.0.0.1";
    std::string User = "admin";
    std::string Password = "secret";
    std::string Path = "/video.mjpg";
    // HTTP: the credentials are set after the connection, as the stream threads' login does.
    bool ByOption = false;
    // HTTP: the peer's answers when not the challenge and the 200, the status that ends the
    // exchange and the requests that reach the peer.
    std::vector<std::string> Answers = {};
    uint32_t Status = 200;
    size_t Requests = 2;
    // RTSP server values; "@" stands for kRtspBase.
    bool RtspDigest = false;
    std::string ContentBase = "@/";
    std::string Control = "track1";
    std::string Session = "12345678;timeout=60";
    // What the request lines must show.
    std::string Target = "/video.mjpg";  // HTTP: the request target; RTSP: the path of the URL
    std::string SetupTarget = "@/track1";
    std::string PlayTarget = "@/";
    // The refusal expected: "" when every step goes out; else a part of the logged reason.
    std::string Refusal = "";
    // RTSP: commands of OPTIONS, DESCRIBE, SETUP, PLAY that succeed; the next one fails.
    int RtspSteps = 4;
};

std::vector<TCase> Cases() {
    const std::string crlf = "\r\nX-Injected: 1";
    std::vector<TCase> c;
    // HTTP Basic and Digest: hostile values in every place a camera table puts them.
    c.push_back({.Name = "basic plain", .Kind = kBasic});
    c.push_back({.Name = "basic user CRLF", .Kind = kBasic, .User = "admin" + crlf, .Refusal = "user name"});
    c.push_back({.Name = "basic user CRLF by option",
                 .Kind = kBasic,
                 .User = "admin" + crlf,
                 .ByOption = true,
                 .Refusal = "user name"});
    c.push_back({.Name = "digest user CRLF by option",
                 .Kind = kDigest,
                 .User = "admin" + crlf,
                 .ByOption = true,
                 .Refusal = "user name"});
    // A server's redirect to a host that would break the Host line is not followed.
    c.push_back({.Name = "basic redirect to a NUL host",
                 .Kind = kBasic,
                 .Answers = {Answer("302 Found", "Location: http://127.0.0.1\0.evil:{PORT}/next\r\n"s), kOk},
                 .Status = 302,
                 .Requests = 1});
    c.push_back({.Name = "basic redirect to a CR host",
                 .Kind = kBasic,
                 .Answers = {Answer("302 Found", "Location: http://127.0.0.1\rX-Injected: 1/next\r\n"), kOk},
                 .Status = 302,
                 .Requests = 1});
    c.push_back({.Name = "basic user NUL", .Kind = kBasic, .User = "admin\0x"s, .Refusal = "user name"});
    c.push_back({.Name = "basic password CRLF in query",
                 .Kind = kBasic,
                 .Password = "p" + crlf,
                 .Path = "/video.mjpg?pwd=p" + crlf,
                 .Target = "/video.mjpg?pwd=p%0D%0AX-Injected:%201"});
    c.push_back({.Name = "basic host NUL", .Kind = kBasic, .Host = "127.0.0.1\0.evil"s, .Refusal = "host name"});
    c.push_back({.Name = "basic host CRLF", .Kind = kBasic, .Host = "127.0.0.1" + crlf, .Refusal = "host name"});
    c.push_back({.Name = "basic host blank", .Kind = kBasic, .Host = "127.0.0.1 x", .Refusal = "host name"});
    c.push_back({.Name = "basic path blank and lone CR",
                 .Kind = kBasic,
                 .Path = "/a b\rc HTTP/1.0",
                 .Target = "/a%20b%0Dc%20HTTP/1.0"});
    c.push_back({.Name = "digest plain", .Kind = kDigest});
    c.push_back({.Name = "digest user CRLF", .Kind = kDigest, .User = "admin" + crlf, .Refusal = "user name"});
    c.push_back({.Name = "digest user lone CR", .Kind = kDigest, .User = "admin\rX", .Refusal = "user name"});
    c.push_back({.Name = "digest password CRLF in query",
                 .Kind = kDigest,
                 .Password = "p" + crlf,
                 .Path = "/video.mjpg?usr=admin&pwd=p" + crlf + "&q=\"x\"",
                 .Target = "/video.mjpg?usr=admin&pwd=p%0D%0AX-Injected:%201&q=%22x%22"});
    c.push_back(
        {.Name = "digest password NUL in query", .Kind = kDigest, .Path = "/v?pwd=a\0b"s, .Target = "/v?pwd=a%00b"});
    c.push_back({.Name = "digest host NUL", .Kind = kDigest, .Host = "127.0.0.1\0\r\nX: 1"s, .Refusal = "host name"});
    // RTSP: credentials, host and path of the camera table, then the server's own values.
    c.push_back({.Name = "rtsp plain", .Kind = kRtsp, .Path = "/live", .Target = "/live"});
    c.push_back({.Name = "rtsp user CRLF",
                 .Kind = kRtsp,
                 .User = "admin" + crlf,
                 .Path = "/live",
                 .Refusal = "user name",
                 .RtspSteps = 0});
    c.push_back({.Name = "rtsp host NUL",
                 .Kind = kRtsp,
                 .Host = "127.0.0.1\0x"s,
                 .Path = "/live",
                 .Refusal = "host name",
                 .RtspSteps = 0});
    c.push_back({.Name = "rtsp digest password in path",
                 .Kind = kRtsp,
                 .Path = "/live?pwd=p" + crlf,
                 .RtspDigest = true,
                 .Target = "/live?pwd=p%0D%0AX-Injected:%201"});
    c.push_back({.Name = "rtsp credentials in path",
                 .Kind = kRtsp,
                 .Path = "/user=adm" + crlf + "_password=p w_channel=0.sdp?real_stream",
                 .Target = "/user=adm%0D%0AX-Injected:%201_password=p%20w_channel=0.sdp?real_stream"});
    c.push_back({.Name = "rtsp content base lone CR",
                 .Kind = kRtsp,
                 .Path = "/live",
                 .ContentBase = "@/a\rX: 1/",
                 .Target = "/live",
                 .Refusal = "RTSP answer to DESCRIBE",
                 .RtspSteps = 1});
    c.push_back({.Name = "rtsp content base NUL",
                 .Kind = kRtsp,
                 .Path = "/live",
                 .ContentBase = "@/a\0b/"s,
                 .Target = "/live",
                 .Refusal = "RTSP answer to DESCRIBE",
                 .RtspSteps = 1});
    c.push_back({.Name = "rtsp content base blank",
                 .Kind = kRtsp,
                 .Path = "/live",
                 .ContentBase = "@/a b/",
                 .Target = "/live",
                 .SetupTarget = "@/a%20b/track1",
                 .PlayTarget = "@/a%20b/"});
    c.push_back({.Name = "rtsp control lone CR",
                 .Kind = kRtsp,
                 .Path = "/live",
                 .Control = "track1\rX: 1",
                 .Target = "/live",
                 .Refusal = "RTSP answer to DESCRIBE",
                 .RtspSteps = 1});
    c.push_back({.Name = "rtsp control NUL",
                 .Kind = kRtsp,
                 .Path = "/live",
                 .Control = "tr\0ack"s,
                 .Target = "/live",
                 .Refusal = "RTSP answer to DESCRIBE",
                 .RtspSteps = 1});
    c.push_back({.Name = "rtsp session lone CR",
                 .Kind = kRtsp,
                 .Path = "/live",
                 .Session = "1234\rX: 1",
                 .Target = "/live",
                 .Refusal = "RTSP answer to SETUP",
                 .RtspSteps = 2});
    c.push_back({.Name = "rtsp session NUL",
                 .Kind = kRtsp,
                 .Path = "/live",
                 .Session = "12\0x34"s,
                 .Target = "/live",
                 .Refusal = "RTSP answer to SETUP",
                 .RtspSteps = 2});
    return c;
}

std::string Printable(const std::string& Text) {
    std::string out;
    for (char ch : Text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n\n";
        else if (c < 0x20 || c >= 0x7F)
            out += "\\x" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
        else out += ch;
    }
    return out;
}

// Every line of a request head: only CR LF ends a line, and no line holds a CR, LF or NUL.
std::vector<std::string> HeadLines(const std::string& Head) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (int i = 0; i < 100 && pos < Head.size(); ++i) {
        const size_t end = Head.find("\r\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a head that does not end with CR LF";
            break;
        }
        lines.push_back(Head.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Checks that a request head is the request's own lines: its request line, known header names,
// the Host line naming the peer, and the Digest uri equal to the request target.
void CheckHead(const std::string& Head, const std::set<std::string>& Names, const std::string& Method,
               const std::string& Target, const std::string& Version, const std::string& HostLine) {
    SCOPED_TRACE(Printable(Head));
    const std::vector<std::string> lines = HeadLines(Head);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], Method + " " + Target + " " + Version);
    EXPECT_TRUE(lines.back().empty()) << "the head ends with a blank line";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_EQ(line.find_first_of("\r\n\0"s), std::string::npos) << "line " << i;
        if (i == 0 || i + 1 == lines.size()) continue;
        const size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        EXPECT_EQ(Names.count(line.substr(0, colon)), 1u) << "an injected line: " << line;
        if (line.rfind("Host: ", 0) == 0) {
            EXPECT_EQ(line, HostLine);
        }
        if (line.rfind("Authorization: Digest ", 0) == 0) {
            EXPECT_NE(line.find(", uri=\"" + Target + "\","), std::string::npos) << "the uri is the target as sent";
        }
    }
}

std::string Expand(const std::string& Text) {
    return !Text.empty() && Text[0] == '@' ? kRtspBase + Text.substr(1) : Text;
}

// One row of the table; a fatal failure ends this row only.
void CheckCase(const TCase& c) {
    {
        test::TLogCapture log;
        std::vector<std::string> answers;
        if (c.Kind == kBasic) answers = {kBasicChallenge, c.ByOption ? kBasicChallenge : kOk};
        if (c.Kind == kDigest) answers = {kDigestChallenge, c.ByOption ? kDigestChallenge : kOk};
        if (!c.Answers.empty()) answers = c.Answers;
        if (c.Kind == kRtsp) answers = RtspAnswers(c.RtspDigest, Expand(c.ContentBase), c.Control, c.Session);
        test::TRequestPeer peer(answers);
        ASSERT_GT(peer.Port(), 0) << "the raw peer could not listen on 127.0.0.1";
        TZkInetHandle h(InternetOpen("", 0, "", "", 0));
        SetInetTimeOut(h.Get(), zktShort);
        if (c.Kind == kRtsp) {
            int steps = 0;
            if (RtspInternetConnect(h.Get(), c.Host, peer.Port(), c.Password, c.User, c.Path)) {
                for (const char* method : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}) {
                    if (std::string(method) == "SETUP") h->CurChannel = 0;
                    if (!SendRTSPCmd(h.Get(), method)) break;
                    ++steps;
                }
            }
            EXPECT_EQ(steps, c.RtspSteps);
        } else if (c.ByOption) {
            // The refused user name is not taken: the login goes without credentials and
            // every request that goes out is still only its own lines.
            ASSERT_NE(InternetConnect(h.Get(), c.Host, peer.Port(), "", "", INTERNET_SERVICE_HTTP, 0, 0), nullptr);
            EXPECT_FALSE(InternetSetOption(h.Get(), INTERNET_OPTION_USERNAME, c.User));
            EXPECT_EQ(h->ErrCode, cZkInetErrUnsafeValue);
            EXPECT_TRUE(InternetSetOption(h.Get(), INTERNET_OPTION_PASSWORD, c.Password));
            HttpOpenRequest(h.Get(), "GET", c.Path);
            uint32_t status = 0, index = 0;
            if (HttpSendRequest(h.Get())) HttpQueryInfo(h.Get(), HTTP_QUERY_STATUS_CODE_NUMBER, status, index);
            EXPECT_EQ(status, 401u);
        } else if (InternetConnect(h.Get(), c.Host, peer.Port(), c.User, c.Password, INTERNET_SERVICE_HTTP, 0, 0)) {
            HttpOpenRequest(h.Get(), "GET", c.Path);
            uint32_t status = 0, index = 0;
            if (HttpSendRequest(h.Get())) HttpQueryInfo(h.Get(), HTTP_QUERY_STATUS_CODE_NUMBER, status, index);
            EXPECT_EQ(status, c.Status);
        }
        const std::vector<std::string> requests = peer.Requests();
        const std::string received = peer.Received();
        if (!c.Refusal.empty()) {
            EXPECT_TRUE(log.Has("inet", c.Refusal)) << log.Text();
            EXPECT_TRUE(log.Has("inet", "refused")) << log.Text();
            EXPECT_EQ(log.Text().find(c.Password), std::string::npos) << "the log never shows the password";
        }
        if ((c.Kind != kRtsp && !c.ByOption) || c.RtspSteps == 0) {
            if (!c.Refusal.empty()) {
                EXPECT_EQ(received, "") << "nothing is sent";
                EXPECT_EQ(h->ErrCode, cZkInetErrUnsafeValue);
                return;
            }
        }
        if (c.Kind == kRtsp) {
            // Each request that went out, the one whose answer was refused included.
            std::vector<std::string> methods = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"};
            if (c.RtspDigest) methods.insert(methods.begin(), "OPTIONS");
            const size_t sent = static_cast<size_t>(c.RtspSteps) + (c.RtspDigest ? 1u : 0u) +
                                (c.Refusal.empty() ? 0u : 1u);
            ASSERT_EQ(requests.size(), sent) << Printable(received);
            const std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.Port()) + c.Target;
            for (size_t i = 0; i < requests.size(); ++i) {
                const std::string& method = methods[i];
                const std::string target = method == "SETUP"  ? Expand(c.SetupTarget)
                                           : method == "PLAY" ? Expand(c.PlayTarget)
                                                              : url;
                CheckHead(requests[i], kRtspNames, method, target, "RTSP/1.0", "");
            }
            if (c.RtspDigest) {
                EXPECT_NE(requests[1].find("\r\nAuthorization: Digest "), std::string::npos);
            }
            return;
        }
        ASSERT_EQ(requests.size(), c.Requests) << Printable(received);
        const std::string hostLine = "Host: 127.0.0.1:" + std::to_string(peer.Port());
        for (const std::string& head : requests) CheckHead(head, kHttpNames, "GET", c.Target, "HTTP/1.1", hostLine);
        if (requests.size() < 2) return;
        EXPECT_EQ(requests[1].find("\r\nAuthorization: ") == std::string::npos, c.ByOption) << Printable(requests[1]);
        if (!c.ByOption) {
            EXPECT_NE(requests[1].find(c.Kind == kBasic ? "\r\nAuthorization: Basic " : "\r\nAuthorization: Digest "),
                      std::string::npos);
        }
    }
}

TEST(InetRequestSafety, HostileValuesNeverAddOrSplitRequestLines) {
    for (const TCase& c : Cases()) {
        SCOPED_TRACE(c.Name);
        CheckCase(c);
    }
}

// Apache with mod_auth_digest on 127.0.0.1, started as a child with its own configuration in a
// folder of the test; stopped when the object goes.
class TApacheDigest {
public:
    static constexpr const char* kProgram = "/usr/sbin/apache2";
    static constexpr const char* kModules = "/usr/lib/apache2/modules/";

    bool Start(const std::string& User, const std::string& Realm, const std::string& Password) {
        if (!test::ProgramExists(kProgram)) return false;
        // When started as root Apache serves as www-data, which must read the folder.
        ::chmod(FFolder.Path().c_str(), 0755);
        ::mkdir(FFolder.File("htdocs").c_str(), 0755);
        std::ofstream(FFolder.File("htdocs/video.mjpg")) << "camera image";
        std::ofstream(FFolder.File("digest"))
            << User << ":" << Realm << ":" << Md5HexOfString(User + ":" + Realm + ":" + Password) << "\n";
        FPort = test::PickFreePort();
        const std::string d = FFolder.Path();
        std::ofstream conf(FFolder.File("httpd.conf"));
        conf << "ServerRoot \"" << d << "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" << FPort << "\n"
             << "PidFile \"" << d << "/httpd.pid\"\nDefaultRuntimeDir \"" << d << "\"\nMutex file:" << d << " default\n"
             << "ErrorLog \"" << d << "/error.log\"\nLogLevel info\nUser www-data\nGroup www-data\n";
        for (const char* module :
             {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user", "auth_digest"})
            conf << "LoadModule " << module << "_module " << kModules << "mod_" << module << ".so\n";
        conf << "DocumentRoot \"" << d << "/htdocs\"\n<Directory \"" << d << "/htdocs\">\n"
             << "  AuthType Digest\n  AuthName \"" << Realm << "\"\n  AuthDigestProvider file\n"
             << "  AuthUserFile \"" << d << "/digest\"\n  Require valid-user\n</Directory>\n";
        conf.close();
        return FChild.Start({kProgram, "-X", "-f", FFolder.File("httpd.conf")}, true) &&
               test::WaitForPort(FPort, 10000);
    }
    uint16_t Port() const { return static_cast<uint16_t>(FPort); }
    std::string ErrorLog() const { return test::ReadFileText(FFolder.File("error.log")); }

private:
    test::TTempFolder FFolder{"orbusta-apache-"};
    test::ChildProcess FChild;
    int FPort = 0;
};

// The Digest uri names the request target as the request line carries it, so a server that
// compares the two accepts a login to a target that had to be percent-encoded.
TEST(InetDigestApache, LoginToAnEncodedTargetIsAccepted) {
    TApacheDigest apache;
    ASSERT_TRUE(apache.Start("admin", "cam", "s3cret"))
        << "Apache with mod_auth_digest did not start (apache2, scripts/setup.sh)\n"
        << apache.ErrorLog();
    struct TTarget {
        std::string Path, Sent;
    };
    const TTarget targets[] = {
        {"/video.mjpg?pwd=p w&rate=50%&name=\xC3\xA9t\xC3\xA9", "/video.mjpg?pwd=p%20w&rate=50%25&name=%C3%A9t%C3%A9"},
        {"/video.mjpg?pwd=p w", "/video.mjpg?pwd=p%20w"},
        {"/video.mjpg?usr=a&pwd=100%", "/video.mjpg?usr=a&pwd=100%25"},
        {"/video.mjpg?name=\xC3\xA9", "/video.mjpg?name=%C3%A9"},
        {"/video.mjpg?pwd=p%20w&name=%C3%A9", "/video.mjpg?pwd=p%20w&name=%C3%A9"},
        {"/video.mjpg", "/video.mjpg"},
    };
    for (const TTarget& t : targets) {
        SCOPED_TRACE(t.Path);
        TZkInetHandle h(InternetOpen("", 0, "", "", 0));
        SetInetTimeOut(h.Get(), zktShort);
        ASSERT_NE(InternetConnect(h.Get(), "127.0.0.1", apache.Port(), "admin", "s3cret", INTERNET_SERVICE_HTTP, 0, 0),
                  nullptr);
        HttpOpenRequest(h.Get(), "GET", t.Path);
        ASSERT_TRUE(HttpSendRequest(h.Get()));
        uint32_t status = 0, index = 0;
        HttpQueryInfo(h.Get(), HTTP_QUERY_STATUS_CODE_NUMBER, status, index);
        EXPECT_EQ(status, 200u) << apache.ErrorLog();
        EXPECT_EQ(h->req.rfind("GET " + t.Sent + " HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(h->req.find(", uri=\"" + t.Sent + "\","), std::string::npos) << h->req;
        std::string body;
        char buffer[256];
        for (int i = 0; i < 100; ++i) {
            uint32_t got = 0;
            if (!InternetReadFile(h.Get(), buffer, sizeof buffer, got) || got == 0) break;
            body.append(buffer, got);
        }
        EXPECT_EQ(body, "camera image");
    }
}

}  // namespace
}  // namespace orbusta
