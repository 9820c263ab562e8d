// A double-precision Moonshine network over the values a synthetic file was
// written from: the stem, the encoder and a decoder that recomputes every
// position (no cache), for the graph tests.
#pragma once

#include "support/gguf_writer.h"
#include "support/moonshine_model.h"

#include <string>
#include <utility>
#include <vector>

namespace orvel::test::moonshine {

using Vec = std::vector<double>;

class Reference {
public:
    // head: the output matrix; Moonshine's is its token table, the streaming family's its own.
    Reference(const GgufWriter & w, const Spec & spec, std::string head = "dec.token_embd.weight")
        : w_(w), s_(spec), head_(std::move(head)) {}

    // Encoder states, frame after frame (d values each).
    Vec encoder(const std::vector<float> & pcm, int & frames) const;
    // Raw logits of every position (V values each) for the tokens fed from position 0.
    Vec decoder(const Vec & enc, int frames, const std::vector<int> & tokens) const;

private:
    Vec t(const std::string & name) const;
    const GgufWriter & w_;
    Spec s_;
    std::string head_;
};

}  // namespace orvel::test::moonshine
