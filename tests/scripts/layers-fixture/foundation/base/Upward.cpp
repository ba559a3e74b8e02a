// A deliberate upward include: foundation must not reach streaming.
#include "foundation/base/Core.h"
#include "streaming/wire/Send.h"
