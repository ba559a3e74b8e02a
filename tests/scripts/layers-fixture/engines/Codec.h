// A coder of the layer that audio shares.
#pragma once
#include "foundation/media/Frames.h"
