/*
 * Loads a Granite Speech model and supplies the operations table through which it is used.
 * load_header fills the capabilities, chat token ids, hyperparameters and decoder budget from the
 * file's metadata; load_weights then binds tensors by name and shape against those hyperparameters
 * and folds the encoder norms. The order matters, because every expected tensor shape comes from
 * values the header step has read and checked. run_validate uses the feature bits set at load time
 * to refuse requests this family cannot serve.
 */
#include "arch/granite_speech/granite_speech.h"

#include "arch/granite_speech/run.h"
#include "base/env.h"
#include "base/log.h"
#include "base/metadata.h"
#include "base/params.h"
#include "base/tensor_binder.h"
#include "base/weights.h"
#include "blocks/granite_audio.h"

#include <memory>
#include <utility>

namespace transcribe::granite {
namespace {

constexpr const char * kName = "granite";

void bind_projector_block(weights::Binder & bind, const GraniteHParams & hp, int i, GraniteProjBlock & b) {
    const int64_t q = hp.prj_hidden, ce = hp.prj_encoder_hidden, f = hp.prj_intermediate;
    // Shapes are {in, out} because ggml stores a matrix with its input width first; the bias has
    // the output width.
    const auto linear = [&](ggml_tensor *& weight, ggml_tensor *& bias, int64_t in, int64_t out, const char * part) {
        bind(weight, weights::matrix_types, {in, out}, "proj.qformer.blocks.%d.%s.weight", i, part);
        bind(bias, weights::f32_only, {out}, "proj.qformer.blocks.%d.%s.bias", i, part);
    };
    const auto norm = [&](ggml_tensor *& weight, ggml_tensor *& bias, const char * part) {
        bind(weight, weights::f32_only, {q}, "proj.qformer.blocks.%d.%s.weight", i, part);
        bind(bias, weights::f32_only, {q}, "proj.qformer.blocks.%d.%s.bias", i, part);
    };
    linear(b.self_q_w, b.self_q_b, q, q, "self_attn.q");
    linear(b.self_k_w, b.self_k_b, q, q, "self_attn.k");
    linear(b.self_v_w, b.self_v_b, q, q, "self_attn.v");
    linear(b.self_out_w, b.self_out_b, q, q, "self_attn.out");
    norm(b.norm_self_w, b.norm_self_b, "norm_self_attn");
    linear(b.cross_q_w, b.cross_q_b, q, q, "cross_attn.q");
    // Keys and values read encoder frames, so their input width is ce, while the other attention
    // matrices work at the projector's own width q.
    linear(b.cross_k_w, b.cross_k_b, ce, q, "cross_attn.k");
    linear(b.cross_v_w, b.cross_v_b, ce, q, "cross_attn.v");
    linear(b.cross_out_w, b.cross_out_b, q, q, "cross_attn.out");
    norm(b.norm_cross_w, b.norm_cross_b, "norm_cross_attn");
    linear(b.ffn_up_w, b.ffn_up_b, q, f, "ffn.up");
    linear(b.ffn_down_w, b.ffn_down_b, f, q, "ffn.down");
    norm(b.norm_ffn_w, b.norm_ffn_b, "norm_ffn");
}

// q audio tokens per window of W encoder frames, two mel hops each.
void fill_decoder_budget(transcribe_model & m, const GraniteHParams & hp) {
    const int32_t q = hp.queries_per_window(), hop = hp.frontend.mel.hop_length, rate = hp.frontend.mel.sample_rate;
    // Leaves the budget untouched, with valid not set here, when a value is missing; q and rate
    // are also divisors below.
    if (q < 1 || hop < 1 || rate < 1 || hp.dec_max_position_embeddings < 1) return;
    transcribe_model::DecoderBudget & b = m.decoder_budget;
    b.valid = true;
    b.n_ctx = hp.dec_max_position_embeddings;
    b.prompt_allowance = k_prompt_allowance;
    b.generation_reserve = k_generation_reserve;
    // With W = 15, q = 3, hop = 160 and rate = 16000, a token covers 5 encoder frames, or 10 hops
    // of 160 samples: 1600 samples, 100 ms. The cast to double comes first so that W / q is not
    // cut to a whole number.
    b.ms_per_audio_token = static_cast<double>(hp.window_size) / q * 2.0 * hop * 1000.0 / rate;
    // The factor 2 counts keys and values. Starting from int64_t keeps the whole product in 64
    // bits.
    b.kv_elements_per_position = 2 * int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers;
}

// The family's own capability keys, after the shared ones.
transcribe_status read_capabilities(const gguf_context * ctx, transcribe_model & m) {
    bool words = false, speakers = false, vocabulary = false, prefix = false;
    const std::pair<const char *, bool *> keys[] = {
        {"stt.capability.word_timestamps", &words},
        {"stt.capability.speaker_diarization", &speakers},
        {"stt.capability.vocabulary", &vocabulary},
        {"stt.capability.transcript_prefix", &prefix},
    };
    for (const auto & [key, out] : keys)
        if (const transcribe_status s = read_optional_bool_kv(ctx, key, kName, false, *out); s != TRANSCRIBE_OK) return s;
    // Word timing is only ever taken away here; when the key is true the granularity stays as it
    // was.
    if (!words) m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
    const std::pair<bool, uint64_t> bits[] = {
        {speakers, TRANSCRIBE_FEATURE_DIARIZATION},
        {vocabulary, TRANSCRIBE_FEATURE_VOCABULARY},
        {prefix, TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX},
    };
    // Each bit is set or cleared outright, so the result for these three does not depend on what
    // the mask held before.
    for (const auto & [on, bit] : bits) m.features = on ? (m.features | bit) : (m.features & ~bit);
    return TRANSCRIBE_OK;
}

transcribe_status check_tokenizer(GraniteModel & m) {
    GraniteHParams & hp = m.hparams;
    audio_lm::copy_tokenizer_ids(m, hp);
    // Needs resolve_chat_tokens to have run, since chat.pad is -1 until then.
    hp.pad_id = m.chat.pad;
    // Token ids index the rows of the embedding and the logits, so both vocabularies must have the
    // same size.
    if (hp.vocab_size != hp.dec_vocab_size)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.vocab_size,
                         hp.dec_vocab_size);
    if (hp.eos_id < 0) return log_error(TRANSCRIBE_ERR_GGUF, "granite: tokenizer has no eos_token_id");
    return TRANSCRIBE_OK;
}

}  // namespace

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_WORD;
    model.caps.translate = true;
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

