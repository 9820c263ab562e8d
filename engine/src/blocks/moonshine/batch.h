// The batched decoding both Moonshine families share: every valid
// utterance's frames (decoder width, on the host) become the cross part of
// one cache of all streams, then one step graph advances them all until each
// ends or the capacity runs out; the result sets follow in input order.
#pragma once

#include "base/internal.h"
#include "base/session.h"
#include "blocks/batch_run.h"
#include "blocks/moonshine/cache.h"
#include "blocks/moonshine/graphs.h"

#include <ggml-backend.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe::moonshine {

// What a family lends the batched decoder.
struct BatchDecoder {
    transcribe_session & session;
    MoonshineKvCache & kv;
    ggml_backend_t primary;
    int32_t cache_type;
    // A fresh compute context of `bytes` and the scheduler ready; TRANSCRIBE_ERR_OUT_OF_MEMORY with the text logged, or
    // TRANSCRIBE_ERR_BACKEND.
    std::function<transcribe_status(size_t bytes, const char * oom)> stage;
};

struct BatchShape {
    int32_t capacity;       // cache rows per stream; decoding stops there
    int32_t initial_width;  // the first self-mask width, doubled up to the capacity
    int32_t budget;         // new tokens per stream at most
};

// The utterances of a batch, encoded.
struct BatchFrames {
    std::vector<std::vector<float>> frames;  // dec_d x n_frames[i] floats each
    std::vector<int32_t> n_frames;
    std::vector<uint8_t> valid;
    int32_t t_max = 0;  // at least 1
};

struct BatchOutcome {
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> reasons;  // StopReason per utterance
    int64_t decode_us = 0;
};

// Greedy decoding of every valid utterance from `start`; messages carry dec.family. The cache is reused when it has the
// batch's streams, frames and capacity, else made anew (TRANSCRIBE_ERR_OUT_OF_MEMORY when that fails).
transcribe_status decode_batch_together(const BatchDecoder & d, const DecoderView & dec, const BatchShape & shape,
                                        int32_t start, int32_t eos, const BatchFrames & in, BatchOutcome & out);

// Appends one result set per utterance: a valid one through set_result (on a
// cleared result) with the status of its stop reason and an even share of
// the batch's encode and decode times, any other with its status; the
// session's result is cleared afterwards.
void push_batch_results(transcribe_session & s, const BatchFrames & in, const BatchOutcome & out,
                        const std::vector<transcribe_status> & statuses, int64_t encode_us,
                        const std::function<void(const std::vector<int32_t> &)> & set_result);

}  // namespace transcribe::moonshine
