/*
 * Loads a JPEG coding library at run time and publishes its functions through global pointers. The
 * public calls first run a one-time start-up that tries the default file, then take LoadLock to
 * swap, free or query the module. Loading replaces whatever was held, so an entry point copied
 * earlier must not be called after a reload or free.
 */
#include "foundation/imaging/MZk_IJL.h"

#include <mutex>

#include "foundation/base/MZkTypeUtils.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

TIjlInit ijlInit = nullptr;
TIjlFree ijlFree = nullptr;
TIjlRead ijlRead = nullptr;
TIjlWrite ijlWrite = nullptr;
TIjlErrorStr ijlErrorStr = nullptr;
TIjlGetLibVersion ijlGetLibVersion = nullptr;

namespace {

// Guards the loaded module and its load error; the entry points are set under it and read by
// coding threads without it.
TZkMutex LoadLock;
TLibHandle Module ZK_GUARDED_BY(LoadLock) = nullptr;
std::string LoadError ZK_GUARDED_BY(LoadLock);
std::once_flag StartOnce;

void ClearEntries() {
    ijlInit = nullptr;
    ijlFree = nullptr;
    ijlRead = nullptr;
    ijlWrite = nullptr;
    ijlErrorStr = nullptr;
    ijlGetLibVersion = nullptr;
}

// Clearing matters because the old addresses would point into unloaded code.
void FreeHeld() ZK_REQUIRES(LoadLock) {
    if (Module != nullptr) ZkMFreeLibrary(Module);
    Module = nullptr;
    ClearEntries();
}

template <class T>
T Resolve(const char* Name) ZK_REQUIRES(LoadLock) {
    return reinterpret_cast<T>(ZkMGetProcAddress(Module, Name));
}

bool LoadLocked(const std::string& LibName) ZK_REQUIRES(LoadLock) {
    FreeHeld();
    Module = ZkMLoadLibrary(LibName);
    if (Module == nullptr) {
        LoadError = "Library not found " + LibName;
        return false;
    }
    ijlInit = Resolve<TIjlInit>("ijlInit");
    ijlFree = Resolve<TIjlFree>("ijlFree");
    ijlRead = Resolve<TIjlRead>("ijlRead");
    ijlWrite = Resolve<TIjlWrite>("ijlWrite");
    ijlErrorStr = Resolve<TIjlErrorStr>("ijlErrorStr");
    ijlGetLibVersion = Resolve<TIjlGetLibVersion>("ijlGetLibVersion");
    LoadError.clear();
    // Just these two decide the result: if both are missing the text names ijlRead, while another
    // missing entry stays null and the load still counts as successful.
    if (ijlRead == nullptr) LoadError = "Procedure \"ijlRead\" not found!";
    else if (ijlWrite == nullptr) LoadError = "Procedure \"ijlWrite\" not found!";
    return LoadError.empty();
}

// Frees the library at process exit.
struct TIjlShutdown {
    ~TIjlShutdown() {
        TZkGuard Guard(LoadLock);
        FreeHeld();
    }
};

void EnsureStarted() {
    std::call_once(StartOnce, [] {
        static TIjlShutdown Shutdown;
        TZkGuard Guard(LoadLock);
        if (Module == nullptr) LoadLocked(IJLLibFileName);
    });
}

}  // namespace

bool ijlLoadDll(const std::string& LibName) {
    // Must precede the guard, since the first start-up takes LoadLock itself. A first call thus
    // tries the default file before LibName replaces it.
    EnsureStarted();
    TZkGuard Guard(LoadLock);
    return LoadLocked(LibName);
}

// The start-up does not run again afterwards, so the entries stay null until ijlLoadDll loads a
// library.
void ijlFreeDll() {
    EnsureStarted();
    TZkGuard Guard(LoadLock);
    FreeHeld();
}

TLibHandle ijlDLL() {
    EnsureStarted();
    TZkGuard Guard(LoadLock);
    return Module;
}

std::string ijlLoadError() {
    EnsureStarted();
    TZkGuard Guard(LoadLock);
    return LoadError;
}

}  // namespace orbusta
