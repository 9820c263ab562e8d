/*
 * Hands the bound encoder tensors to the shared conformer graph code as plain lists of pointers,
 * and binds the subsampling front by its file names. Binding has to come first, since both views
 * copy whatever pointers the structs hold at that moment.
 */
#include "blocks/fast_conformer.h"

namespace transcribe::fast_conformer {

conformer::BlockView Block::view() const {
    // The list is positional and its members share one pointer type, so a swapped pair would still
    // compile. The raw conv_bn_mean and conv_bn_var are left out; the folded bn_scale and bn_shift
    // go instead.
    return {norm_ff1_w,    norm_ff1_b,    ff1_linear1_w, ff1_linear1_b, ff1_linear2_w, ff1_linear2_b, norm_attn_w,
            norm_attn_b,   attn_q_w,      attn_q_b,      attn_k_w,      attn_k_b,      attn_v_w,      attn_v_b,
            attn_out_w,    attn_out_b,    attn_pos_w,    pos_bias_u,    pos_bias_v,    norm_conv_w,   norm_conv_b,
            conv_pw1_w,    conv_pw1_b,    conv_dw_w,     conv_dw_b,     conv_pw2_w,    conv_pw2_b,    bn_scale,
            bn_shift,      conv_bn_w,     conv_bn_b,     norm_ff2_w,    norm_ff2_b,    ff2_linear1_w, ff2_linear1_b,
            ff2_linear2_w, ff2_linear2_b, norm_out_w,    norm_out_b};
}

conformer::PreEncodeView Encoder::pre_encode() const {
    return {pre_conv0_w, pre_conv0_b, pre_conv2_w, pre_conv2_b, pre_conv3_w, pre_conv3_b,
            pre_conv5_w, pre_conv5_b, pre_conv6_w, pre_conv6_b, pre_out_w,   pre_out_b};
}

void bind_pre_encode(weights::Binder & bind, Encoder & e, int64_t c, int64_t flat, int64_t d) {
    // Shapes are in ggml order, fastest dimension first, so the 1 before c marks one input channel
    // per filter. The numbering skips 1 and 4, for which no tensor is bound.
    const auto & conv = weights::f32_or_f16;
    const auto & f32 = weights::f32_only;
    bind(e.pre_conv0_w, conv, {3, 3, 1, c}, "enc.pre_encode.conv.0.weight");
    bind(e.pre_conv0_b, f32, {c}, "enc.pre_encode.conv.0.bias");
    bind(e.pre_conv2_w, conv, {3, 3, 1, c}, "enc.pre_encode.conv.2.weight");
    bind(e.pre_conv2_b, f32, {c}, "enc.pre_encode.conv.2.bias");
    bind(e.pre_conv3_w, conv, {1, 1, c, c}, "enc.pre_encode.conv.3.weight");
    bind(e.pre_conv3_b, f32, {c}, "enc.pre_encode.conv.3.bias");
    bind(e.pre_conv5_w, conv, {3, 3, 1, c}, "enc.pre_encode.conv.5.weight");
    bind(e.pre_conv5_b, f32, {c}, "enc.pre_encode.conv.5.bias");
    bind(e.pre_conv6_w, conv, {1, 1, c, c}, "enc.pre_encode.conv.6.weight");
    bind(e.pre_conv6_b, f32, {c}, "enc.pre_encode.conv.6.bias");
    bind(e.pre_out_w, weights::matrix_types, {flat, d}, "enc.pre_encode.out.weight");
    bind(e.pre_out_b, f32, {d}, "enc.pre_encode.out.bias");
}

}  // namespace transcribe::fast_conformer
