/*
 * Takes one utterance from samples to a stored result. run encodes the audio, builds the prompt
 * around it, sizes the key-value cache for prompt and output, decodes greedily and hands the
 * tokens to store_result. The order matters: keywords are fitted into what the audio leaves free,
 * and the decoder graphs use the cache prepared before them. The session carries features,
 * embeddings, cache and timings between the steps.
 */
#include "arch/granite_speech/run.h"

#include "arch/granite_speech/decoder.h"
#include "arch/granite_speech/encoder.h"
#include "arch/granite_speech/prompt.h"
#include "arch/granite_speech/transcript.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/audio_lm/run.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace transcribe::granite {
namespace {

// Withheld from the keyword budget, so that the fixed prompt and the output still have room once
// the terms are in.
constexpr int32_t kReserved = k_prompt_allowance + k_generation_reserve;
constexpr int32_t kKvRounding = 256;

const causal_lm::DecodeTexts kTexts = {
    .guard = "granite run",
    .prefill_alloc = "granite run: decoder prefill graph allocation failed \u2014 out of memory.",
    .prefill_compute = "granite run: decoder prefill compute failed (%d)",
    .step_context = nullptr,
    .step_alloc = "granite run: decode step graph allocation failed \u2014 out of memory.",
    .step_compute = "granite run: step compute failed (%d)",
    .truncated = "granite run: output truncated at %d tokens \u2014 decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
    .prefill_site = 1115,
    .step_site = 1116,
};

// The stacked mel rows and the audio embeddings of the samples.
transcribe_status encode(GraniteSession & s, const GraniteModel & m, const float * samples, int n) {
    const int64_t t0 = ggml_time_us();
    int frames = 0;
    if (const transcribe_status st = compute_mel_encoder_input(*m.frontend, samples, n, s.n_threads, s.features, frames);
        st != TRANSCRIBE_OK)
        return log_error(st, "granite run: mel/stack failed (%s)", transcribe_status_string(st));
    // Taken before the dump, so debugging output does not count as front-end time.
    s.mel_us = ggml_time_us() - t0;
    if (debug::enabled()) {
        const int64_t shape[2] = {frames, m.hparams.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "encoder");
    }
    return encode_audio(s, m, frames);
}

}  // namespace

