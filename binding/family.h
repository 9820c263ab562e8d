// Family-specific extension records: the caller's choice and the engine record built from it.
#pragma once

#include "binding/error.h"
#include "binding/types.h"
#include "transcribe.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace orvel::binding {

// Overrides of the Whisper family's decoding defaults; absent fields keep them.
struct RunExtension {
    std::optional<std::string> initial_prompt;
    std::optional<bool> condition_on_prev_tokens;
    std::optional<std::int32_t> max_context_tokens;
    std::optional<std::uint32_t> seed;
    std::optional<float> temperature;
    std::optional<float> temperature_increment;
    std::optional<float> compression_ratio_threshold;
    std::optional<float> logprob_threshold;
    std::optional<float> no_speech_threshold;
    std::optional<float> max_initial_timestamp;
};

// The engine record of a RunExtension with the prompt it points to.
class RunExtRaw {
public:
    const transcribe_whisper_run_ext * get() const { return record_.get(); }

private:
    friend Result<RunExtRaw> materialize(const RunExtension & extension);
    std::optional<CText> prompt_;
    std::unique_ptr<transcribe_whisper_run_ext> record_;
};

Result<RunExtRaw> materialize(const RunExtension & extension);

struct SortformerPreset {
    std::int32_t preset = 0;  // 0 model default, 1 very high, 2 high, 3 low latency
};

struct Nemotron3Preset {
    std::int32_t preset = 0;  // 0 model default, 1 very high, 2 low, 3 very low, 4 ultra low latency
};

using DiarizeExtension = std::variant<std::monostate, SortformerPreset, Nemotron3Preset>;

// The engine record of a DiarizeExtension; get() is NULL for none.
class DiarizeExtRaw {
public:
    const void * get() const;

private:
    friend DiarizeExtRaw materialize(const DiarizeExtension & extension);
    std::unique_ptr<transcribe_sortformer_diarize_ext> sortformer_;
    std::unique_ptr<transcribe_nemotron3_diar_diarize_ext> nemotron3_;
};

DiarizeExtRaw materialize(const DiarizeExtension & extension);

}  // namespace orvel::binding
