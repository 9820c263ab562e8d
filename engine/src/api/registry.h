// The architecture registry: every family's table by its GGUF architecture
// name, and what the loader is handed of them.
#pragma once

#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"

namespace transcribe {

// The family whose name equals the architecture byte for byte, or NULL.
const ArchOps * find_arch(const char * architecture);

// The registry and the legacy formats' loaders, for load_file.
const Families & registered_families();

}  // namespace transcribe
