/*
 * Reads the encoder, head, frontend, prompt, VAD and speaker-kernel settings of a GGUF file into
 * ParakeetHParams and refuses combinations that its checks do not accept. read_parakeet_hparams is
 * one long KvReader chain: plain values go straight into the struct, while textual choices land in
 * locals that the next step turns into enum values or flags. The order of the links is part of the
 * logic, because later steps compare against, replace or validate what earlier ones stored.
 * Optional groups hang on the presence of one key each. A refused value is logged and returned as
 * a status, and subsampled_width works from the filled struct alone.
 */
#include "arch/parakeet/hparams.h"

#include "base/log.h"

#include <algorithm>
#include <cmath>

namespace transcribe::parakeet {
namespace {

constexpr const char * kName = "parakeet";

// gguf_find_key gives a negative index for a missing key, so index 0 is a real key and must count
// as present.
bool present(const gguf_context * ctx, const char * key) { return gguf_find_key(ctx, key) >= 0; }

// Turns the flat list into (left, right) pairs. It needs att_context_left and att_context_right to
// be read already, since it falls back to them and compares against them.
transcribe_status read_choices(const gguf_context * ctx, ParakeetHParams & hp) {
    constexpr const char * kKey = "stt.parakeet.encoder.att_context_size_choices";
    std::vector<int32_t> flat;
    switch (read_int32_array_kv(ctx, kKey, flat)) {
        // Without the list the single configured context becomes the only choice, so on success
        // there is at least one entry and the first one equals att_context_left/right.
        case KV_ABSENT: hp.att_context_size_choices = {{hp.att_context_left, hp.att_context_right}}; return TRANSCRIBE_OK;
        case KV_WRONG_TYPE: return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: %s has wrong type (expected int32 array)", kKey);
        case KV_READ: break;
    }
    // An empty array is refused along with an odd one, because front() below needs at least one
    // pair. For example, {70, 13, 70, 6} gives (70, 13) and (70, 6), while {70, 13, 70} is an
    // error.
    if (flat.empty() || flat.size() % 2 != 0) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: %s has odd length %zu (expected pairs)", kKey, flat.size());
    hp.att_context_size_choices.clear();
    for (size_t i = 0; i < flat.size(); i += 2) hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
    // The first pair is the default context and is stored twice in the file, once here and once as
    // two scalars. A disagreement would leave it unclear which one the encoder should use.
    const auto [left, right] = hp.att_context_size_choices.front();
    if (left != hp.att_context_left || right != hp.att_context_right)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
                    "inconsistent",
                    left, right, hp.att_context_left, hp.att_context_right);
    return TRANSCRIBE_OK;
}

// An absent list is not an error at this point: it just stays empty. Whether that is acceptable
// depends on the attention style, which parse_style decides afterwards.
transcribe_status read_chunk_choices(const gguf_context * ctx, ParakeetHParams & hp) {
    const std::pair<const char *, std::vector<int32_t> *> lists[] = {
        {"stt.parakeet.encoder.att_chunk_left_choices", &hp.att_chunk_left_choices},
        {"stt.parakeet.encoder.att_chunk_chunk_choices", &hp.att_chunk_chunk_choices},
        {"stt.parakeet.encoder.att_chunk_right_choices", &hp.att_chunk_right_choices},
    };
    for (const auto & [key, out] : lists) {
        // Clearing first means a reused struct does not carry over entries from an earlier read
        // when the key is absent.
        out->clear();
        if (read_int32_array_kv(ctx, key, *out) == KV_WRONG_TYPE)
            return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: %s has wrong type (expected int32 array)", key);
    }
    return TRANSCRIBE_OK;
}

// Maps the style name to its enum by exact match. It must run after read_chunk_choices, because
// the right-context style is checked against the lists filled there.
transcribe_status parse_style(const std::string & style, ParakeetHParams & hp) {
    if (style == "regular") {
        hp.att_context_style = ATT_REGULAR;
    } else if (style == "chunked_limited") {
        hp.att_context_style = ATT_CHUNKED_LIMITED;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = ATT_CHUNKED_LIMITED_RC;
    } else {
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                    "chunked_limited_with_rc)",
                    style.c_str());
    }
    // Each of the three lists needs at least one entry for this style, so that a left, a chunk and
    // a right size can be picked. The other two styles ignore the lists.
    if (hp.att_context_style == ATT_CHUNKED_LIMITED_RC &&
        (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() || hp.att_chunk_right_choices.empty()))
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                    "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                    hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                    hp.att_chunk_right_choices.size());
    return TRANSCRIBE_OK;
}

