// Model handles: loading over the registered families, and what the
// interface reads of a model.
#include "api/registry.h"
#include "base/family.h"
#include "base/guard.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/params.h"

extern "C" {

transcribe_status transcribe_model_load_file(const char * path, const transcribe_model_load_params * params,
                                             transcribe_model ** out) {
    // The family table is passed in as an argument, so the loader itself does not depend on the
    // registry.
    return transcribe::guarded("transcribe_model_load_file", [&] {
        return transcribe::load_file(path, params, transcribe::registered_families(), out);
    });
}

uint32_t transcribe_model_roles(const transcribe_model * model) { return model != nullptr ? model->roles : 0; }

transcribe_status transcribe_model_get_capabilities(const transcribe_model * model, transcribe_capabilities * out) {
    if (model == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The size is checked before the role, so a short structure is reported as such even for a
    // model without the ASR role. Each refusal here returns before copy_out, leaving the structure
    // as it was.
    if (!transcribe::covers(*out, transcribe::StructRule<transcribe_capabilities>::min_size))
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    if ((model->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_ERR_ROLE;
    return transcribe::copy_out(model->caps, out);
}

bool transcribe_model_accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) {
    if (model == nullptr || model->ops == nullptr || model->ops->accepts_ext_kind == nullptr) return false;
    // The result is a bool with no room for a status, so an exception from the family's hook ends
    // here and reads as "not accepted" instead of crossing the C interface.
    try {
        return model->ops->accepts_ext_kind(model, slot, kind);
    } catch (...) {
        return false;
    }
}

}  // extern "C"
