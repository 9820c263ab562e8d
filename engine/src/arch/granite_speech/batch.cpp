// The Granite Speech batch run: the front ends in parallel, the encoder and
// projector utterance by utterance, then every prompt through one batched
// prefill and all streams through one batched step graph.
#include "arch/granite_speech/decoder.h"
#include "arch/granite_speech/encoder.h"
#include "arch/granite_speech/prompt.h"
#include "arch/granite_speech/run.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/batch_run.h"
#include "blocks/audio_lm/batch.h"

#include <ggml.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace transcribe::granite {
namespace {

// Context positions held back from the audio and the fitted vocabulary: room for the prompt's own
// tokens plus a minimum of generated ones.
constexpr int32_t kReserved = k_prompt_allowance + k_generation_reserve;
// kv_failure is a printf format taking the context size and then the batch size, both as ints; a
// reworded text has to keep the two in that order.
constexpr causal_lm::BatchTexts kTexts = {
    .tag = "granite",
    .kv_failure = "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) \u2014 out of memory.",
};

// One batch member on its way through the stages. The status is the gate: it starts as an error,
// so a member with null or empty samples is never computed and each later stage passes over it.
struct Utterance {
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> features;  // stacked mel rows
    int frames = 0;
    std::vector<float> audio;
    int32_t n_audio = 0;
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
};

// Stacked mel rows of every utterance with samples, one front-end thread each.
void compute_features(const GraniteSession & s, const GraniteModel & m, const float * const * pcm, const int * counts,
                      std::vector<Utterance> & all) {
    // The parallelism is across utterances, so each front end gets a single thread; without a
    // session setting, 8 is the requested count. A worker writes only to its own entry and
    // therefore needs no lock. It returns true even when its features fail, as the failure is kept
    // in the status.
    parallel_for_all(static_cast<int>(all.size()), default_n_threads(s.n_threads > 0 ? s.n_threads : 8), [&](int i) {
        Utterance & u = all[static_cast<size_t>(i)];
        if (pcm[i] != nullptr && counts[i] >= 1)
            u.status = compute_mel_encoder_input(*m.frontend, pcm[i], counts[i], 1, u.features, u.frames);
        return true;
    });
}

// The audio embeddings of every utterance whose features came; a failure
// stays in its utterance. Only an abort ends the stage (13).
transcribe_status encode_all(GraniteSession & s, const GraniteModel & m, std::vector<Utterance> & all,
                             int64_t & encode_us) {
    for (Utterance & u : all) {
        // Checked before each utterance, so an abort request takes effect between two encoder
        // passes and drops the whole batch.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        if (u.status != TRANSCRIBE_OK) continue;
        // Lends the utterance's rows to the session for the encoder pass without copying them. The
        // swap back comes before the status test, so a failed pass also restores the session's own
        // buffer.
        std::swap(s.features, u.features);
        u.status = encode_audio(s, m, u.frames, "granite encode_one");
        std::swap(s.features, u.features);
        if (u.status != TRANSCRIBE_OK) continue;
        encode_us += s.encode_us;
        u.n_audio = s.n_audio_tokens;
        // The embeddings have to leave the session before the next pass produces its own. A
        // moved-from vector has unspecified contents, hence the clear.
        u.audio = std::move(s.audio_embeddings);
        s.audio_embeddings.clear();
        // A pass that succeeds without giving an audio token becomes a failure of this member
        // alone and keeps it out of the streams.
        if (u.n_audio < 1) u.status = TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

void log_perf(int n, const causal_lm::BatchRequest & r, const causal_lm::BatchResult & result, int32_t tm, int32_t am,
              int64_t mel_us, int64_t encode_us) {
    const int steps = result.loop.steps;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "granite run_batch: n=%d n_kv=%d steps=%d T_prompt_max=%d n_audio_max=%d\n"
            "  mel=%.1fms encode=%.1fms prefill=%.1fms steps=%.1fms (%.2f ms/step)",
            n, r.n_kv, steps, tm, am, static_cast<double>(mel_us) / 1000.0, static_cast<double>(encode_us) / 1000.0,
            static_cast<double>(result.prefill_us) / 1000.0, static_cast<double>(result.loop.elapsed_us) / 1000.0,
            steps > 0 ? static_cast<double>(result.loop.elapsed_us) / 1000.0 / steps : 0.0);
}

// The batch past the entry checks, on the batched decoder.
transcribe_status decode_batch(GraniteSession & s, const GraniteModel & m, const float * const * pcm,
                               const int * counts, int n, const transcribe_run_params * params,
                               const std::function<transcribe_status()> & serial) {
    const GraniteHParams & hp = m.hparams;
    const int32_t ctx = causal_lm::context_limit(s, hp.dec_max_position_embeddings);
    std::vector<int32_t> prefix, suffix;
    int32_t fitted = 0;
    // Prefix and suffix are built once for all members, before any audio length is known. If 3000
    // positions are free and the vocabulary fits 2900, a member with 200 audio tokens leaves only
    // 2800, and the loop below then hands the whole batch to the serial path.
    if (build_granite_affixes(m, params, ctx - kReserved, prefix, suffix, &fitted) != TRANSCRIBE_OK)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    std::vector<Utterance> all(static_cast<size_t>(n));
    const int64_t started = ggml_time_us();
    compute_features(s, m, pcm, counts, all);
    // Elapsed time of the parallel stage as a whole, not the sum over its threads, whereas
    // encode_us adds up the passes.
    const int64_t mel_us = ggml_time_us() - started;
    int64_t encode_us = 0;
    if (const transcribe_status st = encode_all(s, m, all, encode_us); st != TRANSCRIBE_OK) return st;

    audio_lm::BatchStreams streams(n);
    const auto n_prefix = static_cast<int64_t>(prefix.size());
    for (int i = 0; i < n; ++i) {
        Utterance & u = all[static_cast<size_t>(i)];
        if (u.status != TRANSCRIBE_OK) continue;
        // Each single run fits the vocabulary beside its own audio.
        if (fitted > std::max(ctx - kReserved - u.n_audio, 0)) return serial();
        u.prompt = prefix;
        // The zeros only hold the places that the audio embeddings take. A prefix of 10, 3 audio
        // tokens and a suffix of 5 make 18 tokens with audio at positions 10, 11 and 12, the same
        // values the loop below records.
        u.prompt.resize(prefix.size() + static_cast<size_t>(u.n_audio), 0);
        u.prompt.insert(u.prompt.end(), suffix.begin(), suffix.end());
        const auto t = static_cast<int32_t>(u.prompt.size());
        // The sum is taken in 64 bits. A member that fails here keeps its error while the others
        // go on, and each admitted prompt has at least k_generation_reserve positions left.
        if (ctx < int64_t{t} + k_generation_reserve) {
            u.status = log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                                 "granite run_batch: utterance %d input too long \u2014 %d audio + %d prompt tokens "
                                 "leave no room for output within the %d-token context (need %d). Shorten the audio "
                                 "(see transcribe_capabilities.max_audio_ms) or split it.",
                                 i, u.n_audio, t - u.n_audio, ctx, t + k_generation_reserve);
            continue;
        }
        for (int32_t a = 0; a < u.n_audio; ++a) u.audio_positions.push_back(n_prefix + a);
        // Passes a bare pointer to the embeddings. They stay in place through decoding because
        // `all` got its final size before the first stage and nothing moves u.audio after this.
        streams.admit(i, u.prompt, u.audio.data(), u.audio_positions, u.n_audio);
    }
    if (streams.active > 0) {
        const int32_t tm = streams.longest_prompt, am = std::max(streams.longest_audio, 1);
        // One budget serves all streams, so the longest prompt limits it. With a prediction of
        // 300, a reserve of 200 and 250 positions left after that prompt, it is min(max(300, 200),
        // 250) = 250.
        const int32_t budget =
            std::max(std::min(std::max(granite_predicted_tokens(m, params, am), k_generation_reserve), ctx - tm), 0);
        // Unlike the errors kept per utterance, a failure of the shared decoding ends the batch
        // before any result set is appended.
        if (const transcribe_status st = audio_lm::decode_streams(s, m, streams, budget, ctx, kTexts); st != TRANSCRIBE_OK)
            return st;
        if (env::flag("TRANSCRIBE_PERF_DEBUG")) log_perf(n, streams.request, streams.result, tm, am, mel_us, encode_us);
    }
    // Runs even when no stream was admitted, since it is handed every utterance with its status,
    // the failed ones included. The callback needs the original sample count, which it finds under
    // the member's index.
    audio_lm::append_sets(s, streams, all, {mel_us, encode_us},
                          [&](int i, std::vector<int32_t> & ids) { store_result(s, m, params, ids, counts[i]); });
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * counts, int n,
                            const transcribe_run_params * params) {
    // `run` is the single-clip entry, and `serial` is the way back that decode_batch takes when
    // the shared prompt does not suit every member.
    return audio_lm::run_batch<GraniteSession, GraniteModel>(
        session, pcm, counts, n, params, run,
        [&](GraniteSession & s, const GraniteModel & m, auto serial) {
            return decode_batch(s, m, pcm, counts, n, params, serial);
        });
}

}  // namespace transcribe::granite