// Exact match again: an unknown name is an error and does not fall back to batch norm. Batch norm
// is the default only when the key itself is absent, through the reader's default.
transcribe_status parse_conv_norm(const std::string & norm, ParakeetHParams & hp) {
    if (norm == "batch_norm") {
        hp.conv_norm_type = CONV_BATCH_NORM;
    } else if (norm == "layer_norm") {
        hp.conv_norm_type = CONV_LAYER_NORM;
    } else {
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
    }
    return TRANSCRIBE_OK;
}

// Sets head_kind first, then reads just the keys that this head uses. The values are only
// range-checked later, in check_head.
transcribe_status read_head(const gguf_context * ctx, const std::string & head, ParakeetHParams & hp) {
    if (head == "tdt") {
        hp.head_kind = HEAD_TDT;
    } else if (head == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else if (head == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else {
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
    }
    // A CTC head has no predictor or joint network, so their keys are not looked up and may be
    // missing. The TDT fields are reset so that nothing from an earlier read stays in them.
    if (hp.head_kind == HEAD_CTC) {
        hp.tdt_durations.clear();
        hp.max_symbols = 0;
        return TRANSCRIBE_OK;
    }
    return KvReader(ctx, kName)
        .u32("stt.parakeet.predictor.hidden", hp.pred_hidden)
        .u32("stt.parakeet.predictor.n_layers", hp.pred_layers)
        .u32("stt.parakeet.predictor.vocab", hp.pred_vocab)
        .u32("stt.parakeet.joint.hidden", hp.joint_hidden)
        .u32("stt.parakeet.joint.num_extra_outputs", hp.joint_extra_outputs)
        .str("stt.parakeet.joint.activation", hp.joint_activation)
        .then([&]() -> transcribe_status {
            // RNNT has no duration outputs, so the list is emptied, and the symbol limit is fixed
            // at 10 without consulting any key.
            if (hp.head_kind == HEAD_RNNT) {
                hp.tdt_durations.clear();
                hp.max_symbols = 10;
                return TRANSCRIBE_OK;
            }
            if (read_int32_array_kv(ctx, "stt.parakeet.tdt.durations", hp.tdt_durations) != KV_READ)
                return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
            // The limit is optional, unlike the durations: 10 is the value for a file without the
            // key, and only a wrong type is an error.
            uint32_t limit = 10;
            if (read_uint32_kv(ctx, "stt.parakeet.tdt.max_symbols", limit) == KV_WRONG_TYPE)
                return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
            // A value above the int32 range turns negative here, for example 4294967295 becomes
            // -1, and check_head then refuses it.
            hp.max_symbols = static_cast<int32_t>(limit);
            return TRANSCRIBE_OK;
        })
        .status();
}

// Reads the prompt settings if the file has a prompt count. The first steps load values and the
// last one checks them together, since the index ranges depend on n_prompts.
transcribe_status read_prompts(const gguf_context * ctx, ParakeetHParams & hp) {
    constexpr const char * kCount = "stt.parakeet.prompt.num_prompts";
    if (!present(ctx, kCount)) return TRANSCRIBE_OK;
    if (const transcribe_status s = read_required_u32_kv(ctx, kCount, kName, hp.n_prompts); s != TRANSCRIBE_OK) return s;
    // A count of zero means the same as no key: prompts stays as it was and the remaining prompt
    // keys are not required.
    if (hp.n_prompts < 1) return TRANSCRIBE_OK;
    hp.prompts = true;
    return KvReader(ctx, kName)
        .u32("stt.parakeet.prompt.hidden", hp.prompt_hidden)
        .str("stt.parakeet.prompt.field", hp.prompt_field)
        .str("stt.parakeet.prompt.activation", hp.prompt_activation)
        .then([&]() -> transcribe_status {
            constexpr const char * kLocales = "stt.parakeet.prompt.dictionary.locales";
            constexpr const char * kIndices = "stt.parakeet.prompt.dictionary.indices";
            switch (read_string_array_kv(ctx, kLocales, hp.prompt_locales)) {
                case KV_WRONG_TYPE: return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: %s has wrong type (expected string array)", kLocales);
                case KV_ABSENT: return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: %s is required when prompt.num_prompts > 0", kLocales);
                case KV_READ: break;
            }
            switch (read_int32_array_kv(ctx, kIndices, hp.prompt_indices)) {
                case KV_WRONG_TYPE: return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: %s has wrong type (expected int32 array)", kIndices);
                case KV_ABSENT: return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: %s is required when prompt.num_prompts > 0", kIndices);
                case KV_READ: break;
            }
            // The two arrays are parallel: entry i of the locales belongs to entry i of the
            // indices. Locales {"en", "de"} with indices {0, 3} map "de" to prompt 3, so different
            // lengths would leave an entry without a partner.
            if (hp.prompt_locales.size() != hp.prompt_indices.size())
                return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                            hp.prompt_locales.size(), hp.prompt_indices.size());
            return TRANSCRIBE_OK;
        })
        .then([&]() -> transcribe_status {
            constexpr const char * kAuto = "stt.parakeet.prompt.auto_id";
            // -1 marks a file without an automatic prompt; 0 could not, because it is a valid
            // prompt id.
            hp.prompt_auto_id = -1;
            return present(ctx, kAuto) ? read_required_u32_kv(ctx, kAuto, kName, hp.prompt_auto_id) : TRANSCRIBE_OK;
        })
        .then([&]() -> transcribe_status {
            if (hp.prompt_activation != "relu")
                return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                            hp.prompt_activation.c_str());
            if (hp.prompt_hidden <= 0) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
            // Each index picks a position in a one-hot vector of n_prompts entries, so with 4
            // prompts the index 3 passes and 4 is refused. Several locales may share one index.
            for (int32_t index : hp.prompt_indices)
                if (index < 0 || index >= hp.n_prompts)
                    return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: prompt dictionary index %d out of range [0, %d)", index, hp.n_prompts);
            // Only the upper bound is tested, so that the -1 for an absent id passes.
            if (hp.prompt_auto_id >= hp.n_prompts)
                return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.n_prompts);
            return TRANSCRIBE_OK;
        })
        .status();
}

