/*
 * Reads the model file's settings into one record and refuses combinations that the graphs cannot
 * run. The keys are read through one chained reader, with the token arrays and the front end after
 * the scalar values, and the two check functions come last because they compare values from
 * different groups. The graph builders and the encoder rely on these checks and do not repeat
 * them, so a setting that sizes a tensor or indexes the embedding needs its rule here.
 */
#include "arch/moss/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <cmath>
#include <utility>

namespace transcribe::moss {
namespace {

constexpr const char * kName = "moss";

// Absent, mistyped and empty arrays each get their own message, and all three are errors. The
// instruction arrays are optional and do not go through here.
transcribe_status required_ids(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    const KvResult found = read_int32_array_kv(ctx, key, out);
    if (found == KV_ABSENT) return log_error(TRANSCRIBE_ERR_GGUF, "moss: missing required KV %s", key);
    if (found != KV_READ) return log_error(TRANSCRIBE_ERR_GGUF, "moss: KV %s has wrong type (want i32 array)", key);
    if (out.empty()) return log_error(TRANSCRIBE_ERR_GGUF, "moss: KV %s is an empty array", key);
    return TRANSCRIBE_OK;
}

// The instruction and its two arrays are one setting: without both arrays
// none of it is used.
void read_instruction(const gguf_context * ctx, MossHParams & hp) {
    read_string_kv(ctx, "stt.moss.prompt_instruction", hp.instruction);
    // Both arrays are read before either result is tested. An array of the wrong type counts as
    // missing, and then whatever the other reads stored is cleared.
    const bool head = read_int32_array_kv(ctx, "stt.moss.prompt_instruction_head_tokens", hp.instruction_head) == KV_READ;
    const bool tail = read_int32_array_kv(ctx, "stt.moss.prompt_instruction_tail_tokens", hp.instruction_tail) == KV_READ;
    if (head && tail) return;
    hp.instruction.clear();
    hp.instruction_head.clear();
    hp.instruction_tail.clear();
}

// The order matters: counts are proved positive before they serve as divisors, since a remainder
// by zero is undefined.
transcribe_status check(const MossHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: encoder hparams must be positive");
    // Attention splits the width evenly among the heads, for example 1280 over 20 heads as 64
    // each.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: encoder d_model (%d) not divisible by n_heads (%d)",
                         hp.enc_d_model, hp.enc_n_heads);
    if (hp.enc_activation != "gelu")
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: unsupported encoder activation \"%s\" (only gelu)",
                         hp.enc_activation.c_str());
    // The products are widened because two large 32-bit values from a file could overflow.
    // Together with the next test this forces the encoder and decoder widths to be equal: with a
    // merge of 4 and an input of 4096, both must be 1024.
    if (hp.merge_size < 1 || int64_t{hp.adaptor_input_dim} != int64_t{hp.dec_hidden} * hp.merge_size)
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)",
                         hp.adaptor_input_dim, hp.dec_hidden, hp.merge_size);
    // The adaptor reads merged encoder frames.
    if (int64_t{hp.adaptor_input_dim} != int64_t{hp.enc_d_model} * hp.merge_size)
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: adaptor_input_dim (%d) != encoder d_model (%d) * merge (%d)",
                         hp.adaptor_input_dim, hp.enc_d_model, hp.merge_size);
    if (hp.dec_hidden < 1 || hp.dec_n_layers < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: decoder hparams must be positive");
    // Each key/value head serves the same number of query heads: 16 query heads over 8 key/value
    // heads gives groups of 2.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                         hp.dec_n_kv_heads);
    // Silu and swish are two names for the same function, so both are accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                         hp.dec_hidden_act.c_str());
    if (hp.frontend.mel.type != "mel")
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: unsupported frontend type \"%s\"", hp.frontend.mel.type.c_str());
    // The token embedding also serves as the output projection, and the weight binding looks for
    // no separate output matrix.
    if (!hp.dec_tie_word_embeddings)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    return TRANSCRIBE_OK;
}

