// Two rooms of one step inside a folder must not depend on each other.
#pragma once
#include "foundation/base/Core.h"
#include "foundation/net/Sock.h"
