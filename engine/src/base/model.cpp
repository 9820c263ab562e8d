/*
 * Holds the state shared by models of every family: language lists, translation rules and the
 * capabilities struct that exposes them. The setters take over whole lists and, for languages and
 * translation targets, rebuild the C arrays in caps that point into them. The two query methods
 * then check a request against the stored lists, treating an empty list as no restriction.
 */
#include "base/model.h"

#include "base/guard.h"
#include "base/log.h"

#include <cstring>

namespace {

// Rebuilds the C pointer array of a list; an empty list publishes NULL.
const char * const * publish(const std::vector<std::string> & list, std::vector<const char *> & ptrs) {
    // The pointers refer to the strings' own buffers, so changing the list afterwards leaves them
    // dangling until it is published again.
    ptrs.clear();
    for (const auto & s : list) ptrs.push_back(s.c_str());
    return ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

transcribe_model::transcribe_model() {
    transcribe_capabilities_init(&caps);
    caps.min_samples = 1;
}

transcribe_model::~transcribe_model() = default;

const transcribe::Tokenizer * transcribe_model::tokenizer() const { return nullptr; }

void transcribe_model::set_languages(std::vector<std::string> codes) {
    languages_ = std::move(codes);
    // Publishing must follow the move, since the pointers have to refer to strings this model
    // owns. Arrays read from caps before this call are no longer valid.
    caps.languages = publish(languages_, language_ptrs_);
    caps.n_languages = static_cast<int32_t>(languages_.size());
}

void transcribe_model::set_translate_target_languages(std::vector<std::string> codes) {
    translate_targets_ = std::move(codes);
    caps.translate_targets = publish(translate_targets_, translate_target_ptrs_);
    caps.n_translate_targets = static_cast<int32_t>(translate_targets_.size());
}

void transcribe_model::set_translation_pairs(std::vector<std::string> pairs) { translation_pairs_ = std::move(pairs); }

void transcribe_model::set_language_aliases(std::vector<std::string> aliases) {
    language_aliases_ = std::move(aliases);
}

bool transcribe_model::accepts_language(const char * code) const {
    // Tested before the null check, so a model without languages accepts even a null code.
    if (caps.n_languages == 0 || caps.languages == nullptr) return true;
    if (code == nullptr) return false;
    for (const auto & language : languages_) {
        if (std::strcmp(language.c_str(), code) == 0) return true;
    }
    const size_t length = std::strlen(code);
    for (const auto & alias : language_aliases_) {
        // Sizes must match as well, so the alias "en" does not accept "en-US".
        if (alias.size() == length && std::memcmp(alias.data(), code, length) == 0) return true;
    }
    return false;
}

bool transcribe_model::allows_translation_pair(const char * source, const char * target) const {
    if (translation_pairs_.empty()) return true;
    if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
    // Pairs are directional: "en" and "de" form "en>de", which a listed "de>en" does not match.
    const std::string pair = std::string(source) + ">" + target;
    for (const auto & p : translation_pairs_) {
        if (p == pair) return true;
    }
    return false;
}

namespace transcribe {

transcribe_status reject_metadata_only(const transcribe_model * model, const char * caller) {
    if (model == nullptr || !model->metadata_only) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: the model was loaded with metadata_only (no weights); load it again without it to run",
            caller);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

}  // namespace transcribe

extern "C" void transcribe_model_free(transcribe_model * model) {
    transcribe::guarded_teardown("transcribe_model_free", [&] { delete model; });
}
