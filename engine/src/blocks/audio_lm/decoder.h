// The decoder-only language model of an audio-language model, one stream at
// a time: its tensors and their binding, the prefill graph that writes the
// audio vectors into the prompt (spliced between two slices of token
// embeddings, or blended into every position with a keep value), the prompt
// in chunks, the single-token step graph with the argmax inside, the cache
// sizes, and the greedy loop that ends on the end token, the repetition
// guard or the budget.
//
// A family keeps its own wrappers around the graph builders (its argument
// checks and messages) and hands them to decode_greedy with its texts:
//
//     causal_lm::DecoderGraphs graphs{prefill_fn, nullptr, step_fn};
//     causal_lm::GreedyRequest r{&ids, audio.data(), nullptr, shape, budget, eos};
//     status = causal_lm::decode_greedy(session, graphs, r, texts, result);
#pragma once

#include "base/graph.h"
#include "base/internal.h"
#include "base/session.h"
#include "blocks/batch_run.h"
#include "blocks/causal_lm.h"
#include "blocks/gate_up.h"
#include "blocks/kv_cache.h"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe::causal_lm {

struct DecoderShape {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t intermediate = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t vocab = 0;
};

// One block's tensors; gate_up is filled by pack_decoder_gate_up.
struct DecoderBlock {
    ggml_tensor * attn_norm, * ffn_norm;
    ggml_tensor * q, * k, * v, * o;
    ggml_tensor * q_norm, * k_norm;
    ggml_tensor * gate, * up, * down;
    ggml_tensor * gate_up;
};

struct DecoderWeights {
    ggml_tensor * token_embd = nullptr;  // [hidden, vocab]
    std::vector<DecoderBlock> blocks;
    ggml_tensor * output_norm = nullptr;
    ggml_tensor * output = nullptr;  // the head; NULL when tied to the token embedding

    ggml_tensor * head() const { return output != nullptr ? output : token_embd; }
};

BlockView block_view(const DecoderBlock & block);

// The block parameters of a decoder of this shape whose rotary embedding was
// trained on `positions`.
BlockParams block_params(const DecoderShape & shape, int32_t positions, float rms_eps, float rope_theta);

// How a family's file and messages name its decoder.
struct DecoderNames {
    const char * family;                  // the tag of find_tensor's messages
    const char * blocks = "dec.blocks.%d.";
    // After a block's down matrix: (family, layer, gate type, up type).
    const char * gate_up_mismatch = "%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)";
    bool qk_norm = true;  // the blocks carry attn.q_norm.weight and attn.k_norm.weight
};

// dec.token_embd.weight (any type; `check_embed` logs and refuses a wrong
// shape, after the missing-tensor message of find_tensor), the blocks with
// gate and up of one type (and the query and key norms where the names say
// so), dec.output_norm.weight: TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF at the
// first tensor refused.
transcribe_status bind_decoder(ggml_context * ctx, const DecoderShape & shape, const DecoderNames & names,
                               const std::function<bool(const ggml_tensor *)> & check_embed, DecoderWeights & out);

// pack_gate_up over every block.
transcribe_status pack_decoder_gate_up(ggml_backend_t backend, const DecoderShape & shape, DecoderWeights & weights,
                                       PackedGateUpHandles & handles, const char * family);

// The positions a cache or a step window needs: the smallest power of two
// that is at least 1024 and at least `needed`, at most `cap`.
int32_t pow2_window(int32_t needed, int32_t cap);

// The smallest output budget an audio-language model's run leaves room for.
inline constexpr int32_t k_min_output_budget = 256;

// Twelve tokens per second of audio (one audio vector per ms_per_token ms;
// one token per vector when that is not positive), at least
// k_min_output_budget, at most what the context leaves after the prompt.
int32_t output_budget(int32_t n_audio, double ms_per_token, int32_t ctx, int32_t prompt);

// A cache of at least `positions`: the one there, cleared, when it holds
// enough, else a new one. False when the new one cannot be allocated.
bool ensure_kv(KvCache & cache, ggml_backend_t backend, int32_t positions, const DecoderShape & shape, int32_t type);

// --- graphs ---

enum class Injection { splice, blend };

struct PrefillShape {
    int32_t tokens = 0;  // T
    Injection injection = Injection::splice;
    int32_t audio = 0;   // splice: vectors between the prefix and the suffix
    int32_t prefix = 0;  // splice
    int32_t suffix = 0;  // splice
    bool flash = true;
    bool last_only = true;  // only the last position through the last block's feed-forward
};

