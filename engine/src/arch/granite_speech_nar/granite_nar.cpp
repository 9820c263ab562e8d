/*
 * Takes a model file to an open session in stages and offers them to the engine through the `arch`
 * table at the end. load_header reads and checks the hyperparameters that shape everything after
 * it, load_weights binds the tensors against those shapes and then folds the encoder's batch
 * norms, and init_context opens a session on the result. A stage that refuses the file returns its
 * status, and the model's hparams are the state the stages share.
 */
#include "arch/granite_speech_nar/granite_nar.h"

#include "arch/granite_speech_nar/run.h"
#include "base/env.h"
#include "base/log.h"
#include "base/params.h"
#include "base/tensor_binder.h"
#include "base/weights.h"
#include "blocks/granite_audio.h"

#include <memory>

namespace transcribe::granite_nar {
namespace {

constexpr const char * kName = "granite_nar";
// The learned tables may be stored in half precision because the projector graph casts them to F32
// before it adds them.
const std::vector<ggml_type> kTableTypes = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

void bind_projector_block(weights::Binder & bind, const GraniteNarHParams & hp, int i, GraniteNarProjBlock & b) {
    // Widened before the product, so that a large hidden size times the ratio cannot overflow 32
    // bits.
    const int64_t q = hp.prj_hidden, f = int64_t{hp.prj_hidden} * hp.prj_mlp_ratio;
    // Shapes are in ggml order, input width first, so a weight is {in, out} and its bias has the
    // output width.
    const auto linear = [&](ggml_tensor *& weight, ggml_tensor *& bias, int64_t in, int64_t out, const char * part) {
        bind(weight, weights::matrix_types, {in, out}, "prj.blocks.%d.%s.weight", i, part);
        bind(bias, weights::f32_only, {out}, "prj.blocks.%d.%s.bias", i, part);
    };
    const auto norm = [&](ggml_tensor *& weight, ggml_tensor *& bias, const char * part) {
        bind(weight, weights::f32_only, {q}, "prj.blocks.%d.%s.weight", i, part);
        bind(bias, weights::f32_only, {q}, "prj.blocks.%d.%s.bias", i, part);
    };
    norm(b.norm_attn_w, b.norm_attn_b, "norm_attn");
    linear(b.q_w, b.q_b, q, q, "cross_attn_q");
    linear(b.k_w, b.k_b, q, q, "cross_attn_k");
    linear(b.v_w, b.v_b, q, q, "cross_attn_v");
    linear(b.o_w, b.o_b, q, q, "cross_attn_o");
    norm(b.norm_ffn_w, b.norm_ffn_b, "norm_ffn");
    linear(b.fc1_w, b.fc1_b, q, f, "ffn_fc1");
    linear(b.fc2_w, b.fc2_b, f, q, "ffn_fc2");
}

// q embeddings per window of B encoder frames, two mel hops each. The run
// does not read these; the engine's budget checks do.
void fill_decoder_budget(transcribe_model & m, const GraniteNarHParams & hp) {
    const std::optional<int32_t> q = hp.queries_per_window();
    const int32_t hop = hp.frontend.mel.hop_length, rate = hp.frontend.mel.sample_rate;
    // Any missing figure leaves the budget as it was, with `valid` not set here; the test also
    // keeps the divisions below from a zero divisor.
    if (!q || hop < 1 || rate < 1 || hp.dec_max_positions < 1) return;
    transcribe_model::DecoderBudget & b = m.decoder_budget;
    b.valid = true;
    b.n_ctx = hp.dec_max_positions;
    b.prompt_allowance = 0;
    b.generation_reserve = k_generation_reserve;
    // The cast comes first so that B / q is not cut to an integer. With B 15, q 3, hop 160 and
    // rate 16000 this is 5 * 2 * 160 * 1000 / 16000 = 100 ms per embedding.
    b.ms_per_audio_token = static_cast<double>(hp.prj_block_size) / *q * 2.0 * hop * 1000.0 / rate;
    // The factor 2 counts a key and a value for each head, dimension and layer.
    b.kv_elements_per_position = 2 * int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers;
}

// The tokenizer's specials replace the file's; every id the decoder looks up
// must lie inside its embedding.
transcribe_status check_tokenizer(GraniteNarModel & m) {
    GraniteNarHParams & hp = m.hparams;
    hp.bos_id = m.tokenizer_.bos_token_id;
    hp.eos_id = m.tokenizer_.eos_token_id;
    // A negative id stands for a tokenizer without the token. collapse_drop_eos needs a real one
    // to tell the end marker from text.
    if (hp.eos_id < 0) return log_error(TRANSCRIBE_ERR_GGUF, "granite_nar: tokenizer has no eos_token_id");
    const auto pieces = static_cast<int32_t>(m.tokenizer_.pieces.size());
    // Equality, not just a large enough table: any id the decoder's output matrix can score then
    // has a piece, and the reverse.
    if (pieces != hp.dec_vocab_size)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", pieces,
                         hp.dec_vocab_size);
    if (hp.eos_id >= hp.dec_vocab_size)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite_nar: eos_token_id (%d) outside the vocabulary (%d)", hp.eos_id,
                         hp.dec_vocab_size);
    // With blank 0 class c is token c - 1, else token c.
    const int64_t top = int64_t{hp.bpe_output_dim} - (hp.bpe_blank_id == 0 ? 2 : 1);
    // With 1001 classes and blank 0 the highest token is 999, which a vocabulary of 1000 still
    // holds. Zero classes means there is no BPE head and nothing to check.
    if (hp.bpe_output_dim > 0 && top >= hp.dec_vocab_size)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "granite_nar: BPE classes (%d, blank %d) map past the vocabulary (%d)", hp.bpe_output_dim,
                         hp.bpe_blank_id, hp.dec_vocab_size);
    return TRANSCRIBE_OK;
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    // The callback compares the tokenizer with the hyperparameters, so model.tokenizer_ has to be
    // filled by the time it runs, and read_granite_nar_hparams has to come before check_tokenizer.
    return audio_lm::load_family_header<GraniteNarModel>(
        loader, out, arch, k_default_variant, apply_family_invariants, [&](GraniteNarModel & model) -> transcribe_status {
            const gguf_context * gguf = loader.gguf();
            GraniteNarHParams & hp = model.hparams;
            if (const transcribe_status s = read_granite_nar_hparams(gguf, hp); s != TRANSCRIBE_OK) return s;
            // Half the sample rate, the highest frequency the samples can carry: 8000 Hz at 16000.
            hp.frontend.mel.f_max = static_cast<float>(hp.frontend.mel.sample_rate) * 0.5f;
            if (const transcribe_status s = check_tokenizer(model); s != TRANSCRIBE_OK) return s;
            model.caps.max_audio_ms = granite_nar_max_audio_ms(hp);
            // Mel frames are stacked in pairs, and the projector needs one run of its downsampling rate.
            model.caps.min_samples = audio_lm::shortest_input(hp.frontend, 2 * std::max(hp.prj_downsample_rate, 1));
            fill_decoder_budget(model, hp);
            return TRANSCRIBE_OK;
        });
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    // Folding comes after binding because it works on the encoder's bound tensors.
    return audio_lm::load_family_weights<GraniteNarModel>(loader, params, base, build_granite_nar_weights, [](GraniteNarModel & m) { return granite::fold_encoder_norms(m, kName); });
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return audio_lm::open_session<GraniteNarModel, GraniteNarSession>(arch, model, params, out, decoder_shape,
                                                                      audio_lm::k_lazy_cache, false);
}

}  // namespace

