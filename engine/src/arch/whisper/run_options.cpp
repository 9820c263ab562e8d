/*
 * Checks the options a caller hands to a Whisper run and turns prompt texts into token ids.
 * whisper_run_validate needs just the session and the parameters, and returns the first failure it
 * meets. The functions that produce ids for a run clear their output before filling it and refuse
 * an id at or above a limit, which is end of text except where the caller passes its own. The
 * extension record is reached through an unchecked cast, so its kind and size must be verified
 * before run_ext_of copies it.
 */
#include "arch/whisper/run_options.h"

#include "arch/whisper/sampling.h"
#include "base/log.h"
#include "blocks/prompting.h"

#include <stdexcept>

namespace transcribe::whisper {
namespace {

constexpr int32_t kDefaultEndOfText = 50257;
constexpr const char * kBlanks = " \t\n\r";

const WhisperModel * whisper_model(const transcribe_session * session) {
    // The cast yields null for a model of another architecture as well as for a null model, so
    // callers need one test for every unusable session.
    return session != nullptr ? dynamic_cast<const WhisperModel *>(session->model) : nullptr;
}

// Any count other than zero counts here, even a negative one; rejecting that is left to
// check_prompt_tokens.
bool has_own_prompt(const transcribe_whisper_run_ext & ext) {
    return (ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0) ||
           (ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0');
}

// The library puts the start-of-previous token before the caller's ids; and
// every caller id reaches the embedding lookup, so each must be a text token.
transcribe_status check_prompt_tokens(const WhisperModel & model, const transcribe_whisper_run_ext & ext) {
    if (ext.n_prompt_tokens < 0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: n_prompt_tokens must not be negative (%lld)",
                         static_cast<long long>(ext.n_prompt_tokens));
    // A null pointer with a positive count means no tokens, not an error.
    if (ext.prompt_tokens == nullptr || ext.n_prompt_tokens == 0) return TRANSCRIBE_OK;
    const int32_t prev = start_of_previous(model);
    // Tested apart from the range below so that the caller learns the library adds this token
    // itself.
    if (ext.prompt_tokens[0] == prev)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the "
                         "library prepends it. See transcribe_whisper_run_ext docs.",
                         prev);
    const int32_t eot = end_of_text(model);
    for (int64_t i = 0; i < ext.n_prompt_tokens; ++i) {
        const int32_t id = ext.prompt_tokens[i];
        // With end of text at 50257, id 50256 passes and 50257 is refused.
        if (id < 0 || id >= eot)
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                             "whisper run: prompt_tokens[%lld] is %d, outside the text tokens [0, %d)",
                             static_cast<long long>(i), id, eot);
    }
    return TRANSCRIBE_OK;
}

transcribe_status check_schedule(const transcribe_whisper_run_ext & ext) {
    std::vector<float> schedule;
    // The list is thrown away; what matters here is whether it can be built.
    if (temperature_schedule(ext.temperature, ext.temperature_increment, schedule)) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                     "whisper run: temperature %g with increment %g gives no usable schedule (both must be finite, "
                     "at most 100 temperatures up to 1.0)",
                     static_cast<double>(ext.temperature), static_cast<double>(ext.temperature_increment));
}

// The first id of a text that is not below the limit, or -1.
int32_t first_special(const std::vector<int32_t> & ids, int32_t limit) {
    for (int32_t id : ids)
        if (id >= limit) return id;
    return -1;
}

// Trims the prompt, looks for special tokens spelled out in the text, encodes it and then checks
// the ids. A blank prompt succeeds and leaves out untouched, so the caller must have cleared it.
transcribe_status encode_initial_prompt(const WhisperModel & model, const char * prompt, std::vector<int32_t> & out) {
    std::string text = prompt;
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return TRANSCRIBE_OK;
    // Exactly one leading space, whatever the caller typed: "  Hello \n" becomes " Hello".
    text = " " + text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    const Tokenizer & tok = model.tokenizer_;
    const int32_t eot = end_of_text(model);
    // The search resumes one character after the last opening, not after its close, so that nested
    // openings are seen. In "<|a<|endoftext|>" the first piece is the whole string, which is no
    // token; the second is "<|endoftext|>", which is refused.
    for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at + 1)) {
        const size_t close = text.find("|>", at + 2);
        // Without a close after this opening there is none after a later one either, so the scan
        // can stop.
        if (close == std::string::npos) break;
        const std::string piece = text.substr(at, close + 2 - at);
        const int32_t id = tok.find(piece);
        if (id >= eot)
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                             "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                             piece.c_str(), id);
    }
    transcribe_status status = TRANSCRIBE_OK;
    // An encoder that throws invalid_argument and one that returns a failure end in the same
    // status; other exceptions pass through.
    try {
        status = tok.encode(text, out);
    } catch (const std::invalid_argument &) {
        status = TRANSCRIBE_ERR_GGUF;
    }
    if (status != TRANSCRIBE_OK) {
        out.clear();
        return log_error(TRANSCRIBE_ERR_GGUF, "whisper run: tokenizer.encode failed on initial_prompt");
    }
    // The scan above compares spellings; this one covers whatever ids the encoder really produced.
    if (const int32_t id = first_special(out, eot); id >= 0) {
        out.clear();
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: initial_prompt contains disallowed special token id %d",
                         id);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

bool whisper_accepts_ext_kind(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_RUN && kind == kRunExtKind;
}

