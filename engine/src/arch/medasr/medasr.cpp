/*
 * Loads a MedASR model in two phases and publishes the family's operations table. load_header
 * reads the hyper-parameters and tokenizer and sets the capabilities; load_weights then binds the
 * tensors, whose expected shapes come from those hyper-parameters. Once the tensor data is in
 * place, the raw batch norm is folded into host vectors and the mel front end is built from the
 * stored window and filterbank. Both steps need the loaded values, so they cannot move ahead of
 * the placement.
 */
#include "arch/medasr/medasr.h"

#include "arch/medasr/run.h"
#include "base/log.h"
#include "base/tensor_binder.h"
#include "blocks/folded_batch_norm.h"
#include "blocks/recogniser.h"

#include <algorithm>
#include <climits>

namespace transcribe::medasr {
namespace {

constexpr const char * kName = "medasr";

// Binds one layer's tensors under names such as "enc.blocks.3.ff1_up.weight", each with its
// permitted types and exact shape. Shapes are in ggml order, fastest axis first, so a matrix is
// {in, out}. The batch-norm tensors go into bn, not into the block, since the graph uses just
// their folded form.
void bind_block(weights::Binder & bind, const MedAsrHParams & hp, int i, MedAsrBlock & b, RawBnTensors & bn) {
    const int64_t d = hp.hidden, f = hp.intermediate;
    const auto vec = [&](ggml_tensor *& slot, const char * part) { bind(slot, weights::f32_only, {d}, "enc.blocks.%d.%s", i, part); };
    const auto mat = [&](ggml_tensor *& slot, int64_t in, int64_t out, const char * part) {
        bind(slot, weights::matrix_types, {in, out}, "enc.blocks.%d.%s", i, part);
    };
    const auto conv = [&](ggml_tensor *& slot, std::vector<int64_t> ne, const char * part) {
        bind(slot, weights::f32_or_f16, ne, "enc.blocks.%d.%s", i, part);
    };
    vec(b.norm_ff1_w, "norm_ff1.weight");
    mat(b.ff1_up_w, d, f, "ff1_up.weight");
    mat(b.ff1_down_w, f, d, "ff1_down.weight");
    vec(b.norm_attn_w, "norm_attn.weight");
    mat(b.attn_q_w, d, d, "attn_q.weight");
    mat(b.attn_k_w, d, d, "attn_k.weight");
    mat(b.attn_v_w, d, d, "attn_v.weight");
    mat(b.attn_o_w, d, d, "attn_o.weight");
    vec(b.norm_conv_w, "norm_conv.weight");
    // The first pointwise kernel gives 2d channels and the second takes d, because the gated
    // linear unit of a conformer halves them in between. The depthwise kernel has one filter of
    // conv_kernel taps per channel.
    conv(b.conv_pw1_w, {1, d, 2 * d}, "conv_pointwise1.weight");
    conv(b.conv_dw_w, {hp.conv_kernel, 1, d}, "conv_depthwise.weight");
    conv(b.conv_pw2_w, {1, d, d}, "conv_pointwise2.weight");
    vec(bn.weight, "conv_bn.weight");
    vec(bn.bias, "conv_bn.bias");
    vec(bn.running_mean, "conv_bn.running_mean");
    vec(bn.running_var, "conv_bn.running_var");
    vec(b.norm_ff2_w, "norm_ff2.weight");
    mat(b.ff2_up_w, d, f, "ff2_up.weight");
    mat(b.ff2_down_w, f, d, "ff2_down.weight");
    vec(b.norm_post_w, "norm_post.weight");
}

// Goes through the backend call, so it works for tensors in device memory too. The tensor must be
// F32, as the binder enforces for both callers' tensors, and its data must already be loaded.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The stored window and the stored filterbank, mel index fastest in the
// file, turned into rows of bins.
MelConfig mel_config(const MedAsrHParams & hp, const MedAsrWeights & w) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    // This and the literals below are fixed by the code; the window, normalize and pad_mode
    // strings read from the file are not consulted.
    c.pre_emphasis = 0.0f;
    c.f_min = hp.mel_lower_hz;
    c.f_max = hp.mel_upper_hz;
    // load_header's smallest sample count assumes this: without padding, the first frame needs a
    // full window of real samples.
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.log_clamp_min = hp.log_clamp_min;
    c.window_values = read_back(w.window);
    const std::vector<float> stored = read_back(w.mel_filterbank);
    const size_t mels = static_cast<size_t>(hp.num_mels), bins = stored.size() / std::max<size_t>(mels, 1);
    // The bin count comes from the stored size, for example 257 for an n_fft of 512. The max
    // avoids a division by zero when there are no mels.
    c.mel_filterbank.resize(stored.size());
    // With 128 mels and 257 bins, the weight of mel 2 at bin 3 moves from index 3 * 128 + 2 = 386
    // to 2 * 257 + 3 = 517.
    for (size_t m = 0; m < mels; ++m)
        for (size_t k = 0; k < bins; ++k) c.mel_filterbank[m * bins + k] = stored[k * mels + m];
    return c;
}

}  // namespace

