/*
 * Works out the numbers the streaming diariser runs with by writing layer over layer: the struct's
 * defaults, the model file's values, a preset picked by number, a preset named in the environment,
 * then single environment variables. Nothing is range-checked after an override, so
 * stream_params_usable has to judge the finished set before it is run. The two extension functions
 * hand this family's kind, size and preset limit to the shared diarize helpers.
 */
#include "blocks/sortformer/stream_params.h"

#include "base/diarize.h"
#include "base/env.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace transcribe::sortformer {
namespace {

struct Preset {
    const char * name;
    int32_t chunk_len, chunk_right_context, fifo_len, spkcache_len, spkcache_update_period;
};

// In enumeration order from 1; "small" is reachable by name only.
constexpr Preset k_presets[] = {
    {"very_high_latency", 340, 40, 40, 188, 300},
    {"high_latency", 124, 1, 124, 188, 124},
    {"low_latency", 6, 7, 188, 188, 144},
    {"small", 20, 1, 10, 24, 20},
};
// Also the limit run_validate enforces. Preset n is row n - 1 of k_presets, so a row reachable by
// name alone must come after the third.
constexpr int32_t k_enumerated_presets = 3;

// A field inserted ahead of preset stops the build here instead of moving what callers have
// already laid out.
static_assert(offsetof(transcribe_sortformer_diarize_ext, preset) == 16);
constexpr uint64_t k_ext_min_size = sizeof(transcribe_sortformer_diarize_ext);

// The match is exact and case-sensitive. A null or unknown name changes nothing, and the left
// context is kept in either case.
void apply_named_preset(SortformerStreamParams & p, const char * name) {
    if (name == nullptr) return;
    for (const Preset & preset : k_presets) {
        if (std::strcmp(name, preset.name) != 0) continue;
        p.chunk_len = preset.chunk_len;
        p.chunk_right_context = preset.chunk_right_context;
        p.fifo_len = preset.fifo_len;
        p.spkcache_len = preset.spkcache_len;
        p.spkcache_update_period = preset.spkcache_update_period;
        return;
    }
}

// A base-10 integer with optional blanks and sign, taken when at least one digit was read.
void override_from_env(const char * variable, int32_t & field) {
    const char * value = env::str(variable);
    if (value == nullptr) return;
    char * end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    // "abc" or an empty value keeps the field, while "12abc" sets 12.
    if (end == value) return;
    // Where long has 64 bits, 3000000000 becomes 2147483647 instead of wrapping to a negative
    // number.
    field = static_cast<int32_t>(std::clamp<long>(parsed, INT32_MIN, INT32_MAX));
}

int32_t or_default(int32_t value) { return value < 1 ? 188 : value; }

}  // namespace

speaker_cache::CompressRule SortformerStreamParams::compress_rule() const {
    // Filled by position, so the order must follow the members of CompressRule.
    return {spkcache_len,      spkcache_sil_frames_per_spk, pred_score_threshold, scores_boost_latest,
            strong_boost_rate, weak_boost_rate,             min_pos_scores_rate,  max_index};
}

SortformerStreamParams resolve_stream_params(const SortformerHParams & hp, int32_t preset) {
    SortformerStreamParams p;
    p.chunk_len = or_default(hp.chunk_len);
    // Taken as it stands, because 0 is a valid FIFO length.
    p.fifo_len = hp.fifo_len;
    p.spkcache_len = or_default(hp.spkcache_len);
    p.spkcache_update_period = or_default(hp.spkcache_update_period);
    if (preset >= 1 && preset <= k_enumerated_presets) apply_named_preset(p, k_presets[preset - 1].name);
    // After the run's preset, so the environment wins.
    apply_named_preset(p, env::str("TRANSCRIBE_SORTFORMER_STREAM_PRESET"));
    // Applied after both presets, so "low_latency" with a chunk length of 10 keeps its FIFO of
    // 188.
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", p.chunk_len);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", p.fifo_len);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", p.spkcache_len);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", p.spkcache_update_period);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_RC", p.chunk_right_context);
    override_from_env("TRANSCRIBE_SORTFORMER_STREAM_LC", p.chunk_left_context);
    return p;
}

bool stream_params_usable(const SortformerStreamParams & p) {
    return p.chunk_len >= 1 && p.chunk_left_context >= 0 && p.chunk_right_context >= 0 && p.fifo_len >= 0 &&
           p.spkcache_len >= 1 && p.spkcache_update_period >= 1 && p.first_chunk_frames >= 0 &&
           p.pre_encode_cache_frames >= 0 && p.drop_pre_encoded >= 0 && p.spkcache_sil_frames_per_spk >= 0;
}

int32_t extension_preset(const transcribe_diarize_params * params) {
    return diarize_ext_preset(params, k_ext_kind, k_ext_min_size);
}

transcribe_status run_validate(const transcribe_diarize_params * params) {
    return validate_diarize_ext_preset(params, k_ext_kind, k_ext_min_size, k_enumerated_presets);
}

}  // namespace transcribe::sortformer
