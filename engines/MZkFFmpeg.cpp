// The FFmpeg loader: search by file name and major version, binding, generation, registration.
#include "engines/MZkFFmpeg.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "engines/MZkFFmpegApi.h"
#include "engines/MZkFFmpegLog.h"
#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkTypeUtils.h"

namespace orbusta {

std::string FFMpegDirectory;
bool init_ffmpeg = false;
std::string libFFMPEG_dynamic_dll_error;
std::string dll_av_format, dll_av_codec, dll_av_util, dll_sws_lib, dll_swr_lib, dll_av_device;
TZkVER_FFMPEG zkFFMPEG = zkffmpeg_Ver1;
int32_t zkFFmpegLibAVFormatVersionMajor = 0;
const TAVRational zkAV_TIME_BASE_Q{1, 1000000};
TZkFFmpegEntryPoints zkFF;

namespace {

enum TLib : uint8_t { AVCODEC, AVFORMAT, AVDEVICE, AVUTIL, SWSCALE, SWRESAMPLE, LibCount };
enum TRule : uint8_t { R, O, RU, OU, E };

struct TEntry {
    TLib Lib;
    const char* Name;
    TRule Rule;
    const char* Alt;
    void** Slot;
};

const std::vector<TEntry>& Entries() {
    static const std::vector<TEntry> entries = {
#define ZK_FF_ENTRY(lib, name, rule, alt) {lib, #name, rule, #alt, &zkFF.name},
#include "engines/MZkFFmpegEntries.inc"
#undef ZK_FF_ENTRY
    };
    return entries;
}

// Guards every write of the loader's state: one load at a time, registration once. Not
// re-entrant: each public call takes it once and does its work through the ...Locked steps
// below. Taken alone; FFmpeg's registration runs under it, and what FFmpeg logs meanwhile
// reaches the application's log sink under it. The exported state (init_ffmpeg, zkFF, the
// library names) is written only under it and read without it, never while a media object
// exists.
TZkMutex gLoaderLock;
bool gAttempted ZK_GUARDED_BY(gLoaderLock) = false;   // a load has been tried in this process
bool gRegistered ZK_GUARDED_BY(gLoaderLock) = false;  // registered, and not unregistered since
bool gMajorsMatch ZK_GUARDED_BY(gLoaderLock) = false;
TLibHandle gModules[LibCount] ZK_GUARDED_BY(gLoaderLock) = {};
std::atomic<int32_t> gObjectCount{0};

// One stem of the search: file stem, highest major tried, whether the load needs it, the
// variable the found name goes to, and the stem as the error texts name it.
struct TStem {
    TLib Lib;
    const char* File;
    int32_t Highest;
    bool Required;
    std::string* Found;
    const char* Text;
};

// Dependency order: a library is probed and loaded after those it needs, so that loading by
// full path from a folder finds its dependencies already in the process.
const TStem kStems[] = {
    {AVUTIL, "avutil", 59, true, &dll_av_util, "avutil-"},
    {SWRESAMPLE, "swresample", 5, false, &dll_swr_lib, "swresample-"},
    {SWSCALE, "swscale", 8, true, &dll_sws_lib, "swscale-"},
    {AVCODEC, "avcodec", 61, true, &dll_av_codec, "avcodec-"},
    {AVFORMAT, "avformat", 61, true, &dll_av_format, "avformat-"},
    {AVDEVICE, "avdevice", 61, false, &dll_av_device, "avdevice-"},
};

std::string JoinFolder(const std::string& Directory) {
    if (Directory.empty() || Directory.back() == '/') return Directory;
    return Directory + "/";
}

// Counts the major down from the stem's highest; the first file that loads wins. The handle
// is kept (in Probes) until loading has finished, so later stems find it as a dependency.
int32_t ProbeFFmpegLibraryVersion(const std::string& Folder, const TStem& Stem, std::vector<TLibHandle>& Probes) {
    for (int32_t n = Stem.Highest; n >= 0; --n) {
        if (Stem.Lib == AVDEVICE && n == 60) continue;  // avdevice 60 is never tried
        std::string candidate = Folder + "lib" + Stem.File + ".so." + std::to_string(n);
        if (TLibHandle h = ZkMLoadLibrary(candidate)) {
            *Stem.Found = candidate;
            Probes.push_back(h);
            return n;
        }
    }
    return -1;
}

void FindFFmpegLibrary(const std::string& Folder, const TStem& Stem, std::vector<TLibHandle>& Probes) {
    Stem.Found->clear();
    int32_t n = ProbeFFmpegLibraryVersion(Folder, Stem, Probes);
    if (Stem.Lib == AVFORMAT && n >= 0) zkFFmpegLibAVFormatVersionMajor = n;
}

void SetMissing(const char* Name) {
    libFFMPEG_dynamic_dll_error = std::string("Procedure \"") + Name + "\" not found!";
}

// Binds one entry point; false only for a missing required one.
bool ResolveFFmpegEntry(const TEntry& Entry) ZK_REQUIRES(gLoaderLock) {
    *Entry.Slot = nullptr;
    TLibHandle lib = gModules[Entry.Lib];
    if (lib) *Entry.Slot = ZkMGetProcAddress(lib, Entry.Name);
    if (!*Entry.Slot && (Entry.Rule == RU || Entry.Rule == OU) && gModules[AVUTIL])
        *Entry.Slot = ZkMGetProcAddress(gModules[AVUTIL], Entry.Alt);
    if (*Entry.Slot) return true;
    SetMissing(Entry.Name);
    return !(Entry.Rule == R || Entry.Rule == RU);
}

// Of each pair at least one must be bound.
bool CheckPairs() {
    struct TPair {
        void* A;
        void* B;
        const char* Name;
    };
    const TPair pairs[] = {
        {zkFF.avcodec_alloc_context3, zkFF.avcodec_alloc_context, "avcodec_alloc_context3"},
        {zkFF.avpicture_fill, zkFF.av_image_fill_arrays, "av_image_fill_arrays"},
        {zkFF.av_opt_set_channel_layout, zkFF.av_opt_set_chlayout, "av_opt_set_chlayout"},
        {zkFF.avcodec_decode_video2,
         (zkFF.avcodec_send_packet && zkFF.avcodec_receive_frame) ? zkFF.avcodec_send_packet : nullptr,
         "avcodec_send_packet"},
    };
    for (const TPair& p : pairs)
        if (!p.A && !p.B) {
            SetMissing(p.Name);
            return false;
        }
    return true;
}

int32_t MajorOf(void* VersionFunction) {
    if (!VersionFunction) return -1;
    return static_cast<int32_t>(reinterpret_cast<unsigned (*)()>(VersionFunction)() >> 16);
}

// The majors of the loaded libraries against those this build's headers describe.
bool CheckMajors() ZK_REQUIRES(gLoaderLock) {
    struct TMajor {
        const char* Name;
        void* Function;
        int32_t Compiled;
        bool Needed;
    };
    const TMajor majors[] = {
        {"avformat", zkFF.avformat_version, LIBAVFORMAT_VERSION_MAJOR, true},
        {"avcodec", zkFF.avcodec_version, LIBAVCODEC_VERSION_MAJOR, true},
        {"avutil", zkFF.avutil_version, LIBAVUTIL_VERSION_MAJOR, true},
        {"swscale", zkFF.swscale_version, LIBSWSCALE_VERSION_MAJOR, true},
        {"swresample", zkFF.swresample_version, LIBSWRESAMPLE_VERSION_MAJOR, gModules[SWRESAMPLE] != nullptr},
        {"avdevice", zkFF.avdevice_version, LIBAVDEVICE_VERSION_MAJOR, gModules[AVDEVICE] != nullptr},
    };
    bool match = true;
    std::string found, wanted;
    for (const TMajor& m : majors) {
        if (!m.Needed) continue;
        int32_t major = MajorOf(m.Function);
        if (!found.empty()) {
            found += ", ";
            wanted += ", ";
        }
        found += std::string(m.Name) + " " + (major < 0 ? std::string("?") : std::to_string(major));
        wanted += std::string(m.Name) + " " + std::to_string(m.Compiled);
        if (major != m.Compiled) match = false;
    }
    if (!match)
        libFFMPEG_dynamic_dll_error = "FFmpeg libraries of another version were found (" + found +
                                      "); this build uses " + wanted;
    return match;
}

void DecideGeneration() {
    if (zkFF.avcodec_alloc_frame && zkFF.avcodec_alloc_frame == zkFF.av_frame_alloc) {
        int32_t m = zkFFmpegLibAVFormatVersionMajor;
        if (m >= 1 && m <= 57) zkFFMPEG = zkffmpeg_Ver3;
        else if (m == 58) zkFFMPEG = zkffmpeg_Ver4;
        else if (m == 59) zkFFMPEG = zkffmpeg_Ver5;
        else if (m == 60) zkFFMPEG = zkffmpeg_Ver6;
        else zkFFMPEG = zkffmpeg_Ver7;
    } else {
        zkFFMPEG = zkFF.avformat_find_stream_info ? zkffmpeg_Ver2 : zkffmpeg_Ver1;
    }
}

// (Does not use the entry list: it also runs while the runtime unloads.)
void ClearEntries() { zkFF = TZkFFmpegEntryPoints{}; }

void UnregisterLocked() ZK_REQUIRES(gLoaderLock);
void DllDoneLocked() ZK_REQUIRES(gLoaderLock);

// Undoes the registration and frees the libraries when the runtime unloads, unless a media
// object still uses them (then the process's end frees them).
struct TUnloadAtExit {
    ~TUnloadAtExit() {
        if (gObjectCount.load() > 0) return;
        TZkGuard lock(gLoaderLock);
        UnregisterLocked();
        if (gAttempted) DllDoneLocked();
        dll_av_format.clear();
        dll_av_codec.clear();
        dll_av_util.clear();
        dll_sws_lib.clear();
        dll_swr_lib.clear();
        dll_av_device.clear();
        libFFMPEG_dynamic_dll_error.clear();
        FFMpegDirectory.clear();
    }
} gUnloadAtExit;

}  // namespace

namespace {

void DllInitLocked(const std::string& Directory) ZK_REQUIRES(gLoaderLock) {
    if (init_ffmpeg) return;
    // No change of the current directory: a folder is searched by full path, dependencies first.
    std::string folder = JoinFolder(Directory);
    if (!folder.empty()) ZkMAddToPathEnvironmentVar(folder);
    std::vector<TLibHandle> probes;
    zkFFmpegLibAVFormatVersionMajor = 0;
    for (const TStem& stem : kStems) FindFFmpegLibrary(folder, stem, probes);

    auto releaseProbes = [&probes] {
        for (TLibHandle h : probes) ZkMFreeLibrary(h);
        probes.clear();
    };
    // A required library that the search did not find is named, in the order avformat,
    // avcodec, avutil, swscale.
    for (int index : {4, 3, 0, 2}) {
        const TStem& stem = kStems[index];
        if (stem.Found->empty()) {
            libFFMPEG_dynamic_dll_error = std::string("Library not found ") + stem.Text;
            releaseProbes();
            return;
        }
    }
    for (const TStem& stem : kStems) {
        if (stem.Found->empty()) continue;
        gModules[stem.Lib] = ZkMLoadLibrary(*stem.Found);
        if (!gModules[stem.Lib] && stem.Required) {
            libFFMPEG_dynamic_dll_error = std::string("Library not found ") + stem.Text;
            releaseProbes();
            return;
        }
    }
    releaseProbes();

    for (const TEntry& e : Entries()) {
        if ((e.Lib == AVDEVICE && !gModules[AVDEVICE]) || (e.Lib == SWRESAMPLE && !gModules[SWRESAMPLE])) {
            *e.Slot = nullptr;
            continue;
        }
        if (!ResolveFFmpegEntry(e)) return;
    }
    if (!CheckPairs()) return;
    init_ffmpeg = true;
}

void DllDoneLocked() {
    const TLib order[] = {AVCODEC, AVFORMAT, AVUTIL, SWSCALE, SWRESAMPLE, AVDEVICE};
    for (TLib lib : order) {
        if (gModules[lib]) ZkMFreeLibrary(gModules[lib]);
        gModules[lib] = nullptr;
    }
    ClearEntries();
    init_ffmpeg = false;
    gMajorsMatch = false;
}

void RegisterLocked() ZK_REQUIRES(gLoaderLock) {
    if (gRegistered) return;
    // FFmpeg's messages go to the library's log from here on, not to the standard error.
    if (zkFF.av_log_set_callback) ZKFF(av_log_set_callback)(ZkFFmpegLogCallback);
    if (zkFF.av_register_all) reinterpret_cast<void (*)()>(zkFF.av_register_all)();
    if (zkFF.avcodec_register_all) reinterpret_cast<void (*)()>(zkFF.avcodec_register_all)();
    if (zkFF.avformat_network_init) ZKFF(avformat_network_init)();
    gRegistered = true;
    if (zkFF.av_lockmgr_register)
        reinterpret_cast<int (*)(int (*)(void**, int))>(zkFF.av_lockmgr_register)(
            [](void** Mutex, int Op) -> int { return FFmpegLockManager(Mutex, Op); });
    if (zkFF.avdevice_register_all) ZKFF(avdevice_register_all)();
}

void UnregisterLocked() {
    if (gRegistered) {
        if (zkFF.av_lockmgr_register) reinterpret_cast<int (*)(void*)>(zkFF.av_lockmgr_register)(nullptr);
        if (zkFF.avformat_network_deinit) ZKFF(avformat_network_deinit)();
        // FFmpeg may stay loaded after this library has gone: it gets its own printer back.
        if (zkFF.av_log_set_callback && zkFF.av_log_default_callback)
            ZKFF(av_log_set_callback)(ZKFF(av_log_default_callback));
        gRegistered = false;
    }
    zkFF.av_register_all = nullptr;
    zkFF.avcodec_register_all = nullptr;
    zkFF.avformat_network_init = nullptr;
    zkFF.av_lockmgr_register = nullptr;
    zkFF.avformat_network_deinit = nullptr;
    zkFF.avdevice_register_all = nullptr;
}

bool LoadLocked(const std::string& Directory) ZK_REQUIRES(gLoaderLock) {
    if (gObjectCount.load() > 0) {
        libFFMPEG_dynamic_dll_error = "FFmpeg libraries cannot be reloaded while media objects use them";
        return false;
    }
    UnregisterLocked();
    DllDoneLocked();
    gAttempted = true;
    DllInitLocked(Directory);
    if (!init_ffmpeg) return false;
    DecideGeneration();
    gMajorsMatch = CheckMajors();
    if (gMajorsMatch) FFMpegDirectory = JoinFolder(Directory);
    return gMajorsMatch;
}

}  // namespace

void libFFMPEG_dynamic_dll_init(const std::string& Directory) {
    TZkGuard lock(gLoaderLock);
    DllInitLocked(Directory);
}

void libFFMPEG_dynamic_dll_done() {
    TZkGuard lock(gLoaderLock);
    DllDoneLocked();
}

void RegisterFFMPEG() {
    TZkGuard lock(gLoaderLock);
    RegisterLocked();
}

void UnregisterFFMPEG() {
    TZkGuard lock(gLoaderLock);
    UnregisterLocked();
}

// FFmpeg takes and releases its locks through separate calls of this callback, which the lock
// analysis cannot pair up.
ZK_NO_THREAD_SAFETY_ANALYSIS int32_t FFmpegLockManager(void** Mutex, int32_t Op) {
    if (!Mutex) return -1;
    auto* section = static_cast<TZkCriticalSection*>(*Mutex);
    switch (Op) {
        case 0: *Mutex = new TZkCriticalSection(); return 0;
        case 1:
            if (!section) return 1;
            section->SafeEnter();
            return 0;
        case 2:
            if (!section) return 1;
            section->Leave();
            return 0;
        case 3:
            delete section;
            *Mutex = nullptr;
            return 0;
        default: return 0;
    }
}

bool LoadFFMpegLibraries(const std::string& Directory) {
    TZkGuard lock(gLoaderLock);
    return LoadLocked(Directory);
}

bool IsSupportedFFmpeg() {
    TZkGuard lock(gLoaderLock);
    if (!gAttempted) LoadLocked(FFMpegDirectory);
    if (!init_ffmpeg || !gMajorsMatch) return false;
    RegisterLocked();
    return true;
}

bool FFmpegMajorsMatch() {
    TZkGuard lock(gLoaderLock);
    return init_ffmpeg && gMajorsMatch;
}

void ZkFFmpegObjectAttach() { gObjectCount.fetch_add(1); }
void ZkFFmpegObjectDetach() { gObjectCount.fetch_sub(1); }
int32_t ZkFFmpegObjectCount() { return gObjectCount.load(); }

double av_q2d(TAVRational A) { return A.den == 0 ? 0.0 : static_cast<double>(A.num) / A.den; }
TAVRational av_make_q(int32_t Num, int32_t Den) { return TAVRational{Num, Den}; }

std::string av_ts_make_string(int64_t Ts) {
    if (Ts == AV_NOPTS_VALUE) return "NOPTS";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%" PRId64, Ts);
    return buf;
}

std::string av_ts_make_time_string(int64_t Ts, TAVRational TimeBase) {
    if (Ts == AV_NOPTS_VALUE) return "NOPTS";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.6g", av_q2d(TimeBase) * static_cast<double>(Ts));
    return buf;
}

std::string av_make_error_string(int32_t ErrNum) {
    if (!zkFF.av_strerror) return std::string();
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    ZKFF(av_strerror)(ErrNum, buf, sizeof(buf));
    return buf;
}

}  // namespace orbusta
