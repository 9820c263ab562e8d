// Diarisation sessions: creation, freeing, one run and the segments it left.
#include "api/results.h"
#include "base/diarize.h"
#include "base/family.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/model.h"
#include "base/params.h"

namespace transcribe {
namespace {

constexpr const char * kRunEntry = "transcribe_diarize_run";

// The diarize table of a session's model, or NULL.
const DiarizeOps * diarize_ops(const transcribe_model * model) {
    // The tests run left to right, so a NULL model or a model without ops yields NULL here and
    // callers need only one check.
    return model != nullptr && model->ops != nullptr ? model->ops->diarize : nullptr;
}

// Everything that can be refused is refused before new_session is called, so no error path after
// creation has a session to free. Only the success path writes out; the exported wrapper has
// already set it to NULL.
transcribe_status diarize_session_init(transcribe_model * model, const transcribe_diarize_session_params * params,
                                       transcribe_diarize_session ** out) {
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const DiarizeOps * ops = diarize_ops(model);
    // Both conditions are needed: the role bit is what the model declares, the table is what its
    // family provides, and either one missing gives the same role error.
    if ((model->roles & TRANSCRIBE_ROLE_DIARIZE) == 0 || ops == nullptr) return TRANSCRIBE_ERR_ROLE;
    if (const transcribe_status s = reject_metadata_only(model, "transcribe_diarize_session_init"); s != TRANSCRIBE_OK)
        return s;
    int32_t n_threads = 0;
    if (params != nullptr) {
        // The size must be checked before n_threads is read, because a caller's shorter structure
        // may not contain that field. NULL params skip the block and leave n_threads at 0.
        if (!covers(*params, StructRule<transcribe_diarize_session_params>::min_size)) return TRANSCRIBE_ERR_STRUCT_SIZE;
        if (params->n_threads < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        n_threads = params->n_threads;
    }
    // A family without the new_session hook and a hook that returns NULL end up in the same branch
    // below, reported as not implemented.
    transcribe_diarize_session * session = ops->new_session != nullptr ? ops->new_session() : nullptr;
    if (session == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_diarize_session_init: arch '%s' made no diarize session",
                model->ops->name != nullptr ? model->ops->name : "(unknown)");
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    session->model = model;
    session->n_threads = n_threads;
    *out = session;
    return TRANSCRIBE_OK;
}

// Without an extension there is nothing to check, so run_validate is not called either. With one,
// the slot check comes first, so the family's hook sees only an extension already accepted for the
// diarize slot.
transcribe_status check_diarize_params(const transcribe_model & model, const DiarizeOps & ops,
                                       const transcribe_diarize_params & params) {
    if (params.extension == nullptr) return TRANSCRIBE_OK;
    if (const transcribe_status s = check_extension_slot(model, params.extension, TRANSCRIBE_EXT_SLOT_DIARIZE);
        s != TRANSCRIBE_OK)
        return s;
    return ops.run_validate != nullptr ? ops.run_validate(&params) : TRANSCRIBE_OK;
}

// Called once the request has passed its checks, so a refused run leaves the previous segments
// readable. After this point a failing run no longer has the old result to fall back on.
void reset_for_run(transcribe_diarize_session & session, const DiarizeOps & ops) {
    session.segments.clear();
    session.duration_ms = 0;
    session.mel_us = session.encode_us = session.decode_us = 0;
    if (session.stream_active) {
        // The flag drops before the family's hook is called, so the session no longer counts as
        // streaming even if stream_reset throws.
        session.stream_active = false;
        if (ops.stream_reset != nullptr) ops.stream_reset(&session);
    }
    session.stream_counter = 0;
    session.stream_builder.reset();
}

// A family's matrix must hold what its sizes claim before it is read.
bool well_formed(const DiarizeProbs & probs) {
    // Negative sizes must go first: cast to size_t they would become huge and the product below
    // would be meaningless. The product is taken in size_t rather than int. For 100 frames and 4
    // speakers at least 400 values are required; extra values are accepted, and so is an empty
    // matrix with zero frames.
    if (probs.n_frames < 0 || probs.n_speakers < 0) return false;
    return probs.probabilities.size() >=
           static_cast<size_t>(probs.n_frames) * static_cast<size_t>(probs.n_speakers);
}

// Works in three stages: check the arguments and parameters, reset the session, then run the
// family and turn its probabilities into segments. The dispatched flag is an out parameter rather
// than part of the result because the caller needs it even when this function leaves by an
// exception.
transcribe_status diarize_run(transcribe_diarize_session * session, const float * samples, int n,
                              const transcribe_diarize_params * caller, bool & dispatched) {
    if (session == nullptr || samples == nullptr || n <= 0 || !all_finite(samples, n))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const DiarizeOps * ops = diarize_ops(session->model);
    if (ops == nullptr || ops->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // The defaults are set first and the caller's structure is copied over them, so the family
    // gets a full set of parameters when the caller passes NULL.
    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    if (caller != nullptr) {
        if (const transcribe_status s = copy_in(caller, params); s != TRANSCRIBE_OK) return s;
        if (const transcribe_status s = check_diarize_params(*session->model, *ops, params); s != TRANSCRIBE_OK)
            return s;
    }
    reset_for_run(*session, *ops);
    // Set before the family is entered, so that scratch memory is released whether run returns a
    // status or throws.
    dispatched = true;
    DiarizeProbs probs;
    const transcribe_status status = ops->run(session, samples, n, &params, probs);
    if (status != TRANSCRIBE_OK) return status;
    if (!well_formed(probs)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: the family returned %d x %d probabilities in %zu values", kRunEntry,
                probs.n_frames, probs.n_speakers, probs.probabilities.size());
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Reads the matrix through a bare pointer and the two sizes, which is why well_formed has to
    // pass first.
    probs_to_segments(probs.probabilities.data(), probs.n_frames, probs.n_speakers, probs.ms_per_frame,
                      session->segments);
    // Counts 16 samples to the millisecond and drops the remainder: 16000 samples give 1000 ms,
    // 16015 also give 1000. It is set only on success; reset_for_run left it at 0 for the failing
    // paths.
    session->duration_ms = n / 16;
    return TRANSCRIBE_OK;
}

}  // namespace
}  // namespace transcribe

extern "C" {

transcribe_status transcribe_diarize_session_init(transcribe_model * model,
                                                  const transcribe_diarize_session_params * params,
                                                  transcribe_diarize_session ** out) {
    // This check stays outside the guarded call because out is written right after it; from then
    // on each failure leaves the caller with NULL.
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    return transcribe::guarded("transcribe_diarize_session_init",
                               [&] { return transcribe::diarize_session_init(model, params, out); });
}

void transcribe_diarize_session_free(transcribe_diarize_session * session) {
    // Deleting NULL does nothing in C++, so a NULL session needs no test here.
    transcribe::guarded_teardown("transcribe_diarize_session_free", [&] { delete session; });
}

transcribe_status transcribe_diarize_run(transcribe_diarize_session * session, const float * samples, int n,
                                         const transcribe_diarize_params * params) {
    bool dispatched = false;
    const transcribe_status status = transcribe::guarded(
        transcribe::kRunEntry, [&] { return transcribe::diarize_run(session, samples, n, params, dispatched); });
    // A true flag also proves that session is not NULL, since diarize_run sets it only after that
    // check.
    if (dispatched) transcribe::guarded_teardown(transcribe::kRunEntry, [&] { session->release_scratch(); });
    return status;
}

int transcribe_diarize_n_segments(const transcribe_diarize_session * session) {
    return session != nullptr ? static_cast<int>(session->segments.size()) : 0;
}

transcribe_status transcribe_diarize_get_segment(const transcribe_diarize_session * session, int index,
                                                 transcribe_speaker_segment * out) {
    // The sign is tested before the cast, so -1 cannot turn into a large index. An index out of
    // range, or a NULL session, is not an error: get_speaker_segment then receives NULL and fills
    // the structure with zeros. With 3 segments, index 3 gives zeros and TRANSCRIBE_OK, so callers
    // should bound their loop by transcribe_diarize_n_segments.
    const bool in_range =
        session != nullptr && index >= 0 && static_cast<size_t>(index) < session->segments.size();
    return transcribe::get_speaker_segment(in_range ? &session->segments[static_cast<size_t>(index)] : nullptr, out);
}

}  // extern "C"
