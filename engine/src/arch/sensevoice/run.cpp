#include "arch/sensevoice/run.h"

#include "arch/sensevoice/encoder.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/batch_masks.h"
#include "blocks/batch_run.h"
#include "blocks/sanm.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace transcribe::sensevoice {
namespace {

constexpr size_t kGraphCtxBytes = size_t{8} << 20;
constexpr int kSchedNodes = 8192;
constexpr int kWindowSeconds = 30;
constexpr int32_t kEventQuery = 1, kEmotionQuery = 2;
constexpr int32_t kBlank = 0;

// Which runs the session can serve: its model's, with weights and front end.
const SenseVoiceModel * usable_model(const transcribe_session * session) {
    const auto * m = session != nullptr ? dynamic_cast<const SenseVoiceModel *>(session->model) : nullptr;
    return m != nullptr && !m->plan.backends.empty() && m->frontend != nullptr ? m : nullptr;
}

const char * run_language(const transcribe_run_params * params) {
    return params != nullptr ? params->language : nullptr;
}

bool auto_language(const char * language) {
    return language == nullptr || *language == '\0' || std::strcmp(language, "auto") == 0;
}

void warn_long(int64_t ms, int index) {
    const char * advice =
        "beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows "
        "quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
        "transcribe_capabilities.max_audio_ms.";
    char tail[256];
    std::snprintf(tail, sizeof tail, advice, kWindowSeconds, kWindowSeconds);
    if (index < 0) {
        log_msg(TRANSCRIBE_LOG_WARN, "sensevoice run: audio is %.1f s, %s", static_cast<double>(ms) / 1000.0, tail);
    } else {
        log_msg(TRANSCRIBE_LOG_WARN, "sensevoice run: utterance %d: audio is %.1f s, %s", index,
                static_cast<double>(ms) / 1000.0, tail);
    }
}

transcribe_status fresh_graph_context(SenseVoiceSession & s) {
    s.graph_ctx.reset();  // first, so two contexts never live at once
    s.graph_ctx.reset(ggml_init(ggml_init_params{kGraphCtxBytes, nullptr, true}));
    if (!s.graph_ctx)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "sensevoice run: compute context allocation failed \u2014 out of memory. Split long audio "
                         "into shorter segments (see transcribe_capabilities.max_audio_ms).");
    return TRANSCRIBE_OK;
}

transcribe_status allocate(SenseVoiceSession & s, const SenseVoiceModel & m, ggml_cgraph * graph) {
    if (s.sched == nullptr) {
        std::vector<ggml_backend_t> backends = m.plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kSchedNodes,
                                         false, true);
        if (s.sched == nullptr)
            return log_error(TRANSCRIBE_ERR_BACKEND, "sensevoice run: ggml_backend_sched_new failed");
    }
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "sensevoice", 0, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "sensevoice run: encoder graph allocation failed \u2014 out of memory. Split long audio "
                         "into shorter segments (see transcribe_capabilities.max_audio_ms).");
    return TRANSCRIBE_OK;
}

// The language, event, emotion and text-normalisation queries of the run.
void upload_queries(const SenseVoiceEncoderGraph & g, const SenseVoiceHParams & hp,
                    const transcribe_run_params * params) {
    const int32_t lid = resolve_lid_idx(hp, run_language(params));
    const int32_t event_emo[2] = {kEventQuery, kEmotionQuery};
    const int32_t textnorm = params != nullptr && params->itn == TRANSCRIBE_TOGGLE_OFF ? hp.woitn : hp.withitn;
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof textnorm);
}

void upload_positions(SenseVoiceSession & s, const SenseVoiceHParams & hp, ggml_tensor * pe, int positions) {
    sanm::build_sinusoidal_pe(s.positions, hp.d_input, positions);
    ggml_backend_tensor_set(pe, s.positions.data(), 0, s.positions.size() * sizeof(float));
}

