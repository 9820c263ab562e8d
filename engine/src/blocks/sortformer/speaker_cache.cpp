/*
 * Carries frames from a finished chunk into the FIFO, from the FIFO's front into the speaker
 * cache, and squeezes the cache when it exceeds its limit. Each store is a flat row vector with a
 * separate frame counter, and later offsets are computed from those counters, so rows and counters
 * must change together. Scoring and picking are left to the shared speaker_cache functions; this
 * code supplies the state and the tie-breaking selection.
 */
#include "blocks/sortformer/speaker_cache.h"

#include "base/dump.h"
#include "base/env.h"
#include "blocks/speaker_cache.h"

#include <algorithm>

namespace transcribe::sortformer {
namespace {

// src must not point into dst, since inserting a vector's own range is undefined. A count of 0 is
// normal when a chunk is all context.
void append_rows(std::vector<float> & dst, const float * src, int64_t first, int64_t count, int width) {
    if (count <= 0) return;
    const auto w = static_cast<size_t>(width);
    dst.insert(dst.end(), src + static_cast<size_t>(first) * w, src + static_cast<size_t>(first + count) * w);
}

void drop_front_rows(std::vector<float> & rows, int64_t count, int width) {
    rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(count * width));
}

// The popped frames whose probabilities sum below the threshold join the running mean.
void update_silence(SortformerStreamState & st, const SortformerStreamParams & p, int S, int E, int pop) {
    std::vector<double> sum(static_cast<size_t>(E), 0.0);
    int64_t m = 0;
    for (int f = 0; f < pop; ++f) {
        float total = 0.0f;
        for (int s = 0; s < S; ++s) total += st.fifo_preds[static_cast<size_t>(f) * S + s];
        // Written as a negation so that a NaN sum counts as not silent and stays out of the mean.
        if (!(total < p.sil_threshold)) continue;
        ++m;
        for (int j = 0; j < E; ++j) sum[static_cast<size_t>(j)] += st.fifo[static_cast<size_t>(f) * E + j];
    }
    if (m == 0) return;
    const int64_t n = st.silence_frames;
    st.silence_mean.resize(static_cast<size_t>(E), 0.0f);
    // Weighted by frame counts: a mean of 2 over 3 frames joined by one frame of 6 becomes (6 + 2
    // * 3) / 4 = 3.
    for (int j = 0; j < E; ++j) {
        const double old = st.silence_mean[static_cast<size_t>(j)];
        st.silence_mean[static_cast<size_t>(j)] =
            static_cast<float>((sum[static_cast<size_t>(j)] + old * static_cast<double>(n)) /
                               static_cast<double>(std::max<int64_t>(n + m, 1)));
    }
    st.silence_frames = n + m;
}

}  // namespace

void streaming_update_sync(SortformerStreamState & st, const SortformerStreamParams & p, int S, int E,
                           const std::vector<float> & chunk_emb, int n_sub, const std::vector<float> & probs, int N,
                           int L, int R) {
    // The counts are saved before anything moves, because the rows of probs follow the old layout:
    // cache, FIFO, chunk. With C = 100, Q = 20, n_sub = 8 and L = R = 1, the FIFO takes rows 100
    // to 119 and the 6 new frames rows 121 to 126.
    const int C = st.spkcache_frames, Q = st.fifo_frames;
    const int u = std::max(n_sub - L - R, 0);
    if (N < C + Q + n_sub) return;  // the probabilities do not cover this state
    // Rebuilt on each chunk, so frames still waiting in the FIFO take their newest probabilities.
    st.fifo_preds.clear();
    append_rows(st.fifo_preds, probs.data(), C, Q, S);
    append_rows(st.fifo, chunk_emb.data(), L, u, E);
    append_rows(st.fifo_preds, probs.data(), int64_t{C} + Q + L, u, S);
    st.fifo_frames = Q + u;

    if (st.fifo_frames > p.fifo_len) {
        // At least the excess, at least one update period, at most everything. With fifo_len 40, a
        // period of 30 and 46 frames held, 30 are popped and 16 stay.
        const int pop = std::min(std::max(p.spkcache_update_period, st.fifo_frames - p.fifo_len), st.fifo_frames);
        // Silence, cache and popped_preds all read the FIFO's front, so they come before the rows
        // are dropped.
        update_silence(st, p, S, E, pop);
        append_rows(st.spkcache, st.fifo.data(), 0, pop, E);
        std::vector<float> popped_preds(st.fifo_preds.begin(), st.fifo_preds.begin() + static_cast<ptrdiff_t>(pop) * S);
        drop_front_rows(st.fifo, pop, E);
        drop_front_rows(st.fifo_preds, pop, S);
        st.fifo_frames -= pop;
        st.spkcache_frames += pop;
        if (st.spkcache_preds_valid) {
            st.spkcache_preds.insert(st.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
        }
        if (st.spkcache_frames > p.spkcache_len) {
            if (!st.spkcache_preds_valid) {
                // The cache frames present before this chunk take their values in it.
                st.spkcache_preds.clear();
                append_rows(st.spkcache_preds, probs.data(), 0, C, S);
                st.spkcache_preds.insert(st.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
                st.spkcache_preds_valid = true;
            }
            compress_spkcache(st, p, S, E);
        }
    }
    append_rows(st.out_probs, probs.data(), int64_t{C} + Q + L, u, S);
    st.out_frames += u;
}

void compress_spkcache(SortformerStreamState & st, const SortformerStreamParams & p, int S, int E) {
    const int T = st.spkcache_frames;
    const speaker_cache::CompressRule rule = p.compress_rule();
    const std::vector<float> scores =
        speaker_cache::cache_scores(rule, st.spkcache_preds, T, S, speaker_cache::stable_topk_indices);
    const speaker_cache::Picks picks =
        speaker_cache::pick_slots(rule, scores, T, S, speaker_cache::stable_topk_indices);
    st.silence_mean.resize(static_cast<size_t>(E), 0.0f);
    std::vector<float> emb, preds;
    speaker_cache::gather_slots(picks, st.spkcache, st.spkcache_preds, S, E, st.silence_mean.data(), emb, preds);
    // Dumped before the moves below, while the state still holds the uncompressed probabilities
    // that T describes.
    if (debug::enabled() && env::str("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP") != nullptr)
        speaker_cache::dump_compression(st.compress_count, st.spkcache_preds, picks, preds, T, S, "frame_idx");
    ++st.compress_count;
    st.spkcache = std::move(emb);
    st.spkcache_preds = std::move(preds);
    st.spkcache_frames = p.spkcache_len;
}

// Uses the same stable selection as compress_spkcache, so ties are settled alike.
void boost_topk_scores(std::vector<float> & scores, int T, int S, int n, float scale) {
    speaker_cache::boost_topk_scores(scores, T, S, n, scale, speaker_cache::stable_topk_indices);
}

}  // namespace transcribe::sortformer
