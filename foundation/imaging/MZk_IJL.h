// Binding of the Intel JPEG Library 1.5: its property record, coding modes and process-wide
// entry points, loaded once at run time by file name (on Linux normally nothing loads). The
// entry points are set by the loader under its lock and only read while coding, on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/DynLibs.h"

namespace orbusta {

// The library file the start-up looks for.
inline constexpr const char* IJLLibFileName = "libijl15.so";

// Colour codes of the property record.
enum : int32_t { IJL_BGR = 2, IJL_YCBCR = 3, IJL_G = 4 };

// Input/output modes of ijlRead and ijlWrite.
enum : int32_t {
    IJL_JFILE_READPARAMS = 0,
    IJL_JBUFF_READPARAMS = 1,
    IJL_JFILE_READWHOLEIMAGE = 2,
    IJL_JBUFF_READWHOLEIMAGE = 3,
    IJL_JFILE_WRITEWHOLEIMAGE = 8,
    IJL_JBUFF_WRITEWHOLEIMAGE = 9,
    IJL_JFILE_READONEHALF = 14,
    IJL_JBUFF_READONEHALF = 15,
    IJL_JFILE_READONEQUARTER = 16,
    IJL_JBUFF_READONEQUARTER = 17,
    IJL_JFILE_READONEEIGHTH = 18,
    IJL_JBUFF_READONEEIGHTH = 19,
};

// Status 0 is success; whole-image reads also accept positive (warning) values.
constexpr int32_t IJL_OK = 0;

// A region of interest in JPEG pixels, right and bottom exclusive.
struct TIJLRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// The library's working state; everything but the fields the suite fills is the library's.
struct TJPEG_PROPERTIES {
    TIJLRect roi;
    int32_t upsampling_type = 0;  // 1: smooth upsampling
    uint8_t LibraryPrivate[4096] = {};
};

// The property record through which the suite and the library talk.
struct TJPEG_CORE_PROPERTIES {
    uint8_t* DIBBytes = nullptr;  // pixel memory of the bitmap
    int32_t DIBWidth = 0;
    int32_t DIBHeight = 0;    // negative: rows top-down
    int32_t DIBPadBytes = 0;  // padding behind each row
    int32_t DIBChannels = 0;
    int32_t DIBColor = 0;
    const char* JPGFile = nullptr;  // file forms
    uint8_t* JPGBytes = nullptr;    // buffer forms
    int32_t JPGSizeBytes = 0;       // room in JPGBytes; after a write, the bytes written
    int32_t JPGWidth = 0;
    int32_t JPGHeight = 0;
    int32_t JPGChannels = 0;
    int32_t JPGColor = 0;
    int32_t jquality = 0;
    TJPEG_PROPERTIES jprops;
};

using TIjlInit = int32_t (*)(TJPEG_CORE_PROPERTIES*);
using TIjlFree = int32_t (*)(TJPEG_CORE_PROPERTIES*);
using TIjlRead = int32_t (*)(TJPEG_CORE_PROPERTIES*, int32_t IoType);
using TIjlWrite = int32_t (*)(TJPEG_CORE_PROPERTIES*, int32_t IoType);
using TIjlErrorStr = const char* (*)(int32_t Code);
using TIjlGetLibVersion = const void* (*)();

// The entry points; null while the library is not loaded.
extern TIjlInit ijlInit;
extern TIjlFree ijlFree;
extern TIjlRead ijlRead;
extern TIjlWrite ijlWrite;
extern TIjlErrorStr ijlErrorStr;
extern TIjlGetLibVersion ijlGetLibVersion;

// Frees a library already held, loads LibName and resolves the six entry points. True when
// the library loaded and ijlRead and ijlWrite were found.
bool ijlLoadDll(const std::string& LibName);
// Frees the library held (if any) and clears the entry points.
void ijlFreeDll();
// The module handle; null when not loaded. Runs the start-up on first use.
TLibHandle ijlDLL();
// Why the start-up load failed: "Library not found " + the file name, a missing entry point
// ("Procedure \"ijlRead\" not found!"), or "" when the library loaded.
std::string ijlLoadError();

}  // namespace orbusta
