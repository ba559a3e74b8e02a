/*
 * Loads a shared library at run time and publishes its entry points through global function
 * pointers such as ijlRead and ijlWrite. The first call to a public function loads IJLLibFileName
 * once; after that ijlLoadDll replaces the held library and ijlFreeDll releases it, with no
 * automatic reload. LoadLock guards the handle and the error text across these calls.
 */
#include "foundation/MZk_IJL.h"

#include <mutex>

#include "foundation/MZkTypeUtils.h"

namespace orbusta {

TIjlInit ijlInit = nullptr;
TIjlFree ijlFree = nullptr;
TIjlRead ijlRead = nullptr;
TIjlWrite ijlWrite = nullptr;
TIjlErrorStr ijlErrorStr = nullptr;
TIjlGetLibVersion ijlGetLibVersion = nullptr;

namespace {

std::mutex LoadLock;
TLibHandle Module = nullptr;
std::string LoadError;
std::once_flag StartOnce;

void ClearEntries() {
    ijlInit = nullptr;
    ijlFree = nullptr;
    ijlRead = nullptr;
    ijlWrite = nullptr;
    ijlErrorStr = nullptr;
    ijlGetLibVersion = nullptr;
}

void FreeHeld() {
    if (Module != nullptr) ZkMFreeLibrary(Module);
    Module = nullptr;
    ClearEntries();
}

template <class T>
T Resolve(const char* Name) {
    return reinterpret_cast<T>(ZkMGetProcAddress(Module, Name));
}

// The caller holds LoadLock. The old library goes first, so when the new one is not found no
// handle or entry remains. When only ijlRead or ijlWrite is missing the result is false too, but
// Module and the entries that were found stay in place.
bool LoadLocked(const std::string& LibName) {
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
    if (ijlRead == nullptr) LoadError = "Procedure \"ijlRead\" not found!";
    else if (ijlWrite == nullptr) LoadError = "Procedure \"ijlWrite\" not found!";
    return LoadError.empty();
}

// Frees the library at process exit.
struct TIjlShutdown {
    ~TIjlShutdown() {
        std::lock_guard<std::mutex> Guard(LoadLock);
        FreeHeld();
    }
};

// Call this before taking LoadLock: the first run locks it in here, and std::mutex is not
// recursive, so a caller already holding it would deadlock.
void EnsureStarted() {
    std::call_once(StartOnce, [] {
        static TIjlShutdown Shutdown;
        std::lock_guard<std::mutex> Guard(LoadLock);
        if (Module == nullptr) LoadLocked(IJLLibFileName);
    });
}

}  // namespace

bool ijlLoadDll(const std::string& LibName) {
    EnsureStarted();
    std::lock_guard<std::mutex> Guard(LoadLock);
    return LoadLocked(LibName);
}

void ijlFreeDll() {
    EnsureStarted();
    std::lock_guard<std::mutex> Guard(LoadLock);
    FreeHeld();
}

TLibHandle ijlDLL() {
    EnsureStarted();
    std::lock_guard<std::mutex> Guard(LoadLock);
    return Module;
}

std::string ijlLoadError() {
    EnsureStarted();
    std::lock_guard<std::mutex> Guard(LoadLock);
    return LoadError;
}

}  // namespace orbusta
