// The MOSS audio encoder and adaptor: fixed chunks of samples, each padded to
// full length, through the log-mel front end, two convolutions, the learned
// positions, pre-norm blocks and a final norm; the frames that cover real
// audio are kept, merged in groups and projected to the decoder's width.
#pragma once

#include "arch/moss/moss.h"
#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::moss {

// Audio tokens of n samples: the ceiling of n / (2 x hop x merge), 0 for none.
int32_t audio_token_length(int64_t n_samples, const MossHParams & hp);

// Samples per encoder chunk: stt.frontend.n_samples, or 30 s.
int64_t chunk_samples(const MossHParams & hp);

struct EncoderGraph {
    ggml_tensor * mel = nullptr;  // "enc.mel.in" [F, num_mel_bins]
    ggml_tensor * output = nullptr;  // "enc.ln_post.out" [d_model, F / 2]
    ggml_cgraph * graph = nullptr;
    std::vector<DumpStage> dumps;
};

// F mel frames (even, at most twice the position table); an empty record
// with the reason logged otherwise.
EncoderGraph build_encoder_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int32_t n_frames,
                                 bool flash);

struct AdaptorGraph {
    ggml_tensor * frames = nullptr;  // "enc.merge.in" [d_model, N]
    ggml_tensor * output = nullptr;  // "enc.adaptor.out" [hidden, N / merge]
    int32_t tokens = 0;
    ggml_cgraph * graph = nullptr;
    std::vector<DumpStage> dumps;
};

// N kept frames, a multiple of the merge size; an empty record otherwise.
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int32_t n_frames);

// The audio embeddings of one utterance into `out` (hidden per token) and their count; the two counters are added to.
// TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND with the reason logged.
transcribe_status encode_one(MossSession & s, const MossModel & m, const float * pcm, int n_samples, bool dump,
                             std::vector<float> & out, int32_t & n_tokens, int64_t & mel_us, int64_t & encode_us);

}  // namespace transcribe::moss
