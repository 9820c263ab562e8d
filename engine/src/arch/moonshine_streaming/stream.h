// Moonshine streaming on a growing stream: encoder frames become stable once
// every layer's lookahead has arrived, are encoded once with their left
// context, placed at their absolute adapter positions and projected to cross
// keys and values kept on the host; every decode interval the decoder reruns
// over all stable frames and the token prefix the last partial transcripts
// agree on is reported as stable. Reached through the operations table only.
#pragma once

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe::moonshine_streaming {

constexpr uint32_t kStreamKind = TRANSCRIBE_EXT_KIND('M', 'S', 'S', 'T');
constexpr int32_t kDefaultDecodeIntervalMs = 240;

// TRANSCRIBE_ERR_INVALID_ARGUMENT without back ends or for an interval of -2 or less; the extension check's status.
transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                  const transcribe_stream_params * stream);
// An empty stream with the extension's decode interval; the run parameters are required.
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream);
// Appends samples, commits the frames that became stable and decodes at the
// interval; the update is written on success only.
transcribe_status stream_feed(transcribe_session * session, const float * samples, int n,
                              transcribe_stream_update * update);
// Commits what is left (the last frames without their full lookahead) and decodes once more.
transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update);
// An empty stream with the same settings; the result and the cache stay.
void stream_reset(transcribe_session * session);

// The ids of the tokens.
std::vector<int32_t> token_ids_from_rows(const std::vector<transcribe_session::TokenEntry> & tokens);
// Adds ids to the history; the prefix every one of the last K lists shares
// (K the session's history depth, 3 when 0), 0 while fewer were seen.
int32_t stable_token_prefix_from_history(MoonshineStreamingSession & s, const std::vector<int32_t> & ids);
// Commits frames [first, end) from the slice of frames [window_first, window_end).
transcribe_status flush_stable_frames(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                      int32_t window_first, int32_t window_end, int32_t first, int32_t end);

}  // namespace transcribe::moonshine_streaming