// Checks both strings before their flags are used elsewhere. Absent keys arrive as "none" and
// "per_frame", which leave all three flags false.
transcribe_status parse_masking(const std::string & masking, const std::string & budget, ParakeetHParams & hp) {
    if (masking != "none" && masking != "kestrel" && masking != "transformers")
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
    // Three names become two flags: "kestrel" sets only the first, "transformers" sets both, and
    // "none" clears both. Code that tests length_masking alone therefore covers both masking
    // variants.
    hp.length_masking = masking != "none";
    hp.length_masking_transformers = masking == "transformers";
    if (budget != "per_frame" && budget != "global")
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
    hp.global_symbol_budget = budget == "global";
    return TRANSCRIBE_OK;
}

// Replaces unlimited attention with a local window. It applies only to the regular style with both
// contexts negative and no length masking; one non-negative side, such as (-1, 0), is enough to
// keep the file's values. It reads the results of parse_style and parse_masking, so it has to come
// after them.
void apply_full_attention_fallback(ParakeetHParams & hp) {
    if (hp.att_context_style != ATT_REGULAR || hp.att_context_left >= 0 || hp.att_context_right >= 0 ||
        hp.length_masking)
        return;
    // The scalars and the choice list change together, which keeps the rule from read_choices that
    // the first choice equals the configured context.
    hp.att_context_left = hp.att_context_right = kFallbackContext;
    hp.att_context_size_choices = {{kFallbackContext, kFallbackContext}};
    log_msg(TRANSCRIBE_LOG_INFO, "parakeet: full-attention checkpoint; using local attention [%d, %d]", kFallbackContext,
            kFallbackContext);
}

