/*
 * Ties the named tensors of a model file to the slots of CohereWeights, each with the element
 * types and shape it must have, then derives the weights the graphs use in place of stored ones.
 * Binding comes first: bind_encoder takes the subsampling front and then the blocks, and
 * bind_decoder_layer takes one decoder layer per call. Folding the batch norms and promoting the
 * pointwise kernels come once the tensor data is loaded, because both start from the stored
 * values. The derived tensors live in a context and buffer held by the caller, which must outlive
 * the blocks pointing into them.
 */
#include "blocks/cohere/weights.h"

#include "base/log.h"
#include "base/weights.h"
#include "blocks/folded_batch_norm.h"

namespace transcribe::cohere {
namespace {

const weights::Types & conv_types = weights::f32_or_f16;

// Shapes are in ggml order, fastest dimension first: kernel width, kernel height, inputs per
// group, outputs. The 3x3 kernels take one input per group, while the 1x1 kernels mix all c
// channels.
void bind_front(weights::Binder & bind, const CohereHParams & hp, CohereWeights & w) {
    const int64_t c = hp.subsampling_channels, d = hp.enc_d_model;
    const auto vec = [&](ggml_tensor *& slot, const char * name) { bind(slot, weights::f32_only, {c}, "%s", name); };
    bind(w.conv0_w, conv_types, {3, 3, 1, c}, "enc.pre_encode.conv.0.weight");
    vec(w.conv0_b, "enc.pre_encode.conv.0.bias");
    bind(w.conv2_w, conv_types, {3, 3, 1, c}, "enc.pre_encode.conv.2.weight");
    vec(w.conv2_b, "enc.pre_encode.conv.2.bias");
    bind(w.conv3_w, conv_types, {1, 1, c, c}, "enc.pre_encode.conv.3.weight");
    vec(w.conv3_b, "enc.pre_encode.conv.3.bias");
    bind(w.conv5_w, conv_types, {3, 3, 1, c}, "enc.pre_encode.conv.5.weight");
    vec(w.conv5_b, "enc.pre_encode.conv.5.bias");
    bind(w.conv6_w, conv_types, {1, 1, c, c}, "enc.pre_encode.conv.6.weight");
    vec(w.conv6_b, "enc.pre_encode.conv.6.bias");
    // Mel bins left after subsampling; the projection takes c channels of this many bins per
    // frame. With 128 mels, a factor of 8 and 256 channels that is 16 bins and an input width of
    // 4096. The test keeps a zero factor from dividing.
    const int64_t bins = hp.subsampling_factor > 0 ? hp.num_mels / hp.subsampling_factor : 0;
    bind(w.pre_out_w, weights::matrix_types, {c * bins, d}, "enc.pre_encode.out.weight");
    bind(w.pre_out_b, weights::f32_only, {d}, "enc.pre_encode.out.bias");
}

void bind_block(weights::Binder & bind, const CohereHParams & hp, int i, CohereBlock & b) {
    const int64_t d = hp.enc_d_model, f = hp.enc_d_ff, k = hp.conv_kernel, heads = hp.enc_n_heads;
    const auto vec = [&](ggml_tensor *& slot, int64_t n, const char * part) {
        bind(slot, weights::f32_only, {n}, "enc.blocks.%d.%s", i, part);
    };
    const auto mat = [&](ggml_tensor *& slot, int64_t in, int64_t out, const char * part) {
        bind(slot, weights::matrix_types, {in, out}, "enc.blocks.%d.%s", i, part);
    };
    vec(b.norm_ff1_w, d, "norm_ff1.weight");
    vec(b.norm_ff1_b, d, "norm_ff1.bias");
    mat(b.ff1_linear1_w, d, f, "ff1.linear1.weight");
    vec(b.ff1_linear1_b, f, "ff1.linear1.bias");
    mat(b.ff1_linear2_w, f, d, "ff1.linear2.weight");
    vec(b.ff1_linear2_b, d, "ff1.linear2.bias");
    vec(b.norm_attn_w, d, "norm_attn.weight");
    vec(b.norm_attn_b, d, "norm_attn.bias");
    mat(b.q_w, d, d, "attn.linear_q.weight");
    vec(b.q_b, d, "attn.linear_q.bias");
    mat(b.k_w, d, d, "attn.linear_k.weight");
    mat(b.v_w, d, d, "attn.linear_v.weight");
    mat(b.out_w, d, d, "attn.linear_out.weight");
    vec(b.k_b, d, "attn.linear_k.bias");
    vec(b.v_b, d, "attn.linear_v.bias");
    vec(b.out_b, d, "attn.linear_out.bias");
    mat(b.pos_w, d, d, "attn.linear_pos.weight");
    // One bias vector per head, because biased_heads adds it to queries already split as
    // [head_dim, heads, T, B]. With d = 512 and 8 heads the shape is {64, 8}; heads must be
    // nonzero and divide d.
    bind(b.pos_bias_u, weights::f32_only, {d / heads, heads}, "enc.blocks.%d.attn.pos_bias_u", i);
    bind(b.pos_bias_v, weights::f32_only, {d / heads, heads}, "enc.blocks.%d.attn.pos_bias_v", i);
    vec(b.norm_conv_w, d, "norm_conv.weight");
    vec(b.norm_conv_b, d, "norm_conv.bias");
    // Twice d outputs, since conv_module splits them into a value half and a gate half.
    bind(b.pw1_w, conv_types, {1, d, 2 * d}, "enc.blocks.%d.conv.pointwise1.weight", i);
    vec(b.pw1_b, 2 * d, "conv.pointwise1.bias");
    bind(b.dw_w, conv_types, {k, 1, d}, "enc.blocks.%d.conv.depthwise.weight", i);
    vec(b.dw_b, d, "conv.depthwise.bias");
    bind(b.pw2_w, conv_types, {1, d, d}, "enc.blocks.%d.conv.pointwise2.weight", i);
    vec(b.pw2_b, d, "conv.pointwise2.bias");
    // conv_module does not read these four; it takes the bn_scale and bn_shift that
    // fold_block_batch_norms derives from them.
    vec(b.bn_w, d, "conv.bn.weight");
    vec(b.bn_b, d, "conv.bn.bias");
    vec(b.bn_mean, d, "conv.bn.running_mean");
    vec(b.bn_var, d, "conv.bn.running_var");
    vec(b.norm_ff2_w, d, "norm_ff2.weight");
    vec(b.norm_ff2_b, d, "norm_ff2.bias");
    mat(b.ff2_linear1_w, d, f, "ff2.linear1.weight");
    vec(b.ff2_linear1_b, f, "ff2.linear1.bias");
    mat(b.ff2_linear2_w, f, d, "ff2.linear2.weight");
    vec(b.ff2_linear2_b, d, "ff2.linear2.bias");
    vec(b.norm_out_w, d, "norm_out.weight");
    vec(b.norm_out_b, d, "norm_out.bias");
}

}  // namespace

// Leaves mel_filterbank and window_values unset; read_frontend_tables fills them, so it must be
// given the config returned here.
MelConfig mel_config(const CohereHParams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    c.pad_mode = hp.pad_mode;
    c.global_log_mel_max = 1.5f;
    return c;
}

// The filterbank holds one weight per mel bin and FFT bin: 80 mels with n_fft = 512 need 80 * 257
// = 20560 values. The factors are widened to 64 bits before multiplying, and `out` refers straight
// into config, so no copy follows the read.
transcribe_status read_frontend_tables(Loader & loader, const CohereHParams & hp, const char * name, MelConfig & config) {
    const struct {
        const char * name;
        uint64_t count;
        std::vector<float> & out;
    } tables[] = {
        {"frontend.mel_filterbank", uint64_t(hp.num_mels) * (uint64_t(hp.n_fft) / 2 + 1), config.mel_filterbank},
        {"frontend.window", uint64_t(hp.win_length), config.window_values},
    };
    for (const auto & t : tables) {
        // Results of 0 and 1 both pass, which is how a table can be optional; larger ones fail the
        // load.
        const int found =
            load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), t.name, t.count, name, t.out);
        if (found > 1) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

// The final true is no_alloc: the context holds descriptions only, and data needs a back-end
// buffer afterwards. `count` must cover every tensor created in it, as the memory is sized from it
// with only 256 bytes to spare.
ggml_context * derived_context(size_t count) {
    return ggml_init(ggml_init_params{count * ggml_tensor_overhead() + 256, nullptr, true});
}

// A slot's name is the layer prefix, the index, the part and the kind, such as
// "dec.blocks.3.self_attn.q.weight" with the prefix "dec.blocks.".
void bind_decoder_layer(weights::Binder & bind, const DecoderNames & names, int64_t h, int64_t inner, int i,
                        CohereDecBlock & b) {
    const auto vec = [&](ggml_tensor *& slot, int64_t n, const char * part, const char * kind) {
        bind(slot, weights::f32_only, {n}, "%s%d.%s.%s", names.layer, i, part, kind);
    };
    const auto attention = [&](const char * kind, CohereAttention & a) {
        const struct {
            ggml_tensor *& weight;
            ggml_tensor *& bias;
            const char * part;
        } parts[] = {{a.q_w, a.q_b, "q"}, {a.k_w, a.k_b, "k"}, {a.v_w, a.v_b, "v"}, {a.out_w, a.out_b, names.out}};
        // All four weights bind before the four biases; merging the two loops would change the
        // bind order.
        for (const auto & p : parts)
            bind(p.weight, weights::matrix_types, {h, h}, "%s%d.%s.%s.weight", names.layer, i, kind, p.part);
        for (const auto & p : parts) bind(p.bias, weights::f32_only, {h}, "%s%d.%s.%s.bias", names.layer, i, kind, p.part);
    };
    vec(b.norm_self_w, h, names.norm_self, "weight");
    vec(b.norm_self_b, h, names.norm_self, "bias");
    attention("self_attn", b.self);
    vec(b.norm_cross_w, h, names.norm_cross, "weight");
    vec(b.norm_cross_b, h, names.norm_cross, "bias");
    attention("cross_attn", b.cross);
    vec(b.norm_ff_w, h, names.norm_ff, "weight");
    vec(b.norm_ff_b, h, names.norm_ff, "bias");
    bind(b.ff_in_w, weights::matrix_types, {h, inner}, "%s%d.%s.weight", names.layer, i, names.ff_in);
    vec(b.ff_in_b, inner, names.ff_in, "bias");
    bind(b.ff_out_w, weights::matrix_types, {inner, h}, "%s%d.%s.weight", names.layer, i, names.ff_out);
    vec(b.ff_out_b, h, names.ff_out, "bias");
}

// After a failed bind, w.blocks may be shorter than enc_n_layers and hold null slots, so the
// caller has to check the binder before using it.
void bind_encoder(weights::Binder & bind, const CohereHParams & hp, CohereWeights & w) {
    bind_front(bind, hp, w);
    // Grown as blocks bind, so a layer count no file backs allocates nothing.
    for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i) bind_block(bind, hp, i, w.blocks.emplace_back());
}

