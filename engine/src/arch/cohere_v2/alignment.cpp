/*
 * Turns CTC logits and boundary logits into a start and end frame per word. align_row drives the
 * work: it normalises each CTC row to log-probabilities, searches for a label path, collapses that
 * path into spans, joins the spans of each word into a coarse range and passes those ranges as
 * anchors to a second search over the boundary scores. Both searches are dynamic programmes that
 * record steps back and trace them from the end. A search that fails returns false, which
 * align_row turns into an error text.
 */
#include "arch/cohere_v2/alignment.h"

#include <sleef.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace transcribe::cohere_v2 {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// An unreachable placement holds kImpossible, and totals at or below half of it count as
// unreachable too, so ordinary scores added to the marker cannot make it look valid.
constexpr double kImpossible = -1e18, kImpossibleBelow = -5e17;

// Labels a a a b give 2. Each such pair costs one extra frame, since CTC needs a blank to keep
// equal neighbours apart.
int adjacent_repeats(const std::vector<int32_t> & labels) {
    int r = 0;
    for (size_t i = 1; i < labels.size(); ++i) r += labels[i] == labels[i - 1];
    return r;
}

float log_sigmoid(float x) {
    if (std::isnan(x)) return x;
    const float a = std::fabs(x);
    const float e = a > 104.0f ? 0.0f : align_expf(-a);
    // The exponent never rises above zero, so a large |x| cannot overflow: x = -3 gives -3 -
    // log1p(0.0498) = -3.049, and x = 3 gives -0.049.
    return std::min(x, 0.0f) - sleef_log1pf(e);
}

}  // namespace

float align_expf(float x) {
    if (std::isnan(x)) return x;
    if (x < -104.0f) return 0.0f;
    if (x > 100.0f) return std::numeric_limits<float>::infinity();
    return Sleef_expf_u10(x);
}

float align_logf(float x) { return Sleef_logf_u10(x); }

float sleef_log1pf(float x) { return Sleef_log1pf_u10(x); }

SoftmaxStats log_softmax_stats(const float * row, int n) {
    SoftmaxStats out;
    if (n < 1) return out;
    out.max = *std::max_element(row, row + n);
    float sum = 0.0f;
    if (n < 4) {
        for (int i = 0; i < n; ++i) sum += align_expf(row[i] - out.max);
    } else {
        // Element i goes to running sum i % 4, and the four are joined in a fixed order. Float
        // addition depends on grouping, so another order could change the last bit and with it a
        // later tie. For finite rows the maximum itself contributes exactly 1, which keeps the
        // logarithm's argument at 1 or more.
        float p[4];
        for (int i = 0; i < 4; ++i) p[i] = align_expf(row[i] - out.max);
        for (int i = 4; i < n; ++i) p[i % 4] += align_expf(row[i] - out.max);
        sum = (p[0] + p[2]) + (p[1] + p[3]);
    }
    out.log_sum = align_logf(sum);
    return out;
}

