// The Voxtral batch run: the front ends in parallel, every chunk of every
// utterance through one encoder graph, then every prompt through one batched
// prefill and all streams through one batched step graph.
#include "arch/voxtral/encoder.h"
#include "arch/voxtral/prompt.h"
#include "arch/voxtral/run.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/batch_run.h"
#include "blocks/kv_cache.h"
#include "blocks/audio_lm/batch.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <functional>
#include <cstddef>
#include <string>
#include <vector>

namespace transcribe::voxtral {
namespace {

constexpr size_t kEncoderMib = 64;
constexpr int kEncoderAllocSite = 1491;
constexpr causal_lm::BatchTexts kTexts = {
    .tag = "voxtral",
    .kv_failure = "voxtral run_batch: batched KV cache allocation failed \u2014 out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
};

// One clip's state through the batch. The status starts as an invalid argument, so a clip skipped
// on the way (no samples, unusable features, no prompt) reports that without further code; only a
// clip admitted to decoding is set to OK.
struct Utterance {
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    int32_t chunks = 0;  // 0 until the features are ready
    std::vector<float> features;  // mel-major
    int n_frames = 0;
    std::vector<float> audio;  // chunks x A x hidden
    Prompt prompt;
    std::vector<int64_t> audio_positions;
};

// Features of every utterance with samples, one front-end thread each; one
// that does not give whole chunks keeps no chunks.
void compute_features(const VoxtralSession & s, const VoxtralModel & m, const float * const * pcm, const int * counts,
                      std::vector<Utterance> & all) {
    const VoxtralHParams & hp = m.hparams;
    parallel_for_all(static_cast<int>(all.size()), default_n_threads(s.n_threads > 0 ? s.n_threads : 8), [&](int i) {
        // Each worker writes only its own element, so no lock is needed.
        Utterance & u = all[static_cast<size_t>(i)];
        // Returns true for a skipped clip as well: the failure shows as zero chunks, not as a
        // failure of the loop.
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        const int32_t chunks = chunk_count(counts[i], hp);
        int n_mels = 0;
        // The frame count is checked so that every chunk can later be cut at full length. The
        // product is taken in 64 bits so that it cannot overflow.
        if (chunk_features(m, pcm[i], counts[i], 1, u.features, n_mels, u.n_frames) == TRANSCRIBE_OK &&
            n_mels == hp.enc_num_mel_bins && u.n_frames >= int64_t{chunks} * chunk_frames(hp))
            u.chunks = chunks;
        return true;
    });
}

// Every chunk of every utterance with features through one encoder graph,
// each chunk's audio tokens into its utterance's vector.
transcribe_status encode_all(VoxtralSession & s, const VoxtralModel & m, std::vector<Utterance> & all, int32_t total,
                             int64_t & encode_us) {
    const VoxtralHParams & hp = m.hparams;
    const auto frames = static_cast<int32_t>(chunk_frames(hp));
    // Floats of encoder output per chunk, used both to size each clip's audio and to step through
    // the output.
    const size_t row = static_cast<size_t>(tokens_per_chunk(hp)) * static_cast<size_t>(hp.dec_hidden);
    const size_t chunk_floats = static_cast<size_t>(frames) * static_cast<size_t>(hp.enc_num_mel_bins);
    if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK)
        return log_error(TRANSCRIBE_ERR_BACKEND, "voxtral run_batch: ggml_backend_sched_new failed");
    // The caller's total must equal the sum of all chunk counts, or the copies below would not fit
    // this buffer.
    std::vector<float> mel(chunk_floats * static_cast<size_t>(total)), input;
    size_t at = 0;
    for (Utterance & u : all) {
        u.audio.assign(static_cast<size_t>(u.chunks) * row, 0.0f);
        // The write position is not reset between clips, so chunks lie back to back in clip order,
        // which the read-back at the end relies on. A clip without chunks adds nothing.
        for (int32_t c = 0; c < u.chunks; ++c, at += chunk_floats) {
            chunk_input(u.features, hp.enc_num_mel_bins, u.n_frames, c, frames, input);
            std::copy(input.begin(), input.end(), mel.begin() + static_cast<ptrdiff_t>(at));
        }
    }
    if (audio_lm::reset_compute_ctx(s, kEncoderMib) != TRANSCRIBE_OK)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run_batch: ggml_init (encoder) failed \u2014 out of memory.");
    const EncoderGraph g = build_encoder_graph_batched(s.graph_ctx.get(), m.weights, hp, frames, total, s.flash_encoder);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Drops the scheduler's allocations for the previous graph before this one is placed.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "voxtral", kEncoderAllocSite, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "voxtral run_batch: encoder graph allocation failed \u2014 out of memory.");
    // Only possible after the allocation, since the input tensor has no memory before it.
    ggml_backend_tensor_set(g.input, mel.data(), 0, ggml_nbytes(g.input));
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t started = ggml_time_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "voxtral run_batch: encoder compute failed (%d)", static_cast<int>(st));
    encode_us = ggml_time_us() - started;
    size_t offset = 0;
    for (Utterance & u : all) {
        if (u.chunks == 0) continue;
        // The offset counts floats, not bytes. If the first clip has 2 chunks and the next has 3,
        // the second read starts at 2 * row and takes 3 * row values.
        ggml_backend_tensor_get(g.output, u.audio.data(), offset * sizeof(float), u.audio.size() * sizeof(float));
        offset += u.audio.size();
    }
    return TRANSCRIBE_OK;
}

