/*
 * Shrinks a diariser's cache to a fixed number of slots. cache_scores rates every frame for each
 * speaker from the predicted probabilities, pick_slots turns the scores into an ordered list of
 * rows and empty slots, and gather_slots copies embeddings and probabilities by that list. The
 * functions share no state, so the caller hands each result to the next. A score of minus infinity
 * marks a frame that must not be chosen, and later additions leave it that way.
 */
#include "blocks/speaker_cache.h"

#include "base/dump.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <numeric>

namespace transcribe::speaker_cache {
namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

std::vector<int64_t> stable_topk_indices(const std::vector<double> & values, int64_t k) {
    std::vector<int64_t> order(values.size());
    std::iota(order.begin(), order.end(), int64_t{0});
    k = std::clamp<int64_t>(k, 0, static_cast<int64_t>(values.size()));
    std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int64_t a, int64_t b) {
        const double va = values[static_cast<size_t>(a)], vb = values[static_cast<size_t>(b)];
        // The index tie-break gives one fixed result although partial_sort is not stable: values
        // 3, 5, 5 with k = 2 give indices 1, 2.
        return va > vb || (va == vb && a < b);
    });
    order.resize(static_cast<size_t>(k));
    return order;
}

void boost_topk_scores(std::vector<float> & scores, int rows, int S, int k, float scale, TopK topk) {
    if (k <= 0 || rows <= 0) return;
    const float delta = scale * kLn2;
    const int kk = std::min(rows, k);
    std::vector<double> column(static_cast<size_t>(rows));
    for (int j = 0; j < S; ++j) {
        for (int i = 0; i < rows; ++i) column[static_cast<size_t>(i)] = scores[static_cast<size_t>(i) * S + j];
        // Ranking reads the copied column, so adding delta in place cannot disturb it.
        for (int64_t i : topk(column, kk)) scores[static_cast<size_t>(i) * S + j] += delta;
    }
}

std::vector<float> cache_scores(const CompressRule & rule, const std::vector<float> & preds, int rows, int S,
                                TopK topk) {
    const int K = rule.spkcache_len;
    // Whole-number division: 20 slots, 4 speakers and 1 silence frame each give 20 / 4 - 1 = 4,
    // and a rate of 0.5 then makes min_pos 2.
    const float per = static_cast<float>(K / std::max(S, 1) - rule.sil_frames_per_spk);
    const int min_pos = static_cast<int>(std::floor(rule.min_pos_scores_rate * per));
    const float thr = rule.pred_score_threshold;
    std::vector<float> scores(static_cast<size_t>(rows) * S);
    for (int i = 0; i < rows; ++i) {
        const float * row = &preds[static_cast<size_t>(i) * S];
        float absent = 0.0f;
        for (int k = 0; k < S; ++k) absent += std::log(std::max(1.0f - row[k], thr));
        for (int j = 0; j < S; ++j) {
            float & s = scores[static_cast<size_t>(i) * S + j];
            // Replaces speaker j's absent term by its present term, giving the log-probability
            // that j speaks alone, plus ln 2. The score is thus positive when that probability
            // exceeds one half: 0.9 against 0.2 gives ln(2 * 0.9 * 0.8) = 0.36, while 0.9 against
            // 0.6 gives ln(2 * 0.9 * 0.4) = -0.33.
            s = absent + (std::log(std::max(row[j], thr)) - std::log(std::max(1.0f - row[j], thr))) + kLn2;
            if (!(row[j] > 0.5f)) s = -kInf;
        }
    }
    for (int j = 0; j < S; ++j) {
        int positive = 0;
        for (int i = 0; i < rows; ++i) positive += scores[static_cast<size_t>(i) * S + j] > 0.0f;
        // A speaker with too few positive frames keeps the overlapped ones as well; the others
        // lose every frame that is not positive.
        if (positive < min_pos) continue;
        for (int i = 0; i < rows; ++i) {
            float & s = scores[static_cast<size_t>(i) * S + j];
            if (preds[static_cast<size_t>(i) * S + j] > 0.5f && !(s > 0.0f)) s = -kInf;
        }
    }
    if (rule.scores_boost_latest > 0.0f) {
        // Row-major order puts rows K and later at the end of the array, so one loop favours them
        // for all speakers.
        for (size_t v = static_cast<size_t>(std::max(K, 0)) * S; v < scores.size(); ++v) scores[v] += rule.scores_boost_latest;
    }
    // The second boost ranks scores that already hold the first, so a frame picked by both gains 3
    // ln 2.
    boost_topk_scores(scores, rows, S, static_cast<int>(std::floor(rule.strong_boost_rate * per)), 2.0f, topk);
    boost_topk_scores(scores, rows, S, static_cast<int>(std::floor(rule.weak_boost_rate * per)), 1.0f, topk);
    return scores;
}

