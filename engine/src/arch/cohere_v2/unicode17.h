// The Unicode 17.0 data of Cohere v2's text processor, generated from the
// character database by scripts/gen_unicode17_data.py (the engine's shared
// tokenizer keeps its own, older table), and the look-ups over it.
#pragma once

#include "base/internal.h"

#include <cstddef>
#include <cstdint>

namespace transcribe::cohere_v2::ucd {

// A value that holds from `start` up to the next run's start.
struct Run {
    uint32_t start;
    uint8_t value;
};

struct Range {
    uint32_t first, last;
};

// A code point's sequence: `length` code points of a pool from `offset`.
struct Mapping {
    uint32_t cp;
    uint32_t offset;
    uint32_t length;
};

struct Composition {
    uint32_t first, second, composite;
};

// Grapheme break values: the property in the low four bits (kGcb*), the
// Indic conjunct break in the next two (kIncb*), Extended_Pictographic above.
enum : uint8_t {
    kGcbOther = 0,
    kGcbCR,
    kGcbLF,
    kGcbControl,
    kGcbExtend,
    kGcbZWJ,
    kGcbRegionalIndicator,
    kGcbPrepend,
    kGcbSpacingMark,
    kGcbL,
    kGcbV,
    kGcbT,
    kGcbLV,
    kGcbLVT,
};
enum : uint8_t { kIncbNone = 0, kIncbLinker = 1, kIncbConsonant = 2, kIncbExtend = 3 };
constexpr uint8_t kExtPict = 0x40;

extern const Run grapheme_runs[];
extern const size_t grapheme_runs_count;
extern const Run combining_class_runs[];
extern const size_t combining_class_runs_count;
// The first letter of the general category ('C' for unassigned code points).
extern const Run major_category_runs[];
extern const size_t major_category_runs_count;
// Every character with a numeric digit value (superscripts, circled digits, ...).
extern const Range digit_ranges[];
extern const size_t digit_ranges_count;
// Full compatibility decompositions (applied recursively) of code points above
// U+009F, sorted; Hangul syllables are decomposed by rule instead.
extern const uint32_t compat_decompositions_pool[];
extern const Mapping compat_decompositions[];
extern const size_t compat_decompositions_count;
// Primary composites, sorted by (first, second).
extern const Composition compositions[];
extern const size_t compositions_count;
// Case folding of statuses C and F, sorted.
extern const uint32_t case_foldings_pool[];
extern const Mapping case_foldings[];
extern const size_t case_foldings_count;

// The value of the run holding cp.
uint8_t run_value(const Run * runs, size_t count, uint32_t cp);
uint8_t grapheme_value(uint32_t cp);
uint8_t combining_class(uint32_t cp);
char major_category(uint32_t cp);
bool is_digit(uint32_t cp);
// The code point's entry, or NULL.
const Mapping * find_mapping(const Mapping * table, size_t count, uint32_t cp);
// The composite of the pair, or 0.
uint32_t compose(uint32_t first, uint32_t second);

}  // namespace transcribe::cohere_v2::ucd
