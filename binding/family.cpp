/*
 * Builds the engine's extension records from the caller's choices. Both materialize functions put
 * the record on the heap, let the engine's init function fill it, and only then write the caller's
 * values over it. The owning wrapper is returned by value, and pointers from get() hold for as
 * long as that ownership lasts, even when the wrapper is moved.
 */
#include "binding/family.h"

namespace orvel::binding {

namespace {

// Tests presence, not value: a temperature of 0.0 or a flag of false that is set still replaces
// the default.
template <class T>
void apply(const std::optional<T> & override_value, T & field) {
    if (override_value) field = *override_value;
}

}  // namespace

Result<RunExtRaw> materialize(const RunExtension & extension) {
    RunExtRaw raw;
    raw.record_ = std::make_unique<transcribe_whisper_run_ext>();
    transcribe_whisper_run_ext & r = *raw.record_;
    transcribe_whisper_run_ext_init(&r);
    if (extension.initial_prompt) {
        auto prompt = CText::from(*extension.initial_prompt);
        if (!prompt) return std::unexpected(std::move(prompt.error()));
        raw.prompt_ = std::move(*prompt);
        // Points into the stored copy; moving the wrapper carries the same character buffer along,
        // so the record stays right.
        r.initial_prompt = raw.prompt_->get();
    }
    apply(extension.condition_on_prev_tokens, r.condition_on_prev_tokens);
    apply(extension.max_context_tokens, r.max_context_tokens);
    apply(extension.temperature, r.temperature);
    apply(extension.temperature_increment, r.temperature_increment);
    apply(extension.compression_ratio_threshold, r.compression_ratio_threshold);
    apply(extension.logprob_threshold, r.logprob_threshold);
    apply(extension.no_speech_threshold, r.no_speech_threshold);
    apply(extension.seed, r.seed);
    apply(extension.max_initial_timestamp, r.max_initial_timestamp);
    return raw;
}

// materialize fills at most one of the two; std::monostate fills neither, which yields null.
const void * DiarizeExtRaw::get() const {
    if (sortformer_) return sortformer_.get();
    return nemotron3_.get();
}

DiarizeExtRaw materialize(const DiarizeExtension & extension) {
    DiarizeExtRaw raw;
    if (const auto * sortformer = std::get_if<SortformerPreset>(&extension)) {
        raw.sortformer_ = std::make_unique<transcribe_sortformer_diarize_ext>();
        transcribe_sortformer_diarize_ext_init(raw.sortformer_.get());
        raw.sortformer_->preset = sortformer->preset;
    } else if (const auto * nemotron3 = std::get_if<Nemotron3Preset>(&extension)) {
        raw.nemotron3_ = std::make_unique<transcribe_nemotron3_diar_diarize_ext>();
        transcribe_nemotron3_diar_diarize_ext_init(raw.nemotron3_.get());
        raw.nemotron3_->preset = nemotron3->preset;
    }
    return raw;
}

}  // namespace orvel::binding
