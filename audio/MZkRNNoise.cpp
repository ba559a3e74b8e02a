/*
 * Loads a noise-suppression library at run time and routes calls to it through one process-wide
 * table of function pointers. LoadRNNoise fills that table, the create functions hand out states
 * and count them, and UnloadLocked empties the table again once the count is back at zero. The
 * functions here take the same lock to reach the table, but frames are processed outside it. While
 * no library is loaded, creating a state gives nullptr and the frame size is 0.
 */
#include "audio/MZkRNNoise.h"

#include <cstdio>

#include "platform/rtl/DynLibs.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

namespace {

using FrameSizeFn = int (*)();
using CreateFn = DenoiseState* (*)(RNNModel*);
using DestroyFn = void (*)(DenoiseState*);
using ProcessFn = float (*)(DenoiseState*, float*, const float*);
using ModelFromFileFn = RNNModel* (*)(FILE*);
using ModelFromFilenameFn = RNNModel* (*)(const char*);
using ModelFreeFn = void (*)(RNNModel*);

struct Binding {
    TLibHandle Library = nullptr;
    RNNModel* Model = nullptr;  // never set by the suite; freed at unload when set
    FrameSizeFn GetFrameSize = nullptr;
    CreateFn Create = nullptr;
    DestroyFn Destroy = nullptr;
    ProcessFn ProcessFrame = nullptr;
    ModelFromFileFn ModelFromFile = nullptr;
    ModelFromFilenameFn ModelFromFilename = nullptr;  // optional
    ModelFreeFn ModelFree = nullptr;
    // Raised by both create functions and lowered by RNNoiseDestroyState; above zero it makes
    // UnloadLocked refuse.
    int32_t LiveStates = 0;
    std::string LastError;
};

// Guards the binding. The entry points do not change while states live (reloads are refused),
// so running a state needs no lock. Taken alone; under it run only the library's loading and
// its own create, destroy and frame-size calls, never an application callback.
TZkMutex gLock;
Binding gRN ZK_GUARDED_BY(gLock);

// Needs gRN.Library to be set. A failed lookup still overwrites Fn with nullptr, so an optional
// entry point can be tested for null later.
template <class F>
bool Resolve(F& Fn, const char* Name) ZK_REQUIRES(gLock) {
    Fn = reinterpret_cast<F>(GetProcAddress(gRN.Library, Name));
    return Fn != nullptr;
}

bool UnloadLocked() ZK_REQUIRES(gLock) {
    if (gRN.Library == nullptr) return true;
    if (gRN.LiveStates > 0) return false;
    if (gRN.Model != nullptr && gRN.ModelFree != nullptr) gRN.ModelFree(gRN.Model);
    FreeLibrary(gRN.Library);
    // Resetting the whole binding nulls every entry point but would also wipe the error text, so
    // the text is carried across for RNNoiseLastError.
    const std::string lastError = gRN.LastError;
    gRN = Binding{};
    gRN.LastError = lastError;
    return true;
}

// Unloads the library when the process ends.
struct Shutdown {
    // Being declared after gLock and gRN, this object is destroyed before them, so both are still
    // valid here. If states are still alive, the library stays loaded.
    ~Shutdown() {
        TZkGuard lock(gLock);
        UnloadLocked();
    }
} gShutdown;

}  // namespace

bool LoadRNNoise(const std::string& Folder, const std::string& FileName) {
    TZkGuard lock(gLock);
    if (gRN.Library != nullptr) {
        if (Folder.empty() && FileName.empty()) return true;
        // The old library goes before the new one is tried, so a load that fails further down
        // leaves none loaded.
        if (!UnloadLocked()) {
            gRN.LastError = "RNNoise is in use by running denoisers and cannot be reloaded";
            return false;
        }
    }
    const std::string name = FileName.empty() ? kRNNoiseDefaultFileName : FileName;
    std::string path = name;
    // Folder "/opt/a" and name "b.so" give "/opt/a/b.so", as does "/opt/a/".
    if (!Folder.empty()) path = (Folder.back() == '/' ? Folder : Folder + "/") + name;
    gRN.Library = LoadLibrary(path);
    if (gRN.Library == nullptr) {
        gRN.LastError = "RNNoise library " + path + " not found: " + LastLibraryError();
        return false;
    }
    const char* missing = nullptr;
    // The chain stops at the first failed lookup, so the error names just that entry point.
    if (!Resolve(gRN.GetFrameSize, "rnnoise_get_frame_size")) missing = "rnnoise_get_frame_size";
    else if (!Resolve(gRN.Create, "rnnoise_create")) missing = "rnnoise_create";
    else if (!Resolve(gRN.Destroy, "rnnoise_destroy")) missing = "rnnoise_destroy";
    else if (!Resolve(gRN.ProcessFrame, "rnnoise_process_frame")) missing = "rnnoise_process_frame";
    else if (!Resolve(gRN.ModelFromFile, "rnnoise_model_from_file")) missing = "rnnoise_model_from_file";
    else if (!Resolve(gRN.ModelFree, "rnnoise_model_free")) missing = "rnnoise_model_free";
    Resolve(gRN.ModelFromFilename, "rnnoise_model_from_filename");
    if (missing != nullptr) {
        // No state can exist yet, so this unload is not refused, and it clears the pointers
        // already resolved.
        UnloadLocked();
        gRN.LastError = "RNNoise library " + path + " has no entry point " + missing;
        return false;
    }
    gRN.LastError.clear();
    return true;
}

bool IsRNNoiseLoaded() {
    TZkGuard lock(gLock);
    return gRN.Library != nullptr;
}

bool UnloadRNNoise() {
    TZkGuard lock(gLock);
    return UnloadLocked();
}

std::string RNNoiseLastError() {
    TZkGuard lock(gLock);
    return gRN.LastError;
}

DenoiseState* RnnoiseCreate() {
    TZkGuard lock(gLock);
    if (gRN.Library == nullptr) return nullptr;
    DenoiseState* state = gRN.Create(gRN.Model);
    // A failed create is not counted, otherwise it would block unloading for good.
    if (state != nullptr) ++gRN.LiveStates;
    return state;
}

DenoiseState* RNNoiseCreateState() {
    TZkGuard lock(gLock);
    if (gRN.Library == nullptr) return nullptr;
    DenoiseState* state = gRN.Create(nullptr);
    if (state != nullptr) ++gRN.LiveStates;
    return state;
}

void RNNoiseDestroyState(DenoiseState* State) {
    if (State == nullptr) return;
    TZkGuard lock(gLock);
    if (gRN.Library == nullptr) return;
    gRN.Destroy(State);
    --gRN.LiveStates;
}

int32_t RNNoiseFrameSize() {
    TZkGuard lock(gLock);
    return gRN.Library != nullptr ? gRN.GetFrameSize() : 0;
}

float RNNoiseProcessFrame(DenoiseState* State, float* Out, const float* In) {
    ProcessFn process;
    {
        // Only the pointer is copied under the lock, so states on different threads can process
        // frames in parallel. The caller's live state keeps the library loaded during the call.
        TZkGuard lock(gLock);
        process = gRN.ProcessFrame;
    }
    return (process != nullptr && State != nullptr) ? process(State, Out, In) : 0.0f;
}

int32_t RNNoiseLiveStates() {
    TZkGuard lock(gLock);
    return gRN.LiveStates;
}

}  // namespace orbusta
