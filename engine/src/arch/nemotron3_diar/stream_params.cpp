/*
 * Builds a stream's parameters in layers, each overwriting the one before: the model file's
 * values, the preset chosen by number, and the preset named in the environment. Presets replace
 * only the geometry, so the scoring values stay the file's. The extension that carries the number
 * is read and validated with the same kind and minimum size.
 */
#include "arch/nemotron3_diar/stream_params.h"

#include "base/diarize.h"
#include "base/env.h"

#include <cstddef>
#include <cstring>

namespace transcribe::nemotron3_diar {
namespace {

struct Preset {
    const char * name;
    int32_t spkcache_len, fifo_len, chunk_len, chunk_right_context, spkcache_update_period;
};

// In enumeration order from 1; "small" is reachable by name only.
constexpr Preset k_presets[] = {
    {"very_high_latency", 264, 40, 340, 40, 300}, {"low_latency", 264, 264, 9, 4, 222},
    {"very_low_latency", 264, 264, 6, 2, 222},    {"ultra_low_latency", 264, 264, 3, 1, 222},
    {"small", 24, 10, 20, 2, 20},
};
// Also the limit handed to run_validate's check; a new numbered preset goes before "small" and
// raises this.
constexpr int k_named_presets = 4;

static_assert(offsetof(transcribe_nemotron3_diar_diarize_ext, preset) == 16);
// Ends with the preset field, so anything after it in the struct does not raise the minimum.
constexpr uint64_t k_ext_min_size =
    offsetof(transcribe_nemotron3_diar_diarize_ext, preset) + sizeof(transcribe_nemotron3_diar_diarize_ext::preset);

}  // namespace

void apply_named_preset(StreamParams & params, const char * name) {
    // Covers an environment variable that is not set.
    if (name == nullptr) return;
    for (const Preset & p : k_presets) {
        if (std::strcmp(name, p.name) != 0) continue;
        params.spkcache_len = p.spkcache_len;
        params.fifo_len = p.fifo_len;
        params.chunk_len = p.chunk_len;
        params.chunk_right_context = p.chunk_right_context;
        params.spkcache_update_period = p.spkcache_update_period;
        return;
    }
}

StreamParams resolve_stream_params(const Nemotron3DiarHParams & hp, int preset) {
    StreamParams p;
    p.chunk_len = hp.chunk_len;
    p.chunk_left_context = 0;
    p.chunk_right_context = hp.chunk_right_context;
    p.fifo_len = hp.fifo_len;
    p.spkcache_len = hp.spkcache_len;
    p.spkcache_update_period = hp.spkcache_update_period;
    p.spkcache_sil_frames_per_spk = hp.spkcache_sil_frames_per_spk;
    p.pred_score_threshold = hp.pred_score_threshold;
    p.scores_boost_latest = hp.scores_boost_latest;
    p.strong_boost_rate = hp.strong_boost_rate;
    p.weak_boost_rate = hp.weak_boost_rate;
    p.min_pos_scores_rate = hp.min_pos_scores_rate;
    p.max_index = hp.max_index;
    // Numbers are one-based: 2 reads k_presets[1], "low_latency", while 0 and 5 change nothing.
    if (preset >= 1 && preset <= k_named_presets) apply_named_preset(p, k_presets[preset - 1].name);
    // Last, so the environment wins over the caller's choice.
    apply_named_preset(p, env::str("TRANSCRIBE_NEMOTRON3_DIAR_PRESET"));
    return p;
}

int32_t extension_preset(const transcribe_diarize_params * params) {
    return diarize_ext_preset(params, k_ext_kind, k_ext_min_size);
}

transcribe_status run_validate(const transcribe_diarize_params * params) {
    return validate_diarize_ext_preset(params, k_ext_kind, k_ext_min_size, k_named_presets);
}

}  // namespace transcribe::nemotron3_diar
