// Tests stand outside the layers and may include anything.
#include "streaming/wire/Send.h"
