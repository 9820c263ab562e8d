/*
 * Takes one utterance from samples to a stored transcript. run() computes mel features, encodes
 * them, writes a prompt with one placeholder per audio vector, sizes the output budget and the
 * key/value cache, and decodes greedily; store_result then turns the token ids into the session's
 * text and segment. The two graph builders reach the shared decoder as callbacks and check their
 * arguments against the cache, so the cache must be ready before decoding starts. Features, audio
 * vectors, cache and timings are kept in the session.
 */
#include "arch/canary_qwen/run.h"

#include "arch/canary_qwen/encoder.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "blocks/audio_lm/run.h"

#include <ggml-backend.h>

#include <algorithm>
#include <string>
#include <vector>

namespace transcribe::canary_qwen {
namespace {

constexpr const char * kTag = "canary_qwen";
constexpr int32_t kDumpStep = 8;

// The shared decoder fills in the placeholders, so a reworded message must keep their number,
// order and type.
const causal_lm::DecodeTexts kTexts = {
    .guard = "canary_qwen run",
    .prefill_alloc = "canary_qwen run: prefill graph allocation failed (T_prompt=%d) \u2014 out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_compute = "canary_qwen run: prefill compute failed (%d)",
    .step_context = "canary_qwen step: compute context allocation failed \u2014 out of memory.",
    .step_alloc = "canary_qwen step: decode graph allocation failed \u2014 out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
    .step_compute = "canary_qwen run: step compute failed (%d)",
    .truncated = "canary_qwen run: output truncated at %d tokens \u2014 decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
};

void dump_features(const std::vector<float> & mel, int n_mels, int n_frames) {
    const int64_t shape[2] = {n_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "frontend.mel.norm");
}

double percentile(const std::vector<double> & sorted, double q) {
    const size_t i = std::min(static_cast<size_t>(static_cast<double>(sorted.size() - 1) * q), sorted.size() - 1);
    return sorted[i];
}

// The step graph's size and its most common operations, in operation order.
void log_step_graph(ggml_cgraph * graph) {
    if (graph == nullptr) return;
    const int n = ggml_graph_n_nodes(graph);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
    // Operations are tallied by their ggml code. The print loop below walks the codes upwards and
    // stops after twelve that occur, so the printed counts need not add up to n_nodes.
    constexpr int kCodes = 101, kShown = 12;
    int counts[kCodes] = {};
    for (int i = 0; i < n; ++i) {
        const int op = static_cast<int>(ggml_graph_node(graph, i)->op);
        if (op >= 0 && op < kCodes && op < GGML_OP_COUNT) ++counts[op];
    }
    for (int op = 0, shown = 0; op < kCodes && shown < kShown; ++op) {
        if (counts[op] == 0) continue;
        log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
                counts[op]);
        ++shown;
    }
}

void log_profile(const causal_lm::GreedyResult & r, int32_t n_prompt, int32_t n_kv, bool flash) {
    const size_t steps = r.step_us.size();
    int64_t compute_us = 0;
    for (int64_t us : r.step_us) compute_us += us;
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%zu use_flash=%d", n_prompt, n_kv,
            steps, flash ? 1 : 0);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", r.prefill_us / 1e3);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
            r.upload_us / 1e3, compute_us / 1e3, r.readback_us / 1e3);
    // Without steps the means below would divide by zero and the percentiles would have no element
    // to pick.
    if (steps == 0) return;
    std::vector<double> ms;
    for (int64_t us : r.step_us) ms.push_back(static_cast<double>(us) / 1e3);
    std::sort(ms.begin(), ms.end());
    const double n = static_cast<double>(steps);
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
            compute_us / 1e3 / n, percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99), ms.front(), ms.back());
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", r.upload_us / 1e3 / n);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", r.readback_us / 1e3 / n);
}


}  // namespace