transcribe_whisper_run_ext run_ext_of(const transcribe_run_params * params) {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    // Copies the whole record, so the caller's extension must already have passed
    // transcribe_ext_check, as whisper_run_validate arranges.
    if (params != nullptr && params->extension != nullptr) ext = *static_cast<const transcribe_whisper_run_ext *>(params->extension);
    return ext;
}

int32_t end_of_text(const WhisperModel & model) {
    const int32_t eos = model.tokenizer_.eos_token_id;
    return eos >= 0 ? eos : kDefaultEndOfText;
}

int32_t start_of_previous(const WhisperModel & model) {
    if (model.hparams.prev_sot_token_id >= 0) return model.hparams.prev_sot_token_id;
    return model.tokenizer_.find("<|startofprev|>");
}

// The prompt is not stripped here, so one made of blanks still counts as generic prompting and
// conflicts with the extension's own prompt.
bool has_generic_prompting(const transcribe_run_params * params) {
    return params != nullptr &&
           (!prompting::terms(params).empty() || (params->prompt != nullptr && params->prompt[0] != '\0'));
}

// Null or blank text gives success with no ids. After a failure the contents of out are not to be
// used: the special-token check leaves them in place.
transcribe_status whisper_prefix_ids(const WhisperModel & model, const char * text, std::vector<int32_t> & out) {
    out.clear();
    if (text == nullptr) return TRANSCRIBE_OK;
    const std::string stripped = prompting::strip(text);
    if (stripped.empty()) return TRANSCRIBE_OK;
    // The space makes the first word encode as it would in the middle of a sentence, where the
    // tokenizer's pieces carry their leading blank.
    if (const transcribe_status s = prompting::encode_plain(model.tokenizer_, " " + stripped, out, "prefix");
        s != TRANSCRIBE_OK)
        return s;
    if (const int32_t id = first_special(out, end_of_text(model)); id >= 0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prefix encodes to special token id %d", id);
    return TRANSCRIBE_OK;
}

// The budget is passed on to the fitting step, which returns terms and context separately. The
// special-token limit comes from the caller here, unlike in the other id functions.
transcribe_status whisper_generic_prompt_ids(const WhisperModel & model, const transcribe_run_params * params,
                                             int32_t budget, int32_t id_limit, std::vector<int32_t> & out) {
    out.clear();
    std::string context = params != nullptr && params->prompt != nullptr ? prompting::strip(params->prompt) : "";
    // An empty context stays empty, so that a lone space is never encoded as context.
    if (!context.empty()) context = " " + context;
    prompting::FittedPrompt fitted;
    if (const transcribe_status s = prompting::fit_terms_and_context(model.tokenizer_, prompting::terms(params),
                                                                     {" ", ", ", ""}, context, budget, "whisper run",
                                                                     fitted);
        s != TRANSCRIBE_OK)
        return s;
    // Vocabulary terms come first, so the context text ends up next to whatever follows the
    // prompt.
    out = fitted.term_ids;
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    if (const int32_t id = first_special(out, id_limit); id >= 0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prompting text encodes to special token id %d",
                         id);
    return TRANSCRIBE_OK;
}

// Ready-made tokens win over the text: when both are set, initial_prompt is not read.
transcribe_status whisper_initial_prompt_ids(const WhisperModel & model, const transcribe_whisper_run_ext & ext,
                                             std::vector<int32_t> & out) {
    out.clear();
    if (ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0) {
        // A negative count also gets this far and is refused here, before it could reach the
        // pointer arithmetic in assign.
        if (const transcribe_status s = check_prompt_tokens(model, ext); s != TRANSCRIBE_OK) return s;
        out.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
        return TRANSCRIBE_OK;
    }
    if (ext.initial_prompt == nullptr) return TRANSCRIBE_OK;
    return encode_initial_prompt(model, ext.initial_prompt, out);
}

transcribe_status whisper_run_validate(const transcribe_session * session, const transcribe_run_params * params) {
    const WhisperModel * model = whisper_model(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Null parameters mean defaults throughout, so nothing is left to check.
    if (params == nullptr) return TRANSCRIBE_OK;
    // Must stay ahead of run_ext_of below, which reads the record without looking at its kind or
    // size.
    if (const transcribe_status s = transcribe_ext_check(params->extension, kRunExtKind, kRunExtSize); s != TRANSCRIBE_OK)
        return s;
    if (params->prefix != nullptr && params->prefix[0] != '\0') {
        if (params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT)
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                             "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or "
                             "AUTO");
        std::vector<int32_t> ids;
        // The ids are made just to count and check them, and are dropped afterwards.
        if (const transcribe_status s = whisper_prefix_ids(*model, params->prefix, ids); s != TRANSCRIBE_OK) return s;
        // The prefix must stay under half of the decoder's positions, which leaves room for the
        // other prompt tokens and the new text. With 448 positions the limit is 224, so 223 tokens
        // is the longest prefix accepted.
        const int32_t limit = model->hparams.max_target_positions / 2;
        if (ids.size() >= static_cast<size_t>(limit))
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: transcript prefix is %zu tokens; the limit is %d",
                             ids.size(), limit - 1);
    }
    const transcribe_whisper_run_ext ext = run_ext_of(params);
    if (has_generic_prompting(params) && params->extension != nullptr && has_own_prompt(ext))
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                         "initial_prompt/prompt_tokens");
    // whisper_initial_prompt_ids repeats this check when it copies the tokens; doing it here as
    // well reports a bad id before any audio is processed.
    if (const transcribe_status s = check_prompt_tokens(*model, ext); s != TRANSCRIBE_OK) return s;
    return check_schedule(ext);
}

}  // namespace transcribe::whisper
