/*
 * Finds the diariser's tensors by name in a ggml context, checks type and shape, and stores the
 * pointers in the encoder and head structs. Both loaders drive one Binder each, which remembers
 * the first fault, so long lists of binds need no checks between them. The hyperparameters must be
 * read first, since the expected shapes are derived from them. Batch-norm fusion is a later,
 * separate step: it reads tensor values, so the weight data must be in place by then. The structs
 * own no tensors; they are valid for as long as the contexts behind them.
 */
#include "blocks/sortformer/weights.h"

#include "base/backend.h"
#include "base/log.h"
#include "base/tensor_binder.h"
#include "base/weights.h"
#include "blocks/folded_batch_norm.h"

#include <cstdarg>
#include <cstdio>

namespace transcribe::sortformer {
namespace {

constexpr const char * kName = "sortformer";

// Binds tensors named prefix + name in order; after the first fault every
// further bind is skipped and the status stays TRANSCRIBE_ERR_GGUF.
class Binder {
public:
    // The prefix is kept as a pointer, not copied, so the string must outlive the binder.
    Binder(ggml_context * ctx, const char * prefix) : ctx_(ctx), prefix_(prefix != nullptr ? prefix : "") {}

    // An encoder tensor: presence first, with the family's own text, then the
    // types and exact sizes the graph builders rely on.
    void encoder(ggml_tensor *& slot, const weights::Types & types, const std::vector<int64_t> & ne, const char * format,
                 ...) __attribute__((format(printf, 5, 6))) {
        // After a fault the slot keeps its null, and the log shows the first cause without a trail
        // of follow-up errors.
        if (!ok()) return;
        va_list args;
        va_start(args, format);
        name(format, args);
        va_end(args);
        if (ggml_get_tensor(ctx_, name_) == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: missing conformer tensor %s", name_);
            status_ = TRANSCRIBE_ERR_GGUF;
            return;
        }
        // The tensor is known to exist here, so a null result means its type or its sizes were
        // refused.
        slot = weights::find_tensor(ctx_, name_, types, ne, kName);
        if (slot == nullptr) status_ = TRANSCRIBE_ERR_GGUF;
    }

    // A head tensor of [ne0] (ne1 < 0) or [ne0, ne1]; a negative expected
    // extent is not compared.
    void head(ggml_tensor *& slot, int64_t ne0, int64_t ne1, const char * format, ...)
        __attribute__((format(printf, 5, 6))) {
        if (!ok()) return;
        va_list args;
        va_start(args, format);
        name(format, args);
        va_end(args);
        ggml_tensor * t = ggml_get_tensor(ctx_, name_);
        if (t == nullptr) {
            fail("sortformer: missing tensor %s", name_);
            return;
        }
        // Beyond the listed extents a tensor must be flat, or the graph's
        // products and broadcasts would read past it.
        const bool shape_ok = (ne0 < 0 || t->ne[0] == ne0) && (ne1 < 0 ? t->ne[1] == 1 : t->ne[1] == ne1) &&
                              t->ne[2] == 1 && t->ne[3] == 1;
        // The message prints the expected extents as passed: a bias expected to hold 192 values
        // but stored with 256 reads have [256,1] want [192,-1].
        if (!shape_ok) {
            fail("sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]", name_,
                 static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(ne0),
                 static_cast<long long>(ne1));
            return;
        }
        // A negative ne1 marks a vector, which must be F32; a matrix may have any type of the
        // matrix set. The tensor's own extents are passed on because the comparison above has
        // settled the shape, which leaves the type to be judged.
        const weights::Types & types = ne1 < 0 ? weights::f32_only : weights::matrix_types;
        slot = weights::find_tensor(ctx_, name_, types, ne1 < 0 ? std::vector<int64_t>{t->ne[0]}
                                                             : std::vector<int64_t>{t->ne[0], t->ne[1]},
                                    kName);
        if (slot == nullptr) status_ = TRANSCRIBE_ERR_GGUF;
    }

    bool ok() const { return status_ == TRANSCRIBE_OK; }
    transcribe_status status() const { return status_; }

private:
    // Writes the full name into name_, which the lookup and the error messages share until the
    // next bind. Longer names are cut to 159 characters for the part and 191 for the whole, and
    // would then not be found.
    void name(const char * format, va_list args) {
        char part[160];
        std::vsnprintf(part, sizeof part, format, args);
        std::snprintf(name_, sizeof name_, "%s%s", prefix_, part);
    }
    // Logs and records the fault but does not leave the caller, which must return by itself.
    void fail(const char * format, ...) __attribute__((format(printf, 2, 3))) {
        char text[320];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", text);
        status_ = TRANSCRIBE_ERR_GGUF;
    }

