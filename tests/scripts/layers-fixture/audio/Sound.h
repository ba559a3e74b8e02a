// A sound unit beside the engines.
#include "foundation/base/Core.h"