// Keeps two rows of scores, swapped after each frame, and a T by S table holding how many states
// back (0, 1 or 2) each state was entered from.
bool forced_align_impl(const float * e, int T, int n_classes, const std::vector<int32_t> & y, int blank,
                       std::vector<int32_t> & path) {
    path.clear();
    const int L = static_cast<int>(y.size());
    if (T <= 0 || L <= 0 || blank < 0 || blank >= n_classes) return false;
    for (const int32_t label : y) {
        if (label == blank || label < 0 || label >= n_classes) return false;
    }
    const int R = adjacent_repeats(y);
    // Labels a a b need L + R = 3 + 1 frames: a, blank, a, b.
    if (T < L + R) return false;
    const int S = 2 * L + 1;
    auto emit = [&](int t, int s) { return e[static_cast<size_t>(t) * n_classes + (s % 2 == 0 ? blank : y[s / 2])]; };
    std::vector<float> prev(static_cast<size_t>(S), kNegInf), cur(static_cast<size_t>(S), kNegInf);
    std::vector<int8_t> back(static_cast<size_t>(T) * S, -1);
    // Only states from start up to, but not including, end are scored at a frame. With T = L + R
    // there is no frame to spare, so the path must open on the first label instead of the blank.
    int start = T > L + R ? 0 : 1, end = 2;
    if (start == 0) prev[0] = emit(0, 0);
    prev[1] = emit(0, 1);
    for (int t = 1; t < T; ++t) {
        // Once the remaining frames are just enough, the lower edge rises to drop states that can
        // no longer reach the end in time. It moves two states where different labels let the path
        // skip the blank, otherwise one.
        if (T - t <= L + R) {
            if (start % 2 == 1 && start / 2 + 1 < L && y[start / 2] != y[start / 2 + 1]) ++start;
            ++start;
        }
        // The upper edge follows the furthest state reachable so far. For labels a b it goes from
        // 2 to 4 at t = 1, which admits the direct step from a to b.
        if (t <= L + R) {
            if (end % 2 == 0 && end < 2 * L && y[end / 2 - 1] != y[end / 2]) ++end;
            ++end;
        }
        if (start > 2 * L || end > 2 * L + 1) return false;
        std::fill(cur.begin(), cur.end(), kNegInf);
        int8_t * bp = back.data() + static_cast<size_t>(t) * S;
        if (start == 0) {
            cur[0] = prev[0] + emit(t, 0);
            bp[0] = 0;
        }
        for (int s = std::max(start, 1); s < end; ++s) {
            const float x0 = prev[static_cast<size_t>(s)], x1 = prev[static_cast<size_t>(s - 1)];
            // Skipping the blank is allowed only between different labels; equal ones would run
            // together and merge into a single span. The test s != 1 keeps the index s - 2 from
            // going below zero.
            const float x2 = s % 2 == 1 && s != 1 && y[s / 2] != y[s / 2 - 1] ? prev[static_cast<size_t>(s - 2)] : kNegInf;
            float taken;
            // A move must strictly beat both alternatives; otherwise the path stays in its state.
            if (x2 > x1 && x2 > x0) {
                taken = x2;
                bp[s] = 2;
            } else if (x1 > x0 && x1 > x2) {
                taken = x1;
                bp[s] = 1;
            } else {
                taken = x0;
                bp[s] = 0;
            }
            cur[static_cast<size_t>(s)] = taken + emit(t, s);
        }
        std::swap(prev, cur);
    }
    // The path may finish on the last label or on the blank after it; equal scores choose the
    // label.
    int s = prev[static_cast<size_t>(2 * L)] > prev[static_cast<size_t>(2 * L - 1)] ? 2 * L : 2 * L - 1;
    path.assign(static_cast<size_t>(T), blank);
    for (int t = T - 1; t >= 0; --t) {
        if (s < 0 || s > 2 * L) {
            path.clear();
            return false;
        }
        path[static_cast<size_t>(t)] = s % 2 == 0 ? blank : y[s / 2];
        s -= back[static_cast<size_t>(t) * S + s];
    }
    return true;
}

std::vector<TokenSpan> merge_tokens(const std::vector<int32_t> & path, int blank) {
    std::vector<TokenSpan> spans;
    for (size_t i = 0; i < path.size();) {
        size_t j = i;
        while (j < path.size() && path[j] == path[i]) ++j;
        // With blank 0, the path 0 5 5 0 5 gives token 5 at [1, 3) and again at [4, 5).
        if (path[i] != blank) spans.push_back({path[i], static_cast<int32_t>(i), static_cast<int32_t>(j)});
        i = j;
    }
    return spans;
}

