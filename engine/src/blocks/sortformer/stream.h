// The Sortformer streaming core: log-mel features walked in chunks; each
// chunk is subsampled, put behind the speaker cache and the FIFO, run
// through the conformer layers and the diarisation head, and its new
// frames' probabilities kept while the stores are updated.
#pragma once

#include "base/internal.h"
#include "base/session.h"
#include "blocks/sortformer/encoder.h"
#include "blocks/sortformer/hparams.h"
#include "blocks/sortformer/speaker_cache.h"
#include "blocks/sortformer/stream_params.h"
#include "blocks/sortformer/weights.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include <cstdint>
#include <vector>

namespace transcribe::sortformer {

// Frame f, band m: data[(f - first_frame) * M + m] when frame-major, else
// data[m * (end_frame - first_frame) + (f - first_frame)].
struct DiarMelView {
    const float * data = nullptr;
    int32_t M = 0;
    int64_t first_frame = 0;
    int64_t end_frame = 0;
    bool frame_major = false;
};

struct DiarStreamScratch {
    ggml_context_ptr graph_ctx;  // of the last chunk
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    SortformerStreamState state;
    int64_t next_frame = 0;  // mel frames, 64 bits like all window arithmetic
    int32_t chunk_index = 0;
    std::vector<float> chunk_mel;     // mel-major
    std::vector<float> chunk_emb;     // n_sub x E
    std::vector<float> concat;        // (cache + FIFO + chunk) x E
    std::vector<float> concat_probs;  // (cache + FIFO + chunk) x S

    // Empty stores and output, silence mean of E zeros, every counter 0.
    void reset(int E);
};

// One chunk's mel window [start, end), its encoder left and right context,
// the subsampled frames it drops and where the next chunk starts.
struct DiarChunkWindow {
    int64_t start = 0, end = 0, next = 0;
    int L = 0, R = 0, drop = 0;
};

// The window of the chunk at next_frame (s: the subsampling factor); false
// when none is ready (the end is open and the right context has not
// arrived) or the stream is finished.
bool next_chunk_window(const DiarStreamScratch & scratch, const SortformerStreamParams & p, int64_t s,
                       const DiarMelView & view, int64_t total, DiarChunkWindow & w);

// Every chunk the view allows; a later call goes on from next_frame. total: the mel frame count once known, negative
// while the end is open. TRANSCRIBE_OK (also when no chunk is ready), TRANSCRIBE_ERR_INVALID_ARGUMENT,
// TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY, TRANSCRIBE_ERR_BACKEND or TRANSCRIBE_ERR_ABORTED.
transcribe_status diar_stream_advance(DiarStreamScratch & scratch, const DiarNet & net, ggml_backend_sched_t sched,
                                      int n_threads, const SortformerStreamParams & p, const DiarMelView & view,
                                      int64_t total, SessionCore * abort_source);

// The scratch reset, then every chunk of T mel-major frames.
transcribe_status run_diar_streaming_core(DiarStreamScratch & scratch, const DiarNet & net, ggml_backend_sched_t sched,
                                          int n_threads, const SortformerStreamParams & p, const float * features,
                                          int32_t M, int64_t T, SessionCore * abort_source);

}  // namespace transcribe::sortformer
