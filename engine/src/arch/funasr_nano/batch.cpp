// The FunASR-Nano batch run: the filter banks in parallel, each utterance
// through the encoder and the adaptor, then every prompt through one batched
// prefill and all streams through one batched step graph.
#include "arch/funasr_nano/encoder.h"
#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/batch_run.h"
#include "blocks/audio_lm/batch.h"

#include <ggml.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace transcribe::funasr_nano {
namespace {

constexpr causal_lm::BatchTexts kTexts = {
    .tag = "funasr_nano",
    .kv_failure = "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \u2014 out of memory. "
                  "Lower transcribe_session_params.n_ctx or the batch size.",
};

// Per-utterance state, indexed like the input. An utterance skipped before its prompt is admitted,
// such as one with null PCM, keeps the initial error status unless a more specific one is set.
struct Utterance {
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t frames = 0;
    std::vector<float> audio;
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
};

// The batch past the entry checks, on the batched decoder.
transcribe_status decode_batch(FunAsrNanoSession & s, const FunAsrNanoModel & m, const float * const * pcm,
                               const int * counts, int n, const transcribe_run_params * params,
                               const std::function<transcribe_status()> & serial) {
    const FunAsrNanoHParams & hp = m.hparams;
    const Tokenizer & tok = m.tokenizer_;
    const char * language = params != nullptr ? params->language : nullptr;
    // A refused language fails in every utterance's own run.
    if (check_language(tok, language) != TRANSCRIBE_OK) return serial();
    // Hotwords are fitted once for the whole batch against the context without any audio; whether
    // they also fit beside a given utterance's audio is tested later in the loop.
    const int32_t ctx = decoder_context(s, hp);
    prompting::FittedPrompt hotwords;
    if (fit_hotwords(tok, params, ctx - k_reserved, "funasr_nano run_batch", hotwords) != TRANSCRIBE_OK) return serial();
    const auto hotword_tokens = static_cast<int32_t>(hotwords.term_ids.size() + hotwords.context_ids.size());
    const bool use_itn = resolve_use_itn(m, params);

    std::vector<Utterance> all(static_cast<size_t>(n));
    const int64_t fbank_started = ggml_time_us();
    // Each task touches just its own element of `all`, which is already at full size, so the tasks
    // share no writes. A negative result from the front end is clamped to 0 frames and skipped
    // below.
    parallel_for_all(n, default_n_threads(s.n_threads >= 1 ? s.n_threads : 8), [&](int i) {
        Utterance & u = all[static_cast<size_t>(i)];
        if (pcm[i] != nullptr && counts[i] > 0)
            u.frames = std::max(m.fbank->compute(pcm[i], static_cast<size_t>(counts[i]), u.features), 0);
        return true;
    });
    const int64_t fbank_us = ggml_time_us() - fbank_started;

    int64_t encode_us = 0;
    audio_lm::BatchStreams streams(n);
    for (int i = 0; i < n; ++i) {
        if (const transcribe_status st = audio_lm::abort_check(s); st != TRANSCRIBE_OK) return st;
        Utterance & u = all[static_cast<size_t>(i)];
        if (u.frames <= 0) continue;
        // Hands the features to the session's buffer, where the encoder stage works, without
        // copying them.
        std::swap(s.features, u.features);
        if (encode(s, m, u.frames) != TRANSCRIBE_OK) continue;
        // Time is added after a successful call, so failed utterances don't count towards the
        // total.
        encode_us += s.encode_us;
        const int64_t adapt_started = ggml_time_us();
        if (adapt(s, m, u.frames) != TRANSCRIBE_OK) continue;
        encode_us += ggml_time_us() - adapt_started;
        const int32_t n_audio = compute_fake_token_len(u.frames, hp.ad_use_low_frame_rate);
        audio_rows(s.adaptor_out, u.frames, hp.ad_llm_dim, hp.ad_use_low_frame_rate, u.audio);
        // Terms fitted to the batch's room must fit beside this utterance too.
        if (std::max(0, ctx - k_reserved - n_audio) < hotword_tokens) return serial();
        int32_t offset = 0;
        if (build_funasr_nano_prompt(tok, m.chat, hotwords.terms_text, language, use_itn, n_audio, u.prompt, offset) !=
            TRANSCRIBE_OK)
            continue;
        const auto prompt = static_cast<int32_t>(u.prompt.size());
        // Fails this utterance alone; the others go on. The sum is taken in 64 bits to keep it
        // from overflowing.
        if (int64_t{prompt} + k_generation_reserve > ctx) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "funasr_nano run_batch: utterance %d input too long \u2014 %d audio + %d prompt tokens leave no "
                    "room for output within the %d-token context (need %d). Shorten the audio (see "
                    "transcribe_capabilities.max_audio_ms) or split it.",
                    i, n_audio, prompt - n_audio, ctx, prompt + k_generation_reserve);
            u.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        // Audio embeddings take the place of consecutive prompt tokens: offset 5 with 3 audio
        // tokens gives positions 5, 6 and 7.
        for (int32_t k = 0; k < n_audio; ++k) u.audio_positions.push_back(int64_t{offset} + k);
        u.status = TRANSCRIBE_OK;
        // Passes a raw pointer into u.audio. Neither `all` nor this vector is resized afterwards,
        // so it stays valid through decode_streams.
        streams.admit(i, u.prompt, u.audio.data(), u.audio_positions, n_audio);
    }
    if (streams.active > 0) {
        // One budget serves every stream, so it is computed from the longest audio and the longest
        // prompt in the batch.
        const int32_t budget =
            causal_lm::output_budget(streams.longest_audio, m.decoder_budget.ms_per_audio_token, ctx, streams.longest_prompt);
        if (const transcribe_status st = audio_lm::decode_streams(s, m, streams, budget, ctx, kTexts); st != TRANSCRIBE_OK)
            return st;
    }
    // Runs even when no stream was admitted, so the failed utterances are handed over too.
    audio_lm::append_sets(s, streams, all, {fbank_us, encode_us}, [&](int i, std::vector<int32_t> & ids) {
        store_result(s, ids, hp.eos_id, tok, counts[i], hp.fe_sample_rate);
    });
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * counts, int n,
                            const transcribe_run_params * params) {
    // The shared wrapper supplies `serial`, the fallback decode_batch returns when the batch can't
    // be decoded together; the lambda adds the arguments the wrapper doesn't pass on.
    return audio_lm::run_batch<FunAsrNanoSession, FunAsrNanoModel>(
        session, pcm, counts, n, params, run,
        [&](FunAsrNanoSession & s, const FunAsrNanoModel & m, auto serial) { return decode_batch(s, m, pcm, counts, n, params, serial); });
}

}  // namespace transcribe::funasr_nano
