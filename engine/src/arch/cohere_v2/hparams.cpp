/*
 * Turns GGUF metadata into a filled and checked HParams. One chain of reads in read_hparams writes
 * straight into the struct, calling small helpers for key groups that need more than a plain read.
 * Some keys are not stored at all: they name a variant, such as the activation or rotary style,
 * and loading stops with a logged error unless they hold the one supported value. Cross-field
 * rules wait for validate, the last step, because it compares values from different groups. Order
 * within the chain matters, since read_decoder_layout and read_frontend compare against fields
 * filled before them.
 */
#include "arch/cohere_v2/hparams.h"

#include "base/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace transcribe::cohere_v2 {
namespace {

// Passed to the readers and printed in front of the log messages. The key strings below spell the
// name out themselves, so changing this constant does not change which keys are looked up here.
constexpr const char * kName = "cohere_v2";

// The three req_ helpers treat a result other than KV_READ as fatal, so an absent key and one of
// the wrong type end in the same logged error. They do not judge the values; ranges and matching
// lengths are left to validate.
transcribe_status req_token(const gguf_context * ctx, const char * key, int32_t & out) {
    if (read_token_id_kv(ctx, key, out) == KV_READ) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: missing or malformed token id \"%s\"", kName, key);
}

transcribe_status req_i32s(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    if (read_int32_array_kv(ctx, key, out) == KV_READ) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: missing or malformed int32 array \"%s\"", kName, key);
}

transcribe_status req_strs(const gguf_context * ctx, const char * key, std::vector<std::string> & out) {
    if (read_string_array_kv(ctx, key, out) == KV_READ) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: missing or malformed string array \"%s\"", kName, key);
}

// A required string that must hold its one supported value.
transcribe_status expect_str(const gguf_context * ctx, const char * key, const char * want, const char * message) {
    std::string value;
    // A failed read passes its own status up, so the message below is logged only for a string
    // that was read but is not the supported one.
    if (const transcribe_status s = read_required_string_kv(ctx, key, kName, value); s != TRANSCRIBE_OK) return s;
    if (value == want) return TRANSCRIBE_OK;
    // The message serves as the format string, so it must hold exactly two %s: the model name
    // first, then the value found.
    log_msg(TRANSCRIBE_LOG_ERROR, message, kName, value.c_str());
    return TRANSCRIBE_ERR_GGUF;
}

// Nothing is stored from these keys, because a model that passes can only have the values listed
// here. Supporting a second variant therefore needs a new HParams field as well as a looser check.
transcribe_status read_encoder_kinds(const gguf_context * ctx) {
    const char * const prefix = "stt.cohere_v2.encoder.";
    const struct {
        const char * key;
        const char * want;
        const char * message;
    } kinds[] = {
        {"ffn_act", "swiglu_silu", "%s: unsupported encoder ffn_act \"%s\""},
        {"norm", "rms_norm", "%s: unsupported encoder norm \"%s\""},
        {"rope_style", "neox", "%s: unsupported encoder rope_style \"%s\""},
        {"conv_act", "silu", "%s: unsupported encoder conv_act \"%s\""},
        {"subsampling_act", "silu", "%s: unsupported subsampling_act \"%s\""},
    };
    for (const auto & k : kinds) {
        // The table holds only the last part of each key, so "norm" is looked up as
        // "stt.cohere_v2.encoder.norm". The loop stops at the first mismatch.
        const std::string key = std::string(prefix) + k.key;
        if (const transcribe_status s = expect_str(ctx, key.c_str(), k.want, k.message); s != TRANSCRIBE_OK) return s;
    }
    // These two flags are optional and default to the supported setting, so a file without them is
    // accepted; only an explicit attention_bias of true or qk_norm of false is refused.
    bool attention_bias = false, qk_norm = true;
    if (const transcribe_status s =
            read_optional_bool_kv(ctx, "stt.cohere_v2.encoder.attention_bias", kName, false, attention_bias);
        s != TRANSCRIBE_OK)
        return s;
    if (attention_bias) return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder q/k/v biases are not supported", kName);
    if (const transcribe_status s = read_optional_bool_kv(ctx, "stt.cohere_v2.encoder.qk_norm", kName, true, qk_norm);
        s != TRANSCRIBE_OK)
        return s;
    if (!qk_norm) return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder without qk_norm is not supported", kName);
    return TRANSCRIBE_OK;
}

