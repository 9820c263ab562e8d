/*
 * Loads a Moonshine model and opens sessions on it, through the operations table at the end, which
 * also names the run functions. The header step creates the model, reads its hyperparameters and
 * derives the audio limits from them; the weight step then binds named tensors to shapes computed
 * from those hyperparameters, so it must come second. A session is created last and takes its
 * attention defaults from the backend chosen while the weights were placed.
 */
#include "arch/moonshine/moonshine.h"

#include "arch/moonshine/run.h"
#include "base/env.h"
#include "base/tensor_binder.h"
#include "blocks/clip_length.h"
#include "blocks/moonshine/graphs.h"
#include "blocks/recogniser.h"

namespace transcribe::moonshine {
namespace {

constexpr const char * kName = "moonshine";

}  // namespace

MoonshineSession::~MoonshineSession() { kv.free(); }

transcribe_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Starts from empty lists, because the block loops below append and a second call would
    // otherwise add to the old blocks.
    w = MoonshineWeights{};
    weights::Binder bind(ctx, kName);
    const std::vector<int32_t> & ch = hp.conv_stem_channels;
    const std::vector<int32_t> & k = hp.conv_stem_kernel_sizes;
    const int64_t d = hp.enc_d_model;
    // Convolution shapes are kernel, input channels, output channels. The first layer reads the
    // one channel of raw samples and has no bias. Both lists in hp are indexed up to 2 without a
    // check, so they must hold three entries.
    bind(w.conv0_w, weights::f32_or_f16, {k[0], 1, ch[0]}, "enc.conv.0.weight");
    bind(w.conv1_w, weights::f32_or_f16, {k[1], ch[0], ch[1]}, "enc.conv.1.weight");
    bind(w.conv1_b, weights::f32_only, {ch[1]}, "enc.conv.1.bias");
    bind(w.conv2_w, weights::f32_or_f16, {k[2], ch[1], ch[2]}, "enc.conv.2.weight");
    bind(w.conv2_b, weights::f32_only, {ch[2]}, "enc.conv.2.bias");
    bind(w.conv_norm_w, weights::f32_only, {d}, "enc.conv.norm.weight");
    bind(w.conv_norm_b, weights::f32_only, {d}, "enc.conv.norm.bias");
    bind(w.enc_final_norm_w, weights::f32_only, {d}, "enc.final_norm.weight");
    // Grown as blocks bind, so a layer count no file backs allocates nothing.
    for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i)
        bind_encoder_block(bind, i, d, d, hp.enc_ffn_dim, w.enc_blocks.emplace_back());
    const int64_t dd = hp.dec_d_model;
    bind(w.token_embd, weights::matrix_types, {dd, hp.vocab_size}, "dec.token_embd.weight");
    bind(w.dec_final_norm_w, weights::f32_only, {dd}, "dec.final_norm.weight");
    for (int i = 0; i < hp.dec_n_layers && bind.ok(); ++i)
        bind_decoder_block(bind, i, dd, hp.dec_ffn_dim, w.dec_blocks.emplace_back());
    return bind.status();
}

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = 0;
    model.caps.translate = false;
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = new_recogniser_model<MoonshineModel>(arch, loader, kName, apply_family_invariants);
    // On failure the local owner still holds the model and frees it, and *out stays null.
    if (const transcribe_status s = read_recogniser_header(loader.gguf(), *model, model->tokenizer_, [&] {
            return read_moonshine_hparams(loader.gguf(), model->hparams);
        });
        s != TRANSCRIBE_OK)
        return s;
    // A position holds one token, so the position limit also bounds the audio: 200 positions x 250
    // ms gives 50000 ms. Without a positive limit 0 is stored.
    const int64_t positions = model->hparams.max_position_embeddings;
    // About four tokens a second of speech.
    model->caps.max_audio_ms = positions > 0 ? positions * 250 : 0;
    // The smallest sample count for which the third stem layer still yields a frame; the encoder
    // step refuses shorter clips by this number.
    model->caps.min_samples =
        shortest_input([&](int64_t n) { return stem_frames(model->hparams, n)[2] > 0; });
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    auto * m = dynamic_cast<MoonshineModel *>(base);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return place_recogniser_weights(loader, params, kName, *m, {m->weights_ctx, m->plan, m->storage},
                                    [&](ggml_context * ctx) { return build_moonshine_weights(ctx, m->hparams, m->weights); });
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    const transcribe_status s = new_recogniser_session<MoonshineSession>(arch, model, params, out);
    if (s != TRANSCRIBE_OK) return s;
    // These casts are unchecked and rely on the call above having refused a model of another
    // family.
    auto * session = static_cast<MoonshineSession *>(*out);
    const auto * m = static_cast<const MoonshineModel *>(model);
    session->flash_attn_enc = true;
    // Flash attention in the decoder is off by default on Metal. The environment is applied
    // afterwards, so an override wins over this default.
    session->flash_attn_dec = m->plan.primary_kind != BACKEND_METAL;
    flash::apply_env_overrides(session->flash_attn_enc, session->flash_attn_dec);
    return TRANSCRIBE_OK;
}

const ArchOps arch = {
    .name = "moonshine",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::moonshine
