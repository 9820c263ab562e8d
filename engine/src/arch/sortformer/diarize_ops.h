// The diarize role of the Sortformer family: its session (offline features,
// the streaming core's scratch and the push stream) and the role table:
// offline runs over a whole recording and push streaming over pieces, both
// through the same chunked streaming core.
#pragma once

#include "base/diarize.h"
#include "base/family.h"
#include "base/internal.h"
#include "blocks/sortformer/stream.h"
#include "blocks/sortformer/stream_params.h"

#include <cstdint>
#include <vector>

namespace transcribe::sortformer {

struct SortformerPushStream {
    SortformerStreamParams params;
    std::vector<float> pcm;        // samples still kept
    int64_t pcm_start = 0;         // stream index of pcm[0]
    int64_t samples_fed = 0;
    std::vector<float> mel;        // frame-major
    int64_t mel_first = 0;         // stream index of the first frame kept
    int64_t mel_frames = 0;        // computed since the stream began
    std::vector<float> call;       // one front-end call's output
    std::vector<float> handed;     // every probability handed out, while dumps are on
    bool begun = false;            // between a begin and the flush (or reset)

    void clear();
};

class SortformerSession : public transcribe_diarize_session {
public:
    std::vector<float> features;  // offline, mel-major
    DiarStreamScratch scratch;
    SortformerPushStream push;
};

extern const DiarizeOps k_diarize_ops;

}  // namespace transcribe::sortformer
