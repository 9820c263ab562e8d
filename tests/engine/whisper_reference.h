// A double-precision reference of the Whisper encoder and decoder and of the
// Smart Turn head, computed from the values a test file was written with.
// Sequences are [T][d] row-major.
#pragma once

#include "graph_kit.h"
#include "support/gguf_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::test {

struct WhisperDims {
    int d = 0;
    int mels = 0;
    int enc_layers = 0, enc_heads = 0, enc_ffn = 0;
    int dec_layers = 0, dec_heads = 0, dec_ffn = 0;
    int vocab = 0;
};

class WhisperReference {
public:
    WhisperReference(const GgufWriter & w, const WhisperDims & dims) : w_(w), dims_(dims) {}

    // mel [frames][mels] -> encoder output [frames / 2][d].
    Vec encoder(const Vec & mel, int frames) const;
    // Raw logits [n][vocab] of tokens at positions 0..n-1, each seeing the
    // earlier ones, over the encoder output enc [t_enc][d].
    Vec decoder(const std::vector<int32_t> & tokens, const Vec & enc, int t_enc) const;
    // Smart Turn: the probability of the encoder output enc [t][d].
    double turn_head(const Vec & enc, int t) const;

private:
    Vec get(const std::string & name) const;
    Vec attention(const Vec & q, const Vec & k, const Vec & v, int n_q, int n_k, int heads, bool causal) const;

    const GgufWriter & w_;
    WhisperDims dims_;
};

inline double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// log-softmax of each row of n values.
Vec log_softmax_rows(const Vec & x, int n);

}  // namespace orvel::test
