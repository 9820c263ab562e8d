/*
 * Loads a Cohere model in two stages and lists the family's operations. The header stage reads the
 * hyperparameters and the tokenizer and derives the decoding limits from them. The weight stage
 * relies on those values to check tensor shapes, places the tensors and then runs three rewrites
 * that replace some of them with derived ones. The derived tensors live in contexts and buffers
 * owned by the model, next to the file's own.
 */
#include "arch/cohere/cohere.h"

#include "arch/cohere/run.h"
#include "base/log.h"
#include "base/tensor_binder.h"
#include "blocks/folded_batch_norm.h"
#include "blocks/recogniser.h"

namespace transcribe::cohere {
namespace {

constexpr const char * kName = "cohere";

// The token table, its width checked; the tokenizer must stay inside its rows
// (a prompt piece beyond them reads past the table, an eos beyond them never ends decoding).
void bind_token_table(weights::Binder & bind, ggml_context * ctx, const CohereHParams & hp, CohereWeights & w) {
    // Nothing is looked up once an earlier tensor has been refused.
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
    // The table may have more rows than the tokenizer has pieces, but not fewer. With 1000 rows,
    // 1000 pieces pass and 1001 are refused; the highest end token that passes below is 999.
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
    // Set only after every check, so a null token_embd tells the caller that the table was
    // refused.
    w.token_embd = t;
}

}  // namespace

namespace {

void set_decode_limits(CohereModel & m) {
    const CohereHParams & hp = m.hparams;
    // With a value missing or not positive the limits are left as they were, which also avoids a
    // division by zero.
    if (hp.dec_max_seq_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return;
    m.limits.known = true;
    m.limits.max_positions = hp.dec_max_seq_len;
    // Duration of one encoder frame: a subsampling of 8 with a hop of 160 samples at 16000 Hz
    // gives 8 * 160 * 1000 / 16000 = 80 ms.
    m.limits.ms_per_encoder_frame =
        static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / static_cast<double>(hp.sample_rate);
    // One key and one value vector per layer: a width of 1024 and 8 layers give 2 * 1024 * 8 =
    // 16384 values. The product is taken in 64 bits.
    m.limits.kv_values_per_position = 2 * int64_t{hp.dec_hidden} * hp.dec_n_layers;
}

// Copies a tensor to host memory. It must be F32, because the byte count is taken as four per
// element whatever the type.
std::vector<float> read_floats(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

}  // namespace

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamp_granularity = 0;
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

transcribe_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Starting from an empty record matters because the decoder layers are appended; a second call
    // would otherwise add to the old ones.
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
    // The layer is appended before its tensors are bound, so after a refusal the last entry may be
    // incomplete. The loop then stops, and the returned status tells the caller.
    for (int i = 0; i < hp.dec_n_layers && bind.ok(); ++i)
        bind_decoder_layer(bind, names, h, hp.dec_inner, i, w.dec_blocks.emplace_back());
    bind(w.final_norm_w, weights::f32_only, {h}, "dec.final_norm.weight");
    bind(w.final_norm_b, weights::f32_only, {h}, "dec.final_norm.bias");
    // The head reuses the token table, so its bias has one value per table row and not per
    // tokenizer piece. The table must therefore be bound first, and is null here if it was
    // refused.
    if (w.token_embd != nullptr) bind(w.head_b, weights::f32_only, {w.token_embd->ne[1]}, "head.bias");
    return bind.status();
}

transcribe_status fuse_batch_norm(CohereModel & m) {
    return fold_block_batch_norms(m.weights.blocks, m.hparams.enc_d_model, m.plan, m.bn_ctx, m.bn_buffer);
}

// Adds each block's query bias to its two position biases ahead of time, which saves that addition
// in every encoder pass. With a bias of 0.5 and a u of 0.25 the stored u' is 0.75, and W_q x + u'
// equals the former sum. It can run only once per model, since it clears the q_b it reads.
transcribe_status fuse_encoder_q_bias(CohereModel & m) {
    std::vector<CohereBlock> & blocks = m.weights.blocks;
    if (blocks.empty()) return TRANSCRIBE_OK;
    m.q_bias_ctx.reset(derived_context(2 * blocks.size()));
    if (!m.q_bias_ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> fused;  // (u', v') per block
    for (const CohereBlock & b : blocks) {
        // Duplicating copies type and shape but no values; those are written after the allocation.
        // Each block needs its own pair because its query bias differs.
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
            // Values are matched by flat index, so the query bias must have at least as many as
            // the position bias, in the same order.
            for (size_t k = 0; k < sum.size(); ++k) sum[k] += q[k];
            ggml_backend_tensor_set(out, sum.data(), 0, sum.size() * sizeof(float));
            *slot = out;
        }
        // The bias is now inside both sums; leaving it here would let it be added a second time.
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
    // The local owner keeps the model until the release at the end, so a failure on the way frees
    // it and leaves the caller's pointer null.
    auto model = new_recogniser_model<CohereModel>(arch, loader, "cohere-asr", apply_family_invariants);
    CohereHParams & hp = model->hparams;
    if (const transcribe_status s = read_recogniser_header(loader.gguf(), *model, model->tokenizer_,
                                                           [&] { return read_cohere_hparams(loader.gguf(), hp); });
        s != TRANSCRIBE_OK)
        return s;
    model->caps.max_audio_ms = cohere_max_audio_ms(hp, true);
    model->caps.min_samples = mel_shortest_input(mel_config(hp));
    set_decode_limits(*model);
    // The piece count and the special tokens come from the tokenizer and not from the
    // hyperparameter keys, so they can be set only after the header has been read.
    hp.n_vocab = static_cast<int32_t>(model->tokenizer_.pieces.size());
    hp.bos_id = model->tokenizer_.bos_token_id;
    hp.eos_id = model->tokenizer_.eos_token_id;
    // Greedy decoding stops on this token, so a model without one is refused at load.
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
    // The tables go into the config before the front end is built from it.
    if (const transcribe_status s = read_frontend_tables(loader, m->hparams, kName, config); s != TRANSCRIBE_OK) return s;
    m->mel.reset();
    m->mel.emplace(config);
    if (const transcribe_status s =
            place_recogniser_weights(loader, params, kName, *m, {m->tensors, m->plan, m->storage},
                                     [&](ggml_context * ctx) { return build_cohere_weights(ctx, m->hparams, m->weights); });
        s != TRANSCRIBE_OK)
        return s;
    // These steps read tensor values back, so they must follow the placing of the weights. The
    // first failure ends the load.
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
