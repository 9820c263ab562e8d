// A Nemotron-3 diarisation session: its stream record (parameters, speaker
// cache and FIFO, buffered mel frames and chunk counters) and the host
// buffers reused from chunk to chunk.
#pragma once

#include "arch/nemotron3_diar/speaker_cache.h"
#include "arch/nemotron3_diar/stream_params.h"
#include "base/diarize.h"
#include "base/internal.h"

#include <cstdint>
#include <vector>

namespace transcribe::nemotron3_diar {

struct Utterance {
    StreamParams params;
    StreamState state;
    std::vector<float> mel;  // frame-major, num_mels values per frame, oldest first
    int64_t mel_start = 0;   // index of the first frame still held
    int64_t mel_frames = 0;  // appended since the stream began
    int64_t next_chunk_start = 0;
    int32_t chunks_processed = 0;
};

class Nemotron3DiarSession : public transcribe_diarize_session {
public:
    std::vector<float> offline_mel;  // the block of features an offline run is at
    std::vector<float> prev_in;
    std::vector<float> mel_in;
    std::vector<float> proj_out;
    std::vector<float> probs_raw;
    std::vector<int32_t> positions;
    Utterance utt;
    std::vector<float> pcm;
    int64_t pcm_start = 0;
    int64_t total_samples = 0;
    std::vector<float> stream_mel;
    std::vector<float> returned;  // every row handed out, for the final dump
};

}  // namespace transcribe::nemotron3_diar
