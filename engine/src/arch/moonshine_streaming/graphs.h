// The Moonshine streaming graphs: the sliding-window encoder on raw samples,
// the adapter that adds absolute positions, and the two passes of streamed
// cross keys and values (projected once per committed frame, then written
// into the decoder cache before a decode). The decoder itself, its cache and
// the whole-utterance cross pass are Moonshine's (blocks/moonshine/graphs.h)
// over this model's decoder view. Each builder adds nodes to the caller's
// no-allocation context and returns the tensors the caller fills and reads;
// a record with a NULL graph and one error line when it cannot build.
#pragma once

#include "arch/moonshine_streaming/hparams.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "base/graph.h"
#include "base/internal.h"
#include "blocks/moonshine/cache.h"
#include "blocks/moonshine/graphs.h"

#include <ggml.h>

#include <vector>

namespace transcribe::moonshine_streaming {

struct EncoderBuild {
    ggml_tensor * audio = nullptr;     // F32 [n_samples], "enc.audio.in"
    std::vector<ggml_tensor *> masks;  // F32 [T, T] per layer, "enc.swa_mask.%d"
    ggml_tensor * out = nullptr;       // F32 [enc_d, T], "enc.final"
    std::vector<DumpStage> dumped;
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
};

struct AdapterBuild {
    ggml_tensor * encoder_in = nullptr;  // F32 [enc_d, T]
    ggml_tensor * pos_ids = nullptr;     // I32 [T]: absolute frame positions
    ggml_tensor * out = nullptr;         // F32 [dec_d, T], "adapter.out"
    ggml_tensor * pos_emb = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct CrossKVProjectionBuild {
    ggml_tensor * input = nullptr;  // F32 [dec_d, n]
    std::vector<ggml_tensor *> k, v;  // per layer [dec_d, n]
    ggml_cgraph * graph = nullptr;
};

struct CrossKVCommitBuild {
    std::vector<ggml_tensor *> k_in, v_in;  // per layer F32 [dec_d, T]
    ggml_cgraph * graph = nullptr;
};

// Encoder frames of n samples: the raw frames halved twice, rounding up; 0
// when not even one raw frame fits.
int32_t encoder_t_enc(const MoonshineStreamingHParams & hp, int64_t n_samples);
// A row-major T x T mask (row: query frame i): 0 where j runs from
// i - left + 1 to i + right - 1, minus infinity elsewhere.
void build_sliding_window_mask(int T, int left, int right, float * out);
// Whether layer i of n has its output kept for dumps: every layer of eight or
// fewer, else the first, the last and the three quartiles.
bool dump_block_index(int i, int n);

// The decoder as Moonshine's graphs read it, with this model's output head.
moonshine::DecoderView decoder_view(const MoonshineStreamingModel & m);

// n_samples must be a positive multiple of frame_len.
EncoderBuild build_encoder_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int n_samples, bool use_flash);
AdapterBuild build_adapter_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int t_enc);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                                       const MoonshineStreamingHParams & hp, int n_frames);
// Per layer, T projected frames into the one-stream cache's cross part.
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                               moonshine::MoonshineKvCache & cache, int t_enc);

}  // namespace transcribe::moonshine_streaming
