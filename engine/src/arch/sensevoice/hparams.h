// SenseVoice hyper-parameters: the stt.sensevoice.* and stt.frontend.* keys
// of a model file, checked once all are read.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>

namespace transcribe::sensevoice {

// Rows of enc.embed.weight, the table the four queries are looked up in.
inline constexpr int32_t k_query_rows = 16;

struct SenseVoiceHParams {
    int32_t n_blocks = 0;  // main blocks, the first (projection) block included
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;  // num_mels x lfr_m
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    // Query ids: rows of the query table.
    int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0;
    int32_t withitn = 0, woitn = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    int32_t vocab_size = 0;  // the tokenizer's piece count, set after the keys
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context; TRANSCRIBE_ERR_GGUF with the reason logged for a missing key or a
// value the encoder does not support.
transcribe_status read_sensevoice_hparams(const gguf_context * ctx, SenseVoiceHParams & hp);

}  // namespace transcribe::sensevoice
