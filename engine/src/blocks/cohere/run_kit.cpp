/*
 * Takes one utterance from samples to a stored text result: features, encoder pass,
 * cross-attention cache, prompt pass, then helpers for the token loop and the result. The three
 * graph passes share one pattern, in which a fresh context is made, the graph is built and
 * allocated, inputs are uploaded, and only then is it computed and read. They also share the
 * session's context and scheduler, so each pass displaces the graph before it and anything needed
 * later must be copied out first. encode_utterance is the one that readies the scheduler, and the
 * other two passes expect it to exist. The encoder output travels between them as host floats, and
 * the prompt pass attends to the cache that fill_cross_cache has filled.
 */
#include "blocks/cohere/run_kit.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/scratch.h"
#include "base/threads.h"
#include "blocks/conformer.h"
#include "blocks/repetition_guard.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

namespace transcribe::cohere {

// For any other mode the encoder entry is a marker rather than a tensor type, cast to ggml_type
// only so that it fits the field. It is meant for the attention builder that knows kKvCastAuto and
// must not be used to create a tensor.
Precision precision_of(int32_t mode) {
    if (mode == TRANSCRIBE_PRECISION_F16) return {GGML_TYPE_F16, GGML_TYPE_F16};
    if (mode == TRANSCRIBE_PRECISION_F32) return {GGML_TYPE_F32, GGML_TYPE_F32};
    return {static_cast<ggml_type>(conformer::kKvCastAuto), GGML_TYPE_F16};
}

void configure_session(transcribe_session & s, BackendKind primary, const transcribe_session_params * params,
                       bool & flash_encoder, bool & flash_decoder) {
    // n_ctx is read only if the caller's struct is long enough to hold the whole field, so a
    // caller built with a shorter struct is not read past its end. Otherwise the session keeps the
    // n_ctx it had.
    if (params != nullptr && params->struct_size >= offsetof(transcribe_session_params, n_ctx) + sizeof(int32_t))
        s.n_ctx = params->n_ctx;
    // These are defaults, with encoder flash attention off on Metal. The environment overrides
    // come last, or the assignments would wipe them out.
    flash_encoder = primary != BACKEND_METAL;
    flash_decoder = true;
    flash::apply_env_overrides(flash_encoder, flash_decoder);
}

transcribe_status utterance_features(SessionCore & s, const MelFrontend & mel, const CohereHParams & hp,
                                     int64_t max_audio_ms, const float * samples, int n, bool trim, const char * family,
                                     std::vector<float> & out, int & frames) {
    const int64_t t0 = ggml_time_us();
    int mels = 0;
    if (const transcribe_status st = mel.compute(samples, static_cast<size_t>(n), out, mels, frames, 0, 0);
        st != TRANSCRIBE_OK)
        return log_error(st, "%s run: MelFrontend::compute failed (%s)", family, transcribe_status_string(st));
    s.mel_us = ggml_time_us() - t0;
    // Trimming must come before the length test. With a table of 5000 and factor 8, 40000 frames
    // give 5000 encoder frames and pass, but one padding frame more gives 5001 and would refuse a
    // clip of exactly the permitted length. mel_us is taken before this step and leaves it out.
    if (trim) frames = mel.drop_nemo_padding_frame(out, frames, static_cast<size_t>(n));
    // Without a known table length no limit is applied here.
    if (hp.pos_emb_max_len > 0) {
        const int t_enc = cohere_predict_t_enc(frames, hp.subsampling_factor);
        if (t_enc > hp.pos_emb_max_len)
            return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                             "%s run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s "
                             "max). See transcribe_capabilities.max_audio_ms.",
                             family, t_enc, hp.pos_emb_max_len, static_cast<double>(max_audio_ms) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

// On success host.out holds width * t_enc floats, row after row of one encoder frame each. out
// points to a tensor of the session's graph, so it is usable only until the next pass renews the
// context or resets the scheduler; t_enc is written on success only.
transcribe_status encode_utterance(transcribe_session & s, const EncoderPass & pass, int frames, EncoderHost host,
                                   ggml_tensor *& out, int & t_enc,
                                   const std::function<void(const CohereEncoderGraph &)> & dump) {
    constexpr size_t kContextBytes = size_t{8} << 20;
    constexpr int kSchedNodes = 16384;
    const char * family = pass.style.family;
    out = nullptr;
    if (!fresh_graph_context(s, kContextBytes)) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", pass.context_failed);
    const CohereEncoderGraph g = build_encoder_graph(s.graph_ctx.get(), pass.weights, pass.hp, frames,
                                                     precision_of(s.precision).encoder, pass.flash, pass.backend_name,
                                                     pass.style);
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!ready_scheduler(s, pass.plan.backends, kSchedNodes))
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s run: ggml_backend_sched_new failed", family);
    // The string owns the fallback text while its c_str() is in use below.
    const std::string alloc_failed = pass.alloc_failed != nullptr
                                         ? pass.alloc_failed
                                         : std::string(family) + " run: encoder graph allocation failed — out of memory.";
    // The context holds only descriptions of tensors, so the inputs have no memory to upload into
    // until this succeeds.
    if (const transcribe_status st = allocate_graph(s, g.graph, family, 0, alloc_failed.c_str()); st != TRANSCRIBE_OK)
        return st;
    upload(g.mel_in, host.mel);
    // The table is sized from the frame count of the built output, not from a prediction, so its
    // 2T' - 1 rows fit the graph's input. A graph without blocks has no such input.
    if (g.pos_emb != nullptr) {
        relative_positions(static_cast<int>(g.out->ne[1]), pass.hp.enc_d_model, host.inv_freq, host.pos_emb);
        upload(g.pos_emb, host.pos_emb);
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    // encode_us covers the computation alone, without graph building, allocation or uploads.
    const int64_t t0 = ggml_time_us();
    if (const transcribe_status st = compute_graph(s, g.graph, pass.compute_failed); st != TRANSCRIBE_OK) return st;
    s.encode_us = ggml_time_us() - t0;
    // Called without a test, so the caller must pass a real callable, even one that does nothing:
    // an empty std::function throws. It runs while the graph's tensors still hold their data.
    dump(g);
    out = g.out;
    const int width = static_cast<int>(g.out->ne[0]), t = static_cast<int>(g.out->ne[1]);
    if (width < 1 || t < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s run: encoder output has degenerate shape [%d, %d]", family, width, t);
    // The copy to the host is what lets the output outlive this graph. The size is widened before
    // multiplying and counts F32 elements.
    host.out.resize(static_cast<size_t>(width) * t);
    ggml_backend_tensor_get(g.out, host.out.data(), 0, host.out.size() * sizeof(float));
    t_enc = t;
    return TRANSCRIBE_OK;
}

// encoder_out must match the width and the pass.t_enc the graph is built for, which is what
// encode_utterance returned.
transcribe_status fill_cross_cache(transcribe_session & s, const DecoderPass & pass,
                                   const std::vector<float> & encoder_out) {
    const std::string family = pass.style.family;
    if (!fresh_graph_context(s, size_t{4} << 20))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", pass.cross_context_failed);
    const CohereCrossGraph g =
        build_cross_kv_graph(s.graph_ctx.get(), pass.weights, pass.hp, pass.cache, pass.t_enc, pass.style);
    if (g.graph == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "%s run: build_cross_kv_graph failed", family.c_str());
    if (const transcribe_status st = allocate_graph(s, g.graph, family.c_str(), 1, pass.cross_alloc_failed);
        st != TRANSCRIBE_OK)
        return st;
    upload(g.encoder_out, encoder_out);
    // The family is joined in beforehand because compute_graph uses the message as a format and
    // supplies one integer, the ggml status, for the %d.
    const std::string failed = family + " run: cross_kv compute failed (%d)";
    if (const transcribe_status st = compute_graph(s, g.graph, failed.c_str()); st != TRANSCRIBE_OK) return st;
    // Set only after the computation succeeded, so that a failed pass does not mark the cache as
    // ready.
    pass.cache.cross_ready = true;
    return TRANSCRIBE_OK;
}

transcribe_status run_prompt(transcribe_session & s, const DecoderPass & pass, const std::vector<int32_t> & prompt,
                             const std::function<void(const CohereDecoderGraph &)> & dump, int32_t & first) {
    const std::string family = pass.style.family;
    if (!fresh_graph_context(s, size_t{4} << 20))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", pass.prompt_context_failed);
    const int n = static_cast<int>(prompt.size());
    // n_past is 0, so the prompt is written from the first cache row. With debugging on, the graph
    // is built without its argmax node and the token is picked from the logits on the host further
    // down.
    const CohereDecoderGraph g = build_decoder_graph_kv(s.graph_ctx.get(), pass.weights, pass.hp, pass.cache, n, 0,
                                                        pass.t_enc, !debug::enabled(), pass.flash, pass.style);
    if (g.graph == nullptr || g.logits == nullptr)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s run: build_decoder_graph_kv (prompt) failed", family.c_str());
    if (const transcribe_status st = allocate_graph(s, g.graph, family.c_str(), 2, pass.prompt_alloc_failed);
        st != TRANSCRIBE_OK)
        return st;
    upload(g.token_ids, prompt);
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
    upload(g.pos_ids, positions);
    // There is no mask for a prompt of one token, which has nothing later to hide. For three
    // tokens the rows are [0, -1e9, -1e9], [0, -1e9 only in the last place] and all 0: query q may
    // see keys 0 to q. The value is added before the softmax and is large enough to push the
    // hidden weights to zero.
    if (g.causal_mask != nullptr) {
        std::vector<float> mask(static_cast<size_t>(n) * n, 0.0f);
        for (int q = 0; q < n; ++q)
            for (int k = q + 1; k < n; ++k) mask[static_cast<size_t>(q * n + k)] = -1e9f;
        upload(g.causal_mask, mask);
    }
    const std::string failed = family + " run: decoder prompt compute failed (%d)";
    if (const transcribe_status st = compute_graph(s, g.graph, failed.c_str()); st != TRANSCRIBE_OK) return st;
    dump(g);
    // The cache counts the prompt rows as filled only now that they have been computed; the next
    // token goes to position n.
    pass.cache.set_n_past(n);
    // Old results go before new ones are added, since set_text_result appends its segment instead
    // of replacing the list.
    s.clear_result();
    first = g.argmax != nullptr ? read_token(g.argmax) : argmax_last_row(g.logits);
    return TRANSCRIBE_OK;
}

// ms is the duration of one encoder frame. 125 frames of 80 ms are 10 s, so 120 tokens are wanted;
// a min_budget of 64 leaves that alone and a room of 100 cuts it to 100. Room is applied last and
// wins even over the minimum. Without a duration the wish is one token per frame.
int generation_budget(double ms, int t_enc, int min_budget, int room) {
    constexpr int kTokensPerSecond = 12;
    const double wanted = ms > 0.0 ? static_cast<double>(t_enc) * ms / 1000.0 * kTokensPerSecond : t_enc;
    // Clamped while still a double, because converting a value outside int's range is undefined.
    const int clamped = static_cast<int>(std::clamp(wanted, 0.0, static_cast<double>(INT_MAX)));
    return std::min(std::max(clamped, min_budget), room);
}

// Returns true while decoding should go on. The end token sets ended and is not stored; a
// repetition stop leaves ended alone and marks the session instead, so the caller can tell the two
// apart. ended is never cleared here, so it must start out false.
bool accept_token(transcribe_session & s, std::vector<int32_t> & tokens, int32_t token, int32_t eos, bool & ended,
                  const char * label) {
    if (token == eos) {
        ended = true;
        return false;
    }
    // Stored before the check so that the guard judges the sequence with the new token in it.
    tokens.push_back(token);
    if (stop_on_repetition(tokens, label, TRANSCRIBE_LOG_WARN)) {
        s.truncated = s.repetition_stopped = true;
        return false;
    }
    return true;
}

// The reset releases the previous graph's allocation, so its tensors must have been read by then.
// The message is printed through "%s" and may contain percent signs, unlike the one given to
// compute_graph.
transcribe_status allocate_graph(SessionCore & s, ggml_cgraph * graph, const char * family, int site,
                                 const char * message) {
    ggml_backend_sched_reset(s.sched);
    if (alloc_sched_graph(s.sched, graph, family, site, -1)) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", message);
}

// message is itself the printf format and may use at most one %d, for the status.
transcribe_status compute_graph(SessionCore & s, ggml_cgraph * graph, const char * message) {
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph);
    if (st == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_BACKEND, message, static_cast<int>(st));
}

// Copies just the first I32 element, which is the whole tensor for a one-token argmax.
int32_t read_token(const ggml_tensor * t) {
    int32_t id = 0;
    ggml_backend_tensor_get(t, &id, 0, sizeof id);
    return id;
}

// Only the last row predicts the next token, so only that row is fetched: with 4 rows the offset
// is 3 * nb[1] bytes. The logits must be F32 with at least one row. Among equal maxima the lowest
// id wins.
int32_t argmax_last_row(const ggml_tensor * logits) {
    const int64_t v = logits->ne[0], n = logits->ne[1];
    std::vector<float> row(static_cast<size_t>(v));
    ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(n - 1) * logits->nb[1], row.size() * sizeof(float));
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Removes at most one leading space, so two spaces leave one, while raw_text keeps the string as
// given. An empty text still yields one segment and has_result.
void set_text_result(transcribe_session & s, std::string raw, std::string text) {
    s.raw_text = std::move(raw);
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    transcribe_session::SegmentEntry segment;
    segment.text = text;
    s.segments.push_back(segment);
    s.full_text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
}

// Writes one row of d values for each relative position from t - 1 down to -(t - 1): t = 3 gives
// 2, 1, 0, -1, -2. Sine and cosine alternate along a row, so position 0 reads 0, 1, 0, 1 and so
// on. For d = 4 the two frequencies are 1 and about 0.01. Both vectors belong to the caller and
// keep their capacity between calls.
void relative_positions(int t, int d, std::vector<float> & inv_freq, std::vector<float> & out) {
    inv_freq.resize(static_cast<size_t>(d / 2));
    for (int i = 0; i < d / 2; ++i) inv_freq[static_cast<size_t>(i)] = std::exp(-9.2103405f / d * 2.0f * i);
    out.assign(static_cast<size_t>(d) * (2 * t - 1), 0.0f);
    for (int k = 0; k < 2 * t - 1; ++k) {
        const float p = static_cast<float>(t - 1 - k);
        float * row = out.data() + static_cast<size_t>(k) * d;
        for (int i = 0; i < d / 2; ++i) {
            row[2 * i] = std::sin(p * inv_freq[static_cast<size_t>(i)]);
            row[2 * i + 1] = std::cos(p * inv_freq[static_cast<size_t>(i)]);
        }
    }
}

}  // namespace transcribe::cohere
