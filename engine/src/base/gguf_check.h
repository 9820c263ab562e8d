// A structural check of a GGUF file before ggml's own reader sees it: that
// reader trusts some of what the file declares (it divides by a declared
// dimension, aborts on a mistyped alignment key or an empty key, and never
// compares the tensor data with the file's size).
#pragma once

#include "base/internal.h"

#include <string>

namespace transcribe {

// Walks the header, the key/value section and the tensor directory, bounding
// every count, length, type id, shape and offset by the file's size. Returns
// false with a description in `error` when the file is malformed.
bool check_gguf_structure(const char * path, std::string & error);

}  // namespace transcribe
