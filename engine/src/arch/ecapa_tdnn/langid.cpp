/*
 * Runs language identification on one clip: PCM becomes log-mel features, the features become
 * host-built graph inputs, and the graph's logits come back as one score per label. langid_run
 * validates the request and the clip length, features fills the session's buffers, and compute
 * builds, allocates, feeds and runs a fresh graph. The scheduler is created on a session's first
 * clip and then reused, while the graph context is replaced for every clip. The three entry points
 * are published through k_langid_ops.
 */
#include "arch/ecapa_tdnn/langid.h"

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/ecapa_tdnn/encoder.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <numeric>

namespace transcribe::ecapa_tdnn {
namespace {

constexpr const char * kName = "ecapa_tdnn";
// The context is opened with no_alloc, so these 4 MiB hold tensor and graph descriptors, not
// tensor data.
constexpr size_t kGraphCtxBytes = size_t{4} << 20;
constexpr int kSchedNodes = 2048;

// The cast yields null for a null model or one of another family, and that null is passed on.
const LangidLabels * langid_labels(const transcribe_model * model) {
    const auto * m = dynamic_cast<const Model *>(model);
    return m != nullptr ? &m->labels : nullptr;
}

transcribe_langid_session * langid_new_session() { return new Session(); }

// Log-mel features of the clip in both layouts: 0 or the front end's status.
transcribe_status features(Session & s, const Model & m, const float * pcm, int n, int threads, int & T) {
    const int64_t t0 = ggml_time_us();
    int n_mels = 0;
    if (const transcribe_status st = m.mel->compute(pcm, static_cast<size_t>(n), s.mel, n_mels, T, threads, 0);
        st != TRANSCRIBE_OK)
        return st;
    // Transposes mel-major to frame-major. With 60 mels and 100 frames, mel 1 of frame 2 moves
    // from 1 * 100 + 2 = 102 to 2 * 60 + 1 = 121.
    s.frames.resize(s.mel.size());
    for (int mel = 0; mel < n_mels; ++mel) {
        for (int t = 0; t < T; ++t)
            s.frames[static_cast<size_t>(t) * n_mels + mel] = s.mel[static_cast<size_t>(mel) * T + t];
    }
    s.mel_us = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

transcribe_status compute(Session & s, const Model & m, int T, int threads, std::vector<float> & scores) {
    const HParams & hp = m.hparams;
    build_blk0_im2col(hp, s.frames, T, s.im2col);
    for (int b = 0; b < 3; ++b) build_reflect_index(T, hp.padding(b + 1), s.reflect_idx[static_cast<size_t>(b)]);

    // Freed before the new context is created, so two of them don't exist at once.
    s.graph_ctx.reset();
    s.graph_ctx.reset(ggml_init(ggml_init_params{kGraphCtxBytes, nullptr, true}));
    if (!s.graph_ctx)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: compute context allocation failed", kName);
    const bool dump = debug::enabled();
    const EncoderGraph g = build_graph(s.graph_ctx.get(), m, T, dump);
    if (s.sched == nullptr) {
        // ggml_backend_sched_new takes a non-const array, and the model is const here, hence the
        // copy.
        std::vector<ggml_backend_t> backends = m.plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kSchedNodes,
                                         false, true);
        if (s.sched == nullptr)
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: scheduler allocation failed", kName);
    }
    configure_sched_n_threads(s.sched, threads);
    // Drops the previous clip's allocations, which refer to tensors of a context that is now gone,
    // before the new graph is placed.
    ggml_backend_sched_reset(s.sched);
    if (g.graph == nullptr || !alloc_sched_graph(s.sched, g.graph, kName, 0, T))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: graph allocation failed", kName);

    // Inputs can be written only after allocation, since the graph's tensors have no backend
    // memory until then.
    ggml_backend_tensor_set(g.im2col, s.im2col.data(), 0, s.im2col.size() * sizeof(float));
    for (size_t b = 0; b < 3; ++b)
        ggml_backend_tensor_set(g.reflect_idx[b], s.reflect_idx[b].data(), 0,
                                s.reflect_idx[b].size() * sizeof(int32_t));
    int32_t chunk_ids[k_res2net_scale];
    std::iota(chunk_ids, chunk_ids + k_res2net_scale, 0);
    ggml_backend_tensor_set(g.chunk_ids, chunk_ids, 0, sizeof chunk_ids);

    const int64_t t0 = ggml_time_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s run: graph compute failed (%d)", kName, static_cast<int>(st));
    s.encode_us = ggml_time_us() - t0;

    scores.assign(static_cast<size_t>(hp.n_labels), 0.0f);
    ggml_backend_tensor_get(g.logits, scores.data(), 0, scores.size() * sizeof(float));
    if (dump) dump_stages(g.dumped);
    return TRANSCRIBE_OK;
}

transcribe_status langid_run(transcribe_langid_session * session, const float * pcm, int n,
                             std::vector<float> & scores) {
    auto * s = dynamic_cast<Session *>(session);
    const auto * m = s != nullptr ? dynamic_cast<const Model *>(s->model) : nullptr;
    // A metadata-only model has no front end and no weights to run.
    if (m == nullptr || !m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (pcm == nullptr || n < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    const int threads = s->n_threads > 0 ? s->n_threads : default_n_threads(8);
    int T = 0;
    if (const transcribe_status st = features(*s, *m, pcm, n, threads, T); st != TRANSCRIBE_OK) return st;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (debug::enabled()) {
        const int64_t shape[2] = {T, m->hparams.num_mels};
        debug::dump_host_f32("fe.mel", s->frames.data(), static_cast<int64_t>(s->frames.size()), shape, 2, "frontend");
    }
    // reflect() is valid down to index -(T - 1), so each padding must stay below T. With p=4, T=4
    // would map -4 to frame 4, past the last frame 3, while T=5 works. An empty clip is refused
    // too, as even p=0 is not below T=0. Stage 4 is left out because its 1x1 kernel needs no
    // padding.
    for (int b = 0; b <= 3; ++b) {
        const int p = m->hparams.padding(b);
        if (p >= T)
            return log_error(TRANSCRIBE_ERR_AUDIO_TOO_SHORT, "%s run: T=%d is too short for reflect padding %d", kName,
                             T, p);
    }
    return compute(*s, *m, T, threads, scores);
}

}  // namespace

// Positional initialisation: the order must follow the members of LangidOps.
const LangidOps k_langid_ops = {langid_labels, langid_new_session, langid_run};

}  // namespace transcribe::ecapa_tdnn
