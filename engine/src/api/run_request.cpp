/*
 * Decides whether a recognition request can go to a model, and adjusts the parts that may be
 * ignored. It works in three steps that the session code calls in order: validate_run_request
 * refuses without changing anything, log_run_advisories only warns, and prepare_prompting edits
 * the parameters and checks the remaining text against the tokenizer. The steps keep no state of
 * their own and read the model's capabilities, feature bits and language rules. The order matters
 * because the later steps index the vocabulary without repeating the checks on its pointer and
 * count.
 */
#include "api/run_request.h"

#include "base/family.h"
#include "base/log.h"
#include "blocks/prompting.h"

#include <cstdio>
#include <cstring>

namespace transcribe {
namespace {

constexpr const char * kEntry = "transcribe_run";

// The cast folds two tests into one: a negative value becomes a very large unsigned number, so -1
// is above any of the small limits used here.
bool above(int32_t value, uint32_t max) { return static_cast<uint32_t>(value) > max; }

bool non_empty(const char * text) { return text != nullptr && text[0] != '\0'; }

bool has_feature(const transcribe_model & model, uint64_t feature) { return (model.features & feature) != 0; }

// NONE, SEGMENT, WORD, TOKEN rank 0..3; AUTO and anything else -1.
int granularity_rank(int32_t timestamps) {
    // Requests and model capabilities are compared by these ranks, so the comparison does not
    // depend on the numeric order of the enumerators.
    switch (timestamps) {
        case TRANSCRIBE_TIMESTAMPS_NONE: return 0;
        case TRANSCRIBE_TIMESTAMPS_SEGMENT: return 1;
        case TRANSCRIBE_TIMESTAMPS_WORD: return 2;
        case TRANSCRIBE_TIMESTAMPS_TOKEN: return 3;
        default: return -1;
    }
}

// Logs and hands the status back, so a rule can be refused in a single return statement.
transcribe_status refuse(transcribe_status status, const char * reason) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s", kEntry, reason);
    return status;
}

// Three cases pass early or partly: a task other than translate, no target given, and a model
// without a target list, for which only the language pair is checked. The pair needs both ends, so
// with no source language set the listed target alone decides.
transcribe_status check_translation_target(const transcribe_model & model, const transcribe_run_params & params) {
    if (params.task != TRANSCRIBE_TASK_TRANSLATE || params.target_language == nullptr) return TRANSCRIBE_OK;
    const transcribe_capabilities & caps = model.caps;
    if (caps.n_translate_targets > 0 && caps.translate_targets != nullptr) {
        bool listed = false;
        for (int32_t i = 0; i < caps.n_translate_targets && !listed; ++i) {
            const char * target = caps.translate_targets[i];
            // The loop stops as soon as listed is true; NULL entries in the model's list are
            // skipped because strcmp cannot take them.
            listed = target != nullptr && std::strcmp(target, params.target_language) == 0;
        }
        if (!listed) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (params.language != nullptr && !model.allows_translation_pair(params.language, params.target_language))
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    return TRANSCRIBE_OK;
}

transcribe_status check_prompting_rules(const transcribe_model & model, const transcribe_run_params & params) {
    // The vocabulary is checked for each task, before the task splits the rules. A zero count with
    // a NULL pointer is the normal "no vocabulary" case and passes.
    if (params.n_vocabulary < 0 || (params.n_vocabulary > 0 && params.vocabulary == nullptr))
        return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "vocabulary is NULL or n_vocabulary is negative");
    for (int32_t i = 0; i < params.n_vocabulary; ++i) {
        if (params.vocabulary[i] == nullptr) return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "vocabulary has a NULL entry");
    }
    if (params.task != TRANSCRIBE_TASK_INSTRUCT) {
        // An unsupported prefix is refused here, whereas an unsupported vocabulary or prompt is
        // dropped later with a warning by prepare_prompting.
        if (non_empty(params.prefix) && !has_feature(model, TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX))
            return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                          "this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)");
        return TRANSCRIBE_OK;
    }
    if (!has_feature(model, TRANSCRIBE_FEATURE_INSTRUCT))
        return refuse(TRANSCRIBE_ERR_UNSUPPORTED_TASK,
                      "this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)");
    if (!non_empty(params.prompt))
        return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt");
    if (params.target_language != nullptr)
        return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT does not take a target_language");
    // NONE has rank 0 and AUTO rank -1, so both pass; SEGMENT, with rank 1, is the first to be
    // refused.
    if (granularity_rank(params.timestamps) > 0)
        return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    if (non_empty(params.prefix))
        return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT");
    return TRANSCRIBE_OK;
}

const char * model_name(const transcribe_model & model) {
    return model.ops != nullptr && model.ops->name != nullptr ? model.ops->name : "(unknown)";
}

// One row per control that may be requested from a model lacking it. A value of 0 means nothing
// was requested; 2 selects on_word and any other non-zero value off_word.
struct Advisory {
    const char * field;
    int32_t value;
    uint64_t feature;
    const char * feature_name;
    const char * control;  // how the message names the control
    const char * on_word;  // the word for the "on" value (2), else off_word
    const char * off_word;
};

}  // namespace

