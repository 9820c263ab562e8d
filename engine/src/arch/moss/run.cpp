/*
 * Carries one utterance from samples to an installed transcript. The audio embeddings fix the
 * number of audio tokens, that number fixes the prompt, and the prompt length sizes the output
 * budget and the key-value cache, so the steps in run() depend on their order. build_injection
 * then lines the embeddings up with the prompt rows, and the shared greedy decoder calls back into
 * the graph builders given here. Its tokens become text, which install_transcript parses into the
 * session.
 */
#include "arch/moss/run.h"

#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/transcript.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/audio_lm/run.h"
#include "blocks/kv_cache.h"
#include "blocks/audio_lm/decoder.h"

#include <algorithm>
#include <string>

namespace transcribe::moss {
namespace {

// Messages the shared decoder reports under this family's name. The placeholders are filled in
// there, so their number, type and order have to stay as they are.
const causal_lm::DecodeTexts kTexts = {
    .guard = "moss run",
    .prefill_compute = "moss run: prefill compute failed",
    .chunk_note = "moss prefill: %d tokens in %d chunks of %d",
    .chunk_alloc = "moss prefill: chunk %d/%d graph alloc failed",
    .chunk_compute = "moss prefill: chunk %d/%d compute failed",
    .step_compute = "moss step: graph compute failed",
    .truncated = "moss run: output truncated at %d tokens",
    .prefill_site = 956,
    .chunk_site = 719,
    .step_site = 1030,
};

}  // namespace

// With 50 audio tokens, 2 * 50 + 128 = 228 is raised to 256; with 500 it is 1128, cut to 548 when
// a prompt of 1500 sits in a context of 2048. The sums are 64-bit so that doubling cannot
// overflow. The result is negative if the prompt exceeds the context, so run() checks the length
// first.
int32_t output_budget(int32_t n_audio, int32_t ctx, int32_t prompt) {
    const int64_t b = std::max<int64_t>(2 * int64_t{n_audio} + 128, k_generation_reserve);
    return static_cast<int32_t>(std::min<int64_t>(b, int64_t{ctx} - prompt));
}

// Token row * keep + dense row then selects text or audio at each position. With hidden = 2, t = 4
// and positions {1, 2}, the two audio rows land in floats 2 to 5 of dense and keep is 1, 0, 0, 1.
// Positions must lie below t and audio must hold hidden floats per position; neither is checked
// here.
void build_injection(int32_t hidden, int32_t t, const std::vector<float> & audio,
                     const std::vector<int64_t> & positions, std::vector<float> & dense, std::vector<float> & keep) {
    const auto h = static_cast<size_t>(hidden);
    dense.assign(static_cast<size_t>(t) * h, 0.0f);
    keep.assign(static_cast<size_t>(t), 1.0f);
    for (size_t k = 0; k < positions.size(); ++k) {
        const auto p = static_cast<size_t>(positions[k]);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(k * h), h, dense.begin() + static_cast<std::ptrdiff_t>(p * h));
        keep[p] = 0.0f;
    }
}

transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params) {
    MossSession * s = nullptr;
    const MossModel * m = nullptr;
    if (const transcribe_status st = audio_lm::open_run(session, pcm, n_samples, params, true, s, m); st != TRANSCRIBE_OK)
        return st;
    const MossHParams & hp = m->hparams;
    debug::init();
    const bool dumping = debug::enabled();

    int32_t n_audio = 0;
    if (const transcribe_status st = encode_one(*s, *m, pcm, n_samples, true, s->audio_embeddings, n_audio, s->mel_us,
                                                s->encode_us);
        st != TRANSCRIBE_OK)
        return st;
    // The decode time starts here, so it covers prompt building and cache allocation as well as
    // decoding.
    const int64_t t_dec = ggml_time_us();
    const int32_t ctx = causal_lm::context_limit(*s, hp.dec_max_position_embeddings);
    std::vector<int32_t> ids;
    std::vector<int64_t> positions;
    build_prompt_tokens(hp, n_audio, ids, positions);
    if (params != nullptr && params->n_vocabulary >= 1) {
        std::vector<int32_t> suffix;
        int32_t fitted = 0;
        // ids already holds the stored suffix, so this is the room left for added terms once the
        // reserve is set aside: 4096 - 1000 - 256 = 2840.
        const int32_t budget = ctx - static_cast<int32_t>(ids.size()) - k_generation_reserve;
        if (const transcribe_status st = prompt_suffix(hp, m->tokenizer_, params, budget, suffix, fitted);
            st != TRANSCRIBE_OK)
            return st;
        // The suffix is the tail of the prompt, so swapping it leaves the audio positions valid.
        ids.resize(ids.size() - hp.suffix.size());
        ids.insert(ids.end(), suffix.begin(), suffix.end());
    }
    // build_injection copies one embedding row per position, so more positions than audio tokens
    // would read past the embeddings.
    if (static_cast<int32_t>(positions.size()) != n_audio)
        return log_error(TRANSCRIBE_ERR_GGUF, "moss run: audio_positions(%zu) != T_enc(%d)", positions.size(), n_audio);
    const auto t = static_cast<int32_t>(ids.size());
    // Tested after the suffix swap so that the terms count too. Passing it leaves output_budget at
    // least 256 tokens.
    if (int64_t{t} + k_generation_reserve > ctx)
        return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                         "moss run: input too long \u2014 %d prompt + %d generation exceed the %d-token context.", t,
                         k_generation_reserve, ctx);
    const int32_t budget = output_budget(n_audio, ctx, t);
    // Sized for the prompt plus the full output budget, as both share one cache.
    const int32_t kv = causal_lm::pick_kv_cache_context(t + budget, ctx);
    if (!causal_lm::ensure_kv(s->kv, m->primary_backend, kv, decoder_shape(hp), audio_lm::kv_type(*s)))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moss run: KV cache allocation failed (n_ctx=%d)", kv);

    std::vector<float> dense, keep;
    build_injection(hp.dec_hidden, t, s->audio_embeddings, positions, dense, keep);
    const int32_t chunk = causal_lm::prefill_chunk_size();
    if (chunk < t && dumping)
        log_msg(TRANSCRIBE_LOG_WARN,
                "moss run: T_prompt=%d exceeds the %d-token prefill chunk \u2014 only dec.logits_raw is dumped "
                "(per-chunk hidden states have no single-shot counterpart)",
                t, chunk);
    const causal_lm::BlockParams bp = decoder_params(hp);
    // The builders capture locals and the session's cache by reference, and the request below
    // holds raw pointers to ids, dense and keep. All of these must stay alive and unresized until
    // decode_greedy returns.
    const causal_lm::DecoderGraphs graphs = {
        .prefill =
            [&](ggml_context * c, const causal_lm::PrefillShape & p) {
                return causal_lm::build_prefill(c, m->weights.decoder, bp, s->kv, p, dumping, "moss");
            },
        .chunk =
            [&](ggml_context * c, const causal_lm::ChunkShape & shape) {
                return causal_lm::build_prefill_chunk(c, m->weights.decoder, bp, s->kv, shape, s->flash_decoder,
                                                      dumping, "moss");
            },
        .step =
            [&](ggml_context * c, int32_t n) {
                return causal_lm::build_step(c, m->weights.decoder, bp, s->kv, n, s->flash_decoder, dumping, "moss");
            },
    };
    causal_lm::GreedyRequest request;
    request.prompt = &ids;
    request.audio = dense.data();
    request.keep = keep.data();
    request.shape.tokens = t;
    request.shape.injection = causal_lm::Injection::blend;
    request.shape.flash = s->flash_decoder;
    request.shape.last_only = !dumping;
    request.budget = budget;
    request.end_token = hp.eos_id;
    request.hidden = hp.dec_hidden;
    request.vocab = hp.dec_vocab_size;
    request.chunk = chunk;
    request.abort_each_step = true;
    request.dump = dumping;
    request.dump_step_at = 8;
    causal_lm::GreedyResult result;
    if (const transcribe_status st = causal_lm::decode_greedy(*s, s->kv, graphs, request, kTexts, result);
        st != TRANSCRIBE_OK)
        return st;
    // The stop status is held back until the end, so a run that decoded but stopped early still
    // installs the text it has.
    const transcribe_status stopped = causal_lm::record_stop(*s, result.stop);
    std::vector<int32_t> & tokens = result.tokens;
    // Dropped so that the end token cannot show up in the decoded text.
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    const std::string text = m->tokenizer_.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    s->decode_us = ggml_time_us() - t_dec;
    // Widened before multiplying: a 32-bit product would overflow after about 134 s at 16 kHz.
    // 35200 samples at that rate give 2200 ms.
    install_transcript(*s, params, text, int64_t{n_samples} * 1000 / hp.frontend.mel.sample_rate);
    s->has_result = true;
    return stopped;
}

}  // namespace transcribe::moss
