// The bound GStreamer, GObject and GLib entry points, for the GStreamer units' own sources only:
// one untyped slot per name (nullptr = not bound) and ZKGST(name), which calls a slot with the
// type the system's GStreamer headers give that function. Filled once by the loader under its
// lock before IsSupportedGStreamer first answers true; read from any thread after that.
#pragma once

// GObject's checked casts call into GObject; nothing here is linked against it, so the cast
// macros are plain casts (the objects come from GStreamer and have the types asked for).
#ifndef G_DISABLE_CAST_CHECKS
#define G_DISABLE_CAST_CHECKS
#endif
#include <gst/app/app.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <cstdint>

namespace orbusta {

struct TZkGStreamerEntryPoints {
#define ZK_GST_ENTRY(lib, name, required) void* name = nullptr;
#include "engines/MZkGStreamerEntries.inc"
#undef ZK_GST_ENTRY
};
extern TZkGStreamerEntryPoints zkGST;

// Reads the string field FieldName of Structure; when it is exactly 4 characters long, packs
// them into FourCC (first character in the low byte) and answers true.
bool gst_compat_structure_get_fourcc(const GstStructure* Structure, const char* FieldName, uint32_t& FourCC);

// Pipelines alive in the process (GStreamer is not shut down while one exists). Kept by the
// pipeline worker.
void ZkGstPipelineAttach();
void ZkGstPipelineDetach();
int32_t ZkGstPipelineCount();

}  // namespace orbusta

// Calls a bound entry point with its header type; the caller checks optional ones first.
#define ZKGST(name) (reinterpret_cast<decltype(&::name)>(::orbusta::zkGST.name))
#define ZKGST_BOUND(name) (::orbusta::zkGST.name != nullptr)
