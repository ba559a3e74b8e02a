// Helpers of the encoding and recorder tests: ffprobe read-outs of a written file and a
// file-size limit that makes the disk refuse bytes part way through a recording. Header-only;
// used on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "support/CommandOutput.h"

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

}  // namespace orbusta::rectest
