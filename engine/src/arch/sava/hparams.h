// SAVA's hyper-parameters: the front end, the trunk of state-space and
// sliding-window attention layers, the two heads, and what is derived.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <vector>

namespace transcribe::sava {

struct AttnHParams {
    int32_t num_heads = 0;
    int32_t num_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t sliding_window = 0;  // keys a query sees, itself included
    float rope_theta = 0.0f;
    bool xsa = false;  // the output loses its component along the token's own value
    float xsa_alpha = 0.0f;
};

struct HParams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t num_mels = 0;
    int32_t frame_samples = 0;
    int32_t context_samples = 0;
    float mel_floor = 0.0f;
    float log_energy_floor = 0.0f;
    int32_t hidden_size = 0;
    int32_t ffn_size = 0;
    float rms_eps = 0.0f;
    int32_t mixer_context_frames = 0;
    std::vector<bool> layer_is_mamba;
    int32_t mamba_expand = 0;
    int32_t mamba_head_dim = 0;
    int32_t mamba_state_size = 0;
    int32_t mamba_groups = 0;
    int32_t mamba_conv_kernel = 0;
    AttnHParams attn;
    int32_t vad_hidden = 0;
    int32_t vad_ffn = 0;
    AttnHParams vad_attn;
    int32_t turn_hidden = 0;
    int32_t turn_ffn = 0;
    AttnHParams turn_attn;
    int32_t n_horizons = 0;
    int32_t vad_embed_size = 0;
    int32_t lookahead_frames = 0;
    float no_speech_logit = 0.0f;
    double threshold = 0.0;
    // Derived once the checks pass.
    int32_t frames_per_step = 0;  // STFT frames per model frame
    int32_t n_bins = 0;
    int32_t mel_width = 0;
    int32_t feature_width = 0;  // the mel vectors of a frame and one log energy
    int32_t mamba_inner = 0;
    int32_t mamba_heads = 0;
    int32_t conv_width = 0;
};

transcribe_status read_hparams(const gguf_context * ctx, HParams & hp);
bool attn_ok(const AttnHParams & a);

}  // namespace transcribe::sava
