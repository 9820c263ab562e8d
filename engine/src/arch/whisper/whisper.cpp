/*
 * Loads a Whisper model from a GGUF file in two phases and opens sessions on it, all reached
 * through the arch table at the end. load_header() builds the WhisperModel with its
 * hyper-parameters, tokenizer, capabilities and language tokens; load_weights() must get that same
 * object next, since the mel front end and the tensors are set up from those hyper-parameters.
 * init_context() then makes a session that points back to the model without owning it.
 */
#include "arch/whisper/whisper.h"

#include "arch/whisper/batch.h"
#include "arch/whisper/run.h"
#include "arch/whisper/run_options.h"
#include "base/env.h"
#include "base/log.h"
#include "base/metadata.h"

#include <gguf.h>

#include <algorithm>
#include <memory>

namespace transcribe::whisper {

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = true;
    model.caps.translate = true;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    model.features |= TRANSCRIBE_FEATURE_LANGUAGE_TOKENS | TRANSCRIBE_FEATURE_TIMESTAMP_TOKENS | TRANSCRIBE_FEATURE_LONG_FORM |
                      TRANSCRIBE_FEATURE_FAMILY_LOADED | TRANSCRIBE_FEATURE_VOCABULARY |
                      TRANSCRIBE_FEATURE_CONTEXT_PROMPT | TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
}

// Until the release at the end the unique_ptr owns the model, so an early return frees it and
// leaves *out null.
transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = std::make_unique<WhisperModel>();
    // This pointer is also the family's mark: init_context() compares it to reject other models.
    model->ops = &arch;
    model->variant = loader.variant.empty() ? "whisper" : loader.variant;
    const gguf_context * gguf = loader.gguf();
    if (const transcribe_status s = read_whisper_hparams(gguf, model->hparams); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = model->tokenizer_.load(gguf); s != TRANSCRIBE_OK) return s;
    // Whisper's vocabulary is byte-level BPE whatever the file calls it.
    if (model->tokenizer_.model_type != "gpt2") {
        model->tokenizer_.model_type = "gpt2";
        model->tokenizer_.vocab_kind = TokenizerKind::byte_level;
    }
    // The defaults go in before the file's keys are read; set afterwards, they would overwrite any
    // capability taken from the file.
    apply_family_invariants(*model);
    model->set_languages({});
    if (const transcribe_status s = read_capability_kv(gguf, model->caps); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = read_languages_kv(gguf, *model); s != TRANSCRIBE_OK) return s;

    for (const std::string & code : model->languages()) {
        if (!code.empty()) model->language_codes.push_back(code);
    }
    // language_codes is filled either way, but the ids are looked up only with language detection
    // on; otherwise language_token_ids stays empty. With it on, one missing token fails the load,
    // which keeps the two lists parallel.
    if (model->caps.lang_detect) {
        const int32_t vocab = model->hparams.vocab_size;
        for (const std::string & code : model->language_codes) {
            // Code "en" is looked up as the piece "<|en|>".
            const std::string piece = "<|" + code + "|>";
            const int32_t id = model->tokenizer_.find(piece);
            if (id < 0)
                return log_error(TRANSCRIBE_ERR_GGUF, "whisper: language '%s' has no '%s' token in tokenizer vocab",
                                 code.c_str(), piece.c_str());
            // The id is an embedding row of the decoder.
            if (id >= vocab)
                return log_error(TRANSCRIBE_ERR_GGUF, "whisper: language token '%s' (id %d) is not below vocab_size (%d)",
                                 piece.c_str(), id, vocab);
            model->language_token_ids.push_back(id);
        }
    }
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    // The cast gives null both for a null base and for a model of another class.
    auto * model = dynamic_cast<WhisperModel *>(base);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> filterbank, window;
    // Results 0 and 1 both go on; only a larger one ends the load.
    if (read_frontend_tables(loader, model->hparams, "whisper", filterbank, window) > 1) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status s =
            install_mel_from_buffers(model->hparams, std::move(filterbank), std::move(window), model->mel);
        s != TRANSCRIBE_OK)
        return s;
    const auto bind = [&](ggml_context * ctx) { return build_whisper_weights(ctx, model->hparams, model->weights); };
    // Without parameters the request is 0, which init_backends() takes as the automatic choice.
    const int32_t request = params != nullptr ? params->backend : 0;
    if (const transcribe_status s = place_file_weights(loader, params, request, "whisper", bind,
                                                       {model->weights_ctx, model->plan, model->storage}, *model);
        s != TRANSCRIBE_OK)
        return s;
    // This has to follow the placement, which fills the weights and the plan whose primary is read
    // here.
    use_cpu_kernels(model->weights, model->int8, model->plan.primary);
    return TRANSCRIBE_OK;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr || model->ops != &arch) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto session = std::make_unique<WhisperSession>();
    session->model = model;
    // Null parameters keep the session's own defaults.
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->precision = params->precision;
    }
    flash::apply_env_overrides(session->use_flash_enc, session->use_flash_dec);
    *out = session.release();
    return TRANSCRIBE_OK;
}

// The extern declaration in whisper.h gives this const external linkage; without it the table
// would be local to this file.
const ArchOps arch = {
    .name = "whisper",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = whisper_run,
    .run_batch = whisper_run_batch,
    .accepts_ext_kind = whisper_accepts_ext_kind,
    .run_validate = whisper_run_validate,
};

}  // namespace transcribe::whisper
