// What both Granite speech models do the same way around their own
// encoders: the mel frames stacked in pairs, the Q-Former's unmasked
// attention, and the encoder's batch norms folded once the weights are in.
#pragma once

#include "base/internal.h"
#include "blocks/granite_block.h"
#include "blocks/mel_frontend.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::granite {

// The encoder layers both models share ahead of their own heads.
struct EncoderWeights {
    ggml_tensor * input_w = nullptr, * input_b = nullptr;
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;
    ggml_tensor * bypass_w = nullptr, * bypass_b = nullptr;
    std::vector<granite_block::BlockWeights> enc_blocks;
};

// enc.input_linear, enc.ctc_proj and enc.ctc_bypass, weights and biases, of
// the encoder's input, hidden and output sizes.
void bind_encoder_stem(weights::Binder & bind, int64_t input_dim, int64_t hidden, int64_t output_dim,
                       EncoderWeights & w);

// n_layers blocks of `shape`, grown as they bind, so a layer count no file
// backs allocates nothing.
void bind_encoder_blocks(weights::Binder & bind, const granite_block::BlockShape & shape, int32_t n_layers,
                         EncoderWeights & w);

// T = N / 2 rows of 2 * num_mels values for the N mel frames of the samples
// (an odd last frame dropped): row t is frame 2t then frame 2t + 1.
// TRANSCRIBE_ERR_INVALID_ARGUMENT for no samples or fewer than two frames,
// TRANSCRIBE_ERR_GGUF for a front end of the wrong shape, else the front end's
// status.
transcribe_status compute_mel_encoder_input(const MelFrontend & frontend, const float * samples, int64_t n_samples,
                                            int n_threads, std::vector<float> & out, int & frames);

// Heads of head_dim over queries [Q, Lq, B] and keys, values [Q, Lk, B], one
// batch column (window) at a time, unmasked: [Q, Lq, B].
ggml_tensor * qformer_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int n_heads,
                           int head_dim);

// The encoder blocks' batch norms folded into the model's fusion context
// and buffer: fold_block_norms's status.
template <class M>
transcribe_status fold_encoder_norms(M & m, const char * family) {
    ggml_backend_buffer_t buffer = nullptr;
    const transcribe_status st = granite_block::fold_block_norms(m.weights.enc_blocks, m.hparams.conv_channels(),
                                                                 m.plan.backends.back(), family, m.fusion, buffer);
    m.fusion_buffer.reset(buffer);
    return st;
}

}  // namespace transcribe::granite
