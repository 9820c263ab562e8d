/*
 * Decides which roles a loaded model serves and refuses one whose ops table or turn info cannot
 * back them. A model that declares no role first gets ASR if it has the hooks for it; the rules
 * then run in order, and the first one broken is logged and fails the call.
 */
#include "base/family.h"
#include "base/log.h"
#include "base/model.h"

namespace transcribe {
namespace {

// The first rule the model breaks, or NULL.
const char * broken_rule(const transcribe_model & model, const ArchOps & ops) {
    const uint32_t bits = model.roles;
    if (bits == 0) return "serves no role";
    // Any bit from 0x20 up makes the value at least 32, so 0x21 is refused although its low bit is
    // in range.
    if (bits >= 32) return "sets an unknown role bit";
    if ((bits & TRANSCRIBE_ROLE_ASR) && (ops.init_context == nullptr || ops.run == nullptr))
        return "sets the ASR role without init_context / run hooks";
    if ((bits & TRANSCRIBE_ROLE_DIARIZE) && ops.diarize == nullptr)
        return "sets the DIARIZE role without a diarize ops table";
    if ((bits & TRANSCRIBE_ROLE_LANGID) && ops.langid == nullptr) return "sets the LANGID role without a langid ops table";
    if ((bits & TRANSCRIBE_ROLE_VAD) && ops.vad == nullptr) return "sets the VAD role without a vad ops table";
    // TURN comes last because its checks continue to the end; without that bit, every rule has
    // passed by now.
    if ((bits & TRANSCRIBE_ROLE_TURN) == 0) return nullptr;
    if (ops.turn == nullptr) return "sets the TURN role without a turn ops table";
    const TurnOps & turn = *ops.turn;
    if (turn.info == nullptr || turn.new_session == nullptr)
        return "sets the TURN role with a turn ops table missing info / new_session";
    const TurnInfo * info = turn.info(&model);
    if (info == nullptr) return "sets the TURN role with a turn ops table missing info / new_session";
    if (info->step_samples < 0 || info->max_audio_samples < 0 || info->family_size < 0)
        return "reports negative turn sizes";
    // A step of 0 selects a clip model, which needs only score_clip. A positive step means
    // streaming: step 160 needs step and reset, and a maximum of 16000 would fail below.
    if (info->step_samples == 0) return turn.score_clip == nullptr ? "is a clip TURN model without score_clip" : nullptr;
    if (turn.step == nullptr || turn.reset == nullptr) return "is a streaming TURN model without step / reset";
    if (info->max_audio_samples != 0) return "is a streaming TURN model with max_audio_samples > 0";
    return nullptr;
}

}  // namespace

transcribe_status resolve_roles(transcribe_model * model) {
    if (model == nullptr || model->ops == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    const ArchOps & ops = *model->ops;
    // This must precede the rules, which reject zero roles. Roles already set are left alone.
    if (model->roles == 0 && ops.init_context != nullptr && ops.run != nullptr) model->roles = TRANSCRIBE_ROLE_ASR;
    const char * reason = broken_rule(*model, ops);
    if (reason == nullptr) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: arch '%s' %s (roles 0x%x)",
            ops.name != nullptr ? ops.name : "(unknown)", reason, model->roles);
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

}  // namespace transcribe
