// The process-wide screen object.
#include "platform/vcl/Screen.h"

namespace orbusta {

TScreen& Screen() {
    static TScreen screen;
    return screen;
}

}  // namespace orbusta