// The hidden size key decides whether there is a VAD head; once it is present, the segmenter keys
// are read as required too. The frontend must be read before this, because the segment check uses
// its sample rate.
transcribe_status read_vad(const gguf_context * ctx, ParakeetHParams & hp) {
    if (!present(ctx, "stt.parakeet.vad.hidden")) return TRANSCRIBE_OK;
    hp.has_vad = true;
    std::string activation;
    return KvReader(ctx, kName)
        .u32("stt.parakeet.vad.hidden", hp.vad_hidden)
        .u32("stt.parakeet.vad.context_kernel", hp.vad_context_kernel)
        .str("stt.parakeet.vad.activation", activation)
        .f32("stt.parakeet.vad.speech_threshold", hp.vad_speech_threshold)
        .f32("stt.parakeet.vad.min_speech_seconds", hp.vad_min_speech_seconds)
        .f32("stt.parakeet.vad.min_gap_seconds", hp.vad_min_gap_seconds)
        .f32("stt.parakeet.segmenter.max_segment_seconds", hp.max_segment_seconds)
        .f32("stt.parakeet.segmenter.min_segment_seconds", hp.min_segment_seconds)
        .f32("stt.parakeet.segmenter.min_pause_seconds", hp.min_pause_seconds)
        .f32("stt.parakeet.segmenter.scan_block_seconds", hp.scan_block_seconds)
        .then([&]() -> transcribe_status {
            // Long audio is cut into pieces of at most the maximum segment: one of
            // no samples would never move on.
            const double longest = std::nearbyint(double{hp.max_segment_seconds} * hp.frontend.sample_rate);
            // The kernel must be odd so that it has a centre frame. A scan block must hold at
            // least one whole maximum segment, so a 30 s maximum needs a block of 30 s or more.
            // With 16000 Hz a maximum of 0.00001 s is 0.16 samples, which rounds to 0 and fails. A
            // NaN in any of the durations compared here makes its comparison false and is refused
            // as well.
            const bool ok = activation == "silu" && hp.vad_hidden >= 1 && hp.vad_context_kernel >= 1 &&
                            hp.vad_context_kernel % 2 == 1 && hp.max_segment_seconds > hp.min_segment_seconds &&
                            hp.scan_block_seconds >= hp.max_segment_seconds && longest >= 1.0;
            if (ok) return TRANSCRIBE_OK;
            return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                        activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
        })
        .status();
}

// Holds the rules that span several groups of keys, so it runs after the style, head, masking and
// VAD steps have all stored their results.
transcribe_status check_style_rules(const ParakeetHParams & hp) {
    if ((hp.length_masking || hp.has_vad) && hp.att_context_style != ATT_REGULAR)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: kestrel masking / VAD head require regular attention");
    // The budget key is read whatever the head is, so a global budget on a CTC or RNNT file gets
    // this far and has to be caught here.
    if (hp.global_symbol_budget && hp.head_kind != HEAD_TDT)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: tdt.symbol_budget=global requires a TDT head");
    // Chunks are right context + 1 frames: without a right context there is
    // no chunk to build the chunked mask from.
    if (hp.att_context_style == ATT_CHUNKED_LIMITED && hp.att_context_right < 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: att_context_style=chunked_limited requires att_context_right >= 0 (got %d)",
                    hp.att_context_right);
    return TRANSCRIBE_OK;
}

// Reads the layers that receive speaker kernels. An absent key and an empty list both mean that
// the feature is off, and then the kernel type is not required.
transcribe_status read_speaker_kernels(const gguf_context * ctx, ParakeetHParams & hp) {
    constexpr const char * kLayers = "stt.parakeet.encoder.spk_kernel_layers";
    if (!present(ctx, kLayers)) return TRANSCRIBE_OK;
    if (read_int32_array_kv(ctx, kLayers, hp.spk_kernel_layers) != KV_READ)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: %s has wrong type (expected int32 array)", kLayers);
    if (hp.spk_kernel_layers.empty()) return TRANSCRIBE_OK;
    hp.spk_kernels = true;
    return KvReader(ctx, kName)
        .str("stt.parakeet.encoder.spk_kernel_type", hp.spk_kernel_type)
        .then([&]() -> transcribe_status {
            if (hp.spk_kernel_type == "ff") return TRANSCRIBE_OK;
            return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                        hp.spk_kernel_type.c_str());
        })
        .flag("stt.parakeet.encoder.add_bg_spk_kernel", false, hp.add_bg_spk_kernel)
        .then([&]() -> transcribe_status {
            // The graph builder adds the kernels to the input of layer 0 only, so any other layer
            // number would be silently ignored if it were accepted.
            for (int32_t layer : hp.spk_kernel_layers)
                if (layer != 0)
                    return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)",
                                layer);
            return TRANSCRIBE_OK;
        })
        .status();
}

