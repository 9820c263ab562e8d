#include "arch/cohere/cohere.h"

#include "arch/cohere/run.h"
#include "arch/recogniser.h"
#include "base/log.h"
#include "base/tensor_binder.h"
#include "blocks/folded_batch_norm.h"

namespace transcribe::cohere {
namespace {

constexpr const char * kName = "cohere";
const weights::Types & conv_types = weights::f32_or_f16;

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
    bind(b.pos_bias_u, weights::f32_only, {d / heads, heads}, "enc.blocks.%d.attn.pos_bias_u", i);
    bind(b.pos_bias_v, weights::f32_only, {d / heads, heads}, "enc.blocks.%d.attn.pos_bias_v", i);
    vec(b.norm_conv_w, d, "norm_conv.weight");
    vec(b.norm_conv_b, d, "norm_conv.bias");
    bind(b.pw1_w, conv_types, {1, d, 2 * d}, "enc.blocks.%d.conv.pointwise1.weight", i);
    vec(b.pw1_b, 2 * d, "conv.pointwise1.bias");
    bind(b.dw_w, conv_types, {k, 1, d}, "enc.blocks.%d.conv.depthwise.weight", i);
    vec(b.dw_b, d, "conv.depthwise.bias");
    bind(b.pw2_w, conv_types, {1, d, d}, "enc.blocks.%d.conv.pointwise2.weight", i);
    vec(b.pw2_b, d, "conv.pointwise2.bias");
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

// The token table, its width checked; the tokenizer must stay inside its rows
// (a prompt piece beyond them reads past the table, an eos beyond them never ends decoding).
void bind_token_table(weights::Binder & bind, ggml_context * ctx, const CohereHParams & hp, CohereWeights & w) {
    if (!bind.ok()) return;
    ggml_tensor * t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    char message[256];
    if (t == nullptr) return bind.fail("cohere: missing tensor \"dec.embed.token.weight\"");
    if (t->ne[0] != hp.dec_hidden) {
        snprintf(message, sizeof message, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                 static_cast<long long>(t->ne[0]), static_cast<long long>(hp.dec_hidden));
        return bind.fail(message);
    }
    const int64_t rows = t->ne[1];
    if (hp.n_vocab > rows) {
        snprintf(message, sizeof message, "cohere: tokenizer has %d pieces but dec.embed.token.weight has %lld rows",
                 hp.n_vocab, static_cast<long long>(rows));
        return bind.fail(message);
    }
    if (hp.eos_id >= rows) {
        snprintf(message, sizeof message, "cohere: eos_token_id %d is not below the %lld rows of dec.embed.token.weight",
                 hp.eos_id, static_cast<long long>(rows));
        return bind.fail(message);
    }
    w.token_embd = t;
}

}  // namespace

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
        const int found =
            load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), t.name, t.count, name, t.out);
        if (found > 1) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

namespace {

void set_decode_limits(CohereModel & m) {
    const CohereHParams & hp = m.hparams;
    if (hp.dec_max_seq_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return;
    m.limits.known = true;
    m.limits.max_positions = hp.dec_max_seq_len;
    m.limits.ms_per_encoder_frame =
        static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / static_cast<double>(hp.sample_rate);
    m.limits.kv_values_per_position = 2 * int64_t{hp.dec_hidden} * hp.dec_n_layers;
}

// A context of `count` descriptions and no data, or 7.
ggml_context * derived_context(size_t count) {
    return ggml_init(ggml_init_params{count * ggml_tensor_overhead() + 256, nullptr, true});
}

std::vector<float> read_floats(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

}  // namespace

CohereModel::~CohereModel() {
    q_bias_buffer.reset();
    q_bias_ctx.reset();
    bn_buffer.reset();
    bn_ctx.reset();
    promoted_buffer.reset();
    promoted_ctx.reset();
    tensors.reset();
    storage.reset();
    plan.reset();
    primary_backend = nullptr;
    mel.reset();
}

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamp_granularity = 0;
    model.features |= 0x8;
}

transcribe_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    w = CohereWeights{};
    weights::Binder bind(ctx, kName);
    bind_encoder(bind, hp, w);
    const int64_t h = hp.dec_hidden;
    bind(w.enc_dec_proj_w, weights::matrix_types, {hp.enc_d_model, h}, "enc_dec_proj.weight");
    bind(w.enc_dec_proj_b, weights::f32_only, {h}, "enc_dec_proj.bias");
    bind_token_table(bind, ctx, hp, w);
    bind(w.pos_enc, weights::f32_only, {h, hp.dec_max_seq_len}, "dec.embed.pos_enc");
    bind(w.embed_norm_w, weights::f32_only, {h}, "dec.embed.norm.weight");
    bind(w.embed_norm_b, weights::f32_only, {h}, "dec.embed.norm.bias");
    const DecoderNames names{"dec.blocks.", "norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in", "ff.dense_out"};
    for (int i = 0; i < hp.dec_n_layers && bind.ok(); ++i)
        bind_decoder_layer(bind, names, h, hp.dec_inner, i, w.dec_blocks.emplace_back());
    bind(w.final_norm_w, weights::f32_only, {h}, "dec.final_norm.weight");
    bind(w.final_norm_b, weights::f32_only, {h}, "dec.final_norm.bias");
    if (w.token_embd != nullptr) bind(w.head_b, weights::f32_only, {w.token_embd->ne[1]}, "head.bias");
    return bind.status();
}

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

