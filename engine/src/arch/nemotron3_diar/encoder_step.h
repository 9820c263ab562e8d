// The chunked encoder step of the Nemotron-3 diariser: each chunk of mel
// frames is encoded together with the speaker cache and FIFO, the head gives
// speaker probabilities per output frame, the cache is updated and the
// chunk's rows are queued.
#pragma once

#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "arch/nemotron3_diar/session.h"
#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

namespace transcribe::nemotron3_diar {

// The graph of one chunk of T encoder frames after P cached frames.
struct StepGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * mel_in = nullptr;     // [feat_in * sub, T, 1]
    ggml_tensor * prev_in = nullptr;    // [D, P, 1], only when P > 0
    ggml_tensor * positions = nullptr;  // int32 [P + T]
    ggml_tensor * proj_out = nullptr;   // [D, T, 1]
    ggml_tensor * probs = nullptr;      // [S, U * (P + T), 1]
    std::vector<DumpStage> dumped;      // in dump order, when asked for
};

// Null graph on a geometry error.
StepGraph build_step_graph(ggml_context * ctx, const Nemotron3DiarModel & model, int T, int P, bool dump);

// total < 0: streaming, every chunk whose right context has arrived;
// total >= 0: finishing over `total` mel frames. 0, 8 or 13.
transcribe_status advance_chunks(Nemotron3DiarSession & session, const Nemotron3DiarModel & model, Utterance & utt,
                                 int64_t total);

// New mel frames from the PCM buffer, the chunks they complete, and the rows
// ready to hand out.
transcribe_status stream_step(Nemotron3DiarSession & session, const Nemotron3DiarModel & model, bool final,
                              DiarizeProbs & out);

// Cuts the queue to what the mel frames cover and moves it into out.
void hand_out_rows(Utterance & utt, const Nemotron3DiarModel & model, DiarizeProbs & out);

}  // namespace transcribe::nemotron3_diar
