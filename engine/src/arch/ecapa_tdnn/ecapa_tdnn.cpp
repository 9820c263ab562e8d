/*
 * Loads an ECAPA-TDNN model in two phases and publishes them in the family's operations table.
 * load_header creates the Model and fills its hyperparameters and labels from metadata alone.
 * load_weights then needs that same object: it sets up the mel front end, reopens the file for
 * tensor descriptions, binds and retypes them, picks backends, allocates, streams the data and
 * derives the rearranged first layer. Each step uses the results of earlier ones, and the first
 * failing step ends the load with its status.
 */
#include "arch/ecapa_tdnn/ecapa_tdnn.h"

#include "arch/ecapa_tdnn/langid.h"
#include "base/log.h"
#include "base/metadata.h"

#include <ggml-backend.h>

#include <memory>
#include <string>
#include <vector>

namespace transcribe::ecapa_tdnn {
namespace {

constexpr const char * kName = "ecapa_tdnn";

// Frees the reopened file's metadata on every exit of the weights phase.
using GgufGuard = gguf_context_ptr;

transcribe_status read_labels(const gguf_context * gguf, Model & m) {
    std::vector<std::string> codes, names, aliases;
    // Codes and names are both required, and a missing key is refused just like a wrong type.
    if (read_string_array_kv(gguf, "stt.langid.labels.codes", codes) != KV_READ ||
        read_string_array_kv(gguf, "stt.langid.labels.names", names) != KV_READ)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: stt.langid.labels.codes / names missing or not string arrays",
                         kName);
    // Aliases are optional: a missing key leaves the list empty, and only a wrong type is an
    // error.
    if (read_string_array_kv(gguf, "stt.langid.labels.aliases", aliases) == KV_WRONG_TYPE)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: stt.langid.labels.aliases is not a string array", kName);
    if (const transcribe_status s = build_langid_labels(std::move(codes), std::move(names), aliases, kName, m.labels);
        s != TRANSCRIBE_OK)
        return s;
    // The label count comes from the finished list, which is why the labels are read before
    // build_weights receives the hyperparameters.
    m.hparams.n_labels = static_cast<int32_t>(m.labels.codes.size());
    return TRANSCRIBE_OK;
}

transcribe_status build_frontend(const Loader & loader, Model & m) {
    const HParams & hp = m.hparams;
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.window = hp.window;
    c.pad_mode = hp.pad_mode;
    c.normalize = hp.normalize;
    c.log_clamp_min = hp.log_clamp_min;
    c.top_db = hp.top_db;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    // One weight per mel band and frequency bin: 80 bands with an n_fft of 400 make 80 * 201 =
    // 16080 values.
    const uint64_t count = uint64_t(hp.num_mels) * uint64_t(hp.n_fft / 2 + 1);
    if (load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), "frontend.mel_filterbank", count,
                                             kName, c.mel_filterbank) != 0)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)", kName,
                         static_cast<size_t>(count));
    m.mel.reset();
    m.mel.emplace(c);
    return TRANSCRIBE_OK;
}

// Q8_0 matrices are held as F16 so that every product runs on a type the
// graph handles everywhere; stream_weights fills them from the Q8_0 data.
void retype_q8_0(ggml_context * weights) {
    // This has to run after build_weights has checked the stored types and before allocation takes
    // sizes from the tensors.
    int widened = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        // F16 has no blocks, so every stride is the previous one times the extent. A 192 x 192
        // matrix gets strides of 2, 384 and 73728 bytes, where a Q8_0 row took 204.
        for (int i = 1; i < GGML_MAX_DIMS; ++i) t->nb[i] = t->nb[i - 1] * static_cast<size_t>(t->ne[i - 1]);
        ++widened;
    }
    if (widened > 0) log_msg(TRANSCRIBE_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", kName, widened);
}

}  // namespace

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The unique_ptr frees the model on an early error return; ownership passes to the caller only
    // at release().
    auto model = std::make_unique<Model>();
    model->ops = &arch;
    model->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    if (const transcribe_status s = read_hparams(loader.gguf(), model->hparams); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = read_labels(loader.gguf(), *model); s != TRANSCRIBE_OK) return s;
    model->roles = TRANSCRIBE_ROLE_LANGID;
    model->features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    auto * m = dynamic_cast<Model *>(base);
    // The cast gives null both for a null base and for a model of another family.
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const char * path = loader.path.c_str();
    if (const transcribe_status s = build_frontend(loader, *m); s != TRANSCRIBE_OK) return s;

    ggml_context * described = nullptr;
    // With the first parameter (no_alloc) true, ggml creates tensor descriptions without loading
    // their data.
    GgufGuard gguf(gguf_init_from_file(path, gguf_init_params{true, &described}));
    // The model takes ownership before the check, so the descriptions are freed with it even on
    // failure. The bound slots point into this context, which therefore outlives the local gguf
    // handle.
    m->weight_ctx.reset(described);
    if (!gguf || described == nullptr)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: failed to reopen \"%s\" for tensor data", kName, path);
    if (const transcribe_status s = build_weights(described, m->hparams, m->weights); s != TRANSCRIBE_OK) return s;
    retype_q8_0(described);

    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    if (const transcribe_status s = load_common::init_backends(request, device, kName, m->plan); s != TRANSCRIBE_OK)
        return s;
    m->primary_backend = m->plan.primary;
    m->backend_name = ggml_backend_name(m->plan.primary);
    if (const transcribe_status s =
            load_common::allocate_weights(path, gguf.get(), described, m->plan, params, kName, m->storage);
        s != TRANSCRIBE_OK)
        return s;
    if (const transcribe_status s = stream_weights(path, gguf.get(), described, m->storage); s != TRANSCRIBE_OK)
        return s;
    // Comes last because the derived matrix is made from first-layer values that must already be
    // loaded.
    if (const transcribe_status s = build_derived_weights(*m); s != TRANSCRIBE_OK)
        return log_error(s, "%s: derived weight allocation failed", kName);
    return TRANSCRIBE_OK;
}

// The extern declaration in the header gives this const object external linkage and lets
// load_header take its address above.
const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .langid = &k_langid_ops,
};

}  // namespace transcribe::ecapa_tdnn
