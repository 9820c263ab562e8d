/*
 * Shared session behaviour: checking extensions, freeing compute scratch, polling the abort hook,
 * and clearing or copying the result records. capture_result copies the records and leaves them in
 * place, so a batch run needs clear_result to empty them between utterances.
 */
#include "base/session.h"

#include "base/backend.h"
#include "base/family.h"
#include "base/model.h"

#include <cmath>

namespace transcribe {

bool all_finite(const float * samples, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(samples[i])) return false;
    }
    return true;
}

transcribe_status check_extension_slot(const transcribe_model & model, const void * extension, transcribe_ext_slot slot) {
    const auto * header = static_cast<const transcribe_ext_header *>(extension);
    // Checked before `kind` is read, since a smaller struct may not hold that field.
    if (header->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    const ArchOps & ops = *model.ops;
    if (ops.accepts_ext_kind == nullptr || !ops.accepts_ext_kind(&model, slot, header->kind))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_OK;
}

// Does not call on_scratch_released: the derived part is already destroyed here, so the call would
// reach only the base version.
SessionCore::~SessionCore() { release_compute_scratch(sched, graph_ctx); }

void SessionCore::release_scratch() {
    release_compute_scratch(sched, graph_ctx);
    on_scratch_released();
}

bool SessionCore::abort_requested() {
    // Nothing here sets `aborted` back to false, even if the hook later declines.
    if (abort_callback == nullptr || !abort_callback(abort_user_data)) return false;
    aborted = true;
    return true;
}

}  // namespace transcribe

void transcribe_session::clear_result() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    full_text.clear();
    raw_text.clear();
    detected_language.clear();
    timestamp_kind = 0;
    has_result = false;
    // This also returns history_depth to 0, which means 3.
    stream = {};
}

transcribe_session::ResultSet transcribe_session::capture_result(transcribe_status status) const {
    ResultSet set;
    set.tokens = tokens;
    set.words = words;
    set.segments = segments;
    set.speaker_segments = speaker_segments;
    set.full_text = full_text;
    set.raw_text = raw_text;
    set.detected_language = detected_language;
    set.timestamp_kind = timestamp_kind;
    set.has_result = has_result;
    set.status = status;
    set.mel_us = mel_us;
    set.encode_us = encode_us;
    set.decode_us = decode_us;
    return set;
}
