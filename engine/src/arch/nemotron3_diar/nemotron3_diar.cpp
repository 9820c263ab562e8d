/*
 * Loads a diariser model in two stages and publishes the family's function table. load_header
 * creates the model object from the metadata, and load_weights later fills that same object: it
 * binds tensor descriptions, chooses backends, places the data, then widens and packs matrices.
 * The order matters because the graphs reach weights through the pointers in Nemotron3DiarWeights,
 * which widening redirects to new tensors. The stores in the model own the memory behind those
 * pointers and must outlive their use.
 */
#include "arch/nemotron3_diar/nemotron3_diar.h"

#include "arch/nemotron3_diar/diarize_ops.h"
#include "arch/nemotron3_diar/stream_params.h"
#include "base/cpu.h"
#include "base/env.h"
#include "base/log.h"
#include "base/metadata.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace transcribe::nemotron3_diar {
namespace {

constexpr const char * kName = "nemotron3_diar";

// The matrices that may be widened, each once, in schema order.
std::vector<ggml_tensor **> widening_list(Nemotron3DiarModel & m, bool all_half) {
    // Returns the addresses of the weight fields, not the tensors, so that promote_to_f32 can
    // redirect them. The fields must already be bound, since their types are read here, and
    // w.blocks must not grow while the list is in use.
    Nemotron3DiarWeights & w = m.weights;
    std::vector<ggml_tensor **> refs;
    auto add = [&](ggml_tensor ** ref, bool wanted) {
        if (!wanted || (*ref)->type == GGML_TYPE_F32) return;
        // upsample_w can be asked for twice, by the CPU rule and by the half-precision list; a
        // second entry would convert it again.
        for (ggml_tensor ** seen : refs) {
            if (seen == ref) return;
        }
        refs.push_back(ref);
    };
    // Takes only F16 and BF16, so quantised matrices keep their type and stay available for
    // pack_linear_layers.
    auto half = [&](ggml_tensor ** ref) {
        const ggml_type t = (*ref)->type;
        add(ref, all_half && (t == GGML_TYPE_F16 || t == GGML_TYPE_BF16));
    };
    // The upsampling convolution runs through im2col, which the CPU wants in F32.
    add(&w.upsample_w, m.plan.primary_kind == BACKEND_CPU);
    half(&w.pre_encode_w);
    for (Nemotron3DiarBlock & b : w.blocks) {
        for (ggml_tensor ** ref : {&b.qkv_w, &b.out_w, &b.ff_in_w, &b.ff_out_w}) half(ref);
    }
    for (ggml_tensor ** ref : {&w.encoder_proj_w, &w.upsample_w, &w.fc1_w, &w.spk_head_w}) half(ref);
    return refs;
}

// Every Q8_0 matrix the step graph multiplies by; the packs take what they can.
void pack_linear_layers(const Nemotron3DiarWeights & w, Int8Packs & packs) {
    // The upsampling kernel is not listed: packing runs only on the CPU, where widening_list has
    // already had it turned into F32.
    std::vector<const ggml_tensor *> linear = {w.pre_encode_w, w.encoder_proj_w, w.fc1_w, w.spk_head_w};
    for (const Nemotron3DiarBlock & b : w.blocks) linear.insert(linear.end(), {b.qkv_w, b.out_w, b.ff_in_w, b.ff_out_w});
    for (const ggml_tensor * t : linear) packs.add(t);
}

// Mixes settings from the file with ones fixed here, such as f_max and the padding mode. The
// window values and the filterbank are still empty; build_frontend adds them before the front end
// is built.
MelConfig mel_config(const FrontendParams & fe) {
    MelConfig c;
    c.sample_rate = fe.sample_rate;
    c.num_mels = fe.num_mels;
    c.n_fft = fe.n_fft;
    c.win_length = fe.win_length;
    c.hop_length = fe.hop_length;
    c.pre_emphasis = fe.pre_emphasis;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.normalize = fe.normalize;
    c.global_log_mel_max = 1.5f;
    return c;
}

// Window and filterbank to host memory, then the front end built from them.
transcribe_status build_frontend(Loader & loader, Nemotron3DiarModel & m) {
    const FrontendParams & fe = m.hparams.frontend;
    MelConfig config = mel_config(fe);
    // A real transform of n_fft samples has n_fft / 2 + 1 bins: 512 gives 257, so a filterbank of
    // 128 mels must hold 32896 values.
    const uint64_t n_bins = static_cast<uint64_t>(fe.n_fft) / 2 + 1;
    if (load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), "frontend.window",
                                             static_cast<uint64_t>(fe.win_length), kName,
                                             config.window_values) != 0 ||
        load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), "frontend.mel_filterbank",
                                             n_bins * static_cast<uint64_t>(fe.num_mels), kName,
                                             config.mel_filterbank) != 0)
        return TRANSCRIBE_ERR_GGUF;
    m.mel.reset();
    m.mel.emplace(config);
    return TRANSCRIBE_OK;
}

