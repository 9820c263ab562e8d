/*
 * Turns the samples of one utterance into stored text. The features pass through the encoder graph
 * and then the adaptor graph, and each output is copied to a host vector in the session, because
 * the two graphs use the same compute context and scheduler in turn. Once the audio token count is
 * known, the hotwords are fitted to what the context has left, the prompt is built, and output
 * budget and cache follow from its length. Greedy decoding then puts the audio rows in place of
 * the placeholders. encode has to run before adapt on the same session and with the same frame
 * count.
 */
#include "arch/funasr_nano/run.h"

#include "arch/funasr_nano/decoder.h"
#include "arch/funasr_nano/encoder.h"
#include "arch/funasr_nano/prompt.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "blocks/audio_lm/run.h"
#include "base/threads.h"
#include "blocks/prompting.h"
#include "blocks/sanm.h"

#include <ggml-backend.h>

#include <string>
#include <vector>

namespace transcribe::funasr_nano {
namespace {

constexpr const char * kTag = "funasr_nano run";
constexpr size_t kEncoderMib = 32;
constexpr size_t kAdaptorMib = 8;
// With 3 and 4 in kTexts, these give the encoder, adaptor, prefill and step graphs a site number
// each.
constexpr int kEncoderAllocSite = 1;
constexpr int kAdaptorAllocSite = 2;
constexpr int32_t kDumpStepAt = 8;

const causal_lm::DecodeTexts kTexts = {
    .guard = kTag,
    .prefill_alloc = "funasr_nano run: prefill graph allocation failed (T_prompt=%d) \u2014 out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_compute = "funasr_nano run: prefill graph compute failed (%d)",
    .step_alloc = "funasr_nano step: decode graph allocation failed \u2014 out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
    .step_compute = "funasr_nano run: step graph compute failed (%d)",
    .truncated = "funasr_nano run: output truncated at %d tokens \u2014 decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
    .prefill_site = 3,
    .step_site = 4,
};

// Graph compute on the session's scheduler, after its inputs were set.
transcribe_status compute(FunAsrNanoSession & s, ggml_cgraph * graph, const char * failure) {
    configure_sched_n_threads(s.sched, s.n_threads);
    // The failure text is used as a format, so it needs exactly one %d for the ggml status.
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, failure, static_cast<int>(st));
    return TRANSCRIBE_OK;
}

void read_output(const ggml_tensor * t, std::vector<float> & out) {
    // The vector is sized in floats and the copy in bytes; the two agree for an f32 tensor, which
    // the graph outputs must therefore be.
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
}



transcribe_status too_long(int32_t n_audio, int32_t prompt, int32_t ctx, int64_t need) {
    return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                     "funasr_nano run: input too long \u2014 %d audio + %d prompt tokens leave no room for output "
                     "within the %d-token context (need %lld). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it into segments.",
                     n_audio, prompt, ctx, static_cast<long long>(need));
}



}  // namespace

transcribe_status encode(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t t) {
    const FunAsrNanoHParams & hp = m.hparams;
    if (audio_lm::reset_compute_ctx(s, kEncoderMib) != TRANSCRIBE_OK)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
    const EncoderGraph g = build_encoder_graph(s.graph_ctx.get(), m.weights, hp, t);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    // adapt makes no such call and uses the scheduler set up here, one reason why it cannot run
    // first.
    if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK)
        return log_error(TRANSCRIBE_ERR_BACKEND, "funasr_nano run: ggml_backend_sched_new failed");
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "funasr_nano", kEncoderAllocSite, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: encoder graph allocation failed \u2014 out of memory.");
    // Inputs are written after allocation, since a graph tensor has no backend memory before it.
    // The byte count comes from the tensor, so s.features must hold all the values of t frames.
    ggml_backend_tensor_set(g.features, s.features.data(), 0, ggml_nbytes(g.features));
    sanm::build_sinusoidal_pe(s.positions, hp.enc_d_input, t);
    ggml_backend_tensor_set(g.positions, s.positions.data(), 0, ggml_nbytes(g.positions));
    const int64_t t0 = ggml_time_us();
    if (const transcribe_status st = compute(s, g.graph, "funasr_nano run: encoder graph compute failed (%d)");
        st != TRANSCRIBE_OK)
        return st;
    // Covers the encoder's compute alone, without graph building, allocation, upload or the
    // adaptor.
    s.encode_us = ggml_time_us() - t0;
    if (debug::enabled()) dump_encoder(g);
    read_output(g.output, s.enc_out);
    return TRANSCRIBE_OK;
}

