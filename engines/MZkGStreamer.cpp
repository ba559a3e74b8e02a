// The GStreamer loader: probe, load and bind by library, initialisation, shutdown.
#include "engines/MZkGStreamer.h"

#include <vector>

#include "engines/MZkGStreamerApi.h"
#include "foundation/base/MZkTypeUtils.h"
#include "platform/rtl/DynLibs.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/ThreadSafety.h"

// GStreamer's header names the fraction type by a macro; this unit exports a variable of that
// name instead and never uses the macro.
#undef GST_TYPE_FRACTION

namespace orbusta {

std::string GSTVersion;
std::string libGst_VER;
std::string libGlib_VER;
std::string LibPathGStreamer;
std::string LibPathGLib;
std::string LibPrefix;
uint64_t GST_TYPE_FRACTION = 0;
std::atomic<bool> IsGSTInit{false};
std::atomic<bool> StartGStreamer{false};
TZkGStreamerEntryPoints zkGST;

namespace {

enum TLib : uint8_t { CORE, GOBJECT, GLIB, APP, VIDEO, LibCount };

struct TEntry {
    TLib Lib;
    const char* Name;
    bool Required;
    void** Slot;
};

const TEntry kEntries[] = {
#define ZK_GST_ENTRY(lib, name, required) {lib, #name, required != 0, &zkGST.name},
#include "engines/MZkGStreamerEntries.inc"
#undef ZK_GST_ENTRY
};

// Guards every write of the loader's state, one load at a time. Taken alone; GStreamer's own
// initialisation runs under it. The exported strings are written only under it.
TZkMutex gLoaderLock;
TLibHandle gModules[LibCount] ZK_GUARDED_BY(gLoaderLock) = {};
std::string lib_dynamic_dll_error ZK_GUARDED_BY(gLoaderLock);
bool gShutDown ZK_GUARDED_BY(gLoaderLock) = false;  // gst_deinit ran: no new start
std::atomic<int32_t> gPipelines{0};

std::string WithSlash(const std::string& Folder) {
    if (Folder.empty() || Folder.back() == '/') return Folder;
    return Folder + "/";
}

// File name of a library: folder + prefix + stem + version + ".so.0"
// (libgstreamer-1.0.so.0, libgstapp-1.0.so.0, libglib-2.0.so.0).
std::string MakeGStreamerLibraryName(const std::string& Stem, const std::string& Version) ZK_REQUIRES(gLoaderLock) {
    return LibPathGStreamer + LibPrefix + Stem + (Version.empty() ? libGst_VER : Version) + ".so.0";
}

std::string MakeGLibLibraryName(const std::string& Stem, const std::string& Version) ZK_REQUIRES(gLoaderLock) {
    return LibPathGLib + LibPrefix + Stem + (Version.empty() ? libGlib_VER : Version) + ".so.0";
}

// Handles of the probes, kept until the real loads are done: unloading GLib between its probe
// and its load would run its start-up twice and lose what the first run allocated.
std::vector<TLibHandle> gProbes ZK_GUARDED_BY(gLoaderLock);

// Loads one library to see whether it is there.
bool Probe(const std::string& File) ZK_REQUIRES(gLoaderLock) {
    TLibHandle h = ZkMLoadLibrary(File);
    if (h == nullptr) return false;
    gProbes.push_back(h);
    return true;
}

void FreeProbes() ZK_REQUIRES(gLoaderLock) {
    for (TLibHandle h : gProbes) ZkMFreeLibrary(h);
    gProbes.clear();
}

void ReadGStreamerVersion() ZK_REQUIRES(gLoaderLock) {
    LibPrefix = "lib";
    libGst_VER.clear();
    // The 0.10 generation has no bindings in this build: its probe answers "not found".
    if (Probe(MakeGStreamerLibraryName("gstreamer-", "1.0"))) {
        libGst_VER = "1.0";
    } else {
        LibPrefix.clear();
        if (Probe(MakeGStreamerLibraryName("gstreamer-", "1.0"))) libGst_VER = "1.0";
        else LibPrefix = "lib";
    }
    libGlib_VER.clear();
    // GLib 1.x belongs to no GStreamer this build binds: only 2.0 is looked for.
    if (Probe(MakeGLibLibraryName("glib-", "2.0"))) libGlib_VER = "2.0";
}

std::string LibraryFile(TLib Lib) ZK_REQUIRES(gLoaderLock) {
    switch (Lib) {
        case CORE: return MakeGStreamerLibraryName("gstreamer-", "");
        case GOBJECT: return MakeGLibLibraryName("gobject-", "");
        case GLIB: return MakeGLibLibraryName("glib-", "");
        case APP: return MakeGStreamerLibraryName("gstapp-", "");
        case VIDEO: return MakeGStreamerLibraryName("gstvideo-", "");
        default: return {};
    }
}

void ClearSlots(TLib Lib) {
    for (const TEntry& e : kEntries)
        if (e.Lib == Lib) *e.Slot = nullptr;
}

// Loads one library and binds its entry points. The handle is kept only when every required
// entry point resolved; otherwise the library is freed again and its slots cleared.
bool LoadLibraryOf(TLib Lib) ZK_REQUIRES(gLoaderLock) {
    if (gModules[Lib] != nullptr) return true;
    const std::string file = LibraryFile(Lib);
    TLibHandle h = ZkMLoadLibrary(file);
    if (h == nullptr) {
        lib_dynamic_dll_error = "Library not found " + file + ", " + LastLibraryError();
        return false;
    }
    bool complete = true;
    for (const TEntry& e : kEntries) {
        if (e.Lib != Lib) continue;
        *e.Slot = ZkMGetProcAddress(h, e.Name);
        if (*e.Slot == nullptr && e.Required) {
            lib_dynamic_dll_error = std::string("Procedure \"") + e.Name + "\" not found!";
            complete = false;
            break;
        }
    }
    if (!complete) {
        ClearSlots(Lib);
        ZkMFreeLibrary(h);
        return false;
    }
    gModules[Lib] = h;
    return true;
}

// Frees what was loaded; only ever called before GStreamer was initialised.
void DoneAllLibraries() ZK_REQUIRES(gLoaderLock) {
    for (int l = LibCount - 1; l >= 0; --l) {
        if (gModules[l] == nullptr) continue;
        ClearSlots(static_cast<TLib>(l));
        ZkMFreeLibrary(gModules[l]);
        gModules[l] = nullptr;
    }
}

bool InitAllLibraries() ZK_REQUIRES(gLoaderLock) {
    if (StartGStreamer.load()) DoneAllLibraries();
    if (libGst_VER.empty()) {
        lib_dynamic_dll_error = "Library not found " + MakeGStreamerLibraryName("gstreamer-", "1.0") + ", " +
                                "no GStreamer 1.x core library";
        return false;
    }
    for (TLib lib : {CORE, GOBJECT, GLIB})
        if (!LoadLibraryOf(lib)) return false;
    StartGStreamer.store(true);
    return LoadLibraryOf(APP) && LoadLibraryOf(VIDEO);
}

void InitGStreamer() ZK_REQUIRES(gLoaderLock) {
    GSTVersion.clear();
    if (gchar* v = ZKGST(gst_version_string)()) {
        GSTVersion = v;
        ZKGST(g_free)(v);
    }
    GST_TYPE_FRACTION = ZKGST(gst_fraction_get_type)();
    GError* error = nullptr;
    const bool ok = ZKGST(gst_init_check)(nullptr, nullptr, &error) != FALSE;
    if (error != nullptr) {
        lib_dynamic_dll_error = std::string("gst_init_check: ") + (error->message ? error->message : "");
        ZKGST(g_error_free)(error);
    }
    IsGSTInit.store(ok);
    ZkLog(ok ? zkllInfo : zkllWarning, zklcGStreamer,
          ok ? "GStreamer " + GSTVersion + " initialised" : "GStreamer did not initialise: " + lib_dynamic_dll_error);
}

bool InitializeGStreamerLocked(const std::string& Folder, const std::string& GLibFolder) ZK_REQUIRES(gLoaderLock) {
    if (IsGSTInit.load()) return true;
    if (gShutDown) {
        lib_dynamic_dll_error = "GStreamer was shut down in this process and cannot be started again";
        return false;
    }
    LibPathGStreamer = WithSlash(Folder);
    LibPathGLib = WithSlash(GLibFolder.empty() ? Folder : GLibFolder);
    ReadGStreamerVersion();
    if (InitAllLibraries()) InitGStreamer();
    else DoneAllLibraries();
    FreeProbes();
    return IsGSTInit.load();
}

}  // namespace

bool IsSupportedGStreamer() {
    if (IsGSTInit.load()) return true;
    TZkGuard lock(gLoaderLock);
    if (!StartGStreamer.load()) InitializeGStreamerLocked("", "");
    return IsGSTInit.load();
}

bool InitializeGStreamer(const std::string& Folder, const std::string& GLibFolder) {
    TZkGuard lock(gLoaderLock);
    return InitializeGStreamerLocked(Folder, GLibFolder);
}

bool LoadGStreamerLibraries(const std::string& Folder) {
    TZkGuard lock(gLoaderLock);
    if (IsGSTInit.load()) {
        lib_dynamic_dll_error = "GStreamer is already loaded from " +
                                (LibPathGStreamer.empty() ? std::string("the system's libraries") : LibPathGStreamer) +
                                "; it is loaded once per process";
        return false;
    }
    // What an earlier search left loaded (GStreamer never initialised) goes first.
    DoneAllLibraries();
    StartGStreamer.store(false);
    return InitializeGStreamerLocked(Folder, "");
}

bool DoneGStreamer() {
    TZkGuard lock(gLoaderLock);
    if (gPipelines.load() > 0) {
        lib_dynamic_dll_error = "GStreamer is not shut down while a pipeline exists";
        return false;
    }
    if (IsGSTInit.load()) {
        ZKGST(gst_deinit)();
        IsGSTInit.store(false);
        gShutDown = true;
    } else if (StartGStreamer.load()) {
        DoneAllLibraries();
        StartGStreamer.store(false);
    }
    return true;
}

std::string GStreamerLoadError() {
    TZkGuard lock(gLoaderLock);
    return lib_dynamic_dll_error;
}

bool gst_compat_structure_get_fourcc(const GstStructure* Structure, const char* FieldName, uint32_t& FourCC) {
    if (Structure == nullptr || !ZKGST_BOUND(gst_structure_get_string)) return false;
    const gchar* s = ZKGST(gst_structure_get_string)(Structure, FieldName);
    if (s == nullptr) return false;
    const std::string text(s);
    if (text.size() != 4) return false;
    FourCC = 0;
    for (int i = 3; i >= 0; --i) FourCC = (FourCC << 8) | static_cast<uint8_t>(text[static_cast<size_t>(i)]);
    return true;
}

void ZkGstPipelineAttach() { gPipelines.fetch_add(1); }
void ZkGstPipelineDetach() { gPipelines.fetch_sub(1); }
int32_t ZkGstPipelineCount() { return gPipelines.load(); }

}  // namespace orbusta
