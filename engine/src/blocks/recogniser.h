// The loading steps every recognition family takes the same way: the shared
// header keys before its own, its tensors placed on the chosen back ends, and
// a new session of its kind.
#pragma once

#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/session.h"
#include "base/weights.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <functional>
#include <memory>

namespace transcribe {

// A new model of the family's kind: its table, the file's variant or the
// family's default, no back end and no languages yet, then the family's invariants.
template <class Model>
std::unique_ptr<Model> new_recogniser_model(const ArchOps & family, const Loader & loader, const char * default_variant,
                                            void (*invariants)(transcribe_model &)) {
    auto model = std::make_unique<Model>();
    model->ops = &family;
    model->variant = loader.variant.empty() ? default_variant : loader.variant;
    model->backend_name.clear();
    invariants(*model);
    model->set_languages({});
    return model;
}

// Capabilities, languages and the tokenizer, then the family's own keys; the first failure.
transcribe_status read_recogniser_header(const gguf_context * gguf, transcribe_model & model, Tokenizer & tokenizer,
                                         const std::function<transcribe_status()> & family_keys);

// Where a family keeps its weights.
struct WeightHome {
    ggml_context_ptr & tensors;  // receives the tensor descriptions
    BackendPlan & plan;
    load_common::WeightStorage & storage;
};

// Reopens the file for its tensor descriptions, binds them, chooses the back
// ends (naming the model's primary) and places the weights: the first failure.
transcribe_status place_recogniser_weights(Loader & loader, const transcribe_model_load_params * params,
                                           const char * name, transcribe_model & model, WeightHome home,
                                           const std::function<transcribe_status(ggml_context *)> & bind);

// A family's init_context: a new session of its kind with the caller's thread
// count and precision; TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
template <class Session>
transcribe_status new_recogniser_session(const ArchOps & family, transcribe_model * model,
                                         const transcribe_session_params * params, transcribe_session ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr || model->ops != &family) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto session = std::make_unique<Session>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->precision = params->precision;
    }
    *out = session.release();
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
