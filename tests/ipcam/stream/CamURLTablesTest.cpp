// The camera model tables and template expansion, and the MJPEG part reader of the stream
// workers: which rows each maker has, every placeholder rule as one table of cases, hostile
// credentials (the URL's structure, a login against a query-login camera peer on 127.0.0.1),
// and how the part reader cuts, bounds and skips what a camera sends.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "camera/MZkThreads.h"
#include "foundation/net/MZkInetUtils.h"
#include "ipcam/inet/MZkInet.h"
#include "ipcam/inet/MZkMJPEGPartReader.h"
#include "ipcam/stream/MZkIPCamList.h"
#include "platform/rtl/SysUtils.h"
#include "support/PythonPeer.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

std::vector<int> Range(int From, int To) {
    std::vector<int> out;
    for (int i = From; i <= To; ++i) out.push_back(i);
    return out;
}

std::vector<int> Join(std::initializer_list<std::vector<int>> Parts) {
    std::vector<int> out;
    for (const auto& p : Parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<int> RowsOf(TZkVideoFormat Format, TZkCameraType Maker) {
    int32_t count = 0;
    const TZkCamFormat* table = ZkCamFormatTable(Format, count);
    std::vector<int> out;
    for (int i = 0; i < count; ++i)
        if (ZkCamFormatApplies(table[i], TZkCameraTypes{Maker})) out.push_back(i);
    return out;
}

TEST(CamURLTables, RowsPerMakerAndTableSizes) {
    int32_t mjpegCount = 0, h264Count = 0;
    EXPECT_EQ(ZkCamFormatTable(zkvfMJPEG, mjpegCount), CamAnyMJPEG);
    EXPECT_EQ(ZkCamFormatTable(zkvfMP4_H264, h264Count), CamAnyH264);
    EXPECT_EQ(mjpegCount, 68);
    EXPECT_EQ(h264Count, 75);
    const std::map<TZkCameraType, std::vector<int>> mjpeg = {
        {zkctTrendnet, Join({Range(0, 2), {58}})},
        {zkctPanasonic, Join({Range(3, 12), {58}})},
        {zkctAxis, Join({Range(12, 17), {47}})},
        {zkctPlanet, Range(18, 23)},
        {zkctDLink, Join({Range(24, 26), {28}})},
        {zkctArcVision, {27, 31}},
        {zkctACTi, {28, 29}},
        {zkctFoscam, Join({Range(30, 39), {45, 55}})},
        {zkctGenius, {40}},
        {zkctAviosys, Join({Range(41, 44), {54}})},
        {zkctVivotek, Range(45, 53)},
        {zkctSamsung, Range(54, 66)},
        {zkctUnknown, {67}},
        {zkctSmartec, {}},
        {zkctBeward, {}},
        {zkctMobotix, {}},
    };
    const std::map<TZkCameraType, std::vector<int>> h264 = {
        {zkctTrendnet, Join({Range(0, 6), {8, 58, 63}})},
        {zkctPanasonic, Join({Range(7, 10), {31}})},
        {zkctPlanet, Join({Range(11, 22), {62}})},
        {zkctACTi, Join({Range(22, 24), {57}})},
        {zkctBeward, {25, 26, 30}},
        {zkctGenius, {27}},
        {zkctVivotek, Range(28, 30)},
        {zkctSamsung, Join({Range(31, 41), {57}})},
        {zkctAviosys, {42}},
        {zkctAxis, Range(42, 49)},
        {zkctDLink, Join({Range(50, 56), {59, 61, 73}})},
        {zkctSmartec, {57}},
        {zkctFoscam, Range(58, 72)},
        {zkctUnknown, {74}},
        {zkctArcVision, {}},
        {zkctMobotix, {}},
    };
    ASSERT_EQ(mjpeg.size(), 16u);
    ASSERT_EQ(h264.size(), 16u);
    for (const auto& [maker, rows] : mjpeg) EXPECT_EQ(RowsOf(zkvfMJPEG, maker), rows) << "MJPEG maker " << int(maker);
    for (const auto& [maker, rows] : h264) EXPECT_EQ(RowsOf(zkvfH264, maker), rows) << "H.264 maker " << int(maker);
    // Every MJPEG row is an HTTP URL tagged MJPEG; the other table holds RTSP and HTTP rows.
    for (int i = 0; i < mjpegCount; ++i) {
        EXPECT_STREQ(CamAnyMJPEG[i].VideoFormat, "MJPEG") << i;
        EXPECT_EQ(std::string(CamAnyMJPEG[i].URL).rfind("http://IPADDRESS/", 0), 0u) << i;
        EXPECT_FALSE(CamAnyMJPEG[i].Device.Empty()) << i;
    }
    for (int i = 0; i < h264Count; ++i) {
        const std::string tag = CamAnyH264[i].VideoFormat;
        EXPECT_TRUE(tag == "FFMPEG" || tag == "VLC") << i;
        EXPECT_FALSE(CamAnyH264[i].Device.Empty()) << i;
    }
    // The stored texts of a few rows.
    EXPECT_STREQ(CamAnyMJPEG[35].URL, "http://IPADDRESS/videostream.cgi?user=[USERNAME]&pwd=[PASSWORD]");
    EXPECT_STREQ(CamAnyMJPEG[0].Model, "TV-IP501W, TV-IP422W");
    EXPECT_STREQ(CamAnyH264[74].URL,
                 "rtsp://IPADDRESS/user=[USERNAME]_password=[PASSWORD]_channel=0_stream=0.sdp?real_stream");
    EXPECT_TRUE((TZkCameraTypes{zkctSmartec, zkctACTi, zkctSamsung}) == CamAnyH264[57].Device);
}

// Every expansion rule, one case per row.
TEST(CamURLTables, TemplateExpansion) {
    struct TCase {
        const char* Name;
        std::string Template;
        TZkCamURLSettings Camera;
        std::string Expected;
    };
    auto cam = [](uint16_t Port, uint16_t RtspPort, TZkVideoResolution Res, std::string User = "",
                  std::string Password = "", int32_t Channel = 1, int32_t Fps = 25) {
        TZkCamURLSettings s;
        s.CameraHost = "10.0.0.7";
        s.CameraPort = Port;
        s.RTSPPort = RtspPort;
        s.VideoResolution = Res;
        s.UserName = std::move(User);
        s.UserPassword = std::move(Password);
        s.CameraChannel = Channel;
        s.FramePerSecInt = Fps;
        return s;
    };
    const TCase cases[] = {
        {"row 35, port 0, empty password", CamAnyMJPEG[35].URL, cam(0, 554, zkDefault, "admin", ""),
         "http://10.0.0.7/videostream.cgi?user=admin&pwd="},
        {"HTTP port", "http://IPADDRESS/a", cam(8080, 554, zkDefault), "http://10.0.0.7:8080/a"},
        {"RTSP takes the RTSP port", "rtsp://IPADDRESS/live", cam(80, 554, zkDefault), "rtsp://10.0.0.7:554/live"},
        {"RTSP port 0: bare host", "rtsp://IPADDRESS/live", cam(80, 0, zkDefault), "rtsp://10.0.0.7/live"},
        {"scheme and placeholder in other letter case", "RTSP://ipaddress/Live", cam(80, 8554, zkDefault),
         "RTSP://10.0.0.7:8554/Live"},
        {"rtsp named in the query counts", "http://IPADDRESS/x?u=rtsp://y", cam(80, 554, zkDefault),
         "http://10.0.0.7:554/x?u=rtsp://y"},
        {"default resolution drops ?WxH", "http://IPADDRESS/nphMotionJpeg?[WIDTH]x[HEIGHT]", cam(0, 0, zkDefault),
         "http://10.0.0.7/nphMotionJpeg"},
        {"default resolution drops &Size=", CamAnyMJPEG[54].URL, cam(0, 0, zkDefault, "", "", 3),
         "http://10.0.0.7/GetData.cgi?CH=3&Codec=jpeg"},
        {"default resolution, row 43", CamAnyH264[43].URL, cam(0, 554, zkDefault),
         "rtsp://10.0.0.7:554/axis-media/media.amp?videocodec=h264&streamprofile=Quality&tcp&compression=0"},
        {"default resolution, row 13 (plain resolution form)", CamAnyMJPEG[13].URL, cam(0, 0, zkDefault, "", "", 2),
         "http://10.0.0.7/axis-cgi/mjpg/video.cgi?VideoFormat=mjpeg&camera=2&compression=25"},
        {"1900x1280", "http://IPADDRESS/nphMotionJpeg?[WIDTH]x[HEIGHT]", cam(0, 0, zk1900_1280),
         "http://10.0.0.7/nphMotionJpeg?1900x1280"},
        {"160x120", "/[WIDTH]/[HEIGHT]", cam(0, 0, zk160_120), "/160/120"},
        {"320x240", "/[WIDTH]/[HEIGHT]", cam(0, 0, zk320_240), "/320/240"},
        {"640x480", "/[WIDTH]/[HEIGHT]", cam(0, 0, zk640_480), "/640/480"},
        {"1024x768", "/[WIDTH]/[HEIGHT]", cam(0, 0, zk1024_768), "/1024/768"},
        {"1280x720", "/[width]x[Height]", cam(0, 0, zk1280_720), "/1280x720"},
        {"row 43 with a size keeps the encoded sign", CamAnyH264[43].URL, cam(0, 0, zk640_480),
         "rtsp://10.0.0.7/axis-media/media.amp?videocodec=h264&resolution=640%C3%97480&streamprofile=Quality&tcp&"
         "compression=0"},
        {"channel, every occurrence", "/[CHANNEL]/[channel]", cam(0, 0, zkDefault, "", "", 4), "/4/4"},
        {"frame rate", "/fps=[FPS]", cam(0, 0, zkDefault, "", "", 1, 12), "/fps=12"},
        {"frame rate at least 1", "/fps=[FPS]", cam(0, 0, zkDefault, "", "", 1, 0), "/fps=1"},
        {"credentials encoded as one value each", "/?u=[USERNAME]&p=[PASSWORD]", cam(0, 0, zkDefault, "a&b", "p w"),
         "/?u=a%26b&p=p%20w"},
        {"unreserved characters stay", "/?u=[USERNAME]&p=[PASSWORD]", cam(0, 0, zkDefault, "Az09-._~", "x"),
         "/?u=Az09-._~&p=x"},
        {"a percent sign is encoded too, not taken for an escape", "/?p=[PASSWORD]", cam(0, 0, zkDefault, "", "%41%"),
         "/?p=%2541%25"},
        {"a user name holding the password placeholder keeps it, encoded", "/[USERNAME]",
         cam(0, 0, zkDefault, "[PASSWORD]", "pw"), "/%5BPASSWORD%5D"},
        {"a password holding a placeholder keeps it, encoded", "/[PASSWORD]", cam(0, 0, zkDefault, "", "[CHANNEL]"),
         "/%5BCHANNEL%5D"},
        {"credentials in the user information", "rtsp://[USERNAME]:[PASSWORD]@IPADDRESS/live",
         cam(0, 554, zkDefault, "a@b", "c:d/e@f"), "rtsp://a%40b:c%3Ad%2Fe%40f@10.0.0.7:554/live"},
        {"the template's own escape is not encoded again", CamAnyH264[43].URL, cam(0, 0, zk640_480, "%C3%97", "%"),
         "rtsp://10.0.0.7/axis-media/media.amp?videocodec=h264&resolution=640%C3%97480&streamprofile=Quality&tcp&"
         "compression=0"},
        {"empty template", "", cam(0, 0, zkDefault), ""},
        {"no placeholder", "http://h/x", cam(0, 0, zkDefault), "http://h/x"},
        {"unknown placeholder stays", "rtsp://IPADDRESS/?authbasic=[AUTH]", cam(0, 0, zkDefault),
         "rtsp://10.0.0.7/?authbasic=[AUTH]"},
    };
    for (const TCase& c : cases) EXPECT_EQ(PrepareURL(c.Camera, c.Template), c.Expected) << c.Name;

    // Every row of both tables expands without a placeholder left, at every resolution
    // (the [AUTH] of one RTSP row has no rule and stays).
    for (TZkVideoResolution res : {zkDefault, zk160_120, zk640_480, zk1900_1280}) {
        for (int i = 0; i < kCamAnyMJPEGCount; ++i) {
            const std::string url = PrepareURL(cam(80, 554, res), CamAnyMJPEG[i].URL);
            EXPECT_EQ(url.find('['), std::string::npos) << "MJPEG row " << i << ": " << url;
            EXPECT_EQ(url.find("IPADDRESS"), std::string::npos) << i;
        }
        for (int i = 0; i < kCamAnyH264Count; ++i) {
            const std::string url = PrepareURL(cam(80, 554, res), CamAnyH264[i].URL);
            if (i != 1) {
                EXPECT_EQ(url.find('['), std::string::npos) << "H.264 row " << i << ": " << url;
            }
        }
    }
}

// The URL split at its structural characters (and at those that must never stand raw in one:
// blank, "+", "#"): what is between them, and the characters.
struct TStructure {
    std::vector<std::string> Pieces;
    std::string Delimiters;
};

TStructure StructureOf(const std::string& URL) {
    TStructure out;
    out.Pieces.emplace_back();
    for (char c : URL) {
        if (std::strchr("/?&=:@#; +", c) != nullptr) {
            out.Delimiters += c;
            out.Pieces.emplace_back();
        } else {
            out.Pieces.back() += c;
        }
    }
    return out;
}

std::string ReplaceAll(std::string Text, const std::string& What, const std::string& With) {
    for (size_t at = Text.find(What); at != std::string::npos; at = Text.find(What, at + With.size()))
        Text.replace(at, What.size(), With);
    return Text;
}

// Every row that takes credentials, and templates with them in the path and the user
// information, expanded with user names and passwords that hold URL syntax: the URL keeps the
// structure it has with plain values (the same delimiters in the same places, so one parameter
// per placeholder and the same host and port), each value decodes to what was given, and the
// URL for notices never shows the password.
TEST(CamURLTables, HostileCredentialsKeepTheURLStructure) {
    std::vector<std::string> templates = {"rtsp://[USERNAME]:[PASSWORD]@IPADDRESS/live",
                                          "http://IPADDRESS/[USERNAME]/[PASSWORD]/x?a=1"};
    for (int i = 0; i < kCamAnyMJPEGCount; ++i)
        if (std::strstr(CamAnyMJPEG[i].URL, "[USERNAME]") || std::strstr(CamAnyMJPEG[i].URL, "[PASSWORD]"))
            templates.push_back(CamAnyMJPEG[i].URL);
    for (int i = 0; i < kCamAnyH264Count; ++i)
        if (std::strstr(CamAnyH264[i].URL, "[USERNAME]") || std::strstr(CamAnyH264[i].URL, "[PASSWORD]"))
            templates.push_back(CamAnyH264[i].URL);
    // MJPEG rows 28, 29, 33, 35, 36 and 38; H.264 rows 29, 54, 64, 68, 72 and 74.
    ASSERT_EQ(templates.size(), 2u + 6u + 6u);
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"admin", "a&pwd=x"},
        {"u?v#w", "p=q&r"},
        {"x/y@evil.example:81", "s@t/u?v"},
        {"with space", "p+plus%20%zz%"},
        {"[PASSWORD]", "#cut"},
        {"\xC3\xA9t\xC3\xA9", "\x01\r\n;,'\""},
    };
    const std::string user0 = "Uq1", password0 = "Pq1";
    TZkCamURLSettings plain;
    plain.CameraHost = "10.0.0.7";
    plain.CameraPort = 8080;
    plain.RTSPPort = 8554;
    plain.CameraChannel = 2;
    plain.UserName = user0;
    plain.UserPassword = password0;
    for (const std::string& t : templates) {
        const std::string reference = PrepareURL(plain, t);
        const TStructure want = StructureOf(reference);
        const bool rtsp = LowerCase(reference).rfind("rtsp://", 0) == 0;
        for (const auto& [user, password] : hostile) {
            SCOPED_TRACE(t + " with user " + user);
            TZkCamURLSettings camera = plain;
            camera.UserName = user;
            camera.UserPassword = password;
            const std::string url = PrepareURL(camera, t);
            const TStructure got = StructureOf(url);
            EXPECT_EQ(got.Delimiters, want.Delimiters) << url;
            ASSERT_EQ(got.Pieces.size(), want.Pieces.size()) << url;
            for (size_t i = 0; i < got.Pieces.size(); ++i) {
                // A piece the plain values did not touch is the same; one they did decodes to
                // the hostile values in their place.
                const std::string expected = ReplaceAll(ReplaceAll(want.Pieces[i], user0, user), password0, password);
                EXPECT_EQ(URLDecode(got.Pieces[i]), expected) << url;
            }
            std::string host, path;
            uint16_t port = 0;
            ParseURL2(DeleteUserFromURL(url), host, path, port, 80);
            EXPECT_EQ(host, "10.0.0.7") << url;
            EXPECT_EQ(port, rtsp ? 8554 : 8080) << url;
            if (t.find("@IPADDRESS") != std::string::npos) {
                std::string u, p;
                ExtractUserFromURL(url, u, p);
                EXPECT_EQ(URLDecode(u), user);
                EXPECT_EQ(URLDecode(p), password);
            }
            const std::string shown = PrepareShownURL(camera, t);
            if (t.find("[PASSWORD]") != std::string::npos) {
                EXPECT_NE(shown.find("***"), std::string::npos) << shown;
            }
            EXPECT_EQ(shown.find(password), std::string::npos) << shown;
            EXPECT_EQ(shown.find(URLEncodeValue(password)), std::string::npos) << shown;
            EXPECT_NE(shown.find("10.0.0.7"), std::string::npos) << shown;
        }
    }
    // The notice form of a query login: the user stays readable, the password does not.
    TZkCamURLSettings camera = plain;
    camera.UserName = "admin";
    camera.UserPassword = "s3cret";
    EXPECT_EQ(PrepareShownURL(camera, CamAnyMJPEG[35].URL), "http://10.0.0.7:8080/videostream.cgi?user=admin&pwd=***");
    EXPECT_EQ(PrepareShownURL(camera, "rtsp://[USERNAME]:[PASSWORD]@IPADDRESS/live"), "rtsp://***@10.0.0.7:8554/live");
}

