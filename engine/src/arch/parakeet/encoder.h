// The FastConformer encoder of the Parakeet family as ggml graphs: the whole
// input for one or more utterances of one padded length, one chunk of the
// cache-aware streaming encoder, and the voice-activity head on the same
// subsampling front. Builders only describe graphs: they make named inputs
// (".in") that the caller allocates and fills, and return the outputs. The
// Sortformer family encodes through the same builder.
#pragma once

#include "arch/parakeet/attention.h"
#include "arch/parakeet/hparams.h"
#include "arch/parakeet/tensors.h"
#include "base/graph.h"
#include "base/internal.h"
#include "blocks/pre_encode.h"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::parakeet {

// Buffered streaming's window, in encoder frames; its presence gives the
// chunked-limited-with-right-context style a full T x T mask.
struct BufferedStreamMaskOverride {
    int32_t left = 0, chunk = 0, right = 0;
    int32_t valid = 0;  // frames of real audio; the convolutions see 0 after them
};

// Every tensor member is null when the build did not make it.
struct EncoderBuild {
    ggml_tensor * mel_in = nullptr;        // "mel.in" [frames, mels, 1, B] ("stream.mel.in" [frames, mels])
    ggml_tensor * pos_emb_in = nullptr;    // "pos_emb.in" [d, L]
    ggml_tensor * attn_mask_in = nullptr;  // "attn.chunked_mask.in"
    AttentionPlan attention;               // the form, its block window and table centre
    ggml_tensor * conv_pad_mask = nullptr;  // "conv.pad_mask.in" [T, 1, 1, 1] or "conv.pad_mask.batch.in" [T, 1, B, 1]
    ggml_tensor * attn_pad_mask = nullptr;  // "attn.pad_mask.in" [T, 1, 1, B]
    ggml_tensor * prompt_in = nullptr;      // "prompt.one_hot.in" [P, T, B, 1]
    conformer::PreEncodeValidMasks pre_masks;
    ggml_tensor * spk_mask = nullptr;  // "spk_mask.in" [1, T]
    ggml_tensor * bg_mask = nullptr;   // "bg_mask.in" [1, T]
    ggml_tensor * keep_in = nullptr;   // "mt_keep.in" I32 [kept frames]
    ggml_tensor * output = nullptr;    // "enc.final", or "enc.prompted" with prompts: [d, T, B]
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0_ff1 = nullptr, * block0_attn = nullptr, * block0_conv = nullptr;
    ggml_tensor * block0_ff2 = nullptr, * block0_out = nullptr;
    ggml_tensor * mid_block_out = nullptr, * last_block_out = nullptr;
    int32_t mid_block = -1, last_block = -1;
    ggml_tensor * final_out = nullptr;  // the last block's output, before the prompt layer
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * prompted = nullptr;
    std::vector<std::pair<std::string, ggml_tensor *>> sub_blocks;  // stays empty
    ggml_cgraph * graph = nullptr;
};

// Per-layer caches of one streaming chunk: inputs set by the caller, outputs
// made by the builder.
struct StreamingEncoderCacheIO {
    std::vector<ggml_tensor *> channel_in;  // [d, Tc]: earlier attention inputs
    std::vector<ggml_tensor *> time_in;     // [Kc, d]: earlier convolution inputs
    std::vector<ggml_tensor *> channel_out, time_out;
    std::vector<ggml_tensor *> key_in, value_in;  // [d, Tc], key/value mode
    std::vector<ggml_tensor *> key_out, value_out;
    std::vector<ggml_tensor *> pos_proj;  // per layer W_pos * positions, computed for proj_len rows
    int32_t proj_len = 0;
};

struct VadBuild {
    ggml_tensor * mel_in = nullptr;  // "vad.mel.in" [frames, mels, 1, 1]
    conformer::PreEncodeValidMasks pre_masks;
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * proj = nullptr;  // "vad.proj"
    ggml_tensor * ctx = nullptr;   // "vad.ctx"
    ggml_tensor * prob = nullptr;  // "vad.prob": one speech probability per encoder frame
    ggml_cgraph * graph = nullptr;
};

// compute_type: GGML_TYPE_F32, GGML_TYPE_F16 or conformer::kKvCastAuto. A
// failure is logged and gives a build without graph.
EncoderBuild build_encoder_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                 int n_mel_frames, uint32_t compute_type, const char * backend_name,
                                 const BufferedStreamMaskOverride * mask_override, int n_batch, bool length_masks,
                                 bool speaker_supervision, int n_kept_frames);

// One chunk of n mel frames; the first `drop` subsampled frames are cut off.
EncoderBuild build_encoder_graph_streaming(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                           int n_mel_frames, int drop, StreamingEncoderCacheIO & cache,
                                           uint32_t compute_type, const char * backend_name, bool speaker_masks);

VadBuild build_vad_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp, int n_mel_frames,
                         const char * backend_name);

// Adds the layer-0 speaker kernels to x [d, T]; masks [1, T] (may be null)
// select the target speaker's and the others' frames.
ggml_tensor * apply_spk_kernel_injection(const Graph & g, ggml_tensor * x, const std::vector<ParakeetSpkKernel> & kernels,
                                         bool on, ggml_tensor * spk_mask, ggml_tensor * bg_mask);

// Row i of a [.., n] mask: 1 in its first counts[i] entries, 0 after.
void fill_mask_rows(ggml_tensor * mask, const std::vector<int32_t> & counts);

// Fills the build's padding masks for n utterances (their stage lengths and
// mel frame counts) and gives each utterance's valid encoder length.
void fill_length_masks(const EncoderBuild & build, const std::vector<StageLengths> & lengths,
                       const std::vector<int32_t> & mel_frames, int64_t frames, std::vector<int32_t> & valid);

}  // namespace transcribe::parakeet