Picks pick_slots(const CompressRule & rule, const std::vector<float> & scores, int rows, int S, TopK topk) {
    const int K = rule.spkcache_len;
    const int64_t N = int64_t{rows} + std::max(rule.sil_frames_per_spk, 0);
    // Laid out speaker by speaker. With 5 rows and 1 silence row N is 6, so speaker 1's row 2 has
    // index 8; its silence row, index 11, scores infinity and outranks any frame.
    std::vector<double> flat(static_cast<size_t>(N * S));
    for (int j = 0; j < S; ++j) {
        for (int64_t i = 0; i < N; ++i)
            flat[static_cast<size_t>(j * N + i)] = i < rows ? scores[static_cast<size_t>(i) * S + j] : kInf;
    }
    const int64_t k = std::min<int64_t>(N * S, K);
    const std::vector<int64_t> top = topk(flat, k);
    // max_index must exceed every real index, so that unfilled slots sort to the end and are
    // recognised below.
    std::vector<int64_t> slots(static_cast<size_t>(K), rule.max_index);
    for (int64_t m = 0; m < k; ++m) {
        const int64_t v = top[static_cast<size_t>(m)];
        slots[static_cast<size_t>(m)] = flat[static_cast<size_t>(v)] == -kInf ? int64_t{rule.max_index} : v;
    }
    // Leaves rank order for speaker order, with rows ascending within a speaker.
    std::sort(slots.begin(), slots.end());
    Picks picks{std::vector<int32_t>(static_cast<size_t>(K)), std::vector<uint8_t>(static_cast<size_t>(K))};
    for (int m = 0; m < K; ++m) {
        const int64_t v = slots[static_cast<size_t>(m)];
        const int64_t row = v % N;
        const bool off = row >= rows || v == rule.max_index;
        picks.disabled[static_cast<size_t>(m)] = off;
        picks.source[static_cast<size_t>(m)] = off ? 0 : static_cast<int32_t>(row);
    }
    return picks;
}

void gather_slots(const Picks & picks, const std::vector<float> & emb, const std::vector<float> & preds, int S, int D,
                  const float * silence, std::vector<float> & new_emb, std::vector<float> & new_preds) {
    const size_t K = picks.source.size();
    // The outputs must not be the input vectors, since assign would wipe the data copied below.
    new_emb.assign(K * static_cast<size_t>(D), 0.0f);
    new_preds.assign(K * static_cast<size_t>(S), 0.0f);
    for (size_t m = 0; m < K; ++m) {
        float * e = &new_emb[m * static_cast<size_t>(D)];
        if (picks.disabled[m]) {
            // The slot's probabilities stay at the zeros assigned above.
            std::copy_n(silence, D, e);
            continue;
        }
        const auto row = static_cast<size_t>(picks.source[m]);
        std::copy_n(&emb[row * static_cast<size_t>(D)], D, e);
        std::copy_n(&preds[row * static_cast<size_t>(S)], S, &new_preds[m * static_cast<size_t>(S)]);
    }
}

void dump_compression(int counter, const std::vector<float> & input_preds, const Picks & picks,
                      const std::vector<float> & new_preds, int rows, int S, const char * index_name) {
    const auto K = static_cast<int64_t>(picks.source.size());
    char name[64];
    auto dump = [&](const char * what, const float * values, std::initializer_list<int64_t> shape) {
        std::snprintf(name, sizeof name, "compress.%03d.%s", counter, what);
        int64_t count = 1;
        for (int64_t d : shape) count *= d;
        debug::dump_host_f32(name, values, count, shape.begin(), static_cast<int>(shape.size()), "compress");
    };
    // The dump takes floats, which hold row numbers exactly up to 16777216.
    const std::vector<float> source(picks.source.begin(), picks.source.end());
    const std::vector<float> off(picks.disabled.begin(), picks.disabled.end());
    dump("input_preds", input_preds.data(), {rows, S});
    dump(index_name, source.data(), {K});
    dump("is_disabled", off.data(), {K});
    dump("spkcache_preds", new_preds.data(), {K, S});
}

}  // namespace transcribe::speaker_cache