struct PrefillGraph {
    ggml_tensor * ids = nullptr;        // "dec.input_ids" I32 [T]
    ggml_tensor * audio = nullptr;      // splice "dec.enc_out" [H, audio]; blend "dec.audio_dense" [H, T]
    ggml_tensor * keep = nullptr;       // blend "dec.keep_mask" [1, T]
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [T]
    ggml_tensor * mask = nullptr;       // "dec.attn_mask" F16 [T, T]
    ggml_tensor * logits = nullptr;     // "dec.logits_raw" [V], of the last position
    ggml_cgraph * graph = nullptr;
    std::vector<DumpStage> dumps;  // the intermediates, while dumping
};

// The whole prompt into cache rows 0..T-1. The caller checked the shape and
// the cache; an empty record when the graph cannot be made (logged as
// "<family> decoder: ggml_new_graph_custom failed") or a block refuses.
PrefillGraph build_prefill(ggml_context * ctx, const DecoderWeights & w, const BlockParams & p, const KvCache & cache,
                           const PrefillShape & shape, bool dump, const char * family);

// The checks of a family's spliced-prefill wrapper before build_prefill: a
// context, T > 0 and at least one audio vector, prefix + audio + suffix = T,
// a cache that exists and holds T. False with the reason logged as
// "<family> decoder: ...", the audio count named `audio_label`.
bool prefill_fits(const ggml_context * ctx, const KvCache & cache, const PrefillShape & shape, const char * family,
                  const char * audio_label);

// One chunk of a long prompt: m positions after the n_kv - m already cached.
// A spliced chunk holds `before` text positions, then `audio` audio vectors,
// then `after` text positions.
struct ChunkShape {
    int32_t tokens = 0;  // m
    int32_t n_kv = 0;
    bool last = false;
    Injection injection = Injection::blend;
    int32_t before = 0, audio = 0, after = 0;  // splice
};

struct ChunkGraph {
    ggml_tensor * ids = nullptr;        // "dec.chunk.input_ids" I32 [m]; splice: only with text positions
    ggml_tensor * audio = nullptr;      // blend "dec.chunk.audio_dense" [H, m]; splice "dec.chunk.enc_out" [H, audio]
    ggml_tensor * keep = nullptr;       // blend "dec.chunk.keep_mask" [1, m]
    ggml_tensor * positions = nullptr;  // "dec.chunk.positions" I32 [m]
    ggml_tensor * rows = nullptr;       // "dec.chunk.kv_idx" I64 [m]
    ggml_tensor * mask = nullptr;       // "dec.chunk.attn_mask" F16 [n_kv, m]
    ggml_tensor * logits = nullptr;     // the last chunk's "dec.logits_raw" [V]
    ggml_cgraph * graph = nullptr;
};

// m positions at rows given by "dec.chunk.kv_idx", attending to the first
// n_kv cache rows; only the last chunk has logits.
ChunkGraph build_prefill_chunk(ggml_context * ctx, const DecoderWeights & w, const BlockParams & p,
                               const KvCache & cache, const ChunkShape & shape, bool flash, bool dump,
                               const char * family);

struct StepGraph {
    ggml_tensor * token = nullptr;     // "step.input_id" I32 [1]
    ggml_tensor * position = nullptr;  // "step.position" I32 [1]
    ggml_tensor * row = nullptr;       // "step.kv_idx" I64 [1]
    ggml_tensor * mask = nullptr;      // "step.mask" F16 [n_kv, 1]
    ggml_tensor * logits = nullptr;    // "step.logits" [V]
    ggml_tensor * argmax = nullptr;    // "step.argmax" I32 [1], the output
    ggml_cgraph * graph = nullptr;
};

// One token over the first n_kv cache rows. An empty record when a block
// refuses, or the graph cannot be made (logged as "<family> step:
// ggml_new_graph_custom failed" when a family is named).
StepGraph build_step(ggml_context * ctx, const DecoderWeights & w, const BlockParams & p, const KvCache & cache,
                     int32_t n_kv, bool flash, bool dump, const char * family);

// The checks of a family's step wrapper before build_step: a context, n_kv
// above 0 and within a cache that exists. False with the reason logged as
// "<family> step: ...".
bool step_fits(const ggml_context * ctx, const KvCache & cache, int32_t n_kv, const char * family);

// --- the greedy single-stream run ---

// The family's builders (its wrappers of the three above); `chunk` may be
// empty when the family prefills in one graph.
struct DecoderGraphs {
    std::function<PrefillGraph(ggml_context *, const PrefillShape &)> prefill;
    std::function<ChunkGraph(ggml_context *, const ChunkShape &)> chunk;
    std::function<StepGraph(ggml_context *, int32_t n_kv)> step;
};

