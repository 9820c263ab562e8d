// The diarize role table of the Nemotron-3 family: offline runs over a whole
// recording and streaming over pieces of audio.
#pragma once

#include "base/family.h"
#include "base/internal.h"

namespace transcribe::nemotron3_diar {

extern const DiarizeOps k_diarize_ops;

}  // namespace transcribe::nemotron3_diar
