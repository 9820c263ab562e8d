/*
 * Loads a model of this family in two stages and offers them, with the run entry points, through
 * the arch table. load_header creates a CohereV2Model and fills its settings and tokenizer from
 * the GGUF metadata. load_weights continues on that same model: it builds the mel front end, binds
 * the tensors, picks the back ends, reads the data and derives further weights. Each stage stops
 * at its first failing step and returns that status.
 */
#include "arch/cohere_v2/cohere_v2.h"

#include "arch/cohere_v2/derived.h"
#include "arch/cohere_v2/session.h"
#include "base/log.h"
#include "base/metadata.h"

#include <ggml-backend.h>

namespace transcribe::cohere_v2 {
namespace {

constexpr const char * kName = "cohere_v2";

transcribe_status build_frontend(Loader & loader, CohereV2Model & m) {
    const HParams & hp = m.hparams;
    const FrontendParams & f = hp.frontend;
    MelConfig config;
    config.sample_rate = f.sample_rate;
    config.num_mels = hp.num_mel_bins;
    config.n_fft = f.n_fft;
    config.win_length = f.win_length;
    config.hop_length = f.hop_length;
    config.pre_emphasis = f.pre_emphasis;
    config.f_min = f.f_min;
    config.f_max = f.f_max;
    config.pad_mode = hp.pad_mode;
    config.window = "hann_symmetric";
    config.normalize = "per_feature";
    // Each mel band has n_fft / 2 + 1 frequency weights; 80 bands with n_fft 512 would need 80 *
    // 257 = 20560 values. The product is taken in 64 bits.
    const uint64_t bins = uint64_t{static_cast<uint32_t>(hp.num_mel_bins)} * (static_cast<uint32_t>(f.n_fft) / 2 + 1);
    if (load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), "frontend.mel_filterbank", bins, kName,
                                             config.mel_filterbank) != 0 ||
        load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), "frontend.window",
                                             static_cast<uint32_t>(f.win_length), kName, config.window_values) != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: frontend.mel_filterbank / frontend.window missing or malformed",
                         kName);
    // The flag is cleared before the new front end is constructed, so an exception from the
    // constructor cannot leave frontend_ready true.
    m.frontend.reset();
    m.frontend_ready = false;
    m.frontend = std::make_unique<MelFrontend>(config);
    m.frontend_ready = true;
    return TRANSCRIBE_OK;
}

}  // namespace

// load_header calls this before it reads the file, so the readers that follow work on top of these
// values.
void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_WORD;
    model.caps.translate = false;
    model.caps.max_audio_ms = 0;
    model.features |= TRANSCRIBE_FEATURE_LONG_FORM | TRANSCRIBE_FEATURE_FAMILY_LOADED | TRANSCRIBE_FEATURE_TRANSCRIPT_STYLE;
    model.set_languages({});
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    // *out is nulled before any step can fail, so an error leaves the caller with a null pointer,
    // while the unique_ptr frees the half-built model.
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = std::make_unique<CohereV2Model>();
    model->ops = &arch;
    model->variant = loader.variant.empty() ? "cohere-transcribe-2.0" : loader.variant;
    model->backend_name.clear();
    apply_family_invariants(*model);
    const gguf_context * gguf = loader.gguf();
    // The unary plus turns each lambda into a plain function pointer; without it the four would
    // have different types and could not share one list.
    for (const auto & step : {
             +[](const gguf_context * g, CohereV2Model & m) { return read_capability_kv(g, m.caps); },
             +[](const gguf_context * g, CohereV2Model & m) { return read_languages_kv(g, m); },
             +[](const gguf_context * g, CohereV2Model & m) { return read_hparams(g, m.hparams); },
             +[](const gguf_context * g, CohereV2Model & m) { return m.text.load(g); },
         }) {
        if (const transcribe_status status = step(gguf, *model); status != TRANSCRIBE_OK) return status;
    }
    // This has to wait for read_hparams. A hop of 160 gives 320 samples, and the lower bound of 1
    // keeps the minimum positive.
    model->caps.min_samples = 2 * std::max(model->hparams.frontend.hop_length, 1);
    // Token ids are used with both the tokenizer and the decoder, so differing sizes are refused
    // before any weight is read.
    if (static_cast<int64_t>(model->text.size()) != model->hparams.vocab_size)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: tokenizer has %d tokens, decoder vocab_size %d", kName,
                         static_cast<int>(model->text.size()), model->hparams.vocab_size);
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params,
                               transcribe_model * base) {
    // The cast gives null both for a null pointer and for a model of another family.
    auto * m = dynamic_cast<CohereV2Model *>(base);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (const transcribe_status s = build_frontend(loader, *m); s != TRANSCRIBE_OK) return s;
    // This fills weight_ctx with the tensor descriptions that build_weights binds next, so it has
    // to come first.
    gguf_context_ptr gguf = load_common::reopen_tensor_descriptions(loader.path.c_str(), kName, m->weight_ctx);
    if (!gguf) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status s = build_weights(m->weight_ctx.get(), m->hparams, m->weights); s != TRANSCRIBE_OK)
        return s;
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    if (const transcribe_status s = load_common::init_backends(request, device, kName, m->plan); s != TRANSCRIBE_OK)
        return s;
    m->backend_name = ggml_backend_name(m->plan.primary);
    m->primary_backend = m->plan.primary;
    // By now the descriptions and the back-end plan must both exist, because the loader takes
    // both.
    if (const transcribe_status s = load_common::load_weights(loader.path.c_str(), gguf.get(), m->weight_ctx.get(),
                                                              m->plan, params, kName, m->storage);
        s != TRANSCRIBE_OK)
        return s;
    // The reopened GGUF is needed only up to this point; weight_ctx stays with the model.
    gguf.reset();
    m->weights_quantized = weights_are_quantized(m->weights);
    log_msg(TRANSCRIBE_LOG_INFO, "%s: %s weights: pre-encode depthwise convs %s on the CPU", kName,
            m->weights_quantized ? "quantized" : "reference-dtype",
            m->weights_quantized ? "use the direct op" : "keep the im2col form");
    // Derivation runs last, once the tensor data, the plan and weights_quantized are in place.
    return derive_weights(*m);
}

const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::cohere_v2
