/*
 * Turns per-window and per-slot class ids into token lists, before the decoder and after it. The
 * functions hold no state and overwrite `out`, which must not be the list they read from.
 */
#include "arch/granite_speech_nar/collapse.h"

#include <algorithm>

namespace transcribe::granite_nar {
namespace {

constexpr float kEmptyWindowMass = 1e-9f;

}  // namespace

bool collapse_bpe_window_ids(const std::vector<int32_t> & ids, const std::vector<float> & masses, int32_t blank,
                             std::vector<int32_t> & out) {
    out.clear();
    if (ids.size() != masses.size()) return false;
    int32_t prev = -1;
    for (size_t i = 0; i < ids.size(); ++i) {
        const int32_t c = masses[i] <= kEmptyWindowMass ? blank : ids[i];
        if (c != blank && c != prev) out.push_back(blank == 0 ? c - 1 : c);
        // Blanks update prev too, so an id repeated across a blank stays double: 5 5 0 5 with
        // blank 0 gives 4 4.
        prev = c;
    }
    return true;
}

void add_insertion_slots(const std::vector<int32_t> & ids, int32_t slot, std::vector<int32_t> & out) {
    // Three ids fill 1, 3 and 5 of 8 slots, four take 9, and none still gives 8.
    out.assign(std::max<size_t>(8, 2 * ids.size() + 1), slot);
    for (size_t i = 0; i < ids.size(); ++i) out[2 * i + 1] = ids[i];
}

void collapse_drop_eos(const std::vector<int32_t> & ids, int32_t eos, std::vector<int32_t> & out) {
    out.clear();
    int32_t prev = -1;
    for (const int32_t c : ids) {
        if (c != eos && c != prev) out.push_back(c);
        prev = c;
    }
}

void argmax_collapse_drop_eos(const float * logits, int32_t v, int32_t n, int32_t eos, std::vector<int32_t> & out) {
    out.clear();
    if (n <= 0 || logits == nullptr) return;
    std::vector<int32_t> ids(static_cast<size_t>(n), 0);
    for (int32_t r = 0; r < n; ++r) {
        // A negative v counts as 0, which leaves each row at id 0.
        const float * row = logits + static_cast<size_t>(r) * static_cast<size_t>(std::max(v, 0));
        for (int32_t k = 1; k < v; ++k)
            if (row[k] > row[ids[static_cast<size_t>(r)]]) ids[static_cast<size_t>(r)] = k;
    }
    collapse_drop_eos(ids, eos, out);
}

}  // namespace transcribe::granite_nar
