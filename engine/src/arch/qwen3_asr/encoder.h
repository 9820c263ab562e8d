// The Qwen3-ASR audio encoder in two passes: the convolution stem over fixed
// chunks of 2 x n_window mel frames (8 frames become one vector), then the
// transformer over the whole utterance (or a padded batch of utterances),
// the final norm and the two-layer projection to the decoder's width.
#pragma once

#include "arch/qwen3_asr/qwen3_asr.h"
#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::qwen3_asr {

// All zero for an empty utterance or a non-positive n_window.
struct EncoderTiming {
    int32_t n_mel_frames = 0;
    int32_t chunk_frames = 0;  // 2 x n_window
    int32_t n_chunks = 0;
    int32_t last_chunk_frames = 0;  // 1 .. chunk_frames
    int32_t tokens_per_chunk = 0;
    int32_t last_chunk_tokens = 0;
    int32_t padded_tokens = 0;  // n_chunks x tokens_per_chunk
    int32_t valid_tokens = 0;   // the audio vectors the utterance yields
    int32_t whole_tokens = 0;   // aftercnn_len(n_mel_frames), recorded only
};

// What three convolutions of kernel 3, stride 2 and a border of 1 leave of n.
int aftercnn_len(int n);
EncoderTiming compute_encoder_timing(int n_mel_frames, const QwenAsrHParams & hp);

// Mel-major features (n_mels rows of n_mel_frames) into n_chunks blocks of
// n_mels rows x chunk_frames, zero-filled.
void pack_mel_chunks(const float * mel, int n_mels, int n_mel_frames, const EncoderTiming & timing,
                     std::vector<float> & out);

// Rows 0..length-1 of sin(p x inv_j) then cos(p x inv_j), inv_j =
// timescale^(-j / (channels/2 - 1)); zeros for an odd or empty table.
std::vector<float> build_sinusoid_pe(int channels, int length, double max_timescale);

struct SubsampleGraph {
    ggml_tensor * input = nullptr;   // "enc.mel_in" [chunk_frames, M, 1, n]
    ggml_tensor * output = nullptr;  // "enc.subsample.pass" [D, tokens_per_chunk, n]
    ggml_cgraph * graph = nullptr;
};

// The stem over n chunks, each group of at most 16 its own convolution chain.
SubsampleGraph build_subsample_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                     int n_chunks);

// The stem over every packed chunk on the session's scheduler, 512 chunks per graph (one graph serves every full
// group): TRANSCRIBE_OK, TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND.
transcribe_status run_subsample(QwenAsrSession & session, const QwenAsrModel & model, const float * packed,
                                int n_chunks, std::vector<float> & out);

struct EncoderGraph {
    ggml_tensor * subsample_in = nullptr;  // "enc.subsample.out" [D, tokens_per_chunk, n_chunks]
    ggml_tensor * pos_in = nullptr;        // "enc.pos_emb.in" [D, tokens_per_chunk]
    ggml_tensor * output = nullptr;        // "enc.proj.out" [O, valid_tokens]
    std::vector<DumpStage> dumps;          // the intermediates, while dumping
    ggml_cgraph * graph = nullptr;
    EncoderTiming timing;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                 const EncoderTiming & timing, bool flash);

struct BatchedEncoderGraph {
    ggml_tensor * subsample_in = nullptr;  // [D, tokens_per_chunk, n_batch x chunks_max]
    ggml_tensor * pos_in = nullptr;        // [D, tokens_per_chunk]
    ggml_tensor * mask = nullptr;          // "enc.attn_mask.in" [T, T, 1, n_batch], F16 with flash, else F32
    ggml_tensor * output = nullptr;        // [O, T, n_batch]
    ggml_cgraph * graph = nullptr;
    int32_t n_batch = 0;
    int32_t chunks_max = 0;
    int32_t tokens_per_chunk = 0;
    int32_t tokens = 0;  // T = tokens_per_chunk x chunks_max
};

// n_batch utterances of chunks_max chunks each, every one attending within
// its own T vectors as the mask allows.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                const QwenAsrHParams & hp, int chunks_max, int n_batch, bool flash);

}  // namespace transcribe::qwen3_asr
