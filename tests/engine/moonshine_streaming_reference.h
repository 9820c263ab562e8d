// A double-precision Moonshine streaming network over the values a synthetic
// file was written from: the raw-sample embedder, the sliding-window encoder
// and the adapter. The decoder is Moonshine's reference with this family's head.
#pragma once

#include "reference_kit.h"
#include "support/gguf_writer.h"
#include "support/moonshine_streaming_model.h"

#include <string>
#include <vector>

namespace orvel::test::moonshine_streaming {

class Reference {
public:
    Reference(const GgufWriter & w, const Spec & spec) : w_(w), s_(spec) {}

    // Encoder states of samples padded to whole raw frames, frame after frame (enc_d values each).
    Vec encoder(const std::vector<float> & pcm, int & frames) const;
    // The adapted frames (dec_d values each) of encoder states placed from position `first`.
    Vec adapter(const Vec & enc, int frames, int first) const;

private:
    Vec t(const std::string & name) const;
    const GgufWriter & w_;
    Spec s_;
};

}  // namespace orvel::test::moonshine_streaming
