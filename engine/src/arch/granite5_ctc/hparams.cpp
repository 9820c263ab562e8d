/*
 * Turns a model file's metadata into Granite5CtcHParams through one KvReader chain, then tests the
 * values against the features and the encoder the engine can run. The order of the chain matters:
 * the layer count has to be in place before the subsample list is checked against it, and the
 * rules that compare several fields come last. The subsample list is stored sorted because the
 * later lookup by layer is a binary search.
 */
#include "arch/granite5_ctc/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <algorithm>

namespace transcribe::granite5_ctc {
namespace {

constexpr const char * kName = "granite5_ctc";
constexpr const char * kSubsampleKey = "stt.granite5_ctc.encoder.subsample_layers";

// Needs hp.n_layers already read, as each entry is tested against it. Only a wrong type is refused
// here, so the key itself is optional.
transcribe_status read_subsample_layers(const gguf_context * ctx, Granite5CtcHParams & hp) {
    std::vector<int32_t> layers;
    const KvResult found = read_int32_array_kv(ctx, kSubsampleKey, layers);
    if (found == KV_WRONG_TYPE) return log_error(TRANSCRIBE_ERR_GGUF, "%s: %s has wrong type", kName, kSubsampleKey);
    // Ascending order is what subsamples_after depends on. Duplicates stay in and do not disturb
    // its lookup: [7, 3, 3] becomes [3, 3, 7], and layer 3 is still simply found.
    std::sort(layers.begin(), layers.end());
    for (const int32_t layer : layers) {
        // Entries are zero-based layer indices: with 16 layers, 0 to 15 pass and 16 is refused.
        if (layer < 0 || layer >= hp.n_layers)
            return log_error(TRANSCRIBE_ERR_GGUF, "%s: subsample_layers entry %d out of range [0, %d)", kName, layer,
                             hp.n_layers);
    }
    // Stored only once every entry has passed, so a refused list leaves hp.subsample_layers as it
    // was.
    hp.subsample_layers = std::move(layers);
    return TRANSCRIBE_OK;
}

// Stops at the first broken rule, so a later test may build on an earlier one: the width
// computation can use a literal 2 because stack_factor has been pinned to 2 by then.
transcribe_status check_rules(const Granite5CtcHParams & hp) {
    constexpr transcribe_status bad = TRANSCRIBE_ERR_GGUF;
    if (hp.normalize != "per_utterance")
        return log_error(bad, "%s: unsupported frontend normalize \"%s\" (only \"per_utterance\")", kName,
                         hp.normalize.c_str());
    if (hp.window != "hann_periodic")
        return log_error(bad, "%s: unsupported frontend window \"%s\" (only \"hann_periodic\")", kName,
                         hp.window.c_str());
    if (hp.mel_norm != "htk")
        return log_error(bad, "%s: unsupported frontend mel_norm \"%s\" (only \"htk\")", kName, hp.mel_norm.c_str());
    if (hp.stack_factor != 2)
        return log_error(bad, "%s: unsupported frontend stack_factor %d (only 2)", kName, hp.stack_factor);
    if (hp.delta_win_length != 3)
        return log_error(bad,
                         "%s: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                         "win_length=3 special case)",
                         kName, hp.delta_win_length);
    // Deltas double the mel features and stacking doubles them again: 80 mels give 80 * 2 * 2 =
    // 320 with deltas and 160 without. The product is taken in 64 bits so that a huge num_mels
    // cannot wrap round to a matching input_dim.
    const int32_t delta = hp.deltas ? 2 : 1;
    const int64_t produced = int64_t{hp.num_mels} * delta * 2;
    if (produced != hp.input_dim)
        return log_error(bad, "%s: frontend produces %d features (%d mel x %d delta x %d stack) but encoder.input_dim is %d",
                         kName, static_cast<int>(produced), hp.num_mels, delta, 2, hp.input_dim);
    // An odd kernel pads the same amount on both sides, such as 7 and 7 for a kernel of 15, and
    // keeps the sequence length. A kernel of 0 is refused here too, being even.
    if (hp.conv_kernel_size % 2 == 0)
        return log_error(bad, "%s: conv_kernel_size %d is even; SAME padding requires an odd kernel", kName,
                         hp.conv_kernel_size);
    // Has to precede the max_pos_emb test: a context_size of 0 would need positions up to -1 there
    // and pass.
    if (hp.context_size <= 0)
        return log_error(bad, "%s: context_size must be positive, got %d", kName, hp.context_size);
    // The upper bound is inclusive, unlike that of the subsample entries: 0 means off, so n_layers
    // itself is still a valid value.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
        return log_error(bad, "%s: self_cond_layer %d out of range [0, %d]", kName, hp.self_cond_layer, hp.n_layers);
    // A block of r frames reads relative rows P - (r - 1) .. P + (r - 1): past
    // the table, the lookup would read outside it.
    if (hp.context_size - 1 > hp.max_pos_emb)
        return log_error(bad, "%s: context_size %d needs relative positions up to %d but max_pos_emb is %d", kName,
                         hp.context_size, hp.context_size - 1, hp.max_pos_emb);
    // The first stage carries the input projection's frame mask.
    if (hp.n_layers < 1) return log_error(bad, "%s: n_layers must be at least 1, got %d", kName, hp.n_layers);
    return TRANSCRIBE_OK;
}

}  // namespace

