// A source folder that no layer names.
#include "foundation/base/Core.h"
