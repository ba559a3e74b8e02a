// The client's text utilities and record rules that need no server: Base64, URL splitting
// and credentials, percent-encoding, reply getters, host/port splitting, proxy texts, presets
// and the Digest answer built from a challenge.
#include <gtest/gtest.h>

#include <string>

#include "foundation/net/MZkMD5.h"
#include "ipcam/inet/MZkInet.h"

namespace orbusta {
namespace {

using namespace MZkInet;

TEST(InetUtilsTest, Base64) {
    struct Case {
        std::string Plain, Encoded;
    };
    const Case cases[] = {{"", ""},
                          {"a", "YQ=="},
                          {"ab", "YWI="},
                          {"abc", "YWJj"},
                          {"admin:1234", "YWRtaW46MTIzNA=="},
                          {std::string("\xFF\x00\x80", 3), "/wCA"}};
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeBase64(c.Plain), c.Encoded);
        EXPECT_EQ(DecodeBase64(c.Encoded), c.Plain);
    }
    EXPECT_EQ(DecodeBase64("YWJ"), "");  // not a multiple of 4
}

TEST(InetUtilsTest, ParseURL) {
    struct Case {
        std::string Url;
        std::string Prefix, Host, Path, User, Password, Port;
    };
    // User, password and port come in as "u0", "p0" and "99" and stay when the URL sets none.
    const Case cases[] = {
        {"http://admin:1234@Cam.Example:8080/video.cgi?x=1", "http://", "Cam.Example", "/video.cgi?x=1", "admin",
         "1234", "8080"},
        {"http://cam:abc/x", "http://", "cam:abc", "/x", "u0", "p0", ""},
        {"cam/x", "", "cam", "/x", "u0", "p0", "99"},
        {"rtsp://cam", "rtsp://", "cam", "", "u0", "p0", "99"},
        {"rtsp://admin@cam/live", "rtsp://", "cam", "/live", "admin", "", "99"},           // user only
        {"http://u:p@ss@cam:0080/", "http://", "cam", "/", "u", "p@ss", "80"},             // the last "@" splits
        {"http://cam/cgi?mail=a@b", "http://", "cam", "/cgi?mail=a@b", "u0", "p0", "99"},  // path is no credential
        {"http://cam\\dir/x", "http://", "cam", "\\dir/x", "u0", "p0", "99"},
        {"http://cam:70000/", "http://", "cam:70000", "/", "u0", "p0", ""},  // no such port
        {"http:// user : pw @cam/", "http://", "cam", "/", "user ", "pw", "99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Url);
        std::string prefix = "x", host = "x", path = "x", user = "u0", password = "p0", port = "99";
        ParseURL(c.Url, prefix, host, path, user, password, port);
        EXPECT_EQ(prefix, c.Prefix);
        EXPECT_EQ(host, c.Host);
        EXPECT_EQ(path, c.Path);
        EXPECT_EQ(user, c.User);
        EXPECT_EQ(password, c.Password);
        EXPECT_EQ(port, c.Port);
    }
    std::string host, path;
    uint16_t port = 0;
    ParseURL2("http://cam/a", host, path, port, 0);
    EXPECT_EQ(port, 80);
    ParseURL2("cam:8081", host, path, port, 554);
    EXPECT_EQ(host, "cam");
    EXPECT_EQ(port, 8081);
    ParseURL2("rtsp://u:p@cam", host, path, port, 554);
    EXPECT_EQ(port, 554);
    EXPECT_EQ(path, "");
}

TEST(InetUtilsTest, CredentialsInsideTheAuthorityOnly) {
    struct Case {
        std::string Url, User, Password, Without;
    };
    const Case cases[] = {
        {"http://admin:1234@cam/x", "admin", "1234", "http://cam/x"},
        {"rtsp://admin@cam", "admin", "", "rtsp://cam"},
        {"http://u:p@ss@cam/", "u", "p@ss", "http://cam/"},
        {"http://cam/cgi?mail=a@b", "", "", "http://cam/cgi?mail=a@b"},
        {"http://cam?to=a@b", "", "", "http://cam?to=a@b"},
        {"cam/x", "", "", "cam/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Url);
        std::string user = "x", password = "x";
        ExtractUserFromURL(c.Url, user, password);
        EXPECT_EQ(user, c.User);
        EXPECT_EQ(password, c.Password);
        EXPECT_EQ(DeleteUserFromURL(c.Url), c.Without);
    }
    EXPECT_EQ(AddUserToURL("http://cam/x", "a:b@"), "http://a:b@cam/x");
    EXPECT_EQ(AddUserToURL("cam/x", "a:b@"), "cam/x");
    EXPECT_EQ(GetHTTPHost("cam", 80), "cam");
    EXPECT_EQ(GetHTTPHost("cam", 8080), "cam:8080");
    EXPECT_EQ(GetRTSPHost("cam", 554), "cam");
    EXPECT_EQ(GetRTSPHost("cam", 8554), "cam:8554");
}

TEST(InetUtilsTest, PercentEncoding) {
    EXPECT_EQ(URLEncode("a b\"%'+&=/?\x01\x0E\xC3\xA9"), "a%20b%22%25%27%2B&=/?%01\x0E%C3%A9");
    // A value cannot add query parameters.
    EXPECT_EQ(URLEncodeValue("p&w=d#1 x~._-"), "p%26w%3Dd%231%20x~._-");
    struct Case {
        std::string In, Out;
    };
    const Case cases[] = {{"a+b", "a b"}, {"%41%4a", "AJ"}, {"100%", "100%"},
                          {"%zz", "%zz"}, {"x%2", "x%2"},   {"%C3%A9+", "\xC3\xA9 "}};
    for (const Case& c : cases) EXPECT_EQ(URLDecode(c.In), c.Out) << c.In;
    EXPECT_EQ(URLDecode(URLEncodeValue("a&b=c d")), "a&b=c d");
    // As a component: "%" is encoded like every byte outside letters, digits and "-._~", and
    // every byte decodes back.
    EXPECT_EQ(URLEncodeValue("%41/@?:+[]"), "%2541%2F%40%3F%3A%2B%5B%5D");
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string encoded = URLEncodeValue(all);
    EXPECT_EQ(encoded.size(), 66u + 190u * 3u);
    EXPECT_EQ(encoded.find_first_not_of("%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~"),
              std::string::npos);
    EXPECT_EQ(URLDecode(encoded), all);
}

TEST(InetUtilsTest, ReplyGetters) {
    const std::string cgi = "var alias='Cam One';\nvar ab=7;\r\nflag=yes;\nnum=0;\nword=maybe\nquoted=\"q\"";
    EXPECT_EQ(URL_GetValue(cgi, "alias"), "Cam One");
    EXPECT_EQ(URL_GetValue(cgi, "ALIAS"), "Cam One");
    EXPECT_EQ(URL_GetValue(cgi, "b"), "7");  // a plain text search: b matches inside ab=
    EXPECT_EQ(URL_GetValueInt(cgi, "ab", -1), 7);
    EXPECT_EQ(URL_GetValueInt(cgi, "alias", -1), -1);
    EXPECT_EQ(URL_GetValueInt(cgi, "none", -5), -5);
    EXPECT_EQ(URL_GetValueDef(cgi, "none", "d"), "d");
    EXPECT_TRUE(URL_GetValueBool(cgi, "flag"));
    EXPECT_FALSE(URL_GetValueBool(cgi, "num"));
    EXPECT_FALSE(URL_GetValueBool(cgi, "word"));
    EXPECT_FALSE(URL_GetValueBool(cgi, "none"));
    EXPECT_EQ(URL_GetValue(cgi, "quoted"), "q");
    EXPECT_TRUE(URL_HasValue(cgi, "word"));

    const std::string xml = "<root><Name>Lobby</Name><Enabled>1</Enabled><open>yes</OPEN><tail>rest";
    EXPECT_EQ(XML_GetValue(xml, "name"), "Lobby</Name><Enabled>1</Enabled><open>yes</OPEN><tail>rest")
        << "the closing tag is searched in the name's own case";
    EXPECT_EQ(XML_GetValue(xml, "Name"), "Lobby");
    EXPECT_TRUE(XML_HasValue(xml, "Enabled"));
    EXPECT_FALSE(XML_HasValue(xml, "tail"));
    EXPECT_EQ(XML_GetValue(xml, "tail"), "rest");
    EXPECT_EQ(XML_GetValueInt(xml, "Enabled", 0), 1);
    EXPECT_TRUE(XML_GetValueBool(xml, "Enabled"));
    EXPECT_FALSE(XML_GetValueBool(xml, "open"));  // no closing tag of that case: absent

    const std::string lines = "Model: AXIS 210\r\nSerial:00408C\nCount:0042\n";
    EXPECT_EQ(URLC_GetValue(lines, "model"), " AXIS 210");
    EXPECT_EQ(URLC_GetValue(lines, "Serial"), "00408C");
    EXPECT_EQ(URLC_GetValueDef(lines, "none", "x"), "x");
    EXPECT_EQ(URLC_GetValueInt(lines, "Serial", 3), 3);
    EXPECT_EQ(URLC_GetValueInt(lines, "count", 3), 42);
}

TEST(InetRecordTest, HostPortSplittingProxyTextsAndPresets) {
    struct Split {
        std::string In;
        uint16_t Default;
        std::string Host;
        uint16_t Port;
        bool Colon;
    };
    for (const Split& s : {Split{"cam:8080", 80, "cam", 8080, true}, Split{"cam", 554, "cam", 554, false},
                           Split{"cam:x", 80, "cam", 80, true}}) {
        std::string host = s.In;
        uint16_t port = 0;
        EXPECT_EQ(GetSeparationHostPort(host, port, s.Default), s.Colon);
        EXPECT_EQ(host, s.Host);
        EXPECT_EQ(port, s.Port);
    }
    struct Proxy {
        std::string Text, Host;
        uint16_t Port;
    };
    for (const Proxy& p : {Proxy{"proxy", "proxy", 8080}, Proxy{"proxy:3128", "proxy", 3128},
                           Proxy{"proxy: 81 ", "proxy", 81}, Proxy{"proxy:abc", "proxy", 0}}) {
        TZkInetHandle h(InternetOpen("", 0, p.Text, "", 0));
        EXPECT_EQ(h->ProxyHost, p.Host);
        EXPECT_EQ(h->ProxyPort, p.Port);
    }
    TZkInetHandle h(InternetOpen("agent", 0, "", "", 0));
    EXPECT_EQ(h->StepConnect, 1);
    EXPECT_EQ(h->Socket, INVALID_SOCKET);
    EXPECT_EQ(h->ChannelRTSP.size(), 2u);
    EXPECT_EQ(h->WaitRecv, 1500);
    struct Preset {
        TZkTimeOut Value;
        int32_t Open, TryRead, Recv, Sleep;
    };
    for (const Preset& p : {Preset{zktShort, 6, 2, 500, 50}, Preset{zktMedium, 4, 2, 1500, 300},
                            Preset{zktLong, 4, 8, 1500, 50}, Preset{zktHuge, 2, 12, 4000, 50}}) {
        SetInetTimeOut(h.Get(), p.Value);
        EXPECT_EQ(h->cOPEN_CONNECT, p.Open);
        EXPECT_EQ(h->cTRY_READ, p.TryRead);
        EXPECT_EQ(h->cZKINET_WAIT_RECV, p.Recv);
        EXPECT_EQ(h->cZKINET_SLEEP_TIME, p.Sleep);
    }
    SetInetTimeOut(h.Get(), static_cast<TZkTimeOut>(9));
    EXPECT_EQ(h->cOPEN_CONNECT, 2) << "another value changes nothing";
    EXPECT_EQ(h->WaitRecv, 1500) << "presets after opening leave the copied waits";
    EXPECT_EQ(glZkInetMaxConnect.load(), 8);
    EXPECT_EQ(glLoginAttemptCount.load(), 5);
    EXPECT_FALSE(InternetSetOption(h.Get(), 99, "x", 1));
    EXPECT_TRUE(InternetSetOption(h.Get(), INTERNET_OPTION_USERNAME, "admin-and-more", 5));
    EXPECT_EQ(h->AuthInfo.UserName, "admin");
}

TEST(InetRecordTest, DigestAnswerFromAChallenge) {
    TZkInetHandle h(InternetOpen("", 0, "", "", 0));
    h->Query = "GET";
    h->FileName = "/video.cgi";
    h->AuthInfo.UserName = "admin";
    h->AuthInfo.Password = "1234";
    h->Header =
        "HTTP/1.1 401 Unauthorized\r\n"
        "WWW-Authenticate: Digest realm=\"cam, one\", nonce=\"abc\", qop=\"auth\", opaque=\"op\"\r\n\r\n";
    EXPECT_EQ(ParseAuthChallenge(h.Get()), "cam, one");
    EXPECT_EQ(h->AuthInfo.TypeAuth, zkmtaDigest);
    EXPECT_EQ(h->AuthInfo.nonce, "abc");
    EXPECT_EQ(h->AuthInfo.qop, "auth");
    for (int n = 1; n <= 2; ++n) {
        std::string line = BuildAuthorizationHeader(h.Get());
        SCOPED_TRACE(line);
        std::string cnonce = h->AuthInfo.cnonce;
        std::string nc = n == 1 ? "00000001" : "00000002";
        std::string ha1 = Md5HexOfString("admin:cam, one:1234");
        std::string ha2 = Md5HexOfString("GET:/video.cgi");
        std::string response = Md5HexOfString(ha1 + ":abc:" + nc + ":" + cnonce + ":auth:" + ha2);
        EXPECT_EQ(line,
                  "Authorization: Digest username=\"admin\", realm=\"cam, one\", nonce=\"abc\", uri=\"/video.cgi\", "
                  "algorithm=MD5, response=\"" +
                      response + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", opaque=\"op\"");
    }
    h->Header = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"b\"\r\n\r\n";
    h->AuthInfo = TZkMHeaderInfo{};
    h->AuthInfo.UserName = "admin";
    h->AuthInfo.Password = "1234";
    EXPECT_EQ(ParseAuthChallenge(h.Get()), "b");
    EXPECT_EQ(BuildAuthorizationHeader(h.Get()), "Authorization: Basic YWRtaW46MTIzNA==");
    EXPECT_EQ(GetAuthParamValue("Digest realm=\"a,b\", nonce=n1, cnonce=\"x\"", "nonce"), "n1");
    EXPECT_EQ(GetAuthParamValue("Digest realm=\"nonce=q\", nonce=\"n2\"", "nonce"), "\"n2\"");
    EXPECT_EQ(Unquote("\"a\\\"b\""), "a\"b");
    EXPECT_EQ(FormatNonceCount(26), "0000001a");
}

}  // namespace
}  // namespace orbusta
