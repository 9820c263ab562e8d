// Recognition sessions: creation, freeing and one run.
#include "api/run_request.h"
#include "base/family.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/model.h"
#include "base/params.h"
#include "base/session.h"

namespace transcribe {
namespace {

// Frees what a failed init_context left behind.
void discard(transcribe_session ** out) {
    // transcribe_session_free accepts NULL, so this also works when init_context failed before
    // creating anything.
    transcribe_session_free(*out);
    *out = nullptr;
}

// Fields are read only after the size check proves they are there. Zero is accepted for the thread
// count and n_ctx; negative values are not.
transcribe_status check_session_params(const transcribe_session_params & params) {
    if (!covers(params, StructRule<transcribe_session_params>::min_size)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (params.n_threads < 0 || static_cast<uint32_t>(params.precision) > 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // n_ctx lies beyond the minimum size, so it is looked at only if the caller's structure
    // reaches that far; a shorter structure is valid and skips the test.
    if (covers(params, TRANSCRIBE_MIN_SIZE(transcribe_session_params, n_ctx)) && params.n_ctx < 0)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_OK;
}

transcribe_status session_init(transcribe_model * model, const transcribe_session_params * caller,
                               transcribe_session ** out) {
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if ((model->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_ERR_ROLE;
    if (const transcribe_status s = reject_metadata_only(model, "transcribe_session_init"); s != TRANSCRIBE_OK) return s;
    transcribe_session_params defaults;
    transcribe_session_params_init(&defaults);
    // This refers to the caller's own structure, not a completed copy, so init_context may receive
    // one that ends before n_ctx and has to check its size before reading that field.
    const transcribe_session_params & params = caller != nullptr ? *caller : defaults;
    if (const transcribe_status s = check_session_params(params); s != TRANSCRIBE_OK) return s;
    if (model->ops == nullptr || model->ops->init_context == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    transcribe_status status = TRANSCRIBE_OK;
    try {
        status = model->ops->init_context(model, &params, out);
    } catch (...) {
        // The half-made session is freed first and the exception then goes on to the guard around
        // this call, so the caller finds NULL in out after a throw just as after a failing status.
        discard(out);
        throw;
    }
    if (status != TRANSCRIBE_OK) discard(out);
    return status;
}

// Everything a model can refuse before the family sees the request.
transcribe_status check_request(const transcribe_session & session, transcribe_run_params & params) {
    // Dereferenced without a test: run() calls this only when the session has a model.
    const transcribe_model & model = *session.model;
    if (const transcribe_status s = validate_run_request(model, params); s != TRANSCRIBE_OK) return s;
    // Placed after validation, so a request that breaks a basic rule is refused without a list of
    // warnings in the log.
    log_run_advisories(model, params);
    if (params.task == TRANSCRIBE_TASK_TRANSLATE && !model.caps.translate) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (const transcribe_status s = prepare_prompting(model, params); s != TRANSCRIBE_OK) return s;
    // The family's own check comes last and sees the parameters as prepare_prompting left them,
    // with unsupported vocabulary and prompt already removed.
    if (model.ops != nullptr && model.ops->run_validate != nullptr) return model.ops->run_validate(&session, &params);
    return TRANSCRIBE_OK;
}

// Clears what the last run left, flags and timings included. It runs after the checks, because
// nothing in it can be undone.
void start_run(transcribe_session & session) {
    session.clear_result();
    session.aborted = false;
    session.truncated = false;
    session.repetition_stopped = false;
    session.stream_open = 0;
    session.mel_us = session.encode_us = session.decode_us = 0;
}

// Checks go from cheap to specific: arguments, parameter copy, open stream, extension, then the
// model's rules. Until dispatched is set the session has not been reset, so each earlier return
// leaves its flags and timings alone.
transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * caller,
                      bool & dispatched) {
    if (session == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_run_params params;
    // Defaults go in first, so fields that the caller's structure does not supply already have a
    // value when copy_in is applied.
    transcribe_run_params_init(&params);
    if (caller != nullptr) {
        if (const transcribe_status s = copy_in(caller, params); s != TRANSCRIBE_OK) return s;
    }
    // A stream still open on this session would lose its state to start_run, so the run is refused
    // instead.
    if (session->stream_open == 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const transcribe_model * model = session->model;
    if (params.extension != nullptr && model != nullptr && model->ops != nullptr) {
        const transcribe_status s = check_extension_slot(*model, params.extension, TRANSCRIBE_EXT_SLOT_RUN);
        if (s != TRANSCRIBE_OK) return s;
    }
    if (model != nullptr) {
        if (const transcribe_status s = check_request(*session, params); s != TRANSCRIBE_OK) return s;
    }
    dispatched = true;
    start_run(*session);
    // Tested after the reset, so a session whose model cannot run ends up without its former
    // result and reports not implemented.
    if (model == nullptr || model->ops == nullptr || model->ops->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    return model->ops->run(session, samples, n, &params);
}

}  // namespace
}  // namespace transcribe

extern "C" {

transcribe_status transcribe_session_init(transcribe_model * model, const transcribe_session_params * params,
                                          transcribe_session ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    return transcribe::guarded("transcribe_session_init",
                               [&] { return transcribe::session_init(model, params, out); });
}

void transcribe_session_free(transcribe_session * session) {
    if (session == nullptr) return;
    // Must be read before the delete, since the session is gone afterwards. The session goes first
    // and the model second, so the model still exists while the session is being destroyed. A
    // session that does not own its model leaves this NULL.
    transcribe_model * owned = session->owns_model ? session->model : nullptr;
    transcribe::guarded_teardown("transcribe_session_free", [&] { delete session; });
    transcribe_model_free(owned);
}

transcribe_status transcribe_run(transcribe_session * session, const float * samples, int n,
                                 const transcribe_run_params * params) {
    if (samples != nullptr && !transcribe::all_finite(samples, n)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Happens before the request is checked, so a run refused for its language, for example, has
    // already emptied this list. Samples refused on the line above leave it untouched.
    if (session != nullptr && samples != nullptr && n > 0) session->results.clear();
    bool dispatched = false;
    const transcribe_status status = transcribe::guarded(
        "transcribe_run", [&] { return transcribe::run(session, samples, n, params, dispatched); });
    // Runs after success, failure and exceptions alike once run() has passed its checks. The flag
    // implies a non-NULL session, and the status to return was fixed before this step.
    if (dispatched) transcribe::guarded_teardown("transcribe_run", [&] { session->release_scratch(); });
    return status;
}

}  // extern "C"