// A query-login camera on 127.0.0.1 (it decodes user and pwd and compares them with what it
// was given) asked through the library's HTTP client for table row 35 expanded with hostile
// credentials: the request reaches the camera's path, the login holds, and a wrong password is
// still refused.
TEST(CamURLTables, HostileCredentialsLogInThroughTheHttpClient) {
    using namespace MZkInet;
    test::TTempFolder dir("camurl_");
    {
        std::ofstream frame(dir.File("f0.jpg"), std::ios::binary);
        frame << std::string(
            "\xFF\xD8"
            "frame"
            "\xFF\xD9",
            9);
    }
    const std::string user = "ad min&x=1", password = "p&w=d?#/@ %41%+";
    test::TPythonPeer peer({std::string(ORBUSTA_SOURCE_DIR) + "/tests/ipcam/servers/mjpeg_camera_server.py", "--frames",
                            dir.Path(), "--auth", "query", "--user=" + user, "--password=" + password, "--lifetime",
                            "30"});
    ASSERT_NE(peer.Port, 0) << "the MJPEG camera peer did not start";
    struct TCase {
        const char* Name;
        std::string Password;
        uint32_t Status;
        std::string Verdict;
    };
    const TCase cases[] = {
        {"the right password", password, 404, "auth=ok"},  // logged in; the camera has no such path
        {"a wrong one", password + "x", 403, "auth=bad:password"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkCamURLSettings camera;
        camera.CameraHost = "127.0.0.1";
        camera.CameraPort = peer.Port;
        camera.UserName = user;
        camera.UserPassword = c.Password;
        const std::string url = PrepareURL(camera, CamAnyMJPEG[35].URL);
        std::string host, path;
        uint16_t port = 0;
        ParseURL2(url, host, path, port, 80);
        ASSERT_EQ(host, "127.0.0.1");
        ASSERT_EQ(port, peer.Port);
        TZkInetHandle h(InternetOpen("", 0, "", "", 0));
        ASSERT_NE(InternetConnect(h.Get(), host, port, "", "", INTERNET_SERVICE_HTTP, 0, 0), nullptr);
        ASSERT_NE(HttpOpenRequest(h.Get(), "GET", path), nullptr);
        ASSERT_TRUE(HttpSendRequest(h.Get())) << "no answer from the camera peer on port " << peer.Port;
        uint32_t status = 0, index = 0;
        EXPECT_TRUE(HttpQueryInfo(h.Get(), HTTP_QUERY_STATUS_CODE_NUMBER, status, index));
        EXPECT_EQ(status, c.Status);
        PInet request = h.Get();
        InternetCloseHandle(request);
        const std::string line = peer.ReadLine(5000);
        EXPECT_EQ(line, "request " + std::to_string(&c - cases + 1) + " /videostream.cgi " + c.Verdict);
    }
}

// ---------------------------------------------------------------------------------------------
// The part reader

std::string Part(const std::string& Body, bool WithLength, const std::string& Boundary = "cam") {
    std::string head = "--" + Boundary + "\r\nContent-Type: image/jpeg\r\n";
    if (WithLength) head += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
    return head + "\r\n" + Body + "\r\n";
}

// A fake image: start marker, payload, end marker.
std::string Image(char Fill, size_t Size) { return std::string("\xFF\xD8", 2) + std::string(Size, Fill) + "\xFF\xD9"; }

struct TCollected {
    std::string Bytes;
    int64_t Calls = 0;
};

TCollected FeedAll(TZkMJPEGPartReader& Reader, const std::string& Stream, size_t Piece) {
    TCollected c;
    for (size_t at = 0; at < Stream.size(); at += Piece) {
        const size_t n = std::min(Piece, Stream.size() - at);
        Reader.Feed(reinterpret_cast<const uint8_t*>(Stream.data() + at), static_cast<int64_t>(n),
                    [&](const uint8_t* Data, int64_t Size) {
                        c.Bytes.append(reinterpret_cast<const char*>(Data), static_cast<size_t>(Size));
                        ++c.Calls;
                    });
    }
    return c;
}

TEST(MJPEGPartReader, BoundaryFromContentType) {
    EXPECT_EQ(TZkMJPEGPartReader::BoundaryOf("multipart/x-mixed-replace;boundary=ffmpeg"), "ffmpeg");
    EXPECT_EQ(TZkMJPEGPartReader::BoundaryOf("multipart/x-mixed-replace; Boundary=\"--my b\"; x=1"), "--my b");
    EXPECT_EQ(TZkMJPEGPartReader::BoundaryOf("image/jpeg"), "");
}

// The same stream cut into pieces of every size from 1 byte gives the same part bytes, with
// and without Content-Length, and with or without the leading dashes in the declared boundary.
TEST(MJPEGPartReader, PartsSurviveEverySplit) {
    const std::string a = Image('a', 300), b = Image('b', 5), c = Image('c', 1000);
    for (bool withLength : {true, false}) {
        const std::string stream = "preamble\r\n" + Part(a, withLength) + Part(b, withLength) + Part(c, withLength) +
                                   "--cam--\r\n";
        for (const char* declared : {"cam", "--cam"}) {
            for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, stream.size()}) {
                TZkMJPEGPartReader reader(1 << 20);
                reader.SetBoundary(declared);
                const TCollected got = FeedAll(reader, stream, piece);
                std::string want = a + b + c;
                if (!withLength) {
                    // Found by the boundary scan: each part keeps the line end before the next
                    // delimiter, which the image cutter ignores.
                    want = a + "\r\n--" + b + "\r\n--" + c + "\r\n--";
                }
                EXPECT_EQ(got.Bytes, want) << "length " << withLength << " piece " << piece << " " << declared;
                EXPECT_EQ(reader.PartsDelivered(), 3) << piece;
            }
        }
    }
}