    ggml_context * ctx_;
    const char * prefix_;
    char name_[192] = {};
    transcribe_status status_ = TRANSCRIBE_OK;
};

const weights::Types & kConv = weights::f32_or_f16;
const weights::Types & kMatrix = weights::matrix_types;
const weights::Types & kVector = weights::f32_only;

// Binds one encoder layer. Shapes follow ggml's order with the input extent first, so with d = 512
// and f = 2048 the weight of ff1.linear1 is {512, 2048} and that of ff1.linear2 {2048, 512}.
void bind_block(Binder & bind, ggml_context * ctx, const char * prefix, const SortformerHParams & hp, int i,
                fast_conformer::Block & b) {
    const int64_t d = hp.enc_d_model, f = hp.enc_d_ff, h = hp.enc_n_heads;
    const auto vec = [&](ggml_tensor *& slot, int64_t n, const char * part) {
        bind.encoder(slot, kVector, {n}, "enc.blocks.%d.%s", i, part);
    };
    const auto matrix = [&](ggml_tensor *& slot, int64_t in, int64_t out, const char * part) {
        bind.encoder(slot, kMatrix, {in, out}, "enc.blocks.%d.%s", i, part);
    };
    // A pointwise kernel stored with two dimensions is a matrix, else [1, in, out].
    const auto pointwise = [&](ggml_tensor *& slot, int64_t in, int64_t out, const char * part) {
        // The stored rank is needed before the bind, so the name is put together here too and must
        // stay equal to what Binder::name produces. An absent tensor takes the else branch, where
        // the binder reports it as missing.
        char name[192];
        std::snprintf(name, sizeof name, "%senc.blocks.%d.%s", prefix != nullptr ? prefix : "", i, part);
        const ggml_tensor * stored = ggml_get_tensor(ctx, name);
        if (stored != nullptr && ggml_n_dims(stored) == 2) {
            bind.encoder(slot, kMatrix, {in, out}, "enc.blocks.%d.%s", i, part);
        } else {
            bind.encoder(slot, kConv, {1, in, out}, "enc.blocks.%d.%s", i, part);
        }
    };
    vec(b.norm_ff1_w, d, "norm_ff1.weight");
    vec(b.norm_ff1_b, d, "norm_ff1.bias");
    matrix(b.ff1_linear1_w, d, f, "ff1.linear1.weight");
    matrix(b.ff1_linear2_w, f, d, "ff1.linear2.weight");
    vec(b.norm_attn_w, d, "norm_attn.weight");
    vec(b.norm_attn_b, d, "norm_attn.bias");
    matrix(b.attn_q_w, d, d, "attn.linear_q.weight");
    matrix(b.attn_k_w, d, d, "attn.linear_k.weight");
    matrix(b.attn_v_w, d, d, "attn.linear_v.weight");
    matrix(b.attn_out_w, d, d, "attn.linear_out.weight");
    matrix(b.attn_pos_w, d, d, "attn.linear_pos.weight");
    // One row of d / h values per attention head: 512 and 8 give {64, 8}. The head count must
    // therefore be at least 1 before a block is bound.
    bind.encoder(b.pos_bias_u, kVector, {d / h, h}, "enc.blocks.%d.attn.pos_bias_u", i);
    bind.encoder(b.pos_bias_v, kVector, {d / h, h}, "enc.blocks.%d.attn.pos_bias_v", i);
    vec(b.norm_conv_w, d, "norm_conv.weight");
    vec(b.norm_conv_b, d, "norm_conv.bias");
    // Twice the width comes out, since the conformer's gated linear unit halves the channels again
    // before the depthwise convolution.
    pointwise(b.conv_pw1_w, d, 2 * d, "conv.pointwise1.weight");
    // The middle extent of 1 makes the kernel depthwise: each of the d channels has its own
    // filter.
    bind.encoder(b.conv_dw_w, kConv, {hp.enc_conv_kernel, 1, d}, "enc.blocks.%d.conv.depthwise.weight", i);
    pointwise(b.conv_pw2_w, d, d, "conv.pointwise2.weight");
    // Read back as F32 vectors of E values by the folding.
    vec(b.conv_bn_w, d, "conv.bn.weight");
    vec(b.conv_bn_b, d, "conv.bn.bias");
    vec(b.conv_bn_mean, d, "conv.bn.running_mean");
    vec(b.conv_bn_var, d, "conv.bn.running_var");
    vec(b.norm_ff2_w, d, "norm_ff2.weight");
    vec(b.norm_ff2_b, d, "norm_ff2.bias");
    matrix(b.ff2_linear1_w, d, f, "ff2.linear1.weight");
    matrix(b.ff2_linear2_w, f, d, "ff2.linear2.weight");
    vec(b.norm_out_w, d, "norm_out.weight");
    vec(b.norm_out_b, d, "norm_out.bias");
    // The biases are as mandatory as the weights: a file without them fails to load.
    vec(b.ff1_linear1_b, f, "ff1.linear1.bias");
    vec(b.ff1_linear2_b, d, "ff1.linear2.bias");
    vec(b.attn_q_b, d, "attn.linear_q.bias");
    vec(b.attn_k_b, d, "attn.linear_k.bias");
    vec(b.attn_v_b, d, "attn.linear_v.bias");
    vec(b.attn_out_b, d, "attn.linear_out.bias");
    vec(b.conv_pw1_b, 2 * d, "conv.pointwise1.bias");
    vec(b.conv_dw_b, d, "conv.depthwise.bias");
    vec(b.conv_pw2_b, d, "conv.pointwise2.bias");
    vec(b.ff2_linear1_b, f, "ff2.linear1.bias");
    vec(b.ff2_linear2_b, d, "ff2.linear2.bias");
}

}  // namespace

// The buffer holds the data of tensors described in the context, so it is released before them.
// Afterwards the bn_scale and bn_shift pointers of the blocks fused into this object dangle and
// must not be used.
void FusedBatchNorm::reset() {
    buffer.reset();
    ctx.reset();
}

transcribe_status load_conformer_weights(ggml_context * ctx, const SortformerHParams & hp, fast_conformer::Encoder & w,
                                         const char * prefix) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Clears slots and blocks of an earlier load, as the block loop appends. After a failure w
    // holds the tensors bound up to the fault, so it must not be used unless the status is
    // TRANSCRIBE_OK.
    w = fast_conformer::Encoder{};
    Binder bind(ctx, prefix);
    const int64_t c = hp.enc_subsampling_channels, d = hp.enc_d_model;
    // Kernels of {3, 3, 1, c} work on one input channel per filter, and those of {1, 1, c, c} mix
    // the channels.
    bind.encoder(w.pre_conv0_w, kConv, {3, 3, 1, c}, "enc.pre_encode.conv.0.weight");
    bind.encoder(w.pre_conv0_b, kVector, {c}, "enc.pre_encode.conv.0.bias");
    bind.encoder(w.pre_conv2_w, kConv, {3, 3, 1, c}, "enc.pre_encode.conv.2.weight");
    bind.encoder(w.pre_conv2_b, kVector, {c}, "enc.pre_encode.conv.2.bias");
    bind.encoder(w.pre_conv3_w, kConv, {1, 1, c, c}, "enc.pre_encode.conv.3.weight");
    bind.encoder(w.pre_conv3_b, kVector, {c}, "enc.pre_encode.conv.3.bias");
    bind.encoder(w.pre_conv5_w, kConv, {3, 3, 1, c}, "enc.pre_encode.conv.5.weight");
    bind.encoder(w.pre_conv5_b, kVector, {c}, "enc.pre_encode.conv.5.bias");
    bind.encoder(w.pre_conv6_w, kConv, {1, 1, c, c}, "enc.pre_encode.conv.6.weight");
    bind.encoder(w.pre_conv6_b, kVector, {c}, "enc.pre_encode.conv.6.bias");
    // The projection takes all channels of all remaining mel bands as one vector: 256 channels and
    // 10 bands make 2560 inputs.
    bind.encoder(w.pre_out_w, kMatrix, {c * hp.subsampled_mels(), d}, "enc.pre_encode.out.weight");
    bind.encoder(w.pre_out_b, kVector, {d}, "enc.pre_encode.out.bias");
    // Grown as blocks bind, so a layer count no file backs allocates nothing.
    for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i) bind_block(bind, ctx, prefix, hp, i, w.blocks.emplace_back());
    return bind.status();
}

