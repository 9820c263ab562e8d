// Recognition sessions: options of a run, the run under the model's busy guard, the result.
#pragma once

#include "binding/error.h"
#include "binding/family.h"
#include "binding/model.h"
#include "binding/result.h"
#include "transcribe.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvel::binding {

// Each field maps onto the engine's run parameters of the same meaning.
struct RunOptions {
    std::uint8_t task = 0;  // 0 transcribe, 1 translate, 2 instruct
    TimestampKind timestamps = TimestampKind::Auto;
    std::uint8_t pnc = 0;  // 0 model default, 1 off, 2 on
    std::uint8_t itn = 0;
    std::uint8_t diarize = 0;
    std::uint8_t transcript_style = 0;
    bool keep_special_tokens = false;
    std::int32_t family_option = -1;  // passed through unchanged
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    std::optional<std::string> prompt;
    std::optional<std::string> prefix;
    std::vector<std::string> vocabulary;
    std::optional<RunExtension> extension;
};

// The texts and records the engine's run parameters point into, kept for exactly one call.
struct PromptingKeepalive {
    std::optional<CText> language;
    std::optional<CText> target_language;
    std::optional<RunExtRaw> extension;
    std::vector<CText> terms;
    std::vector<const char *> term_pointers;
    std::optional<CText> prompt;
    std::optional<CText> prefix;
};

// Fills `params` from the options; the pointers in it stay valid while `keep` lives.
Result<void> build_run_params(const RunOptions & options, transcribe_run_params & params, PromptingKeepalive & keep);

class Session {
public:
    // Aborted, OutputTruncated and OutputRepetition errors carry what was produced before the stop.
    Result<Transcript> run(std::span<const float> samples, const RunOptions & options);
    bool was_truncated() const;

private:
    friend class Model;
    Session(Model model, transcribe_session * raw) : model_(std::move(model)), raw_(raw) {}
    Transcript materialize_run() const;

    struct Free {
        void operator()(transcribe_session * raw) const { transcribe_session_free(raw); }
    };
    Model model_;  // declared first, so the engine session goes before the model
    std::unique_ptr<transcribe_session, Free> raw_;
};

}  // namespace orvel::binding
