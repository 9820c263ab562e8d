/*
 * Fills a SenseVoiceHParams from a model file's metadata and refuses values the encoder and
 * frontend are not made for. One reader chain stores the keys, then three checks look at the
 * record: sizes first, then the named variants, then the query ids. Each check logs and returns at
 * its first violation. The run code later divides by the sample rate and looks up rows by these
 * ids without testing them again, so it relies on the checks made here.
 */
#include "arch/sensevoice/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <utility>

namespace transcribe::sensevoice {
namespace {

constexpr const char * kName = "sensevoice";

// The tests build on each other: the head count is known to be positive before it divides, and
// num_mels and lfr_m before they are multiplied.
transcribe_status check_encoder(const SenseVoiceHParams & hp) {
    // n_blocks counts the projection block, so 2 is the smallest stack with another main block
    // after it, while tp_blocks may be 0. An odd kernel has a middle frame: 11 leaves 5 on either
    // side, 10 has no middle.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
        hp.kernel_size < 1 || hp.kernel_size % 2 == 0)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                         "n_heads=%d d_ff=%d kernel=%d \u2014 kernel must be positive and odd)",
                         hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
    // Each head gets an equal share of the model width: 512 over 4 heads gives 128 each, while 510
    // would leave 2 over. The casts keep the values, as both are at least 1 here.
    if (static_cast<uint32_t>(hp.d_model) % static_cast<uint32_t>(hp.n_heads) != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "sensevoice: encoder d_model (%d) not divisible by n_heads (%d)",
                         hp.d_model, hp.n_heads);
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 ||
        hp.lfr_m <= 0 || hp.lfr_n <= 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "sensevoice: frontend dimensions must be positive");
    // The product is taken in 64 bits, so two large factors cannot wrap round to a value that
    // happens to match. With 80 mels and 7 stacked frames d_input has to be 560.
    const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
    if (hp.d_input != stacked)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "sensevoice: encoder d_input (%d) must equal num_mels (%d) \u00d7 lfr_m (%d) = %lld",
                         hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
    return TRANSCRIBE_OK;
}

transcribe_status check_kinds(const SenseVoiceHParams & hp) {
    if (hp.attention_type != "sanm")
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                         hp.attention_type.c_str());
    // Pointers into hp, paired by index with the accepted values below. The loop runs over this
    // array's length, so a new entry needs its value at the same place in the other one.
    const std::pair<const char *, const std::string *> wanted[] = {
        {"frontend type", &hp.frontend_type},
        {"frontend window", &hp.window},
        {"frontend normalize", &hp.normalize},
        {"fbank_style", &hp.fbank_style},
    };
    const char * values[] = {"kaldi_fbank_lfr", "hamming", "per_feature", "kaldi_htk"};
    for (size_t i = 0; i < std::size(wanted); ++i) {
        if (*wanted[i].second != values[i])
            return log_error(TRANSCRIBE_ERR_GGUF, "sensevoice: unsupported %s \"%s\" (only \"%s\" is implemented)",
                             wanted[i].first, wanted[i].second->c_str(), values[i]);
    }
    return TRANSCRIBE_OK;
}

// The ids are row numbers of the query table; one outside it would be read
// past the table's end at every run.
transcribe_status check_queries(const SenseVoiceHParams & hp) {
    const std::pair<const char *, int32_t> ids[] = {
        {"lang_auto", hp.lang_auto},         {"lang_zh", hp.lang_zh}, {"lang_en", hp.lang_en},
        {"lang_yue", hp.lang_yue},           {"lang_ja", hp.lang_ja}, {"lang_ko", hp.lang_ko},
        {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn},
    };
    // Rows 0 to 15 pass, 16 does not. The fixed event and emotion rows 1 and 2, used at run time,
    // lie inside the table and need no check.
    for (const auto & [key, id] : ids) {
        if (id < 0 || id >= k_query_rows)
            return log_error(TRANSCRIBE_ERR_GGUF,
                             "sensevoice: stt.sensevoice.special.%s (%d) is outside the %d-row query table", key, id,
                             k_query_rows);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_sensevoice_hparams(const gguf_context * ctx, SenseVoiceHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The checks take hp by reference and come after the reads that fill it. They leave a rejected
    // record as it is, so the caller has to go by the status, not the contents. vocab_size is not
    // among the keys.
    return KvReader(ctx, kName)
        .u32("stt.sensevoice.encoder.n_blocks", hp.n_blocks)
        .u32("stt.sensevoice.encoder.tp_blocks", hp.tp_blocks)
        .u32("stt.sensevoice.encoder.d_model", hp.d_model)
        .u32("stt.sensevoice.encoder.d_input", hp.d_input)
        .u32("stt.sensevoice.encoder.n_heads", hp.n_heads)
        .u32("stt.sensevoice.encoder.d_ff", hp.d_ff)
        .u32("stt.sensevoice.encoder.kernel_size", hp.kernel_size)
        .u32("stt.sensevoice.encoder.sanm_shift", hp.sanm_shift)
        .str("stt.sensevoice.encoder.attention_type", hp.attention_type)
        .flag("stt.sensevoice.encoder.normalize_before", true, hp.normalize_before)
        .u32("stt.sensevoice.special.lang_auto", hp.lang_auto)
        .u32("stt.sensevoice.special.lang_zh", hp.lang_zh)
        .u32("stt.sensevoice.special.lang_en", hp.lang_en)
        .u32("stt.sensevoice.special.lang_yue", hp.lang_yue)
        .u32("stt.sensevoice.special.lang_ja", hp.lang_ja)
        .u32("stt.sensevoice.special.lang_ko", hp.lang_ko)
        .u32("stt.sensevoice.special.lang_nospeech", hp.lang_nospeech)
        .u32("stt.sensevoice.special.withitn", hp.withitn)
        .u32("stt.sensevoice.special.woitn", hp.woitn)
        .str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.num_mels", hp.num_mels)
        .u32("stt.frontend.sample_rate", hp.sample_rate)
        .u32("stt.frontend.n_fft", hp.n_fft)
        .u32("stt.frontend.win_length", hp.win_length)
        .u32("stt.frontend.hop_length", hp.hop_length)
        .str("stt.frontend.window", hp.window)
        .str("stt.frontend.normalize", hp.normalize)
        .str("stt.frontend.fbank_style", hp.fbank_style)
        .f32("stt.frontend.dither", hp.dither)
        .flag("stt.frontend.upscale_samples", true, hp.upscale_samples)
        .flag("stt.frontend.snip_edges", true, hp.snip_edges)
        .u32("stt.frontend.lfr_m", hp.lfr_m)
        .u32("stt.frontend.lfr_n", hp.lfr_n)
        .then([&] { return check_encoder(hp); })
        .then([&] { return check_kinds(hp); })
        .then([&] { return check_queries(hp); })
        .status();
}

}  // namespace transcribe::sensevoice
