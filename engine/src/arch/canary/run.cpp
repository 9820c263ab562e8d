/*
 * Turns one utterance into text with an encoder pass, a prompt pass and a loop of one-token
 * decoder steps, while a per-call Run carries the state from stage to stage. The session keeps the
 * large buffers and the KV cache, so a later utterance with the same encoder length and context
 * can reuse the cache. The order is fixed by the data: encoding yields the length that sizes the
 * cross-attention cache, the context limit comes before the prompt that must fit it, and the
 * budget needs both prompt and cache. Steps run either on a graph rebuilt each time or on one
 * fixed graph, chosen by the backend kind, and share one loop for stopping. Text produced before a
 * failed step or a truncation is still published, and the status tells the caller how the run
 * ended.
 */
#include "arch/canary/run.h"

#include "arch/canary/prompt.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/scratch.h"
#include "base/threads.h"
#include "blocks/cohere/graphs.h"
#include "blocks/cohere/run_kit.h"
#include "blocks/recogniser.h"
#include "blocks/repetition_guard.h"

#include <ggml-backend.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>

namespace transcribe::canary {
namespace {

using cohere::accept_token;
using cohere::allocate_graph;
using cohere::compute_graph;
using cohere::read_token;
using cohere::upload;

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char * kName = "canary";

// A reference, so the encoder, prompt and step graphs built here share the one style declared in
// the header.
constexpr const cohere::GraphStyle & kStyle = kGraphStyle;

// Replaces the compute context before a new graph is built. encoder_out points into the old
// context, so it is cleared first and cannot dangle, even when the new context fails to allocate.
transcribe_status renew(CanarySession & s, size_t bytes, const char * message) {
    s.encoder_out = nullptr;
    if (fresh_graph_context(s, bytes)) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", message);
}

void dump_encoder(const cohere::CohereEncoderGraph & g) {
    if (!debug::enabled()) return;
    // Some of these outputs may be absent from a graph, hence the null test on each.
    for (const ggml_tensor * t : {g.pre_encode, g.block0, g.block_mid, g.block_last, g.final, g.out})
        if (t != nullptr) debug::dump_tensor(t->name, t);
}

void dump_decoder(const cohere::CohereDecoderGraph & g) {
    if (!debug::enabled()) return;
    for (const ggml_tensor * t : g.block_outs) debug::dump_tensor(t->name, t);
}

// Everything one run decides once and the tokens it has produced.
struct Run {
    // The member order matters: hp is initialised from m, so m has to be declared before it. The
    // references mean that a Run must not outlive the session and model it was made from.
    CanarySession & s;
    const CanaryModel & m;
    const CanaryHParams & hp = m.hparams;
    // Zero until encode fills it in; the cache, the cross-attention and the budget all read it
    // afterwards.
    int t_enc = 0;
    int n_ctx = 0;  // the decoder context
    int max_new = 0;
    Prompt prompt;
    // Generated tokens only, without the prompt. The last entry is the input of the next step, so
    // this must not be empty when a step runs.
    std::vector<int32_t> tokens;
    bool ended = false;  // the end token was chosen
};

int prompt_length(const Run & r) { return static_cast<int>(r.prompt.size()); }

// Leaves the encoder output in the session's enc_out_host and its length in t_enc. decode later
// fills the cross cache from that host copy rather than from the graph tensor, which is lost once
// the context is renewed.
transcribe_status encode(Run & r, int frames) {
    CanarySession & s = r.s;
    const CanaryModel & m = r.m;
    const cohere::EncoderPass pass{m.weights,
                                   r.hp.net,
                                   m.plan,
                                   m.backend_name.c_str(),
                                   kStyle,
                                   s.flash_encoder,
                                   "canary run: compute context allocation failed — out of memory.",
                                   "canary run: encoder compute failed (%d)"};
    return cohere::encode_utterance(s, pass, frames, {s.mel, s.inv_freq, s.pos_emb, s.enc_out_host}, s.encoder_out,
                                    r.t_enc, dump_encoder);
}

// Makes the KV cache fit this run's encoder length and decoder context. It needs t_enc and n_ctx
// to be final, so it comes after encode and decoder_context.
transcribe_status ready_cache(Run & r) {
    CanaryKvCache & c = r.s.kv;
    // Both sizes must match exactly, not merely be large enough: a cache made for 200 encoder
    // frames is rebuilt for an utterance of 180.
    if (c.buffer != nullptr && c.t_enc == r.t_enc && c.n_ctx == r.n_ctx) {
        // A reused buffer still holds the previous utterance. Rewinding the position drops its
        // self-attention rows, and clearing cross_ready marks its cross-attention keys and values
        // as stale, since they came from other audio.
        c.set_n_past(0);
        c.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    // Frees the old cache before allocating the new one, so the two never occupy memory together.
    c.free();
    const cohere::CohereHParams & n = r.hp.net;
    if (!cohere::kv_cache_init(c, r.m.primary_backend, r.n_ctx, r.t_enc, n.dec_hidden, n.dec_n_layers,
                               cohere::precision_of(r.s.precision).cache, kName))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                         "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                         r.n_ctx, r.t_enc, n.dec_hidden, n.dec_n_layers);
    return TRANSCRIBE_OK;
}

// Bundles what the cross-cache and prompt passes share, with the messages they log on failure. It
// reads t_enc, so it is built only after encoding.
cohere::DecoderPass decoder_pass(Run & r) {
    return {r.m.weights,
            r.hp.net,
            r.s.kv,
            r.t_enc,
            r.s.flash_decoder,
            kStyle,
            "canary run: cross-KV compute context allocation failed — out of memory.",
            "canary run: cross-KV graph allocation failed — out of memory.",
            "canary run: decoder-prompt compute context allocation failed — out of memory.",
            "canary run: decoder-prompt graph allocation failed — out of memory."};
}

// False tells step_loop to stop. An end token is then visible in r.ended, a repeat in the
// session's repetition_stopped, and decode tells the two apart by these flags.
bool accept(Run & r, int32_t token) { return accept_token(r.s, r.tokens, token, r.hp.eos_id, r.ended, "canary run"); }

// One step at position p feeds the last token and yields the next one.
using Step = std::function<transcribe_status(int p, int32_t & next)>;

// Steps from the end of the prompt until the end token, a repeat, the budget
// or `rows` positions, whichever comes first.
transcribe_status step_loop(Run & r, int rows, const std::function<void(int)> & on_full, const Step & step) {
    // The token from the prompt pass is already in r.tokens and is fed at the first position after
    // the prompt. With a prompt of 10 and max_new of 4, steps run at positions 10, 11 and 12 and
    // bring the count from 1 to 4.
    for (int p = prompt_length(r); !r.ended && static_cast<int>(r.tokens.size()) < r.max_new; ++p) {
        if (r.s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // Tested before the step, so a step can index row p of the cache and mask without its own
        // check. Running out of rows returns OK with r.ended still false, which decode reports as
        // truncation.
        if (p >= rows) {
            on_full(p);
            return TRANSCRIBE_OK;
        }
        int32_t next = 0;
        if (const transcribe_status st = step(p, next); st != TRANSCRIBE_OK) return st;
        // Advances only after a successful step, so n_past counts the rows that really hold a
        // token.
        r.s.kv.set_n_past(p + 1);
        if (!accept(r, next)) return TRANSCRIBE_OK;
    }
    return TRANSCRIBE_OK;
}

// Builds a new graph for each token, with the cache position built into the graph instead of being
// an input.
transcribe_status steps_rebuilt(Run & r) {
    CanarySession & s = r.s;
    // Reserve for the largest one-token graph so that the steps allocate without growth.
    if (fresh_graph_context(s, 4 * kMiB)) {
        // Position n_ctx - 1 is the last row of the cache, so this graph attends over its full
        // length. The reservation is only a preparation: if the context or graph cannot be made,
        // the loop still allocates for each step.
        const cohere::CohereDecoderGraph worst = cohere::build_decoder_graph_kv(
            s.graph_ctx.get(), r.m.weights, r.hp.net, s.kv, 1, s.kv.n_ctx - 1, r.t_enc, true, s.flash_decoder, kStyle);
        if (worst.graph != nullptr) ggml_backend_sched_reserve(s.sched, worst.graph);
    }
    const auto full = [](int p) { log_msg(TRANSCRIBE_LOG_WARN, "canary run: KV cache full at n_past=%d", p); };
    return step_loop(r, s.kv.n_ctx, full, [&](int p, int32_t & next) -> transcribe_status {
        // Each step starts from a fresh context, so the tensors in g are valid within this step
        // only.
        if (const transcribe_status st = renew(s, 4 * kMiB, "canary run: decoder step ggml_init failed"); st != TRANSCRIBE_OK)
            return st;
        const cohere::CohereDecoderGraph g = cohere::build_decoder_graph_kv(s.graph_ctx.get(), r.m.weights, r.hp.net,
                                                                            s.kv, 1, p, r.t_enc, true, s.flash_decoder,
                                                                            kStyle);
        if (g.graph == nullptr || g.argmax == nullptr)
            return log_error(TRANSCRIBE_ERR_GGUF, "canary run: decoder step graph build failed");
        if (const transcribe_status st =
                allocate_graph(s, g.graph, kName, 3, "canary run: step graph allocation failed — out of memory.");
            st != TRANSCRIBE_OK)
            return st;
        upload(g.token_ids, std::vector<int32_t>{r.tokens.back()});
        upload(g.pos_ids, std::vector<int32_t>{p});
        if (const transcribe_status st = compute_graph(s, g.graph, "canary run: decoder step compute failed (%d)");
            st != TRANSCRIBE_OK)
            return st;
        next = read_token(g.argmax);
        return TRANSCRIBE_OK;
    });
}

// Builds and allocates one graph over a fixed number of rows and reuses it for each token. What
// changes between steps goes in through its inputs: the token, its position, the cache row and the
// mask.
transcribe_status steps_fixed(Run & r) {
    CanarySession & s = r.s;
    const int n = prompt_length(r);
    // Doubles from 1024 until prompt and budget fit, then caps at the cache size. A prompt of 10
    // with a budget of 1500 needs 1510 rows and gets 2048, or 1600 if the cache holds only 1600.
    int rows = 1024;
    while (rows < n + r.max_new) rows *= 2;
    rows = std::min(rows, s.kv.n_ctx);
    if (const transcribe_status st = renew(s, 8 * kMiB, "canary run: step compute context allocation failed — out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    const cohere::CohereStepGraph g =
        cohere::build_step_graph(s.graph_ctx.get(), r.m.weights, r.hp.net, s.kv, rows, r.t_enc, s.flash_decoder, kStyle);
    if (g.graph == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "canary run: build_step_graph failed");
    if (const transcribe_status st =
            allocate_graph(s, g.graph, kName, 4, "canary run: step graph allocation failed — out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    // The mask is added to attention scores: minus infinity hides a row and zero shows it. Rows
    // past the prompt start hidden because they hold nothing from this utterance yet.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(rows), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    std::fill_n(mask.begin(), std::min(n, rows), ggml_fp32_to_fp16(0.0f));
    // The graph holds `rows` positions: never step past them.
    const auto full = [rows](int p) {
        log_msg(TRANSCRIBE_LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", rows, p);
    };
    return step_loop(r, rows, full, [&](int p, int32_t & next) -> transcribe_status {
        upload(g.token_id, std::vector<int32_t>{r.tokens.back()});
        upload(g.pos_id, std::vector<int32_t>{p});
        upload(g.kv_idx, std::vector<int64_t>{p});
        // Opens the current token's own row before the upload. Earlier rows stay open, so the mask
        // grows by one visible position per step.
        mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
        upload(g.mask, mask);
        if (const transcribe_status st = compute_graph(s, g.graph, "canary run: decoder step compute failed (%d)");
            st != TRANSCRIBE_OK)
            return st;
        next = read_token(g.argmax);
        return TRANSCRIBE_OK;
    });
}

// The third limit is the room left in the cache after the prompt, so both the prompt and the cache
// must be ready by now.
int budget(const Run & r) {
    return cohere::generation_budget(r.m.limits.ms_per_encoder_frame, r.t_enc, r.m.limits.min_budget,
                                     r.s.kv.n_ctx - prompt_length(r));
}

transcribe_status decode(Run & r, const transcribe_run_params * params) {
    const int64_t start = ggml_time_us();
    int32_t first = 0;
    const cohere::DecoderPass pass = decoder_pass(r);
    // The cross cache comes first because the prompt pass attends to the audio through it. A
    // failure here skips the prompt pass and leaves nothing to publish.
    transcribe_status st = cohere::fill_cross_cache(r.s, pass, r.s.enc_out_host);
    if (st == TRANSCRIBE_OK) st = cohere::run_prompt(r.s, pass, r.prompt, dump_decoder, first);
    if (st != TRANSCRIBE_OK) {
        r.s.decode_us = ggml_time_us() - start;
        return st;
    }
    r.max_new = budget(r);
    // An end token straight after the prompt means an empty transcript: no step runs, nothing is
    // published and the run returns OK.
    if (first == r.hp.eos_id) r.ended = true;
    else r.tokens.push_back(first);
    // With fewer than two positions left after the prompt no step runs. The first token then
    // stands alone and the run counts as truncated.
    if (!r.ended && r.s.kv.n_ctx - prompt_length(r) >= 2)
        st = uses_step_graph(r.m.plan.primary_kind) ? steps_fixed(r) : steps_rebuilt(r);
    // The loop also returns OK when it runs out of budget or rows. Neither an end token nor a
    // repetition stop therefore means that the output was cut short.
    if (st == TRANSCRIBE_OK && !r.ended && !r.s.repetition_stopped) {
        r.s.truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "canary run: output truncated at %d tokens — decode reached the generation budget / decoder context "
                "(%d) before end-of-stream; the transcript may be incomplete.",
                static_cast<int>(r.tokens.size()), r.s.kv.n_ctx);
        // Runs before publish, so the stored text reflects the trimmed tokens, while the count
        // logged above is the one before trimming.
        trim_repetition_at_budget_stop(r.tokens, "canary run", TRANSCRIBE_LOG_WARN);
    }
    r.s.decode_us = ggml_time_us() - start;
    // Reached even when a step failed or the run was aborted, so the tokens produced so far become
    // the partial result before the error is returned.
    publish(r.s, r.m.tokenizer_, r.prompt, r.tokens, params);
    if (st != TRANSCRIBE_OK) return st;
    if (r.s.repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return r.s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

CanarySession::~CanarySession() { kv.free(); }

void publish(transcribe_session & s, const Tokenizer & tok, const std::vector<int32_t> & lead,
             const std::vector<int32_t> & tokens, const transcribe_run_params * params) {
    // Returns without touching the session's result.
    if (tokens.empty()) return;
    const bool keep_special = params != nullptr && params->keep_special_tokens;
    std::vector<int32_t> kept;
    for (const int32_t id : tokens)
        if (keep_special || !tok.is_strippable_special(id)) kept.push_back(id);
    // Raw text starts with the lead tokens and keeps the specials, whereas `kept` is filtered and
    // leaves the lead out.
    std::vector<int32_t> all = lead;
    all.insert(all.end(), tokens.begin(), tokens.end());
    cohere::set_text_result(s, tok.decode(all.data(), static_cast<int32_t>(all.size())),
                            tok.decode(kept.data(), static_cast<int32_t>(kept.size())));
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    const transcribe_status st = new_recogniser_session<CanarySession>(arch, model, params, out);
    if (st != TRANSCRIBE_OK) return st;
    // The cast relies on new_recogniser_session having succeeded, since it creates exactly this
    // session type.
    auto * s = static_cast<CanarySession *>(*out);
    // Settles the two flash-attention flags from the backend kind and the session parameters;
    // later runs only read them.
    cohere::configure_session(*s, static_cast<const CanaryModel *>(model)->plan.primary_kind, params, s->flash_encoder,
                              s->flash_decoder);
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * base, const float * samples, int n, const transcribe_run_params * params) {
    auto * s = dynamic_cast<CanarySession *>(base);
    if (s == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const CanaryModel *>(s->model);
    // A model without backends has nowhere to compute, so it is refused before any work starts.
    if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!m->mel) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "canary run: model has no MelFrontend");
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    Run r{*s, *m};
    const CanaryHParams & hp = m->hparams;

    int frames = 0;
    if (const transcribe_status st = cohere::utterance_features(*s, *m->mel, hp.net, m->caps.max_audio_ms, samples, n,
                                                                true, kName, s->mel, frames);
        st != TRANSCRIBE_OK)
        return st;
    if (const transcribe_status st = encode(r, frames); st != TRANSCRIBE_OK) return st;
    // The context limit must be known before the prompt is made, because make_prompt rejects a
    // prompt that does not fit it. ready_cache then allocates for the same limit.
    r.n_ctx = decoder_context(hp, s->n_ctx);
    if (const transcribe_status st = make_prompt(*m, params, r.n_ctx, r.prompt); st != TRANSCRIBE_OK) return st;
    if (const transcribe_status st = ready_cache(r); st != TRANSCRIBE_OK) return st;
    return decode(r, params);
}

}  // namespace transcribe::canary
