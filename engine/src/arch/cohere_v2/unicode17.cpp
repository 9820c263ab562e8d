/*
 * Answers character property, mapping and composition queries by binary search over static tables,
 * which must be sorted for the results to hold.
 */
#include "arch/cohere_v2/unicode17.h"

#include <algorithm>

namespace transcribe::cohere_v2::ucd {

// A run extends to the start of the next one, so the match is the entry before the first later
// start. With starts 0x300 and 0x370, 0x350 takes the first run's value; a code point before all
// runs gets 0.
uint8_t run_value(const Run * runs, size_t count, uint32_t cp) {
    const Run * end = runs + count;
    const Run * next = std::upper_bound(runs, end, cp, [](uint32_t c, const Run & r) { return c < r.start; });
    return next == runs ? 0 : (next - 1)->value;
}

uint8_t grapheme_value(uint32_t cp) { return run_value(grapheme_runs, grapheme_runs_count, cp); }

uint8_t combining_class(uint32_t cp) {
    // Nothing below U+0300 combines.
    return cp < 0x300 ? 0 : run_value(combining_class_runs, combining_class_runs_count, cp);
}

char major_category(uint32_t cp) {
    return static_cast<char>(run_value(major_category_runs, major_category_runs_count, cp));
}

bool is_digit(uint32_t cp) {
    const Range * end = digit_ranges + digit_ranges_count;
    // Finds the first range ending at or after cp; the check below rejects a cp lying in the gap
    // before it.
    const Range * it = std::lower_bound(digit_ranges, end, cp, [](const Range & r, uint32_t c) { return r.last < c; });
    return it != end && it->first <= cp;
}

const Mapping * find_mapping(const Mapping * table, size_t count, uint32_t cp) {
    const Mapping * end = table + count;
    const Mapping * it = std::lower_bound(table, end, cp, [](const Mapping & m, uint32_t c) { return m.cp < c; });
    return it != end && it->cp == cp ? it : nullptr;
}

// Returns 0 when the ordered pair has no composite. The comparator ignores the probe's third
// field.
uint32_t compose(uint32_t first, uint32_t second) {
    const Composition * end = compositions + compositions_count;
    const Composition * it = std::lower_bound(compositions, end, Composition{first, second, 0},
                                              [](const Composition & a, const Composition & b) {
                                                  return a.first != b.first ? a.first < b.first : a.second < b.second;
                                              });
    return it != end && it->first == first && it->second == second ? it->composite : 0;
}

}  // namespace transcribe::cohere_v2::ucd
