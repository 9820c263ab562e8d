/*
 * Turns one audio clip into a single probability. Loading has two phases: load_header reads and
 * checks the metadata, then load_weights installs the mel front end and binds the encoder and head
 * tensors. score_clip then right-aligns the clip in a fixed-length buffer, computes mel features,
 * builds a Whisper encoder graph with an attention-pooling head on top, runs it and reads back one
 * float. The session keeps the buffers, the graph context and the scheduler from call to call, so
 * each call overwrites the state of the one before.
 */
#include "arch/smart_turn/smart_turn.h"

#include "base/dump.h"
#include "base/graph.h"
#include "base/env.h"
#include "base/log.h"
#include "base/metadata.h"
#include "base/threads.h"
#include "blocks/whisper/encoder.h"

#include <ggml-backend.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>

namespace transcribe::smart_turn {
namespace {

constexpr const char * kName = "smart_turn";
constexpr int32_t kSampleRate = 16000;
// 8 MiB for tensor and graph descriptors only; the context is created no_alloc and the scheduler
// provides the memory for values.
constexpr size_t kGraphMeta = 8u << 20;
constexpr int kSchedNodes = 4096;

using Types = std::vector<ggml_type>;
const Types kF32 = {GGML_TYPE_F32};
// Weight matrices may have any type the Whisper encoder accepts, while biases and the norm's scale
// must be F32.
const Types & kMatrix = whisper::matrix_types();

transcribe_status check_model(const Model & m) {
    const whisper::WhisperHParams & hp = m.hparams;
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.max_source_positions < 1 || hp.enc_d_model % hp.enc_n_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: invalid encoder hparams", kName);
    if (hp.enc_activation != "gelu")
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: unsupported encoder activation \"%s\"", kName,
                         hp.enc_activation.c_str());
    const FrontendParams & fe = hp.frontend;
    if (fe.num_mels != hp.num_mel_bins || fe.sample_rate != kSampleRate)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: front end does not match the encoder (%d mels, %d Hz)", kName,
                         fe.num_mels, fe.sample_rate);
    // The encoder halves the time axis, so it needs two mel frames per position. With 400
    // positions and a hop of 160, that is 800 frames, and max_audio_samples must be exactly
    // 128000, or 8 seconds at 16 kHz.
    const int64_t frames = 2LL * hp.max_source_positions;
    if (m.max_audio_samples < 1 || m.max_audio_samples % fe.hop_length != 0 ||
        m.max_audio_samples / fe.hop_length != frames)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: max_audio_samples %d does not give %lld mel frames", kName,
                         m.max_audio_samples, static_cast<long long>(frames));
    // Written as negated comparisons so that NaN is refused too. A positive eps keeps the root in
    // prepare_waveform above zero for a silent clip.
    if (!(m.threshold >= 0.0f && m.threshold <= 1.0f) || !(m.waveform_normalize_eps > 0.0f))
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: invalid threshold or normalisation eps", kName);
    return TRANSCRIBE_OK;
}

// The front-end keys are read before check_model because the check compares them with the
// encoder's mel count and audio length.
transcribe_status read_keys(const gguf_context * gguf, Model & m) {
    whisper::WhisperHParams & hp = m.hparams;
    return KvReader(gguf, kName)
        .u32("stt.smart_turn.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.smart_turn.encoder.d_model", hp.enc_d_model)
        .u32("stt.smart_turn.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.smart_turn.encoder.ffn_dim", hp.enc_ffn_dim)
        .u32("stt.smart_turn.encoder.num_mel_bins", hp.num_mel_bins)
        .u32("stt.smart_turn.encoder.max_source_positions", hp.max_source_positions)
        .u32("stt.smart_turn.max_audio_samples", m.max_audio_samples)
        .str("stt.smart_turn.encoder.activation", "gelu", hp.enc_activation)
        .f32("stt.smart_turn.threshold", m.threshold)
        .flag("stt.smart_turn.waveform_normalize", true, m.waveform_normalize)
        .f32("stt.smart_turn.waveform_normalize_eps", m.waveform_normalize_eps)
        .then([&] {
            const transcribe_status s = whisper::read_whisper_frontend_hparams(gguf, hp);
            if (s != TRANSCRIBE_OK) log_msg(TRANSCRIBE_LOG_ERROR, "%s: Whisper front-end metadata rejected", kName);
            return s;
        })
        .then([&] { return check_model(m); })
        .status();
}

