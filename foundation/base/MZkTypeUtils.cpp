/*
 * Wraps the platform layer's loader, clock, environment and file calls and adds the arithmetic
 * around them. Process-wide state includes the start tick, an atomic that the first caller sets,
 * and the lock under which PATH is searched and rewritten as one step. The frame-rate counter
 * lives in the caller's TZkFPS instead, so threads sharing one must guard it. A file that cannot
 * be found or created is reported by -1 or an empty string.
 */
#include "foundation/base/MZkTypeUtils.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "foundation/base/MZkStrFuncs.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Environment.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

namespace {

// A frame-rate window closes once more than this many milliseconds have passed.
constexpr int64_t kFPSWindowMs = 1000;
// The first number tried for a temporary name is random in 0 .. kTempNameSpread - 1.
constexpr int kTempNameSpread = 1000;
// Bound on names tried; only names in use are skipped, so reaching it means a crowded folder.
constexpr int kTempNameAttempts = 100000;

// Stands for a start tick not yet set; 0 would not do, as a clock may really read 0.
constexpr int64_t kNoStartTick = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> gStartTick{kNoStartTick};

// Serialises the read-modify-write of PATH: guards no member (each read and write of the
// environment takes the environment's own lock, which is taken inside this one).
TZkMutex gPathLock;

// Windows-style wildcard match: '*' any run, '?' any one character; nothing else is special.
bool WildcardMatch(std::string_view Pattern, std::string_view Name) {
    // On a mismatch the last '*' takes in one more character and matching resumes behind it. "a*c"
    // against "abcc": '*' first grows over b, then c matches too early with one character left, so
    // it grows over that c and the final c fits.
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < Name.size()) {
        if (p < Pattern.size() && (Pattern[p] == '?' || Pattern[p] == Name[n])) {
            ++p;
            ++n;
        } else if (p < Pattern.size() && Pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < Pattern.size() && Pattern[p] == '*') ++p;
    return p == Pattern.size();
}

int64_t EntrySize(const struct stat& St) { return S_ISDIR(St.st_mode) ? 0 : static_cast<int64_t>(St.st_size); }

struct TDirClose {
    void operator()(DIR* D) const { ::closedir(D); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Libraries

TLibHandle ZkMLoadLibrary(const std::u16string& Path) { return LoadLibrary(StringToUtf8(Path)); }
TLibHandle ZkMLoadLibrary(const std::string& Path) { return LoadLibrary(Path); }
void* ZkMGetProcAddress(TLibHandle Module, const std::string& Name) { return GetProcAddress(Module, Name); }
bool ZkMFreeLibrary(TLibHandle Module) { return FreeLibrary(Module); }

void ZkMAddToPathEnvironmentVar(const std::string& Folder) {
    if (Folder.empty()) return;
    std::string folder = Folder;
    // "/" itself keeps its slash, since stripping it would leave an empty name.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // dlopen never looks at PATH, so the loader's own search folders make the folder count.
    AddLibrarySearchFolder(folder);

    TZkGuard lock(gPathLock);
    std::string path = GetEnvironmentVariable("PATH");
    const std::string withSlash = folder + "/";
    size_t start = 0;
    // The <= lets the last entry end the loop: end becomes path.size() there and start moves one
    // past it.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string_view entry = std::string_view(path).substr(start, end - start);
        if (entry == folder || entry == withSlash) return;
        start = end + 1;
    }
    // An empty PATH gets no colon, because an empty PATH entry stands for the current directory.
    SetEnvironmentVariable("PATH", path.empty() ? folder : folder + ":" + path);
}

TLibHandle GetHInstance() {
    // Resolved once: the handle stays valid for as long as this code is loaded.
    static TLibHandle handle = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&GetHInstance), &info) == 0 || info.dli_fname == nullptr)
            return TLibHandle{nullptr};
        // RTLD_NOLOAD opens nothing new: it gives the handle only if the library is already
        // loaded.
        TLibHandle h = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        if (h != nullptr) ::dlclose(h);  // drop the extra reference NOLOAD took
        return h;
    }();
    return handle;
}

// ---------------------------------------------------------------------------------------------
// Clocks

int64_t ZkMGetTickCount() { return TickCountMs(); }

