// The SenseVoice encoder graph: the four queries in front of the features,
// the SAN-M blocks, and CTC log-probabilities at every position.
#pragma once

#include "arch/sensevoice/sensevoice.h"
#include "base/internal.h"
#include "blocks/sanm_encoder.h"

#include <ggml.h>

namespace transcribe::sensevoice {

// Positions before the features: language, event, emotion, text normalisation.
inline constexpr int k_prefix = 4;

// The stack's taps come with the encoder stack.
struct SenseVoiceEncoderGraph : sanm::EncoderTaps {
    ggml_tensor * features = nullptr;       // [d_input, T, B]
    ggml_tensor * lid_idx = nullptr;        // I32 [1]
    ggml_tensor * event_emo_idx = nullptr;  // I32 [2]
    ggml_tensor * textnorm_idx = nullptr;   // I32 [1]
    ggml_tensor * pe = nullptr;             // [d_input, T + 4]
    ggml_tensor * attn_pad_mask = nullptr;  // [T + 4, 1, 1, B], batches with padding only
    ggml_tensor * conv_pad_mask = nullptr;  // [1, T + 4, B], likewise
    ggml_tensor * output = nullptr;         // log-probabilities [vocab, T + 4, B]
    // Taps for the dumps; null where the encoder has no such stage.
    ggml_tensor * cmvn_out = nullptr;
    ggml_tensor * lid_emb = nullptr;
    ggml_tensor * event_emo_emb = nullptr;
    ggml_tensor * textnorm_emb = nullptr;
    ggml_tensor * with_prefix = nullptr;
    ggml_tensor * embed_out = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * log_probs = nullptr;
    ggml_cgraph * graph = nullptr;
};

// The graph for n_batch utterances of n_lfr_frames frames each; padded: some
// are shorter, so attention and memory take padding masks. An empty record
// with the reason logged on bad arguments.
SenseVoiceEncoderGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w,
                                           const SenseVoiceHParams & hp, int n_lfr_frames, int n_batch, bool padded);

// The dumps of every tap the graph has, once it was computed.
void dump_encoder_taps(const SenseVoiceEncoderGraph & g);

}  // namespace transcribe::sensevoice
