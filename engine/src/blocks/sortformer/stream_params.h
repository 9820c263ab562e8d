// Streaming parameters of the Sortformer diariser: the model file's stream
// values, the named latency presets, the environment's overrides and the
// "SFDR" diarize extension that picks a preset.
#pragma once

#include "base/internal.h"
#include "blocks/sortformer/hparams.h"
#include "blocks/speaker_cache.h"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::sortformer {

inline constexpr uint32_t k_ext_kind = TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R');

struct SortformerStreamParams {
    int32_t chunk_len = 188;
    int32_t chunk_left_context = 1;
    int32_t chunk_right_context = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t spkcache_update_period = 188;
    int32_t spkcache_sil_frames_per_spk = 3;
    float sil_threshold = 0.2f;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t max_index = 99999;
    int32_t first_chunk_frames = 0;  // above 0: fixed mel-chunk mode
    int32_t pre_encode_cache_frames = 0;
    int32_t drop_pre_encoded = 0;

    speaker_cache::CompressRule compress_rule() const;
};

// The file's values (188 for a chunk, cache or period below 1), the preset
// (1..3), TRANSCRIBE_SORTFORMER_STREAM_PRESET, then the six numeric
// variables; read on every call.
SortformerStreamParams resolve_stream_params(const SortformerHParams & hp, int32_t preset);

// Whether the chunk loop and the cache update can run with the parameters:
// a chunk, cache length and update period of at least 1, no negative
// context, FIFO or mel-chunk field.
bool stream_params_usable(const SortformerStreamParams & p);

// The preset of an attached extension; 0 without one or for one that fails its check.
int32_t extension_preset(const transcribe_diarize_params * params);
// The run-validation hook: TRANSCRIBE_ERR_STRUCT_SIZE or TRANSCRIBE_ERR_INVALID_ARGUMENT for a bad extension,
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a preset above 3.
transcribe_status run_validate(const transcribe_diarize_params * params);

}  // namespace transcribe::sortformer