int64_t ZkSatAdd(int64_t A, int64_t B) {
    int64_t r = 0;
    if (!__builtin_add_overflow(A, B, &r)) return r;
    // Addition overflows just when both operands have the same sign, so the sign of B tells which
    // end was passed.
    return B > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t ZkSatSub(int64_t A, int64_t B) {
    int64_t r = 0;
    if (!__builtin_sub_overflow(A, B, &r)) return r;
    // Here a negative B raises the result: 0 minus the minimum overflows upward and gives the
    // maximum.
    return B < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t ZkMGetTickCountSinceStart() {
    int64_t now = TickCountMs();
    int64_t start = gStartTick.load(std::memory_order_acquire);
    if (start == kNoStartTick) {
        // Several first callers race here; exactly one start tick wins and all use it.
        if (gStartTick.compare_exchange_strong(start, now, std::memory_order_acq_rel)) start = now;
    }
    int64_t diff = now - start;
    if (diff < 0) {
        gStartTick.store(now, std::memory_order_release);
        return 0;
    }
    return diff;
}

void ZkInitFPS(TZkFPS& FPS) {
    FPS.LastFPS = 0;
    FPS.nCount = 0;
    FPS.LastUpdate = ZkMGetTickCount();
}

double ZkRecalcFPS(int32_t Count, TZkFPS& FPS) {
    int64_t now = ZkMGetTickCount();
    if (Count >= 0) {
        // Exactly 1000 ms still counts into the open window. With 30 frames counted, a call with
        // Count 1 after 1001 ms returns 30 and leaves nCount at 1; the count is not scaled by the
        // window's length.
        if (now - FPS.LastUpdate > kFPSWindowMs) {
            FPS.LastFPS = FPS.nCount;
            FPS.nCount = Count;
            FPS.LastUpdate = now;
        } else {
            FPS.nCount += Count;
        }
    } else {
        // With LastFPS 30 and nCount 5, a Count of -10 leaves 20 and 0.
        FPS.LastFPS += Count;
        if (FPS.LastFPS <= 0) FPS.LastFPS = 0;
        FPS.nCount = FPS.nCount + Count > 0 ? FPS.nCount + Count : 0;
        FPS.LastUpdate = now;
    }
    return FPS.LastFPS;
}

// ---------------------------------------------------------------------------------------------
// Files

int64_t GetFileSize(const std::string& Path) {
    if (Path.empty()) return -1;
    struct stat st {};
    // The exact name is tried first, so a file whose name contains '*' or '?' is still found.
    if (::stat(Path.c_str(), &st) == 0) return EntrySize(st);
    std::string pattern = ExtractFileName(Path);
    if (pattern.find_first_of("*?") == std::string::npos) return -1;
    std::string dir = ExtractFilePath(Path);
    std::unique_ptr<DIR, TDirClose> d(::opendir(dir.empty() ? "." : dir.c_str()));
    if (!d) return -1;
    while (dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!WildcardMatch(pattern, e->d_name)) continue;
        // dir keeps its trailing '/' or is empty, so the name is simply appended. An entry that
        // stat cannot follow, such as a dangling link, is passed over.
        if (::stat((dir + e->d_name).c_str(), &st) == 0) return EntrySize(st);
    }
    return -1;
}

std::string ZkMGetSysTempPath() { return GetTempFolder(); }

std::string ZkMGetTempFileName(const std::string& Prefix) {
    std::string base = IncludeTrailingPathDelimiter(ZkMGetSysTempPath()) + Prefix;
    std::random_device rd;
    int64_t number = std::uniform_int_distribution<int>(0, kTempNameSpread - 1)(rd);
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt, ++number) {
        std::string name = base + std::to_string(number);
        // O_EXCL makes testing and creating one atomic step, so two processes cannot get the same
        // name.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        // Only a taken name is worth another number; a missing folder or lacking rights would fail
        // again.
        if (errno != EEXIST) return {};
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Memory

void zeromemory(void* P, size_t Len) {
    // The length test matters because memset with a null pointer is undefined even for 0 bytes.
    if (Len > 0) std::memset(P, 0, Len);
}

void copymemory(void* Dest, const void* Src, size_t Len) {
    if (Len > 0) std::memcpy(Dest, Src, Len);
}

void movememory(void* Dest, const void* Src, size_t Len) {
    if (Len > 0) std::memmove(Dest, Src, Len);
}

// ---------------------------------------------------------------------------------------------
// Platform queries

bool SetDCPixelFormat(const void* /*DC*/) { return false; }
bool IsSupportedOpenGL() { return false; }
bool IsSupportedDirectX() { return false; }
TColor MZkGetSysColor(TColor Color, int32_t /*Flag*/) { return Color; }

}  // namespace orbusta
