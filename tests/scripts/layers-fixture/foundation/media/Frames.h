// A room includes the rooms below it.
#pragma once
#include "foundation/imaging/Pic.h"
#include "foundation/net/Sock.h"
