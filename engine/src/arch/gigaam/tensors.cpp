/*
 * Connects the named tensors of a ggml context to the fields of GigaamWeights, giving the binder
 * the element types and the shape that the hyperparameters call for. build_gigaam_weights clears
 * the struct, binds the front end, one of two encoders and one of two heads, and returns the
 * status that the shared Binder has gathered. The loops over layers stop once that binder has
 * failed. pack_encoder_products runs afterwards, on bound weights, and registers the encoder's
 * linear matrices with an Int8Packs.
 */
#include "arch/gigaam/tensors.h"

#include "base/tensor_binder.h"

#include <algorithm>

namespace transcribe::gigaam {
namespace {

using weights::Binder;

// Shapes follow ggml's order, fastest dimension first: a linear weight is {in, out}, a 1-D
// convolution is {kernel, in, out}. Both strided input convolutions share the kernel size ks, and
// only the first one sees the mel bins as channels.
void bind_conformer(Binder & bind, const GigaamHParams & hp, GigaamWeights & w) {
    const int64_t d = hp.d_model, f = hp.d_ff, k = hp.conv_kernel, ks = hp.subs_kernel_size;
    bind(w.pre_conv0_w, weights::f32_or_f16, {ks, hp.feat_in, d}, "enc.pre_encode.conv.0.weight");
    bind(w.pre_conv0_b, weights::f32_only, {d}, "enc.pre_encode.conv.0.bias");
    bind(w.pre_conv2_w, weights::f32_or_f16, {ks, d, d}, "enc.pre_encode.conv.2.weight");
    bind(w.pre_conv2_b, weights::f32_only, {d}, "enc.pre_encode.conv.2.bias");
    // Grown as blocks bind, so a layer count no file backs allocates nothing.
    for (int i = 0; i < hp.n_layers && bind.ok(); ++i) {
        GigaamBlock & b = w.blocks.emplace_back();
        // Both helpers bind a weight and its bias under one name part, so the tensor name and the
        // field stay paired in a single call. They capture the loop's i and are valid only inside
        // this iteration.
        const auto norm = [&](ggml_tensor *& weight, ggml_tensor *& bias, const char * part) {
            bind(weight, weights::f32_only, {d}, "enc.blocks.%d.%s.weight", i, part);
            bind(bias, weights::f32_only, {d}, "enc.blocks.%d.%s.bias", i, part);
        };
        const auto linear = [&](ggml_tensor *& weight, ggml_tensor *& bias, int64_t in, int64_t out, const char * part) {
            bind(weight, weights::matrix_types, {in, out}, "enc.blocks.%d.%s.weight", i, part);
            bind(bias, weights::f32_only, {out}, "enc.blocks.%d.%s.bias", i, part);
        };
        norm(b.norm_ff1_w, b.norm_ff1_b, "norm_ff1");
        linear(b.ff1_linear1_w, b.ff1_linear1_b, d, f, "ff1.linear1");
        linear(b.ff1_linear2_w, b.ff1_linear2_b, f, d, "ff1.linear2");
        norm(b.norm_conv_w, b.norm_conv_b, "norm_conv");
        // Puts out 2 * d channels although the depthwise convolution after it works on d, the
        // shape of a gated linear unit whose one half gates the other.
        bind(b.conv_pw1_w, weights::f32_or_f16, {1, d, 2 * d}, "enc.blocks.%d.conv.pointwise1.weight", i);
        bind(b.conv_pw1_b, weights::f32_only, {2 * d}, "enc.blocks.%d.conv.pointwise1.bias", i);
        // A depthwise kernel has 1 in the input-channel place, since each of the d channels is
        // filtered by itself.
        bind(b.conv_dw_w, weights::f32_or_f16, {k, 1, d}, "enc.blocks.%d.conv.depthwise.weight", i);
        bind(b.conv_dw_b, weights::f32_only, {d}, "enc.blocks.%d.conv.depthwise.bias", i);
        norm(b.conv_ln_w, b.conv_ln_b, "conv.ln");
        bind(b.conv_pw2_w, weights::f32_or_f16, {1, d, d}, "enc.blocks.%d.conv.pointwise2.weight", i);
        bind(b.conv_pw2_b, weights::f32_only, {d}, "enc.blocks.%d.conv.pointwise2.bias", i);
        norm(b.norm_attn_w, b.norm_attn_b, "norm_attn");
        linear(b.attn_q_w, b.attn_q_b, d, d, "attn.linear_q");
        linear(b.attn_k_w, b.attn_k_b, d, d, "attn.linear_k");
        linear(b.attn_v_w, b.attn_v_b, d, d, "attn.linear_v");
        linear(b.attn_out_w, b.attn_out_b, d, d, "attn.linear_out");
        norm(b.norm_ff2_w, b.norm_ff2_b, "norm_ff2");
        linear(b.ff2_linear1_w, b.ff2_linear1_b, d, f, "ff2.linear1");
        linear(b.ff2_linear2_w, b.ff2_linear2_b, f, d, "ff2.linear2");
        norm(b.norm_out_w, b.norm_out_b, "norm_out");
    }
}

void bind_zapformer_frontend(Binder & bind, const GigaamHParams & hp, GigaamWeights & w) {
    const int64_t c0 = hp.c0, c1 = hp.c1, c2 = hp.c2;
    // Mel bins left after the front end has halved them twice. With feat_in = 80 this is (79 / 2 -
    // 1) / 2 = (39 - 1) / 2 = 19, so the output projection below takes c2 * 19 values per frame.
    // The integer division has to be done in these two steps to match the layer sizes.
    const int64_t reduced = ((hp.feat_in - 1) / 2 - 1) / 2;
    bind(w.fe_conv0_w, weights::f32_or_f16, {3, 3, 1, c0}, "enc.frontend.conv.0.weight");
    bind(w.fe_conv0_b, weights::f32_only, {c0}, "enc.frontend.conv.0.bias");
    bind(w.fe_conv1_w, weights::f32_or_f16, {3, 3, c0, c1}, "enc.frontend.conv.1.weight");
    bind(w.fe_conv1_b, weights::f32_only, {c1}, "enc.frontend.conv.1.bias");
    bind(w.fe_conv2_w, weights::f32_or_f16, {3, 3, c1, c2}, "enc.frontend.conv.2.weight");
    bind(w.fe_conv2_b, weights::f32_only, {c2}, "enc.frontend.conv.2.bias");
    bind(w.fe_dw_w, weights::f32_or_f16, {3, 3, 1, c2}, "enc.frontend.convnext.conv.dw.weight");
    bind(w.fe_dw_b, weights::f32_only, {c2}, "enc.frontend.convnext.conv.dw.bias");
    // The block widens to 3 * c2 channels and the second pointwise convolution brings them back to
    // c2.
    bind(w.fe_pw1_w, weights::f32_or_f16, {1, 1, c2, 3 * c2}, "enc.frontend.convnext.conv.pw1.weight");
    bind(w.fe_pw1_b, weights::f32_only, {3 * c2}, "enc.frontend.convnext.conv.pw1.bias");
    bind(w.fe_pw2_w, weights::f32_or_f16, {1, 1, 3 * c2, c2}, "enc.frontend.convnext.conv.pw2.weight");
    bind(w.fe_pw2_b, weights::f32_only, {c2}, "enc.frontend.convnext.conv.pw2.bias");
    bind(w.fe_out_w, weights::matrix_types, {c2 * reduced, hp.d_model}, "enc.frontend.out.weight");
    bind(w.fe_out_b, weights::f32_only, {hp.d_model}, "enc.frontend.out.bias");
}

void bind_zapformer_stages(Binder & bind, const GigaamHParams & hp, GigaamWeights & w) {
    w.stages.assign(hp.stages.size(), ZapformerStageWeights{});
    // Counts layers across stages. With stages of 2 and 3 layers, the second stage has global
    // indices 2, 3 and 4 while its own l runs from 0 to 2.
    int global = 0;
    for (size_t si = 0; si < hp.stages.size() && bind.ok(); ++si) {
        const ZapformerStageHParams & st = hp.stages[si];
        ZapformerStageWeights & sw = w.stages[si];
        const int s = static_cast<int>(si);
        const int64_t dim = st.dim, ff = static_cast<int64_t>(st.ff_mult) * st.dim;
        // Joint projections, as products over the heads: qk_in holds two parts of heads * qdim,
        // vg_in three parts of heads * vdim, and the output projection takes one such part back.
        // With 4 heads, qdim 32 and vdim 12 these are 256, 144 and 48. The LL factors make the
        // products 64-bit.
        const int64_t qk = 2LL * st.heads * st.qdim, vg = 3LL * st.heads * st.vdim, hv = 1LL * st.heads * st.vdim;
        // A stage projects downsampling frames of d_model values at once and restores them on the
        // way out: d_model 512 with a factor of 4 gives 2048.
        const int64_t wide = static_cast<int64_t>(hp.d_model) * st.downsampling;
        bind(sw.proj_w, weights::matrix_types, {wide, dim}, "enc.stages.%d.proj.weight", s);
        bind(sw.proj_out_w, weights::matrix_types, {dim, wide}, "enc.stages.%d.proj_out.weight", s);
        for (int l = 0; l < st.layers && bind.ok(); ++l, ++global) {
            ZapformerLayerWeights & lw = sw.layers.emplace_back();
            const auto linear = [&](ggml_tensor *& weight, ggml_tensor *& bias, int64_t in, int64_t out,
                                    const char * part) {
                bind(weight, weights::matrix_types, {in, out}, "enc.stages.%d.layers.%d.%s.weight", s, l, part);
                bind(bias, weights::f32_only, {out}, "enc.stages.%d.layers.%d.%s.bias", s, l, part);
            };
            linear(lw.ff1_in_w, lw.ff1_in_b, dim, ff, "ff1.in");
            linear(lw.ff1_out_w, lw.ff1_out_b, ff, dim, "ff1.out");
            bind(lw.attn_in_norm_w, weights::f32_only, {dim}, "enc.stages.%d.layers.%d.attn.in_norm.weight", s, l);
            linear(lw.attn_qk_in_w, lw.attn_qk_in_b, dim, qk, "attn.qk_in");
            linear(lw.attn_vg_in_w, lw.attn_vg_in_b, dim, vg, "attn.vg_in");
            linear(lw.attn_out_w, lw.attn_out_b, hv, dim, "attn.out");
            // A stage with kernel size 0 has neither the convolution nor the second feed-forward,
            // so those fields stay unbound and the graph must not use them.
            if (st.conv_kernel > 0) {
                linear(lw.conv_in_w, lw.conv_in_b, dim, 2 * dim, "conv_in");
                bind(lw.conv_dw_w, weights::f32_or_f16, {st.conv_kernel, 1, dim}, "enc.stages.%d.layers.%d.conv.dw.weight", s, l);
                bind(lw.conv_dw_b, weights::f32_only, {dim}, "enc.stages.%d.layers.%d.conv.dw.bias", s, l);
                bind(lw.conv_weighted_mean_w, weights::f32_only, {dim}, "enc.stages.%d.layers.%d.conv.weighted_mean.weight", s, l);
                linear(lw.conv_out_w, lw.conv_out_b, dim, dim, "conv_out");
                linear(lw.ff2_in_w, lw.ff2_in_b, dim, ff, "ff2.in");
                linear(lw.ff2_out_w, lw.ff2_out_b, ff, dim, "ff2.out");
            }
            bind(lw.out_norm_w, weights::f32_only, {dim}, "enc.stages.%d.layers.%d.out_norm.weight", s, l);
            // The search needs film_layers in ascending order. It holds global layer indices, and
            // the tensor names below use them too, unlike the stage and layer pair in the other
            // names. The weight maps one language embedding to two values per channel.
            if (std::binary_search(hp.film_layers.begin(), hp.film_layers.end(), global)) {
                bind(lw.film_w, weights::matrix_types, {hp.language_embedding_dim, 2 * dim}, "lang.film.%d.weight", global);
                bind(lw.film_b, weights::f32_only, {2 * dim}, "lang.film.%d.bias", global);
            }
        }
    }
}

void bind_language(Binder & bind, ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w) {
    // Looked up directly because the number of rows and the fusion width aren't among the
    // hyperparameters and are read from the tensors themselves. ggml_get_tensor gives null for a
    // name that isn't there.
    const ggml_tensor * embed = ggml_get_tensor(ctx, "lang.embed.weight");
    // Codes and embedding must come together: an embedding without codes is an error, and with
    // neither there is nothing to bind.
    if (hp.language_codes.empty()) {
        if (embed != nullptr) bind.fail("gigaam: language embedding present without conditioning metadata");
        return;
    }
    const ggml_tensor * fusion_bias = ggml_get_tensor(ctx, "lang.fusion.0.bias");
    // There must be more rows than codes, as row 0 serves "no language" and the codes start at 1.
    // Three codes use slots 0 to 3 and so need at least 4 rows; with fewer, the highest slot from
    // language_slot would lie outside the table.
    if (embed == nullptr || embed->ne[1] <= static_cast<int64_t>(hp.language_codes.size()) ||
        fusion_bias == nullptr || fusion_bias->ne[0] < 1) {
        bind.fail("gigaam: missing or incomplete language embedding or fusion bias");
        return;
    }
    const int64_t rows = embed->ne[1], width = fusion_bias->ne[0], e = hp.language_embedding_dim, d = hp.d_model;
    bind(w.lang_embed, weights::f32_only, {e, rows}, "lang.embed.weight");
    // The encoder width d and the embedding width e are each mapped to the same width and share
    // one bias, which fits a sum of the two; the second layer then returns to d.
    bind(w.fusion0_w, weights::matrix_types, {d, width}, "lang.fusion.0.weight");
    bind(w.fusion0_emb_w, weights::matrix_types, {e, width}, "lang.fusion.0.emb.weight");
    bind(w.fusion0_b, weights::f32_only, {width}, "lang.fusion.0.bias");
    bind(w.fusion1_w, weights::matrix_types, {width, d}, "lang.fusion.1.weight");
    bind(w.fusion1_b, weights::f32_only, {d}, "lang.fusion.1.bias");
}

void bind_heads(Binder & bind, const GigaamHParams & hp, GigaamWeights & w) {
    const int64_t d = hp.d_model;
    // The CTC head is a convolution of kernel size 1 over d channels. It returns here, leaving the
    // predictor and joint fields unbound and w.lstm empty.
    if (hp.head_kind == HEAD_CTC) {
        bind(w.ctc_w, weights::f32_or_f16, {1, d, hp.ctc_classes}, "head.ctc.weight");
        bind(w.ctc_b, weights::f32_only, {hp.ctc_classes}, "head.ctc.bias");
        return;
    }
    const int64_t p = hp.pred_hidden, j = hp.joint_hidden, k = hp.joint_classes;
    bind(w.pred_embed, weights::matrix_types, {p, hp.pred_vocab}, "pred.embed.weight");
    // Input and hidden size are both p, because the embedding already has that width. The 4 * p
    // outputs hold the four parts of an LSTM cell side by side, so p = 320 gives 1280.
    for (int l = 0; l < hp.pred_layers && bind.ok(); ++l) {
        GigaamPredictor::LstmLayer & layer = w.lstm.emplace_back();
        bind(layer.wx, weights::matrix_types, {p, 4 * p}, "pred.lstm.%d.Wx", l);
        bind(layer.wh, weights::matrix_types, {p, 4 * p}, "pred.lstm.%d.Wh", l);
        bind(layer.bias, weights::f32_only, {4 * p}, "pred.lstm.%d.bias", l);
    }
    // Encoder and predictor outputs are brought to the common width j before the output layer maps
    // it to the k classes.
    bind(w.joint_enc_w, weights::matrix_types, {d, j}, "joint.enc.weight");
    bind(w.joint_enc_b, weights::f32_only, {j}, "joint.enc.bias");
    bind(w.joint_pred_w, weights::matrix_types, {p, j}, "joint.pred.weight");
    bind(w.joint_pred_b, weights::f32_only, {j}, "joint.pred.bias");
    bind(w.joint_out_w, weights::matrix_types, {j, k}, "joint.out.weight");
    bind(w.joint_out_b, weights::f32_only, {k}, "joint.out.bias");
}

}  // namespace

transcribe_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Drops pointers from an earlier load and empties the block, stage and LSTM lists, which the
    // binding functions grow by appending. The fields point into ctx, so it must outlive w.
    w = GigaamWeights{};
    Binder bind(ctx, "gigaam");
    // A real FFT of n_fft points has n_fft / 2 + 1 bins: 320 points give 161.
    bind(w.mel_filterbank, weights::f32_only, {hp.frontend.n_fft / 2 + 1, hp.frontend.num_mels}, "frontend.mel_filterbank");
    bind(w.window, weights::f32_only, {hp.frontend.win_length}, "frontend.window");
    if (hp.encoder_kind == ENCODER_CONFORMER) {
        bind_conformer(bind, hp, w);
    } else {
        bind_zapformer_frontend(bind, hp, w);
        bind_zapformer_stages(bind, hp, w);
        // Skipped after a failure, since this step inspects tensors on its own rather than only
        // binding them.
        if (bind.ok()) bind_language(bind, ctx, hp, w);
    }
    bind_heads(bind, hp, w);
    // If the status isn't OK, w may be filled in part and shouldn't be used.
    return bind.status();
}

