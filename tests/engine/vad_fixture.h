// Sessions of the voice-activity and turn roles, which only code holding a
// family's table reaches: created from the model's table and bound to it.
#pragma once

#include "base/family.h"
#include "base/model.h"
#include "base/session.h"
#include "model_kit.h"

#include <memory>

namespace orvel::test {

struct RoleSessionFree {
    void operator()(transcribe::SessionCore * s) const { delete s; }
};
using VadSession = std::unique_ptr<transcribe_vad_session, RoleSessionFree>;
using TurnSession = std::unique_ptr<transcribe_turn_session, RoleSessionFree>;

inline const transcribe::VadOps & vad_ops(const ModelHolder & m) { return *m->ops->vad; }
inline const transcribe::TurnOps & turn_ops(const ModelHolder & m) { return *m->ops->turn; }

inline VadSession new_vad_session(const ModelHolder & m, int n_threads = 1) {
    VadSession s(vad_ops(m).new_session());
    s->model = m.get();
    s->n_threads = n_threads;
    return s;
}

inline TurnSession new_turn_session(const ModelHolder & m, int n_threads = 1) {
    TurnSession s(turn_ops(m).new_session());
    s->model = m.get();
    s->n_threads = n_threads;
    return s;
}

}  // namespace orvel::test
