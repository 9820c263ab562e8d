/*
 * Loads the model in two phases and publishes the family's operations table. load_header creates
 * the model and reads its hyperparameters from the GGUF metadata; load_weights then needs those to
 * configure the front end and bind the tensors. Tensor data is read only once the back ends exist,
 * and batch norm is folded last because it needs that data.
 */
#include "arch/sortformer/sortformer.h"

#include "arch/sortformer/diarize_ops.h"
#include "base/family.h"
#include "blocks/sortformer/stream_params.h"

#include <ggml-backend.h>

#include <memory>

namespace transcribe::sortformer {
namespace {

constexpr const char * kName = "sortformer";

transcribe_status load_weights_into(Loader & loader, const transcribe_model_load_params * params, SortformerModel & m) {
    m.mel.reset();
    m.mel.emplace(mel_config(m.hparams));
    // Gives descriptions without data, enough to bind names and check shapes. The GGUF handle
    // stays open until the tensor data has been read.
    gguf_context_ptr gguf = load_common::reopen_tensor_descriptions(loader.path.c_str(), kName, m.tensors);
    if (!gguf) return TRANSCRIBE_ERR_GGUF;
    // No prefix, since here the diariser's tensors carry their plain names.
    if (const transcribe_status s = load_conformer_weights(m.tensors.get(), m.hparams, m.encoder, nullptr);
        s != TRANSCRIBE_OK)
        return s;
    if (const transcribe_status s = build_sortformer_weights(m.tensors.get(), m.hparams, m.head, nullptr);
        s != TRANSCRIBE_OK)
        return s;
    // Null parameters mean back-end request 0 and no particular device.
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    if (const transcribe_status s = load_common::init_backends(request, device, kName, m.plan); s != TRANSCRIBE_OK)
        return s;
    // net() hands out a pointer into this string, so it must be set before a run and left alone
    // during one.
    m.backend_name = ggml_backend_name(m.plan.primary);
    m.primary_backend = m.plan.primary;
    if (const transcribe_status s = load_common::load_weights(loader.path.c_str(), gguf.get(), m.tensors.get(), m.plan,
                                                              params, kName, m.storage);
        s != TRANSCRIBE_OK)
        return s;
    gguf.reset();
    // On the CPU back end, which can read the batch-norm tensors wherever they were placed.
    return fuse_conformer_bn_core(m.encoder.blocks, m.hparams.enc_d_model, m.plan.backends.back(), m.fused);
}

}  // namespace

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // Owned here until release, so a failed hyperparameter read frees the half-built model and
    // leaves *out null.
    auto model = std::make_unique<SortformerModel>();
    model->ops = &arch;
    // A file that names no variant gets the default one.
    model->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    model->backend_name.clear();
    if (const transcribe_status s = read_sortformer_hparams(loader.gguf(), model->hparams); s != TRANSCRIBE_OK)
        return s;
    model->roles = TRANSCRIBE_ROLE_DIARIZE;
    model->features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model) {
    auto * m = dynamic_cast<SortformerModel *>(model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return load_weights_into(loader, params, *m);
}

// Accepts a single kind of extension, and only in the diarise slot.
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) {
    return model != nullptr && slot == TRANSCRIBE_EXT_SLOT_DIARIZE && kind == k_ext_kind;
}

const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .accepts_ext_kind = accepts_ext_kind,
    .diarize = &k_diarize_ops,
};

}  // namespace transcribe::sortformer
