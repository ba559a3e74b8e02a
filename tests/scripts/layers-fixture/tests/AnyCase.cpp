// Tests stand outside the layers and may include anything.
#include "streaming/Send.h"
