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
#include "blocks/audio_lm/batch_decode.h"

#include <algorithm>
#include <string>
#include <vector>

namespace transcribe::moss {
namespace {

constexpr causal_lm::BatchTexts kTexts = {
    .tag = "moss",
    .kv_failure = "moss run_batch: batched KV allocation failed (n_ctx=%d x %d utterances)",
    .prefill_site = 1346,
    .step_site = 1439,
};

struct Utterance {
    bool valid = false;
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> audio;
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
};

}  // namespace

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * counts, int n,
                            const transcribe_run_params * params) {
    auto * s = dynamic_cast<MossSession *>(session);
    if (s == nullptr || pcm == nullptr || counts == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const MossModel *>(s->model);
    if (m == nullptr || !m->runnable()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto serial = [&] {
        return run_batch_serial(*s, pcm, counts, n, [&](const float * x, int k) { return run(s, x, k, params); });
    };
    debug::init();
    if (!s->flash_decoder || n == 1 || debug::enabled()) return serial();

    const MossHParams & hp = m->hparams;
    const int32_t ctx = causal_lm::context_limit(*s, hp.dec_max_position_embeddings);
    const auto stored = static_cast<int32_t>(hp.suffix.size());
    // One suffix for the batch, its terms fitted to the room audio leaves at best.
    std::vector<int32_t> suffix;
    int32_t fitted = 0;
    if (prompt_suffix(hp, m->tokenizer_, params,
                      ctx - k_generation_reserve - static_cast<int32_t>(hp.prefix.size()) - stored, suffix,
                      fitted) != TRANSCRIBE_OK)
        return serial();
    const auto shared = static_cast<int32_t>(suffix.size());
    const int32_t chunk = causal_lm::prefill_chunk_size();
    std::vector<Utterance> all(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || counts[i] < 1) continue;
        Utterance & u = all[static_cast<size_t>(i)];
        build_prompt_tokens(hp, audio_token_length(counts[i], hp), u.prompt, u.audio_positions, &suffix);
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

    int32_t longest_prompt = 0, longest_audio = 0;
    causal_lm::BatchRequest request;
    request.streams.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (s->abort_requested()) {
            s->aborted = true;
            return TRANSCRIBE_ERR_ABORTED;
        }
        Utterance & u = all[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || counts[i] < 1) continue;
        int32_t n_audio = 0;
        int64_t mel_us = 0, encode_us = 0;
        u.status = encode_one(*s, *m, pcm[i], counts[i], false, u.audio, n_audio, mel_us, encode_us);
        if (u.status != TRANSCRIBE_OK) continue;
        build_prompt_tokens(hp, n_audio, u.prompt, u.audio_positions, &suffix);
        const auto t = static_cast<int32_t>(u.prompt.size());
        if (int64_t{t} + k_generation_reserve > ctx) {
            u.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        u.valid = true;
        request.streams[static_cast<size_t>(i)] = {true, &u.prompt, u.audio.data(), &u.audio_positions};
        longest_prompt = std::max(longest_prompt, t);
        longest_audio = std::max(longest_audio, n_audio);
    }
    causal_lm::BatchResult result;
    if (longest_prompt > 0) {
        if (audio_lm::ensure_sched(*s, m->plan) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
        const int32_t budget = output_budget(longest_audio, ctx, longest_prompt);
        if (const transcribe_status st =
                causal_lm::decode_on_session(*s, m->primary_backend, decoder_shape(hp), m->weights.decoder,
                                             decoder_params(hp), budget, ctx, hp.eos_id, request, kTexts, result);
            st != TRANSCRIBE_OK)
            return st;
    }
    std::vector<transcribe_status> statuses;
    for (const Utterance & u : all) statuses.push_back(u.status);
    causal_lm::BatchTimes none;
    none.recorded = false;
    causal_lm::append_batch_sets(*s, request, result, statuses, none, [&](int i, std::vector<int32_t> & ids) {
        if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
        install_transcript(*s, params, m->tokenizer_.decode(ids.data(), static_cast<int32_t>(ids.size())),
                           int64_t{counts[i]} * 1000 / hp.frontend.mel.sample_rate);
        s->has_result = true;
    });
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