TEST(MJPEGPartReader, JunkOversizedAndEndlessPartsAreDroppedNotKept) {
    const int64_t limit = 64 * 1024;
    const std::string good = Image('g', 100);
    std::string junk;
    for (int i = 0; i < 2000; ++i) junk += std::string("\xFF\xD8junk\xFF\xD9", 8);
    const std::string huge(limit + 10, 'h');
    std::string stream = Part(good, true) + junk + "\r\n";
    // Claims more than the limit: skipped by its length.
    stream += "--cam\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n" + huge + "\r\n";
    // No length and no end within the limit: dropped by the scan.
    stream += Part(std::string("\xFF\xD8", 2) + std::string(limit * 2, 'e'), false);
    // A header block that never ends.
    stream += "--cam\r\n" + std::string(TZkMJPEGPartReader::kMaxPartHeaderBytes + 100, 'x');
    stream += "\r\n" + Part(good, true);
    TZkMJPEGPartReader reader(limit);
    reader.SetBoundary("cam");
    const TCollected got = FeedAll(reader, stream, 4096);
    // The endless part is handed on only up to the limit (the image cutter drops an image
    // without end itself); nothing of the junk or the oversized part is.
    ASSERT_GE(got.Bytes.size(), 2 * good.size());
    EXPECT_EQ(got.Bytes.substr(0, good.size()), good);
    EXPECT_EQ(got.Bytes.substr(got.Bytes.size() - good.size()), good);
    EXPECT_LE(static_cast<int64_t>(got.Bytes.size()), static_cast<int64_t>(2 * good.size()) + limit);
    EXPECT_EQ(got.Bytes.find("junk"), std::string::npos);
    EXPECT_EQ(got.Bytes.find('h'), std::string::npos);
    EXPECT_EQ(reader.PartsDelivered(), 2);
    EXPECT_EQ(reader.PartsDropped(), 2);
    EXPECT_GE(reader.JunkBytes(), static_cast<int64_t>(junk.size()));
}

TEST(MJPEGPartReader, WithoutBoundaryEveryByteIsHandedOnAndResetForgetsAPart) {
    TZkMJPEGPartReader plain(1024);
    const std::string bytes = Image('z', 50) + "tail";
    EXPECT_EQ(FeedAll(plain, bytes, 5).Bytes, bytes);

    // A part cut off by a reset: what arrived of it is handed on, then the next response
    // starts clean (its first part is not glued to the old one's length).
    TZkMJPEGPartReader reader(1 << 20);
    reader.SetBoundary("cam");
    const std::string first = Image('1', 200);
    const std::string cut = Part(first, true).substr(0, 120);
    const TCollected before = FeedAll(reader, cut, 17);
    reader.Reset();
    const std::string second = Image('2', 30);
    const TCollected after = FeedAll(reader, Part(second, true), 9);
    EXPECT_EQ(after.Bytes, second);
    EXPECT_LT(before.Bytes.size(), first.size());
}

}  // namespace
}  // namespace orbusta
