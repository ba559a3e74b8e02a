// Two folders of one layer must not depend on each other.
#include "engines/Codec.h"