// Must run after the encoder and decoder dimensions are read, because it compares against
// hp.dec_n_heads and hp.enc_d_model. With both still at zero, a valid file would be refused.
transcribe_status read_decoder_layout(const gguf_context * ctx, const HParams & hp) {
    int32_t cross_heads = 0, encoder_d_model = 0;
    bool mlp_bias = false, attention_bias = false, tied = true;
    std::string rope;
    const transcribe_status s = KvReader(ctx, kName)
                                    .u32("stt.cohere_v2.decoder.cross_n_heads", cross_heads)
                                    .u32("stt.cohere_v2.decoder.encoder_d_model", encoder_d_model)
                                    .flag("stt.cohere_v2.decoder.mlp_bias", false, mlp_bias)
                                    .flag("stt.cohere_v2.decoder.attention_bias", false, attention_bias)
                                    .flag("stt.cohere_v2.decoder.tied_head", true, tied)
                                    .str("stt.cohere_v2.decoder.rope_style", rope)
                                    .status();
    if (s != TRANSCRIBE_OK) return s;
    // Cross-attention has no head count or input width of its own in HParams: both must equal the
    // decoder's heads and the encoder's width. The rejection logs all six values together, so one
    // message shows which of them differ.
    if (cross_heads == hp.dec_n_heads && encoder_d_model == hp.enc_d_model && !mlp_bias && !attention_bias && tied &&
        rope == "neox")
        return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_GGUF,
                     "%s: unsupported decoder layout (cross heads %d, encoder_d_model %d, mlp_bias %d, "
                     "attention_bias %d, tied %d, rope %s)",
                     kName, cross_heads, encoder_d_model, mlp_bias ? 1 : 0, attention_bias ? 1 : 0, tied ? 1 : 0,
                     rope.c_str());
}

// Languages and styles arrive as parallel arrays, the names in one key and the token ids in
// another, matched by index. Their lengths and id ranges are checked later, in validate and
// check_prompt_ids.
transcribe_status read_prompt(const gguf_context * ctx, HParams & hp) {
    return KvReader(ctx, kName)
        .u32("stt.cohere_v2.decoder_start_token_id", hp.decoder_start_token_id)
        .u32("stt.cohere_v2.generation.max_length", hp.max_length)
        .then([&] { return req_token(ctx, "tokenizer.ggml.eos_token_id", hp.eos_token_id); })
        .then([&] { return req_token(ctx, "tokenizer.ggml.bos_token_id", hp.bos_token_id); })
        .then([&] { return req_token(ctx, "tokenizer.ggml.padding_token_id", hp.pad_token_id); })
        .then([&] { return req_token(ctx, "tokenizer.ggml.unknown_token_id", hp.unk_token_id); })
        .then([&] { return req_i32s(ctx, "stt.cohere_v2.prompt.prefix_token_ids", hp.prefix_token_ids); })
        .then([&] { return req_strs(ctx, "stt.cohere_v2.prompt.languages", hp.languages); })
        .then([&] { return req_i32s(ctx, "stt.cohere_v2.prompt.language_token_ids", hp.language_token_ids); })
        .u32("stt.cohere_v2.prompt.auto_language_token_id", hp.auto_language_token_id)
        .then([&] { return req_strs(ctx, "stt.cohere_v2.prompt.transcript_styles", hp.transcript_styles); })
        .then([&] {
            return req_i32s(ctx, "stt.cohere_v2.prompt.transcript_style_token_ids", hp.transcript_style_token_ids);
        })
        .str("stt.cohere_v2.prompt.default_transcript_style", hp.default_transcript_style)
        .then([&] { return req_strs(ctx, "stt.cohere_v2.no_space_languages", hp.no_space_languages); })
        .status();
}

