// The bounded past of a Nemotron-3 stream: a speaker cache of frames that
// characterise the speakers heard so far and a FIFO of the latest frames,
// both as input embeddings with their last predictions, and the update that
// moves frames from the chunk to the FIFO and on into a compressed cache.
#pragma once

#include "arch/nemotron3_diar/stream_params.h"
#include "base/internal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::nemotron3_diar {

// Rows are row-major, one per encoder frame, oldest first.
struct StreamState {
    std::vector<float> cache_emb;    // cache_rows x d_model
    std::vector<float> cache_preds;  // cache_rows x max_speakers
    int32_t cache_rows = 0;
    bool cache_preds_kept = false;  // false until the first compression
    std::vector<float> fifo_emb;
    std::vector<float> fifo_preds;
    int32_t fifo_rows = 0;
    int32_t compressions = 0;
    std::vector<float> output_rows;  // probabilities not yet handed out
    int32_t output_frames = 0;       // produced since the stream began
};

// chunk_emb: T rows of D (left context, core, right context); preds: the
// cache's, the FIFO's and the chunk's rows of S, as encoded together.
void streaming_update(StreamState & state, const StreamParams & params, int S, int D, const float * chunk_emb, int T,
                      const float * preds, int L, int R, const std::vector<float> & sil_emb);

// The indices of the k largest values (NaN above everything), in no
// particular order, chosen among equal values at the boundary by a partial
// heap sort when k is small against n and by quickselect otherwise.
std::vector<int64_t> aten_topk_indices(const std::vector<double> & values, int64_t k);

// A one-dimensional NumPy file of <i8 or |b1 values, widened to int64; false
// for any other file. Header and data are bounded by the file's size first.
bool read_npy_1d(const std::string & path, std::vector<int64_t> & out);

}  // namespace transcribe::nemotron3_diar
