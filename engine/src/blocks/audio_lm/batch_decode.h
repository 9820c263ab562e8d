// The decoder-only language model of an audio-language model over several
// streams of one multi-stream cache: the batched prefill graph (every
// stream's prompt padded to the longest, audio blended in by a keep value,
// each stream's first token by an argmax at its own last position), the
// batched single-token step graph, and the greedy decode of all streams that
// drives run_batched_step_loop. Both graphs need flash attention: the
// batched blocks have no other form.
//
// A family builds its prompts and hands them over with its tag and its
// decoder block, e.g. "qwen3_asr":
//
//     causal_lm::BatchRequest r{streams, shape.hidden, budget, n_kv, eos, session.flash_decoder};
//     status = causal_lm::decode_batched(session, kv_batched, weights.decoder, params, r, texts, result);
#pragma once

#include "base/graph.h"
#include "base/internal.h"
#include "base/session.h"
#include "blocks/audio_lm/decoder.h"
#include "blocks/audio_lm/model.h"
#include "blocks/audio_lm/step_loop.h"
#include "blocks/causal_lm.h"
#include "blocks/kv_cache.h"

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace transcribe::causal_lm {

// The family's decoder block: its settings (Granite's multipliers among them)
// and, for a family that computes some of a layer's weights per run (a
// time-conditioned feed-forward norm), the view of layer i made in the
// graph's context; without one, each layer reads the file's weights.
struct FamilyBlock {
    using LayerView = std::function<BlockView(ggml_context * ctx, const DecoderWeights & w, size_t layer)>;

    // Implicit: a family whose layers read the file's weights hands over its settings alone.
    FamilyBlock(const BlockParams & p) : params(p) {}
    FamilyBlock(const BlockParams & p, LayerView v) : params(p), layer(std::move(v)) {}

    BlockView view(ggml_context * ctx, const DecoderWeights & w, size_t i) const {
        return layer ? layer(ctx, w, i) : block_view(w.blocks[i]);
    }

    BlockParams params;
    LayerView layer;
};

struct BatchedPrefillGraph {
    ggml_tensor * ids = nullptr;        // "prefill.input_ids" I32 [G, n], zero after a stream's prompt
    ggml_tensor * audio = nullptr;      // "prefill.audio_dense" [H, G x n], zero at text positions
    ggml_tensor * keep = nullptr;       // "prefill.keep_mask" [1, G x n]: 1 text, 0 audio
    ggml_tensor * positions = nullptr;  // "prefill.positions" I32 [G x n]: 0 .. G-1 in every stream
    ggml_tensor * mask = nullptr;       // "prefill.mask" F16 [G, G], causal, shared by the streams
    ggml_tensor * rows = nullptr;       // "prefill.kv_idx" I64 [G, n]: 0 .. G-1 in every stream
    ggml_tensor * last = nullptr;       // "prefill.last_idx" I32 [1, n]: each stream's last prompt position
    ggml_tensor * logits = nullptr;     // "prefill.logits" [V, n]
    ggml_tensor * argmax = nullptr;     // "prefill.argmax" I32 [n], the output
    ggml_cgraph * graph = nullptr;
};

// G positions in each of n streams, at most `audio` of them audio vectors.
// An empty record, logged as "<tag> prefill(batched): ..." for arguments that
// do not fit, a cache of another stream count, flash off or a block refused.
BatchedPrefillGraph build_prefill_batched(ggml_context * ctx, const DecoderWeights & w, const FamilyBlock & block,
                                          const KvCache & cache, int32_t g, int32_t audio, int32_t n, bool flash,
                                          const char * tag);

// One token of each of n streams over their first n_kv cache rows: the
// loop's tensors ("step.input_ids", "step.position", "step.kv_idx",
// "step.mask" [n_kv, 1, 1, n], "step.argmax"; with audio_rows also
// "step.audio_in" [H, n], added to the embeddings as the prefill adds its
// audio). An empty record, logged as "<tag> step(batched): ..." like
// build_prefill_batched.
StepBatchedIO build_step_batched(ggml_context * ctx, const DecoderWeights & w, const FamilyBlock & block,
                                 const KvCache & cache, int32_t n_kv, int32_t n, bool flash, const char * tag,
                                 bool audio_rows = false);

// One stream's prompt: one audio vector of `hidden` floats at each of
// `audio_positions`, token ids elsewhere (what the ids hold there is not
// read). An inactive stream takes part with zero ids only.
struct BatchStream {
    bool active = false;
    const std::vector<int32_t> * prompt = nullptr;
    const float * audio = nullptr;
    const std::vector<int64_t> * audio_positions = nullptr;
};

struct BatchRequest {
    std::vector<BatchStream> streams;
    int32_t hidden = 0;
    int32_t budget = 0;  // tokens per stream at most, the first one included
    int32_t n_kv = 0;    // cache rows the steps see, within the cache
    int32_t end_token = -1;
    bool flash = true;
};

struct BatchTexts {
    const char * tag;  // "<family>" of the builders' messages
    const char * kv_failure;  // logged when the multi-stream cache cannot be made: (n_kv, streams)
    int prefill_site = 1, step_site = 2;  // alloc_sched_graph's call sites, in its debug lines
};

struct BatchResult {
    std::vector<std::vector<int32_t>> tokens;  // per stream, the end token included when it came
    std::vector<uint8_t> stop;                 // per stream, StopReason
    int64_t prefill_us = 0;
    StepLoopStats loop;
};

// The batched prefill and the batched step loop over a cache of as many
// streams as the request holds, on the session's scheduler. Without an active
// stream nothing runs. TRANSCRIBE_ERR_GGUF for a graph not built,
// TRANSCRIBE_ERR_OUT_OF_MEMORY allocation, TRANSCRIBE_ERR_BACKEND compute,
// TRANSCRIBE_ERR_ABORTED aborted.
transcribe_status decode_batched(SessionCore & session, const KvCache & cache, const DecoderWeights & w,
                                 const FamilyBlock & block, const BatchRequest & request, const BatchTexts & texts,
                                 BatchResult & out);

// The request's active streams decoded on the session: `budget` tokens each
// at most (set in the request with its width, end token, the session's flash
// switch and n_kv = pow2_window(longest prompt + budget, ctx)), over the
// session's multi-stream cache (ensure_kv_batched), through decode_batched.
// 7 with the texts' kv_failure logged when the cache cannot be made, else
// what decode_batched returns.
transcribe_status decode_on_session(audio_lm::Session & session, ggml_backend_t backend, const DecoderShape & shape,
                                    const DecoderWeights & w, const FamilyBlock & block, int32_t budget, int32_t ctx,
                                    int32_t end_token, BatchRequest & request, const BatchTexts & texts,
                                    BatchResult & out);

// The batch totals a decoded set gets an even share of.
struct BatchTimes {
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    bool recorded = true;  // false: the sets carry no durations
};

// One set per stream onto the session's list, in order, the session's own
// result cleared after: a decoded stream's is the result `store` leaves in
// the cleared session for its tokens, with TRANSCRIBE_ERR_OUTPUT_TRUNCATED or
// TRANSCRIBE_ERR_OUTPUT_REPETITION for a budget or repetition stop (the session's truncated flag set) and its share of the
// times and of the step loop; another stream's set carries only its entry of
// `statuses`.
void append_batch_sets(transcribe_session & session, const BatchRequest & request, BatchResult & result,
                       const std::vector<transcribe_status> & statuses, const BatchTimes & times,
                       const std::function<void(int stream, std::vector<int32_t> & tokens)> & store);

}  // namespace transcribe::causal_lm
