/*
 * Plugs this model family into the engine through a table of functions for loading, opening a
 * session and running. Loading has two steps: the header step fills the hyper-parameters, features
 * and limits, and the weight step binds tensors whose expected shapes come from those
 * hyper-parameters. The header must therefore succeed before weights are bound or a session is
 * opened. Most of the work is passed to shared audio_lm helpers, which receive the family's own
 * functions as callbacks.
 */
#include "arch/moss/moss.h"

#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "base/log.h"
#include "base/metadata.h"
#include "base/tensor_binder.h"
#include "base/weights.h"

#include <memory>
#include <string>

namespace transcribe::moss {
namespace {

constexpr const char * kName = "moss";

// Describes how audio length uses up the decoder's context. It reads caps.max_audio_ms, so that
// limit must be set first.
void fill_decoder_budget(transcribe_model & m, const MossHParams & hp) {
    const int32_t hop = hp.frontend.mel.hop_length, rate = hp.frontend.mel.sample_rate;
    const int32_t positions = hp.dec_max_position_embeddings;
    // Without a positive context, hop and rate no budget can be computed; returning here leaves
    // the valid flag as it was.
    if (positions < 1 || hop < 1 || rate < 1) return;
    transcribe_model::DecoderBudget & b = m.decoder_budget;
    b.valid = true;
    b.n_ctx = positions;
    b.prompt_allowance = static_cast<int32_t>(hp.prefix.size() + hp.suffix.size());
    b.generation_reserve = k_generation_reserve;
    // Positions left for audio once the stored prompt and the reserve are taken out; widened
    // because it may be negative.
    const int64_t room = int64_t{positions} - b.prompt_allowance - k_generation_reserve;
    // The limit is spread over the room, so that room times this value gives the limit plus a half
    // and truncation gives the limit back. Without a limit or room, the value is the audio one
    // token covers: a hop of 160, a merge of 4 and 16000 Hz give 80 ms.
    b.ms_per_audio_token = m.caps.max_audio_ms >= 1 && room > 0
                               ? (static_cast<double>(m.caps.max_audio_ms) + 0.5) / static_cast<double>(room)
                               : 2.0 * hop * hp.merge_size * 1000.0 / rate;
    // The 2 counts keys and values. With 8 key/value heads of 128 over 28 layers, one position
    // takes 57344 elements.
    b.kv_elements_per_position = 2 * int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers;
}

}  // namespace

// These values hold for the whole family. The feature bit is added with an or, so bits set earlier
// survive.
void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    model.caps.translate = false;
    model.features |= TRANSCRIBE_FEATURE_DIARIZATION;
}

transcribe_status build_moss_weights(ggml_context * ctx, const MossHParams & hp, MossWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto & f32 = weights::f32_only;
    const auto & conv = weights::f32_or_f16;
    const auto & matrix = weights::matrix_types;
    const int64_t d = hp.enc_d_model, h = hp.dec_hidden;
    weights::Binder bind(ctx, kName);
    // Shapes are in ggml order, fastest dimension first: kernel width, input channels, output
    // channels.
    bind(w.conv0_w, conv, {3, hp.enc_num_mel_bins, d}, "enc.conv.0.weight");
    bind(w.conv0_b, f32, {d}, "enc.conv.0.bias");
    bind(w.conv1_w, conv, {3, d, d}, "enc.conv.1.weight");
    bind(w.conv1_b, f32, {d}, "enc.conv.1.bias");
    bind(w.pos_emb, f32, {d, hp.enc_max_source_positions}, "enc.pos_emb.weight");
    bind(w.final_norm_w, f32, {d}, "enc.final_norm.weight");
    bind(w.final_norm_b, f32, {d}, "enc.final_norm.bias");
    // Grown as blocks bind, so that a layer count no file backs allocates nothing.
    w.enc_blocks.clear();
    // The loop stops at the first block that fails to bind; the bindings after it still run, and
    // the single test of bind.ok() below reports the failure.
    for (int32_t i = 0; i < hp.enc_n_layers && bind.ok(); ++i)
        prenorm::bind_block(bind, w.enc_blocks.emplace_back(), i, d, hp.enc_ffn_dim, false);
    bind(w.adaptor_fc1_w, matrix, {hp.adaptor_input_dim, h}, "adaptor.fc1.weight");
    bind(w.adaptor_fc1_b, f32, {h}, "adaptor.fc1.bias");
    bind(w.adaptor_fc2_w, matrix, {h, h}, "adaptor.fc2.weight");
    bind(w.adaptor_fc2_b, f32, {h}, "adaptor.fc2.bias");
    bind(w.adaptor_norm_w, f32, {h}, "adaptor.norm_out.weight");
    bind(w.adaptor_norm_b, f32, {h}, "adaptor.norm_out.bias");
    if (!bind.ok()) return bind.status();

    const int64_t v = hp.dec_vocab_size;
    // The first dimension is the hidden size and the second the vocabulary. The id checks made on
    // the hyper-parameters protect lookups only if the tensor really has that many rows.
    const auto check_embed = [&](const ggml_tensor * e) {
        if (e->ne[0] == h && e->ne[1] == v) return true;
        log_msg(TRANSCRIBE_LOG_ERROR, "moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                static_cast<long long>(e->ne[0]), static_cast<long long>(e->ne[1]), static_cast<long long>(h),
                static_cast<long long>(v));
        return false;
    };
    // The second string is the prefix of a layer's tensor names, with %d replaced by the layer
    // number.
    const causal_lm::DecoderNames names{kName, "dec.blocks.%d.", "%s: ffn gate/up dtype mismatch at layer %d"};
    return causal_lm::bind_decoder(ctx, decoder_shape(hp), names, check_embed, w.decoder);
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    return audio_lm::load_family_header<MossModel>(
        loader, out, arch, k_default_variant, apply_family_invariants, [&](MossModel & model) -> transcribe_status {
            const gguf_context * gguf = loader.gguf();
            MossHParams & hp = model.hparams;
            // Nothing below may run on unchecked values, so a failed read ends the load at once.
            if (const transcribe_status s = read_moss_hparams(gguf, hp); s != TRANSCRIBE_OK) return s;
            // The bit is set or cleared explicitly, so the outcome does not depend on its earlier
            // state. The cast widens the flag before the complement, which keeps the mask's upper
            // bits set and the other features intact.
            if (supports_hotwords(hp, model.tokenizer_)) model.features |= TRANSCRIBE_FEATURE_VOCABULARY;
            else model.features &= ~static_cast<uint64_t>(TRANSCRIBE_FEATURE_VOCABULARY);
            if (const transcribe_status s = audio_lm::adopt_tokenizer(model, kName, hp); s != TRANSCRIBE_OK) return s;
            // This must precede fill_decoder_budget, which derives the time per audio token from
            // the limit.
            model.caps.max_audio_ms = max_audio_ms(hp);
            fill_decoder_budget(model, hp);
            return TRANSCRIBE_OK;
        });
}

// The shared loader calls build_moss_weights back to bind the tensors.
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    return audio_lm::load_family_weights<MossModel>(loader, params, base, build_moss_weights);
}

// decoder_shape is passed as a function, and k_initial_kv goes along for the session's cache.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return audio_lm::open_session<MossModel, MossSession>(arch, model, params, out, decoder_shape, k_initial_kv);
}

// load_header and init_context above also pass this table on, so it has to be declared before
// them.
const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::moss
