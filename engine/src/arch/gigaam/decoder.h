// GigaAM's greedy decoders, on the host in float32: RNN-T (one LSTM layer as
// predictor, ReLU joint) and CTC. Both turn T encoder frames of d_model values
// into token ids, each with the encoder frame it was emitted at.
#pragma once

#include "arch/gigaam/hparams.h"
#include "arch/gigaam/tensors.h"
#include "base/internal.h"
#include "base/narrow_product.h"
#include "blocks/host_rnn.h"
#include "transcribe.h"

#include <ggml.h>

#include <vector>

namespace transcribe::gigaam {

// Row-major host copies of the decoder tensors (rows are the tensors' second
// dimension); those of the head not in use stay empty.
struct HostDecoderWeights {
    std::vector<float> pred_embed;                // vocabulary rows of P
    std::vector<std::vector<float>> lstm_wx;      // per layer: 4P rows of P
    std::vector<std::vector<float>> lstm_wh;      // per layer: 4P rows of P
    std::vector<std::vector<float>> lstm_bias;    // per layer: 4P
    std::vector<float> joint_enc_w, joint_enc_b;  // J rows of d_model, J
    std::vector<float> joint_pred_w, joint_pred_b;  // J rows of P, J
    std::vector<float> joint_out_w, joint_out_b;  // K rows of J, K
    std::vector<float> ctc_w, ctc_b;              // C rows of d_model, C
    // The first layer's input folded into a table: row 0 is its bias (the
    // zero input before any token), row 1 + v the bias plus the input
    // weights times token v's embedding; 4P values a row. Empty until
    // fold_predictor_input fills it.
    std::vector<float> pred_input;
    // The joint's encoder and output weights transposed for the vector
    // kernel of few-row products, where the CPU has it; empty otherwise.
    struct NarrowJoint {
        NarrowMatrix enc, out;
        bool empty() const { return out.empty(); }
    } narrow;
};

// `narrow` for these weights: empty without the kernel or for weights that
// do not fit the sizes.
HostDecoderWeights::NarrowJoint narrow_joint(const HostDecoderWeights & w, const GigaamHParams & hp);

// The table of `pred_input`, computed as lstm_step computes its input part,
// so that decoding through it gives the same gates bit for bit.
std::vector<float> fold_predictor_input(const HostDecoderWeights & w, int pred_hidden, int pred_vocab);

// read_tensor_to_f32 under the decoder's name; a failure leaves `out` empty.
void readback_f32(const ggml_tensor * tensor, std::vector<float> & out);

transcribe_status build_host_decoder_weights(const GigaamWeights & w, const GigaamHParams & hp,
                                             HostDecoderWeights & out);

// Greedy RNN-T over `encoder` (T rows of d_model), at most max_symbols tokens per frame, blank = the last class. Runs
// of blank frames are scored in blocks of 8, 16, then 32 frames; `blocks`, when given, receives the frame count of
// every block scored. TRANSCRIBE_OK, or TRANSCRIBE_ERR_INVALID_ARGUMENT (logged) when the host weights do not fit the
// hyper-parameters.
transcribe_status decode_rnnt_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * encoder,
                                     int n_frames, int max_symbols, std::vector<int> & ids, std::vector<int> & frames,
                                     std::vector<int> * blocks = nullptr);

// Greedy CTC, blank = the last class: TRANSCRIBE_OK, or TRANSCRIBE_ERR_INVALID_ARGUMENT for no frames, a bad geometry
// or a head of the wrong size (logged).
transcribe_status decode_ctc_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * encoder,
                                    int n_frames, std::vector<int> & ids, std::vector<int> & frames);

}  // namespace transcribe::gigaam
