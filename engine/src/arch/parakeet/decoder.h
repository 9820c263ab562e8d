// Parakeet's greedy decoders, on the host in float32 whatever back end ran the
// encoder: the token-and-duration transducer (TDT), the plain RNN transducer
// (whole utterance, or chunk by chunk with carried state) and CTC. Each turns
// T encoder frames of d values (frame-major) into raw tokens.
#pragma once

#include "arch/parakeet/hparams.h"
#include "arch/parakeet/tensors.h"
#include "base/internal.h"
#include "blocks/phrase_boost.h"
#include "transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::parakeet {

// One raw token: never the blank. duration is 1 for RNN-T and CTC.
struct TdtToken {
    int32_t id = 0;
    float confidence = 0.0f;  // entropy confidence (transducers) or class probability (CTC)
    int32_t frame = 0;        // encoder frame; in streaming plus the chunk's offset
    int32_t duration = 1;
};

// Row-major host copies: row r of a weight is its output unit r.
struct HostLstmLayer {
    std::vector<float> wx, wh;  // 4H rows of H (gates input, forget, cell, output)
    std::vector<float> bias;    // 4H
};

struct HostPredictor {
    int32_t hidden = 0;
    int32_t vocab = 0;        // token classes, blank included
    std::vector<float> embed;  // vocab rows of hidden
    std::vector<HostLstmLayer> layers;
};

struct HostJoint {
    int32_t enc_width = 0, pred_width = 0, hidden = 0;
    int32_t outputs = 0;  // the vocabulary's logits, then one per TDT duration
    std::string activation;
    std::vector<float> enc_w, enc_b;    // hidden rows of enc_width
    std::vector<float> pred_w, pred_b;  // hidden rows of pred_width
    std::vector<float> out_w, out_b;    // outputs rows of hidden
};

struct HostDecoderWeights {
    int32_t head_kind = HEAD_TDT;
    HostPredictor predictor;
    HostJoint joint;
    int32_t ctc_classes = 0, ctc_blank = -1, ctc_width = 0;
    std::vector<float> ctc_w, ctc_b;  // ctc_classes rows of ctc_width
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    bool global_budget = false;
    int32_t blank = -1;
};

// Per-layer hidden and cell vectors of the prediction network.
struct LstmState {
    std::vector<std::vector<float>> h, c;
    void reset(int layers, int hidden);
};

// Host copies of the head's tensors: TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF (logged) for a tensor that cannot be read or
// has another size.
transcribe_status build_host_decoder_weights(const ParakeetHParams & hp, const ParakeetWeights & w,
                                             HostDecoderWeights & out);

// Every decoder appends to `tokens` (what it appended stays on failure) and returns TRANSCRIBE_OK,
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a null encoder, T < 1, d < 1 or a width the head does not take (logged), or
// TRANSCRIBE_ERR_BACKEND when the iteration cap (16 T + 1024 steps) is hit. The products run on the calling thread;
// n_threads is accepted for the callers' symmetry with the encoder. A boost (may be null) re-ranks non-blank choices.
transcribe_status decode_tdt_greedy(const HostDecoderWeights & w, const float * enc, int T, int d, int n_threads,
                                    std::vector<TdtToken> & tokens, const PhraseBoost * boost);
transcribe_status decode_rnnt_greedy(const HostDecoderWeights & w, const float * enc, int T, int d, int n_threads,
                                     std::vector<TdtToken> & tokens, const PhraseBoost * boost);
// One chunk of a stream: the caller's state and last token carry over and are replaced only after the whole chunk
// decoded; a state of another shape starts from zeros and the start token. TRANSCRIBE_ERR_NOT_IMPLEMENTED for a head
// other than RNN-T.
transcribe_status decode_rnnt_greedy_streaming(const HostDecoderWeights & w, const float * enc, int T, int d,
                                               LstmState & state, int32_t & last_token, int32_t frame_offset,
                                               int n_threads, std::vector<TdtToken> & tokens);
transcribe_status decode_ctc_greedy(const HostDecoderWeights & w, const float * enc, int T, int d, int n_threads,
                                    std::vector<TdtToken> & tokens);

}  // namespace transcribe::parakeet