transcribe_status place_weights(Loader & loader, Nemotron3DiarModel & m) {
    // One buffer is allocated for the tensors of the context. It has to exist before
    // stream_tensor_data, which fills those tensors from the file.
    SafeBufferPtr buffer(ggml_backend_alloc_ctx_tensors(m.weight_store.ctx.get(), m.plan.primary));
    if (!buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kName);
        return TRANSCRIBE_ERR_GGUF;
    }
    // Marks the buffer as weights, which the ggml scheduler uses to run operations on the backend
    // that holds them.
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    m.weight_store.buffer = std::move(buffer);
    return load_common::stream_tensor_data(loader.path.c_str(), loader.gguf(), m.weight_store.ctx.get(), kName,
                                           nullptr);
}

// The silence embedding is read on the host by the cache update, as floats.
void copy_sil_emb(Nemotron3DiarModel & m) {
    // Reading d_model floats is valid because build_weights has checked the length and
    // load_weights_into the type. The data must be in place already, so this follows
    // place_weights.
    m.sil_emb.resize(static_cast<size_t>(m.hparams.d_model));
    ggml_backend_tensor_get(m.weights.sil_emb, m.sil_emb.data(), 0, m.sil_emb.size() * sizeof(float));
}

transcribe_status load_weights_into(Loader & loader, const transcribe_model_load_params * params,
                                    Nemotron3DiarModel & m) {
    ggml_context * described = nullptr;
    // Opens the file again with no_alloc set, which yields a context of tensor names, types and
    // shapes without their data.
    gguf_context_ptr again(gguf_init_from_file(loader.path.c_str(), gguf_init_params{true, &described}));
    if (!again || described == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: cannot read the tensor descriptions of %s", kName, loader.path.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    again.reset();  // only the tensor descriptions stay
    m.weight_store.reset();
    // The store takes ownership here, so the early returns below do not leak the context.
    m.weight_store.ctx.reset(described);
    if (const transcribe_status s = build_weights(described, m.hparams, m.weights); s != TRANSCRIBE_OK) return s;
    // A sil_emb of another type would be read as floats later: refuse it now.
    if (m.weights.sil_emb->type != GGML_TYPE_F32) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor diar.sil_emb must be F32 (is %s)", kName,
                ggml_type_name(m.weights.sil_emb->type));
        return TRANSCRIBE_ERR_GGUF;
    }
    if (const transcribe_status s = build_frontend(loader, m); s != TRANSCRIBE_OK) return s;

    // Null params mean backend request 0 and no particular device.
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    if (const transcribe_status s = load_common::init_backends(request, device, kName, m.plan); s != TRANSCRIBE_OK)
        return s;
    m.primary_backend = m.plan.primary;
    m.backend_name = ggml_backend_name(m.plan.primary);
    // Flash attention starts enabled on CPU and Metal, and the environment may override that.
    // Tiled attention is derived afterwards, so turning flash attention off also turns off the
    // tiled path, which attention tries first.
    m.use_flash_attn = m.plan.primary_kind == BACKEND_CPU || m.plan.primary_kind == BACKEND_METAL;
    bool unused = m.use_flash_attn;
    flash::apply_env_overrides(m.use_flash_attn, unused);
    m.tiled_attention = m.use_flash_attn && m.plan.primary_kind == BACKEND_CPU && avx2_supported();

    if (const transcribe_status s = place_weights(loader, m); s != TRANSCRIBE_OK) return s;
    copy_sil_emb(m);

    // On the CPU half-precision matrices are widened unless the NATIVE_BF16 switch is on; on other
    // backends they are widened only when F32_WEIGHTS is on. With both switches on, F32_WEIGHTS
    // wins.
    bool all_half = switch_on("TRANSCRIBE_NEMOTRON3_DIAR_F32_WEIGHTS");
    if (m.plan.primary_kind == BACKEND_CPU && !all_half)
        all_half = !switch_on("TRANSCRIBE_NEMOTRON3_DIAR_NATIVE_BF16");
    if (const transcribe_status s = promote_to_f32(widening_list(m, all_half), m.plan.primary, m.widened);
        s != TRANSCRIBE_OK)
        return s;
    // After the widening: the packs are found by the tensors the graphs use.
    if (m.plan.primary_kind == BACKEND_CPU) pack_linear_layers(m.weights, m.int8);
    return TRANSCRIBE_OK;
}

}  // namespace