// Capabilities are overwritten but the feature bit is added, so bits set earlier survive.
void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

transcribe_status build_granite_nar_weights(ggml_context * ctx, const GraniteNarHParams & hp, GraniteNarWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Starts from empty vectors: the loops below append, and a second call on the same weights
    // would otherwise double the layers.
    w = GraniteNarWeights{};
    const auto & f32 = weights::f32_only;
    const auto & matrix = weights::matrix_types;
    const int64_t e = hp.enc_hidden, dc = hp.enc_output_dim, q = hp.prj_hidden, h = hp.dec_hidden;
    weights::Binder bind(ctx, kName);
    granite::bind_encoder_stem(bind, hp.enc_input_dim, e, dc, w);
    // Without the head both pointers stay null, and build_encoder_graph then leaves out the
    // pooling and the window ids.
    if (hp.bpe_output_dim > 0) {
        bind(w.bpe_w, matrix, {e, hp.bpe_output_dim}, "enc.ctc_bpe.weight");
        bind(w.bpe_b, f32, {hp.bpe_output_dim}, "enc.ctc_bpe.bias");
    }
    granite_block::BlockShape shape = granite_block::block_shape(hp);
    shape.sub = "_";
    granite::bind_encoder_blocks(bind, shape, hp.enc_n_layers, w);

    const std::optional<int32_t> per_window = hp.queries_per_window();
    const int64_t ne = hp.prj_num_encoder_layers, ep = hp.prj_encoder_dim;
    // The projector reads the captured layers side by side, hence an input width of ep * ne.
    bind(w.layer_proj_w, matrix, {ep * ne, q}, "prj.layer_projector.weight");
    bind(w.layer_proj_b, f32, {q}, "prj.layer_projector.bias");
    bind(w.out_norm_w, f32, {q}, "prj.out_norm.weight");
    bind(w.out_norm_b, f32, {q}, "prj.out_norm.bias");
    bind(w.out_linear_w, matrix, {q, h}, "prj.out_linear.weight");
    bind(w.out_linear_b, f32, {h}, "prj.out_linear.bias");
    // An absent query count becomes 0 in the expected shape instead of a read of an empty
    // optional.
    bind(w.query, kTableTypes, {q, per_window.value_or(0), 1}, "prj.query");
    bind(w.window_positions, kTableTypes, {q, hp.prj_block_size, 1}, "prj.window_positions");
    // The loop stops once a tensor has been refused, so the status returned below tells of that
    // one and not of those after it.
    for (int32_t i = 0; i < hp.prj_num_encoder_layers && bind.ok(); ++i) {
        bind(w.layer_norm_w.emplace_back(), f32, {ep}, "prj.layer_norms.%d.weight", i);
        bind(w.layer_norm_b.emplace_back(), f32, {ep}, "prj.layer_norms.%d.bias", i);
    }
    for (int32_t i = 0; i < hp.prj_n_layers && bind.ok(); ++i) bind_projector_block(bind, hp, i, w.proj_blocks.emplace_back());
    // Encoder and projector are settled before the decoder, which reports through its own status.
    if (!bind.ok()) return bind.status();

    causal_lm::DecoderNames names{kName};
    // decoder_block applies no norm to queries or keys, so no such tensors are asked for.
    names.qk_norm = false;
    return causal_lm::bind_decoder(ctx, decoder_shape(hp), names,
                                   audio_lm::embedding_check(kName, h, hp.dec_vocab_size), w.decoder);
}

// The extern declaration in the header gives this const object external linkage; without it, a
// const at namespace scope would be private to this translation unit.
const ArchOps arch = {
    .name = "granite_speech_nar",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
};

}  // namespace transcribe::granite_nar