transcribe_status read_frontend(const gguf_context * ctx, HParams & hp) {
    FrontendParams & f = hp.frontend;
    const transcribe_status s = KvReader(ctx, kName)
                                    .str("stt.frontend.type", f.type)
                                    .str("stt.frontend.window", f.window)
                                    .u32("stt.frontend.num_mels", f.num_mels)
                                    .u32("stt.frontend.sample_rate", f.sample_rate)
                                    .u32("stt.frontend.n_fft", f.n_fft)
                                    .u32("stt.frontend.win_length", f.win_length)
                                    .u32("stt.frontend.hop_length", f.hop_length)
                                    .str("stt.frontend.normalize", f.normalize)
                                    .f32("stt.frontend.dither", f.dither)
                                    .f32("stt.frontend.pre_emphasis", f.pre_emphasis)
                                    .f32("stt.frontend.f_min", f.f_min)
                                    .f32("stt.frontend.f_max", f.f_max)
                                    .str("stt.frontend.pad_mode", "constant", hp.pad_mode)
                                    .status();
    if (s != TRANSCRIBE_OK) return s;
    // The mel count is stored twice, under the front end and under the encoder, and the two must
    // agree. This needs hp.num_mel_bins to be read already. A missing pad_mode key counts as
    // "constant" and passes.
    if (f.type != "mel" || f.window != "hann" || f.normalize != "per_feature" || hp.pad_mode != "constant" ||
        f.num_mels != hp.num_mel_bins)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "%s: unsupported frontend (type %s, window %s, normalize %s, pad %s, mels %d vs encoder %d)",
                         kName, f.type.c_str(), f.window.c_str(), f.normalize.c_str(), hp.pad_mode.c_str(), f.num_mels,
                         hp.num_mel_bins);
    // A nonzero dither is not an error: it is logged and then cleared, so later users of the
    // parameters see 0. The log call has to come before the reset to show the stored value.
    if (f.dither != 0.0f) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: stt.frontend.dither=%g ignored (no dither)", kName, f.dither);
        f.dither = 0.0f;
    }
    return TRANSCRIBE_OK;
}

// True for an empty list; otherwise each value must be at least 1.
bool positive(std::initializer_list<int32_t> values) {
    for (const int32_t v : values) {
        if (v < 1) return false;
    }
    return true;
}

// An odd kernel has a centre tap, so (k - 1) / 2 frames of padding on both ends keep the length at
// stride 1: a kernel of 9 takes 4 on each side.
bool odd_positive(int32_t v) { return v >= 1 && v % 2 == 1; }

// k = halvings of the factor until it is 3 or less, plus one; the factor must
// be both 2^k and stride^k.
bool stage_count(int32_t factor, int32_t stride, int32_t & stages) {
    int32_t k = 1;
    // A factor of 8 goes 8, 4, 2 and gives k = 3; a factor of 2 skips the loop and gives k = 1. A
    // factor of 6 goes 6, 3 and gives k = 2, which the comparison with 2^2 = 4 then rejects.
    for (int32_t f = factor; f > 3; f /= 2) ++k;
    int64_t two = 1, power = 1;
    for (int32_t i = 0; i < k; ++i) {
        two *= 2;
        power *= stride;
        // Leaving as soon as the power passes the factor keeps the product in range: before each
        // multiplication it is below 2^31, so the next one fits in 64 bits.
        if (power > factor) return false;
    }
    // Both powers share the same k, so with the positive strides validate lets through, only a
    // stride of 2 can pass. Factor 4 with stride 4 fails: k is 2 and 4^2 = 16 exceeds 4. The
    // output is written only on success.
    if (two != factor || power != factor) return false;
    stages = k;
    return true;
}

// The chunker turns its seconds into unsigned sample counts.
bool chunk_seconds_fit(float seconds, int32_t sample_rate) {
    // Just under 2^63, about 9.22e18, so the product also fits a signed 64-bit count.
    constexpr double kLimit = 9.2e18;
    // The rate is raised to at least 1 because validate calls this before it has checked the
    // sample rate; a zero or negative rate would otherwise make huge seconds look small. NaN and
    // infinity fail the finite test. As an example, 30 s at 16000 Hz gives 480000 samples.
    return std::isfinite(seconds) && static_cast<double>(seconds) * std::max(sample_rate, 1) < kLimit;
}

// With a vocab_size of zero or less no id passes.
bool in_vocab(int32_t id, const HParams & hp) { return id >= 0 && id < hp.vocab_size; }

