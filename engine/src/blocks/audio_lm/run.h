// The opening every single-stream run of an audio-language family shares,
// before its own front end, encoder, prompt and decode.
#pragma once

#include "base/internal.h"
#include "base/log.h"
#include "blocks/audio_lm/decoder.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

// A family's session S and model M for a run: TRANSCRIBE_ERR_INVALID_ARGUMENT
// for no samples, another family's session or a model that cannot run;
// TRANSCRIBE_ERR_ABORTED when the abort hook asks; with `transcribes_only`,
// TRANSCRIBE_ERR_UNSUPPORTED_TASK for a translation task, logged as "<family>
// run: this model only transcribes" (a file may claim translation, but the
// prompt has no way to ask for it); else TRANSCRIBE_OK with both set.
template <class S, class M>
transcribe_status open_run(transcribe_session * session, const float * pcm, int n_samples,
                           const transcribe_run_params * params, bool transcribes_only, S *& s, const M *& m) {
    s = dynamic_cast<S *>(session);
    if (s == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    m = dynamic_cast<const M *>(s->model);
    if (m == nullptr || !m->runnable()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (transcribes_only && params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE)
        return log_error(TRANSCRIBE_ERR_UNSUPPORTED_TASK, "%s run: this model only transcribes", m->ops->name);
    return TRANSCRIBE_OK;
}

// The prefill builder of a family whose graph takes a splice shape's fields
// in order: build(ctx, weights, hparams, cache, tokens, audio, prefix, suffix,
// flash, last_only).
template <class Build, class Weights, class HParams>
auto splice_prefill(Build build, const Weights & w, const HParams & hp, const causal_lm::KvCache & kv) {
    return [build, &w, &hp, &kv](ggml_context * c, const causal_lm::PrefillShape & p) {
        return build(c, w, hp, kv, p.tokens, p.audio, p.prefix, p.suffix, p.flash, p.last_only);
    };
}

}  // namespace transcribe::audio_lm
