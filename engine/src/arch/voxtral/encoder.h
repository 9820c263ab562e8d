// The Voxtral audio encoder: the utterance cut into fixed chunks, each
// chunk's log-mel frames through two convolutions (the second of stride 2),
// the learned position table, pre-norm blocks and a final norm, and the
// projector that lays `downsample_factor` consecutive frames end to end and
// maps them to the decoder's width: one audio token per group.
#pragma once

#include "arch/voxtral/voxtral.h"
#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::voxtral {

// Chunks of n samples: ceil(n / chunk samples), at least 1.
int32_t chunk_count(int64_t n_samples, const VoxtralHParams & hp);

struct EncoderGraph {
    ggml_tensor * input = nullptr;    // "enc.mel.in" [M, F] ("enc.mel.in.batched" [M, F, n])
    ggml_tensor * output = nullptr;   // "proj.out" [hidden, A] ("proj.out.batched" [hidden, A, n])
    ggml_tensor * enc_out = nullptr;  // "enc.out" [d_model, max_source_positions]; single chunk only
    std::vector<ggml_tensor *> blocks;  // "enc.block.<i>.out"; single chunk only
    std::vector<DumpStage> dumps;       // while dumping
    ggml_cgraph * graph = nullptr;
};

// One chunk of n_mel_frames frames, which must be twice max_source_positions;
// an empty record with the reason logged otherwise.
EncoderGraph build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                 int n_mel_frames, bool use_flash);

// n_chunks chunks in one graph; fused attention only (use_flash must be set).
EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                         int n_mel_frames, int n_chunks, bool use_flash);

// Chunk i's frame-major encoder input out of mel-major features (n_mels rows
// of n_frames values): F frames from i x F on.
void chunk_input(const std::vector<float> & mel, int n_mels, int n_frames, int32_t chunk, int32_t frames,
                 std::vector<float> & out);

// The log-mel features (n_mels rows of n_frames values) of the samples
// zero-extended to whole chunks: the front end's status.
transcribe_status chunk_features(const VoxtralModel & model, const float * pcm, int n_samples, int n_threads,
                                 std::vector<float> & out, int & n_mels, int & n_frames);

// The utterance's audio tokens into the session's audio embeddings, chunk by chunk, and their count: TRANSCRIBE_OK, or
// TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY, TRANSCRIBE_ERR_BACKEND,
// TRANSCRIBE_ERR_ABORTED with the reason logged.
transcribe_status encode(VoxtralSession & session, const VoxtralModel & model, const float * pcm, int n_samples,
                         int32_t & n_audio);

}  // namespace transcribe::voxtral
