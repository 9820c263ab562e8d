// Diarisation sessions: who speaks when, under the model's busy guard.
#pragma once

#include "binding/error.h"
#include "binding/family.h"
#include "binding/model.h"
#include "binding/result.h"
#include "transcribe.h"

#include <memory>
#include <span>
#include <vector>

namespace orvel::binding {

class DiarizeSession {
public:
    // The speaker segments in the engine's order, speakers numbered from 1.
    Result<std::vector<SpeakerSegment>> run(std::span<const float> samples, const DiarizeExtension & extension);

private:
    friend class Model;
    DiarizeSession(Model model, transcribe_diarize_session * raw) : model_(std::move(model)), raw_(raw) {}

    struct Free {
        void operator()(transcribe_diarize_session * raw) const { transcribe_diarize_session_free(raw); }
    };
    Model model_;  // declared first, so the engine session goes before the model
    std::unique_ptr<transcribe_diarize_session, Free> raw_;
};

}  // namespace orvel::binding
