// An include that climbs out of its folder hides where it points.
#include "../camera/Cam.h"
#include "camera/Cam.h"
