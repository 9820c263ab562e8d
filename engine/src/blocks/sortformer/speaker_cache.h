// The memory of a Sortformer stream: a FIFO of the latest subsampled frames
// and a speaker cache of older frames chosen so every speaker stays
// represented, both as encoder embeddings with their probabilities, and the
// per-chunk update that moves frames on, keeps a running silence embedding
// and compresses an overgrown cache.
#pragma once

#include "base/internal.h"
#include "blocks/sortformer/stream_params.h"

#include <cstdint>
#include <vector>

namespace transcribe::sortformer {

// Frame-major rows, time order (a compressed cache is grouped by speaker).
struct SortformerStreamState {
    std::vector<float> spkcache;        // frames x E
    std::vector<float> spkcache_preds;  // frames x S, once spkcache_preds_valid
    int32_t spkcache_frames = 0;
    bool spkcache_preds_valid = false;  // false until the cache first overflows
    std::vector<float> fifo;
    std::vector<float> fifo_preds;
    int32_t fifo_frames = 0;
    std::vector<float> silence_mean;  // E values
    int64_t silence_frames = 0;
    std::vector<float> out_probs;  // finished frames not yet handed out, frames x S
    int32_t out_frames = 0;        // finished since the stream began
    int32_t compress_count = 0;
};

// One finished chunk: n_sub embeddings (left context L, new frames, right
// context R) and the N = cache + FIFO + n_sub probability rows computed
// with the state as it was when the chunk's input was built.
void streaming_update_sync(SortformerStreamState & st, const SortformerStreamParams & p, int S, int E,
                           const std::vector<float> & chunk_emb, int n_sub, const std::vector<float> & probs, int N,
                           int L, int R);

// Back to spkcache_len frames (the cache must hold more).
void compress_spkcache(SortformerStreamState & st, const SortformerStreamParams & p, int S, int E);

// Adds scale * ln 2 to the n best scores of every speaker column, equal
// scores by the earlier frame first.
void boost_topk_scores(std::vector<float> & scores, int T, int S, int n, float scale);

}  // namespace transcribe::sortformer
