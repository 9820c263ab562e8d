/*
 * Creates the model and session objects of a streaming encoder-decoder recogniser and gathers its
 * operations into one table. load_header builds the model and reads its hyper-parameters,
 * load_weights uses them to bind tensors of exact shapes, and init_context opens a session on the
 * model. The header must be read first, because tensor shapes and block counts come from it.
 * Running and streaming are only wired into the table here; their functions come from run.h and
 * stream.h.
 */
#include "arch/moonshine_streaming/moonshine_streaming.h"

#include "arch/moonshine_streaming/run.h"
#include "arch/moonshine_streaming/stream.h"
#include "base/env.h"
#include "base/tensor_binder.h"
#include "blocks/recogniser.h"

#include <algorithm>

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char * kName = "moonshine_streaming";

}  // namespace

// Runs before the base session is destroyed, so the cache is released while the rest of the
// session still exists.
MoonshineStreamingSession::~MoonshineStreamingSession() { kv.free(); }

transcribe_status build_moonshine_streaming_weights(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                                    MoonshineStreamingWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Blocks are appended below, so a second call on the same object would otherwise lengthen the
    // old lists.
    w = MoonshineStreamingWeights{};
    weights::Binder bind(ctx, kName);
    // The attention width is heads times head width and need not equal d: 8 heads of 64 give 512
    // whatever d is.
    const int64_t d = hp.enc_d_model, width = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
    bind(w.comp_log_k, weights::f32_only, {1}, "enc.embedder.comp.log_k");
    bind(w.linear_w, weights::matrix_types, {hp.frame_len, d}, "enc.embedder.linear.weight");
    // ggml puts the fastest dimension first: kernel length 5, d channels in, 2d out. conv2 brings
    // the channels back to d.
    bind(w.conv1_w, weights::f32_or_f16, {5, d, 2 * d}, "enc.embedder.conv1.weight");
    bind(w.conv1_b, weights::f32_only, {2 * d}, "enc.embedder.conv1.bias");
    bind(w.conv2_w, weights::f32_or_f16, {5, 2 * d, d}, "enc.embedder.conv2.weight");
    bind(w.conv2_b, weights::f32_only, {d}, "enc.embedder.conv2.bias");
    bind(w.enc_final_norm_w, weights::f32_only, {d}, "enc.final_norm.weight");
    // Grown as blocks bind, so a layer count no file backs allocates nothing.
    for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i)
        moonshine::bind_encoder_block(bind, i, d, width, hp.enc_ffn_dim, w.enc_blocks.emplace_back());
    const int64_t dd = hp.dec_d_model;
    // The table has the encoder's width d, not dd, so positions belong to the frames before any
    // projection.
    bind(w.pos_emb, weights::matrix_types, {d, hp.max_position_embeddings}, "adapter.pos_emb.weight");
    // Without a projection the pointer stays null and no such tensor is asked for.
    if (hp.adapter_has_proj) bind(w.adapter_proj, weights::matrix_types, {d, dd}, "adapter.proj.weight");
    bind(w.token_embd, weights::matrix_types, {dd, hp.vocab_size}, "dec.token_embd.weight");
    bind(w.dec_final_norm_w, weights::f32_only, {dd}, "dec.final_norm.weight");
    bind(w.lm_head, weights::matrix_types, {dd, hp.vocab_size}, "dec.lm_head.weight");
    for (int i = 0; i < hp.dec_n_layers && bind.ok(); ++i)
        moonshine::bind_decoder_block(bind, i, dd, hp.dec_ffn_dim, w.dec_blocks.emplace_back());
    return bind.status();
}

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.streaming = true;
    model.caps.timestamp_granularity = 0;
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

// A position holds one encoder frame of frame_len / 4 ms, so 4096 positions with frame_len 80
// cover 4096 * 80 / 4 = 81920 ms. Multiplying before dividing keeps the fraction when frame_len is
// no multiple of 4. The second bound allows at most 250 ms a position and takes over once
// frame_len exceeds 1000.
int64_t max_audio_ms(const MoonshineStreamingHParams & hp) {
    const int64_t positions = hp.max_position_embeddings, frame_len = hp.frame_len;
    if (positions < 1 || frame_len < 1) return 0;
    // One encoder frame is 4 x frame_len samples, 16 of them a millisecond.
    return std::min(positions * frame_len / 4, positions * 250);
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The model stays owned here until release() below, so an early return frees it and leaves
    // *out null.
    auto model = new_recogniser_model<MoonshineStreamingModel>(arch, loader, "moonshine-streaming",
                                                               apply_family_invariants);
    if (const transcribe_status s = read_recogniser_header(loader.gguf(), *model, model->tokenizer_, [&] {
            return read_moonshine_streaming_hparams(loader.gguf(), model->hparams);
        });
        s != TRANSCRIBE_OK)
        return s;
    // Needs the hyper-parameters just read, so it can't be set with the fixed capabilities above.
    model->caps.max_audio_ms = max_audio_ms(model->hparams);
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    // Gives null for a null base as well as for another family's model, so one test covers both.
    auto * m = dynamic_cast<MoonshineStreamingModel *>(base);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return place_recogniser_weights(loader, params, kName, *m, {m->weights_ctx, m->plan, m->storage},
                                    [&](ggml_context * ctx) {
                                        return build_moonshine_streaming_weights(ctx, m->hparams, m->weights);
                                    });
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    const transcribe_status s = new_recogniser_session<MoonshineStreamingSession>(arch, model, params, out);
    if (s != TRANSCRIBE_OK) return s;
    // The static cast holds because the call above created exactly this session type.
    auto * session = static_cast<MoonshineStreamingSession *>(*out);
    flash::apply_env_overrides(session->flash_encoder, session->flash_decoder);
    return TRANSCRIBE_OK;
}

bool accepts_ext_kind(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == kStreamKind;
}

// The extern declaration in the header gives this const object external linkage and lets the
// functions above name it before its definition. Designated initialisers must keep the order of
// ArchOps's fields.
const ArchOps arch = {
    .name = "moonshine_streaming",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finalize = stream_finalize,
    .stream_reset = stream_reset,
    .accepts_ext_kind = accepts_ext_kind,
};

}  // namespace transcribe::moonshine_streaming
