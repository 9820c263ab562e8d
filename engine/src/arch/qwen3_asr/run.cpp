/*
 * Transcribes one clip from samples to stored text. The samples become mel features, the encoder
 * turns these into audio vectors, and the vectors are spliced into the prompt for greedy decoding,
 * whose text is then split into language and transcript. The session carries the features, the
 * audio vectors, the compute context, the scheduler and the key/value cache between the stages, so
 * their order is fixed. Room in the context is tested twice: cheaply before encoding, and again
 * with the finished prompt. A failing stage returns its status at once, whereas the stop status of
 * decoding is returned only after the text is stored.
 */
#include "arch/qwen3_asr/run.h"

#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/prompt.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/audio_lm/run.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace transcribe::qwen3_asr {
namespace {

constexpr size_t kEncoderMib = 16;
constexpr int kEncoderAllocSite = 775;
// 15 fixed prompt tokens and the smallest output budget.
constexpr int32_t kReserved = k_fixed_prompt_tokens + k_min_budget;

// These are printf formats handed to the shared decoding code, so the number and type of their
// placeholders must stay as they are when the wording changes.
const causal_lm::DecodeTexts kTexts = {
    .guard = "qwen3_asr run",
    .prefill_alloc = "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) \u2014 out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_compute = "qwen3_asr run: prefill graph compute failed (%d)",
    .step_context = "qwen3_asr step: compute context allocation failed \u2014 out of memory.",
    .step_alloc = "qwen3_asr step: decode graph allocation failed \u2014 out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
    .step_compute = "qwen3_asr step: graph compute failed (%d)",
    .truncated = "qwen3_asr run: output truncated at %d tokens \u2014 decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
    .prefill_site = 915,
    .step_site = 1035,
};

// Shared by both length tests in run. The prompt count passed in excludes the audio tokens, which
// the message reports separately.
transcribe_status too_long(int32_t n_audio, int32_t prompt, int32_t ctx, int64_t need) {
    return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                     "qwen3_asr run: input too long \u2014 %d audio + %d prompt tokens leave no room for output within "
                     "the %d-token context (need %lld). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                     "or split it into segments.",
                     n_audio, prompt, ctx, static_cast<long long>(need));
}

void dump_features(const std::vector<float> & mel, int n_mels, int n_frames) {
    const int64_t shape[2] = {n_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "frontend.mel.norm");
}


}  // namespace

// Needs a fresh s.graph_ctx and a ready s.sched, which run prepares just before the call. On
// success s.enc_out holds the vectors of this clip; on an error it must not be read as belonging
// to it.
transcribe_status encode(QwenAsrSession & s, const QwenAsrModel & m, const float * features, const EncoderTiming & timing) {
    const QwenAsrHParams & hp = m.hparams;
    std::vector<float> packed, stem;
    pack_mel_chunks(features, hp.enc_num_mel_bins, timing.n_mel_frames, timing, packed);
    // The convolutions run as a pass of their own, and their output comes back to host memory in
    // stem. It is then the input of the transformer graph built below.
    if (const transcribe_status st = run_subsample(s, m, packed.data(), timing.n_chunks, stem); st != TRANSCRIBE_OK)
        return st;
    const EncoderGraph g = build_encoder_graph(s.graph_ctx.get(), m.weights, hp, timing, s.flash_encoder);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Releases the scheduler's previous graph assignment, which must be gone before another graph
    // is allocated on it.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "qwen3_asr", kEncoderAllocSite, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "qwen3_asr run: encoder graph allocation failed \u2014 out of memory.");
    // Inputs can be written only after allocation, because the graph's tensors have no memory
    // before it. The size is taken from the tensor, so stem must hold at least that many bytes.
    ggml_backend_tensor_set(g.subsample_in, stem.data(), 0, ggml_nbytes(g.subsample_in));
    // The table covers tokens_per_chunk positions, not the whole clip, because positions start
    // again in every chunk.
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, timing.tokens_per_chunk, 10000.0);
    ggml_backend_tensor_set(g.pos_in, pe.data(), 0, ggml_nbytes(g.pos_in));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(st));
    // Dumping waits until the compute has succeeded, since the stage tensors have no meaningful
    // contents earlier.
    if (debug::enabled()) {
        const int64_t shape[3] = {timing.n_chunks, timing.tokens_per_chunk, hp.enc_d_model};
        debug::dump_host_f32("enc.subsample.out", stem.data(), static_cast<int64_t>(stem.size()), shape, 3,
                             "enc.subsample");
        dump_stages(g.dumps);
        debug::dump_tensor("enc.proj.out", g.output, "enc.proj");
    }
    // The vector is sized in elements and the copy in bytes; the two agree because the output
    // holds 32-bit floats.
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, ggml_nbytes(g.output));
    return TRANSCRIBE_OK;
}