// What would read past the features or the embedding, and the rate the span
// arithmetic turns into an integer.
transcribe_status check_bounds(const MossHParams & hp) {
    // The front end makes features with its own mel count, while the encoder's input tensor is
    // sized by the encoder's. Upload copies the tensor's full size, so a smaller front-end count
    // would read past the features.
    if (hp.frontend.mel.num_mels != hp.enc_num_mel_bins)
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: stt.frontend.num_mels (%d) != encoder.num_mel_bins (%d)",
                         hp.frontend.mel.num_mels, hp.enc_num_mel_bins);
    // NaN passes ordinary range comparisons, and converting a non-finite float to an integer is
    // undefined, hence the explicit test.
    if (!std::isfinite(hp.audio_tokens_per_second))
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: stt.moss.audio_tokens_per_second is not finite");
    // Token ids select rows of the embedding, so the highest valid id is one below the vocabulary
    // size: with 100 entries, 99 passes and 100 fails.
    if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.dec_vocab_size)
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: stt.moss.audio_token_id (%d) is outside the vocabulary (%d)",
                         hp.audio_token_id, hp.dec_vocab_size);
    // Each array is paired with its key name so that the message can say which one holds the bad
    // id. Instruction arrays that were cleared are empty and pass.
    const std::pair<const char *, const std::vector<int32_t> *> arrays[] = {
        {"prompt_prefix_tokens", &hp.prefix},
        {"prompt_suffix_tokens", &hp.suffix},
        {"digit_tokens", &hp.digits},
        {"prompt_instruction_head_tokens", &hp.instruction_head},
        {"prompt_instruction_tail_tokens", &hp.instruction_tail},
    };
    for (const auto & [key, ids] : arrays) {
        for (const int32_t id : *ids) {
            if (id < 0 || id >= hp.dec_vocab_size)
                return log_error(TRANSCRIBE_ERR_GGUF, "moss: stt.moss.%s holds id %d outside the vocabulary (%d)", key,
                                 id, hp.dec_vocab_size);
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// On an error hp may be partly filled, so a caller must not use it unless the status is
// TRANSCRIBE_OK.
transcribe_status read_moss_hparams(const gguf_context * ctx, MossHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    KvReader reader(ctx, kName);
    reader.u32("stt.moss.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.moss.encoder.d_model", hp.enc_d_model)
        .u32("stt.moss.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.moss.encoder.ffn_dim", hp.enc_ffn_dim)
        .u32("stt.moss.encoder.num_mel_bins", hp.enc_num_mel_bins)
        .u32("stt.moss.encoder.max_source_positions", hp.enc_max_source_positions)
        .str("stt.moss.encoder.activation", hp.enc_activation)
        .u32("stt.moss.adaptor.input_dim", hp.adaptor_input_dim)
        .u32("stt.moss.audio_merge_size", hp.merge_size)
        .u32("stt.moss.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.moss.decoder.hidden_size", hp.dec_hidden)
        .u32("stt.moss.decoder.intermediate_size", hp.dec_intermediate)
        .u32("stt.moss.decoder.n_heads", hp.dec_n_heads)
        .u32("stt.moss.decoder.n_kv_heads", hp.dec_n_kv_heads)
        .u32("stt.moss.decoder.head_dim", hp.dec_head_dim)
        .str("stt.moss.decoder.hidden_act", hp.dec_hidden_act)
        .f32("stt.moss.decoder.rms_norm_eps", hp.dec_rms_norm_eps)
        .f32("stt.moss.decoder.rope_theta", hp.dec_rope_theta)
        .u32("stt.moss.decoder.max_position_embeddings", hp.dec_max_position_embeddings)
        .flag("stt.moss.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings)
        .u32("stt.moss.decoder.vocab_size", hp.dec_vocab_size)
        .u32("stt.moss.audio_token_id", hp.audio_token_id)
        .f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second)
        .u32("stt.moss.time_marker_every_seconds", hp.time_marker_every_seconds)
        .flag("stt.moss.enable_time_marker", true, hp.enable_time_marker)
        .then([&] { return required_ids(ctx, "stt.moss.prompt_prefix_tokens", hp.prefix); })
        .then([&] { return required_ids(ctx, "stt.moss.prompt_suffix_tokens", hp.suffix); })
        .then([&] { return required_ids(ctx, "stt.moss.digit_tokens", hp.digits); })
        .then([&]() -> transcribe_status {
            // The instruction is optional and cannot fail, so it shares a step with the digit
            // count.
            read_instruction(ctx, hp);
            // One id per decimal digit; required_ids has only proved that the array is not empty.
            if (hp.digits.size() == 10) return TRANSCRIBE_OK;
            return log_error(TRANSCRIBE_ERR_GGUF, "moss: stt.moss.digit_tokens must have 10 entries, got %zu",
                             hp.digits.size());
        });
    // The front-end keys come before the checks because check tests the front end's type and
    // check_bounds its mel count.
    return audio_lm::read_frontend(reader, ctx, kName, hp.frontend)
        .then([&] { return check(hp); })
        .then([&] { return check_bounds(hp); })
        .status();
}

// Joins the decoder's shape with the position limit, norm epsilon and rotary base, all taken from
// the model file.
causal_lm::BlockParams decoder_params(const MossHParams & hp) {
    return causal_lm::block_params(decoder_shape(hp), hp.dec_max_position_embeddings, hp.dec_rms_norm_eps,
                                   hp.dec_rope_theta);
}

}  // namespace transcribe::moss
