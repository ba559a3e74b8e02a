#include "foundation/imaging/MZkBitmap.h"

namespace orbusta {

// Anchors the class's virtual table in the runtime library.
TZkMBitmap::~TZkMBitmap() = default;

}  // namespace orbusta