// At 100 ms per audio token, 100 tokens are 10 s and give 120 output tokens, or 360 with word
// times. If the model states no such duration, one output token per audio token is the starting
// figure.
int32_t granite_predicted_tokens(const GraniteModel & m, const transcribe_run_params * params, int32_t n_audio) {
    if (n_audio <= 0) return 0;
    int64_t tokens = n_audio;
    if (const double ms = m.decoder_budget.ms_per_audio_token; ms > 0.0) {
        const double v = ms * n_audio / 1000.0 * 12.0;
        // Converting a double beyond the integer's range is undefined, so it is capped first; the
        // tripling below then still fits in 64 bits.
        tokens = v > 0.0 ? static_cast<int64_t>(std::min(v, static_cast<double>(INT32_MAX))) : 0;
    }
    if (params != nullptr && m.caps.timestamp_granularity == TRANSCRIBE_TIMESTAMPS_WORD &&
        params->task == TRANSCRIBE_TASK_TRANSCRIBE && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD)
        tokens *= 3;
    return static_cast<int32_t>(std::min<int64_t>(tokens, INT32_MAX));
}

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params) {
    auto * s = dynamic_cast<GraniteSession *>(session);
    if (s == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const GraniteModel *>(s->model);
    if (m == nullptr || !m->runnable())
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite run: model has no MelFrontend");
    debug::init();
    const GraniteHParams & hp = m->hparams;
    if (const transcribe_status st = encode(*s, *m, samples, n); st != TRANSCRIBE_OK) return st;

    // The audio token count is read only after encode has succeeded, because it has to describe
    // this utterance.
    const int32_t ctx = causal_lm::context_limit(*s, hp.dec_max_position_embeddings), n_audio = s->n_audio_tokens;
    std::vector<int32_t> prefix, suffix;
    if (const transcribe_status st = build_granite_affixes(*m, params, ctx - n_audio - kReserved, prefix, suffix);
        st != TRANSCRIBE_OK)
        return st;
    const auto n_prefix = static_cast<int32_t>(prefix.size()), n_suffix = static_cast<int32_t>(suffix.size());
    const int32_t t = n_prefix + n_audio + n_suffix;
    // Past this check ctx - t is at least k_generation_reserve, which the budget below relies on.
    // The sum is widened so that it cannot overflow 32 bits.
    if (int64_t{t} + k_generation_reserve > ctx)
        return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                         "granite run: input too long \u2014 %d audio + %d prompt tokens leave no room for output "
                         "within the %d-token context (need %d). Shorten the audio (see "
                         "transcribe_capabilities.max_audio_ms), split it into segments, or shorten the transcript "
                         "prefix.",
                         n_audio, n_prefix + n_suffix, ctx, t + k_generation_reserve);
    std::vector<int32_t> ids = prefix;
    // The zeros only hold places: splice_request receives the embeddings with n_prefix as their
    // start and n_audio as their count.
    ids.resize(static_cast<size_t>(n_prefix + n_audio), 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());

    // The prediction is raised to the reserve, then cut to the free positions: 1200 predicted with
    // 1000 free gives 1000.
    const int32_t budget =
        std::min(std::max(granite_predicted_tokens(*m, params, n_audio), k_generation_reserve), ctx - t);
    const int32_t needed = std::min(ctx, t + budget);
    // Rounds up to whole steps, so runs of similar length ask for the same cache size: 700 needed
    // positions give 955 / 256 = 3 steps, or 768. The result may exceed ctx, but the budget does
    // not.
    const int32_t positions = (needed + kKvRounding - 1) / kKvRounding * kKvRounding;
    if (const transcribe_status st = audio_lm::ensure_run_kv(*s, *m, positions, decoder_shape(hp), "granite");
        st != TRANSCRIBE_OK)
        return st;

    const bool dumping = debug::enabled();
    // The step lambda captures locals by reference, so graphs must not outlive this call.
    const causal_lm::DecoderGraphs graphs = {
        .prefill = audio_lm::splice_prefill(build_prefill_graph, m->weights, hp, s->kv),
        .chunk = nullptr,
        .step = [&](ggml_context * c, int32_t n_kv) { return build_step_graph(c, m->weights, hp, s->kv, n_kv, s->flash_decoder); },
    };
    const causal_lm::GreedyRequest request = causal_lm::splice_request(
        ids, s->audio_embeddings.data(), n_audio, n_prefix, decoder_shape(hp), budget, hp.eos_id, s->flash_decoder, dumping);
    causal_lm::GreedyResult result;
    if (const transcribe_status st = causal_lm::decode_greedy(*s, s->kv, graphs, request, kTexts, result);
        st != TRANSCRIBE_OK)
        return st;
    s->decode_us = result.prefill_us;  // the step loop has its own figures in the perf breakdown
    // Kept and returned only after the result is stored, so a decode that stopped early still
    // leaves its text in the session.
    const transcribe_status stopped = causal_lm::record_stop(*s, result.stop);

    store_result(*s, *m, params, result.tokens, n);
    causal_lm::log_perf("granite", *s, result);
    return stopped;
}

void store_result(GraniteSession & s, const GraniteModel & m, const transcribe_run_params * params,
                  std::vector<int32_t> & tokens, int n_samples) {
    const GraniteHParams & hp = m.hparams;
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    const std::string decoded = m.tokenizer_.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    const bool has_prefix = params != nullptr && params->prefix != nullptr && *params->prefix != '\0';
    // For blank text find_first_not_of gives npos, on which substr would throw; the minimum makes
    // it an empty string.
    const std::string text = has_prefix ? decoded.substr(std::min(decoded.find_first_not_of(' '), decoded.size()))
                                        : decoded;
    s.has_result = true;
    const int32_t rate = hp.frontend.mel.sample_rate;
    // 40000 samples at 16000 Hz are 2500 ms. The product needs 64 bits, as 32 would overflow
    // beyond 2147483 samples.
    finalize_granite_result(m, params, text, rate > 0 ? int64_t{n_samples} * 1000 / rate : 0, s);
    // Must follow finalize_granite_result, which sets raw_text itself. full_text stays without the
    // prefix.
    if (has_prefix) s.raw_text = std::string(params->prefix) + decoded;
}

}  // namespace transcribe::granite
