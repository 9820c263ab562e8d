/*
 * Loads a model of this family and opens sessions on it, through the operations table at the end.
 * load_header comes first: it fills the hyperparameters, chat tokens, capabilities and decoder
 * budget. load_weights then relies on those hyperparameters to check and bind the tensors, and
 * builds the filter-bank front end last. Until that front end exists the model does not report
 * itself runnable. init_context opens a session with a small initial cache.
 */
#include "arch/funasr_nano/funasr_nano.h"

#include "arch/funasr_nano/run.h"
#include "base/log.h"
#include "base/tensor_binder.h"
#include "base/weights.h"

#include <memory>

namespace transcribe::funasr_nano {
namespace {

constexpr const char * kName = "funasr_nano";

void fill_decoder_budget(transcribe_model & m, const FunAsrNanoHParams & hp) {
    // These values come from the model file. If one is not positive the budget is left as it was,
    // with valid not set here, which also keeps a zero sample rate out of the division below.
    if (hp.dec_max_position_embeddings < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 || hp.fe_lfr_n < 1)
        return;
    transcribe_model::DecoderBudget & b = m.decoder_budget;
    b.valid = true;
    b.n_ctx = hp.dec_max_position_embeddings;
    b.prompt_allowance = k_prompt_allowance;
    b.generation_reserve = k_generation_reserve;
    const double frames = hp.ad_use_low_frame_rate ? k_frames_per_token : 1;
    // Milliseconds of audio behind one placeholder. With a hop of 160 samples at 16000 Hz, lfr_n 6
    // and 8 frames per token it is 8 * 6 * 160 * 1000 / 16000 = 480 ms.
    b.ms_per_audio_token = frames * hp.fe_lfr_n * hp.fe_hop_length * 1000.0 / hp.fe_sample_rate;
    // The factor 2 counts keys and values. Widening the first operand makes the whole product
    // 64-bit.
    b.kv_elements_per_position = 2 * int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers;
}

transcribe_status build_frontend(FunAsrNanoModel & m) {
    const FunAsrNanoHParams & hp = m.hparams;
    KaldiFbankParams p;
    p.num_mels = hp.fe_num_mels;
    p.sample_rate = hp.fe_sample_rate;
    p.frame_length = hp.fe_win_length;
    p.frame_shift = hp.fe_hop_length;
    p.lfr_m = hp.fe_lfr_m;
    p.lfr_n = hp.fe_lfr_n;
    // The encoder's input width is also the front end's output width; check_encoder has already
    // made sure that it equals num_mels * lfr_m.
    p.out_dim = hp.enc_d_input;
    p.upscale_samples = hp.fe_upscale_samples;
    p.apply_cmvn = hp.fe_apply_cmvn;  // without statistics nothing is applied
    return KaldiFbankFrontend::create(std::move(p), kName, m.fbank);
}

}  // namespace

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    // The bits are added with |= so that features set earlier survive.
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED | TRANSCRIBE_FEATURE_ITN | TRANSCRIBE_FEATURE_VOCABULARY;
}

// Binds in three steps, encoder, adaptor and decoder, and stops at the first that fails. The
// tensors bound before a failure stay in w, so w must not be used unless the result is
// TRANSCRIBE_OK.
transcribe_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHParams & hp, FunAsrNanoWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const sanm::EncoderGeometry geometry{hp.enc_d_input, hp.enc_d_model,  hp.enc_d_ff,
                                         hp.enc_kernel_size, hp.enc_n_blocks, hp.enc_tp_blocks};
    if (const transcribe_status s = sanm::bind_encoder(ctx, kName, geometry, w.encoder); s != TRANSCRIBE_OK) return s;

    const auto & f32 = weights::f32_only;
    const auto & matrix = weights::matrix_types;
    const int64_t a = hp.ad_encoder_dim, p = hp.ad_pre_ffn_dim, l = hp.ad_llm_dim;
    weights::Binder bind(ctx, kName);
    // Shapes are in ggml order, input width first: {a, p} maps encoder width a to the inner width
    // p, and its bias has p entries.
    bind(w.adaptor_linear1_w, matrix, {a, p}, "adaptor.linear1.weight");
    bind(w.adaptor_linear1_b, f32, {p}, "adaptor.linear1.bias");
    bind(w.adaptor_linear2_w, matrix, {p, l}, "adaptor.linear2.weight");
    bind(w.adaptor_linear2_b, f32, {l}, "adaptor.linear2.bias");
    // Grown as blocks bind, so that a block count no file backs allocates nothing.
    w.adaptor_blocks.clear();
    for (int32_t i = 0; i < hp.ad_n_blocks && bind.ok(); ++i)
        prenorm::bind_block(bind, w.adaptor_blocks.emplace_back(), i, l, hp.ad_block_ffn_dim, true,
                            "adaptor.blocks.");
    // The binder is asked once for the whole adaptor; a refused linear also keeps the block loop
    // above from starting.
    if (!bind.ok()) return bind.status();

    const int64_t h = hp.dec_hidden, v = hp.dec_vocab_size;
    const causal_lm::DecoderNames names{kName, "dec.layers.%d.", "%s: ffn gate/up dtype mismatch at layer %d"};
    return causal_lm::bind_decoder(ctx, decoder_shape(hp), names, audio_lm::embedding_check(kName, h, v), w.decoder);
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    return audio_lm::load_family_header<FunAsrNanoModel>(
        loader, out, arch, k_default_variant, apply_family_invariants, [&](FunAsrNanoModel & model) -> transcribe_status {
            if (const transcribe_status s = audio_lm::find_chat_tokens(model.tokenizer_, kName, model.chat); s != TRANSCRIBE_OK) return s;
            FunAsrNanoHParams & hp = model.hparams;
            // The limits, budget and tokenizer steps below read hp, so they must stay after this
            // call.
            if (const transcribe_status s = read_funasr_nano_hparams(loader.gguf(), hp); s != TRANSCRIBE_OK) return s;
            model.caps.max_audio_ms = funasr_nano_max_audio_ms(hp);
            model.caps.min_samples = std::max(hp.fe_win_length, 1);  // one filterbank frame
            fill_decoder_budget(model, hp);
            return audio_lm::adopt_tokenizer(model, kName, hp);
        });
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    // The cast gives null both for a null base and for a model of another family, and either is
    // refused.
    auto * m = dynamic_cast<FunAsrNanoModel *>(base);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The callback binds into m->weights, whose decoder part is passed alongside it, so both refer
    // to the same storage.
    if (const transcribe_status s = audio_lm::load_tensors(
            loader, params, kName, *m,
            [&](ggml_context * ctx) { return build_funasr_nano_weights(ctx, m->hparams, m->weights); },
            m->weights.decoder, decoder_shape(m->hparams));
        s != TRANSCRIBE_OK)
        return s;
    return build_frontend(*m);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return audio_lm::open_session<FunAsrNanoModel, FunAsrNanoSession>(arch, model, params, out, decoder_shape, k_initial_kv);
}

// The functions above can use this table before its definition because the header declares it
// extern; that declaration also gives the const object external linkage.
const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::funasr_nano