// Needs the batch-norm data in memory, as it reads values and not only shapes. With no blocks it
// succeeds and leaves ctx and buffer untouched.
transcribe_status fold_block_batch_norms(std::vector<CohereBlock> & blocks, int64_t d, const BackendPlan & plan,
                                         ggml_context_ptr & ctx, SafeBufferPtr & buffer) {
    if (blocks.empty()) return TRANSCRIBE_OK;
    ctx.reset(derived_context(2 * blocks.size()));
    if (!ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // Every description must exist before the buffer is allocated, because the allocation covers
    // the tensors found in the context at that moment.
    for (CohereBlock & b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, d);
        b.bn_shift = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, d);
    }
    buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), plan.backends.back()));
    if (!buffer) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<float> scale, shift;
    // The two vectors are reused from block to block. Each must come back with d values to fill
    // its tensor.
    for (CohereBlock & b : blocks) {
        fold_batch_norm(b.bn_w, b.bn_b, b.bn_mean, b.bn_var, scale, shift);
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

// Collects the address of each pointwise slot along with its present tensor, so the promotion can
// redirect the block to the F32 copy. The addresses point into `blocks`, which must not grow
// meanwhile. F32 kernels are left out and stay as they are.
transcribe_status promote_block_pointwise(std::vector<CohereBlock> & blocks, BackendPlan & plan, const char * name,
                                          ggml_context_ptr & ctx, SafeBufferPtr & buffer) {
    std::vector<load_common::ConvPwF32Slot> slots;
    for (CohereBlock & b : blocks) {
        for (ggml_tensor ** slot : {&b.pw1_w, &b.pw2_w})
            if ((*slot)->type == GGML_TYPE_F16) slots.push_back({slot, *slot});
    }
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, slots, name, ctx, buffer);
}

}  // namespace transcribe::cohere
