#include "platform/rtl/DynLibs.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>

#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

namespace {

// Guards gFolders; taken alone. LoadLibrary walks a copy, so dlopen (and the constructors of
// the library it loads) never runs under it.
TZkMutex gFoldersLock;
std::vector<std::string> gFolders ZK_GUARDED_BY(gFoldersLock);  // stored without trailing '/'
thread_local std::string tLastError;

std::string Normalised(const std::string& Folder) {
    std::string f = Folder;
    if (f.size() > 1 && f.back() == '/') f.pop_back();
    return f;
}

std::string TakeDlError(const char* Fallback) {
    const char* e = ::dlerror();
    return e != nullptr ? std::string(e) : std::string(Fallback);
}

}  // namespace

TLibHandle LoadLibrary(const std::string& FileName) {
    if (FileName.empty()) {
        tLastError = "empty library name";
        return nullptr;
    }
    constexpr int kFlags = RTLD_NOW | RTLD_LOCAL;
    std::string folderError;
    if (FileName.find('/') == std::string::npos) {
        for (const std::string& folder : LibrarySearchFolders()) {
            std::string candidate = (folder == "/" ? folder : folder + "/") + FileName;
            if (::access(candidate.c_str(), F_OK) != 0) continue;
            if (void* h = ::dlopen(candidate.c_str(), kFlags)) return h;
            // The file is there but does not load (wrong format, missing dependency): that
            // is the more useful reason if the system search finds nothing either.
            if (folderError.empty()) folderError = TakeDlError("cannot load library");
        }
    }
    if (void* h = ::dlopen(FileName.c_str(), kFlags)) return h;
    std::string systemError = TakeDlError("cannot load library");
    tLastError = folderError.empty() ? systemError : folderError;
    return nullptr;
}

void* GetProcAddress(TLibHandle Library, const std::string& ProcName) {
    if (Library == nullptr) {
        tLastError = "no library handle";
        return nullptr;
    }
    ::dlerror();  // clear, so that a null symbol value can be told from a missing one
    void* p = ::dlsym(Library, ProcName.c_str());
    if (p == nullptr) {
        if (const char* e = ::dlerror()) tLastError = e;
        else tLastError = "symbol " + ProcName + " has a null address";
    }
    return p;
}

bool FreeLibrary(TLibHandle Library) {
    if (Library == nullptr) {
        tLastError = "no library handle";
        return false;
    }
    if (::dlclose(Library) != 0) {
        tLastError = TakeDlError("cannot unload library");
        return false;
    }
    return true;
}

std::string LastLibraryError() { return tLastError; }

bool AddLibrarySearchFolder(const std::string& Folder) {
    std::string f = Normalised(Folder);
    if (f.empty()) return false;
    TZkGuard lock(gFoldersLock);
    if (std::find(gFolders.begin(), gFolders.end(), f) != gFolders.end()) return false;
    gFolders.push_back(f);
    return true;
}

std::vector<std::string> LibrarySearchFolders() {
    TZkGuard lock(gFoldersLock);
    return gFolders;
}

}  // namespace orbusta
