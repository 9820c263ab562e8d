// Buffered streaming: for a model trained with left, chunk and right
// (look-ahead) attention contexts, each chunk of C encoder frames is encoded
// in a window of its retained left context, itself and its look-ahead, and
// only its own frames are decoded; the transducer state carries over.
#pragma once

#include "arch/parakeet/parakeet.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::parakeet {

// L, C and R in encoder frames: the largest menu entries, or what the "PKBS" extension asks in milliseconds.
// TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT or TRANSCRIBE_ERR_STRUCT_SIZE (logged); with `notice` a geometry
// outside the training menu is reported and used.
transcribe_status resolve_buffered_stream_geom(const ParakeetModel & m, const transcribe_stream_params * stream,
                                               int32_t & left, int32_t & chunk, int32_t & right, bool notice);

transcribe_status buffered_begin(ParakeetSession & s, const ParakeetModel & m, const transcribe_stream_params * stream);
// Every window the received samples complete, then the running text.
transcribe_status buffered_feed(ParakeetSession & s, const ParakeetModel & m, transcribe_stream_update * update);
// The last window when samples or look-ahead are left.
transcribe_status buffered_flush(ParakeetSession & s, const ParakeetModel & m);

// One window taking n new samples; `final` decodes everything after the left
// context, with rc silent samples appended. The spans and the position move
// together, on success only.
transcribe_status emit_buffered_chunk(ParakeetSession & s, const ParakeetModel & m, int64_t n, bool final, int64_t rc);

}  // namespace transcribe::parakeet
