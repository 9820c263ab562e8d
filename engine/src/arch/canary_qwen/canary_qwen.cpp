/*
 * Loads a Canary-Qwen model and describes it to the engine through a table of entry points. The
 * header stage reads the hyperparameters, derives the audio limit and decoder budget from them,
 * then adopts the tokenizer and encodes the fixed parts of the chat prompt once, so that a run
 * only has to place audio between them. The weight stage binds each tensor by name and expected
 * shape, encoder first and decoder last, and then applies the in-memory transforms. Its shapes
 * come from the hyperparameters, so the header must have been loaded before the weights.
 */
#include "arch/canary_qwen/canary_qwen.h"

#include "arch/canary_qwen/run.h"
#include "arch/canary_qwen/transforms.h"
#include "base/log.h"
#include "base/metadata.h"
#include "base/tensor_binder.h"
#include "base/weights.h"

#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace transcribe::canary_qwen {
namespace {

constexpr const char * kName = "canary_qwen";
// Follows the start-of-message token and stands directly before the audio, so its newline and
// trailing space are part of the prompt's tokens.
constexpr const char * kPrefixText = "user\nTranscribe the following: ";

// Binds one conformer block from a table of destination, allowed types, shape and name suffix. A
// tensor added to the block needs a row here, or its pointer is never set.
void bind_block(weights::Binder & bind, const CanaryQwenHParams & hp, int32_t i, fast_conformer::Block & b) {
    const auto & f32 = weights::f32_only;
    const auto & conv = weights::f32_or_f16;
    const auto & matrix = weights::matrix_types;
    // Shapes are in ggml order, with the input width first: {d, f} is a matrix that maps d
    // features to f. The position biases are stored per head, so a width of 1024 with 8 heads
    // gives {128, 8}. The first pointwise convolution has 2 * d outputs because a conformer's
    // gated linear unit halves them again.
    const int64_t d = hp.enc_d_model, f = hp.enc_d_ff, a = hp.enc_n_heads, k = hp.enc_conv_kernel;
    const std::tuple<ggml_tensor **, const weights::Types *, std::vector<int64_t>, const char *> slots[] = {
        {&b.norm_ff1_w, &f32, {d}, "norm_ff1.weight"},
        {&b.norm_ff1_b, &f32, {d}, "norm_ff1.bias"},
        {&b.ff1_linear1_w, &matrix, {d, f}, "ff1.linear1.weight"},
        {&b.ff1_linear1_b, &f32, {f}, "ff1.linear1.bias"},
        {&b.ff1_linear2_w, &matrix, {f, d}, "ff1.linear2.weight"},
        {&b.ff1_linear2_b, &f32, {d}, "ff1.linear2.bias"},
        {&b.norm_attn_w, &f32, {d}, "norm_attn.weight"},
        {&b.norm_attn_b, &f32, {d}, "norm_attn.bias"},
        {&b.attn_q_w, &matrix, {d, d}, "attn.linear_q.weight"},
        {&b.attn_q_b, &f32, {d}, "attn.linear_q.bias"},
        {&b.attn_k_w, &matrix, {d, d}, "attn.linear_k.weight"},
        {&b.attn_k_b, &f32, {d}, "attn.linear_k.bias"},
        {&b.attn_v_w, &matrix, {d, d}, "attn.linear_v.weight"},
        {&b.attn_v_b, &f32, {d}, "attn.linear_v.bias"},
        {&b.attn_out_w, &matrix, {d, d}, "attn.linear_out.weight"},
        {&b.attn_out_b, &f32, {d}, "attn.linear_out.bias"},
        {&b.attn_pos_w, &matrix, {d, d}, "attn.linear_pos.weight"},
        {&b.pos_bias_u, &f32, {d / a, a}, "attn.pos_bias_u"},
        {&b.pos_bias_v, &f32, {d / a, a}, "attn.pos_bias_v"},
        {&b.norm_conv_w, &f32, {d}, "norm_conv.weight"},
        {&b.norm_conv_b, &f32, {d}, "norm_conv.bias"},
        {&b.conv_pw1_w, &conv, {1, d, 2 * d}, "conv.pointwise1.weight"},
        {&b.conv_pw1_b, &f32, {2 * d}, "conv.pointwise1.bias"},
        {&b.conv_dw_w, &conv, {k, 1, d}, "conv.depthwise.weight"},
        {&b.conv_dw_b, &f32, {d}, "conv.depthwise.bias"},
        {&b.conv_pw2_w, &conv, {1, d, d}, "conv.pointwise2.weight"},
        {&b.conv_pw2_b, &f32, {d}, "conv.pointwise2.bias"},
        {&b.conv_bn_w, &f32, {d}, "conv.bn.weight"},
        {&b.conv_bn_b, &f32, {d}, "conv.bn.bias"},
        {&b.conv_bn_mean, &f32, {d}, "conv.bn.running_mean"},
        {&b.conv_bn_var, &f32, {d}, "conv.bn.running_var"},
        {&b.norm_ff2_w, &f32, {d}, "norm_ff2.weight"},
        {&b.norm_ff2_b, &f32, {d}, "norm_ff2.bias"},
        {&b.ff2_linear1_w, &matrix, {d, f}, "ff2.linear1.weight"},
        {&b.ff2_linear1_b, &f32, {f}, "ff2.linear1.bias"},
        {&b.ff2_linear2_w, &matrix, {f, d}, "ff2.linear2.weight"},
        {&b.ff2_linear2_b, &f32, {d}, "ff2.linear2.bias"},
        {&b.norm_out_w, &f32, {d}, "norm_out.weight"},
        {&b.norm_out_b, &f32, {d}, "norm_out.bias"},
    };
    // The block index and suffix complete the name: block 3 with "conv.bn.bias" is looked up as
    // enc.blocks.3.conv.bn.bias.
    for (const auto & [slot, types, ne, part] : slots) bind(*slot, *types, ne, "enc.blocks.%d.%s", i, part);
}

// Looks up each template piece as one whole vocabulary entry. The first missing piece fails the
// load, so a model that loads has valid ids for all of them.
transcribe_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & chat) {
    const std::pair<const char *, int32_t *> pieces[] = {
        {"<|im_start|>", &chat.im_start},
        {"<|im_end|>", &chat.im_end},
        {"user", &chat.user},
        {"assistant", &chat.assistant},
    };
    for (const auto & [piece, id] : pieces) {
        *id = tok.find(piece);
        if (*id < 0) return log_error(TRANSCRIBE_ERR_GGUF, "%s: chat-template piece \"%s\" not in tokenizer", kName, piece);
    }
    return TRANSCRIBE_OK;
}

