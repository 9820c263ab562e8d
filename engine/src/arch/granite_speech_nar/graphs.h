// The three graphs of a Granite Speech NAR run: the encoder with its class
// layer, layer captures and BPE head over pooled windows; the projector that
// condenses each window of encoder frames into q query vectors; and the
// bidirectional decoder over the audio embeddings and the slotted text.
#pragma once

#include "arch/granite_speech_nar/granite_nar.h"
#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::granite_nar {

// The argmax reductions run in chunks of this many columns.
inline constexpr int32_t k_argmax_chunk = 256;

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;       // "enc.mel_in" [I, T]
    ggml_tensor * pos_rows = nullptr;     // "enc.pos_rows" I32 [2C - 1]
    ggml_tensor * mask = nullptr;         // "enc.last_block_mask" [C, C, 1, nb]
    ggml_tensor * zero_pad = nullptr;     // "enc.zero_pad" [E, nb C - T]; only when C does not divide T
    ggml_tensor * cat_out = nullptr;      // "enc.cat_out" [E n, T]
    ggml_tensor * ctc_logits = nullptr;   // "enc.ctc_logits" [Dc, T]; null when L < 2
    ggml_tensor * blank_probs = nullptr;  // "enc.mid_blank_probs" [T]
    ggml_tensor * window_mass = nullptr;  // "enc.bpe_window_mass" [1, nbw]; null without the BPE head
    int32_t n_windows = 0;                // nbw
    std::vector<ggml_tensor *> bpe_ids;   // I32 per chunk of windows
    ggml_cgraph * graph = nullptr;
    std::vector<DumpStage> dumps;
    int32_t n_blocks = 0;
    int32_t last_block = 0;
};

struct ProjectorGraph {
    ggml_tensor * enc_in = nullptr;       // "proj.enc_in" [Ep Ne, T]
    ggml_tensor * qformer_out = nullptr;  // "proj.qformer.out" [Q, q, nw]
    ggml_tensor * output = nullptr;       // "proj.out" [H, nw q]
    ggml_cgraph * graph = nullptr;
    std::vector<DumpStage> dumps;
    int32_t n_windows = 0;
    int32_t n_tokens = 0;
};

struct DecoderGraph {
    ggml_tensor * audio_in = nullptr;   // "dec.audio_in" [H, Na]
    ggml_tensor * text_ids = nullptr;   // "dec.text_ids" I32 [Nt]
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [Na + Nt]
    ggml_tensor * logits = nullptr;     // "dec.text_logits" [V, Nt]; the logits switch only
    std::vector<ggml_tensor *> ids;     // I32 per chunk of text positions; without the switch
    ggml_cgraph * graph = nullptr;
    std::vector<DumpStage> dumps;
    int32_t n_audio = 0;
    int32_t n_text = 0;
};

// Entry k is P + C - 1 - k; C x C zeros with -inf in columns r.. when 0 < r < C.
std::vector<int32_t> precompute_pos_rows(int32_t block, int32_t max_pos);
std::vector<float> precompute_last_block_mask(int32_t block, int32_t r);

// No graph (logged) when a capture names no block or a block does not fit.
EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp,
                                 int32_t T);
// Empty (logged) when Hp does not divide Q.
ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp,
                                     int32_t T);
// No graph (logged) without audio or text positions.
DecoderGraph build_forward_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp,
                                 int32_t n_audio, int32_t n_text, bool flash, bool logits);

}  // namespace transcribe::granite_nar
