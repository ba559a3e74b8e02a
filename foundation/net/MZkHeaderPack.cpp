/*
 * Compares all five fields, so packs with equal addresses but different LenPack are unequal.
 */
#include "foundation/net/MZkHeaderPack.h"

namespace orbusta {

bool operator==(const TZkHeaderPack& A, const TZkHeaderPack& B) {
    return A.MARKER == B.MARKER && A.LenPack == B.LenPack && A.GUIDTo == B.GUIDTo && A.GUIDFrom == B.GUIDFrom &&
           A.GUIDGroup == B.GUIDGroup;
}

}  // namespace orbusta
