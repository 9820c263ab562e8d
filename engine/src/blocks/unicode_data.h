// Unicode data the tokenizer needs: the general category of every code point
// as ranges of equal flags, and the whitespace code points.
#pragma once

#include "base/internal.h"

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace transcribe::unicode::data {

// An entry's flags hold from its start up to the next entry's start.
struct RangeFlags {
    uint32_t start;
    uint16_t flags;
};

// Sorted by start; the first entry starts at 0, the last at 0x110000 with flags 0.
extern const RangeFlags ranges_flags[];
extern const size_t ranges_flags_count;

// The code points that carry the whitespace bit on top of their category.
extern const std::unordered_set<uint32_t> set_whitespace;

}  // namespace transcribe::unicode::data
