// Binding of the RNNoise noise-suppression library, loaded at run time once per process
// (librnnoise.so.0 unless told otherwise). The loader runs on the main thread (it is locked all
// the same); denoiser states made through it may be run on any thread, one thread per state.
// The library stays loaded while any state made through it lives: a reload or an unload is
// refused until the last state is destroyed.
#pragma once

#include <cstdint>
#include <string>

namespace orbusta {

// The library's opaque denoiser state and model.
struct DenoiseState;
struct RNNModel;

// The file name a load with an empty name looks for.
constexpr const char* kRNNoiseDefaultFileName = "librnnoise.so.0";

// Whether the library is usable. Already loaded: true at once for two empty arguments, else it
// is unloaded and loaded again from the new names. The path is Folder plus a '/' when it lacks
// one, then the file name (empty: the default); an empty folder leaves the system's search to
// find the file. False when the file is not found or lacks a required entry point (then nothing
// stays loaded), and while denoiser states of a loaded library still live.
bool LoadRNNoise(const std::string& Folder = "", const std::string& FileName = "");
bool IsRNNoiseLoaded();
// Frees the library (and a model set through it); refused (false) while states live.
bool UnloadRNNoise();
// Why the last load failed ("" after a successful one).
std::string RNNoiseLastError();

// A new denoiser state with the process-wide model (none: the library's built-in model);
// nullptr when the library is not loaded.
DenoiseState* RnnoiseCreate();
// A new state with the library's built-in model.
DenoiseState* RNNoiseCreateState();
void RNNoiseDestroyState(DenoiseState* State);
// Samples per frame of the library (0 when not loaded).
int32_t RNNoiseFrameSize();
// Denoises one frame of RNNoiseFrameSize floats in the 16-bit range; answers the library's
// voice probability (0 when not loaded).
float RNNoiseProcessFrame(DenoiseState* State, float* Out, const float* In);
// The number of states made through the binding and not yet destroyed.
int32_t RNNoiseLiveStates();

}  // namespace orbusta
