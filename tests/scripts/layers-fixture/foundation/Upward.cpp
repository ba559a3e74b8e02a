// A deliberate upward include: foundation must not reach streaming.
#include "foundation/Core.h"
#include "streaming/Send.h"
