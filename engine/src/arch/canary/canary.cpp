/*
 * Loads a Canary model in two stages and defines the operations table that ties the family
 * together. load_header creates the CanaryModel, reads and checks its metadata, and derives the
 * features, audio limits and end token. load_weights relies on those hyper-parameters to build the
 * mel front end, bind and place the tensors, and then rework the encoder blocks.
 * build_canary_weights does the binding by name and shape, with the binder carrying a failure
 * through to its final status.
 */
#include "arch/canary/canary.h"

#include "arch/canary/prompt.h"
#include "arch/canary/run.h"
#include "base/log.h"
#include "base/tensor_binder.h"
#include "blocks/recogniser.h"

#include <cstdio>

namespace transcribe::canary {
namespace {

constexpr const char * kName = "canary";

// Looked up without a type check: any type get_rows reads will do.
void bind_token_table(weights::Binder & bind, ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w) {
    // After an earlier failure the table is not looked up, so the first reason stays the one
    // reported.
    if (!bind.ok()) return;
    ggml_tensor * t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (t == nullptr) return bind.fail("canary: missing tensor \"dec.embed.token.weight\"");
    const int64_t d = hp.net.dec_hidden, v = hp.vocab_size;
    // ggml puts the row width first: with a hidden size of 1024 and 5000 tokens the shape must be
    // [1024,5000]. The dimension test also refuses a table with a third axis longer than 1, which
    // the first two sizes would not show.
    if (t->ne[0] != d || t->ne[1] != v || ggml_n_dims(t) > 2) {
        char message[256];
        snprintf(message, sizeof message, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                 static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(d),
                 static_cast<long long>(v));
        return bind.fail(message);
    }
    w.token_embd = t;
}

void set_decode_limits(CanaryModel & m) {
    const cohere::CohereHParams & n = m.hparams.net;
    if (n.dec_max_seq_len <= 0) return;
    m.limits.known = true;
    m.limits.max_positions = n.dec_max_seq_len;
    m.limits.prompt_tokens = 0;  // the prompt's length depends on the run
    m.limits.min_budget = 512;
    // Milliseconds of audio behind one encoder frame: subsampling 8, hop 160 and 16000 Hz give 8 *
    // 160 * 1000 / 16000 = 80. A missing factor gives 0 rather than a division by zero.
    m.limits.ms_per_encoder_frame =
        n.subsampling_factor > 0 && n.hop_length > 0 && n.sample_rate > 0
            ? static_cast<double>(n.subsampling_factor) * n.hop_length * 1000.0 / static_cast<double>(n.sample_rate)
            : 0.0;
    // One key vector and one value vector per layer: hidden size 1024 and 8 layers give 2 * 1024 *
    // 8 = 16384 values. The product is widened to 64 bits before it is multiplied out.
    m.limits.kv_values_per_position = 2 * int64_t{n.dec_hidden} * n.dec_n_layers;
}

}  // namespace

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = true;
    model.caps.timestamp_granularity = 0;
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED | TRANSCRIBE_FEATURE_PNC;
}

