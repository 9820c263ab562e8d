// The ECAPA-TDNN encoder and classifier as plain double-precision loops over
// the weights a synthetic file was written from: convolutions with explicit
// reflection padding, the attention over the full 9C-channel input with its
// bias, and weighted statistics taken about the weighted mean.
#pragma once

#include "arch/ecapa_tdnn/hparams.h"

#include <functional>
#include <string>
#include <vector>

namespace ecapa_reference {

// The values of a weight by name, as stored (fastest-varying dimension first).
using Weights = std::function<const std::vector<float> &(const std::string &)>;

// Frame-major features (T rows of num_mels) in, one raw score per label out.
std::vector<double> logits(const Weights & weights, const transcribe::ecapa_tdnn::HParams & hp,
                           const std::vector<float> & frames, int T);

}  // namespace ecapa_reference