transcribe_status build_sortformer_weights(ggml_context * ctx, const SortformerHParams & hp, SortformerWeights & w,
                                           const char * prefix) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    w = SortformerWeights{};
    Binder bind(ctx, prefix);
    const int64_t E = hp.enc_d_model, D = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
    bind.head(w.encoder_proj_w, E, D, "diar.encoder_proj.weight");
    bind.head(w.encoder_proj_b, D, -1, "diar.encoder_proj.bias");
    for (int i = 0; i < hp.tf_n_layers && bind.ok(); ++i) {
        // The reference, and the slot addresses in the table below, hold until the next
        // emplace_back may move the blocks; they are used up within this pass.
        SortformerTfBlock & b = w.blocks.emplace_back();
        // One row per tensor, with the address of the slot to fill. A ne1 of -1 asks for a vector
        // of ne0 values.
        const struct {
            ggml_tensor ** slot;
            const char * suffix;
            int64_t ne0, ne1;
        } rows[] = {
            {&b.norm_1_w, "norm_1.weight", D, -1}, {&b.norm_1_b, "norm_1.bias", D, -1},
            {&b.q_w, "attn.q.weight", D, D},       {&b.q_b, "attn.q.bias", D, -1},
            {&b.k_w, "attn.k.weight", D, D},       {&b.k_b, "attn.k.bias", D, -1},
            {&b.v_w, "attn.v.weight", D, D},       {&b.v_b, "attn.v.bias", D, -1},
            {&b.out_w, "attn.out.weight", D, D},   {&b.out_b, "attn.out.bias", D, -1},
            {&b.norm_2_w, "norm_2.weight", D, -1}, {&b.norm_2_b, "norm_2.bias", D, -1},
            {&b.ff_in_w, "ff.in.weight", D, F},    {&b.ff_in_b, "ff.in.bias", F, -1},
            {&b.ff_out_w, "ff.out.weight", F, D},  {&b.ff_out_b, "ff.out.bias", D, -1},
        };
        // The suffix goes in as an argument and not as part of the format, which keeps the format
        // a literal the compiler can check.
        for (const auto & row : rows) bind.head(*row.slot, row.ne0, row.ne1, "tf.blocks.%d.%s", i, row.suffix);
    }
    bind.head(w.fc1_w, D, D, "diar.fc1.weight");
    bind.head(w.fc1_b, D, -1, "diar.fc1.bias");
    bind.head(w.single_spk_head_w, D, S, "diar.single_spk_head.weight");
    bind.head(w.single_spk_head_b, S, -1, "diar.single_spk_head.bias");
    // Takes 2 * D inputs, unlike the single-speaker head: D = 192 and S = 4 require [384, 4].
    bind.head(w.spk_head_w, 2 * D, S, "diar.spk_head.weight");
    bind.head(w.spk_head_b, S, -1, "diar.spk_head.bias");
    return bind.status();
}

