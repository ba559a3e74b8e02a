// Process-wide routines shared by the runtime package: run-time library loading, the
// millisecond clocks, frame-rate counting, temporary files, memory helpers and platform
// queries. Stateless except for the start tick of ZkMGetTickCountSinceStart; any thread.
// Lock order: docs/threads.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/NameLookup.h"  // GetLocalHostAddress, LookupName
#include "platform/rtl/DynLibs.h"
#include "platform/vcl/Colors.h"

namespace orbusta {

// ---------------------------------------------------------------------------------------------
// Libraries. The loaders of the media, audio and JPEG libraries go through these.

// Loads a library by path or bare file name (bare names are tried in the folders added by
// ZkMAddToPathEnvironmentVar first); 0 on failure.
TLibHandle ZkMLoadLibrary(const std::u16string& Path);
TLibHandle ZkMLoadLibrary(const std::string& Path);
// The address of an entry point; nullptr when the library has none of that name.
void* ZkMGetProcAddress(TLibHandle Module, const std::string& Name);
// Unloads (drops one reference); false for a null handle or a failed unload.
bool ZkMFreeLibrary(TLibHandle Module);
// Makes libraries in Folder findable: ZkMLoadLibrary searches it for bare names, and it is put
// at the front of this process's PATH (for child processes) unless PATH already lists it.
// Nothing happens for an empty folder; one trailing '/' is ignored.
void ZkMAddToPathEnvironmentVar(const std::string& Folder);
// The handle of the runtime library itself, usable with ZkMGetProcAddress.
TLibHandle GetHInstance();

// ---------------------------------------------------------------------------------------------
// Clocks and the frame-rate counter.

// Milliseconds of the suite's monotonic clock; every time stamp and time-out uses it.
int64_t ZkMGetTickCount();
// A + B and A - B held to the 64-bit range: time stamps that come from peers may be anything.
int64_t ZkSatAdd(int64_t A, int64_t B);
int64_t ZkSatSub(int64_t A, int64_t B);
// Milliseconds since the process-wide start tick, which the first call (on any thread) fixes
// to now; should the clock run before the start tick, the start tick moves to now.
int64_t ZkMGetTickCountSinceStart();

// Frames counted over windows of just over a second.
struct TZkFPS {
    double LastFPS = 0;      // frames counted in the last finished window
    int64_t LastUpdate = 0;  // tick count of the current window's start, milliseconds
    int32_t nCount = 0;      // frames counted in the current window
};

// LastFPS := 0, nCount := 0, LastUpdate := now.
void ZkInitFPS(TZkFPS& FPS);
// Counts Count frames and returns LastFPS. When more than 1000 ms passed since LastUpdate, the
// finished window's count becomes LastFPS and a new window starts with Count. A negative Count
// takes frames back: from LastFPS (not below 0) and from nCount (not below 0), and restarts
// the window.
double ZkRecalcFPS(int32_t Count, TZkFPS& FPS);

// ---------------------------------------------------------------------------------------------
// Files.

// The size in bytes of the first directory entry matching Path ('*' and '?' are wildcards in
// the last component when no entry has that exact name); a directory counts as 0 bytes.
// -1 when nothing matches. 64-bit, so files of 2 GiB and more report their true size.
int64_t GetFileSize(const std::string& Path);
// The temporary folder with its trailing '/'.
std::string ZkMGetSysTempPath();
// Temporary folder + Prefix + a decimal number (starting at a random value in 0..999 and
// counting up past names in use). The file is created empty, exclusively and readable only by
// this user before the name is returned, so nobody can plant a link at the name first; the
// caller owns the file and deletes it. "" when no file could be created.
std::string ZkMGetTempFileName(const std::string& Prefix);

// ---------------------------------------------------------------------------------------------
// Memory.

void zeromemory(void* P, size_t Len);
void copymemory(void* Dest, const void* Src, size_t Len);
// Copies allowing the two ranges to overlap.
void movememory(void* Dest, const void* Src, size_t Len);

// ---------------------------------------------------------------------------------------------
// Platform queries.

// Hardware rendering: the viewers paint in software only, so there is no OpenGL or DirectX
// rendering to prepare or use, and each of these answers false.
bool SetDCPixelFormat(const void* DC);
bool IsSupportedOpenGL();
bool IsSupportedDirectX();
// There are no visual styles: the colour is returned unchanged (Flag is not used).
TColor MZkGetSysColor(TColor Color, int32_t Flag);

// GetLocalHostAddress() and LookupName(Host) come from platform/net/NameLookup.h.

}  // namespace orbusta
