// FFmpeg's messages into the library's log.
#include "engines/MZkFFmpegLog.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engines/MZkFFmpegApi.h"
#include "foundation/net/MZkInetUtils.h"

namespace orbusta {

namespace {

// Longest line kept; a longer one is reported in parts of this size.
constexpr size_t kMaxLineBytes = 4096;

// The line a thread is collecting.
struct TPendingLine {
    std::string Text;
    TZkLogLevel Level = zkllInfo;  // the level of its first piece
    int PrintPrefix = 1;           // FFmpeg's "a new line starts": the context prefix goes first
};

void Report(TPendingLine& Line) {
    std::string& text = Line.Text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) ZkLog(Line.Level, zklcFFmpeg, MaskURLCredentials(text));
    text.clear();
}

}  // namespace

bool ZkFFmpegLogLevel(int AvLevel, TZkLogLevel& Level) {
    if (AvLevel < 0) return false;  // AV_LOG_QUIET
    const int level = AvLevel & 0xff;
    if (level <= AV_LOG_ERROR) Level = zkllError;  // panic, fatal, error
    else if (level <= AV_LOG_WARNING) Level = zkllWarning;
    else if (level <= AV_LOG_INFO) Level = zkllInfo;
    else if (level <= AV_LOG_VERBOSE) Level = zkllDebug;
    else return false;
    return true;
}

void ZkFFmpegLogCallback(void* Avcl, int AvLevel, const char* Format, va_list Args) {
    thread_local TPendingLine line;
    if (Format == nullptr) return;
    TZkLogLevel level = zkllInfo;
    const bool reported = ZkFFmpegLogLevel(AvLevel, level) && ZkLogWanted(level);
    if (!reported) {
        // Not formatted; a line ending here still ends the one being collected.
        const size_t length = std::strlen(Format);
        const bool ends = length > 0 && Format[length - 1] == '\n';
        line.PrintPrefix = ends ? 1 : 0;
        if (ends && !line.Text.empty()) Report(line);
        return;
    }
    char piece[kMaxLineBytes];
    piece[0] = '\0';
    if (ZKFF_BOUND(av_log_format_line))
        ZKFF(av_log_format_line)(Avcl, AvLevel, Format, Args, piece, sizeof(piece), &line.PrintPrefix);
    else std::vsnprintf(piece, sizeof(piece), Format, Args);
    if (line.Text.empty()) line.Level = level;
    line.Text += piece;
    if ((!line.Text.empty() && line.Text.back() == '\n') || line.Text.size() >= kMaxLineBytes) Report(line);
}

}  // namespace orbusta