// With fixed running statistics a batch norm is linear per channel, so two vectors can replace
// four. Weight 2, bias 1, mean 3 and variance 4 give (x - 3) / 2 * 2 + 1 = x - 2, epsilon aside:
// scale 1, shift -2. The blocks end up pointing into out, which must live as long as they are
// used.
transcribe_status fuse_conformer_bn_core(std::vector<fast_conformer::Block> & blocks, int64_t channels, ggml_backend_t backend,
                                         FusedBatchNorm & out) {
    // Leaves out untouched, including anything it held before.
    if (blocks.empty()) return TRANSCRIBE_OK;
    out.reset();
    // Sized for descriptors alone, two per block plus some slack, so 17 blocks need room for 34.
    // The last argument turns off data allocation in the context; the values go into the back
    // end's buffer.
    out.ctx.reset(ggml_init(ggml_init_params{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true}));
    if (!out.ctx) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "sortformer: batch-norm fusion context allocation failed");
    // All tensors must exist before the buffer is allocated, because that call places the ones it
    // finds in the context.
    for (fast_conformer::Block & b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(out.ctx.get(), GGML_TYPE_F32, channels);
        b.bn_shift = ggml_new_tensor_1d(out.ctx.get(), GGML_TYPE_F32, channels);
    }
    out.buffer.reset(ggml_backend_alloc_ctx_tensors(out.ctx.get(), backend));
    if (!out.buffer)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "sortformer: batch-norm fusion buffer allocation failed");
    // Reused from block to block. Each must come back with channels values, since its own size
    // decides how many bytes are written to the tensor.
    std::vector<float> scale, shift;
    for (fast_conformer::Block & b : blocks) {
        fold_batch_norm(b.conv_bn_w, b.conv_bn_b, b.conv_bn_mean, b.conv_bn_var, scale, shift);
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

// Reads the hyperparameters, then binds encoder and head, stopping at the first failure with the
// earlier parts left in out. The prefix applies to tensor names and is not passed to the
// hyperparameter read. Fusion is left to fuse_embedded_diar_bn.
transcribe_status init_embedded_diarizer(const gguf_context * gguf, ggml_context * ctx, const char * prefix,
                                         SortformerEmbedded & out) {
    if (gguf == nullptr || ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (const transcribe_status s = read_sortformer_hparams(gguf, out.hparams); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = load_conformer_weights(ctx, out.hparams, out.encoder, prefix); s != TRANSCRIBE_OK)
        return s;
    return build_sortformer_weights(ctx, out.hparams, out.head, prefix);
}

// The channel count is the encoder width, the same length the batch-norm vectors were checked
// against when bound.
transcribe_status fuse_embedded_diar_bn(SortformerEmbedded & diarizer, ggml_backend_t backend, FusedBatchNorm & out) {
    return fuse_conformer_bn_core(diarizer.encoder.blocks, diarizer.hparams.enc_d_model, backend, out);
}

}  // namespace transcribe::sortformer
