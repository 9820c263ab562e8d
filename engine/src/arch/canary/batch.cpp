/*
 * Transcribes several audio streams in one call, either one after another through run or together
 * through the shared Cohere batch decoder. The arguments and the model are checked first, then
 * batch_decodes_together picks the path. The joint path builds one prompt from params, describes
 * the model and its settings in a BatchFamily, and hands both to run_batch_together with the
 * session's KV cache.
 */
#include "arch/canary/prompt.h"
#include "arch/canary/run.h"
#include "base/dump.h"
#include "blocks/batch_run.h"
#include "blocks/cohere/batch_kit.h"

#include <climits>

namespace transcribe::canary {

transcribe_status run_batch(transcribe_session * base, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params) {
    auto * s = dynamic_cast<CanarySession *>(base);
    if (s == nullptr || samples == nullptr || n == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const CanaryModel *>(s->model);
    // mel is an optional that load_weights fills, so a model with only its header loaded is
    // refused here.
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    const auto serial = [&] {
        return run_batch_serial(*s, samples, n, count, [&](const float * pcm, int len) { return run(s, pcm, len, params); });
    };
    if (!cohere::batch_decodes_together(m->plan.primary_kind, count, s->flash_decoder)) return serial();

    // One prompt serves every stream, so a transcript prefix has no place in it.
    Prompt prompt;
    // INT_MAX switches off make_prompt's own length check, so a prompt too long for the decoder
    // reaches the comparison below and takes the serial path instead of failing the whole batch
    // here.
    if (const transcribe_status st = make_prompt(*m, params, INT_MAX, prompt, false); st != TRANSCRIBE_OK) return st;
    const int n_ctx = decoder_context(m->hparams, s->n_ctx);
    if (static_cast<int>(prompt.size()) > n_ctx) return serial();
    const CanaryHParams & hp = m->hparams;
    // publish captures local variables by reference, so family must not be used after this
    // function returns.
    const cohere::BatchFamily family{
        .name = "canary",
        .weights = m->weights,
        .hp = hp.net,
        .plan = m->plan,
        .backend_name = m->backend_name.c_str(),
        .mel = *m->mel,
        .max_audio_ms = m->caps.max_audio_ms,
        .limits = m->limits,
        .style = kGraphStyle,
        .trim_padding_frame = true,
        .n_ctx = n_ctx,
        .eos = hp.eos_id,
        .flash_encoder = s->flash_encoder,
        .flash_decoder = s->flash_decoder,
        .texts = {.encode_context_failed = "canary encode_one_to_host: compute context allocation failed — out of memory.",
                  .encode_alloc_failed = "canary encode_one_to_host: encoder graph allocation failed — out of memory.",
                  .cache_failed = "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model "
                                  "x %d layers x %d batch) — out of memory.",
                  .cross_context_failed = "canary run_batch: cross-KV compute context allocation failed — out of memory.",
                  .cross_alloc_failed = "canary run_batch: cross-KV graph allocation failed — out of memory."},
        .publish = [&](const std::vector<int32_t> & tokens) { publish(*s, m->tokenizer_, {}, tokens, params); },
    };
    return cohere::run_batch_together(*s, s->kv, family, prompt, samples, n, count);
}

}  // namespace transcribe::canary
