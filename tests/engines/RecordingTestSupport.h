// Helpers of the encoding and recorder tests: ffprobe read-outs of a written file, a
// file-size limit that makes the disk refuse bytes part way through a recording, and the
// fixture both start from. Header-only;
// used on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "engines/MZkFFmpeg.h"
#include "support/CommandOutput.h"
#include "support/TempFolder.h"

namespace orbusta::rectest {

// What ffprobe prints for Args on File, values only, one a line.
inline std::string Probe(const std::string& Args, const std::string& File) {
    return test::CommandOutput("ffprobe -v error " + Args + " -of default=nw=1:nk=1 '" + File + "' 2>/dev/null");
}

inline double ProbeDouble(const std::string& Args, const std::string& File) {
    const std::string out = Probe(Args, File);
    try {
        return std::stod(out);
    } catch (...) {
        ADD_FAILURE() << "ffprobe gave no number for " << File << ": '" << out << "'";
        return -1;
    }
}

inline int64_t ProbeInt(const std::string& Args, const std::string& File) {
    return static_cast<int64_t>(ProbeDouble(Args, File));
}

// While it lives, files of this process cannot grow beyond Bytes (writes fail instead).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t Bytes) {
        getrlimit(RLIMIT_FSIZE, &FOld);
        FOldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = FOld;
        limit.rlim_cur = Bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &FOld);
        signal(SIGXFSZ, FOldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit FOld{};
    sighandler_t FOldHandler;
};

// A test that writes media files into a folder of its own and reads them back with ffprobe:
// it needs the FFmpeg libraries and ffprobe, and fails at once without them.
class TWrittenFilesTest : public ::testing::Test {
protected:
    explicit TWrittenFilesTest(const char* FolderPrefix) : Dir(FolderPrefix) {}
    void SetUp() override {
        ASSERT_TRUE(IsSupportedFFmpeg()) << "FFmpeg libraries not found: " << libFFMPEG_dynamic_dll_error;
        ASSERT_FALSE(test::CommandOutput("ffprobe -version").empty()) << "ffprobe is needed to read the files";
        ASSERT_FALSE(Dir.Path().empty());
    }
    std::string File(const std::string& Name) const { return Dir.Path() + "/" + Name; }

    test::TTempFolder Dir;
};

}  // namespace orbusta::rectest
