/*
 * Runs a list of utterances through the Cohere model, decoding them together where the back end
 * and settings allow it. After checking the arguments it either calls the single-utterance run for
 * one after another, or builds one prompt and one description of the model for the shared batch
 * code. Both ways work on the same session.
 */
#include "arch/cohere/run.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/batch_run.h"
#include "blocks/cohere/batch_kit.h"

#include <string>

namespace transcribe::cohere {

transcribe_status run_batch(transcribe_session * base, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params) {
    auto * s = dynamic_cast<CohereSession *>(base);
    if (s == nullptr || samples == nullptr || n == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const CohereModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    // The fallback passes the same params to each single run, which does its own prompt and
    // context checks.
    if (!batch_decodes_together(m->plan.primary_kind, count, s->dec_flash))
        return run_batch_serial(*s, samples, n, count, [&](const float * pcm, int len) { return run(s, pcm, len, params); });

    std::vector<int32_t> prompt;
    std::string missing;
    // One prompt serves the whole batch, as the language comes from the shared params. A piece the
    // tokenizer lacks fails the call before any audio is processed.
    if (!prompt_ids(m->tokenizer_, params, prompt, missing)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int n_ctx = context_limit(m->hparams, s->n_ctx);
    // As in a single run: the prompt must fit the cache whatever the audio.
    if (n_ctx < kPromptLength)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "cohere run_batch: decoder context %d is below the %d prompt positions", n_ctx, kPromptLength);
    // This record borrows from the model and the session, such as the c_str() of the backend name,
    // and its callback captures locals by reference, so it must not be used after this call
    // returns.
    const BatchFamily family{
        .name = "cohere",
        .weights = m->weights,
        .hp = m->hparams,
        .plan = m->plan,
        .backend_name = m->backend_name.c_str(),
        .mel = *m->mel,
        .max_audio_ms = m->caps.max_audio_ms,
        .limits = m->limits,
        .style = kCohereStyle,
        .trim_padding_frame = false,
        .n_ctx = n_ctx,
        .eos = m->hparams.eos_id,
        .flash_encoder = s->enc_flash,
        .flash_decoder = s->dec_flash,
        .texts = {.encode_context_failed = "cohere encode_one_to_host: ggml_init failed — out of memory.",
                  .encode_alloc_failed = "cohere encode_one_to_host: encoder graph allocation failed — out of memory.",
                  .cache_failed = "cohere run_batch: batched KV cache allocation failed — out of memory.",
                  .cross_context_failed = "cohere run_batch: ggml_init for cross_kv failed — out of memory.",
                  .cross_alloc_failed = "cohere run_batch: cross_kv graph allocation failed — out of memory."},
        .publish = [&](const std::vector<int32_t> & tokens) { publish(*s, m->tokenizer_, tokens); },
    };
    return run_batch_together(*s, s->kv_cache, family, prompt, samples, n, count);
}

}  // namespace transcribe::cohere
