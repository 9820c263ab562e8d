/*
 * Connects this model family to the generic loader and session code through one table of
 * operations. Loading has two stages: the header stage reads tokens and hyper-parameters and
 * derives the audio limits from them, and the weight stage uses those hyper-parameters to check
 * each tensor's type and shape. Opening a session then sets up the first key/value cache, after
 * which the run entries of the table can be used. Most of the work goes through shared audio_lm
 * templates, which receive the family's own steps as functions.
 */
#include "arch/qwen3_asr/qwen3_asr.h"

#include "arch/qwen3_asr/run.h"
#include "base/log.h"
#include "base/metadata.h"
#include "base/tensor_binder.h"
#include "base/weights.h"

#include <cstdio>
#include <memory>
#include <string>

namespace transcribe::qwen3_asr {
namespace {

constexpr const char * kName = "qwen3_asr";

// ceil(n / 2) three times: the frequency rows the stem leaves.
int64_t stem_rows(int64_t n) {
    // Adding 1 before halving rounds up: 128 goes to 64, 32 and 16, while 100 goes to 50, 25 and
    // 13.
    for (int i = 0; i < 3; ++i) n = (n + 1) / 2;
    return n;
}

// Audio that leaves the prompt allowance and the generation reserve free: one
// audio vector per 8 mel frames.
int64_t max_audio_ms(const QwenAsrHParams & hp) {
    const int64_t positions = hp.dec_max_position_embeddings, hop = hp.frontend.mel.hop_length;
    const int64_t rate = hp.frontend.mel.sample_rate;
    const int64_t reserved = k_prompt_allowance + k_generation_reserve;
    // Returns 0 when the reserve of 48 + 256 = 304 positions uses up the context or when a rate is
    // unusable. This also keeps the unsigned subtraction below from wrapping and the divisor from
    // being zero.
    if (positions < 1 || hop < 1 || positions <= reserved || rate < 1) return 0;
    // Multiplies before dividing so that precision is lost only once. The 8000 is 8 frames times
    // 1000 ms: with hop 160, rate 16000 and 4400 positions, 160 * 4096 * 8000 / 16000 = 327680 ms.
    return static_cast<int64_t>(static_cast<uint64_t>(hop) * static_cast<uint64_t>(positions - reserved) * 8000u /
                                static_cast<uint64_t>(rate));
}

void fill_decoder_budget(transcribe_model & m, const QwenAsrHParams & hp) {
    const int32_t hop = hp.frontend.mel.hop_length, rate = hp.frontend.mel.sample_rate;
    // Leaves the budget untouched, with valid not set here, when the time per audio token cannot
    // be computed.
    if (hop < 1 || rate < 1) return;
    transcribe_model::DecoderBudget & b = m.decoder_budget;
    b.valid = true;
    b.n_ctx = hp.dec_max_position_embeddings;
    b.prompt_allowance = k_prompt_allowance;
    b.generation_reserve = k_generation_reserve;
    // The duration of 8 mel hops: 160 * 8 * 1000 / 16000 = 80 ms. run passes this value to
    // output_budget.
    b.ms_per_audio_token = static_cast<double>(hop) * 8.0 * 1000.0 / static_cast<double>(rate);
    // The 2 counts keys and values. The cast comes early in the product so that the rest is
    // computed in 64 bits: 8 heads of 128 over 28 layers make 57344 elements.
    b.kv_elements_per_position = 2 * int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers;
}

}  // namespace

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    // The bits are added with OR, so feature bits already set on the model survive.
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED | TRANSCRIBE_FEATURE_VOCABULARY | TRANSCRIBE_FEATURE_CONTEXT_PROMPT;
}

