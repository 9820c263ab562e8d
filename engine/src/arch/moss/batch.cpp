// The MOSS batch run: each utterance through the encoder, then every prompt
// through one batched prefill and all streams through one batched step graph.
#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "arch/moss/transcript.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/batch_run.h"
#include "blocks/kv_cache.h"
#include "blocks/audio_lm/batch.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace transcribe::moss {
namespace {

// The %d pair takes the context length and the number of utterances, in that order, when the
// batched cache cannot be allocated.
constexpr causal_lm::BatchTexts kTexts = {
    .tag = "moss",
    .kv_failure = "moss run_batch: batched KV allocation failed (n_ctx=%d x %d utterances)",
};

// One slot per input, at the same index as pcm and counts. The status starts as an invalid
// argument because both loops below skip a null or empty input, and such a slot must still report
// an error to append_sets.
struct Utterance {
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> audio;
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
};

// The batch past the entry checks, on the batched decoder.
transcribe_status decode_batch(MossSession & s, const MossModel & m, const float * const * pcm,
                               const int * counts, int n, const transcribe_run_params * params,
                               const std::function<transcribe_status()> & serial) {
    const MossHParams & hp = m.hparams;
    const int32_t ctx = causal_lm::context_limit(s, hp.dec_max_position_embeddings);
    const auto stored = static_cast<int32_t>(hp.suffix.size());
    // One suffix for the batch, its terms fitted to the room audio leaves at best.
    std::vector<int32_t> suffix;
    int32_t fitted = 0;
    // The room is what remains of the context after the generation reserve, the prefix and the
    // stored suffix. If no suffix can be built for it, the serial path handles the batch and its
    // errors.
    if (prompt_suffix(hp, m.tokenizer_, params,
                      ctx - k_generation_reserve - static_cast<int32_t>(hp.prefix.size()) - stored, suffix,
                      fitted) != TRANSCRIBE_OK)
        return serial();
    const auto shared = static_cast<int32_t>(suffix.size());
    const int32_t chunk = causal_lm::prefill_chunk_size();
    std::vector<Utterance> all(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || counts[i] < 1) continue;
        Utterance & u = all[static_cast<size_t>(i)];
        // The audio token count is predicted from the sample count here, so both reasons to go
        // serial are found before any encoder work is spent.
        build_prompt_tokens(hp, audio_token_length(counts[i], hp), u.prompt, u.audio_positions, &suffix);
        // The room test below swaps the shared suffix for the stored one: a prompt of 900 tokens
        // with a shared suffix of 60 and a stored one of 40 counts as 880.
        const auto length = static_cast<int32_t>(u.prompt.size());
        // An utterance whose own room holds fewer terms fits them in its own run.
        if (std::max(0, ctx - k_generation_reserve - (length - shared + stored)) < fitted) return serial();
        // The batched prefill has no chunked form.
        if (chunk < length) {
            log_msg(TRANSCRIBE_LOG_DEBUG,
                    "moss run_batch: utterance %d needs %zu prompt tokens (> %d) \u2014 running the batch serially so "
                    "prefill can chunk",
                    i, u.prompt.size(), chunk);
            return serial();
        }
    }

    audio_lm::BatchStreams streams(n);
    for (int i = 0; i < n; ++i) {
        // An abort leaves before append_sets, so no result of this batch is stored.
        if (const transcribe_status st = audio_lm::abort_check(s); st != TRANSCRIBE_OK) return st;
        Utterance & u = all[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || counts[i] < 1) continue;
        int32_t n_audio = 0;
        int64_t mel_us = 0, encode_us = 0;
        u.status = encode_one(s, m, pcm[i], counts[i], false, u.audio, n_audio, mel_us, encode_us);
        if (u.status != TRANSCRIBE_OK) continue;
        // Rebuilt from the count the encoder returned, so that the audio positions in the prompt
        // match the embeddings in u.audio.
        build_prompt_tokens(hp, n_audio, u.prompt, u.audio_positions, &suffix);
        const auto t = static_cast<int32_t>(u.prompt.size());
        // Only this utterance fails; the others go on. The sum is widened so that it cannot
        // overflow.
        if (int64_t{t} + k_generation_reserve > ctx) {
            u.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        // The vector of utterances is sized once and not resized, so the pointer to the audio
        // stays valid through decoding.
        streams.admit(i, u.prompt, u.audio.data(), u.audio_positions, n_audio);
    }
    // With no admitted stream there is nothing to decode, yet append_sets still runs to report
    // each status.
    if (streams.longest_prompt > 0) {
        if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
        // All streams share one budget, taken from the longest audio and the longest prompt.
        const int32_t budget = output_budget(streams.longest_audio, ctx, streams.longest_prompt);
        if (const transcribe_status st = audio_lm::decode_streams(s, m, streams, budget, ctx, kTexts); st != TRANSCRIBE_OK)
            return st;
    }
    causal_lm::BatchTimes none;
    none.recorded = false;
    audio_lm::append_sets(s, streams, all, none, [&](int i, std::vector<int32_t> & ids) {
        // A stream that ran into the budget has no end token, hence the test before the pop.
        if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
        // Duration in milliseconds: 48000 samples at 16000 Hz give 3000. The widening matters,
        // since samples times 1000 leaves 32 bits after about 2.1 million samples.
        install_transcript(s, params, m.tokenizer_.decode(ids.data(), static_cast<int32_t>(ids.size())),
                           int64_t{counts[i]} * 1000 / hp.frontend.mel.sample_rate);
        s.has_result = true;
    });
    return TRANSCRIBE_OK;
}

}  // namespace

// The batched path receives a callback for the serial run, which it may call only before it has
// stored results of its own.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * counts, int n,
                            const transcribe_run_params * params) {
    return audio_lm::run_batch<MossSession, MossModel>(
        session, pcm, counts, n, params, run,
        [&](MossSession & s, const MossModel & m, auto serial) {
            return decode_batch(s, m, pcm, counts, n, params, serial);
        });
}

}  // namespace transcribe::moss
