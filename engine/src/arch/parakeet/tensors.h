// The tensors of a Parakeet file, bound by name with their allowed types and
// exact sizes before any data is read.
#pragma once

#include "arch/parakeet/hparams.h"
#include "base/internal.h"
#include "blocks/fast_conformer.h"
#include "transcribe.h"

#include <ggml.h>

#include <vector>

namespace transcribe::parakeet {

struct ParakeetPredictor {
    struct LstmLayer {
        ggml_tensor * wx = nullptr;
        ggml_tensor * wh = nullptr;
        ggml_tensor * bias = nullptr;
    };
};

// A feed-forward speaker kernel added to the subsampled frames (layer 0 only).
struct ParakeetSpkKernel {
    int32_t layer = 0;
    ggml_tensor * w0 = nullptr, * b0 = nullptr;
    ggml_tensor * w3 = nullptr, * b3 = nullptr;
    bool background = false;
    ggml_tensor * bg_w0 = nullptr, * bg_b0 = nullptr;
    ggml_tensor * bg_w3 = nullptr, * bg_b3 = nullptr;
};

// The encoder, then the heads.
struct ParakeetWeights : fast_conformer::Encoder {
    ggml_tensor * pred_embed = nullptr;
    std::vector<ParakeetPredictor::LstmLayer> pred_layers;
    ggml_tensor * joint_enc_w = nullptr, * joint_enc_b = nullptr;
    ggml_tensor * joint_pred_w = nullptr, * joint_pred_b = nullptr;
    ggml_tensor * joint_out_w = nullptr, * joint_out_b = nullptr;

    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;

    ggml_tensor * prompt_w0 = nullptr, * prompt_b0 = nullptr;
    ggml_tensor * prompt_w2 = nullptr, * prompt_b2 = nullptr;

    std::vector<ParakeetSpkKernel> spk_kernels;

    ggml_tensor * vad_proj_w = nullptr, * vad_proj_b = nullptr;
    ggml_tensor * vad_ctx_w = nullptr, * vad_ctx_b = nullptr;
    ggml_tensor * vad_out_w = nullptr, * vad_out_b = nullptr;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF for the first tensor that is missing or of
// another type or shape (logged), else TRANSCRIBE_OK. Stores the CTC class count in hp.
transcribe_status build_parakeet_weights(ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w);

}  // namespace transcribe::parakeet
