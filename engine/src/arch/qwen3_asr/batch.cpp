// The Qwen3-ASR batch run: the front ends in parallel, one stem pass and one
// padded encoder graph for every utterance, then every prompt through one
// batched prefill and all streams through one batched step graph.
#include "arch/qwen3_asr/batch.h"

#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/run.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/batch_run.h"
#include "blocks/audio_lm/batch.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <vector>

namespace transcribe::qwen3_asr {
namespace {

constexpr const char * kTag = "qwen3_asr";
constexpr size_t kEncoderMib = 16;
constexpr int kEncoderAllocSite = 1371;
// Context tokens that audio, language hint and system text may not use: the fixed part of the
// prompt and the smallest output allowed.
constexpr int32_t kReserved = k_fixed_prompt_tokens + k_min_budget;
constexpr causal_lm::BatchTexts kTexts = {
    .tag = kTag,
    .kv_failure = "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \u2014 out of memory. "
                  "Lower transcribe_session_params.n_ctx or the batch size.",
};

// What one utterance carries from phase to phase. Later phases skip it once active is false. The
// status starts as an invalid argument, so an utterance that drops out for empty audio, failed
// features or too few frames needs no status of its own set.
struct Utterance {
    bool active = false;
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> features;
    int n_frames = 0;
    std::vector<float> encoded;
    int32_t n_audio = 0;
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
};

// Ends this utterance alone; the callers ignore the returned status and go on with the rest of the
// batch.
transcribe_status too_long(Utterance & u) {
    u.active = false;
    u.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    return u.status;
}

// Each row of utterance b's T x T block sees its first valid vectors (one
// for an utterance not encoded, so that no row is all minus infinity).
void fill_encoder_mask(const std::vector<const float *> & features, const std::vector<EncoderTiming> & timings,
                       int32_t t, std::vector<float> & mask) {
    const auto rows = static_cast<size_t>(t);
    mask.assign(timings.size() * rows * rows, -INFINITY);
    for (size_t b = 0; b < timings.size(); ++b) {
        // At least one column is open in each row, because a softmax over nothing but minus
        // infinity gives NaN. With t = 4 and 3 valid tokens, each row reads 0, 0, 0, -inf.
        const int32_t seen = features[b] == nullptr ? 1 : std::clamp(timings[b].valid_tokens, 1, t);
        // Row r of block b starts at (b * t + r) * t: for t = 4, b = 1 and r = 2 that is element
        // 24.
        for (size_t r = 0; r < rows; ++r) std::fill_n(mask.begin() + static_cast<ptrdiff_t>((b * rows + r) * rows), seen, 0.0f);
    }
}

// Features on parallel workers, then the encoder over the whole batch; an
// utterance of more than `most` audio vectors ends with 17 in its set.
transcribe_status encode_all(QwenAsrSession & s, const QwenAsrModel & m, const float * const * pcm,
                             const int * counts, int32_t most, std::vector<Utterance> & all, int64_t & mel_us,
                             int64_t & encode_us) {
    const int64_t started = ggml_time_us();
    const int n = static_cast<int>(all.size());
    // Each worker writes only to its own Utterance, so no lock is needed. It returns true even for
    // empty or failed input: the failure is kept in u.active and stays with that utterance.
    parallel_for_all(n, default_n_threads(s.n_threads > 0 ? s.n_threads : 8), [&](int i) {
        Utterance & u = all[static_cast<size_t>(i)];
        int n_mels = 0;
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        u.active = m.frontend->compute(pcm[i], static_cast<size_t>(counts[i]), u.features, n_mels, u.n_frames, 1, 0) ==
                   TRANSCRIBE_OK;
        return true;
    });
    mel_us += ggml_time_us() - started;

    // A null pointer marks an utterance that is not to be encoded; its timing stays at the default
    // and must not be relied on.
    std::vector<const float *> features(static_cast<size_t>(n), nullptr);
    std::vector<EncoderTiming> timings(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        Utterance & u = all[static_cast<size_t>(i)];
        if (!u.active) continue;
        const EncoderTiming timing = compute_encoder_timing(u.n_frames, m.hparams);
        if (timing.n_chunks < 1) {
            u.active = false;
            continue;
        }
        // The limit leaves out the system text, which decode_batch weighs against the audio later
        // on.
        if (timing.valid_tokens > most) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long \u2014 %d audio tokens, at most %d fit the context "
                    "with the prompt and output. See transcribe_capabilities.max_audio_ms.",
                    i, timing.valid_tokens, most);
            too_long(u);
            continue;
        }
        u.n_audio = timing.valid_tokens;
        // Points into u.features, so neither that vector nor the list of utterances may be resized
        // before encode_batched returns.
        features[static_cast<size_t>(i)] = u.features.data();
        timings[static_cast<size_t>(i)] = timing;
    }
    const int64_t start = ggml_time_us();
    std::vector<std::vector<float>> encoded;
    // From here on an error belongs to the whole batch, since all utterances share the stem pass
    // and the graph.
    if (const transcribe_status st = encode_batched(s, m, features, timings, encoded); st != TRANSCRIBE_OK) return st;
    // The result has one entry per utterance, in the same order; those skipped receive an empty
    // vector.
    for (int i = 0; i < n; ++i) all[static_cast<size_t>(i)].encoded = std::move(encoded[static_cast<size_t>(i)]);
    encode_us += ggml_time_us() - start;
    return TRANSCRIBE_OK;
}

