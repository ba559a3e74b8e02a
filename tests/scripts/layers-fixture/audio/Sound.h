// A sound unit of the layer that ipcam shares.
#include "foundation/Core.h"