// The family's texts; NULL for a failure its family does not log.
struct DecodeTexts {
    const char * guard;  // the repetition guards' label, "<family> run"
    const char * prefill_alloc = nullptr;    // (T)
    const char * prefill_compute = nullptr;  // (ggml status)
    const char * chunk_note = nullptr;       // debug: (T, chunks, chunk length)
    const char * chunk_alloc = nullptr;      // (chunk, chunks)
    const char * chunk_compute = nullptr;    // (chunk, chunks)
    const char * step_context = nullptr;
    const char * step_alloc = nullptr;
    const char * step_compute = nullptr;  // (ggml status)
    const char * truncated = nullptr;     // warning: (tokens)
    int prefill_site = 0, chunk_site = 0, step_site = 0;  // alloc_sched_graph's call sites
};

struct GreedyRequest {
    const std::vector<int32_t> * prompt = nullptr;
    // splice: shape.audio rows of `hidden` floats; blend: one row per prompt
    // position (zero at text positions) and `keep` (1 text, 0 audio).
    const float * audio = nullptr;
    const float * keep = nullptr;
    PrefillShape shape;
    int32_t budget = 0;  // tokens generated at most, the first one included
    int32_t end_token = -1;
    int32_t hidden = 0;
    int32_t vocab = 0;
    int32_t chunk = 0;             // above 0 and below T (and `graphs.chunk` set): the prompt goes in chunks of it
    bool abort_each_step = false;  // the abort hook asked after every step
    bool dump = false;
    int32_t dump_step_at = 0;  // above 0: the step logits dumped when the list holds that many tokens
    // Above 0: the first step window holds T + this many positions rather
    // than T + budget.
    int32_t window_tokens = 0;
    // Above the first window: a step that reaches the window doubles it, up
    // to this, after `grow` made a smaller cache hold the new window (its
    // fill counters set to the rows written; 0, or the status that ends the
    // run).
    int32_t window_limit = 0;
    std::function<transcribe_status(int32_t window)> grow;
};

struct GreedyResult {
    std::vector<int32_t> tokens;  // the end token included when it came
    StopReason stop = STOP_END;
    int64_t prefill_us = 0;
    std::vector<int64_t> step_us;  // each step's compute
    int64_t upload_us = 0;         // the step inputs
    int64_t readback_us = 0;       // the argmax reads
};

// With TRANSCRIBE_PERF_DEBUG set: the run's timings at debug level as
// "<family> perf breakdown: mel .. ms, encoder .. ms, prefill .. ms, step loop
// .. ms (N steps, .. ms per step, ...".
void log_perf(const char * family, const SessionCore & session, const GreedyResult & result);

// The index of the largest value, the first of equal ones (0 for none).
int32_t argmax_first(const std::vector<float> & values);

// A request whose prompt has `n_audio` vectors after its first `prefix`
// tokens; only the last position reaches the head unless dumping.
GreedyRequest splice_request(const std::vector<int32_t> & prompt, const float * audio, int32_t n_audio, int32_t prefix,
                             const DecoderShape & shape, int32_t budget, int32_t end_token, bool flash, bool dump);

// The decoder context of a session: its n_ctx when set below the model's
// `positions`, else `positions`.
int32_t context_limit(const transcribe_session & session, int32_t positions);

// The session's truncation and repetition flags for how a decode stopped,
// and the run's status for it: 0, 18 or 19.
transcribe_status record_stop(transcribe_session & session, StopReason stop);

// Prefill on the session's scheduler (which must exist) and the cache the
// builders write, the first token by argmax_first of its logits, then one
// step graph over min(pow2_window(T + budget), cache size) rows, built once
// per window size (see window_limit).
// Stops on the end token (STOP_END), on stop_on_repetition (STOP_REPETITION),
// or at the budget or the window's end (STOP_BUDGET: the texts' warning and
// trim_repetition_at_budget_stop). TRANSCRIBE_ERR_GGUF for a graph not built,
// TRANSCRIBE_ERR_OUT_OF_MEMORY allocation, TRANSCRIBE_ERR_BACKEND compute,
// TRANSCRIBE_ERR_ABORTED aborted.
transcribe_status decode_greedy(SessionCore & session, KvCache & cache, const DecoderGraphs & graphs,
                                const GreedyRequest & request, const DecodeTexts & texts, GreedyResult & out);

}  // namespace transcribe::causal_lm
