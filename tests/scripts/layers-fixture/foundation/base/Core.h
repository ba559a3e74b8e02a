#pragma once
#include <vector>

#include "platform/rtl/Base.h"
