/*
 * Loads a SAVA model in two stages and publishes the entry points through the arch table.
 * load_header builds a Model from the metadata alone and passes ownership to the caller;
 * load_weights then needs the hparams stored there to size the host tables and to check each
 * tensor's shape. bind_weights only points the Weights fields at tensor descriptions held by
 * weight_ctx, and the data follows once back ends are chosen. The Model owns that context, the
 * plan and the storage, so the bound pointers stay valid as long as it does.
 */
#include "arch/sava/sava.h"

#include "base/log.h"

#include <ggml-backend.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>

namespace transcribe::sava {
namespace {

constexpr const char * kName = "sava";

// The types a weight matrix may be stored in, float or quantised. Norms, biases and the
// convolution kernel go through Binder::f32 and accept F32 alone.
const std::vector<ggml_type> & matrix_types() {
    static const std::vector<ggml_type> types = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                 GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                 GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return types;
}

// Binds in order and stops at the first tensor that is missing or misshapen.
class Binder {
public:
    explicit Binder(ggml_context * ctx) : ctx_(ctx) {}
    void f32(ggml_tensor *& ref, const std::string & name, std::vector<int64_t> ne) { bind(ref, name, ne, false); }
    void matrix(ggml_tensor *& ref, const std::string & name, std::vector<int64_t> ne) { bind(ref, name, ne, true); }
    bool ok() const { return ok_; }

private:
    void bind(ggml_tensor *& ref, const std::string & name, const std::vector<int64_t> & ne, bool any_matrix) {
        static const std::vector<ggml_type> f32_only = {GGML_TYPE_F32};
        // After the first failure later calls leave their ref as it was, so callers can list
        // tensors without testing each one and ask ok() once at the end.
        if (!ok_) return;
        ref = weights::find_tensor(ctx_, name.c_str(), any_matrix ? matrix_types() : f32_only, ne, kName);
        ok_ = ref != nullptr;
    }
    ggml_context * ctx_;
    bool ok_ = true;
};

// One matrix produces queries, keys and values together. For 8 heads, 2 key-value heads and
// head_dim 64 its output is (8 + 2 * 2) * 64 = 768 wide, while out takes back 8 * 64 = 512. The
// query and key norms have head_dim entries, so the heads share them.
void bind_attn(Binder & b, const std::string & p, int64_t width, const AttnHParams & a, AttnWeights & w) {
    const int64_t d = a.head_dim;
    b.f32(w.norm, p + ".norm_attn.weight", {width});
    b.matrix(w.qkv, p + ".attn.qkv.weight", {width, (int64_t{a.num_heads} + 2 * a.num_kv_heads) * d});
    b.f32(w.q_norm, p + ".attn.q_norm.weight", {d});
    b.f32(w.k_norm, p + ".attn.k_norm.weight", {d});
    b.matrix(w.out, p + ".attn.out.weight", {int64_t{a.num_heads} * d, width});
}

// gate and up have the same shape, both widening to inner; down returns to the block's width.
void bind_mlp(Binder & b, const std::string & p, int64_t width, int64_t inner, MlpWeights & w) {
    b.f32(w.norm, p + ".norm_mlp.weight", {width});
    b.matrix(w.gate, p + ".mlp.gate.weight", {width, inner});
    b.matrix(w.up, p + ".mlp.up.weight", {width, inner});
    b.matrix(w.down, p + ".mlp.down.weight", {inner, width});
}

// The angle divides by n, not n - 1, which makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5.
// Needs hparams.n_fft to be set already.
void host_tables(Model & m) {
    const int n = m.hparams.n_fft;
    m.window.resize(static_cast<size_t>(n));
    m.cos_table.resize(static_cast<size_t>(n));
    m.neg_sin_table.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double angle = 2.0 * std::numbers::pi * i / n;
        m.window[static_cast<size_t>(i)] = 0.5 - 0.5 * std::cos(angle);
        m.cos_table[static_cast<size_t>(i)] = std::cos(angle);
        m.neg_sin_table[static_cast<size_t>(i)] = -std::sin(angle);
    }
}

// Both tables are checked by element count: head_dim 64 asks for 32 frequencies, and 80 mels with
// n_fft 512 for 80 * 257 = 20560 filter weights. The filter bank is read as float and widened to
// double for the host front end.
transcribe_status read_tables(Loader & loader, Model & m) {
    const HParams & hp = m.hparams;
    const size_t half = static_cast<size_t>(hp.attn.head_dim) / 2;
    if (load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), "rope.freqs", half, kName,
                                             m.rope_freqs) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: rope.freqs missing or not [%zu] F32", kName, half);
        return TRANSCRIBE_ERR_GGUF;
    }
    std::vector<float> bank;
    if (load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), "frontend.mel_filterbank",
                                             uint64_t{static_cast<uint32_t>(hp.num_mels)} * hp.n_bins, kName,
                                             bank) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: frontend.mel_filterbank missing or not [%d, %d] F32", kName, hp.num_mels,
                hp.n_bins);
        return TRANSCRIBE_ERR_GGUF;
    }
    m.mel_filterbank.assign(bank.begin(), bank.end());
    host_tables(m);
    return TRANSCRIBE_OK;
}

}  // namespace

