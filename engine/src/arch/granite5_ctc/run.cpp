#include "arch/granite5_ctc/run.h"

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/batch_run.h"
#include "blocks/clip_length.h"
#include "blocks/ctc_greedy.h"

#include <ggml-backend.h>

#include <algorithm>
#include <string>

namespace transcribe::granite5_ctc {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs of spaces, tabs and line ends become one space, none at either end.
std::string normalise_whitespace(const std::string & raw) {
    std::string out;
    bool gap = false;
    for (const char c : raw) {
        if (is_space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

// The model when the session can run: back ends and a front end present.
const Granite5CtcModel * usable_model(const Granite5CtcSession & s) {
    const auto * m = dynamic_cast<const Granite5CtcModel *>(s.model);
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return nullptr;
    return m;
}

void copy_scores(Granite5CtcSession & s, const EncoderBuild & b) {
    s.scores.resize(static_cast<size_t>(ggml_nelements(b.scores)));
    ggml_backend_tensor_get(b.scores, s.scores.data(), 0, s.scores.size() * sizeof(float));
}

// Decodes T frames of V scores into the session's result; `index` names a
// batch member's dump (-1 for a single run).
void decode_and_populate(Granite5CtcSession & s, const Granite5CtcModel & m, const float * scores, int T, int V,
                         int64_t duration, int index) {
    if (debug::enabled()) {
        const std::string name = index >= 0 ? "dec.ctc_logits.b" + std::to_string(index) : "dec.ctc_logits";
        const int64_t shape[2] = {T, V};
        debug::dump_host_f32(name.c_str(), scores, int64_t{T} * V, shape, 2, "decoder.ctc_logits");
    }
    const int64_t t0 = ggml_time_us();
    std::vector<CtcToken> tokens;
    ctc_greedy_collapse(scores, T, V, m.hparams.blank_id, tokens);
    build_result(s, m.tokenizer_, tokens, duration);
    s.decode_us = ggml_time_us() - t0;
}

}  // namespace

void ctc_greedy_collapse(const float * scores, int T, int V, int32_t blank, std::vector<CtcToken> & out) {
    out.clear();
    for (const ctc::Emission & e : ctc::greedy(scores, T, V, blank, {}, true)) out.push_back({e.id, e.p});
}

void build_result(transcribe_session & s, const Tokenizer & tokenizer, const std::vector<CtcToken> & tokens,
                  int64_t duration) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    std::vector<int32_t> ids;
    for (const CtcToken & t : tokens) {
        transcribe_session::TokenEntry e;
        e.id = t.id;
        e.text = tokenizer.decode(&t.id, 1);
        e.p = t.p;
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    s.has_result = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    if (ids.empty()) return;
    s.raw_text = tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.full_text = normalise_whitespace(s.raw_text);
    transcribe_session::SegmentEntry segment;
    segment.text = s.full_text;
    segment.t1_ms = std::max<int64_t>(duration, 0);
    segment.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(segment));
}

transcribe_status run(transcribe_session * base, const float * samples, int n, const transcribe_run_params *) {
    auto * s = dynamic_cast<Granite5CtcSession *>(base);
    if (s == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const Granite5CtcModel * m = usable_model(*s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    const int64_t t0 = ggml_time_us();
    const Granite5CtcHParams & hp = m->hparams;
    int rows = 0;
    if (const transcribe_status st = compute_encoder_input(*m->mel, hp, samples, n, s->n_threads, s->input_rows, rows);
        st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an "
                "encoder frame.",
                n, static_cast<double>(n) / (hp.sample_rate < 2 ? 1 : hp.sample_rate));
        return st;
    }
    // Frames the front end gives can still collapse in the encoder's subsampling.
    if (n < m->caps.min_samples)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "granite5_ctc run: audio too short — %d samples, the encoder needs at least %d", n,
                         m->caps.min_samples);
    s->mel_us = ggml_time_us() - t0;
    EncoderBuild build;
    if (const transcribe_status st = run_encoder(*s, *m, rows, {}, build); st != TRANSCRIBE_OK) return st;
    copy_scores(*s, build);
    decode_and_populate(*s, *m, s->scores.data(), build.T_out, hp.output_dim, clip_ms(n, hp.sample_rate), -1);
    return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params) {
    return run_batch_with(session, samples, n, count, params, run_encoder);
}

transcribe_status run_batch_with(transcribe_session * base, const float * const * samples, const int * n, int count,
                                 const transcribe_run_params * params, const BatchEncoder & encode) {
    auto * s = dynamic_cast<Granite5CtcSession *>(base);
    if (s == nullptr || samples == nullptr || n == nullptr || count <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const Granite5CtcModel * m = usable_model(*s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    const Granite5CtcHParams & hp = m->hparams;

    const int threads = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    const int workers = std::max(std::min(threads, count), 1);
    const int per_worker = std::max(threads / workers, 1);
    std::vector<std::vector<float>> rows(static_cast<size_t>(count));
    std::vector<int32_t> lengths(static_cast<size_t>(count), 0);
    const int64_t t0 = ggml_time_us();
    const bool all_ok = parallel_for_all(count, workers, [&](int i) {
        if (samples[i] == nullptr || n[i] <= 0) return false;
        int got = 0;
        if (compute_encoder_input(*m->mel, hp, samples[i], n[i], per_worker, rows[i], got) != TRANSCRIBE_OK)
            return false;
        lengths[i] = got;
        return got > 0;
    });
    const int64_t feature_us = ggml_time_us() - t0;

    if (all_ok) {
        const int32_t longest = *std::max_element(lengths.begin(), lengths.end());
        const size_t width = static_cast<size_t>(hp.input_dim), stride = static_cast<size_t>(longest) * width;
        s->input_rows.assign(static_cast<size_t>(count) * stride, 0.0f);
        for (size_t i = 0; i < rows.size(); ++i) std::copy(rows[i].begin(), rows[i].end(), s->input_rows.begin() + i * stride);
        EncoderBuild build;
        if (encode(*s, *m, longest, lengths, build) == TRANSCRIBE_OK) {
            copy_scores(*s, build);
            const int V = hp.output_dim;
            return decode_batch_slices(*s, count, s->scores.data(), static_cast<size_t>(V) * build.T_out, s->encode_us,
                                       feature_us, [&](int i, const float * slice) {
                                           const int T = std::min(build.T_out, build.out_lengths[static_cast<size_t>(i)]);
                                           decode_and_populate(*s, *m, slice, T, V, clip_ms(n[i], hp.sample_rate), i);
                                           return TRANSCRIBE_OK;
                                       });
        }
        s->results.clear();
    }
    return run_batch_serial(*s, samples, n, count, [&](const float * pcm, int len) { return run(s, pcm, len, params); });
}

}  // namespace transcribe::granite5_ctc
