/*
 * Loads a model in two steps and publishes the family's entry points in the `arch` table.
 * load_header creates the model, reads its hyperparameters and sets a first estimate of the
 * shortest usable clip. load_weights then builds the mel front end from the stored tables, refines
 * that estimate by probing the front end, binds and places the tensors, and finally folds each
 * layer's BatchNorm into a scale and a shift. The folding comes last because it reads tensor data
 * that must already be in place.
 */
#include "arch/granite5_ctc/granite5_ctc.h"

#include "arch/granite5_ctc/run.h"
#include "base/log.h"
#include "base/tensor_binder.h"
#include "blocks/folded_batch_norm.h"
#include "blocks/recogniser.h"

#include <algorithm>
#include <climits>

namespace transcribe::granite5_ctc {
namespace {

constexpr const char * kName = "granite5_ctc";

// Binds one layer's tensors by name and exact size. Sizes are in ggml order, innermost first, so a
// matrix is {inputs, outputs}. The attention width hd is heads times head_dim and need not equal
// the hidden width d.
void bind_block(weights::Binder & bind, const Granite5CtcHParams & hp, int i, Granite5CtcEncBlock & b) {
    const int64_t d = hp.hidden, f = hp.intermediate, hd = int64_t{hp.n_heads} * hp.head_dim, c = hp.conv_channels();
    const auto vec = [&](ggml_tensor *& slot, int64_t n, const char * part) {
        bind(slot, weights::f32_only, {n}, "enc.blocks.%d.%s", i, part);
    };
    const auto mat = [&](ggml_tensor *& slot, int64_t in, int64_t out, const char * part) {
        bind(slot, weights::matrix_types, {in, out}, "enc.blocks.%d.%s", i, part);
    };
    vec(b.norm_ff1_w, d, "norm_ff1.weight");
    vec(b.norm_ff1_b, d, "norm_ff1.bias");
    mat(b.ff1_linear1_w, d, f, "ff1.linear1.weight");
    vec(b.ff1_linear1_b, f, "ff1.linear1.bias");
    mat(b.ff1_linear2_w, f, d, "ff1.linear2.weight");
    vec(b.ff1_linear2_b, d, "ff1.linear2.bias");
    vec(b.norm_attn_w, d, "norm_attn.weight");
    vec(b.norm_attn_b, d, "norm_attn.bias");
    mat(b.attn_q_w, d, hd, "attn.q.weight");
    // Keys and values share one matrix, hence twice the attention width.
    mat(b.attn_kv_w, d, 2 * hd, "attn.kv.weight");
    mat(b.attn_out_w, hd, d, "attn.out.weight");
    vec(b.attn_out_b, d, "attn.out.bias");
    // One row for each distance from -max_pos_emb to max_pos_emb; precompute_pos_rows adds
    // max_pos_emb to a distance to find its row.
    mat(b.attn_rel_pos, hp.head_dim, 2 * int64_t{hp.max_pos_emb} + 1, "attn.rel_pos_emb.weight");
    vec(b.norm_conv_w, d, "norm_conv.weight");
    vec(b.norm_conv_b, d, "norm_conv.bias");
    // Twice the channels, because conv_residual splits the result into a value half and a gate
    // half.
    mat(b.conv_pw1_w, d, 2 * c, "conv.pointwise1.weight");
    vec(b.conv_pw1_b, 2 * c, "conv.pointwise1.bias");
    bind(b.conv_dw_w, weights::f32_or_f16, {hp.conv_kernel_size, 1, c}, "enc.blocks.%d.conv.depthwise.weight", i);
    // These four are inputs to fuse_batch_norm only; the encoder graph reads bn_scale and bn_shift
    // instead.
    vec(b.bn_w, c, "conv.bn.weight");
    vec(b.bn_b, c, "conv.bn.bias");
    vec(b.bn_mean, c, "conv.bn.running_mean");
    vec(b.bn_var, c, "conv.bn.running_var");
    mat(b.conv_pw2_w, c, d, "conv.pointwise2.weight");
    vec(b.conv_pw2_b, d, "conv.pointwise2.bias");
    vec(b.norm_ff2_w, d, "norm_ff2.weight");
    vec(b.norm_ff2_b, d, "norm_ff2.bias");
    mat(b.ff2_linear1_w, d, f, "ff2.linear1.weight");
    vec(b.ff2_linear1_b, f, "ff2.linear1.bias");
    mat(b.ff2_linear2_w, f, d, "ff2.linear2.weight");
    vec(b.ff2_linear2_b, d, "ff2.linear2.bias");
    vec(b.norm_out_w, d, "norm_out.weight");
    vec(b.norm_out_b, d, "norm_out.bias");
}

// Leaves mel_filterbank and window_values unset; read_frontend_tables fills them before the front
// end is built. The upper band edge is half the sample rate, so 16000 Hz gives 8000.
MelConfig mel_config(const Granite5CtcHParams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    return c;
}

// The stored filterbank and window into the configuration: 0, or 4 logged.
transcribe_status read_frontend_tables(Loader & loader, const Granite5CtcHParams & hp, MelConfig & config) {
    // `out` refers to the vectors inside `config`, so reading a table fills the configuration
    // directly. With 80 mels and an n_fft of 512 the filterbank must hold 80 * 257 = 20560 values;
    // the counts are computed in 64 bits.
    const struct {
        const char * name;
        uint64_t count;
        std::vector<float> & out;
    } tables[] = {
        {"frontend.mel_filterbank", uint64_t(hp.num_mels) * (uint64_t(hp.n_fft) / 2 + 1), config.mel_filterbank},
        {"frontend.window", uint64_t(hp.win_length), config.window_values},
    };
    for (const auto & t : tables) {
        const int found = load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), t.name, t.count,
                                                               kName, t.out);
        if (found == 1) return log_error(TRANSCRIBE_ERR_GGUF, "%s: tensor %s is missing", kName, t.name);
        if (found != 0) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

// Enough hops for every halving to find two rows: each halving doubles the
// rows needed, and two hops make a row.
int64_t fewest_samples_by_hops(const Granite5CtcHParams & hp) {
    // Two halvings need 4 rows, as 3 would shrink to 1 and leave the second halving nothing to
    // pair. Seven hops suffice for 4 rows because the last row may be half filled: 2 * 4 - 1 = 7,
    // or 1120 samples at a hop of 160. Doubling stops once rows passes INT_MAX, which keeps the
    // 64-bit product from overflowing.
    int64_t rows = 1;
    for (int32_t i = 0; i < hp.n_layers && rows <= INT_MAX; ++i)
        if (hp.subsamples_after(i)) rows *= 2;
    return std::min<int64_t>(int64_t{hp.hop_length} * (2 * rows - 1), INT_MAX);
}

// Longer clips are not searched: each probe computes the front end on that
// many zeros, and a file's hops or window may ask for up to INT_MAX samples
// (gigabytes and minutes at every load), where a real file asks for a fraction
// of a second. Past it the hops alone decide; a clip the front end then still
// refuses fails its run with the front end's status.
constexpr int64_t k_most_searched_samples = 30 * 16000;

// The shortest clip the front end also takes: its padding may ask for a few
// more samples than the hops do (searched, as taking more never hurts).
int32_t fewest_samples(const Granite5CtcModel & m) {
    // Needs m.mel to be built already, since each probe runs the real front end through
    // compute_encoder_input.
    const Granite5CtcHParams & hp = m.hparams;
    int64_t low = std::max<int64_t>(fewest_samples_by_hops(hp), 1);
    // The upper end allows for a transform, a window and two hops beyond the hop-based minimum,
    // capped so the result fits the 32-bit field.
    int64_t high = std::min<int64_t>(low + int64_t{hp.n_fft} + hp.win_length + 2 * int64_t{hp.hop_length}, INT_MAX);
    if (low < INT_MAX && high > k_most_searched_samples) return static_cast<int32_t>(low);
    std::vector<float> zeros, rows;
    const auto accepted = [&](int64_t n) {
        zeros.assign(static_cast<size_t>(n), 0.0f);
        int count = 0;
        return compute_encoder_input(*m.mel, hp, zeros.data(), n, 1, rows, count) == TRANSCRIBE_OK;
    };
    // If even the upper end is refused, the search has no accepted length to close in on, and
    // INT_MAX is returned.
    if (low >= INT_MAX || !accepted(high)) return INT_MAX;  // no clip runs
    // `high` is always a length that was accepted, and lengths below `low` are taken as refused.
    // From 10 to 13 with 12 needed: 11 is refused, so low becomes 12; 12 is accepted, so high
    // becomes 12 and the loop ends.
    while (low < high) {
        const int64_t mid = low + (high - low) / 2;
        if (accepted(mid)) high = mid;
        else low = mid + 1;
    }
    return static_cast<int32_t>(low);
}

}  // namespace

transcribe_status build_granite5_ctc_weights(ggml_context * ctx, const Granite5CtcHParams & hp, Granite5CtcWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Starts from an empty set, so a repeated call cannot append blocks to an earlier one's.
    w = Granite5CtcWeights{};
    weights::Binder bind(ctx, kName);
    const int64_t d = hp.hidden, v = hp.output_dim;
    bind(w.input_w, weights::matrix_types, {hp.input_dim, d}, "enc.input_linear.weight");
    bind(w.input_b, weights::f32_only, {d}, "enc.input_linear.bias");
    bind(w.ctc_w, weights::matrix_types, {d, v}, "enc.ctc_proj.weight");
    bind(w.ctc_b, weights::f32_only, {v}, "enc.ctc_proj.bias");
    // The reverse of the CTC projection, from vocabulary size back to hidden width; it carries the
    // self-conditioning signal.
    bind(w.bypass_w, weights::matrix_types, {v, d}, "enc.ctc_bypass.weight");
    bind(w.bypass_b, weights::f32_only, {d}, "enc.ctc_bypass.bias");
    // Grown as blocks bind, so a layer count no file backs allocates nothing.
    for (int i = 0; i < hp.n_layers && bind.ok(); ++i) bind_block(bind, hp, i, w.blocks.emplace_back());
    // The front end gets its values through read_frontend_tables; binding the two tables here
    // checks their type and shape along with the other tensors.
    bind(w.mel_filterbank, weights::f32_only, {hp.n_fft / 2 + 1, hp.num_mels}, "frontend.mel_filterbank");
    bind(w.window, weights::f32_only, {hp.win_length}, "frontend.window");
    return bind.status();
}

transcribe_status fuse_batch_norm(Granite5CtcModel & m) {
    const size_t layers = m.weights.blocks.size();
    if (layers == 0) return TRANSCRIBE_OK;
    // Room for two tensor headers per layer. The last argument turns off data allocation in the
    // context, so the values live in fusion_buffer.
    m.fusion.reset(ggml_init(ggml_init_params{2 * layers * ggml_tensor_overhead() + 256, nullptr, true}));
    if (!m.fusion)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: BatchNorm-fusion context allocation failed — out of memory.",
                         kName);
    const int64_t c = m.hparams.conv_channels();
    // All tensors must exist before the allocation below, which sizes one buffer for whatever the
    // context holds. That is why the values are written in a second loop.
    for (Granite5CtcEncBlock & b : m.weights.blocks) {
        b.bn_scale = ggml_new_tensor_1d(m.fusion.get(), GGML_TYPE_F32, c);
        b.bn_shift = ggml_new_tensor_1d(m.fusion.get(), GGML_TYPE_F32, c);
    }
    m.fusion_buffer.reset(ggml_backend_alloc_ctx_tensors(m.fusion.get(), m.plan.backends.back()));
    if (!m.fusion_buffer)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: BatchNorm-fusion buffer allocation failed — out of memory.",
                         kName);
    std::vector<float> scale, shift;
    for (Granite5CtcEncBlock & b : m.weights.blocks) {
        fold_batch_norm(b.bn_w, b.bn_b, b.bn_mean, b.bn_var, scale, shift);
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The model is owned locally until release(), so any error return frees it and leaves *out
    // null.
    auto model = new_recogniser_model<Granite5CtcModel>(arch, loader, "granite-speech-5.0-470m-turboctc", apply_family_invariants);
    if (const transcribe_status s = read_recogniser_header(loader.gguf(), *model, model->tokenizer_, [&] {
            return read_granite5_ctc_hparams(loader.gguf(), model->hparams);
        });
        s != TRANSCRIBE_OK)
        return s;
    // A provisional minimum from the hop count alone, as no front end exists yet; load_weights
    // replaces it.
    model->caps.min_samples = static_cast<int32_t>(std::max<int64_t>(fewest_samples_by_hops(model->hparams), 1));
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    // The cast yields null both for a null model and for one of another family, so one test covers
    // both.
    auto * m = dynamic_cast<Granite5CtcModel *>(base);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    MelConfig config = mel_config(m->hparams);
    if (const transcribe_status s = read_frontend_tables(loader, m->hparams, config); s != TRANSCRIBE_OK) return s;
    m->mel.reset();
    m->mel.emplace(config);
    // Needs only the hyperparameters and the front end, so it can run before the encoder weights
    // are placed.
    m->caps.min_samples = fewest_samples(*m);
    if (const transcribe_status s = place_recogniser_weights(
            loader, params, kName, *m, {m->tensors, m->plan, m->storage},
            [&](ggml_context * ctx) { return build_granite5_ctc_weights(ctx, m->hparams, m->weights); });
        s != TRANSCRIBE_OK)
        return s;
    return fuse_batch_norm(*m);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return new_recogniser_session<Granite5CtcSession>(arch, model, params, out);
}

// The registered name differs from kName, which this code uses for messages; changing one does not
// change the other.
const ArchOps arch = {
    .name = "granite_speech5_ctc",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::granite5_ctc