// Off when env::str gives null or the text is exactly 0. Other text counts as on, so a value of
// false or off still enables the switch.
bool switch_on(const char * variable) {
    const char * value = env::str(variable);
    return value != nullptr && std::strcmp(value, "0") != 0;
}

void TensorStore::reset() {
    // The buffer goes before the context whose tensors point into it. Pointers to those tensors
    // dangle afterwards, so weight fields must be bound again before use.
    buffer.reset();
    ctx.reset();
}

// A negative size means that dimension is not compared: a bias bound with D alone has only its
// first dimension checked. Null stands for both a missing tensor and a wrong shape, and the log
// tells which.
ggml_tensor * get_checked(ggml_context * ctx, const char * name, int64_t ne0, int64_t ne1, int64_t ne2) {
    ggml_tensor * t = ggml_get_tensor(ctx, name);
    if (t == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing tensor %s", kName, name);
        return nullptr;
    }
    const int64_t want[3] = {ne0, ne1, ne2};
    for (int i = 0; i < 3; ++i) {
        if (want[i] >= 0 && t->ne[i] != want[i]) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "%s: tensor %s shape mismatch: have [%lld,%lld,%lld] want [%lld,%lld,%lld]", kName, name,
                    static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                    static_cast<long long>(t->ne[2]), static_cast<long long>(ne0), static_cast<long long>(ne1),
                    static_cast<long long>(ne2));
            return nullptr;
        }
    }
    return t;
}

