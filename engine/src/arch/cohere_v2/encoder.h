// The Cohere v2 encoder graph of one piece of audio: convolutional
// subsampling, Conformer blocks with rotary, query/key-normalised attention
// and SwiGLU feed-forwards, the projection to the decoder width, and the CTC
// and word-boundary timestamp heads. Builds nodes only; the run allocates,
// fills the inputs and computes.
#pragma once

#include "arch/cohere_v2/hparams.h"
#include "arch/cohere_v2/weights.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::cohere_v2 {

struct EncoderConfig {
    int32_t n_frames = 0;      // mel frames of the piece
    int32_t n_sub_frames = 0;  // samples / hop: the frames holding audio
    int32_t with_timestamp_heads = 0;
    int32_t dump_level = 0;  // 0 none, 1 decoder, 2 light, 3 full
    bool long_form = false;
    bool direct_pointwise = false;  // subsampling pointwise convolutions as one matrix product
    bool taps_boundary = false;     // boundary head by explicit sums and conv1d_taps
    bool direct_depthwise = false;  // subsampling depthwise convolutions by the direct kernel
};

struct EncoderGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * mel_in = nullptr;  // "enc.mel.in" [n_frames, mel bins]
    ggml_tensor * rope_cos = nullptr, * rope_sin = nullptr;  // [head_dim, T]
    ggml_tensor * attn_mask = nullptr;  // [T, T], only with padding frames
    ggml_tensor * conv_mask = nullptr;  // [1, T], with attn_mask
    std::vector<ggml_tensor *> sub_masks;  // 2 x stages slots, "enc.sub_mask.%d" or null
    std::vector<int32_t> sub_valid;         // the valid frames of each slot
    ggml_tensor * enc_out = nullptr;        // [dec_d_model, T]
    ggml_tensor * ctc_logits = nullptr;     // [ctc classes, T] or null
    ggml_tensor * boundary_logits = nullptr;  // [2, n_sub_frames] or null
    int32_t n_frames_out = 0;  // T
    int32_t n_valid = 0;       // V <= T: the frames holding audio
    std::vector<std::pair<std::string, ggml_tensor *>> dumps;
};

// x [D, heads, rows]: x * cos + rotate_half(x) * sin, the tables [D, 1, rows].
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * cos, ggml_tensor * sin);

// count positions from `start` of dim values each: cos and sin of
// f32(p) * inv_freq[j], the second half repeating the first.
void rope_tables(float theta, int dim, int start, int count, std::vector<float> & cos, std::vector<float> & sin);

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const EncoderConfig & cfg);

// Every input but mel_in; the rotary tables are moved out when asked for.
void fill_encoder_inputs(const EncoderGraph & g, const HParams & hp, std::vector<float> * cos = nullptr,
                         std::vector<float> * sin = nullptr);

// A 1-D convolution as K tap products: w [K, C_in, C_out], x [C_in, T]
// (channels first), `pad` zero frames on both ends -> [C_out, T].
ggml_tensor * conv1d_taps(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, int pad, int dilation);

}  // namespace transcribe::cohere_v2