// A toggle in any state other than ON counts as no request, and so does ON for a model without the
// feature bit.
bool diarize_requested(const transcribe_model * model, const transcribe_run_params * params) {
    return model != nullptr && params != nullptr && (model->features & TRANSCRIBE_FEATURE_DIARIZATION) != 0 &&
           params->diarize == TRANSCRIBE_TOGGLE_ON;
}

transcribe_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & chat) {
    const std::pair<const char *, int32_t *> required[] = {
        {"<|audio|>", &chat.audio}, {"<|end_of_text|>", &chat.end_of_text}, {"<|pad|>", &chat.pad}};
    // Stops at the first missing piece, with the ids before it already written and the failed one
    // negative.
    for (const auto & [piece, id] : required) {
        *id = tok.find(piece);
        if (*id < 0) return log_error(TRANSCRIBE_ERR_GGUF, "granite: tokenizer missing required piece \"%s\"", piece);
    }
    // A missing role piece leaves a negative id and is not an error, so users of these two ids
    // must test them first.
    chat.start_of_role = tok.find("<|start_of_role|>");
    chat.end_of_role = tok.find("<|end_of_role|>");
    return TRANSCRIBE_OK;
}

transcribe_status build_granite_weights(ggml_context * ctx, const GraniteHParams & hp, GraniteWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Starting from an empty record drops old tensor pointers and empties proj_blocks, which the
    // loop below appends to.
    w = GraniteWeights{};
    const auto & f32 = weights::f32_only;
    const auto & matrix = weights::matrix_types;
    const int64_t e = hp.enc_hidden, dc = hp.enc_output_dim, q = hp.prj_hidden, h = hp.dec_hidden;
    weights::Binder bind(ctx, kName);
    bind_encoder_stem(bind, hp.enc_input_dim, e, dc, w);
    const granite_block::BlockShape shape = granite_block::block_shape(hp);
    bind_encoder_blocks(bind, shape, hp.enc_n_layers, w);

    bind(w.query, matrix, {q, 3, 1}, "proj.query");
    bind(w.proj_w, matrix, {q, h}, "proj.linear.weight");
    bind(w.proj_b, f32, {h}, "proj.linear.bias");
    bind(w.final_norm_w, f32, {q}, "proj.qformer.final_norm.weight");
    bind(w.final_norm_b, f32, {q}, "proj.qformer.final_norm.bias");
    // Each block is bound completely before the next is appended, because growing the vector may
    // move the earlier ones. The loop ends at the first refused tensor.
    for (int32_t i = 0; i < hp.prj_n_layers && bind.ok(); ++i) bind_projector_block(bind, hp, i, w.proj_blocks.emplace_back());
    if (!bind.ok()) return bind.status();

    const causal_lm::DecoderShape dec = decoder_shape(hp);
    // The embedding must have one row per vocabulary entry and one column per hidden unit, with no
    // further dimensions.
    const auto check_embed = [&](const ggml_tensor * t) {
        if (t->ne[0] == h && t->ne[1] == hp.dec_vocab_size && t->ne[2] == 1 && t->ne[3] == 1) return true;
        log_msg(TRANSCRIBE_LOG_ERROR, "granite: dec.token_embd.weight is [%lld, %lld], expected [%lld, %d]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(h),
                hp.dec_vocab_size);
        return false;
    };
    causal_lm::DecoderNames names{kName};
    names.gate_up_mismatch = "%s: ffn gate/up dtype mismatch at dec layer %d";
    names.qk_norm = false;
    if (const transcribe_status s = causal_lm::bind_decoder(ctx, dec, names, check_embed, w.decoder); s != TRANSCRIBE_OK)
        return s;
    // With tied embeddings no separate output matrix is looked up; otherwise a missing or
    // misshapen dec.output.weight fails the load.
    if (hp.dec_tie_word_embeddings) return TRANSCRIBE_OK;
    w.decoder.output = weights::find_tensor(ctx, "dec.output.weight", matrix, {h, hp.dec_vocab_size}, kName);
    return w.decoder.output != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    return audio_lm::load_family_header<GraniteModel>(
        loader, out, arch, k_default_variant, apply_family_invariants, [&](GraniteModel & model) -> transcribe_status {
            const gguf_context * gguf = loader.gguf();
            if (const transcribe_status s = read_capabilities(gguf, model); s != TRANSCRIBE_OK) return s;
            // The chat ids must be in place before check_tokenizer runs, and the hyperparameters
            // before the audio limit, the budget and that check, which all read them.
            if (const transcribe_status s = resolve_chat_tokens(model.tokenizer_, model.chat); s != TRANSCRIBE_OK) return s;
            GraniteHParams & hp = model.hparams;
            if (const transcribe_status s = read_granite_hparams(gguf, hp); s != TRANSCRIBE_OK) return s;
            model.caps.max_audio_ms = granite_max_audio_ms(hp);
            model.caps.min_samples = audio_lm::shortest_input(hp.frontend, 2);  // frames are stacked in pairs
            fill_decoder_budget(model, hp);
            return check_tokenizer(model);
        });
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    // Folding works on the encoder's loaded tensors, so it follows a successful load and is
    // skipped after a failed one.
    if (const transcribe_status s = audio_lm::load_family_weights<GraniteModel>(loader, params, base, build_granite_weights); s != TRANSCRIBE_OK)
        return s;
    return granite::fold_encoder_norms(*dynamic_cast<GraniteModel *>(base), kName);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return audio_lm::open_session<GraniteModel, GraniteSession>(arch, model, params, out, decoder_shape,
                                                                audio_lm::k_lazy_cache, false);
}

transcribe_status run_validate(const transcribe_session * session, const transcribe_run_params * params) {
    // With nothing to examine there is nothing for this family to refuse, so a null argument
    // passes here.
    if (session == nullptr || params == nullptr || session->model == nullptr) return TRANSCRIBE_OK;
    const bool diarize = diarize_requested(session->model, params);
    // This test stands before the early return below because a prefix clashes with word timestamps
    // even when no speakers are asked for.
    if (params->prefix != nullptr && (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD || diarize))
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "granite: a transcript prefix is supported in plain transcription only (not word timestamps "
                         "or speaker attribution)");
    if (!diarize) return TRANSCRIBE_OK;
    if (params->task != TRANSCRIBE_TASK_TRANSCRIBE) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // This compares enum order: with speaker attribution, every timestamp mode declared after AUTO
    // is refused.
    return params->timestamps <= TRANSCRIBE_TIMESTAMPS_AUTO ? TRANSCRIBE_OK : TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
}

// The extern declaration in the header gives this const object external linkage and lets
// load_header and init_context use it above its definition.
const ArchOps arch = {
    .name = "granite_speech",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .run_validate = run_validate,
};

}  // namespace transcribe::granite
