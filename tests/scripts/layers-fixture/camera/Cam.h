#pragma once
#include "foundation/Core.h"