transcribe_status check_prompt_ids(const HParams & hp) {
    // Wraps the single id so that it can share the loop with the real lists. The table below holds
    // references, so this vector has to live as long as the table.
    const std::vector<int32_t> auto_id = {hp.auto_language_token_id};
    const struct {
        const char * key;
        const std::vector<int32_t> & ids;
    } lists[] = {
        {"stt.cohere_v2.prompt.prefix_token_ids", hp.prefix_token_ids},
        {"stt.cohere_v2.prompt.language_token_ids", hp.language_token_ids},
        {"stt.cohere_v2.prompt.auto_language_token_id", auto_id},
        {"stt.cohere_v2.prompt.transcript_style_token_ids", hp.transcript_style_token_ids},
    };
    for (const auto & list : lists) {
        for (const int32_t id : list.ids) {
            if (!in_vocab(id, hp))
                return log_error(TRANSCRIBE_ERR_GGUF, "%s: prompt token id %d in \"%s\" is outside the vocabulary (%d)",
                                 kName, id, list.key, hp.vocab_size);
        }
    }
    return TRANSCRIBE_OK;
}

// Returns at the first broken rule, so one call logs one problem. It also writes to hp:
// n_subsampling_stages is not a stored key but is derived here, and stays 0 until this has run.
transcribe_status validate(HParams & hp) {
    auto fail = [](const char * message) { return log_error(TRANSCRIBE_ERR_GGUF, message, kName); };
    // The head size must be even because the rotary tables are two equal halves. The product is
    // taken in 64 bits: 65536 heads of 65536 would wrap to 0 in 32 bits.
    if (!positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_d_ff}) ||
        hp.enc_head_dim % 2 != 0 || !odd_positive(hp.enc_conv_kernel) ||
        int64_t{hp.enc_d_model} != int64_t{hp.enc_n_heads} * hp.enc_head_dim)
        return fail("%s: invalid encoder dimensions");
    if (hp.subsampling_stride < 2 || !odd_positive(hp.subsampling_kernel) || hp.subsampling_channels < 1 ||
        hp.subsampling_factor < 2)
        return fail("%s: invalid subsampling parameters");
    if (!stage_count(hp.subsampling_factor, hp.subsampling_stride, hp.n_subsampling_stages))
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: subsampling factor %d is not stride^log2(factor)", kName,
                         hp.subsampling_factor);
    // The positive test comes first and short-circuits, so the remainder by dec_n_kv_heads never
    // divides by zero. Each key/value head serves a whole number of query heads, for example 8
    // heads over 2 give groups of 4.
    if (!positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_d_ff}) ||
        hp.dec_n_heads % hp.dec_n_kv_heads != 0 || hp.dec_head_dim % 2 != 0)
        return fail("%s: invalid decoder dimensions");
    // The limit must exceed the prefix length by at least 3: a prefix of 10 ids needs a max_length
    // of 13 or more. The size is cast to a signed type so that a negative max_length is not
    // compared as a huge unsigned number.
    if (int64_t{hp.max_length} <= static_cast<int64_t>(hp.prefix_token_ids.size()) + 2)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: generation.max_length %d leaves no room after the prompt", kName,
                         hp.max_length);
    // The names and ids of each pair must match in count, since they are matched by index. The
    // prefix and the styles may not be empty, while a language list empty on both sides passes.
    if (hp.prefix_token_ids.empty() || hp.language_token_ids.size() != hp.languages.size() ||
        hp.transcript_styles.empty() || hp.transcript_style_token_ids.size() != hp.transcript_styles.size())
        return fail("%s: malformed prompt KVs");
    bool listed = false;
    for (const std::string & style : hp.transcript_styles) listed = listed || style == hp.default_transcript_style;
    if (!listed)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: default transcript style \"%s\" is not a listed style", kName,
                         hp.default_transcript_style.c_str());
    // At least one dilation is required, and each must be 1 or more.
    bool dilations_ok = !hp.ts_boundary_dilations.empty();
    for (const int32_t d : hp.ts_boundary_dilations) dilations_ok = dilations_ok && d >= 1;
    // Layer numbers count from 0, so a 24-layer encoder allows 0 to 23. The CTC blank must be the
    // last class: 1000 classes need blank id 999. Adding the 1 in 64 bits keeps the largest blank
    // id from overflowing.
    if (hp.ts_ctc_layer < 0 || hp.ts_ctc_layer >= hp.enc_n_layers || hp.ts_boundary_layer < 0 ||
        hp.ts_boundary_layer >= hp.enc_n_layers || hp.ts_ctc_n_classes < 1 ||
        int64_t{hp.ts_ctc_n_classes} != int64_t{hp.ctc_blank_id} + 1 || hp.ts_boundary_hidden_size < 1 ||
        !odd_positive(hp.ts_boundary_kernel_size) || !odd_positive(hp.ts_boundary_mel_proj_kernel) || !dilations_ok ||
        hp.ts_subsampling_factor != hp.subsampling_factor || hp.ts_window_frames < 0 || hp.ts_min_duration_frames < 0)
        return fail("%s: invalid word-timestamp head parameters");
    const int32_t rate = hp.frontend.sample_rate;
    // The comparisons are written as negations so that NaN, for which both are false, is refused.
    // An overlap of exactly 0 is allowed, a clip length of 0 is not.
    if (!(hp.chunk_max_audio_clip_s > 0.0f) || !(hp.chunk_overlap_s >= 0.0f) || hp.chunk_energy_window_samples < 1 ||
        !chunk_seconds_fit(hp.chunk_max_audio_clip_s, rate) || !chunk_seconds_fit(hp.chunk_overlap_s, rate))
        return fail("%s: invalid chunker parameters");
    const FrontendParams & f = hp.frontend;
    // n & (n - 1) clears the lowest set bit, so it is 0 only for a power of two: 512 & 511 is 0,
    // while 400 & 399 is 384 and is refused. Zero would slip through this test, which is why the
    // positive check stands before it.
    if (!positive({f.sample_rate, f.n_fft, f.win_length, f.hop_length}) || f.win_length > f.n_fft ||
        (f.n_fft & (f.n_fft - 1)) != 0)
        return fail("%s: invalid frontend dimensions");
    // This also covers vocab_size, which has no check of its own: an id can only be in range when
    // the vocabulary holds at least one token.
    if (!in_vocab(hp.eos_token_id, hp))
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: invalid eos token id %d", kName, hp.eos_token_id);
    return check_prompt_ids(hp);
}

}  // namespace

