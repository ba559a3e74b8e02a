// FFmpeg's own messages into the library's log (category "ffmpeg"): the callback the loader
// installs with av_log_set_callback when it registers FFmpeg, so that nothing FFmpeg says goes
// to the standard error. Process-wide; FFmpeg calls it on whatever thread it logs from, and the
// application's log sink runs on that thread.
#pragma once

#include <cstdarg>

#include "platform/rtl/Log.h"

namespace orbusta {

// The library's level of an FFmpeg level (AV_LOG_..., colour bits ignored); false for levels
// that are never reported: quiet, and FFmpeg's debug and trace detail, which carries request
// and reply headers (an Authorization header among them).
bool ZkFFmpegLogLevel(int AvLevel, TZkLogLevel& Level);

// The callback. FFmpeg hands a line in pieces; each thread collects its pieces until the line
// ends, then reports it with the user information of every URL in it masked.
void ZkFFmpegLogCallback(void* Avcl, int AvLevel, const char* Format, va_list Args);

}  // namespace orbusta
