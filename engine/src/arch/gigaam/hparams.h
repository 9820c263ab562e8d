// GigaAM hyper-parameters: every stt.gigaam.* and stt.frontend.* key of a
// model file, checked as it is read.
#pragma once

#include "base/internal.h"
#include "base/metadata.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::gigaam {

enum HeadKind : int32_t { HEAD_RNNT = 0, HEAD_CTC = 1 };
enum EncoderKind : int32_t { ENCODER_CONFORMER = 0, ENCODER_ZAPFORMER = 1 };

struct ZapformerStageHParams {
    int32_t layers = 0;
    int32_t dim = 0;
    int32_t heads = 0;
    int32_t qdim = 0;
    int32_t vdim = 0;
    int32_t ff_mult = 0;
    int32_t conv_kernel = 0;  // 0: the stage has no convolution module
    int32_t downsampling = 0;
    float input_scale = 0.0f;
    std::vector<float> residual_scales;  // layers + 1
};

struct GigaamHParams {
    int32_t head_kind = HEAD_RNNT;
    int32_t encoder_kind = ENCODER_CONFORMER;

    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;
    int32_t feat_in = 0;

    std::string self_attention_model;
    std::string conv_norm_type;

    // Zapformer.
    bool causal_frontend = true;
    bool swish = false;  // the fitted SiLU variant instead of plain SiLU
    int32_t c0 = 16, c1 = 32, c2 = 64;
    std::vector<ZapformerStageHParams> stages;
    float out_norm_scale = 0.2f;
    float out_norm_eps = 0.1f;
    float rope_base = 10000.0f;
    int32_t max_downsampling = 1;

    // Language conditioning (Zapformer RNN-T only); empty codes: none.
    std::vector<std::string> language_codes;
    int32_t language_embedding_dim = 0;
    std::vector<int32_t> film_layers;  // global layer numbers

    // RNN-T head.
    int32_t pred_hidden = 0;
    int32_t pred_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_classes = 0;
    std::string joint_activation;
    int32_t max_symbols = 10;

    // CTC head.
    int32_t ctc_feat_in = 0;
    int32_t ctc_classes = 0;

    FrontendParams frontend;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF with the reason logged on the first bad key.
transcribe_status read_gigaam_hparams(const gguf_context * ctx, GigaamHParams & hp);
// The stt.gigaam.language.* keys; needs the encoder kind, head and layer count.
transcribe_status read_language_conditioning(const gguf_context * ctx, GigaamHParams & hp);

}  // namespace transcribe::gigaam