void bind_encoder(weights::Binder & bind, const CohereHParams & hp, CohereWeights & w) {
    bind_front(bind, hp, w);
    // Grown as blocks bind, so a layer count no file backs allocates nothing.
    for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i) bind_block(bind, hp, i, w.blocks.emplace_back());
}

transcribe_status fold_block_batch_norms(std::vector<CohereBlock> & blocks, int64_t d, const BackendPlan & plan,
                                         ggml_context_ptr & ctx, SafeBufferPtr & buffer) {
    if (blocks.empty()) return TRANSCRIBE_OK;
    ctx.reset(derived_context(2 * blocks.size()));
    if (!ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    for (CohereBlock & b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, d);
        b.bn_shift = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, d);
    }
    buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), plan.backends.back()));
    if (!buffer) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<float> scale, shift;
    for (CohereBlock & b : blocks) {
        fold_batch_norm(b.bn_w, b.bn_b, b.bn_mean, b.bn_var, scale, shift);
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

transcribe_status promote_block_pointwise(std::vector<CohereBlock> & blocks, BackendPlan & plan, const char * name,
                                          ggml_context_ptr & ctx, SafeBufferPtr & buffer) {
    std::vector<load_common::ConvPwF32Slot> slots;
    for (CohereBlock & b : blocks) {
        for (ggml_tensor ** slot : {&b.pw1_w, &b.pw2_w})
            if ((*slot)->type == GGML_TYPE_F16) slots.push_back({slot, *slot});
    }
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, slots, name, ctx, buffer);
}

transcribe_status fuse_batch_norm(CohereModel & m) {
    return fold_block_batch_norms(m.weights.blocks, m.hparams.enc_d_model, m.plan, m.bn_ctx, m.bn_buffer);
}

transcribe_status fuse_encoder_q_bias(CohereModel & m) {
    std::vector<CohereBlock> & blocks = m.weights.blocks;
    if (blocks.empty()) return TRANSCRIBE_OK;
    m.q_bias_ctx.reset(derived_context(2 * blocks.size()));
    if (!m.q_bias_ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> fused;  // (u', v') per block
    for (const CohereBlock & b : blocks) {
        ggml_tensor * u = ggml_dup_tensor(m.q_bias_ctx.get(), b.pos_bias_u);
        ggml_tensor * v = ggml_dup_tensor(m.q_bias_ctx.get(), b.pos_bias_v);
        ggml_set_name(u, ggml_get_name(b.pos_bias_u));
        ggml_set_name(v, ggml_get_name(b.pos_bias_v));
        fused.emplace_back(u, v);
    }
    m.q_bias_buffer.reset(ggml_backend_alloc_ctx_tensors(m.q_bias_ctx.get(), m.plan.primary));
    if (!m.q_bias_buffer) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m.q_bias_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (size_t i = 0; i < blocks.size(); ++i) {
        CohereBlock & b = blocks[i];
        // The query enters attention only as (W_q x + b_q + u) and (W_q x + b_q + v).
        const std::vector<float> q = read_floats(b.q_b);
        for (auto [slot, out] : {std::pair{&b.pos_bias_u, fused[i].first}, std::pair{&b.pos_bias_v, fused[i].second}}) {
            std::vector<float> sum = read_floats(*slot);
            for (size_t k = 0; k < sum.size(); ++k) sum[k] += q[k];
            ggml_backend_tensor_set(out, sum.data(), 0, sum.size() * sizeof(float));
            *slot = out;
        }
        b.q_b = nullptr;
    }
    log_msg(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", blocks.size());
    return TRANSCRIBE_OK;
}

transcribe_status promote_conv_pw_to_f32_on_cpu(CohereModel & m) {
    return promote_block_pointwise(m.weights.blocks, m.plan, kName, m.promoted_ctx, m.promoted_buffer);
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = new_recogniser_model<CohereModel>(arch, loader, "cohere-asr", apply_family_invariants);
    CohereHParams & hp = model->hparams;
    if (const transcribe_status s = read_recogniser_header(loader.gguf(), *model, model->tokenizer_,
                                                           [&] { return read_cohere_hparams(loader.gguf(), hp); });
        s != TRANSCRIBE_OK)
        return s;
    model->caps.max_audio_ms = cohere_max_audio_ms(hp, true);
    model->caps.min_samples = mel_shortest_input(mel_config(hp));
    set_decode_limits(*model);
    hp.n_vocab = static_cast<int32_t>(model->tokenizer_.pieces.size());
    hp.bos_id = model->tokenizer_.bos_token_id;
    hp.eos_id = model->tokenizer_.eos_token_id;
    if (hp.eos_id < 0)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    auto * m = dynamic_cast<CohereModel *>(base);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    MelConfig config = mel_config(m->hparams);
    if (const transcribe_status s = read_frontend_tables(loader, m->hparams, kName, config); s != TRANSCRIBE_OK) return s;
    m->mel.reset();
    m->mel.emplace(config);
    if (const transcribe_status s =
            place_recogniser_weights(loader, params, kName, *m, {m->tensors, m->plan, m->storage},
                                     [&](ggml_context * ctx) { return build_cohere_weights(ctx, m->hparams, m->weights); });
        s != TRANSCRIBE_OK)
        return s;
    for (transcribe_status (*step)(CohereModel &) : {fuse_batch_norm, fuse_encoder_q_bias, promote_conv_pw_to_f32_on_cpu})
        if (const transcribe_status s = step(*m); s != TRANSCRIBE_OK) return s;
    return TRANSCRIBE_OK;
}

const ArchOps arch = {
    .name = "cohere_asr",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::cohere
