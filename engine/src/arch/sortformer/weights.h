// The tensors of a Sortformer diariser: the FastConformer encoder (the
// subsampling front and one block per layer, batch norm folded at load) and
// the diarisation head (projection, post-LN transformer blocks, two output
// layers). Bound by name, with an optional prefix for a diariser embedded in
// another model's file.
#pragma once

#include "arch/sortformer/hparams.h"
#include "base/internal.h"
#include "blocks/conformer.h"
#include "blocks/pre_encode.h"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <vector>

namespace transcribe::sortformer {

// One FastConformer block, names enc.blocks.<i>.<suffix>.
struct EncoderBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr, * ff1_linear1_b = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr, * ff1_linear2_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr, * attn_q_b = nullptr;
    ggml_tensor * attn_k_w = nullptr, * attn_k_b = nullptr;
    ggml_tensor * attn_v_w = nullptr, * attn_v_b = nullptr;
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;
    ggml_tensor * attn_pos_w = nullptr;
    ggml_tensor * pos_bias_u = nullptr, * pos_bias_v = nullptr;
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * conv_pw1_w = nullptr, * conv_pw1_b = nullptr;
    ggml_tensor * conv_dw_w = nullptr, * conv_dw_b = nullptr;
    ggml_tensor * conv_pw2_w = nullptr, * conv_pw2_b = nullptr;
    ggml_tensor * conv_bn_w = nullptr, * conv_bn_b = nullptr;
    ggml_tensor * conv_bn_mean = nullptr, * conv_bn_var = nullptr;
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // folded at load
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr, * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr, * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr, * norm_out_b = nullptr;

    conformer::BlockView view() const;
};

struct EncoderWeights {
    ggml_tensor * pre_conv0_w = nullptr, * pre_conv0_b = nullptr;
    ggml_tensor * pre_conv2_w = nullptr, * pre_conv2_b = nullptr;
    ggml_tensor * pre_conv3_w = nullptr, * pre_conv3_b = nullptr;
    ggml_tensor * pre_conv5_w = nullptr, * pre_conv5_b = nullptr;
    ggml_tensor * pre_conv6_w = nullptr, * pre_conv6_b = nullptr;
    ggml_tensor * pre_out_w = nullptr, * pre_out_b = nullptr;
    std::vector<EncoderBlock> blocks;

    conformer::PreEncodeView pre_encode() const;
};

struct SortformerTfBlock {
    ggml_tensor * norm_1_w = nullptr, * norm_1_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * norm_2_w = nullptr, * norm_2_b = nullptr;
    ggml_tensor * ff_in_w = nullptr, * ff_in_b = nullptr;
    ggml_tensor * ff_out_w = nullptr, * ff_out_b = nullptr;
};

struct SortformerWeights {
    ggml_tensor * encoder_proj_w = nullptr, * encoder_proj_b = nullptr;
    std::vector<SortformerTfBlock> blocks;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;
    ggml_tensor * single_spk_head_w = nullptr, * single_spk_head_b = nullptr;
    ggml_tensor * spk_head_w = nullptr, * spk_head_b = nullptr;  // bound and checked, used by no graph
};

// The folded batch-norm tensors of an encoder; the buffer goes first.
struct FusedBatchNorm {
    FusedBatchNorm() = default;
    ~FusedBatchNorm() { reset(); }
    FusedBatchNorm(const FusedBatchNorm &) = delete;
    FusedBatchNorm & operator=(const FusedBatchNorm &) = delete;
    void reset();

    ggml_context_ptr ctx;
    ggml_backend_buffer_t buffer = nullptr;
};

// A diariser inside another model's file, under a tensor-name prefix.
struct SortformerEmbedded {
    SortformerHParams hparams;
    EncoderWeights encoder;
    SortformerWeights head;
};

// Every encoder tensor under prefix + name (NULL prefix: none): 4 with
// "sortformer: missing conformer tensor <name>" for the first one absent, or
// the type or shape fault of one present (batch-norm tensors F32 [E]).
transcribe_status load_conformer_weights(ggml_context * ctx, const SortformerHParams & hp, EncoderWeights & w,
                                         const char * prefix);
// The head tensors with their shapes checked: 4 with "sortformer: missing
// tensor <name>" or "... shape mismatch: have [a,b] want [c,d]".
transcribe_status build_sortformer_weights(ggml_context * ctx, const SortformerHParams & hp, SortformerWeights & w,
                                           const char * prefix);
// scale and shift per block into F32 tensors on the back end: 0 (nothing for
// no blocks) or 7.
transcribe_status fuse_conformer_bn_core(std::vector<EncoderBlock> & blocks, int64_t channels, ggml_backend_t backend,
                                         FusedBatchNorm & out);

// The loader calls of a host model carrying a diariser: 1 without a GGUF or
// weight context, else the first failing status of the reads and bindings.
transcribe_status init_embedded_diarizer(const gguf_context * gguf, ggml_context * ctx, const char * prefix,
                                         SortformerEmbedded & out);
transcribe_status fuse_embedded_diar_bn(SortformerEmbedded & diarizer, ggml_backend_t backend, FusedBatchNorm & out);

}  // namespace transcribe::sortformer
