// One chunk of cache-aware streaming: the chunk's log-mel window through the
// streaming encoder against per-layer caches of its left context, the caches
// carried forward, and its encoder frames decoded with the carried RNN-T
// state. The per-stream records live in the session; multitalker swaps one
// speaker's records in at a time.
#pragma once

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/encoder.h"
#include "base/internal.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include <cstdint>
#include <vector>

namespace transcribe::parakeet {

class ParakeetModel;
struct ParakeetSession;

struct ParakeetStreamingCaches {
    ggml_context_ptr cache_ctx;
    SafeBufferPtr cache_buffer;  // on the model's primary back end
    std::vector<ggml_tensor *> last_channel;  // [d, T_cache] attention inputs
    std::vector<ggml_tensor *> last_time;     // [k - 1, d] convolution inputs
    std::vector<ggml_tensor *> last_k;        // [d, T_cache]
    std::vector<ggml_tensor *> last_v;        // [d, T_cache]
    ggml_context_ptr proj_ctx;
    SafeBufferPtr proj_buffer;
    std::vector<ggml_tensor *> projections;  // per layer linear_pos x positions, [d, P]
    int32_t proj_len = -1;
    int32_t fill = 0;  // valid frames at the end of the attention caches
    int64_t consumed = 0;  // absolute mel frames handed to chunks as new frames
    int64_t trimmed = 0;   // samples dropped from the front of the sample buffer
    int32_t right = 0, left = 0;  // the chosen context, encoder frames
    int32_t first_new = 0, later_new = 0;
    int32_t first_window = 0, later_window = 0;
    int32_t first_drop = 0, later_drop = 0;
    bool first_pending = true;
    int32_t chunk_index = 0;
    uint64_t identity = 0;  // names this record's tensors in the graph cache key; 0 unallocated

    bool allocated() const { return identity != 0; }
};

struct ParakeetStreamingDecoderState {
    LstmState state;
    int32_t last_token = -1;
    int64_t frames_decoded = 0;  // the frame offset of the next chunk
    bool fresh = true;
};

// The last streaming graph, reused while its key holds; it lives in the
// session's compute context and reads one caches record's tensors.
struct StreamGraphCache {
    EncoderBuild build;
    StreamingEncoderCacheIO io;
    int32_t frames = -1, drop = -1, proj_len = -1;
    uint32_t compute_type = 0;
    bool masks = false;
    uint64_t identity = 0;
    bool valid = false;
    int32_t builds = 0;  // graphs built, for the tests of reuse

    void invalidate();
};

// The cache tensors, once per record: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT for degenerate sizes,
// TRANSCRIBE_ERR_OUT_OF_MEMORY (logged).
transcribe_status init_streaming_caches(ParakeetSession & s, const ParakeetModel & m);
// Zeroes the allocated cache tensors; the fill and the projections stay.
void zero_streaming_caches(ParakeetStreamingCaches & caches);
void reset_streaming_decoder_state(ParakeetSession & s, const ParakeetModel & m);

// One chunk of `frames` mel-major frames whose first `drop` pre-encoded frames are cut; `new_frames` advances the
// consumed count. Masks (both or neither) give one value per pre-encoded frame, the first `mask_count` from the caller.
// TRANSCRIBE_OK, TRANSCRIBE_ERR_NOT_IMPLEMENTED (head not RNN-T), TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY,
// TRANSCRIBE_ERR_BACKEND or TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE (logged).
transcribe_status emit_streaming_chunk(ParakeetSession & s, const ParakeetModel & m, const float * mel, int32_t frames,
                                       int32_t drop, int32_t new_frames, const float * speaker_mask,
                                       const float * background_mask, int32_t mask_count);

// The chunk attention mask [keys x queries]: T cached keys (`fill` valid at
// the end) then E chunk frames in chunks of right + 1.
void fill_stream_attention_mask(std::vector<float> & mask, int32_t cached, int32_t frames, int32_t fill, int32_t left,
                                int32_t right);

}  // namespace transcribe::parakeet
