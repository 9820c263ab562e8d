/*
 * Transcribes one utterance: it computes mel features, encodes them, prepares the key/value cache,
 * runs the prompt and then picks one token at a time until an end token, a repetition or a limit
 * stops it. A record on the stack carries the token list, the limits and references to the session
 * and model through these stages. The stages must keep their order, because the encoder's frame
 * count sizes the cache and the budget, and the prompt needs the cross-attention cache. Single
 * steps run either on a graph rebuilt for each token or on one reused graph, depending on the back
 * end.
 */
#include "arch/cohere/run.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/scratch.h"
#include "base/threads.h"
#include "blocks/cohere/graphs.h"
#include "blocks/cohere/run_kit.h"
#include "blocks/conformer.h"
#include "blocks/recogniser.h"
#include "blocks/repetition_guard.h"

#include <ggml-backend.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

namespace transcribe::cohere {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr int kPrompt = kPromptLength;
constexpr const char * kTruncated =
    "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; transcript "
    "may be incomplete.";

bool new_context(CohereSession & s, size_t bytes) { return fresh_graph_context(s, bytes); }

transcribe_status allocate(CohereSession & s, ggml_cgraph * graph, int site, const char * message) {
    return allocate_graph(s, graph, "cohere", site, message);
}

transcribe_status compute(CohereSession & s, ggml_cgraph * graph, const char * message) {
    return compute_graph(s, graph, message);
}

void dump_encoder(const CohereEncoderGraph & g) {
    if (!debug::enabled()) return;
    // The second name is the stage label; the tensor's own name is passed as the first. Encoder
    // stages that the graph left null are skipped below.
    const std::pair<const ggml_tensor *, const char *> stages[] = {
        {g.pre_encode, "encoder.pre_encode"}, {g.block0, "encoder.block0.out"},
        {g.block_mid, "encoder.block_mid.out"}, {g.block_last, "encoder.block_last.out"},
        {g.final, "encoder.final"},          {g.out, "encoder.enc_dec_proj"}};
    for (const auto & [t, stage] : stages)
        if (t != nullptr) debug::dump_tensor(t->name, t, stage);
}

void dump_decoder(const CohereDecoderGraph & g) {
    if (!debug::enabled()) return;
    const std::pair<const ggml_tensor *, const char *> head[] = {{g.token_emb, "decoder.embedding"},
                                                                 {g.pos_emb, "decoder.position_embedding"},
                                                                 {g.embed_norm, "decoder.embed_norm"}};
    for (const auto & [t, stage] : head) debug::dump_tensor(t->name, t, stage);
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        const std::string stage = "decoder.block" + std::to_string(i) + ".out";
        debug::dump_tensor(g.block_outs[i]->name, g.block_outs[i], stage.c_str());
    }
    const std::pair<const ggml_tensor *, const char *> tail[] = {{g.out_before_head, "decoder.out_before_head"},
                                                                 {g.logits_raw, "decoder.logits_raw"},
                                                                 {g.logits, "decoder.logits"}};
    for (const auto & [t, stage] : tail) debug::dump_tensor(t->name, t, stage);
}

// Everything one run decides once and the tokens it has produced.
struct Run {
    // Only references, so the record must not outlive the call that made it.
    CohereSession & s;
    const CohereModel & m;
    // Initialised from `m`, which must therefore stay declared above it.
    const CohereHParams & hp = m.hparams;
    // Encoder frames of this utterance, zero until the encoder has run.
    int t_enc = 0;
    // Cache rows available to prompt and output together.
    int n_ctx = 0;
    // Limit on the number of output tokens, counting the one chosen by the prompt pass.
    int max_new = 0;
    std::vector<int32_t> prompt;
    std::vector<int32_t> tokens;
    bool ended = false;  // the end token was chosen
};

// Leaves the encoder output in the session and its frame count in r.t_enc, from which the cache,
// the budget and the cross-attention follow.
transcribe_status encode(Run & r, int frames) {
    CohereSession & s = r.s;
    const CohereModel & m = r.m;
    const EncoderPass pass{m.weights,
                           r.hp,
                           m.plan,
                           m.backend_name.c_str(),
                           kCohereStyle,
                           s.enc_flash,
                           "cohere run: ggml_init for compute_ctx failed — out of memory.",
                           "cohere run: encoder graph compute failed (%d)"};
    return encode_utterance(s, pass, frames, {s.mel, s.inv_freq, s.pos_emb, s.enc_out_host}, s.enc_out, r.t_enc,
                            dump_encoder);
}