// Takes only linear weights of the encoder: convolutions, the language layers and the heads are
// left out. Call it after build_gigaam_weights, which resets w and with it the pointer set here.
void pack_encoder_products(GigaamWeights & w, Int8Packs & packs) {
    // Entries can be weights that were left unbound, such as fe_out_w with a Conformer or
    // conv_in_w in a stage without convolution; they are handed to packs.add like the others. Of
    // the two loops, only the one for the loaded encoder finds anything.
    std::vector<ggml_tensor *> linear = {w.fe_out_w};
    for (const GigaamBlock & b : w.blocks)
        linear.insert(linear.end(), {b.ff1_linear1_w, b.ff1_linear2_w, b.attn_q_w, b.attn_k_w, b.attn_v_w,
                                     b.attn_out_w, b.ff2_linear1_w, b.ff2_linear2_w});
    for (const ZapformerStageWeights & st : w.stages) {
        linear.insert(linear.end(), {st.proj_w, st.proj_out_w});
        for (const ZapformerLayerWeights & l : st.layers)
            linear.insert(linear.end(), {l.ff1_in_w, l.ff1_out_w, l.attn_qk_in_w, l.attn_vg_in_w, l.attn_out_w,
                                         l.conv_in_w, l.conv_out_w, l.ff2_in_w, l.ff2_out_w});
    }
    for (ggml_tensor * t : linear) packs.add(t);
    // w keeps a plain pointer and doesn't own the packs, so the caller must keep them alive, at
    // the same address, for as long as w is used. Null tells users of w that nothing was packed.
    w.int8 = packs.empty() ? nullptr : &packs;
}

}  // namespace transcribe::gigaam