// Points alternate start, end, start, end in word order, and total[i][k] is the best sum with
// point i at frame lo[i] + k. The running maximum over the previous point's window spares a rescan
// of that window for each frame.
bool place_word_boundaries(const std::vector<double> & start_scores, const std::vector<double> & end_scores, int n,
                           const std::vector<std::pair<int32_t, int32_t>> & anchors, int radius, double penalty,
                           int min_gap, std::vector<std::pair<int32_t, int32_t>> & out) {
    out.clear();
    if (anchors.empty()) return true;
    const size_t points = 2 * anchors.size();
    std::vector<int> lo(points), hi(points);
    std::vector<std::vector<double>> total(points);
    std::vector<std::vector<int>> pred(points);
    for (size_t i = 0; i < points; ++i) {
        // A word's end anchor may fall past the last frame (spans end on a whole CTC frame): held into the frames.
        const int64_t a = std::clamp<int64_t>(i % 2 == 0 ? anchors[i / 2].first : anchors[i / 2].second, 0,
                                              int64_t{n} - 1);
        lo[i] = static_cast<int>(std::max<int64_t>(0, a - radius));
        hi[i] = static_cast<int>(std::min<int64_t>(a + radius, int64_t{n} - 1));
        if (lo[i] > hi[i]) return false;
        const std::vector<double> & scores = i % 2 == 0 ? start_scores : end_scores;
        const size_t count = static_cast<size_t>(hi[i] - lo[i] + 1);
        total[i].assign(count, kImpossible);
        pred[i].assign(count, -1);
        // The best previous total up to each frame, the latest frame on ties.
        std::vector<double> best_prev;
        std::vector<int> best_at;
        if (i > 0) {
            const std::vector<double> & p = total[i - 1];
            best_prev.resize(p.size());
            best_at.resize(p.size());
            for (size_t g = 0; g < p.size(); ++g) {
                const bool take = g == 0 || p[g] >= best_prev[g - 1];
                best_prev[g] = take ? p[g] : best_prev[g - 1];
                best_at[g] = take ? static_cast<int>(g) : best_at[g - 1];
            }
        }
        bool any = false;
        for (int f = lo[i]; f <= hi[i]; ++f) {
            const size_t k = static_cast<size_t>(f - lo[i]);
            const double own = scores[static_cast<size_t>(f)] - penalty * std::abs(static_cast<double>(f) - a);
            if (i == 0) {
                total[i][k] = own;
            } else {
                // An end lies at least min_gap frames after its start, while a start may share the
                // previous word's end frame. With min_gap 3, an end at frame 20 looks up the best
                // start no later than 17.
                const int64_t limit = int64_t{f} - (i % 2 == 1 ? min_gap : 0);
                if (limit < lo[i - 1]) continue;
                const size_t g = static_cast<size_t>(std::min<int64_t>(limit, hi[i - 1]) - lo[i - 1]);
                if (best_prev[g] <= kImpossibleBelow) continue;
                total[i][k] = best_prev[g] + own;
                pred[i][k] = best_at[g];
            }
            if (total[i][k] <= kImpossibleBelow) total[i][k] = kImpossible;
            else any = true;
        }
        if (!any) return false;
    }
    size_t best = 0;
    const std::vector<double> & last = total[points - 1];
    for (size_t k = 1; k < last.size(); ++k) {
        // Among equal totals the earliest final end wins.
        if (last[k] > last[best]) best = k;
    }
    std::vector<int> frames(points);
    int k = static_cast<int>(best);
    for (size_t i = points; i-- > 0;) {
        frames[i] = lo[i] + k;
        if (i > 0) k = pred[i][static_cast<size_t>(k)];
    }
    for (size_t w = 0; w < anchors.size(); ++w) out.emplace_back(frames[2 * w], frames[2 * w + 1]);
    return true;
}

