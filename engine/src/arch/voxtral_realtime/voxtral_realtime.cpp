/*
 * Plugs the family into the engine: a header pass reads hyperparameters and token ids and refuses
 * a vocabulary the run could not index, a weight pass ties the schema's tensors to type- and
 * shape-checked pointers, and a session is then opened on the model. The loaders hand shared
 * audio_lm templates a callback with the family's own part. Shapes bound in the weight pass come
 * from the hyperparameters of the header pass, so the header has to be loaded first.
 */
#include "arch/voxtral_realtime/voxtral_realtime.h"

#include "arch/voxtral_realtime/batch.h"
#include "arch/voxtral_realtime/run.h"
#include "arch/voxtral_realtime/stream.h"
#include "base/log.h"
#include "base/tensor_binder.h"
#include "base/weights.h"

#include <memory>

namespace transcribe::voxtral_realtime {
namespace {

constexpr const char * kName = "voxtral_realtime";
constexpr uint32_t kStreamKind = TRANSCRIBE_EXT_KIND('V', 'R', 'S', 'T');
// Above the two literal ids the run feeds the embedding on its own.
constexpr int32_t kMinVocab = k_proposal_fallback + 1;

// The run looks these ids up in the embedding matrix: one past it reads
// out of bounds.
transcribe_status check_ids(const Model & m) {
    const HParams & hp = m.hparams;
    // With a fallback id of 32 the smallest vocabulary is 33 tokens, which covers the replay
    // filler 11 as well.
    if (hp.vocab_size < kMinVocab)
        return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: vocabulary of %d tokens is too small (need %d)",
                         hp.vocab_size, kMinVocab);
    // Only the upper bound is tested here, since load_header turns down negative ids before it
    // calls this. With 100 tokens, id 99 passes and id 100 is refused.
    const std::pair<const char *, int32_t> ids[] = {{"bos", m.prompt.bos}, {"eos", m.prompt.eos},
                                                    {"streaming_pad", m.prompt.pad}};
    for (const auto & [what, id] : ids)
        if (id >= hp.vocab_size)
            return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: %s token id %d is outside the vocabulary (%d)",
                             what, id, hp.vocab_size);
    return TRANSCRIBE_OK;
}

// Shapes are in ggml order, input width first: q maps h to the width of all query heads, k and v
// to that of the key-value heads, and o leads back to h. The ada pair goes from h to s and back,
// the order in which compute_ada_scales applies it.
void bind_decoder_block(weights::Binder & bind, causal_lm::DecoderBlock & b, AdaPair & ada, int32_t i,
                        const HParams & hp) {
    const auto & f32 = weights::f32_only;
    const auto & matrix = weights::matrix_types;
    const int64_t h = hp.dec_hidden, x = hp.dec_intermediate, s = hp.ada_hidden;
    // Widened to 64 bits before the product, so that large header values cannot overflow int32_t.
    const int64_t q = int64_t{hp.dec_n_heads} * hp.dec_head_dim, kv = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
    // Cleared first, so that fields this schema has no tensor for keep their defaults.
    b = causal_lm::DecoderBlock{};
    bind(b.attn_norm, f32, {h}, "dec.blocks.%d.norm_attn.weight", i);
    bind(b.ffn_norm, f32, {h}, "dec.blocks.%d.norm_ffn.weight", i);
    bind(b.q, matrix, {h, q}, "dec.blocks.%d.attn.q.weight", i);
    bind(b.k, matrix, {h, kv}, "dec.blocks.%d.attn.k.weight", i);
    bind(b.v, matrix, {h, kv}, "dec.blocks.%d.attn.v.weight", i);
    bind(b.o, matrix, {q, h}, "dec.blocks.%d.attn.o.weight", i);
    bind(b.gate, matrix, {h, x}, "dec.blocks.%d.ffn.gate.weight", i);
    bind(b.up, matrix, {h, x}, "dec.blocks.%d.ffn.up.weight", i);
    bind(b.down, matrix, {x, h}, "dec.blocks.%d.ffn.down.weight", i);
    bind(ada.linear_1, matrix, {h, s}, "dec.blocks.%d.ada.linear_1.weight", i);
    bind(ada.linear_2, matrix, {s, h}, "dec.blocks.%d.ada.linear_2.weight", i);
}

}  // namespace

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.caps.streaming = true;
    // Or-ed in, so feature bits set earlier stay.
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

