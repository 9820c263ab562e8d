// A plain double-precision loop over a loaded Granite Speech 5 CTC model's
// weights: the encoder of one utterance written out step by step, for
// comparing the ggml graph against.
#pragma once

#include "arch/granite5_ctc/granite5_ctc.h"

#include <vector>

namespace granite5_ctc_reference {

// T_in rows of input_dim values in; T_out rows of V CTC scores out.
std::vector<double> encoder(const transcribe::granite5_ctc::Granite5CtcModel & model, const std::vector<float> & rows,
                            int T_in);

}  // namespace granite5_ctc_reference
