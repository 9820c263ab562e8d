// The batched run of an audio-language family: the entry checks and the
// serial fallback, the streams the family admits one by one after encoding
// them, their decode on the session's multi-stream cache, and the sets of the
// batch. The family keeps its front end, encoder, prompt and transcript:
//
//     return audio_lm::run_batch<S, M>(session, pcm, counts, n, params, run, [&](S & s, const M & m, auto serial) {
//         audio_lm::BatchStreams streams(n);
//         ... encode utterance i, build its prompt, streams.admit(i, prompt, audio, positions, n_audio) ...
//         if (st = audio_lm::decode_streams(s, m, streams, budget, ctx, kTexts); st != 0) return st;
//         audio_lm::append_sets(s, streams, statuses, times, store);
//         return TRANSCRIBE_OK;
//     });
#pragma once

#include "base/dump.h"
#include "base/internal.h"
#include "blocks/audio_lm/batch_decode.h"
#include "blocks/audio_lm/model.h"
#include "blocks/batch_run.h"

#include <cstdint>
#include <vector>

namespace transcribe::audio_lm {

// A family's run_batch for its session S and model M:
// TRANSCRIBE_ERR_INVALID_ARGUMENT for missing arguments, another family's session or a model that cannot run; each
// utterance through `run` in turn when the decoder's flash attention is off,
// for one utterance or while dumping; else `batched(S &, const M &, serial)`,
// which may still fall back to `serial()`.
template <class S, class M, class Run, class Batched>
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * counts, int n,
                            const transcribe_run_params * params, Run run, Batched batched) {
    auto * s = dynamic_cast<S *>(session);
    if (s == nullptr || pcm == nullptr || counts == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const M *>(s->model);
    if (m == nullptr || !m->runnable()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto serial = [&] {
        return run_batch_serial(*s, pcm, counts, n, [&](const float * x, int k) { return run(s, x, k, params); });
    };
    debug::init();
    if (!s->flash_decoder || n == 1 || debug::enabled()) return serial();
    return batched(*s, *m, serial);
}

// 13, the session marked aborted, when its abort hook asks; else 0.
transcribe_status abort_check(SessionCore & session);

// The streams of a batch, as the family admits them.
struct BatchStreams {
    explicit BatchStreams(int n) { request.streams.resize(static_cast<size_t>(n)); }

    // Stream i decoded from `prompt`, with n_audio vectors of `audio` at `positions`.
    void admit(int i, const std::vector<int32_t> & prompt, const float * audio, const std::vector<int64_t> & positions,
               int32_t n_audio);

    causal_lm::BatchRequest request;
    causal_lm::BatchResult result;
    int32_t longest_prompt = 0;
    int32_t longest_audio = 0;
    int32_t active = 0;
};

// The admitted streams through decode_on_session with the family's decoder
// (decoder_shape, decoder_params and the end token of its parameters, its
// weights' decoder, its primary back end): 0 when none was admitted.
template <class M>
transcribe_status decode_streams(Session & session, const M & m, BatchStreams & streams, int32_t budget, int32_t ctx,
                                 const causal_lm::BatchTexts & texts) {
    if (streams.active == 0) return TRANSCRIBE_OK;
    const auto & hp = m.hparams;
    return causal_lm::decode_on_session(session, m.primary_backend, decoder_shape(hp), m.weights.decoder,
                                        decoder_params(hp), budget, ctx, hp.eos_id, streams.request, texts,
                                        streams.result);
}

// append_batch_sets over the utterances' own statuses (their `status` fields).
template <class Utterance, class Store>
void append_sets(transcribe_session & session, BatchStreams & streams, const std::vector<Utterance> & all,
                 const causal_lm::BatchTimes & times, Store store) {
    std::vector<transcribe_status> statuses;
    statuses.reserve(all.size());
    for (const Utterance & u : all) statuses.push_back(u.status);
    causal_lm::append_batch_sets(session, streams.request, streams.result, statuses, times, store);
}

}  // namespace transcribe::audio_lm
