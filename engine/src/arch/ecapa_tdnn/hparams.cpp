/*
 * Reads the model's front-end and network settings into one HParams and refuses values the rest of
 * the family can't work with. Scalars and strings are read first, then the three five-entry stage
 * arrays, and the two checks come last because they compare values across keys. Those checks guard
 * later arithmetic: build_weights sizes tensors from channels[0], and langid_run compares each
 * stage's padding with the clip length. n_labels isn't touched here.
 */
#include "arch/ecapa_tdnn/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

namespace transcribe::ecapa_tdnn {
namespace {

constexpr const char * kName = "ecapa_tdnn";

transcribe_status check_frontend(const HParams & hp) {
    if (hp.sample_rate != 16000)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: stt.frontend.sample_rate is %d; only 16000 is supported", kName,
                         hp.sample_rate);
    // Signed fields are tested for zero and below before the window comparison, so that comparison
    // works on real sizes.
    if (hp.n_fft <= 0 || hp.hop_length <= 0 || hp.win_length <= 0 || hp.num_mels <= 0)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                         kName, hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
    if (hp.win_length > hp.n_fft)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: frontend win_length (%d) > n_fft (%d)", kName, hp.win_length,
                         hp.n_fft);
    if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean")
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", kName,
                         hp.window.c_str(), hp.pad_mode.c_str(), hp.normalize.c_str());
    return TRANSCRIBE_OK;
}

transcribe_status check_stages(const HParams & hp) {
    for (int s = 0; s < k_stages; ++s) {
        const int32_t k = hp.kernel_sizes[s], d = hp.dilations[s];
        // An odd kernel makes d * (k - 1) even, so equal padding on both sides keeps the frame
        // count. With k=3 and d=2 the padding is 2, and T + 4 padded frames convolve back to T.
        if (k <= 0 || k % 2 == 0 || d <= 0)
            return log_error(TRANSCRIBE_ERR_GGUF, "%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)",
                             kName, s, k, d);
    }
    // The MFA weights are bound as plain matrices with no kernel axis, so a wider or dilated stage
    // would have nowhere to put its taps.
    if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: MFA stage must be k=1 d=1, got k=%d d=%d", kName, hp.kernel_sizes[4],
                         hp.dilations[4]);
    const int32_t c = hp.channels[0];
    for (int s = 1; s <= 3; ++s) {
        if (hp.channels[s] != c)
            return log_error(TRANSCRIBE_ERR_GGUF, "%s: channels[%d] = %d differs from channels[0] = %d", kName, s,
                             hp.channels[s], c);
    }
    // build_weights uses 3 * C for the MFA size and doesn't look at channels[4], so the two must
    // agree: 1024 block channels require 3072 here. The product is taken in 64 bits because a
    // large c from the file could overflow int32.
    if (int64_t{hp.channels[4]} != 3 * int64_t{c})
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: MFA channels %d must equal %d x block channels %d", kName,
                         hp.channels[4], 3, c);
    // Each block is cut into slices of c / 8 channels, so 1024 gives slices of 128 while 1020 is
    // refused.
    if (hp.res2net_scale != k_res2net_scale || c <= 0 || c % k_res2net_scale != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kName,
                         k_res2net_scale, hp.res2net_scale, c);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_required_i32_array_kv(const gguf_context * ctx, const char * key, size_t n, const char * name,
                                             std::vector<int32_t> & out) {
    // Reading into a local leaves `out` as it was when the key is missing or the length is wrong.
    std::vector<int32_t> values;
    if (read_int32_array_kv(ctx, key, values) != KV_READ)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: required KV \"%s\" missing or not an int32 array", name, key);
    if (values.size() != n)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: KV \"%s\" has %zu entries, expected %zu", name, key, values.size(),
                         n);
    out = std::move(values);
    return TRANSCRIBE_OK;
}

transcribe_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto stage_array = [&](const char * key, std::vector<int32_t> & out) {
        // The inner lambda outlives this call, so it copies `key` and `ctx`; `out` stays a
        // reference because it names a field of the caller's hp.
        return [=, &out] { return read_required_i32_array_kv(ctx, key, k_stages, kName, out); };
    };
    // check_stages indexes all five entries of each array without a size test of its own, so it
    // must stay behind the stage_array steps that enforce that length.
    return KvReader(ctx, kName)
        .u32("stt.frontend.sample_rate", hp.sample_rate)
        .u32("stt.frontend.n_fft", hp.n_fft)
        .u32("stt.frontend.hop_length", hp.hop_length)
        .u32("stt.frontend.win_length", hp.win_length)
        .u32("stt.frontend.num_mels", hp.num_mels)
        .str("stt.frontend.window", hp.window)
        .str("stt.frontend.pad_mode", hp.pad_mode)
        .f32("stt.frontend.log_clamp_min", hp.log_clamp_min)
        .f32("stt.frontend.top_db", hp.top_db)
        .str("stt.frontend.normalize", hp.normalize)
        .then(stage_array("stt.ecapa_tdnn.channels", hp.channels))
        .then(stage_array("stt.ecapa_tdnn.kernel_sizes", hp.kernel_sizes))
        .then(stage_array("stt.ecapa_tdnn.dilations", hp.dilations))
        .u32("stt.ecapa_tdnn.res2net_scale", hp.res2net_scale)
        .u32("stt.ecapa_tdnn.se_channels", hp.se_channels)
        .u32("stt.ecapa_tdnn.attention_channels", hp.attention_channels)
        .f32("stt.ecapa_tdnn.asp_eps", hp.asp_eps)
        .u32("stt.ecapa_tdnn.embedding_dim", hp.embedding_dim)
        .u32("stt.ecapa_tdnn.classifier_hidden", hp.classifier_hidden)
        .f32("stt.ecapa_tdnn.classifier_leaky_slope", hp.classifier_leaky_slope)
        .then([&] { return check_frontend(hp); })
        .then([&] { return check_stages(hp); })
        .status();
}

}  // namespace transcribe::ecapa_tdnn