double decimal_float_from_f32(float x) {
    char text[64];
    // Tries one significant digit, then two, and so on, and stops at the first text that parses
    // back to the same float. For 0.1f that is "0.1" at precision 1, and parsing it as a double
    // gives 0.1 instead of the widened 0.10000000149.
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(text, sizeof(text), "%.*g", precision, static_cast<double>(x));
        if (std::strtof(text, nullptr) == x) return std::strtod(text, nullptr);
    }
    // Nine significant digits bring back any finite float and infinity matches itself, so only
    // NaN, which never equals itself, gets here.
    return static_cast<double>(x);
}

// The fields are written as the chain runs, so after an error hp may be partly filled or hold
// refused values. Use it only when the result is TRANSCRIBE_OK.
transcribe_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // These three have no direct place in HParams: the penalty is converted before it is stored,
    // and the group count and activation are only checked. The lambdas capture them by reference
    // and must stay behind the reads that fill them.
    float penalty = 0.0f;
    int32_t groups = 0;
    std::string act;
    return KvReader(ctx, kName)
        .u32("stt.cohere_v2.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.cohere_v2.encoder.d_model", hp.enc_d_model)
        .u32("stt.cohere_v2.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.cohere_v2.encoder.head_dim", hp.enc_head_dim)
        .u32("stt.cohere_v2.encoder.d_ff", hp.enc_d_ff)
        .flag("stt.cohere_v2.encoder.mlp_bias", true, hp.enc_mlp_bias)
        .f32("stt.cohere_v2.encoder.ffn_residual_scale", hp.enc_ffn_residual_scale)
        .f32("stt.cohere_v2.encoder.rms_norm_eps", hp.enc_rms_norm_eps)
        .flag("stt.cohere_v2.encoder.attention_output_bias", true, hp.enc_attention_output_bias)
        .f32("stt.cohere_v2.encoder.rope_theta", hp.enc_rope_theta)
        .u32("stt.cohere_v2.encoder.max_position_embeddings", hp.enc_max_position_embeddings)
        .u32("stt.cohere_v2.encoder.conv_kernel", hp.enc_conv_kernel)
        .flag("stt.cohere_v2.encoder.conv_bias", true, hp.enc_conv_bias)
        .f32("stt.cohere_v2.encoder.conv_bn_eps", hp.enc_conv_bn_eps)
        .u32("stt.cohere_v2.encoder.subsampling_factor", hp.subsampling_factor)
        .u32("stt.cohere_v2.encoder.subsampling_channels", hp.subsampling_channels)
        .u32("stt.cohere_v2.encoder.subsampling_kernel", hp.subsampling_kernel)
        .u32("stt.cohere_v2.encoder.subsampling_stride", hp.subsampling_stride)
        .u32("stt.cohere_v2.encoder.num_mel_bins", hp.num_mel_bins)
        .then([&] { return read_encoder_kinds(ctx); })
        .u32("stt.cohere_v2.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.cohere_v2.decoder.d_model", hp.dec_d_model)
        .u32("stt.cohere_v2.decoder.n_heads", hp.dec_n_heads)
        .u32("stt.cohere_v2.decoder.n_kv_heads", hp.dec_n_kv_heads)
        .u32("stt.cohere_v2.decoder.head_dim", hp.dec_head_dim)
        .u32("stt.cohere_v2.decoder.d_ff", hp.dec_d_ff)
        .f32("stt.cohere_v2.decoder.rms_norm_eps", hp.dec_rms_norm_eps)
        .f32("stt.cohere_v2.decoder.rope_theta", hp.dec_rope_theta)
        .u32("stt.cohere_v2.decoder.max_position_embeddings", hp.dec_max_position_embeddings)
        .u32("stt.cohere_v2.decoder.vocab_size", hp.vocab_size)
        .then([&] { return read_decoder_layout(ctx, hp); })
        .then([&] { return read_prompt(ctx, hp); })
        .f32("stt.cohere_v2.chunk.max_audio_clip_s", hp.chunk_max_audio_clip_s)
        .f32("stt.cohere_v2.chunk.overlap_s", hp.chunk_overlap_s)
        .u32("stt.cohere_v2.chunk.energy_window_samples", hp.chunk_energy_window_samples)
        .u32("stt.cohere_v2.ts.ctc.layer", hp.ts_ctc_layer)
        .u32("stt.cohere_v2.ts.ctc.n_classes", hp.ts_ctc_n_classes)
        .u32("stt.cohere_v2.ts.boundary.layer", hp.ts_boundary_layer)
        .u32("stt.cohere_v2.ts.boundary.hidden_size", hp.ts_boundary_hidden_size)
        .u32("stt.cohere_v2.ts.boundary.kernel_size", hp.ts_boundary_kernel_size)
        .then([&] { return req_i32s(ctx, "stt.cohere_v2.ts.boundary.dilations", hp.ts_boundary_dilations); })
        .u32("stt.cohere_v2.ts.boundary.mel_proj_kernel", hp.ts_boundary_mel_proj_kernel)
        .f32("stt.cohere_v2.ts.boundary.group_norm_eps", hp.ts_boundary_group_norm_eps)
        .u32("stt.cohere_v2.ts.subsampling_factor", hp.ts_subsampling_factor)
        .u32("stt.cohere_v2.ts.window_frames", hp.ts_window_frames)
        .u32("stt.cohere_v2.ts.min_duration_frames", hp.ts_min_duration_frames)
        .f32("stt.cohere_v2.ts.penalty", penalty)
        .then([&]() -> transcribe_status {
            // The penalty is kept as a double, so plain widening would carry the float's rounding
            // error into later arithmetic.
            hp.ts_penalty = decimal_float_from_f32(penalty);
            return TRANSCRIBE_OK;
        })
        .u32("stt.cohere_v2.ts.boundary.group_norm_groups", groups)
        .str("stt.cohere_v2.ts.boundary.act", act)
        .then([&]() -> transcribe_status {
            // The boundary head has a single supported form, one normalisation group with the
            // "gelu_erf" activation, so neither value is kept.
            if (groups == 1 && act == "gelu_erf") return TRANSCRIBE_OK;
            return log_error(TRANSCRIBE_ERR_GGUF, "%s: unsupported boundary head (groups %d, act %s)", kName, groups,
                             act.c_str());
        })
        .u32("stt.cohere_v2.ctc.blank_id", hp.ctc_blank_id)
        .then([&] { return read_frontend(ctx, hp); })
        .then([&] { return validate(hp); })
        .status();
}

}  // namespace transcribe::cohere_v2
