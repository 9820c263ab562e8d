/*
 * Fills the hyperparameters from GGUF metadata in one chain of reads, then checks them against
 * what the graphs can build. Order matters in the chain: some defaults are copied from values read
 * earlier, and the rule check comes last because it compares fields with each other. The graph
 * builders rely on these rules, for instance when they divide by the frame length or the head
 * count. The small methods derive the streaming context and the padded head width from the same
 * fields.
 */
#include "arch/moonshine_streaming/hparams.h"

#include "base/log.h"
#include "base/metadata.h"
#include "blocks/moonshine/hparams.h"

#include <algorithm>

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char * kName = "moonshine_streaming";
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF;

// Returns at the first broken rule. The positivity tests lead because later rules multiply these
// numbers or convert them to unsigned sizes.
transcribe_status check_rules(const MoonshineStreamingHParams & hp) {
    // An encoder with 8 heads of 40 needs a d_model of at least 320; the product is taken in 64
    // bits so that large metadata values cannot wrap.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_ffn_dim < 1)
        return log_error(kBad, "moonshine_streaming: encoder hparams must be positive");
    // A wider model than its heads is allowed: the attention projects down and back.
    if (static_cast<int64_t>(hp.enc_d_model) < static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim)
        return log_error(kBad, "moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)",
                         hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_head_dim < 1 || hp.dec_ffn_dim < 1 ||
        hp.max_position_embeddings < 1 || hp.vocab_size < 1)
        return log_error(kBad, "moonshine_streaming: decoder hparams must be positive");
    // Stricter than the encoder: decoder_view gets the head width by dividing d_model by the head
    // count, so only an exact product gives back head_dim.
    if (static_cast<int64_t>(hp.dec_d_model) != static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim)
        return log_error(kBad, "moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)",
                         hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim);
    // The activations are built into the graphs rather than chosen from this string, so another
    // name has to be refused here.
    if (hp.enc_activation != "gelu")
        return log_error(kBad, "moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                         hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return log_error(kBad, "moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                         hp.dec_activation.c_str());
    // The decoder view always takes its output head from a separate weight, never from the token
    // embedding.
    if (hp.tie_word_embeddings)
        return log_error(kBad, "moonshine_streaming: tie_word_embeddings=true is not supported (reference always "
                               "carries a separate proj_out.weight)");
    // The encoder's attention projections are plain matrix products with no bias term to add.
    if (hp.attention_bias) return log_error(kBad, "moonshine_streaming: attention_bias=true is not supported");
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return log_error(kBad, "moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                         static_cast<double>(hp.partial_rotary_factor));
    if (hp.frontend_type != "raw")
        return log_error(kBad, "moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                         hp.frontend_type.c_str());
    if (hp.sample_rate != 16000)
        return log_error(kBad, "moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    // The encoder divides the sample count by this value.
    if (hp.frame_len < 1) return log_error(kBad, "moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    // Two entries per layer, left then right, so 6 layers need 12. reach steps through the array
    // relying on this pairing.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
        return log_error(kBad, "moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                         hp.sliding_windows.size(), hp.enc_n_layers);
    // The reader defaults this field to d_model, so the rule can fail only when the file states a
    // different width.
    if (hp.encoder_hidden_size != hp.enc_d_model)
        return log_error(kBad, "moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                         hp.encoder_hidden_size, hp.enc_d_model);
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return log_error(kBad, "moonshine_streaming: special token IDs must be set");
    // The start token feeds the embedding lookup; the end token is compared with argmax ids.
    if (hp.decoder_start_token_id >= hp.vocab_size || hp.eos_token_id >= hp.vocab_size)
        return log_error(kBad,
                         "moonshine_streaming: decoder_start_token_id (%d) and eos_token_id (%d) must lie below "
                         "vocab_size (%d)",
                         hp.decoder_start_token_id, hp.eos_token_id, hp.vocab_size);
    return TRANSCRIBE_OK;
}

// The frames one side of every layer's window reaches beyond the frame itself, summed.
int32_t reach(const std::vector<int32_t> & windows, size_t side) {
    // Summed in 64 bits and clamped at the end, so huge window values cannot overflow the result.
    int64_t sum = 0;
    // Side 0 picks the left widths and side 1 the right ones. A window counts the frame itself,
    // hence the minus one, and values below 1 add nothing. For {16, 4, 16, 1} the left reach is 15
    // + 15 = 30 and the right 3 + 0 = 3. Reaches add up because each layer sees outputs that
    // already depend on the window of the layer below.
    for (size_t i = side; i < windows.size(); i += 2) sum += std::max(windows[i], 1) - 1;
    return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

}  // namespace

// Counted in encoder frames, each standing for up to four raw ones. Only attention is included;
// the history the two convolutions need comes on top.
int32_t MoonshineStreamingHParams::left_context() const { return reach(sliding_windows, 0); }
// The convolutions are causal, so attention alone decides how many later encoder frames a frame's
// final output depends on.
int32_t MoonshineStreamingHParams::lookahead() const { return reach(sliding_windows, 1); }

int32_t MoonshineStreamingHParams::padded(int32_t head_dim) const {
    const int32_t m = pad_head_dim_to_multiple_of;
    // Rounds up to the next multiple: 52 with a multiple of 8 gives 59 / 8 * 8 = 56, and 40 stays
    // 40. A multiple below 1 turns padding off.
    return m >= 1 && head_dim >= 1 ? (head_dim + m - 1) / m * m : head_dim;
}

transcribe_status read_moonshine_streaming_hparams(const gguf_context * ctx, MoonshineStreamingHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Each helper returns a step for the chain to call. The step holds the key pointer and a
    // reference to the hp field itself, not to the helper's parameter, so it stays valid after the
    // helper returns.
    const auto opt_u32 = [&](const char * key, int32_t & out) {
        return [ctx, key, &out] { return read_optional_u32_kv(ctx, key, kName, out); };
    };
    const auto opt_f32 = [&](const char * key, float & out) {
        // The field is passed both as fallback and as destination, so an absent key leaves its
        // current value.
        return [ctx, key, &out] { return read_optional_f32_kv(ctx, key, kName, out, out); };
    };
    return KvReader(ctx, kName)
        .u32("stt.moonshine_streaming.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.moonshine_streaming.encoder.d_model", hp.enc_d_model)
        .u32("stt.moonshine_streaming.encoder.n_heads", hp.enc_n_heads)
        .then([&] {
            // Must follow the read of n_heads: a file without the key then gets one key/value head
            // per attention head, and a present key overrides that.
            hp.enc_n_kv_heads = hp.enc_n_heads;
            return read_optional_u32_kv(ctx, "stt.moonshine_streaming.encoder.n_kv_heads", kName, hp.enc_n_kv_heads);
        })
        .u32("stt.moonshine_streaming.encoder.head_dim", hp.enc_head_dim)
        .u32("stt.moonshine_streaming.encoder.ffn_dim", hp.enc_ffn_dim)
        .str("stt.moonshine_streaming.encoder.activation", hp.enc_activation)
        .f32("stt.moonshine_streaming.encoder.frame_ms", hp.frame_ms)
        .u32("stt.moonshine_streaming.encoder.frame_len", hp.frame_len)
        .then([&] {
            // Required, unlike the neighbouring optional keys; its length is checked against the
            // layer count only in check_rules.
            return moonshine::read_required_u32_array_kv(ctx, "stt.moonshine_streaming.encoder.sliding_windows", kName,
                                                         hp.sliding_windows);
        })
        .u32("stt.moonshine_streaming.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.moonshine_streaming.decoder.d_model", hp.dec_d_model)
        .u32("stt.moonshine_streaming.decoder.n_heads", hp.dec_n_heads)
        .then([&] {
            // The decoder's fallback comes from its own head count, so this step too must stay
            // behind that read.
            hp.dec_n_kv_heads = hp.dec_n_heads;
            return read_optional_u32_kv(ctx, "stt.moonshine_streaming.decoder.n_kv_heads", kName, hp.dec_n_kv_heads);
        })
        .u32("stt.moonshine_streaming.decoder.head_dim", hp.dec_head_dim)
        .u32("stt.moonshine_streaming.decoder.ffn_dim", hp.dec_ffn_dim)
        .str("stt.moonshine_streaming.decoder.activation", hp.dec_activation)
        .u32("stt.moonshine_streaming.decoder.vocab_size", hp.vocab_size)
        .u32("stt.moonshine_streaming.decoder.max_position_embeddings", hp.max_position_embeddings)
        .flag("stt.moonshine_streaming.decoder.tie_word_embeddings", false, hp.tie_word_embeddings)
        .u32("stt.moonshine_streaming.bos_token_id", hp.bos_token_id)
        .u32("stt.moonshine_streaming.eos_token_id", hp.eos_token_id)
        .u32("stt.moonshine_streaming.pad_token_id", hp.pad_token_id)
        .u32("stt.moonshine_streaming.decoder_start_token_id", hp.decoder_start_token_id)
        .then(opt_f32("stt.moonshine_streaming.partial_rotary_factor", hp.partial_rotary_factor))
        .then(opt_f32("stt.moonshine_streaming.rope_theta", hp.rope_theta))
        .flag("stt.moonshine_streaming.attention_bias", false, hp.attention_bias)
        .then(opt_u32("stt.moonshine_streaming.pad_head_dim_to_multiple_of", hp.pad_head_dim_to_multiple_of))
        .then(opt_f32("stt.moonshine_streaming.cmvn_eps", hp.cmvn_eps))
        .then([&] {
            // Seeded from the encoder width already read, which makes the later agreement rule
            // hold for files that omit the key.
            hp.encoder_hidden_size = hp.enc_d_model;
            return read_optional_u32_kv(ctx, "stt.moonshine_streaming.encoder_hidden_size", kName,
                                        hp.encoder_hidden_size);
        })
        .flag("stt.moonshine_streaming.adapter_has_proj", false, hp.adapter_has_proj)
        .str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.sample_rate", hp.sample_rate)
        .flag("stt.capability.lang_detect", false, hp.cap_lang_detect)
        .flag("stt.capability.translate", false, hp.cap_translate)
        .flag("stt.capability.timestamps", false, hp.cap_timestamps)
        .flag("stt.capability.streaming", true, hp.cap_streaming)
        .then([&] { return check_rules(hp); })
        .status();
}

}  // namespace transcribe::moonshine_streaming
