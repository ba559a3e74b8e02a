#pragma once
#include "camera/Cam.h"
