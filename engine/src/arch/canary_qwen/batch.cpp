// The Canary-Qwen batch run: the front ends in parallel, each utterance
// through the encoder, then every prompt through one batched prefill and all
// streams through one batched step graph.
#include "arch/canary_qwen/encoder.h"
#include "arch/canary_qwen/run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/batch_run.h"
#include "blocks/audio_lm/batch.h"

#include <ggml.h>

#include <algorithm>
#include <vector>

namespace transcribe::canary_qwen {
namespace {

// The failure text takes two integers, the context length and the number of utterances, in that
// order.
constexpr causal_lm::BatchTexts kTexts = {
    .tag = "canary_qwen",
    .kv_failure = "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \u2014 out of memory. "
                  "Lower transcribe_session_params.n_ctx or the batch size.",
};

// One input's state from front end to result. The initial status is what a null or empty input
// ends up reporting, because each later stage skips it without changing it.
struct Utterance {
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> features;
    int n_frames = 0;
    std::vector<float> audio;
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
};

// The batch past the entry checks, on the batched decoder.
transcribe_status decode_batch(CanaryQwenSession & s, const CanaryQwenModel & m, const float * const * pcm,
                               const int * counts, int n) {
    const CanaryQwenHParams & hp = m.hparams;
    const int32_t ctx = causal_lm::context_limit(s, hp.dec_max_position_embeddings);
    // Sized once up front, so the workers below can each write their own element without a lock
    // and no element moves.
    std::vector<Utterance> all(static_cast<size_t>(n));
    const int64_t mel_started = ggml_time_us();
    // A front-end failure stays in that utterance's status and the callback still returns true, so
    // the other utterances are processed as usual. A session thread count below 1 asks for 8.
    parallel_for_all(n, default_n_threads(s.n_threads >= 1 ? s.n_threads : 8), [&](int i) {
        Utterance & u = all[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        int n_mels = 0;
        u.status = m.frontend->compute(pcm[i], static_cast<size_t>(counts[i]), u.features, n_mels, u.n_frames, 1, 0);
        if (u.status == TRANSCRIBE_OK)
            u.n_frames = m.frontend->drop_nemo_padding_frame(u.features, u.n_frames, static_cast<size_t>(counts[i]));
        return true;
    });
    const int64_t mel_us = ggml_time_us() - mel_started;

    int64_t encode_us = 0;
    audio_lm::BatchStreams streams(n);
    for (int i = 0; i < n; ++i) {
        // An abort ends the whole batch here, before any result has been stored.
        if (const transcribe_status st = audio_lm::abort_check(s); st != TRANSCRIBE_OK) return st;
        Utterance & u = all[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || counts[i] <= 0 || u.status != TRANSCRIBE_OK) continue;
        const int64_t started = ggml_time_us();
        // The encoder takes its input from the session, so the features are swapped in without a
        // copy.
        std::swap(s.features, u.features);
        u.status = run_encoder(s, m, u.n_frames);
        encode_us += ggml_time_us() - started;
        if (u.status != TRANSCRIBE_OK) continue;
        // Takes the encoder output away before the next utterance overwrites it. The clear puts
        // the moved-from vector into a known empty state.
        u.audio = std::move(s.audio);
        s.audio.clear();
        // Audio is a flat array with output_dim floats per token: 204800 floats at a width of 2048
        // make 100 audio tokens.
        const auto n_audio = static_cast<int32_t>(u.audio.size() / static_cast<size_t>(hp.output_dim));
        u.prompt = prompt_ids(m, n_audio);
        const auto r = static_cast<int32_t>(u.prompt.size());
        // Widened to 64 bits so that the sum cannot overflow. An utterance that leaves too little
        // room fails alone and is not admitted, while the rest of the batch goes on.
        if (int64_t{r} + causal_lm::k_min_output_budget > ctx) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "canary_qwen run_batch: utterance %d input too long \u2014 %d audio + %d prompt tokens leave no "
                    "room for output within the %d-token context (need %d). Shorten the audio (see "
                    "transcribe_capabilities.max_audio_ms) or split it.",
                    i, n_audio, r - n_audio, ctx, r + causal_lm::k_min_output_budget);
            u.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        const auto prefix = static_cast<int64_t>(m.prefix.size());
        // Audio slots directly follow the static prefix in the prompt. With a prefix of 10 tokens
        // and 3 audio tokens the positions are 10, 11 and 12.
        for (int32_t k = 0; k < n_audio; ++k) u.audio_positions.push_back(prefix + k);
        // Hands over a pointer into u.audio. `all` outlives the decoding below, so that storage
        // stays in place while the streams are in use.
        streams.admit(i, u.prompt, u.audio.data(), u.audio_positions, n_audio);
    }
    // One budget serves all streams, taken from the longest audio and the longest prompt. The
    // floor of 1 covers a batch in which no utterance was admitted.
    const int32_t budget = causal_lm::output_budget(std::max(streams.longest_audio, 1),
                                                    m.decoder_budget.ms_per_audio_token, ctx, streams.longest_prompt);
    if (const transcribe_status st = audio_lm::decode_streams(s, m, streams, budget, ctx, kTexts); st != TRANSCRIBE_OK)
        return st;
    // Passes every utterance, including those that failed, together with the mel and encoder times
    // of the whole batch. The callback turns one stream's tokens into a stored result, using that
    // input's own sample count.
    audio_lm::append_sets(s, streams, all, {mel_us, encode_us}, [&](int i, std::vector<int32_t> & ids) {
        store_result(s, m.tokenizer_, ids, hp.eos_id, counts[i], hp.frontend.mel.sample_rate);
    });
    return TRANSCRIBE_OK;
}

}  // namespace

// Supplies both the single-utterance run and the batched path; the choice between them is made in
// the shared template. The callback captures the batch arguments, which it needs in full.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * counts, int n,
                            const transcribe_run_params * params) {
    return audio_lm::run_batch<CanaryQwenSession, CanaryQwenModel>(
        session, pcm, counts, n, params, run,
        [&](CanaryQwenSession & s, const CanaryQwenModel & m, auto) { return decode_batch(s, m, pcm, counts, n); });
}

}  // namespace transcribe::canary_qwen