// Checks the sizes that the encoder graph divides by or shapes tensors with. The positivity test
// has to stay first, because the next check takes a remainder by n_heads and would divide by zero.
transcribe_status check_encoder(const ParakeetHParams & hp) {
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: encoder hparams must be positive");
    // The model width is split evenly among the heads: 1024 with 8 heads gives 128 each, while
    // 1000 with 16 leaves a remainder and is refused.
    if (hp.d_model % hp.n_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    // The convolution module's output is added back to its input: its padding
    // must keep the frame count.
    const bool symmetric = hp.conv_context_left < 0 || hp.conv_context_right < 0;
    // A negative value on either side selects symmetric padding, which keeps the length only for
    // an odd kernel: 9 pads 4 on both sides. With explicit contexts, kernel 9 accepts (8, 0) or
    // (4, 4), but not (8, 1). The sum is done in 64 bits so that two large contexts cannot
    // overflow.
    const bool keeps_frames = symmetric ? hp.conv_kernel % 2 == 1
                                        : int64_t{hp.conv_context_left} + hp.conv_context_right == hp.conv_kernel - 1;
    if (!keeps_frames)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: conv_kernel %d with conv_context (%d, %d) changes the frame count (needs an odd kernel, "
                    "or contexts summing to kernel - 1)",
                    hp.conv_kernel, hp.conv_context_left, hp.conv_context_right);
    return TRANSCRIBE_OK;
}

// Checks what read_head loaded, again by head kind. CTC returns at once because its predictor and
// joint fields were never read.
transcribe_status check_head(const ParakeetHParams & hp) {
    if (hp.head_kind == HEAD_CTC) return TRANSCRIBE_OK;
    if (hp.pred_hidden < 1 || hp.pred_layers < 1 || hp.pred_vocab < 2)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: predictor hparams must be positive");
    if (hp.joint_hidden < 1 || hp.joint_extra_outputs < 0) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: joint hparams invalid");
    const std::string & a = hp.joint_activation;
    if (a != "relu" && a != "sigmoid" && a != "tanh")
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)", a.c_str());
    // The extra joint outputs exist for durations, so an RNNT head must have none. Past this
    // branch only TDT remains.
    if (hp.head_kind == HEAD_RNNT) {
        if (hp.joint_extra_outputs != 0)
            return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.joint_extra_outputs);
        return TRANSCRIBE_OK;
    }
    if (hp.tdt_durations.empty()) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
    // The joint network has one extra output per duration, and the chosen output is an index into
    // this list. Durations {0, 1, 2, 3, 4} therefore need exactly 5 extra outputs.
    if (static_cast<int64_t>(hp.tdt_durations.size()) != hp.joint_extra_outputs)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                    hp.tdt_durations.size(), hp.joint_extra_outputs);
    // A duration is a number of frames to advance, so zero is allowed (stay on the frame), but a
    // negative one would move the decoder backwards.
    for (int32_t d : hp.tdt_durations)
        if (d < 0) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
    if (hp.max_symbols < 0) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
    return TRANSCRIBE_OK;
}

// Accepts only the mel settings that the frontend implements. The window may be shorter than the
// FFT, such as 400 samples in 512, but not longer.
transcribe_status check_frontend(const FrontendParams & fe) {
    if (fe.num_mels < 1 || fe.sample_rate < 1 || fe.n_fft < 1 || fe.win_length < 1 || fe.hop_length < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: frontend dimensions must be positive");
    if (fe.win_length > fe.n_fft) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: frontend win_length (%d) > n_fft (%d)", fe.win_length, fe.n_fft);
    // Written as a negated condition so that NaN is refused: a comparison with NaN is false, and
    // f_min < 0 || f_min >= f_max would let it through. The dither check below has the same form
    // for the same reason.
    if (!(fe.f_min >= 0.0f && fe.f_min < fe.f_max))
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(fe.f_min),
                    static_cast<double>(fe.f_max));
    if (!(fe.dither >= 0.0f)) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(fe.dither));
    if (fe.type != "mel") return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported frontend type \"%s\" (only \"mel\")", fe.type.c_str());
    if (fe.window != "hann")
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", fe.window.c_str());
    if (fe.normalize != "per_feature" && fe.normalize != "none")
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                    fe.normalize.c_str());
    // A power of two has a single bit set, so n & (n - 1) is 0: 512 & 511 is 0, but 400 & 399 is
    // 384. Zero would pass this test too; the positivity check above has already excluded it.
    if ((fe.n_fft & (fe.n_fft - 1)) != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", fe.n_fft);
    return TRANSCRIBE_OK;
}

}  // namespace

