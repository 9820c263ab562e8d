#include "blocks/repetition_guard.h"

#include "base/env.h"
#include "base/log.h"

#include <algorithm>

namespace transcribe {

namespace {

// How many copies of a p-token block make a repetition.
struct Window {
    size_t max_period;
    size_t multiple;     // the window is min(max(multiple * p, floor), cap) tokens
    size_t floor;
    size_t cap;
    size_t min_copies;

    size_t copies(size_t p) const {
        const size_t span = std::min(std::max(multiple * p, floor), cap);
        return std::max((span + p - 1) / p, min_copies);
    }
};

constexpr Window stop_window{128, 8, 64, 192, 4};
constexpr Window budget_window{256, 3, 32, 768, 3};

// True when the last r * p tokens are r copies of one p-token block.
bool periodic_tail(const std::vector<int32_t> & t, size_t p, size_t r) {
    const size_t n = t.size();
    if (r * p > n) {
        return false;
    }
    for (size_t k = n; k-- > n - r * p + p;) {
        if (t[k] != t[k - p]) {
            return false;
        }
    }
    return true;
}

// The smallest repeating period, or 0.
size_t repeating_period(const std::vector<int32_t> & t, const Window & window) {
    for (size_t p = 1; p <= window.max_period; ++p) {
        if (periodic_tail(t, p, window.copies(p))) {
            return p;
        }
    }
    return 0;
}

// Keeps the earliest copy of the trailing run of whole copies.
void cut_to_one_copy(std::vector<int32_t> & t, size_t p) {
    size_t m = t.size();
    while (m >= 2 * p && std::equal(t.begin() + (m - p), t.begin() + m, t.begin() + (m - 2 * p))) {
        m -= p;
    }
    t.resize(m);
}

}  // namespace

bool repetition_guard_enabled() {
    static const bool enabled = !env::flag("TRANSCRIBE_NO_REPETITION_GUARD");
    return enabled;
}

bool stop_on_repetition(std::vector<int32_t> & tokens, const char * label, transcribe_log_level level) {
    if (!repetition_guard_enabled()) {
        return false;
    }
    const size_t p = repeating_period(tokens, stop_window);
    if (p == 0) {
        return false;
    }
    cut_to_one_copy(tokens, p);
    log_msg(level,
            "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens kept). "
            "The transcript may be incomplete.",
            label, static_cast<int>(p), static_cast<int>(tokens.size()));
    return true;
}

void trim_repetition_at_budget_stop(std::vector<int32_t> & tokens, const char * label, transcribe_log_level level) {
    if (!repetition_guard_enabled()) {
        return;
    }
    const size_t p = repeating_period(tokens, budget_window);
    if (p == 0) {
        return;
    }
    const size_t before = tokens.size();
    cut_to_one_copy(tokens, p);
    log_msg(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", label,
            static_cast<int>(before - tokens.size()), static_cast<int>(p));
}

}  // namespace transcribe