transcribe_status adapt(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t t) {
    // The encoder's graph is finished with by now: its result lies in enc_out, so the context can
    // be used again.
    if (audio_lm::reset_compute_ctx(s, kAdaptorMib) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const AdaptorGraph g = build_adaptor_graph(s.graph_ctx.get(), m.weights, m.hparams, t);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "funasr_nano", kAdaptorAllocSite, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: adaptor graph allocation failed \u2014 out of memory.");
    ggml_backend_tensor_set(g.input, s.enc_out.data(), 0, ggml_nbytes(g.input));
    if (const transcribe_status st = compute(s, g.graph, "funasr_nano run: adaptor graph compute failed (%d)");
        st != TRANSCRIBE_OK)
        return st;
    if (debug::enabled()) dump_stages(g.dumps);
    read_output(g.output, s.adaptor_out);
    return TRANSCRIBE_OK;
}

// The language enters the prompt as chat text: one that spells a chat marker
// would open turns of its own.
transcribe_status check_language(const Tokenizer & tok, const char * language) {
    if (language == nullptr || *language == '\0') return TRANSCRIBE_OK;
    // Whatever status the text check fails with, the caller sees an unsupported language.
    if (prompting::check_plain_text(tok, language, "language") == TRANSCRIBE_OK) return TRANSCRIBE_OK;
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
}

void store_result(FunAsrNanoSession & s, std::vector<int32_t> tokens, int32_t eos, const Tokenizer & tok,
                  int n_samples, int32_t rate) {
    // One end token at most is dropped, before decoding, so that it does not reach the text: 5, 9,
    // eos leaves 5, 9. A decode cut off by its budget may end without one.
    if (!tokens.empty() && tokens.back() == eos) tokens.pop_back();
    const std::string text = tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    s.raw_text = text;
    s.full_text = text;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    audio_lm::add_whole_segment(s, text, n_samples, rate);
    s.has_result = true;
}

transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params) {
    FunAsrNanoSession * s = nullptr;
    const FunAsrNanoModel * m = nullptr;
    if (const transcribe_status st = audio_lm::open_run(session, pcm, n_samples, params, true, s, m); st != TRANSCRIBE_OK)
        return st;
    const FunAsrNanoHParams & hp = m->hparams;
    const Tokenizer & tok = m->tokenizer_;
    const char * language = params != nullptr ? params->language : nullptr;
    // Checked ahead of the features and graphs, so a refused language costs no audio work.
    if (const transcribe_status st = check_language(tok, language); st != TRANSCRIBE_OK) return st;
    debug::init();
    const bool dumping = debug::enabled();

    const int64_t t_fe = ggml_time_us();
    const int32_t t = m->fbank->compute(pcm, static_cast<size_t>(n_samples), s->features);
    s->mel_us = ggml_time_us() - t_fe;
    if (t <= 0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)",
                         n_samples);
    if (dumping) {
        const int64_t shape[2] = {t, hp.enc_d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s->features.data(),
                             static_cast<int64_t>(s->features.size()), shape, 2, "frontend.lfr.cmvn");
    }
    if (const transcribe_status st = encode(*s, *m, t); st != TRANSCRIBE_OK) return st;
    if (const transcribe_status st = adapt(*s, *m, t); st != TRANSCRIBE_OK) return st;

    const int32_t n_audio = compute_fake_token_len(t, hp.ad_use_low_frame_rate);
    const int32_t ctx = decoder_context(*s, hp);
    prompting::FittedPrompt hotwords;
    // What is left for hotwords: with a context of 2048 and 100 audio tokens, 2048 - 100 - 304 =
    // 1644 tokens.
    if (const transcribe_status st = fit_hotwords(tok, params, ctx - n_audio - k_reserved, kTag, hotwords);
        st != TRANSCRIBE_OK)
        return st;
    std::vector<int32_t> ids;
    int32_t offset = 0;
    if (const transcribe_status st = build_funasr_nano_prompt(tok, m->chat, hotwords.terms_text, language,
                                                              resolve_use_itn(*m, params), n_audio, ids, offset);
        st != TRANSCRIBE_OK)
        return st;
    const int32_t prompt = static_cast<int32_t>(ids.size());
    // The prompt length already includes the audio placeholders, so too_long gets the text part by
    // subtraction. With a context of 2048, a prompt of 1792 tokens still passes (1792 + 256 =
    // 2048) and one of 1793 is refused. This also catches fixed text and a language name that
    // outgrow the prompt allowance.
    if (const int64_t need = int64_t{prompt} + k_generation_reserve; need > ctx)
        return too_long(n_audio, prompt - n_audio, ctx, need);

    const int32_t budget = causal_lm::output_budget(n_audio, m->decoder_budget.ms_per_audio_token, ctx, prompt);
    const causal_lm::DecoderShape shape = decoder_shape(hp);
    // The cache has to hold the prompt and all the tokens the budget permits, so the window is
    // requested for their sum.
    const int32_t n_kv = causal_lm::pow2_window(prompt + budget, ctx);
    if (const transcribe_status st = audio_lm::ensure_run_kv(*s, *m, n_kv, shape, "funasr_nano"); st != TRANSCRIBE_OK)
        return st;

    const int64_t t_dec = ggml_time_us();
    std::vector<float> rows;
    // Takes the same t and frame-rate flag as compute_fake_token_len above, because rows and
    // placeholders must match one for one. The request below gets a raw pointer into rows, which
    // therefore stays in scope until decoding ends.
    audio_rows(s->adaptor_out, t, hp.ad_llm_dim, hp.ad_use_low_frame_rate, rows);
    // Both builders work on s->kv, so the cache must be ensured before them. The lambdas capture
    // locals by reference and must not outlive this call.
    const causal_lm::DecoderGraphs graphs = {
        .prefill =
            [&](ggml_context * c, const causal_lm::PrefillShape & p) {
                return build_prefill_graph(c, m->weights, hp, s->kv, p);
            },
        .chunk = nullptr,
        .step = [&](ggml_context * c, int32_t n) { return build_step_graph(c, m->weights, hp, s->kv, n, s->flash_decoder); },
    };
    causal_lm::GreedyRequest request = causal_lm::splice_request(ids, rows.data(), n_audio, offset, shape, budget,
                                                                 hp.eos_id, s->flash_decoder, dumping);
    request.dump_step_at = kDumpStepAt;
    causal_lm::GreedyResult result;
    if (const transcribe_status st = causal_lm::decode_greedy(*s, s->kv, graphs, request, kTexts, result);
        st != TRANSCRIBE_OK)
        return st;
    // A truncated or repetitive decode still has a result, so the status is held back until the
    // text is stored.
    const transcribe_status stopped = causal_lm::record_stop(*s, result.stop);
    store_result(*s, std::move(result.tokens), hp.eos_id, tok, n_samples, hp.fe_sample_rate);
    s->decode_us = ggml_time_us() - t_dec;
    causal_lm::log_perf("funasr_nano", *s, result);
    return stopped;
}

}  // namespace transcribe::funasr_nano
