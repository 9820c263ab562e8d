// The time conditioning of the Voxtral Realtime decoder: for a delay d, a
// sinusoidal embedding of d through each layer's two small matrices gives
// s_l(d), and layer l's feed-forward input is RMS-normed and scaled by its
// norm weight times 1 + s_l(d). The products of both scales are kept per
// session as "ada.scale_all" [H, L] and recomputed only for another delay.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/internal.h"

#include <cstdint>
#include <vector>

namespace transcribe::voxtral_realtime {

// H values: cos(d * inv_freq[i]) then sin(d * inv_freq[i]) for the E / 2
// frequencies, the rest zero.
std::vector<float> time_embedding(const std::vector<float> & inv_freq, int32_t delay, int32_t hidden);

// Leaves the session's "ada.scale_all" valid for `delay`: TRANSCRIBE_OK at once when it
// already is, TRANSCRIBE_ERR_OUT_OF_MEMORY when a context or buffer cannot be had, TRANSCRIBE_ERR_BACKEND when the
// scheduler cannot be made or the graph fails; after a failure no scales
// are valid.
transcribe_status compute_ada_scales(Session & session, const Model & model, int32_t delay);

}  // namespace transcribe::voxtral_realtime