transcribe_status validate_run_request(const transcribe_model & model, const transcribe_run_params & params) {
    // These range checks come first because the later rules compare the fields with known
    // enumerators and treat any other value as a default case.
    if (above(params.task, 2) || above(params.timestamps, 4) || above(params.pnc, 2) || above(params.itn, 2) ||
        above(params.diarize, 2) || above(params.transcript_style, 2))
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // A request may be coarser than what the model offers but not finer: a model with WORD (rank
    // 2) accepts SEGMENT (1) and refuses TOKEN (3).
    if (params.timestamps != TRANSCRIBE_TIMESTAMPS_AUTO &&
        granularity_rank(params.timestamps) > granularity_rank(model.caps.timestamp_granularity))
        return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    if (params.language != nullptr && !model.accepts_language(params.language)) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    if (const transcribe_status s = check_translation_target(model, params); s != TRANSCRIBE_OK) return s;
    return check_prompting_rules(model, params);
}

void log_run_advisories(const transcribe_model & model, const transcribe_run_params & params) {
    const Advisory advisories[] = {
        {"pnc", params.pnc, TRANSCRIBE_FEATURE_PNC, "PNC", "pnc control", "ON", "OFF"},
        {"itn", params.itn, TRANSCRIBE_FEATURE_ITN, "ITN", "itn control", "ON", "OFF"},
        {"diarize", params.diarize, TRANSCRIBE_FEATURE_DIARIZATION, "DIARIZATION", "diarization control", "ON", "OFF"},
        {"transcript_style", params.transcript_style, TRANSCRIBE_FEATURE_TRANSCRIPT_STYLE, "TRANSCRIPT_STYLE",
         "transcript style control", "CLEAN", "VERBATIM"},
    };
    const char * variant = model.variant.empty() ? "(unknown)" : model.variant.c_str();
    for (const Advisory & a : advisories) {
        if (a.value == 0 || has_feature(model, a.feature)) continue;
        char text[512];
        // snprintf cuts an overlong message at the buffer's size and still terminates it, so a
        // long variant name shortens the warning and nothing more.
        std::snprintf(text, sizeof text,
                      "%s: caller requested %s=%s but model '%s' (variant '%s') does not support %s; output will use "
                      "the model's default behavior. Use transcribe_model_supports(model, TRANSCRIBE_FEATURE_%s) to "
                      "pre-check.",
                      kEntry, a.field, a.value == 2 ? a.on_word : a.off_word, model_name(model), variant, a.control,
                      a.feature_name);
        // The text goes through "%s" because it contains the model's names, and a percent sign in
        // them must not be read as a format.
        log_msg(TRANSCRIBE_LOG_WARN, "%s", text);
    }
}

// Unsupported items are removed before the tokenizer check, so text that will not be used cannot
// cause a refusal. Only pointers and the count in params change, not the caller's strings.
transcribe_status prepare_prompting(const transcribe_model & model, transcribe_run_params & params) {
    if (params.n_vocabulary > 0 && !has_feature(model, TRANSCRIBE_FEATURE_VOCABULARY)) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "%s: model '%s' does not support vocabulary; ignoring %d term(s). Use transcribe_model_supports(model, "
                "TRANSCRIBE_FEATURE_VOCABULARY) to pre-check.",
                kEntry, model_name(model), params.n_vocabulary);
        params.vocabulary = nullptr;
        // The zero count also keeps the vocabulary loop below from touching the pointer just
        // cleared.
        params.n_vocabulary = 0;
    }
    if (!non_empty(params.prompt)) {
        // Covers both NULL and the empty string, without a warning, so that families can treat a
        // non-NULL prompt as real text.
        params.prompt = nullptr;
    } else if (params.task != TRANSCRIBE_TASK_INSTRUCT && !has_feature(model, TRANSCRIBE_FEATURE_CONTEXT_PROMPT)) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "%s: model '%s' has no context-prompt slot; ignoring prompt. Use transcribe_model_supports(model, "
                "TRANSCRIBE_FEATURE_CONTEXT_PROMPT) to pre-check, or TRANSCRIBE_TASK_INSTRUCT on models with "
                "TRANSCRIBE_FEATURE_INSTRUCT.",
                kEntry, model_name(model));
        params.prompt = nullptr;
    }
    if (!non_empty(params.prefix)) params.prefix = nullptr;

    const Tokenizer * tokenizer = model.tokenizer();
    // With no tokenizer there are no control tokens to compare with, so the text passes unchecked.
    if (tokenizer == nullptr) return TRANSCRIBE_OK;
    for (int32_t i = 0; i < params.n_vocabulary; ++i) {
        const transcribe_status s = prompting::check_plain_text(*tokenizer, params.vocabulary[i], "vocabulary");
        if (s != TRANSCRIBE_OK) return s;
    }
    if (params.prompt != nullptr) {
        if (const transcribe_status s = prompting::check_plain_text(*tokenizer, params.prompt, "prompt"); s != TRANSCRIBE_OK)
            return s;
    }
    if (params.prefix != nullptr) return prompting::check_plain_text(*tokenizer, params.prefix, "prefix");
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