transcribe_status bind_head(ggml_context * ctx, Model & m) {
    const ggml_tensor * pool = ggml_get_tensor(ctx, "head.pool.0.weight");
    const ggml_tensor * cls = ggml_get_tensor(ctx, "head.cls.0.weight");
    const ggml_tensor * cls2 = ggml_get_tensor(ctx, "head.cls.4.weight");
    if (pool == nullptr || cls == nullptr || cls2 == nullptr)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: missing head tensors", kName);
    // The file itself sets the three hidden widths: ne[1] of a weight is its output size. The
    // table below then holds every other tensor to them, so each layer's input must match the
    // output of the one before.
    m.head_pool_dim = static_cast<int32_t>(pool->ne[1]);
    m.head_cls_dim = static_cast<int32_t>(cls->ne[1]);
    m.head_cls2_dim = static_cast<int32_t>(cls2->ne[1]);
    const int64_t d = m.hparams.enc_d_model, p = m.head_pool_dim, c0 = m.head_cls_dim, c4 = m.head_cls2_dim;
    HeadWeights & h = m.head;
    // slot is a reference to a pointer in m.head, so the loop can fill it although the table is
    // const.
    const struct {
        ggml_tensor *& slot;
        const Types & types;
        std::vector<int64_t> ne;
        const char * name;
    } wanted[] = {
        {h.pool0_w, kMatrix, {d, p}, "head.pool.0.weight"}, {h.pool0_b, kF32, {p}, "head.pool.0.bias"},
        {h.pool2_w, kMatrix, {p, 1}, "head.pool.2.weight"}, {h.pool2_b, kF32, {1}, "head.pool.2.bias"},
        {h.cls0_w, kMatrix, {d, c0}, "head.cls.0.weight"},  {h.cls0_b, kF32, {c0}, "head.cls.0.bias"},
        {h.cls1_w, kF32, {c0}, "head.cls.1.weight"},        {h.cls1_b, kF32, {c0}, "head.cls.1.bias"},
        {h.cls4_w, kMatrix, {c0, c4}, "head.cls.4.weight"}, {h.cls4_b, kF32, {c4}, "head.cls.4.bias"},
        {h.cls6_w, kMatrix, {c4, 1}, "head.cls.6.weight"},  {h.cls6_b, kF32, {1}, "head.cls.6.bias"},
    };
    for (const auto & t : wanted) {
        t.slot = weights::find_tensor(ctx, t.name, t.types, t.ne, kName);
        if (t.slot == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

// The pointer aims into the model and lasts only as long as the model does. Null or another
// family's model gives null.
const TurnInfo * turn_info(const transcribe_model * model) {
    const auto * m = dynamic_cast<const Model *>(model);
    return m != nullptr ? &m->info : nullptr;
}

// Ownership passes to the caller. score_clip refuses the session until its model pointer is set.
transcribe_turn_session * turn_new_session() { return new Session(); }

// The clip at the end of a buffer of the model's length, normalised when the model asks.
void prepare_waveform(const Model & m, const float * samples, int64_t n, std::vector<float> & wave) {
    // n must lie in 1..max_audio_samples, which score_clip checks; a larger n would start the copy
    // before the buffer. With a length of 128000 and n = 48000, the first 80000 samples are zero
    // and the clip ends at the last one.
    wave.assign(static_cast<size_t>(m.max_audio_samples), 0.0f);
    std::copy_n(samples, n, wave.end() - n);
    if (!m.waveform_normalize) return;
    // The statistics cover the whole buffer, leading zeros included, so a short clip is scaled up
    // more than it would be alone. For {0, 0, 1, -1} the mean is 0, the variance 0.5 and the scale
    // about 1.41, where the clip by itself would give about 1. Sums are in double to limit
    // rounding over many samples.
    double sum = 0.0;
    for (float x : wave) sum += x;
    const double mean = sum / static_cast<double>(wave.size());
    double sq = 0.0;
    for (float x : wave) sq += (x - mean) * (x - mean);
    const double scale = 1.0 / std::sqrt(sq / static_cast<double>(wave.size()) + m.waveform_normalize_eps);
    for (float & x : wave) x = static_cast<float>((x - mean) * scale);
}

transcribe_status compute_features(Session & s, const Model & m, int threads, int & frames) {
    const int64_t t0 = ggml_time_us();
    int mels = 0;
    if (const transcribe_status st = m.mel->compute(s.waveform.data(), s.waveform.size(), s.mel, mels, frames, threads, 0);
        st != TRANSCRIBE_OK)
        return st;
    const int want_frames = m.max_audio_samples / m.hparams.frontend.hop_length;
    // The graph is built for this frame count and the upload takes its size from the graph's input
    // tensor, so a different shape must stop here.
    if (mels != m.hparams.num_mel_bins || frames != want_frames)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s run: front end gave [%d, %d], expected [%d, %d]", kName, mels,
                         frames, m.hparams.num_mel_bins, want_frames);
    s.encoder_input.resize(s.mel.size());
    // Transposes from band-major to frame-major, so that the bands of one frame lie together. With
    // 80 bands and 800 frames, band 2 of frame 5 moves from 2 * 800 + 5 = 1605 to 5 * 80 + 2 =
    // 402.
    for (int f = 0; f < frames; ++f)
        for (int b = 0; b < mels; ++b)
            s.encoder_input[static_cast<size_t>(f) * mels + b] = s.mel[static_cast<size_t>(b) * frames + f];
    s.mel_us = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// Has to run after the graph is computed, since it reads tensor values. The head stages still hold
// theirs because score_clip marked them before allocation.
void dump_clip(const Session & s, const whisper::WhisperEncoderGraph & enc, const HeadDumps & head,
               ggml_tensor * prob) {
    if (!debug::enabled()) return;
    const int64_t shape[1] = {static_cast<int64_t>(s.waveform.size())};
    debug::dump_host_f32("fe.window", s.waveform.data(), shape[0], shape, 1, "frontend");
    whisper::dump_encoder_stages(enc, false);
    const std::pair<const char *, const ggml_tensor *> stages[] = {
        {"head.pool_weights", head.pool_weights},
        {"head.pooled", head.pooled},
        {"head.logit", head.logit},
        {"head.prob", prob},
    };
    for (const auto & [name, t] : stages) debug::dump_tensor(name, t, "head");
}

}  // namespace

// e is the encoder output, [D, T]. A small tanh network scores every frame, a softmax over time
// makes weights of the scores, and the weighted mean of the frames passes through the classifier
// layers. Only graph nodes are created here; nothing is computed yet.
ggml_tensor * build_head(ggml_context * ctx, const Model & m, ggml_tensor * e, HeadDumps & dumps) {
    const Graph g(ctx, m.head_norm_eps);
    const HeadWeights & h = m.head;
    ggml_tensor * scores = g.linear(h.pool2_w, ggml_tanh(ctx, g.linear(h.pool0_w, e, h.pool0_b)), h.pool2_b);  // [1, T]
    // ggml's softmax normalises along the first dimension, so the scores must become [T, 1]. Left
    // as [1, T], each frame would be normalised alone and get weight 1.
    dumps.pool_weights = ggml_soft_max(ctx, ggml_reshape_2d(ctx, scores, e->ne[1], 1));                       // [T, 1]
    // ggml_mul_mat sums over the first dimension of both operands, so time has to come first, and
    // it does not take a transposed view as its first operand, hence the copy. Weights 0.25 and
    // 0.75 on values 4 and 8 give 7.
    dumps.pooled = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, e)), dumps.pool_weights);              // [D, 1]
    // The activation for this layer is the inner GELU of the next statement, so the order is
    // linear, norm, GELU, linear, GELU, linear.
    ggml_tensor * x = g.norm(g.linear(h.cls0_w, dumps.pooled, h.cls0_b), h.cls1_w, h.cls1_b);
    x = ggml_gelu_erf(ctx, g.linear(h.cls4_w, ggml_gelu_erf(ctx, x), h.cls4_b));
    dumps.logit = g.linear(h.cls6_w, x, h.cls6_b);
    return ggml_sigmoid(ctx, dumps.logit);
}

