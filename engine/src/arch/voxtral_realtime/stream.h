// Streaming for Voxtral Realtime: the five streaming slots of the table.
// Samples arrive in feeds; a processing pass turns the new audio into mel
// frames (recomputing four frames of overlap), embedder frames through the
// convolution caches, encoder frames against an encoder cache compacted to
// the attention window when full, audio tokens, and then text tokens, one
// per position as the offline run decodes them, over a decoder cache used as
// a ring of the decoder's window. Tokens are never revised; every pass
// publishes the text of all tokens so far. Samples, audio tokens and cache
// rows are released once nothing can read them again, so memory stays
// bounded on long streams.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "base/family.h"
#include "base/internal.h"

#include <cstdint>

namespace transcribe::voxtral_realtime {

// Rows of the encoder cache: every pass of up to 512 frames fits after a
// compaction to the window.
int32_t encoder_cache_rows(const HParams & hp);

// TRANSCRIBE_ERR_INVALID_ARGUMENT without back ends, a delay other than -1, 30 or 1..15, or an interval
// below -1; the extension check's status for a wrong record.
transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                  const transcribe_stream_params * stream);
// The checks, then a fresh stream (caches, time conditioning); TRANSCRIBE_ERR_OUT_OF_MEMORY when a
// cache cannot be had. The session refuses offline runs until the stream
// is finalised or reset.
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream);
// Appends the samples and runs a pass once the interval's new audio has arrived; TRANSCRIBE_ERR_INVALID_ARGUMENT when
// no stream is open, TRANSCRIBE_ERR_ABORTED when aborted, a pass's failure.
transcribe_status stream_feed(transcribe_session * session, const float * samples, int n,
                              transcribe_stream_update * update);
// The final pass over all audio, padded as the offline run pads it.
transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update);
void stream_reset(transcribe_session * session);

// One pass; `changed` (when given) says whether the published text changed.
transcribe_status stream_process(Session & session, const Model & model, bool final, bool * changed);

// Rows end - keep .. end - 1 of every encoder layer to rows 0 .. keep - 1.
void compact_enc_ring(Session & session, const Model & model, int32_t keep, int32_t end);

}  // namespace transcribe::voxtral_realtime
