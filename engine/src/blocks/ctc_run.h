// The run the encoder-only CTC families share: the entry checks, the timed
// front end, one encoder graph pass on the session's scratch, the scores'
// host copy and the timed decode of one clip; and the batch: every
// utterance's front end in parallel, their rows padded into one input, one
// pass, each utterance decoded from its slice of the scores, and single runs
// when an utterance cannot join. The family says what differs, its
// features, its graph and its decoding:
//
//     return ctc::run<S, M>(session, pcm, n, {
//         .features = [&](S & s, const M & m) { ... the encoder input into the session ... },
//         .encode = [&](S & s, const M & m) { ... ctc::encoder_pass, then ctc::copy_out of the scores ... },
//         .decode = [&](S & s, const M & m) { ... the result from the scores ... },
//     });
#pragma once

#include "base/dump.h"
#include "base/internal.h"
#include "base/session.h"
#include "base/threads.h"
#include "blocks/batch_run.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe::ctc {

// What an encoder pass needs of the graph context and the scheduler.
struct PassSize {
    size_t graph_bytes;  // tensor metadata of the graph context
    int nodes;           // the scheduler's room
    const char * tag;    // the allocation's name and site in the debug log
    int site;
};

// What its failures say: "<who>: compute context allocation failed — out of
// memory. <advice>", "<who>: ggml_backend_sched_new failed", "<who>: encoder
// graph allocation failed — out of memory. <advice>", and compute_failure,
// followed by " (<ggml status>)" when with_status.
struct PassTexts {
    const char * who;
    const char * advice;
    const char * compute_failure;
    bool with_status = false;
};

// A fresh graph context, the family's graph built in it (null with the
// family's status when it cannot be), the session's scheduler ready, the graph
// allocated, the family's inputs uploaded and the graph computed on the
// session's threads, whose time is the session's encode time. Else
// TRANSCRIBE_ERR_OUT_OF_MEMORY (context, allocation), TRANSCRIBE_ERR_BACKEND
// (scheduler, compute) or the family's status.
transcribe_status encoder_pass(SessionCore & session, const std::vector<ggml_backend_t> & backends,
                               const PassSize & size, const PassTexts & texts,
                               const std::function<ggml_cgraph *(ggml_context *, transcribe_status &)> & build,
                               const std::function<transcribe_status()> & upload);

// The tensor's floats, all of them, into `out`.
void copy_out(const ggml_tensor * tensor, std::vector<float> & out);

// A family's steps on one clip, for its session S and model M.
template <class S, class M>
struct ClipSteps {
    std::function<transcribe_status(S &, const M &)> features;  // the encoder input into the session
    std::function<transcribe_status(S &, const M &)> encode;    // the pass and the scores' host copy
    std::function<void(S &, const M &)> decode;                 // the result from the scores
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT for no samples, another family's session or
// a model that cannot run (M::runnable); TRANSCRIBE_ERR_ABORTED when the abort
// hook asks; else the first failing step's status. The features' time is the
// mel time, the decode's the decode time.
template <class S, class M>
transcribe_status run(transcribe_session * session, const float * pcm, int n, const ClipSteps<S, M> & steps) {
    auto * s = dynamic_cast<S *>(session);
    if (s == nullptr || pcm == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const M *>(s->model);
    if (m == nullptr || !m->runnable()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    const int64_t t0 = ggml_time_us();
    const transcribe_status features = steps.features(*s, *m);
    s->mel_us = ggml_time_us() - t0;
    if (features != TRANSCRIBE_OK) return features;
    if (const transcribe_status st = steps.encode(*s, *m); st != TRANSCRIBE_OK) return st;
    const int64_t t1 = ggml_time_us();
    steps.decode(*s, *m);
    s->decode_us = ggml_time_us() - t1;
    return TRANSCRIBE_OK;
}

// A batch's encoder inputs: each utterance's frame-major rows and frames.
struct Inputs {
    explicit Inputs(int count) : rows(static_cast<size_t>(count)), frames(static_cast<size_t>(count), 0) {}

    int32_t longest() const;
    // Whether some utterance is shorter than the longest.
    bool padded() const;
    // Utterance i's rows at i x longest x width in `out`, zeros after them.
    void pack(size_t width, std::vector<float> & out) const;

    std::vector<std::vector<float>> rows;
    std::vector<int32_t> frames;
};

// The scores of a batch on the host: a slice of `stride` floats per utterance.
struct Slices {
    const float * scores = nullptr;
    size_t stride = 0;
};

// A family's steps on a batch, for its session S and model M.
template <class S, class M>
struct BatchSteps {
    // The session's threads shared between the front ends (shared_threads),
    // else as many front ends at once as the session has threads, one each.
    bool split_threads = false;
    // Utterance i's encoder input with `threads`; false when it cannot join
    // the batch (its single run then says why).
    std::function<bool(const M &, const float * pcm, int n, int threads, std::vector<float> & rows, int32_t & frames)>
        features;
    std::function<transcribe_status(S &, const M &, const Inputs &, Slices &)> encode;  // the pass, the host copy
    std::function<void(S &, const M &, int i, const float * slice)> decode;             // utterance i's result
    bool fresh_results = false;            // the batch's sets replace the session's, else they are appended
    bool alone_after_failed_pass = false;  // a failed pass sends the batch through single runs, else ends it
};

// One result set per utterance in the session's results:
// TRANSCRIBE_ERR_INVALID_ARGUMENT for missing arrays, no utterance, another
// family's session or a model that cannot run. When some utterance cannot
// join (a missing or empty one among them) each goes through `run` in turn;
// else the padded pass, whose failure is the batch's status unless the
// family runs them alone then, and each utterance decoded from its slice.
// The front ends' wall time is the batch's mel time, shared by its sets.
template <class S, class M, class Run>
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * n, int count,
                            const transcribe_run_params * params, Run run, const BatchSteps<S, M> & steps) {
    auto * s = dynamic_cast<S *>(session);
    if (s == nullptr || pcm == nullptr || n == nullptr || count <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const M *>(s->model);
    if (m == nullptr || !m->runnable()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    if (steps.fresh_results) s->results.clear();
    const auto alone = [&] {
        return run_batch_serial(*s, pcm, n, count, [&](const float * x, int k) { return run(s, x, k, params); });
    };

    Inputs inputs(count);
    const FrontEnds front_ends = steps.split_threads ? shared_threads(s->n_threads, count) : FrontEnds{s->n_threads, 1};
    const int64_t t0 = ggml_time_us();
    const bool all = parallel_for_all(count, front_ends.workers, [&](int i) {
        const auto u = static_cast<size_t>(i);
        return pcm[i] != nullptr && n[i] > 0 &&
               steps.features(*m, pcm[i], n[i], front_ends.threads, inputs.rows[u], inputs.frames[u]);
    });
    s->mel_us = ggml_time_us() - t0;
    if (!all) return alone();

    Slices slices;
    if (const transcribe_status st = steps.encode(*s, *m, inputs, slices); st != TRANSCRIBE_OK) {
        if (!steps.alone_after_failed_pass) return st;
        s->results.clear();
        return alone();
    }
    return decode_batch_slices(*s, count, slices.scores, slices.stride, s->encode_us, s->mel_us,
                               [&](int i, const float * slice) {
                                   const int64_t start = ggml_time_us();
                                   steps.decode(*s, *m, i, slice);
                                   s->decode_us = ggml_time_us() - start;
                                   return TRANSCRIBE_OK;
                               });
}

}  // namespace transcribe::ctc