// raw_text keeps the tag and any announcement, while full_text is the transcript alone. Without
// timestamps the whole clip becomes one segment, and has_result is set last, once the other fields
// are filled.
void store_result(QwenAsrSession & s, const ResultText & text, int n_samples, int32_t rate) {
    s.raw_text = text.raw;
    s.full_text = text.transcript;
    s.detected_language = text.language;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    audio_lm::add_whole_segment(s, text.transcript, n_samples, rate);
    s.has_result = true;
}

transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params) {
    QwenAsrSession * s = nullptr;
    const QwenAsrModel * m = nullptr;
    // Supplies s and m, which are used below without further tests, so nothing may touch them
    // before this succeeds.
    if (const transcribe_status st = audio_lm::open_run(session, pcm, n_samples, params, true, s, m); st != TRANSCRIBE_OK)
        return st;
    const QwenAsrHParams & hp = m->hparams;
    const Tokenizer & tok = m->tokenizer_;

    const char * language = params != nullptr ? params->language : nullptr;
    std::vector<int32_t> hint;
    // NULL and an empty string both mean that no language was given, which leaves the model to
    // announce one.
    const bool hinted = language != nullptr && *language != '\0';
    if (hinted) {
        // Done before any audio work, so an unsupported language fails without the cost of
        // features or encoding.
        if (const transcribe_status st = encode_language_prefix(tok, language, hint); st != TRANSCRIBE_OK) return st;
    }
    debug::init();
    const bool dumping = debug::enabled();
    if (m->frontend == nullptr) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");

    const int64_t t_mel = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    const transcribe_status mel = m->frontend->compute(pcm, static_cast<size_t>(n_samples), s->features, n_mels,
                                                       n_frames, s->n_threads, 0);
    if (mel != TRANSCRIBE_OK)
        return log_error(mel, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_string(mel));
    s->mel_us = ggml_time_us() - t_mel;
    if (dumping) dump_features(s->features, n_mels, n_frames);

    // The number of audio tokens follows from the frame count alone, so the length test below can
    // run before the encoder does.
    const EncoderTiming timing = compute_encoder_timing(n_frames, hp);
    if (timing.n_chunks < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
    const int32_t ctx = decoder_context(*s, hp), n_audio = timing.valid_tokens, n_hint = static_cast<int32_t>(hint.size());
    // Assumes an empty system text, so this is the least the clip can need: audio, hint, the 15
    // frame tokens and the smallest output budget. The sum starts in 64 bits so that it cannot
    // overflow.
    if (const int64_t need = int64_t{n_audio} + n_hint + kReserved; ctx < need)
        return too_long(n_audio, n_hint + k_fixed_prompt_tokens, ctx, need);

    // The context and the scheduler must both be ready before encode, which builds its graph in
    // one and computes it on the other.
    if (audio_lm::reset_compute_ctx(*s, kEncoderMib) != TRANSCRIBE_OK)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "qwen3_asr run: ggml_init for compute_ctx failed");
    if (audio_lm::ensure_sched(*s, m->plan) != TRANSCRIBE_OK)
        return log_error(TRANSCRIBE_ERR_BACKEND, "qwen3_asr run: ggml_backend_sched_new failed");
    const int64_t t_enc = ggml_time_us();
    if (const transcribe_status st = encode(*s, *m, s->features.data(), timing); st != TRANSCRIBE_OK) return st;
    s->encode_us = ggml_time_us() - t_enc;
    const int64_t t_dec = ggml_time_us();

    std::vector<int32_t> system, ids;
    // The system text gets what is left over, and the earlier test has shown this is not negative.
    // With a context of 4096, 500 audio tokens and 3 hint tokens, that is 3578 minus k_min_budget.
    if (const transcribe_status st = encode_system_context(tok, params, ctx - n_hint - n_audio - kReserved, system);
        st != TRANSCRIBE_OK)
        return st;
    std::vector<int64_t> audio_positions;
    build_prompt_tokens(hp, m->chat, n_audio, system, hinted ? &hint : nullptr, ids, audio_positions);
    const int32_t t = static_cast<int32_t>(ids.size());
    // The placeholders are consecutive, so the index of the first one is enough to place all audio
    // vectors. It equals the system length plus 9.
    const int32_t prefix = static_cast<int32_t>(audio_positions.front());
    // Repeats the length test with the real prompt, which now includes the system text.
    if (ctx < int64_t{t} + k_min_budget) return too_long(n_audio, t - n_audio, ctx, int64_t{t} + k_min_budget);

    const int32_t budget = output_budget(n_audio, m->decoder_budget.ms_per_audio_token, ctx, t);
    const causal_lm::DecoderShape shape = decoder_shape(hp);
    // The cache has to hold the prompt and every token that may be generated, t + budget
    // positions, with ctx passed as the limit.
    const int32_t n_kv = causal_lm::pow2_window(t + budget, ctx);
    // The cache must be settled before decoding, because the graph builders below work on s->kv.
    if (const transcribe_status st = audio_lm::ensure_run_kv(*s, *m, n_kv, shape, "qwen3_asr"); st != TRANSCRIBE_OK)
        return st;

    // The builders capture local variables by reference, so they are valid only until run returns.
    const causal_lm::DecoderGraphs graphs = {
        .prefill =
            [&](ggml_context * c, const causal_lm::PrefillShape & p) {
                return build_prefill_graph(c, m->weights, hp, s->kv, p.tokens, p.audio, p.prefix, p.suffix,
                                           {p.flash, p.last_only});
            },
        .chunk = nullptr,
        .step = [&](ggml_context * c, int32_t n) { return build_step_graph(c, m->weights, hp, s->kv, n, s->flash_decoder); },
    };
    // The audio goes in as n_audio rows starting at prefix, replacing the placeholder tokens. This
    // relies on the check that the encoder output is as wide as the decoder's hidden size.
    causal_lm::GreedyRequest request = causal_lm::splice_request(ids, s->enc_out.data(), n_audio, prefix, shape, budget,
                                                                 hp.eos_id, s->flash_decoder, dumping);
    causal_lm::GreedyResult result;
    if (const transcribe_status st = causal_lm::decode_greedy(*s, s->kv, graphs, request, kTexts, result);
        st != TRANSCRIBE_OK)
        return st;
    // The status is kept rather than returned here, so that a run which stops early still leaves
    // its partial text in the session.
    const transcribe_status stopped = causal_lm::record_stop(*s, result.stop);

    store_result(*s, read_result_text(tok, result.tokens, hp.eos_id, hinted), n_samples, hp.frontend.mel.sample_rate);
    // Measured from before the system text was encoded, so it includes building the prompt and
    // reading the result. It is set before log_perf, which is given the session.
    s->decode_us = ggml_time_us() - t_dec;
    causal_lm::log_perf("qwen3_asr", *s, result);
    return stopped;
}

}  // namespace transcribe::qwen3_asr
