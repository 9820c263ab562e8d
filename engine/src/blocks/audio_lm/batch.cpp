/*
 * Turns an abort request into a session flag and a status, and collects a batch's streams along
 * with the largest sizes among them.
 */
#include "blocks/audio_lm/batch.h"

#include <algorithm>

namespace transcribe::audio_lm {

transcribe_status abort_check(SessionCore & session) {
    if (!session.abort_requested()) return TRANSCRIBE_OK;
    session.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
}

void BatchStreams::admit(int i, const std::vector<int32_t> & prompt, const float * audio,
                         const std::vector<int64_t> & positions, int32_t n_audio) {
    // Only addresses are kept, so the prompt, audio and positions must stay alive and unmoved
    // until the decode ends.
    request.streams[static_cast<size_t>(i)] = {true, &prompt, audio, &positions};
    longest_prompt = std::max(longest_prompt, static_cast<int32_t>(prompt.size()));
    longest_audio = std::max(longest_audio, n_audio);
    ++active;
}

}  // namespace transcribe::audio_lm
