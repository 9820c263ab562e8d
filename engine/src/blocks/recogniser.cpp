/*
 * Two fixed sequences of loading steps, each stopping at the first status other than TRANSCRIBE_OK
 * and returning it unchanged, with one callback where a family does its own part.
 */
#include "blocks/recogniser.h"

#include "base/log.h"
#include "base/metadata.h"

#include <gguf.h>

namespace transcribe {

transcribe_status read_recogniser_header(const gguf_context * gguf, transcribe_model & model, Tokenizer & tokenizer,
                                         const std::function<transcribe_status()> & family_keys) {
    if (const transcribe_status s = read_capability_kv(gguf, model.caps); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = read_languages_kv(gguf, model); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = tokenizer.load(gguf); s != TRANSCRIBE_OK) return s;
    // Runs last, so the family's keys can rely on capabilities, languages and tokenizer being
    // filled.
    return family_keys();
}

transcribe_status place_recogniser_weights(Loader & loader, const transcribe_model_load_params * params,
                                           const char * name, transcribe_model & model, WeightHome home,
                                           const std::function<transcribe_status(ggml_context *)> & bind) {
    const gguf_context_ptr gguf = load_common::reopen_tensor_descriptions(loader.path.c_str(), name, home.tensors);
    if (!gguf) return TRANSCRIBE_ERR_GGUF;
    // The family checks its tensors before a back end is chosen, so a refused tensor ends the load
    // without init_backends or load_weights having run.
    if (const transcribe_status s = bind(home.tensors.get()); s != TRANSCRIBE_OK) return s;
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    if (const transcribe_status s = load_common::init_backends(request, device, name, home.plan); s != TRANSCRIBE_OK)
        return s;
    // Set before the weights are placed: if load_weights then fails, the model still names a back
    // end, so callers must go by the status.
    model.backend_name = ggml_backend_name(home.plan.primary);
    model.primary_backend = home.plan.primary;
    return load_common::load_weights(loader.path.c_str(), gguf.get(), home.tensors.get(), home.plan, params, name,
                                     home.storage);
}

}  // namespace transcribe