// Writes *out only on success; every early return leaves it untouched. The model must have been
// through load_weights, as one without a mel front end or back ends is refused.
transcribe_status score_clip(transcribe_turn_session * base, const float * samples, int64_t n, float * out) {
    auto * s = dynamic_cast<Session *>(base);
    if (s == nullptr || samples == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const Model *>(s->model);
    if (m == nullptr || !m->mel || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // hardware_concurrency may return 0, which becomes 1 thread; a machine with 32 threads is held
    // to 8 unless the session asks for more.
    const int threads = s->n_threads >= 1 ? s->n_threads
                                          : std::min(8, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
    debug::init();
    if (n < 1 || n > m->max_audio_samples)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s: clip of %lld samples outside 1..%d", kName,
                         static_cast<long long>(n), m->max_audio_samples);
    prepare_waveform(*m, samples, n, s->waveform);
    int frames = 0;
    if (const transcribe_status st = compute_features(*s, *m, threads, frames); st != TRANSCRIBE_OK) return st;
    // The abort request is looked at once, after the features and before the costlier encoder; a
    // later request does not stop this clip.
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;

    // Frees the previous call's context before the next is allocated, so the two never exist
    // together. Tensors of the earlier graph are invalid from here on.
    s->graph_ctx.reset();
    s->graph_ctx.reset(ggml_init(ggml_init_params{kGraphMeta, nullptr, true}));
    if (!s->graph_ctx) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: compute context allocation failed", kName);
    const whisper::WhisperEncoderGraph enc =
        whisper::build_encoder_graph(s->graph_ctx.get(), m->weights, m->hparams, frames, m->use_flash);
    if (enc.graph == nullptr || enc.out == nullptr) return TRANSCRIBE_ERR_BACKEND;
    HeadDumps head;
    ggml_tensor * prob = build_head(s->graph_ctx.get(), *m, enc.out, head);
    // Marking must precede allocation, or the allocator could reuse the memory of these
    // intermediate results before they are read.
    if (debug::enabled()) {
        for (ggml_tensor * t : {head.pool_weights, head.pooled, head.logit}) debug::mark_tensor_for_dump(t);
    }
    ggml_set_output(prob);
    // Adds the head's nodes to the encoder's graph; without this only the encoder would be run.
    ggml_build_forward_expand(enc.graph, prob);

    // Created on the first clip and kept for later ones. It refers to the model's back ends, so
    // the model must outlive it. The local copy of the list is there because ggml takes a
    // non-const array, which it copies.
    if (s->sched == nullptr) {
        auto backends = m->plan.backends;
        s->sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kSchedNodes,
                                          false, true);
        if (s->sched == nullptr) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: ggml_backend_sched_new failed", kName);
    }
    // Set on each call, since the session's thread count may change while the scheduler stays.
    configure_sched_n_threads(s->sched, threads);
    // Drops the assignments of the previous graph, whose tensors are gone, before the new one is
    // allocated.
    ggml_backend_sched_reset(s->sched);
    if (!alloc_sched_graph(s->sched, enc.graph, kName, 0, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: graph allocation failed", kName);
    // Possible only now, because the input tensor has no memory until the graph is allocated.
    ggml_backend_tensor_set(enc.mel_in, s->encoder_input.data(), 0, ggml_nbytes(enc.mel_in));
    const int64_t t0 = ggml_time_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s->sched, enc.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s run: graph compute failed (%d)", kName, static_cast<int>(st));
    s->encode_us = ggml_time_us() - t0;
    float p = 0.0f;
    ggml_backend_tensor_get(prob, &p, 0, sizeof p);
    dump_clip(*s, enc, head, prob);
    *out = p;
    return TRANSCRIBE_OK;
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = std::make_unique<Model>();
    model->ops = &arch;
    model->variant = loader.variant.empty() ? "smart-turn-v3.2" : loader.variant;
    if (const transcribe_status s = read_keys(loader.gguf(), *model); s != TRANSCRIBE_OK) return s;
    // turn_info hands out this copy, so it is filled after read_keys has set and checked the
    // values.
    model->info.max_audio_samples = model->max_audio_samples;
    model->info.threshold = model->threshold;
    model->roles = TRANSCRIBE_ROLE_TURN;
    model->features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    auto * m = dynamic_cast<Model *>(base);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> filterbank, window;
    if (whisper::read_frontend_tables(loader, m->hparams, kName, filterbank, window) != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: frontend.mel_filterbank / frontend.window missing or unreadable",
                         kName);
    if (const transcribe_status s =
            whisper::install_mel_from_buffers(m->hparams, std::move(filterbank), std::move(window), m->mel);
        s != TRANSCRIBE_OK)
        return s;
    // Handed to place_file_weights as a callback. The encoder is bound first, and its status is
    // returned if it fails, leaving the head unbound.
    const auto bind = [m](ggml_context * ctx) {
        const transcribe_status s = whisper::build_whisper_encoder_weights(ctx, m->hparams, m->weights);
        return s != TRANSCRIBE_OK ? s : bind_head(ctx, *m);
    };
    // Null params count as automatic, so params->backend is read only when params exists. A device
    // without a back end is not automatic and keeps request 0.
    const bool automatic = params == nullptr || (params->backend == 0 && params->device == nullptr);
    const int32_t request = automatic ? 1 : params->backend;
    if (const transcribe_status s =
            whisper::place_file_weights(loader, params, request, kName, bind, {m->weights_ctx, m->plan, m->storage}, *m);
        s != TRANSCRIBE_OK)
        return s;
    // Needs both the bound weights and the chosen primary back end, so it follows placement.
    whisper::use_cpu_kernels(m->weights, m->int8, m->plan.primary);
    // Flash attention is off unless the environment turns it on; score_clip passes the flag to the
    // encoder graph. The second flag only satisfies the call and is dropped.
    m->use_flash = false;
    bool unused = false;
    flash::apply_env_overrides(m->use_flash, unused);
    return TRANSCRIBE_OK;
}

const TurnOps k_turn_ops = {
    .info = turn_info,
    .new_session = turn_new_session,
    .score_clip = score_clip,
};

const ArchOps arch = {
    .name = "smart_turn",
    .load_header = load_header,
    .load_weights = load_weights,
    .turn = &k_turn_ops,
};

}  // namespace transcribe::smart_turn