// text appended to out as the tokenizer encodes it.
transcribe_status append_encoded(const Tokenizer & tok, const char * text, std::vector<int32_t> & out) {
    // Encodes into a separate vector, so `out` is unchanged when encoding fails.
    std::vector<int32_t> ids;
    if (const transcribe_status st = tok.encode(text, ids); st != TRANSCRIBE_OK) return st;
    out.insert(out.end(), ids.begin(), ids.end());
    return TRANSCRIBE_OK;
}

// Builds the token runs before and after the audio: start of message, user text, then audio, end
// of message, newline, start of message, "assistant" and newline. The markers are inserted by id
// and only the plain text goes through the encoder. The ids must therefore be resolved before this
// is called.
transcribe_status build_static_prompt_segments(CanaryQwenModel & m) {
    const Tokenizer & tok = m.tokenizer_;
    // Decoding ids needs only a vocabulary, but the template text has to be encoded, so a
    // tokenizer without merges is refused at load and not at the first run.
    if (!tok.has_encoder())
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "%s: tokenizer has no BPE encoder \u2014 cannot tokenize chat template at load time", kName);
    m.prefix = {m.chat.im_start};
    if (const transcribe_status st = append_encoded(tok, kPrefixText, m.prefix); st != TRANSCRIBE_OK)
        return log_error(st, "%s: prefix BPE encode failed", kName);
    m.suffix = {m.chat.im_end};
    if (const transcribe_status st = append_encoded(tok, "\n", m.suffix); st != TRANSCRIBE_OK) return st;
    m.suffix.push_back(m.chat.im_start);
    return append_encoded(tok, "assistant\n", m.suffix);
}

// Publishes the figures for relating audio length to decoder positions and cache memory.
void fill_decoder_budget(transcribe_model & m, const CanaryQwenHParams & hp) {
    const int32_t hop = hp.frontend.mel.hop_length, rate = hp.frontend.mel.sample_rate;
    // Returns before touching the budget if a needed hyperparameter is missing or not positive, so
    // `valid` is not set. This also keeps the division by the sample rate away from zero.
    if (hp.dec_max_position_embeddings < 1 || hp.enc_subsampling_factor < 1 || hop < 1 || rate < 1) return;
    transcribe_model::DecoderBudget & b = m.decoder_budget;
    b.valid = true;
    b.n_ctx = hp.dec_max_position_embeddings;
    b.prompt_allowance = k_prompt_allowance;
    b.generation_reserve = k_generation_reserve;
    // One audio token covers factor * hop samples. A factor of 8 and a hop of 160 at 16000 Hz give
    // 1280 samples, or 80 ms.
    b.ms_per_audio_token =
        static_cast<double>(hp.enc_subsampling_factor) * hop * 1000.0 / static_cast<double>(rate);
    // The 2 counts keys and values, each with one head_dim vector per KV head and layer. Widening
    // the second factor makes the whole product 64-bit.
    b.kv_elements_per_position = 2 * int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers;
}

// Runs the weight transforms in sequence and stops at the first failure, so a later one sees the
// tensors as the earlier ones left them.
transcribe_status transform(CanaryQwenModel & m) {
    if (const transcribe_status st = fuse_batch_norm(m); st != TRANSCRIBE_OK) return st;
    if (const transcribe_status st = promote_conv_to_f32(m); st != TRANSCRIBE_OK) return st;
    return promote_linears_bf16_to_f32(m, m.plan.primary_kind);
}

}  // namespace