transcribe_status build_prompt(Run & r, const transcribe_run_params * params) {
    std::string missing;
    if (!prompt_ids(r.m.tokenizer_, params, r.prompt, missing))
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: unknown prompt token '%s'", missing.c_str());
    return TRANSCRIBE_OK;
}

transcribe_status ready_cache(Run & r) {
    CohereKvCache & c = r.s.kv_cache;
    // The buffers can be kept only if both dimensions match, since the cross part is sized by the
    // encoder frames and the self part by the context. Utterances of equal encoded length thus
    // share one allocation.
    if (c.buffer != nullptr && c.t_enc == r.t_enc && c.n_ctx == r.n_ctx) {
        c.set_n_past(0);
        // An equal frame count does not mean equal audio: the cross keys and values of the last
        // utterance must be computed anew.
        c.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    if (!kv_cache_init(c, r.m.primary_backend, r.n_ctx, r.t_enc, r.hp.dec_hidden, r.hp.dec_n_layers,
                       precision_of(r.s.precision).cache))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "cohere run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
                         "or shorten the audio.");
    return TRANSCRIBE_OK;
}

// Call this only after the encoder and the cache are ready, because it carries the frame count
// with it.
DecoderPass decoder_pass(Run & r) {
    return {r.m.weights,
            r.hp,
            r.s.kv_cache,
            r.t_enc,
            r.s.dec_flash,
            kCohereStyle,
            "cohere run: ggml_init for cross_kv failed — out of memory.",
            "cohere run: cross_kv graph allocation failed — out of memory.",
            "cohere run: ggml_init for decoder prompt failed — out of memory.",
            "cohere run: decoder prompt graph allocation failed — out of memory."};
}

// Offers a chosen token to the shared check for the end token and for repetition; on false the
// step loops stop.
bool accept(Run & r, int32_t token) { return accept_token(r.s, r.tokens, token, r.hp.eos_id, r.ended, "cohere run"); }

// Marks the result as cut short; the final status is derived from this flag.
void truncate_at(Run & r) {
    r.s.truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN, kTruncated, static_cast<int>(r.tokens.size()));
}

// Builds a new graph for every token, each one reading one more cache row than the last. Reaching
// the token budget also returns TRANSCRIBE_OK here; the caller tells that case from a proper end
// by `ended`.
transcribe_status steps_rebuilt(Run & r) {
    CohereSession & s = r.s;
    // Reserve for the largest one-token graph so that the steps allocate without growth.
    if (new_context(s, 4 * kMiB)) {
        // One token at the last row, n_ctx - 1, sees the longest possible history. A failure to
        // build this graph is not fatal, as each step allocates its own graph anyway.
        const CohereDecoderGraph worst = build_decoder_graph_kv(s.graph_ctx.get(), r.m.weights, r.hp, s.kv_cache, 1,
                                                                r.n_ctx - 1, r.t_enc, true, s.dec_flash);
        if (worst.graph != nullptr) ggml_backend_sched_reserve(s.sched, worst.graph);
    }
    // With room for at most one token after the prompt, the token already chosen by the prompt
    // pass is the whole output.
    if (r.n_ctx - kPrompt <= 1) return TRANSCRIBE_OK;
    while (!r.ended) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // The newest token has been chosen but not yet fed in. With a 10-token prompt and one
        // output token it goes to row 10 + 1 - 1 = 10, right after prompt rows 0 to 9.
        const int position = kPrompt + static_cast<int>(r.tokens.size()) - 1;
        if (position >= r.n_ctx) {
            truncate_at(r);
            return TRANSCRIBE_OK;
        }
        // Starts the step with a fresh graph context, so nothing from the previous step's graph
        // may be used after this.
        if (!new_context(s, 4 * kMiB)) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: decoder step ggml_init failed");
        const CohereDecoderGraph g = build_decoder_graph_kv(s.graph_ctx.get(), r.m.weights, r.hp, s.kv_cache, 1,
                                                            position, r.t_enc, true, s.dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr)
            return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: decoder step graph build failed");
        if (const transcribe_status st = allocate(s, g.graph, 3, "cohere run: step graph allocation failed — out of memory.");
            st != TRANSCRIBE_OK)
            return st;
        upload(g.token_ids, std::vector<int32_t>{r.tokens.back()});
        upload(g.pos_ids, std::vector<int32_t>{position});
        if (const transcribe_status st = compute(s, g.graph, "cohere run: decoder step compute failed (%d)");
            st != TRANSCRIBE_OK)
            return st;
        // The row counts as filled only after the compute has succeeded.
        s.kv_cache.set_n_past(position + 1);
        if (!accept(r, read_token(g.argmax))) return TRANSCRIBE_OK;
        if (static_cast<int>(r.tokens.size()) >= r.max_new) return TRANSCRIBE_OK;
    }
    return TRANSCRIBE_OK;
}