// The batch past the entry checks, on the batched decoder.
transcribe_status decode_batch(QwenAsrSession & s, const QwenAsrModel & m, const float * const * pcm,
                               const int * counts, int n, const transcribe_run_params * params,
                               const std::function<transcribe_status()> & serial) {
    const QwenAsrHParams & hp = m.hparams;
    const Tokenizer & tok = m.tokenizer_;
    const char * language = params != nullptr ? params->language : nullptr;
    const bool hinted = language != nullptr && *language != '\0';
    std::vector<int32_t> hint;
    // The language is common to the batch, so one that cannot be encoded ends the run before any
    // audio is processed.
    if (hinted && encode_language_prefix(tok, language, hint) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    const auto n_hint = static_cast<int32_t>(hint.size());
    // With a context of 1000 and 100 reserved, room is 900; a hint of 10 tokens then leaves 890
    // for system text and audio together.
    const int32_t ctx = decoder_context(s, hp), room = ctx - kReserved;
    std::vector<int32_t> system;
    // The system text is encoded once for all utterances, under the limit that would hold without
    // any audio. If that fails, the batch goes to the serial run.
    if (encode_system_context(tok, params, std::max(room - n_hint, 0), system) != TRANSCRIBE_OK) return serial();

    std::vector<Utterance> all(static_cast<size_t>(n));
    int64_t mel_us = 0, encode_us = 0;
    if (const transcribe_status st = encode_all(s, m, pcm, counts, ctx - n_hint - kReserved, all, mel_us, encode_us);
        st != TRANSCRIBE_OK)
        return st;

    audio_lm::BatchStreams streams(n);
    for (int i = 0; i < n; ++i) {
        Utterance & u = all[static_cast<size_t>(i)];
        if (!u.active) continue;
        // Now the audio length is known. Continuing the numbers above, 600 audio tokens leave 290,
        // so a system text of 300 does not fit beside them. The shared tokens cannot serve this
        // utterance, and the whole batch turns to the serial run. This happens before append_sets,
        // so no result has been stored yet.
        if (std::max(room - n_hint - u.n_audio, 0) < static_cast<int32_t>(system.size())) return serial();
        build_prompt_tokens(hp, m.chat, u.n_audio, system, hinted ? &hint : nullptr, u.prompt, u.audio_positions);
        const auto j = static_cast<int32_t>(u.prompt.size());
        // The final test uses the real prompt length, audio included, and demands room for the
        // smallest output after it. The sum is 64-bit so that it cannot overflow.
        if (ctx < int64_t{j} + k_min_budget) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long \u2014 %d audio + %d prompt tokens exceed the "
                    "%d-token context. See transcribe_capabilities.max_audio_ms.",
                    i, u.n_audio, j - u.n_audio, ctx);
            too_long(u);
            continue;
        }
        // The index i goes along with the prompt because skipped utterances are never admitted, so
        // the count of streams can be smaller than n.
        streams.admit(i, u.prompt, u.encoded.data(), u.audio_positions, u.n_audio);
    }
    if (streams.active > 0) {
        // One output budget holds for every stream, worked out from the longest audio and the
        // longest prompt, which may belong to different utterances.
        const int32_t budget =
            output_budget(streams.longest_audio, m.decoder_budget.ms_per_audio_token, ctx, streams.longest_prompt);
        if (const transcribe_status st = audio_lm::decode_streams(s, m, streams, budget, ctx, kTexts); st != TRANSCRIBE_OK)
            return st;
    }
    // Reached with no active stream as well, so that a batch in which every utterance dropped out
    // still passes through here with its statuses. The callback turns one utterance's tokens into
    // its stored result, and its length in samples comes from the caller's counts.
    audio_lm::append_sets(s, streams, all, {mel_us, encode_us}, [&](int i, std::vector<int32_t> & ids) {
        store_result(s, read_result_text(tok, ids, hp.eos_id, hinted), counts[i], hp.frontend.mel.sample_rate);
    });
    // The times are kept in microseconds and printed in milliseconds; "enc" adds feature
    // extraction and encoding together.
    if (streams.active > 0 && env::flag("TRANSCRIBE_PERF_DEBUG"))
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)  enc=%.1fms "
                "prefill=%.1fms steps=%.1fms",
                n, streams.active, streams.request.n_kv, streams.result.loop.steps, n, static_cast<double>(mel_us + encode_us) / 1000.0,
                static_cast<double>(streams.result.prefill_us) / 1000.0, static_cast<double>(streams.result.loop.elapsed_us) / 1000.0);
    return TRANSCRIBE_OK;
}

}  // namespace

