/*
 * Loads the model family and opens sessions on it, and publishes its operations through one table.
 * load_header reads the hyperparameters and derives the audio limit and decoder budget from them,
 * then adopts the tokenizer and resolves the prompt's special ids. load_weights binds the tensors
 * against shapes computed from those hyperparameters, so the header must have been loaded first.
 * init_context hands the shared session code the decoder's shape and the initial cache size.
 */
#include "arch/voxtral/voxtral.h"

#include "arch/voxtral/run.h"
#include "base/log.h"
#include "base/metadata.h"
#include "base/tensor_binder.h"
#include "base/weights.h"

#include <memory>
#include <utility>

namespace transcribe::voxtral {
namespace {

constexpr const char * kName = "voxtral";

void fill_decoder_budget(transcribe_model & m, const VoxtralHParams & hp) {
    const int32_t positions = hp.enc_max_source_positions, factor = hp.proj_downsample_factor;
    const int32_t frames = hp.frontend.nb_max_frames, hop = hp.frontend.mel.hop_length;
    const int32_t rate = hp.frontend.mel.sample_rate;
    // Leaving early keeps the budget as it was, without setting valid. A factor above positions is
    // refused because positions / factor would be 0 and is divided by below.
    if (positions < 1 || factor < 1 || factor > positions || hp.dec_max_position_embeddings < 1 || frames < 1 ||
        hop < 1 || rate < 1)
        return;
    transcribe_model::DecoderBudget & b = m.decoder_budget;
    b.valid = true;
    b.n_ctx = hp.dec_max_position_embeddings;
    b.prompt_allowance = k_prompt_allowance;
    b.generation_reserve = k_generation_reserve;
    // Duration of one encoder chunk over the audio tokens it yields. With 3000 frames, a hop of
    // 160 and 16000 Hz a chunk lasts 30000 ms; 1500 positions folded by 4 make 375 tokens, hence
    // 80 ms each.
    b.ms_per_audio_token = static_cast<double>(frames) * hop * 1000.0 / rate / (positions / factor);
    // The leading 2 counts keys and values. The int64_t operand comes early enough to make every
    // product 64-bit; 8 heads of 128 over 30 layers give 61440.
    b.kv_elements_per_position = 2 * int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers;
}

// Every prompt id is looked up in the embedding, placeholders included: an id
// past the matrix would read outside it.
transcribe_status check_prompt_ids(const VoxtralHParams & hp) {
    const std::pair<const char *, int32_t> ids[] = {{"audio_token_id", hp.audio_token_id}, {"bos id", hp.bos_id}};
    for (const auto & [what, id] : ids) {
        // Rows run from 0 to dec_vocab_size - 1, so an id equal to the size is refused too.
        if (id < 0 || id >= hp.dec_vocab_size)
            return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: %s (%d) is outside the vocabulary (%d)", what, id,
                             hp.dec_vocab_size);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = true;
    // Or-ed in, so feature bits set earlier survive.
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED | TRANSCRIBE_FEATURE_INSTRUCT;
}

transcribe_status resolve_specials(const Tokenizer & tok, const VoxtralHParams &, PromptSpecials & out) {
    const std::pair<const char *, int32_t *> pieces[] = {
        {"[INST]", &out.inst},
        {"[BEGIN_AUDIO]", &out.begin_audio},
        {"[/INST]", &out.inst_end},
        {"[TRANSCRIBE]", &out.transcribe},
    };
    // Ids are written straight into out as they are found, so a failure leaves the earlier ones
    // set; out is complete only on TRANSCRIBE_OK.
    for (const auto & [piece, id] : pieces) {
        *id = tok.find(piece);
        if (*id < 0) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: control token \"%s\" not in tokenizer", piece);
    }
    out.bos = tok.bos_token_id;
    out.eos = tok.eos_token_id;
    if (out.bos < 0 || out.eos < 0) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral: tokenizer missing bos/eos id");
    return TRANSCRIBE_OK;
}

transcribe_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto & f32 = weights::f32_only;
    const auto & conv = weights::f32_or_f16;
    const auto & matrix = weights::matrix_types;
    const int64_t d = hp.enc_d_model, h = hp.dec_hidden, v = hp.dec_vocab_size;
    // Shapes are in ggml order, row length first: a matrix from h to v is {h, v}. The bind calls
    // go unchecked one by one, and the binder's state is tested once after them.
    weights::Binder bind(ctx, kName);
    bind(w.conv0_w, conv, {3, hp.enc_num_mel_bins, d}, "enc.conv.0.weight");
    bind(w.conv0_b, f32, {d}, "enc.conv.0.bias");
    bind(w.conv1_w, conv, {3, d, d}, "enc.conv.1.weight");
    bind(w.conv1_b, f32, {d}, "enc.conv.1.bias");
    bind(w.pos_emb, f32, {d, hp.enc_max_source_positions}, "enc.pos_emb.weight");
    bind(w.ln_post_w, f32, {d}, "enc.ln_post.weight");
    bind(w.ln_post_b, f32, {d}, "enc.ln_post.bias");
    // Grown as blocks bind, so that a layer count no file backs allocates nothing.
    w.enc_blocks.clear();
    // bind.ok() in the condition ends the loop at the first refused block, whatever enc_n_layers
    // claims. The reference from emplace_back holds only until the next one, which may move the
    // vector.
    for (int32_t i = 0; i < hp.enc_n_layers && bind.ok(); ++i)
        prenorm::bind_block(bind, w.enc_blocks.emplace_back(), i, d, hp.enc_ffn_dim, false);
    bind(w.proj1_w, matrix, {hp.proj_input_dim, h}, "proj.linear_1.weight");
    bind(w.proj2_w, matrix, {h, h}, "proj.linear_2.weight");
    // The output head is a tensor of its own here, so it is bound separately from the token
    // embedding.
    bind(w.decoder.output, matrix, {h, v}, "dec.output.weight");
    if (!bind.ok()) return bind.status();

