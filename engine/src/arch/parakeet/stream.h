// Parakeet's stream operations (slots 6 to 10 of the family table), for the
// two streaming modes a model's attention style selects: cache-aware
// (chunked limited: every chunk passes the encoder once against carried
// caches) and buffered (chunked limited with right context: each chunk is
// re-encoded in a window, see buffered.h). Both keep the stream's raw tokens
// and rebuild the running text from them.
#pragma once

#include "arch/parakeet/parakeet.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::parakeet {

// Checks without changing anything: TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_ERR_NOT_IMPLEMENTED (no streaming
// style), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, TRANSCRIBE_ERR_STRUCT_SIZE.
transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                  const transcribe_stream_params * stream);
// Starts a stream, discarding the previous one.
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream);
// Appends samples and runs every complete chunk; update may be null.
transcribe_status stream_feed(transcribe_session * session, const float * samples, int n,
                              transcribe_stream_update * update);
// Runs what is left and leaves the final text.
transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update);
// Drops the buffered samples; the decoded text stays.
void stream_reset(transcribe_session * session);

// The (left, right) context of a cache-aware stream: the model's own, or the training-menu entry the "PKST" extension
// picks. TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT or TRANSCRIBE_ERR_STRUCT_SIZE (logged).
transcribe_status resolve_cache_aware_stream_geom(const ParakeetModel & m, const transcribe_stream_params * stream,
                                                  int32_t & left, int32_t & right);

// Tokens, text and raw text of the session from the stream's raw tokens.
void rebuild_streaming_result_text(ParakeetSession & s, const ParakeetModel & m);

// The common tail of a feed: the running text when tokens came, then the update.
void finish_feed(ParakeetSession & s, const ParakeetModel & m, size_t tokens_before, transcribe_stream_update * update);

}  // namespace transcribe::parakeet