void store_result(CanaryQwenSession & s, const Tokenizer & tok, std::vector<int32_t> ids, int32_t eos, int n_samples,
                  int32_t rate) {
    // At most one end token is dropped, and the empty test comes first because back() needs an
    // element. ids is the function's own copy, so the caller's tokens stay as they were.
    if (!ids.empty() && ids.back() == eos) ids.pop_back();
    const std::string text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.full_text = text;
    s.raw_text = text;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    transcribe_session::SegmentEntry segment;
    segment.text = text;
    // The segment ends where the audio ends: 48000 samples at 16000 Hz give 3000 ms. The product
    // is 64-bit because in 32 bits it would overflow past 2147483 samples, about 134 s at that
    // rate.
    segment.t1_ms = rate > 0 ? int64_t{n_samples} * 1000 / rate : 0;
    // This appends, so it relies on run() having cleared the previous result; an empty transcript
    // still adds a segment.
    s.segments.push_back(std::move(segment));
    s.has_result = true;
}

// Checks what the splice depends on before describing the prompt to the shared builder; bad
// arguments give an empty record with the reason logged.
causal_lm::PrefillGraph build_prefill_graph(ggml_context * ctx, const CanaryQwenWeights & w,
                                            const CanaryQwenHParams & hp, const causal_lm::KvCache & cache,
                                            int32_t n_prompt, int32_t t_audio, int32_t prefix, int32_t suffix,
                                            bool flash, bool last_only) {
    if (ctx == nullptr || n_prompt <= 0 || t_audio < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", n_prompt, t_audio);
        return {};
    }
    // The three parts must tile the prompt exactly, or audio vectors would land on text tokens: 6
    // + 13 + 5 fits n_prompt = 24 and nothing else. The sum is 64-bit so that large lengths cannot
    // wrap into a match.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + t_audio + suffix != n_prompt) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix, t_audio,
                suffix, n_prompt);
        return {};
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: kv_cache not initialized");
        return {};
    }
    // A prompt that exactly fills the cache is accepted here; leaving room for output is the job
    // of run().
    if (n_prompt > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", n_prompt,
                cache.n_ctx);
        return {};
    }
    causal_lm::PrefillShape shape;
    shape.tokens = n_prompt;
    shape.injection = causal_lm::Injection::splice;
    shape.audio = t_audio;
    shape.prefix = prefix;
    shape.suffix = suffix;
    shape.flash = flash;
    shape.last_only = last_only;
    return causal_lm::build_prefill(ctx, w.decoder, decoder_params(hp), cache, shape, debug::enabled(), kTag);
}

causal_lm::StepGraph build_step_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                      const causal_lm::KvCache & cache, int32_t n_kv, bool flash) {
    if (ctx == nullptr || n_kv <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", n_kv);
        return {};
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: kv_cache not initialized");
        return {};
    }
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
        return {};
    }
    return causal_lm::build_step(ctx, w.decoder, decoder_params(hp), cache, n_kv, flash, false, kTag);
}

// The length comes to prefix + n_audio + suffix, the sum build_prefill_graph insists on.
std::vector<int32_t> prompt_ids(const CanaryQwenModel & m, int32_t n_audio) {
    std::vector<int32_t> ids = m.prefix;
    // A negative count is raised to 0 because the conversion to size_t would make it enormous.
    ids.insert(ids.end(), static_cast<size_t>(std::max(n_audio, 0)), m.hparams.audio_locator_id);
    ids.insert(ids.end(), m.suffix.begin(), m.suffix.end());
    return ids;
}

transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params) {
    CanaryQwenSession * s = nullptr;
    const CanaryQwenModel * m = nullptr;
    if (const transcribe_status st = audio_lm::open_run(session, pcm, n_samples, params, true, s, m); st != TRANSCRIBE_OK)
        return st;
    debug::init();
    s->clear_result();
    const bool dumping = debug::enabled();
    const CanaryQwenHParams & hp = m->hparams;

    const int64_t t_mel = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    const transcribe_status mel = m->frontend->compute(pcm, static_cast<size_t>(n_samples), s->features, n_mels,
                                                       n_frames, s->n_threads, 0);
    if (mel != TRANSCRIBE_OK)
        return log_error(mel, "canary_qwen run: MelFrontend::compute failed (%s)", transcribe_status_string(mel));
    s->mel_us = ggml_time_us() - t_mel;
    if (dumping) dump_features(s->features, n_mels, n_frames);
    // The frame count returned here, not the one from compute, must go to the encoder, which sizes
    // its input from it. The dump above is taken before this step.
    n_frames = m->frontend->drop_nemo_padding_frame(s->features, n_frames, static_cast<size_t>(n_samples));
    if (const transcribe_status st = run_encoder(*s, *m, n_frames); st != TRANSCRIBE_OK) return st;

    const int32_t n_audio = static_cast<int32_t>(s->audio.size() / static_cast<size_t>(hp.output_dim));
    const std::vector<int32_t> ids = prompt_ids(*m, n_audio);
    const int32_t n_prompt = static_cast<int32_t>(ids.size()), ctx = causal_lm::context_limit(*s, hp.dec_max_position_embeddings);
    // Checked after encoding because the token count is taken from the encoder's output. A prompt
    // that leaves exactly the minimum budget still passes, and the 64-bit sum cannot overflow.
    if (int64_t{n_prompt} + causal_lm::k_min_output_budget > ctx)
        return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                         "canary_qwen run: input too long \u2014 %d audio + %d prompt tokens leave no room for output "
                         "within the %d-token context (need %d). Shorten the audio (see "
                         "transcribe_capabilities.max_audio_ms) or split it into segments.",
                         n_audio, n_prompt - n_audio, ctx, n_prompt + causal_lm::k_min_output_budget);
    const int32_t budget = causal_lm::output_budget(n_audio, m->decoder_budget.ms_per_audio_token, ctx, n_prompt);
    const causal_lm::DecoderShape shape = decoder_shape(hp);
    const int32_t n_kv = causal_lm::pow2_window(n_prompt + budget, ctx);
    // This must precede decoding: the step callback reads s->kv when it is called, and the
    // builders refuse a cache without tensors or one shorter than they need.
    if (const transcribe_status st = audio_lm::ensure_run_kv(*s, *m, n_kv, shape, "canary_qwen"); st != TRANSCRIBE_OK)
        return st;

    const int64_t t_dec = ggml_time_us();
    const int32_t prefix = static_cast<int32_t>(m->prefix.size());
    ggml_cgraph * step_graph = nullptr;  // lives in the session's graph context until the next run
    const causal_lm::DecoderGraphs graphs = {
        .prefill = audio_lm::splice_prefill(build_prefill_graph, m->weights, hp, s->kv),
        .chunk = nullptr,
        .step =
            [&](ggml_context * c, int32_t n) {
                causal_lm::StepGraph g = build_step_graph(c, m->weights, hp, s->kv, n, s->flash_decoder);
                // Keeps the graph built last, so that the profile can list its operations after
                // decoding.
                step_graph = g.graph;
                return g;
            },
    };
    // The request is given a pointer into s->audio, so that vector must not be resized until
    // decoding is over.
    causal_lm::GreedyRequest request = causal_lm::splice_request(ids, s->audio.data(), n_audio, prefix, shape, budget,
                                                                 hp.eos_id, s->flash_decoder, dumping);
    request.dump_step_at = kDumpStep;
    causal_lm::GreedyResult result;
    if (const transcribe_status st = causal_lm::decode_greedy(*s, s->kv, graphs, request, kTexts, result);
        st != TRANSCRIBE_OK)
        return st;
    // The stop status is held back and returned at the end, so the text decoded so far is stored
    // even when the status is not TRANSCRIBE_OK.
    const transcribe_status stopped = causal_lm::record_stop(*s, result.stop);
    store_result(*s, m->tokenizer_, result.tokens, hp.eos_id, n_samples, hp.frontend.mel.sample_rate);
    // Covers graph building, prefill, steps and detokenising, but not the cache allocation, which
    // came before t_dec.
    s->decode_us = ggml_time_us() - t_dec;
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        log_step_graph(step_graph);
        log_profile(result, n_prompt, causal_lm::pow2_window(n_prompt + budget, s->kv.n_ctx), s->flash_decoder);
    }
    return stopped;
}

}  // namespace transcribe::canary_qwen