transcribe_status build_medasr_weights(ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w,
                                       RawBnCatalog & catalog) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Both are emptied first because the layers are appended below; a repeated call would
    // otherwise add to the old ones and the indices would no longer match.
    w = MedAsrWeights{};
    catalog.clear();
    weights::Binder bind(ctx, kName);
    const int64_t d = hp.hidden, k = hp.sub_kernel, s = hp.sub_channels, v = hp.vocab_size;
    bind(w.mel_filterbank, weights::f32_only, {hp.num_mels, hp.n_fft / 2 + 1}, "frontend.mel_filterbank");
    bind(w.window, weights::f32_only, {hp.win_length}, "frontend.window");
    bind(w.dense0_w, weights::matrix_types, {hp.num_mel_bins, d}, "enc.subsampling.dense_0.weight");
    bind(w.dense0_b, weights::f32_only, {d}, "enc.subsampling.dense_0.bias");
    // Convolution kernels are {taps, in, out}. The second one changes the width from d to s, and
    // dense_1 brings it back to d for the layers.
    bind(w.conv0_w, weights::f32_or_f16, {k, d, d}, "enc.subsampling.conv_0.weight");
    bind(w.conv0_b, weights::f32_only, {d}, "enc.subsampling.conv_0.bias");
    bind(w.conv1_w, weights::f32_or_f16, {k, d, s}, "enc.subsampling.conv_1.weight");
    bind(w.conv1_b, weights::f32_only, {s}, "enc.subsampling.conv_1.bias");
    bind(w.dense1_w, weights::matrix_types, {s, d}, "enc.subsampling.dense_1.weight");
    bind(w.dense1_b, weights::f32_only, {d}, "enc.subsampling.dense_1.bias");
    // Grown as blocks bind, so a layer count no file backs allocates nothing.
    for (int i = 0; i < hp.n_layers && bind.ok(); ++i)
        bind_block(bind, hp, i, w.blocks.emplace_back(), catalog.emplace_back());
    bind(w.out_norm_w, weights::f32_only, {d}, "enc.out_norm.weight");
    bind(w.ctc_w, weights::f32_or_f16, {1, d, v}, "ctc.proj.weight");
    bind(w.ctc_b, weights::f32_only, {v}, "ctc.proj.bias");
    return bind.status();
}