// Sets what holds for the whole family whatever the file says. The feature bit is added with an
// OR, so bits that are already set survive.
void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

// The longest audio whose tokens still fit the decoder after the prompt and generation reserves.
// With 1000 positions left, a factor of 8, a hop of 160 and 16000 Hz this is 8 * 1000 * 160 * 1000
// / 16000 = 80000 ms.
int64_t max_audio_ms(const CanaryQwenHParams & hp) {
    const int64_t positions = hp.dec_max_position_embeddings, factor = hp.enc_subsampling_factor;
    const int64_t hop = hp.frontend.mel.hop_length, rate = hp.frontend.mel.sample_rate;
    const int64_t reserved = k_prompt_allowance + k_generation_reserve;
    // Zero means that no limit could be derived, either from bad hyperparameters or because the
    // reserves use up the whole context. The last test also keeps the subtraction below positive
    // before it is cast to unsigned.
    if (positions < 1 || factor < 1 || hop < 1 || rate < 1 || positions <= reserved) return 0;
    // Divides last, so the result loses less than one millisecond to rounding.
    return static_cast<int64_t>(static_cast<uint64_t>(factor) * static_cast<uint64_t>(positions - reserved) *
                                static_cast<uint64_t>(hop) * 1000u / static_cast<uint64_t>(rate));
}

transcribe_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto & f32 = weights::f32_only;
    const auto & matrix = weights::matrix_types;
    const int64_t c = hp.enc_subsampling_channels, d = hp.enc_d_model, e = hp.output_dim;
    // Width of the flattened pre-encoder output: the mel axis shrinks by the same factor as time.
    // With 256 channels, 128 mels and a factor of 8 it is 256 * 16 = 4096.
    const int64_t flat = c * hp.frontend.mel.num_mels / hp.enc_subsampling_factor;
    fast_conformer::Encoder & enc = w.encoder;
    weights::Binder bind(ctx, kName);
    fast_conformer::bind_pre_encode(bind, enc, c, flat, d);
    // Grown as blocks bind, so a layer count no file backs allocates nothing.
    for (int32_t i = 0; i < hp.enc_n_layers && bind.ok(); ++i) bind_block(bind, hp, i, enc.blocks.emplace_back());
    // Projects encoder features of width d to output_dim, the width of the audio embeddings that
    // take the audio slots in the prompt.
    bind(w.proj_w, matrix, {d, e}, "enc.proj.weight");
    bind(w.proj_b, f32, {e}, "enc.proj.bias");
    // Binding errors collect in the binder and are read once here, before the decoder is bound.
    if (!bind.ok()) return bind.status();
    const int64_t h = hp.dec_hidden, v = hp.dec_vocab_size;
    // Passed to the decoder binding so that an embedding table that disagrees with the
    // hyperparameters is rejected with both shapes in the log. Its rows are hidden-size vectors,
    // one per vocabulary entry.
    const auto check_embed = [&](const ggml_tensor * t) {
        if (t->ne[0] == h && t->ne[1] == v && t->ne[2] == 1 && t->ne[3] == 1) return true;
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: dec.token_embd.weight is [%lld, %lld], expected [%lld, %lld]", kName,
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(h),
                static_cast<long long>(v));
        return false;
    };
    return causal_lm::bind_decoder(ctx, decoder_shape(hp), {kName}, check_embed, w.decoder);
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    return audio_lm::load_family_header<CanaryQwenModel>(
        loader, out, arch, k_default_variant, apply_family_invariants, [&](CanaryQwenModel & model) -> transcribe_status {
            CanaryQwenHParams & hp = model.hparams;
            // Comes first because the limits and budget below are computed from these values.
            if (const transcribe_status s = read_canary_qwen_hparams(loader.gguf(), hp); s != TRANSCRIBE_OK) return s;
            model.caps.max_audio_ms = max_audio_ms(hp);
            model.caps.min_samples = audio_lm::shortest_input(hp.frontend);
            fill_decoder_budget(model, hp);
            // Only a reference, so it sees the tokenizer that adopt_tokenizer puts in place on the
            // next line.
            const Tokenizer & tok = model.tokenizer_;
            if (const transcribe_status s = audio_lm::adopt_tokenizer(model, kName, hp); s != TRANSCRIBE_OK) return s;
            if (const transcribe_status s = resolve_chat_tokens(tok, model.chat); s != TRANSCRIBE_OK) return s;
            return build_static_prompt_segments(model);
        });
}

// Passes the tensor binding and the transforms as separate callbacks, because the transforms work
// on weights that are already bound.
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    return audio_lm::load_family_weights<CanaryQwenModel>(loader, params, base, build_canary_qwen_weights, transform);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    // The encoder's attention stays exact unless flash is forced.
    return audio_lm::open_session<CanaryQwenModel, CanaryQwenSession>(arch, model, params, out, decoder_shape, k_initial_kv, false);
}

// The family's single entry table. init_context and load_header also pass it on, which ties the
// models and sessions they create to this family.
const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::canary_qwen
