// Stream parameters of the Nemotron-3 diariser: the model file's values, the
// named latency presets and the diarize extension that picks one.
#pragma once

#include "arch/nemotron3_diar/hparams.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::nemotron3_diar {

inline constexpr uint32_t k_ext_kind = TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D');

struct StreamParams {
    int32_t chunk_len = 340;
    int32_t chunk_left_context = 0;
    int32_t chunk_right_context = 40;
    int32_t fifo_len = 40;
    int32_t spkcache_len = 264;
    int32_t spkcache_update_period = 300;
    int32_t spkcache_sil_frames_per_spk = 1;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t max_index = 99999;
};

// Sets the five geometry fields of the named preset; an unknown name changes nothing.
void apply_named_preset(StreamParams & params, const char * name);
// The file's values, then the preset, then TRANSCRIBE_NEMOTRON3_DIAR_PRESET.
StreamParams resolve_stream_params(const Nemotron3DiarHParams & hp, int preset);
// The preset of an attached extension; 0 without one or for one that fails its check.
int32_t extension_preset(const transcribe_diarize_params * params);
// The run-validation hook: TRANSCRIBE_ERR_STRUCT_SIZE or TRANSCRIBE_ERR_INVALID_ARGUMENT for a bad extension,
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a bad preset.
transcribe_status run_validate(const transcribe_diarize_params * params);

}  // namespace transcribe::nemotron3_diar