// Builds and allocates one graph of fixed size and runs it for every token. What changes between
// steps is input data: the token, its position, the cache row to write and a mask that hides the
// rows not yet filled.
transcribe_status steps_reused(Run & r) {
    CohereSession & s = r.s;
    // The row count doubles from 1024 until it covers prompt and budget, then is capped by the
    // context. A budget of 1500 with a 10-token prompt needs 1510 rows and gets 2048, or 1800 if
    // the context is that small.
    int rows = 1024;
    while (rows < r.max_new + kPrompt && rows < r.n_ctx) rows *= 2;
    rows = std::min(rows, r.n_ctx);
    if (!new_context(s, 8 * kMiB))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: new_compute_ctx failed (step) — out of memory.");
    const CohereStepGraph g = build_step_graph(s.graph_ctx.get(), r.m.weights, r.hp, s.kv_cache, rows, r.t_enc, s.dec_flash);
    if (g.graph == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "cohere run: build_step_graph failed");
    if (const transcribe_status st = allocate(s, g.graph, 4, "cohere run: step graph allocation failed — out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    // Minus infinity removes a row from attention. Only the prompt rows start open, so leftovers
    // from an earlier utterance in a reused cache stay hidden.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(rows), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    std::fill_n(mask.begin(), kPrompt, ggml_fp32_to_fp16(0.0f));
    if (r.n_ctx - kPrompt < 2 || r.ended) return TRANSCRIBE_OK;
    for (int n_past = kPrompt;; ++n_past) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // The graph has no row for this position, so the output ends here.
        if (n_past >= rows) {
            truncate_at(r);
            return TRANSCRIBE_OK;
        }
        upload(g.token_id, std::vector<int32_t>{r.tokens.back()});
        upload(g.pos_id, std::vector<int32_t>{n_past});
        upload(g.kv_idx, std::vector<int64_t>{n_past});
        // The row is opened before the compute, as the new token must also attend to itself.
        // Earlier rows stay open because the mask is kept between steps.
        mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
        upload(g.mask, mask);
        const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
        if (st != GGML_STATUS_SUCCESS)
            return log_error(TRANSCRIBE_ERR_BACKEND, "cohere run: step compute failed (%d, n_past=%d)",
                             static_cast<int>(st), n_past);
        s.kv_cache.set_n_past(n_past + 1);
        if (!accept(r, read_token(g.argmax))) return TRANSCRIBE_OK;
        // The budget is checked after the token is stored, so the token that reaches it is kept.
        if (static_cast<int>(r.tokens.size()) >= r.max_new) return TRANSCRIBE_OK;
    }
}

// The last argument is the cache room behind the prompt: a context of 1024 with a 10-token prompt
// leaves 1014.
int budget(const Run & r) {
    return generation_budget(r.m.limits.ms_per_encoder_frame, r.t_enc, r.m.limits.min_budget, r.n_ctx - kPrompt);
}

transcribe_status decode(Run & r) {
    const int64_t start = ggml_time_us();
    int32_t first = 0;
    const DecoderPass pass = decoder_pass(r);
    // The cross-attention cache comes first, because the prompt pass already attends to the
    // encoder output.
    transcribe_status st = fill_cross_cache(r.s, pass, r.s.enc_out_host);
    if (st == TRANSCRIBE_OK) st = run_prompt(r.s, pass, r.prompt, dump_decoder, first);
    if (st != TRANSCRIBE_OK) {
        r.s.decode_us = ggml_time_us() - start;
        return st;
    }
    // An end token straight away leaves the token list empty. The step functions then do nothing,
    // no text is published and the status is TRANSCRIBE_OK.
    if (first == r.hp.eos_id) r.ended = true;
    else r.tokens.push_back(first);
    r.max_new = budget(r);
    st = uses_step_graph(r.m.plan.primary_kind) ? steps_reused(r) : steps_rebuilt(r);
    if (st == TRANSCRIBE_OK) {
        // The steps also return TRANSCRIBE_OK when the budget or a tiny context stopped them.
        // Without an end token such a result is incomplete and is marked so here.
        if (!r.s.truncated && !r.ended) truncate_at(r);
        // A loop cut off by the budget may not have been caught by the check on each token, so the
        // tail is trimmed here unless that check has already stopped the run.
        if (r.s.truncated && !r.s.repetition_stopped)
            trim_repetition_at_budget_stop(r.tokens, "cohere run", TRANSCRIBE_LOG_WARN);
    }
    r.s.decode_us = ggml_time_us() - start;
    // Publishing comes before the status check, so an abort or a failed step still leaves the text
    // decoded so far in the session.
    publish(r.s, r.m.tokenizer_, r.tokens);
    if (st != TRANSCRIBE_OK) return st;
    // Repetition is tested first, since a run stopped that way also has the truncated flag set by
    // now.
    if (r.s.repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return r.s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

CohereSession::~CohereSession() { kv_cache.free(); }

bool prompt_ids(const Tokenizer & tokenizer, const transcribe_run_params * params, std::vector<int32_t> & out,
                std::string & missing) {
    // Missing params or a null language mean English. The name is only wrapped in markers, so "de"
    // becomes "<|de|>", and an unknown one shows up as a missing piece below.
    const std::string language =
        "<|" + std::string(params != nullptr && params->language != nullptr ? params->language : "en") + "|>";
    // The order is part of what the decoder is conditioned on, and the language piece is
    // deliberately there twice in a row.
    const std::string pieces[kPromptLength] = {"\u2581",         "<|startofcontext|>", "<|startoftranscript|>",
                                               "<|emo:undefined|>", language,             language,
                                               "<|pnc|>",         "<|noitn|>",          "<|notimestamp|>",
                                               "<|nodiarize|>"};
    out.clear();
    for (const std::string & piece : pieces) {
        const int32_t id = tokenizer.find(piece);
        if (id < 0) {
            // On failure `out` keeps the ids found before the missing piece, so callers must not
            // use it.
            missing = piece;
            return false;
        }
        out.push_back(id);
    }
    return true;
}

// The session can lower the model's limit but not raise it. With a model limit of 1024, a setting
// of 448 gives 448, while 0 or 4096 gives 1024.
int context_limit(const CohereHParams & hp, int32_t session_n_ctx) {
    return session_n_ctx > 0 && session_n_ctx < hp.dec_max_seq_len ? session_n_ctx : hp.dec_max_seq_len;
}

void publish(transcribe_session & s, const Tokenizer & tokenizer, const std::vector<int32_t> & tokens) {
    // Without tokens the session's result is left untouched.
    if (tokens.empty()) return;
    const std::string raw = tokenizer.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    set_text_result(s, raw, raw);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    const transcribe_status st = new_recogniser_session<CohereSession>(arch, model, params, out);
    if (st != TRANSCRIBE_OK) return st;
    // The cast needs no check, as the object was just created with this type.
    auto * s = static_cast<CohereSession *>(*out);
    configure_session(*s, static_cast<const CohereModel *>(model)->plan.primary_kind, params, s->enc_flash, s->dec_flash);
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * base, const float * samples, int n, const transcribe_run_params * params) {
    auto * s = dynamic_cast<CohereSession *>(base);
    if (s == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const CohereModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // An abort requested beforehand is honoured before any features are computed.
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    if (!m->mel) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: model has no MelFrontend (load skipped?)");
    Run r{*s, *m};
    const CohereHParams & hp = m->hparams;
    r.n_ctx = context_limit(hp, s->n_ctx);
    // The prompt is written into the cache whatever its size.
    if (r.n_ctx < kPrompt)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "cohere run: decoder context %d is below the %d prompt positions", r.n_ctx, kPrompt);

    int frames = 0;
    if (const transcribe_status st = utterance_features(*s, *m->mel, hp, m->caps.max_audio_ms, samples, n, false,
                                                        "cohere", s->mel, frames);
        st != TRANSCRIBE_OK)
        return st;
    if (const transcribe_status st = encode(r, frames); st != TRANSCRIBE_OK) return st;
    if (const transcribe_status st = build_prompt(r, params); st != TRANSCRIBE_OK) return st;
    // This has to follow the encoder, whose frame count decides whether the old cache still fits.
    if (const transcribe_status st = ready_cache(r); st != TRANSCRIBE_OK) return st;
    return decode(r);
}

}  // namespace transcribe::cohere
