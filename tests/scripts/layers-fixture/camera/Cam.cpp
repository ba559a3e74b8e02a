#include "Cam.h"

#include <string>

#include "camera/Cam.h"
#include "platform/rtl/Base.h"
