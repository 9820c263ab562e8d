// SAVA: a streaming network that scores voice activity and the end of a
// turn together, frame by frame. A trunk of Mamba-2 style state-space and
// sliding-window attention layers over a host log-mel front end, with a
// voice-activity head and a turn head. Its weights, model object, loaders
// and the family's operations table.
#pragma once

#include "arch/sava/hparams.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/weights.h"

#include <ggml-cpp.h>

#include <vector>

namespace transcribe::sava {

struct AttnWeights {
    ggml_tensor * norm = nullptr;
    ggml_tensor * qkv = nullptr;
    ggml_tensor * q_norm = nullptr;
    ggml_tensor * k_norm = nullptr;
    ggml_tensor * out = nullptr;
};

struct MlpWeights {
    ggml_tensor * norm = nullptr;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * down = nullptr;
};

struct Block {
    bool mamba = false;
    ggml_tensor * norm_mix = nullptr;
    ggml_tensor * ssm_in = nullptr;
    ggml_tensor * conv_w = nullptr;
    ggml_tensor * conv_b = nullptr;
    ggml_tensor * dt_bias = nullptr;
    ggml_tensor * a = nullptr;
    ggml_tensor * d = nullptr;
    ggml_tensor * norm_gated = nullptr;
    ggml_tensor * ssm_out = nullptr;
    AttnWeights attn;
    MlpWeights mlp;
};

struct Weights {
    ggml_tensor * mixer_proj = nullptr;
    ggml_tensor * mixer_norm = nullptr;
    std::vector<Block> layers;
    ggml_tensor * trunk_norm = nullptr;
    ggml_tensor * vad_norm_in = nullptr;
    ggml_tensor * vad_down = nullptr;
    AttnWeights vad_attn;
    MlpWeights vad_mlp;
    ggml_tensor * vad_norm_out = nullptr;
    ggml_tensor * vad_readout_w = nullptr, * vad_readout_b = nullptr;
    ggml_tensor * vad_readout_la_w = nullptr, * vad_readout_la_b = nullptr;
    ggml_tensor * turn_norm_in = nullptr;
    ggml_tensor * speech_embed_w = nullptr, * speech_embed_b = nullptr;
    ggml_tensor * turn_down = nullptr;
    AttnWeights turn_attn;
    MlpWeights turn_mlp;
    ggml_tensor * turn_norm_out = nullptr;
    ggml_tensor * turn_readout_w = nullptr, * turn_readout_b = nullptr;
};

class Model : public transcribe_model {
public:
    HParams hparams;
    Weights weights;
    TurnInfo turn_info{};
    std::vector<float> rope_freqs;       // head_dim / 2
    std::vector<double> mel_filterbank;  // num_mels rows of n_bins
    std::vector<double> window;          // periodic Hann, n_fft
    std::vector<double> cos_table;       // cos(2 pi i / n_fft)
    std::vector<double> neg_sin_table;   // -sin(2 pi i / n_fft)
    ggml_context_ptr weight_ctx;
    BackendPlan plan;
    load_common::WeightStorage storage;
};

transcribe_status bind_weights(ggml_context * ctx, const HParams & hp, Weights & w);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);

extern const VadOps k_vad_ops;    // sessions.cpp
extern const TurnOps k_turn_ops;  // sessions.cpp

}  // namespace transcribe::sava
