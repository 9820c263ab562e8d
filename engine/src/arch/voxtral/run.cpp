/*
 * Turns one utterance into text: the audio is encoded, a prompt is built around its tokens, the
 * key/value cache is sized, and a greedy decode fills the session's result. run owns the order,
 * because the prompt length depends on the encoder's token count and the cache size on the prompt
 * length. The shared decoder does the looping and calls back into the lambdas here to build graphs
 * and to enlarge the cache. A truncated or repetitive decode still stores its text before its
 * status is returned.
 */
#include "arch/voxtral/run.h"

#include "arch/voxtral/decoder.h"
#include "arch/voxtral/encoder.h"
#include "arch/voxtral/prompt.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "blocks/audio_lm/run.h"
#include "blocks/kv_cache.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace transcribe::voxtral {
namespace {

// The texts holding %d are format strings for the shared decoder, so the number and order of their
// conversions must stay as they are when the wording changes.
const causal_lm::DecodeTexts kTexts = {
    .guard = "voxtral run",
    .prefill_alloc = "voxtral run: prefill graph allocation failed \u2014 out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_compute = "voxtral run: prefill compute failed (%d)",
    .chunk_note = "voxtral prefill: %d tokens in %d chunks of %d",
    .chunk_alloc = "voxtral prefill: chunk %d/%d graph alloc failed \u2014 out of memory.",
    .chunk_compute = "voxtral prefill: chunk %d/%d compute failed",
    .step_context = "voxtral run: ggml_init (step) failed \u2014 out of memory.",
    .step_alloc = "voxtral run: step graph allocation failed \u2014 out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
    .step_compute = "voxtral run: step compute failed (%d)",
    .truncated = "voxtral run: output truncated at %d tokens \u2014 decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
    .prefill_site = 1695,
    .chunk_site = 1760,
    .step_site = 1830,
};

std::string trimmed(const std::string & text) {
    // isspace is undefined for negative values, which UTF-8 bytes become where char is signed,
    // hence the cast.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), space);
    // base() lands one past the last character kept: " hi " gives first at 1 and last at 3. Text
    // made of spaces alone puts first at the end and last at the beginning, which the comparison
    // below turns into an empty string.
    const auto last = std::find_if_not(text.rbegin(), text.rend(), space).base();
    return first < last ? std::string(first, last) : std::string();
}

}  // namespace

void store_result(VoxtralSession & s, const std::string & raw, int n_samples, int32_t rate) {
    s.raw_text = raw;
    s.full_text = trimmed(raw);
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    transcribe_session::SegmentEntry segment;
    segment.text = s.full_text;
    // Multiplied in 64 bits, because 1000 times more than 2147483 samples (about 134 s at 16 kHz)
    // overflows int. 48000 samples at 16000 Hz end at 3000 ms.
    segment.t1_ms = rate > 0 ? int64_t{n_samples} * 1000 / rate : 0;
    // Appends without clearing, so the one-segment result relies on the list being empty on entry.
    s.segments.push_back(std::move(segment));
    s.has_result = true;
}

transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params) {
    VoxtralSession * s = nullptr;
    const VoxtralModel * m = nullptr;
    if (const transcribe_status st = audio_lm::open_run(session, pcm, n_samples, params, false, s, m); st != TRANSCRIBE_OK)
        return st;
    const VoxtralHParams & hp = m->hparams;
    debug::init();
    const bool dumping = debug::enabled();
    std::string instruction;
    const bool instructed = instruct_instruction(params, instruction);

    int32_t n_audio = 0;
    // Has to precede the prompt, which needs one placeholder id for each audio token counted here.
    if (const transcribe_status st = encode(*s, *m, pcm, n_samples, n_audio); st != TRANSCRIBE_OK) return st;

    Prompt prompt;
    const transcribe_status built =
        instructed ? build_instruct_prompt(*m, instruction, n_audio, prompt)
                   : build_transcription_prompt(*m, params != nullptr ? params->language : nullptr, n_audio, prompt);
    if (built != TRANSCRIBE_OK) return built;
    const int32_t t = static_cast<int32_t>(prompt.ids.size()), ctx = decoder_context(*s, hp);
    // Summed in 64 bits so that a huge prompt cannot wrap past the test. Beyond this point ctx - t
    // is at least k_generation_reserve, 448.
    if (int64_t{t} + k_generation_reserve > ctx)
        return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                         "voxtral run: input too long \u2014 %d audio tokens + %d prompt exceed the %d-token context "
                         "(need %d incl. generation reserve). Shorten the audio (see "
                         "transcribe_capabilities.max_audio_ms) or split it into segments.",
                         n_audio, t - n_audio, ctx, t + k_generation_reserve);
    // As many answer tokens as audio tokens, but at least 448 and at most what the context has
    // left: 375 audio tokens give 448, 1500 give 1500, and 1500 with only 1000 positions left give
    // 1000.
    const int32_t base = std::max(0, std::min(std::max(k_generation_reserve, n_audio), ctx - t));
    // instructed is true only for non-null params, so the dereference holds. A free instruction
    // may fill the whole context, while a translation keeps the audio-based budget.
    const int32_t budget = instructed && params->task == TRANSCRIBE_TASK_INSTRUCT ? ctx - t : base;
    const causal_lm::DecoderShape shape = decoder_shape(hp);
    // Sized from base, not from budget, so that an instruction run does not claim the whole
    // context up front; request.grow enlarges the cache if the answer gets that far.
    const int32_t needed = causal_lm::pick_kv_cache_context(t + base, ctx);
    if (!causal_lm::ensure_kv(s->kv, m->primary_backend, needed, shape, audio_lm::kv_type(*s)))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "voxtral run: KV cache allocation failed (grow to n_ctx=%d) \u2014 out of memory. Lower "
                         "transcribe_session_params.n_ctx or shorten the audio.",
                         needed);
    const int64_t t_dec = ggml_time_us();

    const int32_t chunk = causal_lm::prefill_chunk_size();
    if (t > chunk && dumping)
        log_msg(TRANSCRIBE_LOG_WARN,
                "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk \u2014 only dec.logits_raw is dumped "
                "(per-chunk hidden states have no single-shot counterpart)",
                t, chunk);
    // The lambdas capture locals by reference and are valid only during this call. They read s->kv
    // when invoked, so a graph built after a growth uses the enlarged cache.
    const causal_lm::DecoderGraphs graphs = {
        .prefill =
            [&](ggml_context * c, const causal_lm::PrefillShape & p) {
                return build_prefill_graph(c, m->weights, hp, s->kv, p.tokens, p.audio, p.prefix, p.suffix, p.flash,
                                           p.last_only);
            },
        .chunk =
            [&](ggml_context * c, const causal_lm::ChunkShape & p) {
                return build_prefill_chunk_graph(c, m->weights, hp, s->kv, p.tokens, p.n_kv, p.before, p.audio,
                                                 p.after, s->flash_decoder, p.last);
            },
        .step = [&](ggml_context * c, int32_t n) { return build_step_graph(c, m->weights, hp, s->kv, n, s->flash_decoder); },
    };
    causal_lm::GreedyRequest request = causal_lm::splice_request(prompt.ids, s->audio_embeddings.data(), n_audio,
                                                                 prompt.prefix, shape, budget, hp.eos_id,
                                                                 s->flash_decoder, dumping);
    request.chunk = chunk;
    request.abort_each_step = true;
    request.dump_step_at = 8;
    request.window_tokens = base;
    request.window_limit = ctx;
    request.grow = [&](int32_t window) -> transcribe_status {
        const int32_t positions = causal_lm::pick_kv_cache_context(window, ctx);
        if (causal_lm::kv_grow(s->kv, m->primary_backend, positions, hp.dec_n_kv_heads, hp.dec_head_dim,
                               hp.dec_n_layers))
            return TRANSCRIBE_OK;
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "voxtral run: KV cache growth to %d positions failed \u2014 out of memory. Lower "
                         "transcribe_session_params.n_ctx.",
                         window);
    };
    causal_lm::GreedyResult result;
    if (const transcribe_status st = causal_lm::decode_greedy(*s, s->kv, graphs, request, kTexts, result);
        st != TRANSCRIBE_OK)
        return st;
    s->decode_us = ggml_time_us() - t_dec;
    causal_lm::log_perf("voxtral", *s, result);
    // Repetition counts as truncated as well, which is why the return statements below test
    // repetition first.
    s->truncated = result.stop != STOP_END;
    s->repetition_stopped = result.stop == STOP_REPETITION;

    std::vector<int32_t> & tokens = result.tokens;
    // The end token may close the list; it is dropped so that it does not reach the decoded text.
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    store_result(*s, m->tokenizer_.decode(tokens.data(), static_cast<int32_t>(tokens.size())), n_samples,
                 hp.frontend.mel.sample_rate);
    if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return s->truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
