// The bound FFmpeg entry points, for the engine's own sources only: one untyped slot per name
// (nullptr = not bound) and ZKFF(name), which calls a slot with the type the system's FFmpeg
// headers give that function. Filled by the loader under its lock; read from any thread.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "engines/MZkFFmpeg.h"

namespace orbusta {

struct TZkFFmpegEntryPoints {
#define ZK_FF_ENTRY(lib, name, rule, alt) void* name = nullptr;
#include "engines/MZkFFmpegEntries.inc"
#undef ZK_FF_ENTRY
};
extern TZkFFmpegEntryPoints zkFF;

}  // namespace orbusta

// Calls a bound entry point with its header type; the caller checks optional ones first.
#define ZKFF(name) (reinterpret_cast<decltype(&::name)>(::orbusta::zkFF.name))
// Whether an entry point is bound.
#define ZKFF_BOUND(name) (::orbusta::zkFF.name != nullptr)