transcribe_status build_qwen3_asr_weights(ggml_context * ctx, const QwenAsrHParams & hp, QwenAsrWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto & f32 = weights::f32_only;
    const auto & conv = weights::f32_or_f16;
    const auto & matrix = weights::matrix_types;
    const int64_t d = hp.enc_d_model, f = hp.enc_ffn_dim, c = hp.enc_downsample_hidden, o = hp.enc_output_dim;
    weights::Binder bind(ctx, kName);
    // ggml lists the fastest-varying dimension first, so this is a 3 by 3 kernel with 1 input
    // channel and c output channels.
    bind(w.conv0_w, conv, {3, 3, 1, c}, "enc.conv.0.weight");
    bind(w.conv0_b, f32, {c}, "enc.conv.0.bias");
    bind(w.conv1_w, conv, {3, 3, c, c}, "enc.conv.1.weight");
    bind(w.conv1_b, f32, {c}, "enc.conv.1.bias");
    bind(w.conv2_w, conv, {3, 3, c, c}, "enc.conv.2.weight");
    bind(w.conv2_b, f32, {c}, "enc.conv.2.bias");
    // The channels and the remaining frequency rows of one time step are flattened into a single
    // input vector. With c = 480 and 128 mel bins that is 480 * 16 = 7680 values, projected to d.
    bind(w.conv_out_w, matrix, {c * stem_rows(hp.enc_num_mel_bins), d}, "enc.conv_out.weight");
    // Grown as blocks bind, so that a layer count no file backs allocates nothing.
    w.enc_blocks.clear();
    for (int32_t i = 0; i < hp.enc_n_layers && bind.ok(); ++i)
        prenorm::bind_block(bind, w.enc_blocks.emplace_back(), i, d, f, true);
    bind(w.ln_post_w, f32, {d}, "enc.ln_post.weight");
    bind(w.ln_post_b, f32, {d}, "enc.ln_post.bias");
    bind(w.proj1_w, matrix, {d, d}, "enc.proj1.weight");
    bind(w.proj1_b, f32, {d}, "enc.proj1.bias");
    bind(w.proj2_w, matrix, {d, o}, "enc.proj2.weight");
    bind(w.proj2_b, f32, {o}, "enc.proj2.bias");
    // One test covers all the encoder tensors above, and the decoder is not bound if one of them
    // was refused.
    if (!bind.ok()) return bind.status();

    const int64_t h = hp.dec_hidden, v = hp.dec_vocab_size;
    return causal_lm::bind_decoder(ctx, decoder_shape(hp), {kName}, audio_lm::embedding_check(kName, h, v), w.decoder);
}

// The callback runs its steps in a fixed order, because the limits and the decoder budget are
// computed from hp and would be wrong before it is read and checked.
transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    return audio_lm::load_family_header<QwenAsrModel>(
        loader, out, arch, k_default_variant, apply_family_invariants, [&](QwenAsrModel & model) -> transcribe_status {
            const gguf_context * gguf = loader.gguf();
            if (const transcribe_status s = audio_lm::find_chat_tokens(model.tokenizer_, kName, model.chat); s != TRANSCRIBE_OK) return s;
            QwenAsrHParams & hp = model.hparams;
            if (const transcribe_status s = read_qwen3_asr_hparams(gguf, hp); s != TRANSCRIBE_OK) return s;
            model.caps.max_audio_ms = max_audio_ms(hp);
            model.caps.min_samples = audio_lm::shortest_input(hp.frontend);
            fill_decoder_budget(model, hp);
            // Comes last because it takes hp, which must be filled by then.
            return audio_lm::adopt_tokenizer(model, kName, hp);
        });
}

// The binding step reads its expected shapes from the model's hparams, so base has to be a model
// whose header stage succeeded.
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    return audio_lm::load_family_weights<QwenAsrModel>(loader, params, base, build_qwen3_asr_weights);
}

// The session starts with a cache request of k_initial_kv = 2048 positions; run later asks for the
// window its own prompt and output need.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return audio_lm::open_session<QwenAsrModel, QwenAsrSession>(arch, model, params, out, decoder_shape, k_initial_kv);
}

// The extern declaration in the header gives this const object external linkage. It also lets
// load_header and init_context refer to the table above its definition.
const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::qwen3_asr
