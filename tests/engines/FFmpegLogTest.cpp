// FFmpeg's own messages reach the library's log and not the standard error: a stream that
// FFmpeg fails to open is reported in category "ffmpeg" without the password of its URL, and
// lines handed to FFmpeg's av_log come out joined, levelled, prefixed with their context and
// with URL credentials masked.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engines/MZkFFMPEGObject.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "support/InetTestServers.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

using namespace orbusta;
using test::TLogCapture;

namespace {

const std::string kPassword = "pa55word";

// The standard error of the process goes to a file while the object lives.
class TStderrToFile {
public:
    explicit TStderrToFile(const std::string& Path) {
        std::fflush(stderr);
        FSaved = ::dup(2);
        const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    ~TStderrToFile() {
        std::fflush(stderr);
        ::dup2(FSaved, 2);
        ::close(FSaved);
    }
    TStderrToFile(const TStderrToFile&) = delete;
    TStderrToFile& operator=(const TStderrToFile&) = delete;

private:
    int FSaved = -1;
};

std::vector<TLogCapture::TEntry> FFmpegEntries(const TLogCapture& Capture) {
    std::vector<TLogCapture::TEntry> out;
    for (const TLogCapture::TEntry& e : Capture.Entries())
        if (e.Category == "ffmpeg") out.push_back(e);
    return out;
}

using TAvLog = void (*)(void*, int, const char*, ...);

// FFmpeg's own av_log, from the avutil the loader loaded.
TAvLog FFmpegAvLog() {
    void* avutil = ::dlopen(dll_av_util.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (avutil == nullptr) return nullptr;
    auto log = reinterpret_cast<TAvLog>(::dlsym(avutil, "av_log"));
    ::dlclose(avutil);  // the loader keeps it loaded
    return log;
}

class FFmpegLog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error; }
    test::TTempFolder Dir{"orbusta-ffmpeg-log-"};
};

}  // namespace

TEST_F(FFmpegLog, FailedOpenIsLoggedWithoutThePasswordAndNothingOnStderr) {
    const int port = test::PickFreePort();  // nothing listens there
    ASSERT_GT(port, 0) << "no free port on 127.0.0.1";
    const std::string url = "http://user:" + kPassword + "@127.0.0.1:" + std::to_string(port) + "/video.ts";
    const std::string errFile = Dir.Path() + "/stderr.txt";
    TLogCapture capture;
    {
        TStderrToFile redirect(errFile);
        TZkMFFMPEG media(nullptr);
        media.PlayVideo(url);
        EXPECT_NE(media.ErrCode(), 0) << "the open of a closed port was not reported as failed";
    }
    const std::vector<TLogCapture::TEntry> lines = FFmpegEntries(capture);
    ASSERT_FALSE(lines.empty()) << "FFmpeg's messages did not reach the log:\n" << capture.Text();
    bool namesThePort = false;
    for (const TLogCapture::TEntry& e : lines) {
        EXPECT_EQ(e.Text.find(kPassword), std::string::npos) << e.Text;
        if (e.Level == zkllError && e.Text.find("127.0.0.1:" + std::to_string(port)) != std::string::npos)
            namesThePort = true;
    }
    EXPECT_TRUE(namesThePort) << "no error line about the refused connection:\n" << capture.Text();
    EXPECT_EQ(test::ReadFileText(errFile), "") << "FFmpeg still writes to the standard error";
}

TEST_F(FFmpegLog, LinesHandedToAvLogAreJoinedLevelledAndMasked) {
    const TAvLog avLog = FFmpegAvLog();
    ASSERT_NE(avLog, nullptr) << "av_log not found in " << dll_av_util;
    const std::string url = "rtsp://admin:" + kPassword + "@127.0.0.1:8554/live";
    struct TCase {
        const char* Name;
        std::vector<std::pair<int, std::string>> Pieces;  // level and text, in order
        bool Reported;
        TZkLogLevel Level;
        std::string Text;
    };
    const std::vector<TCase> cases = {
        {"error with a URL",
         {{AV_LOG_ERROR, "Opening '" + url + "' failed\n"}},
         true,
         zkllError,
         "Opening 'rtsp://***@127.0.0.1:8554/live' failed"},
        {"fatal", {{AV_LOG_FATAL, "out of memory\n"}}, true, zkllError, "out of memory"},
        {"warning in two pieces",
         {{AV_LOG_WARNING, "first half, "}, {AV_LOG_WARNING, "second half\n"}},
         true,
         zkllWarning,
         "first half, second half"},
        {"a URL split over pieces",
         {{AV_LOG_INFO, "from 'rtsp://admin:pa55"}, {AV_LOG_INFO, "word@host/x'\n"}},
         true,
         zkllInfo,
         "from 'rtsp://***@host/x'"},
        {"verbose", {{AV_LOG_VERBOSE, "probing\n"}}, true, zkllDebug, "probing"},
        {"debug detail with a header",
         {{AV_LOG_DEBUG, "Authorization: Basic YWRtaW46cGE1NXdvcmQ=\n"}},
         false,
         zkllDebug,
         ""},
        {"trace", {{AV_LOG_TRACE, "step\n"}}, false, zkllDebug, ""},
        {"quiet", {{AV_LOG_QUIET, "nothing\n"}}, false, zkllDebug, ""},
    };
    for (const TCase& c : cases) {
        TLogCapture capture;
        for (const auto& [level, text] : c.Pieces) avLog(nullptr, level, "%s", text.c_str());
        const std::vector<TLogCapture::TEntry> lines = FFmpegEntries(capture);
        if (!c.Reported) {
            EXPECT_TRUE(lines.empty()) << c.Name << ":\n" << capture.Text();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.Name << ":\n" << capture.Text();
        EXPECT_EQ(lines[0].Level, c.Level) << c.Name;
        EXPECT_EQ(lines[0].Text, c.Text) << c.Name;
    }
}

TEST_F(FFmpegLog, AMessageOfAContextCarriesItsNameAndNothingBelowTheSinksLevel) {
    const TAvLog avLog = FFmpegAvLog();
    ASSERT_NE(avLog, nullptr) << "av_log not found in " << dll_av_util;
    AVClass probeClass{};
    probeClass.class_name = "probe";
    probeClass.item_name = [](void*) -> const char* { return "probe"; };
    probeClass.version = LIBAVUTIL_VERSION_INT;
    struct {
        const AVClass* Class;
    } context{&probeClass};
    TLogCapture capture(zkllWarning);
    avLog(&context, AV_LOG_INFO, "an info line\n");
    avLog(&context, AV_LOG_WARNING, "stream %d has no codec\n", 2);
    const std::vector<TLogCapture::TEntry> lines = FFmpegEntries(capture);
    ASSERT_EQ(lines.size(), 1u) << capture.Text();
    EXPECT_EQ(lines[0].Level, zkllWarning);
    EXPECT_EQ(lines[0].Text.rfind("[probe @ 0x", 0), 0u) << lines[0].Text;
    const std::string tail = "] stream 2 has no codec";
    ASSERT_GE(lines[0].Text.size(), tail.size());
    EXPECT_EQ(lines[0].Text.substr(lines[0].Text.size() - tail.size()), tail) << lines[0].Text;
}