// Fills hp step by step, so after a failure it may hold a mix of new and old values and should not
// be used. New steps must be placed after the keys they depend on.
transcribe_status read_parakeet_hparams(const gguf_context * ctx, ParakeetHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // These hold the raw strings between the link that reads them and the one that parses them.
    // The lambdas capture them by reference, so each sees the value stored just before it runs.
    std::string style, conv_norm, head, masking, budget;
    FrontendParams & fe = hp.frontend;
    return KvReader(ctx, kName)
        .u32("stt.parakeet.encoder.n_layers", hp.n_layers)
        .u32("stt.parakeet.encoder.d_model", hp.d_model)
        .u32("stt.parakeet.encoder.n_heads", hp.n_heads)
        .u32("stt.parakeet.encoder.d_ff", hp.d_ff)
        .u32("stt.parakeet.encoder.conv_kernel", hp.conv_kernel)
        .u32("stt.parakeet.encoder.subsampling_factor", hp.subsampling_factor)
        .u32("stt.parakeet.encoder.subsampling_channels", hp.subsampling_channels)
        .u32("stt.parakeet.encoder.pos_emb_max_len", hp.pos_emb_max_len)
        .flag("stt.parakeet.encoder.use_bias", false, hp.use_bias)
        .flag("stt.parakeet.encoder.xscaling", false, hp.xscaling)
        .i32("stt.parakeet.encoder.att_context_left", -1, hp.att_context_left)
        .i32("stt.parakeet.encoder.att_context_right", -1, hp.att_context_right)
        .then([&] { return read_choices(ctx, hp); })
        .then([&] { return read_chunk_choices(ctx, hp); })
        .str("stt.parakeet.encoder.att_context_style", "regular", style)
        .then([&] { return parse_style(style, hp); })
        .i32("stt.parakeet.encoder.conv_context_left", -1, hp.conv_context_left)
        .i32("stt.parakeet.encoder.conv_context_right", -1, hp.conv_context_right)
        .str("stt.parakeet.encoder.conv_norm_type", "batch_norm", conv_norm)
        .then([&] { return parse_conv_norm(conv_norm, hp); })
        .i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 0, hp.pre_encode_cache_size)
        .i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 0, hp.drop_extra_pre_encoded)
        .i32("stt.parakeet.encoder.streaming.sampling_frames_first", 0, hp.sampling_frames_first)
        .str("stt.parakeet.head_kind", "tdt", head)
        .then([&] { return read_head(ctx, head, hp); })
        .str("stt.frontend.type", fe.type)
        .frontend(fe)
        .f32("stt.frontend.f_min", fe.f_min)
        .f32("stt.frontend.f_max", fe.f_max)
        .then([&] { return read_prompts(ctx, hp); })
        .str("stt.parakeet.encoder.length_masking", "none", masking)
        .str("stt.parakeet.tdt.symbol_budget", "per_frame", budget)
        .then([&] { return parse_masking(masking, budget, hp); })
        .then([&] {
            // The fallback returns nothing, so it is wrapped to give the chain a status. It comes
            // before the final checks, which then see the context that will really be used.
            apply_full_attention_fallback(hp);
            return TRANSCRIBE_OK;
        })
        .then([&] { return read_vad(ctx, hp); })
        .then([&] { return check_style_rules(hp); })
        .then([&] { return read_speaker_kernels(ctx, hp); })
        .then([&] { return check_encoder(hp); })
        .then([&] { return check_head(hp); })
        .then([&] { return check_frontend(fe); })
        .status();
}

// Gives the mel axis length left after three halving stages, which sets the input width of the
// layer that follows the subsampling. It has to agree with the padding of the convolutions, so the
// two cases below must change together with them.
int64_t subsampled_width(const ParakeetHParams & hp) {
    int64_t f = hp.frontend.num_mels;
    if (hp.att_context_style == ATT_CHUNKED_LIMITED) {
        // This style pads so that each stage gives f / 2 + 1: 128 mels become 65, 33 and then 17.
        // The right-context style does not take this branch.
        for (int i = 0; i < 3; ++i) f = f / 2 + 1;
        return f;
    }
    // Equals rounding up f / 2 three times in a row, with the additions folded into one: for 128,
    // 127 goes to 63, 31 and 15, and adding 1 gives 16, one less than in the branch above.
    return ((f - 1) / 2 / 2) / 2 + 1;
}

}  // namespace transcribe::parakeet
