// Speaker-cache compression shared by the streaming diarisers: per-speaker
// scores of the cache frames, boosts of each speaker's best frames, and the
// choice of spkcache_len slots grouped by speaker with silence slots. The
// families differ in how equal scores are ranked and in the silence
// embedding they put into empty slots; both come from the caller.
#pragma once

#include "base/internal.h"

#include <cstdint>
#include <vector>

namespace transcribe::speaker_cache {

struct CompressRule {
    int32_t spkcache_len = 0;
    int32_t sil_frames_per_spk = 0;
    float pred_score_threshold = 0.0f;
    float scores_boost_latest = 0.0f;
    float strong_boost_rate = 0.0f;
    float weak_boost_rate = 0.0f;
    float min_pos_scores_rate = 0.0f;
    int32_t max_index = 0;
};

// The indices of the k best of the values (k already at most their count).
using TopK = std::vector<int64_t> (*)(const std::vector<double> & values, int64_t k);

// Higher first, equal values by the smaller index first, by a partial sort.
std::vector<int64_t> stable_topk_indices(const std::vector<double> & values, int64_t k);

// Adds scale * ln 2 to the k best scores of every speaker column (rows x S, row-major).
void boost_topk_scores(std::vector<float> & scores, int rows, int S, int k, float scale, TopK topk);

// The scores of every cache row for every speaker as the selection ranks them.
std::vector<float> cache_scores(const CompressRule & rule, const std::vector<float> & preds, int rows, int S, TopK topk);

struct Picks {
    std::vector<int32_t> source;   // cache row of each new slot, 0 for an empty one
    std::vector<uint8_t> disabled;  // 1 for an empty slot
};

// spkcache_len slots, in ascending order of speaker * (rows + silence slots) + row.
Picks pick_slots(const CompressRule & rule, const std::vector<float> & scores, int rows, int S, TopK topk);

// The new cache: each slot's embedding (the silence embedding when empty)
// and its probabilities (zeros when empty).
void gather_slots(const Picks & picks, const std::vector<float> & emb, const std::vector<float> & preds, int S, int D,
                  const float * silence, std::vector<float> & new_emb, std::vector<float> & new_preds);

// With tensor dumps on: "compress.%03d.input_preds", ".<index_name>",
// ".is_disabled" and ".spkcache_preds", stage "compress".
void dump_compression(int counter, const std::vector<float> & input_preds, const Picks & picks,
                      const std::vector<float> & new_preds, int rows, int S, const char * index_name);

}  // namespace transcribe::speaker_cache
