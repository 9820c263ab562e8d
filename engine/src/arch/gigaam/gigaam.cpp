/*
 * Connects the GigaAM family to the engine through the arch table. load_header builds a model from
 * the file's metadata, load_weights then fills that same model with tensors and derived tables,
 * and init_context opens a session that points back at the model. The order matters, because
 * load_weights sizes everything from the hparams that load_header read. A unique_ptr owns each new
 * object until the function succeeds; only then does the caller's out pointer receive it, so an
 * early return frees the object and leaves out null.
 */
#include "arch/gigaam/gigaam.h"

#include "arch/gigaam/run.h"
#include "base/log.h"
#include "base/metadata.h"

#include <ggml-cpu.h>
#include <gguf.h>

#include <memory>

namespace transcribe::gigaam {

namespace {

// 4u << 20 is 4,194,304 bytes, or 1,048,576 floats of four bytes. The test in trim is strict, so a
// buffer of exactly this size is kept.
constexpr size_t kKeptBufferBytes = 4u << 20;

// Swapping with an empty temporary really gives the memory back; clear() would drop the elements
// but keep the capacity.
void trim(std::vector<float> & buffer) {
    if (buffer.capacity() * sizeof(float) > kKeptBufferBytes) std::vector<float>().swap(buffer);
}

}  // namespace

// Each buffer is measured by itself, so up to three times the limit, 12 MiB, can stay with an idle
// session.
void GigaamSession::on_scratch_released() {
    trim(features);
    trim(window_features);
    trim(encoder_output);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The address of the arch table serves as the family tag: load_header stores it in ops, so a
    // model with any other table is refused here.
    if (model == nullptr || model->ops != &arch) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto session = std::make_unique<GigaamSession>();
    session->model = model;
    // Null params leave the session's own default thread count and precision in place.
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->precision = params->precision;
    }
    *out = session.release();
    return TRANSCRIBE_OK;
}

// The capability fields are overwritten, while the feature bits are OR-ed in, so bits set earlier
// survive.
void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_TOKEN;
    model.caps.translate = false;
    model.features |= TRANSCRIBE_FEATURE_LONG_FORM | TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = std::make_unique<GigaamModel>();
    model->ops = &arch;
    model->variant = loader.variant.empty() ? "gigaam-v3-e2e-rnnt" : loader.variant;
    model->backend_name.clear();
    apply_family_invariants(*model);
    model->set_languages({});

    const gguf_context * gguf = loader.gguf();
    // The unary plus turns each captureless lambda into a plain function pointer, which gives the
    // braced list a single element type. The steps run in list order, and the first failure
    // destroys the half-built model.
    for (const auto & step : {
             +[](const gguf_context * g, GigaamModel & m) { return read_capability_kv(g, m.caps); },
             +[](const gguf_context * g, GigaamModel & m) { return read_languages_kv(g, m); },
             +[](const gguf_context * g, GigaamModel & m) { return m.tokenizer_.load(g); },
             +[](const gguf_context * g, GigaamModel & m) { return read_gigaam_hparams(g, m.hparams); },
         }) {
        if (const transcribe_status status = step(gguf, *model); status != TRANSCRIBE_OK) return status;
    }
    // This has to follow the steps above, so that a conditioned model's own codes and lang_detect
    // = false replace what the general keys gave. The alias "auto" cannot clash with a code,
    // because read_language_conditioning refuses that name.
    if (!model->hparams.language_codes.empty()) {
        model->set_languages(model->hparams.language_codes);
        model->set_language_aliases({"auto"});
        model->caps.lang_detect = false;
    }
    model->caps.max_audio_ms = 0;
    // The front end refuses input shorter than one analysis window.
    model->caps.min_samples = model->hparams.frontend.win_length;
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params,
                               transcribe_model * base) {
    // The cast gives null for a null base as well as for a model of another class, so one test
    // covers both.
    auto * model = dynamic_cast<GigaamModel *>(base);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ggml_context * described = nullptr;
    // The true is no_alloc: the call creates tensor descriptions without reading their data.
    // model->tensors takes them over before the result is tested, so every return path frees them.
    gguf_context_ptr gguf(gguf_init_from_file(loader.path.c_str(), gguf_init_params{true, &described}));
    model->tensors.reset(described);
    if (!gguf) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: cannot reopen %s for its tensors", loader.path.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    if (const transcribe_status s = build_gigaam_weights(model->tensors.get(), model->hparams, model->weights);
        s != TRANSCRIBE_OK)
        return s;
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    if (const transcribe_status s = load_common::init_backends(request, device, "gigaam", model->plan);
        s != TRANSCRIBE_OK)
        return s;
    model->backend_name = ggml_backend_name(model->plan.primary);
    model->primary_backend = model->plan.primary;
    if (const transcribe_status s = load_common::load_weights(loader.path.c_str(), gguf.get(), model->tensors.get(),
                                                              model->plan, params, "gigaam", model->storage);
        s != TRANSCRIBE_OK)
        return s;
    // The loader above needed the file's tensor table; nothing below does, so it is released
    // before the derived tables are built.
    gguf.reset();
    // From here on, the steps read tensor contents, so they must stay after
    // load_common::load_weights. The int8 packs are made only when the primary backend is the CPU.
    if (ggml_backend_is_cpu(model->plan.primary)) pack_encoder_products(model->weights, model->int8);
    build_host_decoder_weights(model->weights, model->hparams, model->host);
    model->mel.init(model->hparams, model->weights);
    return TRANSCRIBE_OK;
}

// The extern declaration in the header gives this const table external linkage. Its address is
// compared in init_context, so there must be just one instance.
const ArchOps arch = {
    .name = "gigaam",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::gigaam