// The batch past the entry checks, on the batched decoder.
transcribe_status decode_batch(VoxtralSession & s, const VoxtralModel & m, const float * const * pcm,
                               const int * counts, int n, const transcribe_run_params * params,
                               const std::function<transcribe_status()> & serial) {
    // Instruct tasks, and sessions without flash attention in the encoder, run one clip at a time.
    if (!s.flash_encoder || (params != nullptr && params->task == TRANSCRIBE_TASK_INSTRUCT)) return serial();
    const VoxtralHParams & hp = m.hparams;
    const int32_t per_chunk = tokens_per_chunk(hp), chunk = causal_lm::prefill_chunk_size();
    for (int i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || counts[i] <= 0) continue;
        // The batched prefill has no chunked form.
        if (const int64_t tokens = int64_t{per_chunk} * chunk_count(counts[i], hp); tokens > chunk) {
            log_msg(TRANSCRIBE_LOG_DEBUG,
                    "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) \u2014 running the batch "
                    "serially so prefill can chunk",
                    i, static_cast<long long>(tokens), chunk);
            return serial();
        }
    }
    std::string instruction;
    const bool translating = instruct_instruction(params, instruction);
    const char * language = params != nullptr ? params->language : nullptr;

    std::vector<Utterance> all(static_cast<size_t>(n));
    const int64_t started = ggml_time_us();
    compute_features(s, m, pcm, counts, all);
    const int64_t mel_us = ggml_time_us() - started;
    int32_t total = 0;
    for (const Utterance & u : all) total += u.chunks;
    audio_lm::BatchStreams streams(n);
    int64_t encode_us = 0;
    const int32_t ctx = decoder_context(s, hp);
    // With no usable clip, encoder and decoder are both skipped, but append_sets below still
    // receives every clip with its status.
    if (total > 0) {
        // An encoder failure ends the whole batch, whereas the faults in the loop below cost only
        // the clip concerned.
        if (const transcribe_status st = encode_all(s, m, all, total, encode_us); st != TRANSCRIBE_OK) return st;
        for (int i = 0; i < n; ++i) {
            Utterance & u = all[static_cast<size_t>(i)];
            if (u.chunks == 0) continue;
            const int32_t n_audio = u.chunks * per_chunk;
            // On failure the clip keeps its initial invalid-argument status and is not admitted.
            if ((translating ? build_instruct_prompt(m, instruction, n_audio, u.prompt)
                             : build_transcription_prompt(m, language, n_audio, u.prompt)) != TRANSCRIBE_OK)
                continue;
            const auto t = static_cast<int32_t>(u.prompt.ids.size());
            // The prompt must leave room for the generation reserve. With a context of 4096 and a
            // reserve of 256, 3840 tokens still fit and 3841 do not.
            if (int64_t{t} + k_generation_reserve > ctx) {
                u.status = log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                                     "voxtral run_batch: utterance %d input too long \u2014 %d audio tokens + %d prompt "
                                     "exceed the %d-token context (need %d incl. generation reserve). Shorten the "
                                     "audio (see transcribe_capabilities.max_audio_ms) or split it into segments.",
                                     i, n_audio, t - n_audio, ctx, t + k_generation_reserve);
                continue;
            }
            // Audio tokens fill one unbroken run after the prompt's prefix: with a prefix of 3 and
            // 375 audio tokens, positions 3 to 377.
            for (int32_t a = 0; a < n_audio; ++a) u.audio_positions.push_back(int64_t{u.prompt.prefix} + a);
            u.status = TRANSCRIBE_OK;
            // The audio goes in as a bare pointer, so the clip's vector must not be resized while
            // the streams are in use.
            streams.admit(i, u.prompt.ids, u.audio.data(), u.audio_positions, n_audio);
        }
    }
    if (streams.active > 0) {
        // One budget serves all streams: the longest audio or the reserve, whichever is larger,
        // cut to what the longest prompt leaves free. With a reserve of 256, longest audio 750,
        // context 4096 and longest prompt 3600, it is min(750, 496) = 496.
        const int32_t budget = std::max(std::min(std::max(k_generation_reserve, streams.longest_audio), ctx - streams.longest_prompt), 0);
        if (const transcribe_status st = audio_lm::decode_streams(s, m, streams, budget, ctx, kTexts); st != TRANSCRIBE_OK)
            return st;
        streams.result.loop.elapsed_us += streams.result.prefill_us;  // a set's decode time covers its prefill
    }
    audio_lm::append_sets(s, streams, all, {mel_us, encode_us}, [&](int i, std::vector<int32_t> & ids) {
        // Removes the closing end token so it is not decoded into the text. A clip without output
        // has an empty list, hence the test before back().
        if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
        store_result(s, m.tokenizer_.decode(ids.data(), static_cast<int32_t>(ids.size())), counts[i],
                     hp.frontend.mel.sample_rate);
    });
    return TRANSCRIBE_OK;
}

}  // namespace

// The shared batch entry also gets the single-clip run, and passes the lambda a serial fallback
// that decode_batch calls when the batched path does not apply.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * counts, int n,
                            const transcribe_run_params * params) {
    return audio_lm::run_batch<VoxtralSession, VoxtralModel>(
        session, pcm, counts, n, params, run,
        [&](VoxtralSession & s, const VoxtralModel & m, auto serial) {
            return decode_batch(s, m, pcm, counts, n, params, serial);
        });
}

}  // namespace transcribe::voxtral
