// The GStreamer loader: finds GStreamer 1.x at run time (by file name, or in a folder the
// application names), binds the entry points of its core, app and video libraries and of GLib
// and GObject, and initialises it once per process. Process-wide state, written only under the
// loader's lock; callable from any thread. Nothing is linked: without GStreamer every GStreamer
// feature answers "not supported".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace orbusta {

// Written under the loader's lock by a load attempt; read them once IsSupportedGStreamer has
// answered (or through GStreamerLoadError for the failure text).
extern std::string GSTVersion;        // gst_version_string()'s text, "" before a load
extern std::string libGst_VER;        // "1.0", or "" when no core library was found
extern std::string libGlib_VER;       // "2.0", or "" when no GLib was found
extern std::string LibPathGStreamer;  // folder of the GStreamer libraries, ending with '/', or ""
extern std::string LibPathGLib;       // folder of GLib and GObject, ending with '/', or ""
extern std::string LibPrefix;         // "lib" or "": prefix of every library file name
extern uint64_t GST_TYPE_FRACTION;    // GStreamer's fraction type, for fraction caps fields
// gst_init_check succeeded.
extern std::atomic<bool> IsGSTInit;
// The core libraries were loaded by the last search; the outcome then stays until
// LoadGStreamerLibraries (no new search).
extern std::atomic<bool> StartGStreamer;

// Whether GStreamer can be used. While no core library has been loaded, each call searches
// again (by bare file name), so GStreamer installed while the application runs is found.
bool IsSupportedGStreamer();
// Finds, binds and initialises from Folder (empty: the system's library search); GLibFolder
// empty takes Folder. Nothing more once GStreamer is initialised. Answers IsGSTInit.
bool InitializeGStreamer(const std::string& Folder, const std::string& GLibFolder);
// A new search in Folder. Refused (false, with a reason) once GStreamer is initialised:
// GStreamer and GLib cannot be unloaded and started again within one process.
bool LoadGStreamerLibraries(const std::string& Folder);
// Shuts GStreamer down (gst_deinit) for good. Refused (false, with a reason) while a pipeline
// exists; after it IsSupportedGStreamer answers false for the life of the process. The
// libraries stay mapped: GLib and GObject cannot be unloaded.
bool DoneGStreamer();
// The text of the last loading failure ("" when none).
std::string GStreamerLoadError();

}  // namespace orbusta
