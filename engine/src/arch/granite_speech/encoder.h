// Granite Speech audio side: mel frames stacked in pairs, the Conformer
// encoder over blocks of C frames with the class layer fed back mid-way, and
// the Q-Former projector that turns each window of W encoder frames into
// W / D audio embeddings of the decoder's width.
#pragma once

#include "arch/granite_speech/granite_speech.h"
#include "base/graph.h"
#include "base/internal.h"
#include "blocks/granite_audio.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::granite {

// The lengths of T encoder frames.
struct AudioLengths {
    int32_t frames = 0;    // T
    int32_t n_blocks = 0;  // nb = ceil(T / C)
    int32_t last = 0;      // r, frames of the last block, 1..C
    int32_t windows = 0;   // nw = ceil(T / W)
    int32_t queries = 0;   // q = W / D
    int32_t tokens = 0;    // nw * q audio embeddings
    int32_t window_pad = 0;  // nw * W - T
};
AudioLengths audio_lengths(const GraniteHParams & hp, int32_t frames);

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;    // "enc.mel_in" [input_dim, T]
    ggml_tensor * pos_rows = nullptr;  // "enc.pos_rows" I32 [2C - 1]
    ggml_tensor * mask = nullptr;      // "enc.last_block_mask" [C, C, 1, nb]
    ggml_tensor * zero_pad = nullptr;  // "enc.zero_pad" [E, nb C - T]; only when C does not divide T
    ggml_tensor * output = nullptr;    // "enc.out" [Ce, T]
    ggml_cgraph * graph = nullptr;
    std::vector<DumpStage> dumps;
    AudioLengths lengths;
};

struct ProjectorGraph {
    ggml_tensor * enc_in = nullptr;   // "proj.enc_in" [Ce, T]
    ggml_tensor * enc_pad = nullptr;  // "proj.enc_pad" [Ce, nw W - T]; only when W does not divide T
    ggml_tensor * qformer_out = nullptr;  // "proj.qformer.out" [Q, q, nw]
    ggml_tensor * output = nullptr;   // "proj.out" [H, nw q]
    ggml_cgraph * graph = nullptr;
    std::vector<DumpStage> dumps;
    AudioLengths lengths;
};

// No graph (logged) when it cannot be made or a block does not fit.
EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int32_t T);
ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                                     int32_t T);

// The session's stacked rows through both graphs into its audio embeddings: TRANSCRIBE_OK, TRANSCRIBE_ERR_GGUF (no
// graph), TRANSCRIBE_ERR_OUT_OF_MEMORY (memory) or TRANSCRIBE_ERR_BACKEND (scheduler, compute), logged as "<who>: ...".
transcribe_status encode_audio(GraniteSession & session, const GraniteModel & model, int32_t T,
                               const char * who = "granite run");

}  // namespace transcribe::granite