// Expects the zero-based index of a layer and a list in ascending order. An empty list answers
// false for every layer.
bool Granite5CtcHParams::subsamples_after(int32_t layer) const {
    return std::binary_search(subsample_layers.begin(), subsample_layers.end(), layer);
}

// The lambdas capture hp by reference, so each one sees the values stored by the calls before it.
// Calls with a middle argument name a fallback, such as "reflect" for pad_mode or true for deltas.
// A new rule that compares fields belongs in check_rules, which runs after the last key.
transcribe_status read_granite5_ctc_hparams(const gguf_context * ctx, Granite5CtcHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return KvReader(ctx, kName)
        .str("stt.variant", "", hp.variant)
        .u32("stt.granite5_ctc.encoder.n_layers", hp.n_layers)
        .u32("stt.granite5_ctc.encoder.hidden", hp.hidden)
        .u32("stt.granite5_ctc.encoder.n_heads", hp.n_heads)
        .u32("stt.granite5_ctc.encoder.head_dim", hp.head_dim)
        .u32("stt.granite5_ctc.encoder.intermediate", hp.intermediate)
        .u32("stt.granite5_ctc.encoder.input_dim", hp.input_dim)
        .u32("stt.granite5_ctc.encoder.output_dim", hp.output_dim)
        .u32("stt.granite5_ctc.encoder.conv_kernel_size", hp.conv_kernel_size)
        .u32("stt.granite5_ctc.encoder.conv_expansion", hp.conv_expansion)
        .u32("stt.granite5_ctc.encoder.context_size", hp.context_size)
        .u32("stt.granite5_ctc.encoder.max_pos_emb", hp.max_pos_emb)
        .u32("stt.granite5_ctc.encoder.self_cond_layer", hp.self_cond_layer)
        .then([&] { return read_subsample_layers(ctx, hp); })
        .u32("stt.granite5_ctc.blank_id", hp.blank_id)
        .str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.sample_rate", hp.sample_rate)
        .u32("stt.frontend.num_mels", hp.num_mels)
        .u32("stt.frontend.n_fft", hp.n_fft)
        .u32("stt.frontend.win_length", hp.win_length)
        .u32("stt.frontend.hop_length", hp.hop_length)
        .u32("stt.frontend.delta_win_length", hp.delta_win_length)
        .u32("stt.frontend.stack_factor", hp.stack_factor)
        .str("stt.frontend.window", hp.window)
        .str("stt.frontend.normalize", hp.normalize)
        .str("stt.frontend.pad_mode", "reflect", hp.pad_mode)
        .str("stt.frontend.mel_norm", "htk", hp.mel_norm)
        .f32("stt.frontend.dither", hp.dither)
        .f32("stt.frontend.logmel_floor_db", hp.logmel_floor_db)
        .flag("stt.frontend.deltas", true, hp.deltas)
        .then([&] { return check_rules(hp); })
        .status();
}

}  // namespace transcribe::granite5_ctc
