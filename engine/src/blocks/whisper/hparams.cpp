/*
 * Reads the Whisper hyperparameters and frontend settings from GGUF keys, refuses values that the
 * graphs and the mel frontend do not support, and sets up the mel frontend. read_whisper_hparams
 * chains the key reads, calls the frontend reader with its own check on the way, and ends with a
 * model check that compares values from both parts. The readers write straight into the caller's
 * WhisperHParams, so a failed call can leave it partly filled. read_frontend_tables takes its
 * expected sizes from those values and therefore runs after a successful read; the two vectors it
 * fills are what install_mel_from_buffers takes over.
 */
#include "blocks/whisper/hparams.h"

#include "base/log.h"
#include "base/weights.h"

#include <algorithm>
#include <utility>

namespace transcribe::whisper {
namespace {

constexpr const char * kName = "whisper";
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF;

transcribe_status wrong_type(const char * family, const char * key, const char * expected = "") {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type%s", family, key, expected);
    return TRANSCRIBE_ERR_GGUF;
}

// Absent: out untouched.
transcribe_status read_optional_i32_array_kv(const gguf_context * ctx, const char * key, const char * family,
                                             std::vector<int32_t> & out) {
    // Only a wrong type is an error. Any other result counts as success, a missing key included,
    // so the caller's list keeps what it held.
    if (read_int32_array_kv(ctx, key, out) == KV_WRONG_TYPE) return wrong_type(family, key, " (expected int32 array)");
    return TRANSCRIBE_OK;
}

transcribe_status check_frontend(const WhisperHParams & hp) {
    const FrontendParams & fe = hp.frontend;
    // Comes first because these values later size tables: n_fft and num_mels give the number of
    // filterbank values to read.
    if (fe.num_mels < 1 || fe.sample_rate < 1 || fe.n_fft < 1 || fe.win_length < 1 || fe.hop_length < 1)
        return log_error(kBad, "whisper: frontend dimensions must be positive");
    // The window table is read with n_fft values, so a shorter window would not match its tensor.
    if (fe.win_length != fe.n_fft)
        return log_error(kBad, "whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                    fe.win_length, fe.n_fft);
    if (fe.type != "mel") return log_error(kBad, "whisper: unsupported frontend type \"%s\" (only \"mel\")", fe.type.c_str());
    if (fe.window != "hann" && fe.window != "hann_periodic")
        return log_error(kBad, "whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                    fe.window.c_str());
    if (fe.normalize != "whisper_logmel")
        return log_error(kBad, "whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                    fe.normalize.c_str());
    if (fe.mel_norm != "slaney")
        return log_error(kBad, "whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)", fe.mel_norm.c_str());
    if (hp.pad_mode != "reflect")
        return log_error(kBad, "whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)", hp.pad_mode.c_str());
    if (!fe.center) return log_error(kBad, "whisper: non-centered STFT is not supported");
    // An exact comparison works here, since the reader passes 0.0f as the default for a missing
    // key.
    if (fe.dither != 0.0f)
        return log_error(kBad, "whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                    static_cast<double>(fe.dither));
    return TRANSCRIBE_OK;
}

// Every special id is an embedding row, so one past the vocabulary would read
// outside the table.
transcribe_status check_token_ids(const WhisperHParams & hp) {
    const std::pair<const char *, int32_t> ids[] = {
        {"decoder_start_token_id", hp.decoder_start_token_id}, {"no_timestamps_token_id", hp.no_timestamps_token_id},
        {"sot_token_id", hp.sot_token_id},                     {"transcribe_token_id", hp.transcribe_token_id},
        {"translate_token_id", hp.translate_token_id},         {"prev_sot_token_id", hp.prev_sot_token_id},
    };
    for (const auto & [key, id] : ids) {
        // Negative ids pass, because below zero is how an optional id shows that it is not set;
        // check_model has already refused that for the two required ones. With a vocab_size of
        // 51865 the highest id accepted is 51864.
        if (id >= hp.vocab_size)
            return log_error(kBad, "whisper: stt.whisper.%s (%d) is not below vocab_size (%d)", key, id, hp.vocab_size);
    }
    return TRANSCRIBE_OK;
}

// The order matters: the positive checks come before the remainders, which would divide by zero
// for n_heads = 0, and before the id check, which needs a real vocab_size. The first failed test
// logs its message and ends the check.
transcribe_status check_model(const WhisperHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 || hp.num_mel_bins < 1 ||
        hp.max_source_positions < 1)
        return log_error(kBad, "whisper: encoder hparams must be positive");
    // The heads split d_model evenly, for instance 1280 over 20 heads into 64 each. A remainder
    // would make the reshape into heads impossible.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_error(kBad, "whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
        hp.max_target_positions < 1 || hp.vocab_size < 1)
        return log_error(kBad, "whisper: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return log_error(kBad, "whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    if (hp.enc_d_model != hp.dec_d_model)
        return log_error(kBad, "whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu")
        return log_error(kBad, "whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", hp.enc_activation.c_str(),
                    hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return log_error(kBad, "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                    "tensor in the catalog)");
    if (hp.scale_embedding)
        return log_error(kBad, "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply "
                    "the sqrt(d_model) embed scale)");
    // These two have no fallback, unlike sot_token_id, which is filled from decoder_start_token_id
    // when it is not set.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
        return log_error(kBad, "whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    // The encoder's input tensor is made with num_mel_bins values per frame while the frontend
    // produces num_mels, so the two have to agree for the buffer to fit. This needs the frontend
    // settings to be read already.
    if (hp.frontend.num_mels != hp.num_mel_bins)
        return log_error(kBad, "whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels,
                    hp.num_mel_bins);
    return check_token_ids(hp);
}

}  // namespace

transcribe_status read_whisper_frontend_hparams(const gguf_context * ctx, WhisperHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    FrontendParams & fe = hp.frontend;
    // The fallbacks are values that check_frontend accepts, such as "reflect", "slaney", centered
    // and no dither, so a model without those keys still passes. The check is the last step
    // because it looks at the settings together.
    return KvReader(ctx, kName)
        .str("stt.frontend.type", fe.type)
        .u32("stt.frontend.num_mels", fe.num_mels)
        .u32("stt.frontend.sample_rate", fe.sample_rate)
        .u32("stt.frontend.n_fft", fe.n_fft)
        .u32("stt.frontend.win_length", fe.win_length)
        .u32("stt.frontend.hop_length", fe.hop_length)
        .str("stt.frontend.window", fe.window)
        .str("stt.frontend.normalize", fe.normalize)
        .then([&] { return read_optional_f32_kv(ctx, "stt.frontend.dither", kName, 0.0f, fe.dither); })
        .then([&] { return read_optional_f32_kv(ctx, "stt.frontend.pre_emphasis", kName, 0.0f, fe.pre_emphasis); })
        .then([&] { return read_optional_f32_kv(ctx, "stt.frontend.f_min", kName, 0.0f, fe.f_min); })
        .then([&] { return read_optional_f32_kv(ctx, "stt.frontend.f_max", kName, 8000.0f, fe.f_max); })
        .str("stt.frontend.pad_mode", "reflect", hp.pad_mode)
        .flag("stt.frontend.center", true, fe.center)
        .str("stt.frontend.mel_norm", "slaney", fe.mel_norm)
        .then([&] { return read_optional_u32_kv(ctx, "stt.frontend.chunk_length", kName, hp.chunk_length); })
        .then([&] { return read_optional_u32_kv(ctx, "stt.frontend.n_samples", kName, hp.n_samples); })
        .then([&] { return read_optional_u32_kv(ctx, "stt.frontend.nb_max_frames", kName, hp.nb_max_frames); })
        .then([&] { return check_frontend(hp); })
        .status();
}

// The frontend part is read before check_model, which compares its mel count with the encoder's.
// Capabilities fall back to false, so a model has to declare language detection, translation and
// timestamps itself.
transcribe_status read_whisper_hparams(const gguf_context * ctx, WhisperHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto optional_id = [&](const char * key, int32_t & out) {
        // The inner lambda outlives this call, so it copies ctx and key; out refers to a field of
        // hp, which lives until the chain is done. The key is kept as a bare pointer, which is
        // enough for the string literals passed here.
        return [ctx, key, &out] { return read_optional_u32_kv(ctx, key, kName, out); };
    };
    return KvReader(ctx, kName)
        .u32("stt.whisper.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.whisper.encoder.d_model", hp.enc_d_model)
        .u32("stt.whisper.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim)
        .u32("stt.whisper.encoder.num_mel_bins", hp.num_mel_bins)
        .u32("stt.whisper.encoder.max_source_positions", hp.max_source_positions)
        .str("stt.whisper.encoder.activation", hp.enc_activation)
        .u32("stt.whisper.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.whisper.decoder.d_model", hp.dec_d_model)
        .u32("stt.whisper.decoder.n_heads", hp.dec_n_heads)
        .u32("stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim)
        .u32("stt.whisper.decoder.max_target_positions", hp.max_target_positions)
        .u32("stt.whisper.decoder.vocab_size", hp.vocab_size)
        .str("stt.whisper.decoder.activation", hp.dec_activation)
        .flag("stt.whisper.decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
        .flag("stt.whisper.decoder.scale_embedding", false, hp.scale_embedding)
        .u32("stt.whisper.decoder_start_token_id", hp.decoder_start_token_id)
        .u32("stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id)
        .then(optional_id("stt.whisper.sot_token_id", hp.sot_token_id))
        .then(optional_id("stt.whisper.transcribe_token_id", hp.transcribe_token_id))
        .then(optional_id("stt.whisper.translate_token_id", hp.translate_token_id))
        .then(optional_id("stt.whisper.prev_sot_token_id", hp.prev_sot_token_id))
        .then([&] {
            // Has to run after both ids are read and before check_token_ids sees the result. With
            // a start token of 50258 and no sot key, sot_token_id becomes 50258 too.
            if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
            return TRANSCRIBE_OK;
        })
        .then([&] { return read_optional_i32_array_kv(ctx, "stt.whisper.suppress_tokens", kName, hp.suppress_tokens); })
        .then([&] {
            return read_optional_i32_array_kv(ctx, "stt.whisper.begin_suppress_tokens", kName, hp.begin_suppress_tokens);
        })
        .then([&] { return read_whisper_frontend_hparams(ctx, hp); })
        .flag("stt.capability.lang_detect", false, hp.cap_lang_detect)
        .flag("stt.capability.translate", false, hp.cap_translate)
        .flag("stt.capability.timestamps", false, hp.cap_timestamps)
        .then([&] { return check_model(hp); })
        .status();
}

// Takes both tables by value and moves them on, so a caller that no longer needs its vectors can
// move them in and avoid a copy.
transcribe_status install_mel_from_buffers(const WhisperHParams & hp, std::vector<float> filterbank,
                                           std::vector<float> window, std::optional<MelFrontend> & out) {
    const FrontendParams & fe = hp.frontend;
    MelConfig config;
    config.sample_rate = fe.sample_rate;
    config.num_mels = fe.num_mels;
    config.n_fft = fe.n_fft;
    config.win_length = fe.win_length;
    config.hop_length = fe.hop_length;
    config.pre_emphasis = fe.pre_emphasis;
    config.f_min = fe.f_min;
    config.f_max = fe.f_max;
    config.pad_mode = hp.pad_mode;
    config.window = fe.window;
    // check_frontend lets only "whisper_logmel" through, so the second name serves callers that
    // fill hp without that check. Either way MelConfig is given "per_utterance".
    if (fe.normalize != "whisper_logmel" && fe.normalize != "per_utterance")
        return log_error(kBad, "whisper: unsupported fe_normalize='%s'", fe.normalize.c_str());
    config.normalize = "per_utterance";
    config.mel_filterbank = std::move(filterbank);
    config.window_values = std::move(window);
    // Reached only once the settings are accepted, so a refused call leaves an existing frontend
    // in place.
    out.reset();
    out.emplace(config);
    return TRANSCRIBE_OK;
}

int read_frontend_tables(const Loader & loader, const WhisperHParams & hp, const char * log_name,
                         std::vector<float> & filterbank, std::vector<float> & window) {
    const FrontendParams & fe = hp.frontend;
    // A real FFT of n_fft samples has n_fft / 2 + 1 distinct bins: 400 gives 201, and with 80 mels
    // the filterbank must hold 16080 values. The product is taken in 64 bits so that large header
    // values do not overflow an int.
    const uint64_t bins = static_cast<uint64_t>(fe.n_fft) / 2 + 1;
    const int first = load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), "frontend.mel_filterbank",
                                                           bins * static_cast<uint64_t>(fe.num_mels), log_name,
                                                           filterbank);
    // A result above 1 ends the call at once and leaves window untouched. With 1 or less the
    // window is read as well.
    if (first > 1) return first;
    const int second = load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), "frontend.window",
                                                            static_cast<uint64_t>(fe.n_fft), log_name, window);
    // The larger result wins, so a 1 from one table is not hidden by a 0 from the other.
    return std::max(first, second);
}

}  // namespace transcribe::whisper
