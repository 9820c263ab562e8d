// The model base every family's model derives from: what the interface reads
// without knowing the family.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <ggml-backend.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace transcribe {
struct ArchOps;
class Tokenizer;
}  // namespace transcribe

// The interface reads the named bits from 0x10 up. The bits below are the
// families' own: nothing in the engine reads them and no caller sees them.
enum : uint64_t {
    TRANSCRIBE_FEATURE_LANGUAGE_TOKENS = 0x1,   // the decoder names the spoken language with a token
    TRANSCRIBE_FEATURE_TIMESTAMP_TOKENS = 0x2,  // the decoder places segment times with tokens
    TRANSCRIBE_FEATURE_LONG_FORM = 0x4,         // the family cuts audio longer than its window and joins the pieces
    TRANSCRIBE_FEATURE_FAMILY_LOADED = 0x8,     // set by the families' loaders (all but MOSS)
    TRANSCRIBE_FEATURE_PNC = 0x10,
    TRANSCRIBE_FEATURE_ITN = 0x20,
    TRANSCRIBE_FEATURE_DIARIZATION = 0x40,
    TRANSCRIBE_FEATURE_VOCABULARY = 0x80,
    TRANSCRIBE_FEATURE_CONTEXT_PROMPT = 0x100,
    TRANSCRIBE_FEATURE_INSTRUCT = 0x200,
    TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX = 0x400,
    TRANSCRIBE_FEATURE_TRANSCRIPT_STYLE = 0x800,
};

struct transcribe_model {
    transcribe_model();
    virtual ~transcribe_model();
    transcribe_model(const transcribe_model &) = delete;
    transcribe_model & operator=(const transcribe_model &) = delete;

    // The family's tokenizer, or NULL for a family without one.
    virtual const transcribe::Tokenizer * tokenizer() const;

    const transcribe::ArchOps * ops = nullptr;  // set by the family's load_header
    uint32_t roles = 0;                          // TRANSCRIBE_ROLE_* bits
    std::string variant;
    std::map<std::string, std::string> metadata;  // every string key/value of the file
    std::string backend_name;
    ggml_backend_t primary_backend = nullptr;  // owned by the family's back-end plan
    transcribe_capabilities caps;              // its language arrays point into this model
    uint64_t features = 0;
    int64_t load_us = 0;
    bool metadata_only = false;

    // What an audio-language-model family plans its decoder with, filled at
    // load once the geometry is known; zero (not valid) otherwise. Only the
    // family's own runs read it.
    struct DecoderBudget {
        bool valid = false;
        int32_t n_ctx = 0;  // the language model's context length
        int32_t prompt_allowance = 0;
        int32_t generation_reserve = 0;
        double ms_per_audio_token = 0.0;
        int64_t kv_elements_per_position = 0;  // 2 x kv heads x head dim x layers
    } decoder_budget;

    // Each replaces its list; the first two also refresh the capabilities' arrays.
    void set_languages(std::vector<std::string> codes);
    void set_translate_target_languages(std::vector<std::string> codes);
    void set_translation_pairs(std::vector<std::string> pairs);
    void set_language_aliases(std::vector<std::string> aliases);

    // A model that declares no languages accepts every code.
    bool accepts_language(const char * code) const;
    // A model that lists no pairs allows every pair.
    bool allows_translation_pair(const char * source, const char * target) const;

    const std::vector<std::string> & languages() const { return languages_; }
    const std::vector<std::string> & translate_targets() const { return translate_targets_; }

private:
    std::vector<std::string> languages_;
    std::vector<const char *> language_ptrs_;
    std::vector<std::string> translate_targets_;
    std::vector<const char *> translate_target_ptrs_;
    std::vector<std::string> translation_pairs_;
    std::vector<std::string> language_aliases_;
};

namespace transcribe {

// TRANSCRIBE_OK for NULL or a fully loaded model; TRANSCRIBE_ERR_INVALID_ARGUMENT with a message for a metadata-only
// one.
transcribe_status reject_metadata_only(const transcribe_model * model, const char * caller);

}  // namespace transcribe
