// A plain double-precision loop over a loaded MedASR model's weights: the
// encoder of one utterance written out step by step, for comparing the ggml
// graph against.
#pragma once

#include "arch/medasr/medasr.h"

#include <vector>

namespace medasr_reference {

// T_mel frame-major rows of num_mels features in; T_enc rows of V CTC scores out.
std::vector<double> encoder(const transcribe::medasr::MedAsrModel & model, const std::vector<float> & rows, int T_mel);

}  // namespace medasr_reference