// With fixed running statistics a batch norm is one factor and one offset per channel, so two
// vectors of d values replace the four tensors of a layer. Call it after the tensor data has been
// loaded.
transcribe_status fuse_batch_norm(const MedAsrHParams & hp, MedAsrWeights & w, RawBnCatalog & catalog) {
    if (hp.n_layers <= 0 || hp.hidden <= 0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "medasr fuse_batch_norm: no layers to fold (n_layers=%d, hidden=%d)",
                         hp.n_layers, hp.hidden);
    if (catalog.size() != static_cast<size_t>(hp.n_layers))
        return log_error(TRANSCRIBE_ERR_GGUF, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d",
                         catalog.size(), hp.n_layers);
    const size_t d = static_cast<size_t>(hp.hidden);
    // Sized for the whole model before the loop, replacing the results of an earlier fold.
    // build_encoder_graph compares the length of bn_scale with the number of blocks.
    w.bn_scale.assign(catalog.size(), std::vector<float>(d, 0.0f));
    w.bn_shift.assign(catalog.size(), std::vector<float>(d, 0.0f));
    for (size_t i = 0; i < catalog.size(); ++i) {
        const RawBnTensors & bn = catalog[i];
        if (!bn.weight || !bn.bias || !bn.running_mean || !bn.running_var)
            return log_error(TRANSCRIBE_ERR_GGUF, "medasr fuse_batch_norm: missing raw BN tensor at layer %zu", i);
        fold_batch_norm(bn.weight, bn.bias, bn.running_mean, bn.running_var, w.bn_scale[i], w.bn_shift[i]);
    }
    catalog.clear();
    return TRANSCRIBE_OK;
}

// These values do not depend on the file's keys. The limits that do, max_audio_ms and min_samples,
// are set by load_header after the hyper-parameters are read. The |= keeps feature bits that are
// already set.
void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = false;
    model.caps.translate = false;
    model.caps.streaming = false;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_TOKEN;
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

// The model stays in an owning pointer until everything has been read, so a failed header frees it
// and leaves *out null.
transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = new_recogniser_model<MedAsrModel>(arch, loader, "medasr", apply_family_invariants);
    if (const transcribe_status s = read_recogniser_header(loader.gguf(), *model, model->tokenizer_, [&] {
            return read_medasr_hparams(loader.gguf(), model->hparams);
        });
        s != TRANSCRIBE_OK)
        return s;
    const MedAsrHParams & hp = model->hparams;
    model->caps.max_audio_ms = medasr_max_audio_ms(hp);
    // Unpadded frames: one window, then a hop for every further frame the subsampling needs.
    const int64_t fewest = int64_t{hp.win_length} + int64_t{hp.hop_length} * (fewest_mel_frames(hp) - 1);
    // With a window of 400, a hop of 160 and a subsampling kernel of 5, 13 mel frames are needed:
    // 400 + 160 * 12 = 2320 samples. The sum is formed in 64 bits and clamped to the range of the
    // int32 field.
    model->caps.min_samples = static_cast<int32_t>(std::clamp<int64_t>(fewest, 1, INT_MAX));
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    auto * m = dynamic_cast<MedAsrModel *>(base);
    // The cast gives null for a null pointer as well as for a model of another family.
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    RawBnCatalog catalog;  // this load's own
    // The callback binds the tensors and fills the catalog, which has to outlive this call because
    // the fold below reads it.
    if (const transcribe_status s = place_recogniser_weights(
            loader, params, kName, *m, {m->tensors, m->plan, m->storage},
            [&](ggml_context * ctx) { return build_medasr_weights(ctx, m->hparams, m->weights, catalog); });
        s != TRANSCRIBE_OK)
        return s;
    if (const transcribe_status s = fuse_batch_norm(m->hparams, m->weights, catalog); s != TRANSCRIBE_OK) return s;
    // The front end comes last: on a first load, a failure above leaves mel empty and runnable()
    // false. mel_config reads the window and filterbank back from the storage filled above.
    m->mel.reset();
    m->mel.emplace(mel_config(m->hparams, m->weights));
    return TRANSCRIBE_OK;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return new_recogniser_session<MedAsrSession>(arch, model, params, out);
}

// The extern declaration in the header gives this const object external linkage and lets
// load_header and init_context name it before this point. Designated initialisers must keep the
// order in which ArchOps declares its members.
const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::medasr