// The binder remembers a refusal, so single binds go unchecked and its status is returned at the
// end; only the loops and the dtype tests ask for it in between.
transcribe_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto & f32 = weights::f32_only;
    const auto & conv = weights::f32_or_f16;
    const auto & matrix = weights::matrix_types;
    const int64_t d = hp.enc_d_model, m = hp.enc_num_mel_bins, a = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
    const int64_t f = hp.enc_ffn_dim, h = hp.dec_hidden;
    weights::Binder bind(ctx, kName);
    // Kernel width 3, then input and output channels: mel bins to d here, d to d in the second
    // convolution.
    bind(w.conv0_w, conv, {3, m, d}, "enc.conv.0.weight");
    bind(w.conv0_b, f32, {d}, "enc.conv.0.bias");
    bind(w.conv1_w, conv, {3, d, d}, "enc.conv.1.weight");
    bind(w.conv1_b, f32, {d}, "enc.conv.1.bias");
    bind(w.final_norm, f32, {d}, "enc.final_norm.weight");
    // Grown as blocks bind, so that a layer count no file backs allocates nothing.
    w.enc_blocks.clear();
    // A refused tensor ends the loop: a header claiming a million layers over 32 real ones stops
    // at the 33rd block.
    for (int32_t i = 0; i < hp.enc_n_layers && bind.ok(); ++i) {
        EncBlock & b = w.enc_blocks.emplace_back();
        bind(b.attn_norm, f32, {d}, "enc.blocks.%d.norm_attn.weight", i);
        bind(b.q_w, matrix, {d, a}, "enc.blocks.%d.attn.q.weight", i);
        bind(b.q_b, f32, {a}, "enc.blocks.%d.attn.q.bias", i);
        // The key projection is bound without a bias, and of the feed-forward matrices only down
        // has one.
        bind(b.k_w, matrix, {d, a}, "enc.blocks.%d.attn.k.weight", i);
        bind(b.v_w, matrix, {d, a}, "enc.blocks.%d.attn.v.weight", i);
        bind(b.v_b, f32, {a}, "enc.blocks.%d.attn.v.bias", i);
        bind(b.out_w, matrix, {a, d}, "enc.blocks.%d.attn.out.weight", i);
        bind(b.out_b, f32, {d}, "enc.blocks.%d.attn.out.bias", i);
        bind(b.ffn_norm, f32, {d}, "enc.blocks.%d.norm_ffn.weight", i);
        bind(b.gate, matrix, {d, f}, "enc.blocks.%d.ffn.gate.weight", i);
        bind(b.up, matrix, {d, f}, "enc.blocks.%d.ffn.up.weight", i);
        bind(b.down, matrix, {f, d}, "enc.blocks.%d.ffn.down.weight", i);
        bind(b.down_b, f32, {d}, "enc.blocks.%d.ffn.down.bias", i);
        // The types can be read only once both tensors are bound, hence ok() first.
        if (bind.ok() && b.gate->type != b.up->type)
            return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
    }
    bind(w.proj1, matrix, {hp.proj_input_dim, h}, "proj.linear_1.weight");
    bind(w.proj2, matrix, {h, h}, "proj.linear_2.weight");
    causal_lm::DecoderWeights & dec = w.decoder;
    bind(dec.token_embd, matrix, {h, hp.dec_vocab_size}, "dec.token_embd.weight");
    dec.blocks.clear();
    w.ada.clear();
    for (int32_t i = 0; i < hp.dec_n_layers && bind.ok(); ++i) {
        causal_lm::DecoderBlock & b = dec.blocks.emplace_back();
        // Both vectors grow together, so ada[i] and blocks[i] are the same layer;
        // compute_ada_scales pairs them by that index.
        bind_decoder_block(bind, b, w.ada.emplace_back(), i, hp);
        if (bind.ok() && b.gate->type != b.up->type)
            return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
    }
    bind(dec.output_norm, f32, {h}, "dec.output_norm.weight");
    // One entry per cosine and sine pair: a width of 8 means 4 frequencies, from which
    // time_embedding fills 8 values.
    bind(w.time_inv_freq, f32, {hp.time_embed_dim / 2}, "dec.time_embed.inv_freq");
    return bind.status();
}

// Order matters in the callback: the hyperparameters and tokenizer ids must be in hp before the
// vocabulary sizes are compared, and model.prompt must be filled before check_ids reads it.
transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    return audio_lm::load_family_header<Model>(
        loader, out, arch, k_default_variant, apply_family_invariants, [&](Model & model) -> transcribe_status {
            HParams & hp = model.hparams;
            if (const transcribe_status s = read_hparams(loader.gguf(), hp); s != TRANSCRIBE_OK) return s;
            model.caps.max_audio_ms = 0;  // the decoder's position cap is the limit; the run checks it
            audio_lm::copy_tokenizer_ids(model, hp);
            if (hp.vocab_size != hp.dec_vocab_size)
                return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
                                 hp.vocab_size, hp.dec_vocab_size);
            // Filled by position as bos, pad, eos, left_pad; all four are int32_t, so a swap would
            // compile unnoticed.
            model.prompt = {hp.bos_id, hp.streaming_pad_id, hp.eos_id, k_left_pad_tokens};
            if (hp.bos_id < 0 || hp.eos_id < 0)
                return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: tokenizer missing bos/eos id");
            if (hp.streaming_pad_id < 0) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime: invalid streaming_pad token id");
            return check_ids(model);
        });
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    return audio_lm::load_family_weights<Model>(loader, params, base, build_weights);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return audio_lm::open_session<Model, Session>(arch, model, params, out, decoder_shape, k_initial_kv);
}

// Both must match: the right tag in another slot is refused, and so is another tag in the stream
// slot.
bool accepts_ext_kind(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == kStreamKind;
}

// The header's extern declaration gives this constant external linkage; a namespace-scope const is
// otherwise private to its translation unit. Designated initialisers must follow the field order
// of ArchOps.
const ArchOps arch = {
    .name = kName,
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

}  // namespace transcribe::voxtral_realtime
