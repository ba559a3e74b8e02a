#pragma once
#include "foundation/base/Core.h"