// Binds each weight field to its described tensor and checks the shape the graph will assume. Only
// descriptions are needed, so a bad file is refused before backends are set up or data is read.
transcribe_status build_weights(ggml_context * ctx, const Nemotron3DiarHParams & hp, Nemotron3DiarWeights & w) {
    const int64_t D = hp.d_model, H = hp.head_d_model, S = hp.max_speakers, U = hp.upsample_factor;
    bool ok = true;
    // Stops at the first fault; later references stay null.
    auto bind = [&](ggml_tensor *& ref, const char * name, int64_t ne0, int64_t ne1 = -1, int64_t ne2 = -1) {
        if (!ok) return;
        ref = get_checked(ctx, name, ne0, ne1, ne2);
        ok = ref != nullptr;
    };
    bind(w.window, "frontend.window", hp.frontend.win_length);
    bind(w.mel_filterbank, "frontend.mel_filterbank", hp.frontend.n_fft / 2 + 1, hp.frontend.num_mels);
    // The row width matches the step.mel.in input: 128 features and a subsampling factor of 8 need
    // 1024 columns.
    bind(w.pre_encode_w, "enc.pre_encode.proj.weight", int64_t{hp.feat_in} * hp.subsampling_factor, D);
    bind(w.embed_norm_w, "enc.embed.norm.weight", D);
    bind(w.embed_norm_b, "enc.embed.norm.bias", D);
    // Grown as blocks bind, so that a layer count no file backs allocates nothing.
    w.blocks.clear();
    for (int32_t n = 0; n < hp.n_layers && ok; ++n) {
        // Growing the vector may move earlier blocks, so the addresses taken from b below are used
        // only within this pass.
        Nemotron3DiarBlock & b = w.blocks.emplace_back();
        const struct {
            ggml_tensor ** ref;
            const char * suffix;
            int64_t ne0, ne1;
        } rows[] = {
            {&b.norm_1_w, "norm_1.weight", D, -1},   {&b.norm_1_b, "norm_1.bias", D, -1},
            {&b.qkv_w, "attn.qkv.weight", D, 3 * D}, {&b.out_w, "attn.out.weight", D, D},
            {&b.out_b, "attn.out.bias", D, -1},      {&b.norm_2_w, "norm_2.weight", D, -1},
            {&b.norm_2_b, "norm_2.bias", D, -1},     {&b.ff_in_w, "ff.in.weight", D, hp.d_ff},
            {&b.ff_in_b, "ff.in.bias", hp.d_ff, -1}, {&b.ff_out_w, "ff.out.weight", hp.d_ff, D},
            {&b.ff_out_b, "ff.out.bias", D, -1},
        };
        for (const auto & row : rows) {
            char name[96];
            std::snprintf(name, sizeof name, "enc.blocks.%d.%s", n, row.suffix);
            bind(*row.ref, name, row.ne0, row.ne1);
        }
    }
    bind(w.final_norm_w, "enc.final_norm.weight", D);
    bind(w.final_norm_b, "enc.final_norm.bias", D);
    bind(w.encoder_proj_w, "diar.encoder_proj.weight", D, H);
    bind(w.encoder_proj_b, "diar.encoder_proj.bias", H);
    // Kernel width 3, H input channels and U * H outputs: upsample flattens the first two and
    // later splits the outputs into U frames of H.
    bind(w.upsample_w, "diar.upsample.conv.weight", 3, H, U * H);
    bind(w.upsample_b, "diar.upsample.conv.bias", U * H);
    bind(w.fc1_w, "diar.fc1.weight", H, H);
    bind(w.fc1_b, "diar.fc1.bias", H);
    bind(w.spk_head_w, "diar.single_spk_head.weight", H, S);
    bind(w.spk_head_b, "diar.single_spk_head.bias", S);
    bind(w.sil_emb, "diar.sil_emb", D);
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Makes F32 copies in a store of their own and redirects the references to them. The old tensors
// are not freed, and out must live as long as the references are used. An empty list leaves out
// untouched.
transcribe_status promote_to_f32(const std::vector<ggml_tensor **> & refs, ggml_backend_t backend, TensorStore & out) {
    if (refs.empty()) return TRANSCRIBE_OK;
    // Space for tensor descriptions plus a little slack; with no_alloc the data goes into the
    // backend buffer made below.
    ggml_init_params init{refs.size() * ggml_tensor_overhead() + 1024, nullptr, true};
    out.reset();
    out.ctx.reset(ggml_init(init));
    if (!out.ctx) return TRANSCRIBE_ERR_BACKEND;
    std::vector<ggml_tensor *> copies;
    // The copies are described first because one allocation then covers the whole context.
    for (ggml_tensor ** ref : refs) {
        const ggml_tensor * old = *ref;
        ggml_tensor * copy = ggml_new_tensor(out.ctx.get(), GGML_TYPE_F32, GGML_MAX_DIMS, old->ne);
        ggml_set_name(copy, old->name);
        copies.push_back(copy);
    }
    out.buffer.reset(ggml_backend_alloc_ctx_tensors(out.ctx.get(), backend));
    if (!out.buffer) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_buffer_set_usage(out.buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> raw;
    std::vector<float> values;
    for (size_t i = 0; i < refs.size(); ++i) {
        ggml_tensor * old = *refs[i];
        const int64_t n = ggml_nelements(old);
        values.resize(static_cast<size_t>(n));
        // Already F32, so the values move over without conversion.
        if (old->type == GGML_TYPE_F32) {
            ggml_backend_tensor_get(old, values.data(), 0, values.size() * sizeof(float));
        } else {
            const ggml_type_traits * traits = ggml_get_type_traits(old->type);
            if (traits == nullptr || traits->to_float == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: cannot upcast %s (%s)", kName, old->name,
                        ggml_type_name(old->type));
                return TRANSCRIBE_ERR_GGUF;
            }
            raw.resize(ggml_nbytes(old));
            // Weights may sit in device memory, so they pass through host vectors: raw bytes out,
            // conversion on the host, floats back. Both vectors are reused from one tensor to the
            // next.
            ggml_backend_tensor_get(old, raw.data(), 0, raw.size());
            traits->to_float(raw.data(), values.data(), n);
        }
        // The reference moves only after its copy is filled. If a later tensor fails, earlier
        // references already point into out, so out must not be dropped on its own.
        ggml_backend_tensor_set(copies[i], values.data(), 0, values.size() * sizeof(float));
        *refs[i] = copies[i];
    }
    return TRANSCRIBE_OK;
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // Held by a unique_ptr until the settings pass, so a failure frees the model and the caller
    // sees null in out; on success release() hands ownership to the caller.
    auto model = std::make_unique<Nemotron3DiarModel>();
    model->ops = &arch;
    model->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    if (const transcribe_status s = read_hparams(loader.gguf(), model->hparams); s != TRANSCRIBE_OK) return s;
    model->roles = TRANSCRIBE_ROLE_DIARIZE;
    model->features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params,
                               transcribe_model * model) {
    // The cast gives null both for a null model and for one of another type, so one test covers
    // both.
    auto * m = dynamic_cast<Nemotron3DiarModel *>(model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return load_weights_into(loader, params, *m);
}

// Extensions are accepted only in the diarize slot and only with this family's own kind.
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) {
    return model != nullptr && slot == TRANSCRIBE_EXT_SLOT_DIARIZE && kind == k_ext_kind;
}

// load_header stores the address of this table in the model, so later calls on the model can reach
// these functions through it.
const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .accepts_ext_kind = accepts_ext_kind,
    .diarize = &k_diarize_ops,
};

}  // namespace transcribe::nemotron3_diar
