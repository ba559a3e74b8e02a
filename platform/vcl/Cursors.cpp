// The screen's cursor table.
#include "platform/vcl/Cursors.h"

#include <utility>

namespace orbusta {

TCursorTable::TCursorTable() {
    const std::pair<TCursor, const char*> standard[] = {
        {crDefault, "default"},      {crNone, "none"},          {crArrow, "arrow"},         {crCross, "cross"},
        {crIBeam, "ibeam"},          {crSizeNESW, "size-nesw"}, {crSizeNS, "size-ns"},      {crSizeNWSE, "size-nwse"},
        {crSizeWE, "size-we"},       {crUpArrow, "up-arrow"},   {crHourGlass, "hourglass"}, {crNo, "no"},
        {crHandPoint, "hand-point"}, {crSizeAll, "size-all"},
    };
    // Standard entries get only a name; their Picture stays null and their HotSpot (0, 0).
    for (const auto& [id, name] : standard) FCursors[id].Name = name;
}

void TCursorTable::SetCursor(TCursor Id, TCursorImage Cursor) {
    TZkGuard guard(FLock);
    FCursors[Id] = std::move(Cursor);
}

bool TCursorTable::HasCursor(TCursor Id) const {
    TZkGuard guard(FLock);
    return FCursors.count(Id) != 0;
}

TCursorImage TCursorTable::Cursor(TCursor Id) const {
    TZkGuard guard(FLock);
    auto it = FCursors.find(Id);
    // The constructor stores crDefault and no method erases entries, so this second search finds
    // one. SetCursor can replace it, and unknown identifiers then get the replacement.
    if (it == FCursors.end()) it = FCursors.find(crDefault);
    // Copied out while the lock is held, so a later SetCursor does not change what the caller has.
    return it->second;
}

TCursor TCursorTable::ScreenCursor() const {
    TZkGuard guard(FLock);
    return FScreenCursor;
}

void TCursorTable::SetScreenCursor(TCursor Value) {
    TZkGuard guard(FLock);
    FScreenCursor = Value;
}

TCursorTable& ScreenCursors() {
    // Built on the first call; the language makes concurrent first calls wait for it.
    static TCursorTable table;
    return table;
}

}  // namespace orbusta
