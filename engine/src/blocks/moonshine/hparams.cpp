/*
 * Reads the Moonshine settings out of GGUF metadata into one struct and accepts them only if the
 * graph builders can work with them. The reader walks a fixed chain of keys; optional ones fall
 * back on values already in the struct, so the order of reads matters where one field supplies
 * another's default. The rules come last in the chain, because many of them compare fields from
 * different keys. The two head-size helpers divide and round without checks on their input and
 * count on those rules having passed.
 */
#include "blocks/moonshine/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <cstring>

namespace transcribe::moonshine {
namespace {

constexpr const char * kName = "moonshine";
// Shared by the rules and the array reader, so a caller can't tell from the status which one
// failed; only the logged line says.
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF;

// Stops at the first broken rule, so one log line appears even if several are broken. The order
// counts: later rules divide by, index with or compare against values that earlier ones have
// checked.
transcribe_status check_rules(const MoonshineHParams & hp) {
    // Must stay ahead of the remainder below, which would divide by zero with no heads.
    // enc_head_dim() relies on the same check.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1)
        return log_error(kBad, "moonshine: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_error(kBad, "moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                         hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
        hp.max_position_embeddings < 1 || hp.vocab_size < 1)
        return log_error(kBad, "moonshine: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return log_error(kBad, "moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                         hp.dec_n_heads);
    if (hp.enc_d_model != hp.dec_d_model)
        return log_error(kBad, "moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                         hp.enc_d_model, hp.dec_d_model);
    // The match is exact and case-sensitive. The activation isn't selectable in the graphs: the
    // encoder feed-forward is built with gelu and the decoder's with silu, so another name would
    // load and then compute wrong results.
    if (hp.enc_activation != "gelu")
        return log_error(kBad, "moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                         hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return log_error(kBad, "moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                         hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return log_error(kBad, "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no "
                               "separate lm_head tensor)");
    if (hp.attention_bias)
        return log_error(kBad, "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn "
                               "bias slots)");
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // whereas testing for <= 0 or > 1 would let it through.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return log_error(kBad, "moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                         static_cast<double>(hp.partial_rotary_factor));
    if (hp.frontend_type != "raw")
        return log_error(kBad, "moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    if (hp.sample_rate != 16000)
        return log_error(kBad, "moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    // Keeps the indexing below within bounds, since the array reader accepts any length, even 0.
    if (hp.conv_stem_channels.size() != 3 || hp.conv_stem_kernel_sizes.size() != 3 || hp.conv_stem_strides.size() != 3)
        return log_error(kBad,
                         "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                         hp.conv_stem_channels.size(), hp.conv_stem_kernel_sizes.size(), hp.conv_stem_strides.size());
    const std::vector<int32_t> & ch = hp.conv_stem_channels;
    // The first and last convolutions must have the encoder's width, while the middle one is free:
    // with enc_d_model 288, [288, 576, 288] passes and [288, 576, 576] doesn't.
    if (ch[0] != hp.enc_d_model || ch[2] != ch[0])
        return log_error(kBad, "moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", ch[0], ch[1],
                         ch[2], hp.enc_d_model);
    // A stride of 0 would divide by zero in the frame counts, a kernel below 1 read nothing.
    for (int i = 0; i < 3; ++i) {
        if (ch[i] < 1 || hp.conv_stem_kernel_sizes[i] < 1 || hp.conv_stem_strides[i] < 1)
            return log_error(kBad,
                             "moonshine: conv stem layer %d needs channels, kernel size and stride >= 1 (got %d, %d, %d)",
                             i, ch[i], hp.conv_stem_kernel_sizes[i], hp.conv_stem_strides[i]);
    }
    // The struct starts this field at 1, so a file without the key passes.
    if (hp.groupnorm_num_groups != 1)
        return log_error(kBad, "moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
    // These fields start at -1 in the struct, which makes 0 a valid id and a negative one a sign
    // that nothing usable was read.
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return log_error(kBad, "moonshine: special token IDs must be set");
    // The start token feeds the embedding lookup; the end token is compared with argmax ids.
    if (hp.decoder_start_token_id >= hp.vocab_size || hp.eos_token_id >= hp.vocab_size)
        return log_error(kBad, "moonshine: decoder_start_token_id (%d) and eos_token_id (%d) must lie below vocab_size (%d)",
                         hp.decoder_start_token_id, hp.eos_token_id, hp.vocab_size);
    return TRANSCRIBE_OK;
}

}  // namespace

// `out` is replaced, not appended to, and keeps its old contents on failure because the resize
// follows the last check. An empty array counts as success; the caller has to check the length.
transcribe_status read_required_u32_array_kv(const gguf_context * ctx, const char * key, const char * family,
                                             std::vector<int32_t> & out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return log_error(kBad, "%s: missing required KV %s", family, key);
    // Has to precede the element queries, which are valid only for an array value.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return log_error(kBad, "%s: KV %s is not an array", family, key);
    const gguf_type element = gguf_get_arr_type(ctx, id);
    if (element != GGUF_TYPE_UINT32 && element != GGUF_TYPE_INT32)
        return log_error(kBad, "%s: KV %s array element type is not u32/i32 (got %d)", family, key,
                         static_cast<int>(element));
    const size_t n = gguf_get_arr_n(ctx, id);
    out.resize(n);
    // Copies the raw words, so a u32 of 2^31 or more arrives as a negative number; for the stem
    // arrays the >= 1 rule then rejects it. An empty vector may have a null data pointer, which
    // memcpy mustn't be given even for 0 bytes.
    if (n > 0) std::memcpy(out.data(), gguf_get_arr_data(ctx, id), n * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

// Integer round-up: with a multiple of 8, 36 gives 43 / 8 * 8 = 40, and 40 stays 40. A multiple
// below 1 returns the size unchanged and avoids dividing by zero.
int32_t MoonshineHParams::padded(int32_t head_dim) const {
    const int32_t m = pad_head_dim_to_multiple_of;
    return m >= 1 ? (head_dim + m - 1) / m * m : head_dim;
}

int32_t MoonshineHParams::n_rot(int32_t head_dim) const {
    // The cast drops the fraction: 36 x 0.75 gives 27, which the next line lowers to 26. The count
    // must be even because rotary embedding turns dimensions in pairs.
    const auto rot = static_cast<int32_t>(static_cast<float>(head_dim) * partial_rotary_factor);
    return rot / 2 * 2;
}

// Fills `hp` in place, so after a failure it can hold a mix of read values and defaults; use it
// only on TRANSCRIBE_OK.
transcribe_status read_moonshine_hparams(const gguf_context * ctx, MoonshineHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Returns a callable, not a status, so the read waits for its turn in the chain. `key` is
    // captured by value because it is a parameter that ends with this call; `out` refers to the
    // field in `hp`, which outlives the chain.
    const auto opt_u32 = [&](const char * key, int32_t & out) {
        return [ctx, key, &out] { return read_optional_u32_kv(ctx, key, kName, out); };
    };
    // `out` is passed twice, as the fallback and as the destination, so an absent key leaves the
    // struct's default, such as 10000 for rope_theta.
    const auto opt_f32 = [&](const char * key, float & out) {
        return [ctx, key, &out] { return read_optional_f32_kv(ctx, key, kName, out, out); };
    };
    const auto array = [&](const char * key, std::vector<int32_t> & out) {
        return [ctx, key, &out] { return read_required_u32_array_kv(ctx, key, kName, out); };
    };
    return KvReader(ctx, kName)
        .u32("stt.moonshine.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.moonshine.encoder.d_model", hp.enc_d_model)
        .u32("stt.moonshine.encoder.n_heads", hp.enc_n_heads)
        .then([&] {
            // The default for an absent key: 8 heads give 8 key/value heads. This has to run after
            // n_heads is read, as the field is still 0 before that.
            hp.enc_n_kv_heads = hp.enc_n_heads;
            return read_optional_u32_kv(ctx, "stt.moonshine.encoder.n_kv_heads", kName, hp.enc_n_kv_heads);
        })
        .u32("stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim)
        .str("stt.moonshine.encoder.activation", hp.enc_activation)
        .u32("stt.moonshine.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.moonshine.decoder.d_model", hp.dec_d_model)
        .u32("stt.moonshine.decoder.n_heads", hp.dec_n_heads)
        .then([&] {
            // Takes the decoder's own head count, so the same order holds here: decoder.n_heads
            // first, then this copy, then the optional key over it.
            hp.dec_n_kv_heads = hp.dec_n_heads;
            return read_optional_u32_kv(ctx, "stt.moonshine.decoder.n_kv_heads", kName, hp.dec_n_kv_heads);
        })
        .u32("stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim)
        .str("stt.moonshine.decoder.activation", hp.dec_activation)
        .u32("stt.moonshine.decoder.vocab_size", hp.vocab_size)
        .u32("stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings)
        .flag("stt.moonshine.decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
        .u32("stt.moonshine.bos_token_id", hp.bos_token_id)
        .u32("stt.moonshine.eos_token_id", hp.eos_token_id)
        .u32("stt.moonshine.pad_token_id", hp.pad_token_id)
        .u32("stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id)
        .then(opt_f32("stt.moonshine.partial_rotary_factor", hp.partial_rotary_factor))
        .then(opt_f32("stt.moonshine.rope_theta", hp.rope_theta))
        .flag("stt.moonshine.attention_bias", false, hp.attention_bias)
        .then(opt_u32("stt.moonshine.pad_head_dim_to_multiple_of", hp.pad_head_dim_to_multiple_of))
        .then(array("stt.moonshine.conv_stem.channels", hp.conv_stem_channels))
        .then(array("stt.moonshine.conv_stem.kernel_sizes", hp.conv_stem_kernel_sizes))
        .then(array("stt.moonshine.conv_stem.strides", hp.conv_stem_strides))
        .then(opt_u32("stt.moonshine.conv_stem.groupnorm_num_groups", hp.groupnorm_num_groups))
        .then(opt_f32("stt.moonshine.conv_stem.groupnorm_eps", hp.groupnorm_eps))
        .str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.sample_rate", hp.sample_rate)
        .flag("stt.capability.lang_detect", false, hp.cap_lang_detect)
        .flag("stt.capability.translate", false, hp.cap_translate)
        .flag("stt.capability.timestamps", false, hp.cap_timestamps)
        .then([&] { return check_rules(hp); })
        .status();
}

}  // namespace transcribe::moonshine
