// Parakeet hyper-parameters: every stt.parakeet.* and stt.frontend.* key of a
// model file, read in file order and checked as a whole. The Sortformer
// family reads its encoder through the same record.
#pragma once

#include "base/internal.h"
#include "base/metadata.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::parakeet {

enum HeadKind : int32_t { HEAD_TDT = 0, HEAD_RNNT = 1, HEAD_CTC = 2 };
enum AttentionStyle : int32_t { ATT_REGULAR = 0, ATT_CHUNKED_LIMITED = 1, ATT_CHUNKED_LIMITED_RC = 2 };
enum ConvNorm : int32_t { CONV_BATCH_NORM = 0, CONV_LAYER_NORM = 1 };

// The window a regular checkpoint without declared contexts runs with, and
// the offline copy of a buffered-streaming checkpoint.
inline constexpr int32_t kFallbackContext = 256;

struct ParakeetHParams {
    int32_t head_kind = HEAD_TDT;

    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;  // -1: unlimited
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = ATT_REGULAR;
    int32_t conv_context_left = -1;  // either negative: symmetric padding
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = CONV_BATCH_NORM;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;

    // Transducer heads.
    int32_t pred_hidden = 0;
    int32_t pred_layers = 0;
    int32_t pred_vocab = 0;  // token classes, blank included
    int32_t joint_hidden = 0;
    int32_t joint_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> tdt_durations;
    int32_t max_symbols = 10;
    bool global_symbol_budget = false;

    bool length_masking = false;
    bool length_masking_transformers = false;

    // Voice-activity head and the long-form segmenter.
    bool has_vad = false;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float vad_speech_threshold = 0.0f;
    float vad_min_speech_seconds = 0.0f;
    float vad_min_gap_seconds = 0.0f;
    float max_segment_seconds = 0.0f;
    float min_segment_seconds = 0.0f;
    float min_pause_seconds = 0.0f;
    float scan_block_seconds = 0.0f;

    // type, num_mels, sample_rate, n_fft, win_length, hop_length, window,
    // normalize, dither, pre_emphasis, f_min, f_max.
    FrontendParams frontend;

    int32_t ctc_classes = 0;  // rows of head.ctc.weight, set when the weights are bound

    bool prompts = false;
    int32_t n_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;

    bool spk_kernels = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF for the first missing, mistyped or invalid key
// (logged), else TRANSCRIBE_OK.
transcribe_status read_parakeet_hparams(const gguf_context * ctx, ParakeetHParams & hp);

// The mel bins left after the subsampling front: three halvings of the
// front's padding (style 1 pads causally).
int64_t subsampled_width(const ParakeetHParams & hp);

}  // namespace transcribe::parakeet
