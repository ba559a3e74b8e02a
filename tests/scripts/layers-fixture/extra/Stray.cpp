// A source folder that no layer names.
#include "foundation/Core.h"
