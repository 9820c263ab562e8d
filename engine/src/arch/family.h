// The old path of base/family.h, for the families that still include it from
// here; the layer check lists them (known_back_up_includes).
#pragma once

#include "base/family.h"
