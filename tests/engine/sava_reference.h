// A plain double-precision SAVA network, one frame at a time, written from
// the model's definition (a direct DFT, a sequential selective scan, windowed
// attention over every past key), for the family's tests.
#pragma once

#include "support/gguf_writer.h"
#include "support/sava_model.h"

#include <map>
#include <string>
#include <vector>

namespace orvel::test {

class SavaReference {
public:
    SavaReference(const SavaSpec & spec, const GgufWriter & writer);

    struct Frame {
        double speech;  // from the look-ahead logit, or the no-speech logit early on
        double turn;    // the first horizon
    };
    Frame step(const float * pcm);

    // Per Mamba layer: the last K - 1 convolution inputs (oldest first, C each)
    // and the scan state (N fastest, then head size, then heads).
    std::vector<std::vector<double>> conv_state, scan_state;

private:
    struct Cache {
        std::vector<std::vector<double>> k, v;  // by position
    };
    using Vec = std::vector<double>;
    const std::vector<float> & w(const std::string & name) const { return writer_.values(name); }
    Vec linear(const std::string & name, const Vec & x, size_t out) const;
    Vec rms(const Vec & x, const std::string & weight) const;
    Vec mlp(const std::string & p, const Vec & h) const;
    Vec attention(const std::string & p, const SavaAttnSpec & a, Cache & cache, const Vec & h) const;
    Vec mamba(size_t layer, size_t index, const Vec & h);
    Vec features(const float * pcm);

    SavaSpec s_;
    const GgufWriter & writer_;
    std::vector<double> context_, prev_features_;
    double prev_speech_ = 0;
    long position_ = 0;
    std::vector<Cache> caches_;
};

}  // namespace orvel::test
