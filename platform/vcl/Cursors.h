// The screen's cursor table: cursor identifiers (the standard ones below 1, application
// ones from 1 up) mapped to cursor pictures with a hot spot. One process-wide table reached
// through ScreenCursors(); it has its own lock, so any thread may read or register.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/rtl/ThreadSafety.h"
#include "platform/rtl/Types.h"

namespace orbusta {

class TBitmap;

using TCursor = int16_t;

// The standard cursors every table knows from the start.
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crNone = -1;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crCross = -3;
inline constexpr TCursor crIBeam = -4;
inline constexpr TCursor crSizeNESW = -6;
inline constexpr TCursor crSizeNS = -7;
inline constexpr TCursor crSizeNWSE = -8;
inline constexpr TCursor crSizeWE = -9;
inline constexpr TCursor crUpArrow = -10;
inline constexpr TCursor crHourGlass = -11;
inline constexpr TCursor crNo = -18;
inline constexpr TCursor crHandPoint = -21;
inline constexpr TCursor crSizeAll = -22;

// One cursor: a name for people, a picture (32-bit with alpha; none for the standard
// cursors, which the platform draws itself) and the picture's hot spot.
struct TCursorImage {
    std::string Name;
    std::shared_ptr<const TBitmap> Picture;
    TPoint HotSpot{0, 0};
};

class TCursorTable {
public:
    TCursorTable();

    // Registers or replaces the cursor of an identifier.
    void SetCursor(TCursor Id, TCursorImage Cursor);
    // True for the standard cursors and every identifier registered.
    bool HasCursor(TCursor Id) const;
    // The cursor of the identifier; an unknown identifier gives the default cursor, as
    // the platform's table does.
    TCursorImage Cursor(TCursor Id) const;

    // The cursor the whole screen shows over every control (crDefault: each control's own).
    TCursor ScreenCursor() const;
    void SetScreenCursor(TCursor Value);

private:
    // Guards the table and the screen cursor; taken alone, nothing is called under it.
    mutable TZkMutex FLock;
    std::unordered_map<TCursor, TCursorImage> FCursors ZK_GUARDED_BY(FLock);
    TCursor FScreenCursor ZK_GUARDED_BY(FLock) = crDefault;
};

// The process's cursor table; it exists for the life of the process.
TCursorTable& ScreenCursors();

}  // namespace orbusta