transcribe_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Starting from empty weights matters because the decoder loop appends to dec_blocks; a second
    // call on the same object would otherwise add to the old layers.
    w = CanaryWeights{};
    const cohere::CohereHParams & n = hp.net;
    weights::Binder bind(ctx, kName);
    cohere::bind_encoder(bind, n, w);
    const int64_t d = n.dec_hidden;
    // The projection maps encoder width to decoder width. Without it both fields stay as the reset
    // left them.
    if (hp.encoder_decoder_proj) {
        bind(w.enc_dec_proj_w, weights::matrix_types, {n.enc_d_model, d}, "enc.proj.weight");
        bind(w.enc_dec_proj_b, weights::f32_only, {d}, "enc.proj.bias");
    }
    bind_token_table(bind, ctx, hp, w);
    bind(w.pos_enc, weights::f32_only, {d, n.dec_max_seq_len}, "dec.embed.pos_enc");
    bind(w.embed_norm_w, weights::f32_only, {d}, "dec.embed.norm.weight");
    bind(w.embed_norm_b, weights::f32_only, {d}, "dec.embed.norm.bias");
    const cohere::DecoderNames names{"dec.layer.", "norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down"};
    // The loop ends at the first refused tensor, and the later bind calls still run before the
    // status is returned.
    for (int i = 0; i < n.dec_n_layers && bind.ok(); ++i)
        cohere::bind_decoder_layer(bind, names, d, n.dec_inner, i, w.dec_blocks.emplace_back());
    bind(w.final_norm_w, weights::f32_only, {d}, "dec.norm.weight");
    bind(w.final_norm_b, weights::f32_only, {d}, "dec.norm.bias");
    bind(w.head_w, weights::matrix_types, {d, hp.vocab_size}, "dec.head.weight");
    bind(w.head_b, weights::f32_only, {hp.vocab_size}, "dec.head.bias");
    return bind.status();
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The model stays owned by this local until release() at the end, so each error return frees
    // it and leaves *out null.
    auto model = new_recogniser_model<CanaryModel>(arch, loader, "canary", apply_family_invariants);
    CanaryHParams & hp = model->hparams;
    if (const transcribe_status s = read_recogniser_header(loader.gguf(), *model, model->tokenizer_,
                                                           [&] { return read_canary_hparams(loader.gguf(), hp); });
        s != TRANSCRIBE_OK)
        return s;
    // Mirrors what encode_canary2_prefix needs: a single shared vocabulary or per-language ranges
    // to encode the text with. A canary2 file whose sub-vocabularies were dropped while reading
    // therefore does not offer prefixes.
    if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty()))
        model->features |= TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
    else
        model->features &= ~uint64_t{TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX};
    model->caps.max_audio_ms = canary_max_audio_ms(hp);
    model->caps.min_samples = mel_shortest_input(cohere::mel_config(hp.net), 1, true);
    set_decode_limits(*model);
    const auto n_vocab = static_cast<int32_t>(model->tokenizer_.pieces.size());
    // A tokenizer without pieces skips the comparison; otherwise its size must equal the rows of
    // the token table and the head.
    if (n_vocab > 0 && n_vocab != hp.vocab_size)
        return log_error(TRANSCRIBE_ERR_GGUF, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
                         n_vocab, hp.vocab_size);
    // The tokenizer's own end token wins, and the special-token id is the fallback when the
    // tokenizer has none (a negative id).
    hp.eos_id = model->tokenizer_.eos_token_id >= 0 ? model->tokenizer_.eos_token_id : hp.special.endoftext;
    if (hp.eos_id < 0)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — "
                         "regenerate GGUF");
    // The tokenizer's end token was not covered by the id checks made while reading the
    // hyper-parameters, so its upper bound is tested here.
    if (hp.eos_id >= hp.vocab_size)
        return log_error(TRANSCRIBE_ERR_GGUF, "canary: eos_token_id (%d) is not below stt.canary.decoder.vocab_size (%d)",
                         hp.eos_id, hp.vocab_size);
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    auto * m = dynamic_cast<CanaryModel *>(base);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The config passes through read_frontend_tables before the front end is constructed from it,
    // so the mel object must be built after that call succeeds.
    MelConfig config = cohere::mel_config(m->hparams.net);
    if (const transcribe_status s = cohere::read_frontend_tables(loader, m->hparams.net, kName, config);
        s != TRANSCRIBE_OK)
        return s;
    m->mel.reset();
    m->mel.emplace(config);
    if (const transcribe_status s =
            place_recogniser_weights(loader, params, kName, *m, {m->tensors, m->plan, m->storage},
                                     [&](ggml_context * ctx) { return build_canary_weights(ctx, m->hparams, m->weights); });
        s != TRANSCRIBE_OK)
        return s;
    // This step and the next work on the encoder blocks, so they must follow the binding above.
    // The model keeps the contexts and buffers they fill alongside the weights.
    if (const transcribe_status s = cohere::fold_block_batch_norms(m->weights.blocks, m->hparams.net.enc_d_model,
                                                                   m->plan, m->bn_ctx, m->bn_buffer);
        s != TRANSCRIBE_OK)
        return s;
    return cohere::promote_block_pointwise(m->weights.blocks, m->plan, kName, m->promoted_ctx, m->promoted_buffer);
}

const ArchOps arch = {
    .name = "canary",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .run_validate = run_validate,
};

}  // namespace transcribe::canary