// Shapes are in ggml order, so a matrix lists its input width first and its output width second.
// Every size comes from hp, which has to have passed read_hparams.
transcribe_status bind_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    Binder b(ctx);
    const int64_t W = hp.hidden_size, I = hp.mamba_inner, heads = hp.mamba_heads;
    const int64_t GN = int64_t{hp.mamba_groups} * hp.mamba_state_size;
    b.matrix(w.mixer_proj, "mixer.proj.weight", {2 * int64_t{hp.feature_width}, W});
    b.f32(w.mixer_norm, "mixer.norm_out.weight", {W});
    // Starting from fresh Blocks drops the pointers of any earlier binding; the loop ends early
    // once a tensor fails.
    w.layers.assign(hp.layer_is_mamba.size(), Block{});
    for (size_t i = 0; i < w.layers.size() && b.ok(); ++i) {
        Block & l = w.layers[i];
        l.mamba = hp.layer_is_mamba[i];
        const std::string p = "trunk." + std::to_string(i);
        if (l.mamba) {
            b.f32(l.norm_mix, p + ".norm_mix.weight", {W});
            // The projection's output covers conv_width = I + 2 * GN channels, another I, and one
            // value per head. With I = 512, GN = 64 and 8 heads that is 640 + 512 + 8 = 1160.
            b.matrix(l.ssm_in, p + ".ssm.in.weight", {W, 2 * I + 2 * GN + heads});
            b.f32(l.conv_w, p + ".ssm.conv1d.weight", {hp.mamba_conv_kernel, hp.conv_width});
            b.f32(l.conv_b, p + ".ssm.conv1d.bias", {hp.conv_width});
            b.f32(l.dt_bias, p + ".ssm.dt.bias", {heads});
            b.f32(l.a, p + ".ssm.a", {1, heads});
            b.f32(l.d, p + ".ssm.d", {heads});
            b.f32(l.norm_gated, p + ".ssm.norm_gated.weight", {I});
            b.matrix(l.ssm_out, p + ".ssm.out.weight", {I, W});
        } else {
            bind_attn(b, p, W, hp.attn, l.attn);
        }
        bind_mlp(b, p, W, hp.ffn_size, l.mlp);
    }
    const int64_t V = hp.vad_hidden, T = hp.turn_hidden, E = hp.vad_embed_size;
    b.f32(w.trunk_norm, "trunk.norm_out.weight", {W});
    b.f32(w.vad_norm_in, "head.vad.norm_in.weight", {W});
    b.matrix(w.vad_down, "head.vad.down.weight", {W, V});
    bind_attn(b, "head.vad.blk", V, hp.vad_attn, w.vad_attn);
    bind_mlp(b, "head.vad.blk", V, hp.vad_ffn, w.vad_mlp);
    b.f32(w.vad_norm_out, "head.vad.norm_out.weight", {V});
    b.matrix(w.vad_readout_w, "head.vad.readout.weight", {V, 1});
    b.f32(w.vad_readout_b, "head.vad.readout.bias", {1});
    // A second single-output readout over the same branch width V, with its own weight and bias.
    b.matrix(w.vad_readout_la_w, "head.vad.readout_la.weight", {V, 1});
    b.f32(w.vad_readout_la_b, "head.vad.readout_la.bias", {1});
    b.f32(w.turn_norm_in, "head.turn.norm_in.weight", {W});
    b.f32(w.speech_embed_w, "head.turn.speech_embed.weight", {E});
    b.f32(w.speech_embed_b, "head.turn.speech_embed.bias", {E});
    // The input is W + E wide: the trunk's features together with the speech embedding.
    b.matrix(w.turn_down, "head.turn.down.weight", {W + E, T});
    bind_attn(b, "head.turn.blk", T, hp.turn_attn, w.turn_attn);
    bind_mlp(b, "head.turn.blk", T, hp.turn_ffn, w.turn_mlp);
    b.f32(w.turn_norm_out, "head.turn.norm_out.weight", {T});
    b.matrix(w.turn_readout_w, "head.turn.readout.weight", {T, hp.n_horizons});
    b.f32(w.turn_readout_b, "head.turn.readout.bias", {hp.n_horizons});
    return b.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// *out is cleared first and set only at the end, so a failure leaves null there and the unique_ptr
