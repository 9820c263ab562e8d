// What the result accessors share with the diarisation interface.
#pragma once

#include "base/internal.h"
#include "base/session.h"
#include "transcribe.h"

namespace transcribe {

// The entry (zeros for NULL) into the caller's structure: TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL structure,
// TRANSCRIBE_ERR_STRUCT_SIZE for one below its minimum size.
transcribe_status get_speaker_segment(const SpeakerSegmentEntry * entry, transcribe_speaker_segment * out);

}  // namespace transcribe