AlignOutput align_row(const std::vector<CtcWord> & words, bool has_foreign_pieces, const float * ctc_logits,
                      int n_logit_rows, int n_classes, int blank_id, const float * boundary_logits, int n_frames,
                      const AlignParams & params) {
    AlignOutput out;
    std::vector<int32_t> labels;
    for (const CtcWord & w : words) labels.insert(labels.end(), w.labels.begin(), w.labels.end());
    const int L = static_cast<int>(labels.size()), R = adjacent_repeats(labels);
    if (n_frames < 0 || params.subsampling_factor < 1) {
        out.error = "invalid alignment parameters";
        return out;
    }
    if (has_foreign_pieces) {
        out.error = "pieces outside the CTC vocabulary";
        return out;
    }
    // Rounds up so that a partial last group keeps its CTC frame: 801 mel frames at factor 8 give
    // 101.
    const int T = (n_frames + params.subsampling_factor - 1) / params.subsampling_factor;
    if (T < std::max(1, L + R)) {
        out.error = std::to_string(T) + " frames are too few for " + std::to_string(L) + " CTC labels with " +
                    std::to_string(R) + " adjacent repeats";
        return out;
    }
    // Having no labels counts as success with no words, and is settled before the logit pointers
    // are checked.
    if (L == 0) return out;
    if (boundary_logits == nullptr || ctc_logits == nullptr || blank_id < 0 || n_logit_rows < T || n_classes < 1 ||
        blank_id >= n_classes) {
        out.error = "invalid alignment inputs";
        return out;
    }
    std::vector<float> emissions(static_cast<size_t>(T) * n_classes);
    for (int t = 0; t < T; ++t) {
        const float * row = ctc_logits + static_cast<size_t>(t) * n_classes;
        const SoftmaxStats st = log_softmax_stats(row, n_classes);
        for (int c = 0; c < n_classes; ++c) emissions[static_cast<size_t>(t) * n_classes + c] = (row[c] - st.max) - st.log_sum;
    }
    if (!forced_align_impl(emissions.data(), T, n_classes, labels, blank_id, out.path)) {
        out.error = "forced alignment failed";
        return out;
    }
    for (int t = 0; t < T; ++t)
        out.frame_scores.push_back(emissions[static_cast<size_t>(t) * n_classes + out.path[static_cast<size_t>(t)]]);
    out.spans = merge_tokens(out.path, blank_id);
    size_t index = 0;
    for (const CtcWord & w : words) {
        // Words without labels own no spans. The last loop skips them as well, which keeps k in
        // step with placed.
        if (w.labels.empty()) continue;
        const size_t end = index + w.labels.size();
        if (out.spans.size() < end) {
            out.error = "forced alignment gave fewer spans than labels";
            return out;
        }
        // Ends stay exclusive: CTC frames [3, 5) at factor 8 become mel frames [24, 40).
        out.word_spans.emplace_back(out.spans[index].start * params.subsampling_factor,
                                    out.spans[end - 1].end * params.subsampling_factor);
        index = end;
    }
    // The extra position lets an exclusive end sit at n_frames itself, and it borrows the last
    // frame's scores. T is at least 1 here, hence n_frames is too, and n - 2 is a valid index.
    const size_t n = static_cast<size_t>(n_frames) + 1;
    std::vector<double> start(n), stop(n);
    for (size_t j = 0; j + 1 < n; ++j) {
        start[j] = log_sigmoid(boundary_logits[2 * j]);
        stop[j] = log_sigmoid(boundary_logits[2 * j + 1]);
    }
    start[n - 1] = start[n - 2];
    stop[n - 1] = stop[n - 2];
    std::vector<std::pair<int32_t, int32_t>> placed;
    if (!place_word_boundaries(start, stop, static_cast<int>(n), out.word_spans, params.window_frames, params.penalty,
                               params.min_duration_frames, placed)) {
        out.error = "infeasible word boundary placement";
        return out;
    }
    size_t k = 0;
    for (const CtcWord & w : words) {
        if (w.labels.empty()) continue;
        out.words.push_back({w.text, placed[k].first, placed[k].second});
        ++k;
    }
    return out;
}

}  // namespace transcribe::cohere_v2