    // Handed to bind_decoder to judge the token embedding, which must have one row of width h for
    // each of the v ids.
    const auto check_embed = [&](const ggml_tensor * e) {
        if (e->ne[0] == h && e->ne[1] == v) return true;
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                static_cast<long long>(e->ne[0]), static_cast<long long>(e->ne[1]), static_cast<long long>(h),
                static_cast<long long>(v));
        return false;
    };
    causal_lm::DecoderNames names{kName};
    names.qk_norm = false;
    return causal_lm::bind_decoder(ctx, decoder_shape(hp), names, check_embed, w.decoder);
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    return audio_lm::load_family_header<VoxtralModel>(
        loader, out, arch, k_default_variant, apply_family_invariants, [&](VoxtralModel & model) -> transcribe_status {
            VoxtralHParams & hp = model.hparams;
            // The steps below depend on this one: the audio limit and the budget are computed from
            // hp, and the special ids can be looked up only once the tokenizer has been adopted.
            if (const transcribe_status s = read_voxtral_hparams(loader.gguf(), hp); s != TRANSCRIBE_OK) return s;
            model.caps.max_audio_ms = voxtral_max_audio_ms(hp);
            fill_decoder_budget(model, hp);
            if (const transcribe_status s = audio_lm::adopt_tokenizer(model, kName, hp); s != TRANSCRIBE_OK) return s;
            if (const transcribe_status s = resolve_specials(model.tokenizer_, hp, model.specials); s != TRANSCRIBE_OK)
                return s;
            return check_prompt_ids(hp);
        });
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    return audio_lm::load_family_weights<VoxtralModel>(loader, params, base, build_voxtral_weights);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return audio_lm::open_session<VoxtralModel, VoxtralSession>(arch, model, params, out, decoder_shape, k_initial_kv);
}

// load_header and init_context above refer to this table before its definition, through the extern
// declaration in the header.
const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::voxtral
