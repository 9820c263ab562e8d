// The FunASR-Nano audio graphs: the SAN-M encoder over the stacked
// filter-bank frames and the adaptor into the language model's width; the
// audio token count of a prompt and the rows that fill its placeholders.
#pragma once

#include "arch/funasr_nano/funasr_nano.h"
#include "base/graph.h"
#include "base/internal.h"
#include "blocks/sanm_encoder.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::funasr_nano {

struct EncoderGraph {
    ggml_tensor * features = nullptr;   // "frontend.fbank.lfr.cmvn.out" [d_input, T]
    ggml_tensor * positions = nullptr;  // "pe.in" [d_input, T]
    ggml_tensor * output = nullptr;     // [d_model, T]
    ggml_tensor * embed_out = nullptr;  // "enc.embed.out"
    sanm::EncoderTaps taps;
    ggml_cgraph * graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor * input = nullptr;   // "adaptor.enc_in" [encoder_dim, T]
    ggml_tensor * output = nullptr;  // "adaptor.out" [llm_dim, T]
    ggml_cgraph * graph = nullptr;
    std::vector<DumpStage> dumps;  // linear1, linear2, the first block, while dumping
};

// T stacked frames; an empty record with the reason logged for no context or
// T <= 0. Attention is always the fused flash operation.
EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int32_t t);
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int32_t t);

// The dumps of a computed encoder graph.
void dump_encoder(const EncoderGraph & g);

// Audio tokens of a prompt for T stacked frames: ceil(T / 8) at the low
// frame rate, else T.
int32_t compute_fake_token_len(int32_t t, bool use_low_frame_rate);

// The n_audio rows of `width` floats the placeholders receive from the T
// adaptor rows: at the low frame rate row k is the mean of rows 8k .. 8k + 7
// (those that exist), so every frame of the audio reaches the decoder;
// otherwise the rows themselves.
void audio_rows(const std::vector<float> & adaptor, int32_t t, int32_t width, bool use_low_frame_rate,
                std::vector<float> & out);

}  // namespace transcribe::funasr_nano
