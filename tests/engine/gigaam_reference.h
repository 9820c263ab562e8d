// Plain double-precision loops over a loaded GigaAM model's weights: the
// encoders written out step by step, for comparing the ggml graphs against.
#pragma once

#include "arch/gigaam/gigaam.h"

#include <vector>

namespace gigaam_reference {

// Mel-major features (mels rows of n_mel frames) in, T_enc rows of d_model out.
std::vector<double> zapformer(const transcribe::gigaam::GigaamModel & model, const std::vector<float> & mel, int n_mel,
                              int language_slot);
std::vector<double> conformer(const transcribe::gigaam::GigaamModel & model, const std::vector<float> & mel, int n_mel);

}  // namespace gigaam_reference