// Every utterance at once, padded to the longest and masked.
transcribe_status run_batch_encode(SenseVoiceSession & s, const SenseVoiceModel & m,
                                   const std::vector<std::vector<float>> & feats, const std::vector<int32_t> & frames,
                                   const int * n_samples, const transcribe_run_params * params, int64_t mel_us) {
    const SenseVoiceHParams & hp = m.hparams;
    const int n = static_cast<int>(feats.size());
    const int longest = *std::max_element(frames.begin(), frames.end());
    const bool padded = std::any_of(frames.begin(), frames.end(), [&](int32_t t) { return t != longest; });
    for (int i = 0; i < n; ++i) {
        const int64_t ms = int64_t{n_samples[i]} * 1000 / hp.sample_rate;
        if (ms > k_max_audio_ms) warn_long(ms, i);
    }
    const size_t row = static_cast<size_t>(hp.d_input), stride = static_cast<size_t>(longest) * row;
    s.features.assign(static_cast<size_t>(n) * stride, 0.0f);
    for (int i = 0; i < n; ++i) std::copy(feats[i].begin(), feats[i].end(), s.features.begin() + i * stride);

    if (const transcribe_status st = fresh_graph_context(s); st != TRANSCRIBE_OK) return st;
    const SenseVoiceEncoderGraph g = build_encoder_graph(s.graph_ctx.get(), m.weights, hp, longest, n, padded);
    if (g.output == nullptr || g.graph == nullptr || g.features == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = allocate(s, m, g.graph); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
    upload_queries(g, hp, params);
    const int positions = longest + k_prefix;
    if (g.pe == nullptr) return TRANSCRIBE_ERR_GGUF;
    upload_positions(s, hp, g.pe, positions);
    std::vector<int32_t> lengths(frames);
    for (int32_t & l : lengths) l += k_prefix;
    if (padded) {
        fill_keypad_mask(g.attn_pad_mask, lengths, positions, n);
        fill_valid_frame_mask(g.conv_pad_mask, lengths, positions, n);
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "sensevoice run_batch: graph compute failed (%d)",
                         static_cast<int>(st));
    const int64_t encode_us = ggml_time_us() - t0;
    s.mel_us = mel_us;
    s.encode_us = encode_us;

    const int vocab = hp.vocab_size;
    const size_t slice = static_cast<size_t>(positions) * static_cast<size_t>(vocab);
    s.log_probs.resize(static_cast<size_t>(n) * slice);
    ggml_backend_tensor_get(g.output, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    return decode_batch_slices(s, n, s.log_probs.data(), slice, encode_us, mel_us, [&](int i, const float * lp) {
        const int32_t length = lengths[static_cast<size_t>(i)];
        if (debug::enabled()) {
            const std::string name = "ctc.log_probs.b" + std::to_string(i);
            const int64_t shape[2] = {length, vocab};
            debug::dump_host_f32(name.c_str(), lp, int64_t{length} * vocab, shape, 2, "ctc.log_probs");
        }
        decode_and_populate(s, m, params, lp, length, vocab, run_language(params), n_samples[i]);
        return TRANSCRIBE_OK;
    });
}

// The kept ids' text; only the non-control ones unless specials are kept.
std::string decode_text(const Tokenizer & tok, const std::vector<int32_t> & ids, bool with_controls) {
    std::vector<int32_t> shown;
    for (int32_t id : ids)
        if (with_controls || !tok.is_control(id)) shown.push_back(id);
    return tok.decode(shown.data(), static_cast<int32_t>(shown.size()));
}

std::string drop_leading_space(std::string text) {
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

// The language a leading tag <|xx|> names, when it is one the model has a query for.
std::string tagged_language(const Tokenizer & tok, int32_t id) {
    if (!tok.is_control(id)) return {};
    const std::string piece = drop_leading_space(tok.decode(&id, 1));
    if (piece.size() < 5 || piece.compare(0, 2, "<|") != 0 || piece.compare(piece.size() - 2, 2, "|>") != 0) return {};
    const std::string code = piece.substr(2, piece.size() - 4);
    for (const char * known : {"zh", "en", "yue", "ja", "ko"})
        if (code == known) return code;
    return {};
}

}  // namespace

int32_t resolve_lid_idx(const SenseVoiceHParams & hp, const char * language) {
    if (auto_language(language)) return hp.lang_auto;
    const std::pair<const char *, int32_t> codes[] = {
        {"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
        {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech},
    };
    for (const auto & [code, id] : codes)
        if (std::strcmp(language, code) == 0) return id;
    return hp.lang_auto;
}

void decode_and_populate(SenseVoiceSession & s, const SenseVoiceModel & m, const transcribe_run_params * params,
                         const float * lp, int n_positions, int vocab_size, const char * language, int n_samples) {
    const int64_t t0 = ggml_time_us();
    s.kept.clear();
    int32_t previous = -1;
    for (int p = 0; p < n_positions && vocab_size >= 2; ++p) {
        const float * row = lp + static_cast<size_t>(p) * static_cast<size_t>(vocab_size);
        int32_t best = 0;
        for (int32_t v = 1; v < vocab_size; ++v)
            if (row[v] > row[best]) best = v;
        if (best != kBlank && best != previous) s.kept.push_back(best);
        previous = best;
    }
    if (s.kept.empty()) {
        s.decode_us = ggml_time_us() - t0;
        return;
    }
    const Tokenizer & tok = m.tokenizer_;
    if (auto_language(language)) s.detected_language = tagged_language(tok, s.kept.front());
    for (int32_t id : s.kept) {
        transcribe_session::TokenEntry token;
        token.id = id;
        token.text = tok.decode(&id, 1);
        token.word_index = -1;
        s.tokens.push_back(std::move(token));
    }
    const bool keep_specials = params != nullptr && params->keep_special_tokens;
    s.full_text = drop_leading_space(decode_text(tok, s.kept, keep_specials));
    s.raw_text = decode_text(tok, s.kept, true);
    transcribe_session::SegmentEntry segment;
    segment.text = s.full_text;
    segment.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / m.hparams.sample_rate);
    segment.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(segment));
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    s.decode_us = ggml_time_us() - t0;
}

transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params) {
    auto * s = dynamic_cast<SenseVoiceSession *>(session);
    if (s == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const SenseVoiceModel * m = usable_model(s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    s->clear_result();
    s->mel_us = s->encode_us = s->decode_us = 0;
    const SenseVoiceHParams & hp = m->hparams;
    const int64_t ms = int64_t{n_samples} * 1000 / hp.sample_rate;
    if (ms > k_max_audio_ms) warn_long(ms, -1);

    const int64_t t0 = ggml_time_us();
    const int frames = m->frontend->compute(pcm, static_cast<size_t>(n_samples), s->features);
    s->mel_us = ggml_time_us() - t0;
    if (frames <= 0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "sensevoice run: input too short for kaldi fbank (n_samples=%d \u2192 T_lfr=0)", n_samples);

    if (const transcribe_status st = fresh_graph_context(*s); st != TRANSCRIBE_OK) return st;
    const SenseVoiceEncoderGraph g = build_encoder_graph(s->graph_ctx.get(), m->weights, hp, frames, 1, false);
    if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = allocate(*s, *m, g.graph); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_set(g.features, s->features.data(), 0, s->features.size() * sizeof(float));
    upload_queries(g, hp, params);
    if (g.pe == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "sensevoice run: pe.in not found in graph");
    upload_positions(*s, hp, g.pe, frames + k_prefix);
    if (debug::enabled()) {
        const int64_t shape[2] = {frames, hp.d_input};
        debug::dump_host_f32("frontend.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                             "frontend.in");
    }
    configure_sched_n_threads(s->sched, s->n_threads);
    const int64_t t1 = ggml_time_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s->sched, g.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "sensevoice run: graph compute failed (%d)", static_cast<int>(st));
    s->encode_us = ggml_time_us() - t1;
    if (debug::enabled()) dump_encoder_taps(g);

    const int positions = frames + k_prefix;
    s->log_probs.resize(static_cast<size_t>(positions) * static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.output, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
    decode_and_populate(*s, *m, params, s->log_probs.data(), positions, hp.vocab_size, run_language(params), n_samples);
    return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * n_samples, int n,
                            const transcribe_run_params * params) {
    auto * s = dynamic_cast<SenseVoiceSession *>(session);
    if (s == nullptr || pcm == nullptr || n_samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const SenseVoiceModel * m = usable_model(s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    s->results.clear();

    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int32_t> frames(static_cast<size_t>(n), 0);
    const int64_t t0 = ggml_time_us();
    const bool all = parallel_for_all(n, s->n_threads, [&](int i) {
        if (pcm[i] == nullptr || n_samples[i] <= 0) return false;
        frames[static_cast<size_t>(i)] =
            m->frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), feats[static_cast<size_t>(i)]);
        return frames[static_cast<size_t>(i)] > 0;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    if (!all) {
        return run_batch_serial(*s, pcm, n_samples, n,
                                [&](const float * samples, int count) { return run(s, samples, count, params); });
    }
    return run_batch_encode(*s, *m, feats, frames, n_samples, params, mel_us);
}

}  // namespace transcribe::sensevoice
