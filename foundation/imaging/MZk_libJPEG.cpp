/*
 * Keeps one shared JPEG library loaded for several users by counting references. The first
 * successful init_libJPEG resolves the global function pointers, later ones just add a reference,
 * and the last quit_libJPEG unloads the module and nulls the pointers. LoadLock serialises these
 * changes, but calls through the pointers take no lock, so no coding may be running when the
 * library is released.
 */
#include "foundation/imaging/MZk_libJPEG.h"

#include <atomic>
#include <mutex>

#include "foundation/base/MZkTypeUtils.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

#define ORBUSTA_LIBJPEG_DEFINE(Name) decltype(&::Name) Name = nullptr;
ORBUSTA_LIBJPEG_ENTRY_POINTS(ORBUSTA_LIBJPEG_DEFINE)
#undef ORBUSTA_LIBJPEG_DEFINE

namespace {

// Set by init_libJPEG / quit_libJPEG under LoadLock; coding threads read only the pointers.
TZkMutex LoadLock;
TLibHandle LibModule ZK_GUARDED_BY(LoadLock) = nullptr;
int32_t LibRefCount ZK_GUARDED_BY(LoadLock) = 0;
// Atomic because LibJpegHasExtendedColorSpaces reads it without LoadLock.
std::atomic<bool> ExtendedColorSpaces{false};

// An entry point that only libjpeg-turbo exports; its presence tells that the library also
// understands the extended colour spaces of the header.
constexpr const char* TurboOnlyEntryPoint = "jpeg_skip_scanlines";

int ResolveAll(TLibHandle Module) {
    int Resolved = 0;
#define ORBUSTA_LIBJPEG_RESOLVE(Name)                                          \
    Name = reinterpret_cast<decltype(Name)>(ZkMGetProcAddress(Module, #Name)); \
    if (Name != nullptr) ++Resolved;
    ORBUSTA_LIBJPEG_ENTRY_POINTS(ORBUSTA_LIBJPEG_RESOLVE)
#undef ORBUSTA_LIBJPEG_RESOLVE
    ExtendedColorSpaces = ZkMGetProcAddress(Module, TurboOnlyEntryPoint) != nullptr;
    // The turbo probe is not included in this count.
    return Resolved;
}

void ClearAll() {
#define ORBUSTA_LIBJPEG_CLEAR(Name) Name = nullptr;
    ORBUSTA_LIBJPEG_ENTRY_POINTS(ORBUSTA_LIBJPEG_CLEAR)
#undef ORBUSTA_LIBJPEG_CLEAR
    ExtendedColorSpaces = false;
}

}  // namespace

bool init_libJPEG(const std::string& LibName) {
    TZkGuard Guard(LoadLock);
    int Resolved = 0;
    // A module held with a zero count, left by a load that resolved nothing, is resolved again
    // here and LibName is ignored.
    if (LibRefCount == 0 || LibModule == nullptr) {
        if (LibModule == nullptr) LibModule = ZkMLoadLibrary(LibName);
        if (LibModule != nullptr) Resolved = ResolveAll(LibModule);
    } else {
        // Already loaded and in use: count the pointers that are set.
#define ORBUSTA_LIBJPEG_COUNT(Name) \
    if (Name != nullptr) ++Resolved;
        ORBUSTA_LIBJPEG_ENTRY_POINTS(ORBUSTA_LIBJPEG_COUNT)
#undef ORBUSTA_LIBJPEG_COUNT
    }
    if (Resolved == 0) return false;
    ++LibRefCount;
    return true;
}

void quit_libJPEG() {
    TZkGuard Guard(LoadLock);
    --LibRefCount;
    // Two successful inits need two quits: the count goes 2, 1, 0 and the second frees. A surplus
    // quit reaches -1 and is reset to 0, so the next init still counts from 1.
    if (LibRefCount < 1) {
        LibRefCount = 0;
        if (LibModule != nullptr) ZkMFreeLibrary(LibModule);
        LibModule = nullptr;
        ClearAll();
    }
}

bool IsLibJpegLoaded() {
    TZkGuard Guard(LoadLock);
    return LibModule != nullptr;
}

bool LibJpegHasExtendedColorSpaces() { return ExtendedColorSpaces; }

// The caller sets cinfo->err beforehand, because the library reports a version or size mismatch
// through it.
void jpeg_create_compress(j_compress_ptr cinfo) {
    if (jpeg_CreateCompress != nullptr)
        jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
}

void jpeg_create_decompress(j_decompress_ptr cinfo) {
    if (jpeg_CreateDecompress != nullptr)
        jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
}

}  // namespace orbusta