// Pads every utterance to the chunk count of the longest, so that one stem pass and one graph
// serve them all. The mask hides the padding from attention, and the last loop cuts it from the
// output. The features and timings must have the same length, and a null feature pointer leaves
// its entry in out empty.
transcribe_status encode_batched(QwenAsrSession & s, const QwenAsrModel & m, const std::vector<const float *> & features,
                                 const std::vector<EncoderTiming> & timings, std::vector<std::vector<float>> & out) {
    const QwenAsrHParams & hp = m.hparams;
    const auto n = static_cast<int>(features.size());
    out.assign(features.size(), {});
    int chunks_max = 0;
    for (int i = 0; i < n; ++i)
        if (features[static_cast<size_t>(i)] != nullptr) chunks_max = std::max(chunks_max, timings[static_cast<size_t>(i)].n_chunks);
    // Nothing to encode is a success with empty entries, and returns before any graph is set up.
    if (chunks_max == 0) return TRANSCRIBE_OK;
    if (audio_lm::reset_compute_ctx(s, kEncoderMib) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    if (audio_lm::ensure_sched(s, m.plan) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;

    // Utterance b's chunks at b x chunks_max on; inactive ones and missing chunks stay zero.
    const size_t per_utterance = static_cast<size_t>(chunks_max) * 2 * static_cast<size_t>(hp.enc_n_window) *
                                 static_cast<size_t>(hp.enc_num_mel_bins);
    // A chunk is 2 * enc_n_window frames of enc_num_mel_bins values. With 3 chunks, a window of 50
    // and 128 bins, each utterance takes 3 * 100 * 128 = 38400 floats.
    std::vector<float> packed(static_cast<size_t>(n) * per_utterance, 0.0f), one, stem;
    for (int i = 0; i < n; ++i) {
        if (features[static_cast<size_t>(i)] == nullptr) continue;
        const EncoderTiming & t = timings[static_cast<size_t>(i)];
        pack_mel_chunks(features[static_cast<size_t>(i)], hp.enc_num_mel_bins, t.n_mel_frames, t, one);
        // The copy stays within the utterance's share, because chunks_max is at least its own
        // chunk count.
        std::copy(one.begin(), one.end(), packed.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * per_utterance));
    }
    // The stem sees no utterances, just n * chunks_max chunks in a row, padding included.
    if (const transcribe_status st = run_subsample(s, m, packed.data(), n * chunks_max, stem); st != TRANSCRIBE_OK)
        return st;

    const BatchedEncoderGraph g = build_encoder_graph_batched(s.graph_ctx.get(), m.weights, hp, chunks_max, n, s.flash_encoder);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The scheduler has to let go of its previous graph before another one is allocated on it.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, kTag, kEncoderAllocSite, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "qwen3_asr run_batch: encoder graph allocation failed \u2014 out of memory. Lower the batch size.");
    // Inputs can be written only after allocation, which gives their tensors a buffer.
    ggml_backend_tensor_set(g.subsample_in, stem.data(), 0, ggml_nbytes(g.subsample_in));
    // The positions cover a single chunk's tokens, not the whole utterance, so the numbering
    // starts again with each chunk.
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, g.tokens_per_chunk, 10000.0);
    ggml_backend_tensor_set(g.pos_in, pe.data(), 0, ggml_nbytes(g.pos_in));
    std::vector<float> mask;
    fill_encoder_mask(features, timings, g.tokens, mask);
    // ggml's flash attention takes its mask in half precision. The byte count comes from the
    // tensor, so the buffer written must match its type.
    if (s.flash_encoder) {
        std::vector<ggml_fp16_t> half(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
        ggml_backend_tensor_set(g.mask, half.data(), 0, ggml_nbytes(g.mask));
    } else {
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "qwen3_asr run_batch: encoder graph compute failed (%d)",
                         static_cast<int>(st));
    std::vector<float> all(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, all.data(), 0, ggml_nbytes(g.output));
    // Utterances lie in the output at a fixed stride, padding included. With 26 tokens of width
    // 1000, utterance 2 starts at 52000, and 20 valid tokens copy 20000 floats from there.
    const size_t width = static_cast<size_t>(hp.enc_output_dim), slice = static_cast<size_t>(g.tokens) * width;
    for (int i = 0; i < n; ++i) {
        if (features[static_cast<size_t>(i)] == nullptr) continue;
        const auto first = all.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * slice);
        out[static_cast<size_t>(i)].assign(first, first + static_cast<ptrdiff_t>(static_cast<size_t>(timings[static_cast<size_t>(i)].valid_tokens) * width));
    }
    return TRANSCRIBE_OK;
}

// The shared wrapper is given both ways to run: the single-utterance run and the batched decoder.
// The latter receives serial as its way back when the batch cannot share one system text.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * counts, int n,
                            const transcribe_run_params * params) {
    return audio_lm::run_batch<QwenAsrSession, QwenAsrModel>(
        session, pcm, counts, n, params, run,
        [&](QwenAsrSession & s, const QwenAsrModel & m, auto serial) {
            return decode_batch(s, m, pcm, counts, n, params, serial);
        });
}

}  // namespace transcribe::qwen3_asr