// frees the half-built model.
transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = std::make_unique<Model>();
    model->ops = &arch;
    model->variant = loader.variant.empty() ? kName : loader.variant;
    if (const transcribe_status s = read_hparams(loader.gguf(), model->hparams); s != TRANSCRIBE_OK) return s;
    const HParams & hp = model->hparams;
    model->turn_info = TurnInfo{0, hp.frame_samples, true, hp.lookahead_frames, hp.threshold};
    model->roles = TRANSCRIBE_ROLE_VAD | TRANSCRIBE_ROLE_TURN;
    model->features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
    *out = model.release();
    return TRANSCRIBE_OK;
}

// Tables and shapes are checked before init_backends, so a malformed file fails before any back
// end is set up. The cast turns away null and another family's model. params may be null, which
// counts as no device and no back end asked for.
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params,
                               transcribe_model * model) {
    auto * m = dynamic_cast<Model *>(model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (const transcribe_status s = read_tables(loader, *m); s != TRANSCRIBE_OK) return s;
    const gguf_context_ptr gguf = load_common::reopen_tensor_descriptions(loader.path.c_str(), kName, m->weight_ctx);
    if (!gguf) return TRANSCRIBE_ERR_GGUF;
    ggml_context * described = m->weight_ctx.get();
    if (const transcribe_status s = bind_weights(described, m->hparams, m->weights); s != TRANSCRIBE_OK) return s;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    int32_t request = params != nullptr ? params->backend : 0;
    // Small per-frame graphs: the CPU unless a back end is asked for.
    if (request == 0 && device == nullptr) request = 1;
    if (const transcribe_status s = load_common::init_backends(request, device, kName, m->plan); s != TRANSCRIBE_OK)
        return s;
    m->primary_backend = m->plan.primary;
    m->backend_name = ggml_backend_name(m->plan.primary);
    return load_common::load_weights(loader.path.c_str(), gguf.get(), described, m->plan, params, kName, m->storage);
}

// The header's extern declaration gives this const table external linkage; without it the name
// would be local to this file.
const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .vad = &k_vad_ops,
    .turn = &k_turn_ops,
};

}  // namespace transcribe::sava
