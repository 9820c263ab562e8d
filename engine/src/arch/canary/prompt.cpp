/*
 * Turns run parameters into the decoder's prompt, the token ids that tell the model the languages,
 * the task and the punctuation style. make_prompt resolves the languages to ids, checks the
 * translation pair, builds the layout for the model's format and checks that it fits. run_validate
 * applies the prefix and length checks ahead of a run, using the same prefix encoding and context
 * size. The layout builders report failure by returning an empty prompt, which make_prompt turns
 * into an error.
 */
#include "arch/canary/prompt.h"

#include "base/log.h"
#include "blocks/prompting.h"

#include <algorithm>

namespace transcribe::canary {
namespace {

constexpr const char * kDoesNotFit =
    "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the transcript prefix "
    "or raise transcribe_session_params.n_ctx";

// Must stay in step with build_prompt_canary2, which pushes 9 fixed ids and one more for a single
// vocabulary. With single_sp and a prefix of 20 tokens the length is 9 + 1 + 20 = 30.
int canary2_length(const CanaryHParams & hp, size_t prefix_tokens) {
    return 9 + (hp.single_sp ? 1 : 0) + static_cast<int>(prefix_tokens);
}

// Punctuation is on unless it is switched off explicitly, so null params and a default toggle both
// count as on.
bool pnc_on(const transcribe_run_params * params) { return params == nullptr || params->pnc != TRANSCRIBE_TOGGLE_OFF; }

// The prefix's tokens, in the target language's vocabulary.
transcribe_status prefix_tokens(const CanaryModel & model, const transcribe_run_params * params,
                                const LanguageChoice & languages, std::vector<int32_t> & out) {
    // make_prompt and run_validate both come through here, so they count the same tokens for the
    // same parameters.
    return encode_canary2_prefix(model, params != nullptr ? params->prefix : nullptr, languages.target, out);
}

}  // namespace

// The source defaults to en, and the target counts only when translating. Source de with target fr
// gives de to fr for a translate task, but de to de for transcription. A translate task without a
// target also falls back to the source.
LanguageChoice choose_languages(const transcribe_run_params * params) {
    LanguageChoice c;
    c.source = params != nullptr && params->language != nullptr ? params->language : "en";
    c.translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
    c.target = c.translate && params->target_language != nullptr ? params->target_language : c.source;
    return c;
}

int32_t find_language_id(const CanaryHParams & hp, const char * code) {
    // The match is exact, so letter case and region suffixes matter. Both an unknown code and a
    // null one give -1.
    if (code == nullptr) return -1;
    const auto it = std::find(hp.language_codes.begin(), hp.language_codes.end(), code);
    return it == hp.language_codes.end() ? -1 : hp.language_token_ids[static_cast<size_t>(it - hp.language_codes.begin())];
}

bool translation_pair_allowed(const CanaryHParams & hp, const char * source, const char * target) {
    if (hp.translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    // Direction matters: a list holding only en>de allows English to German but not the reverse.
    const std::string pair = std::string(source) + ">" + target;
    return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) != hp.translation_pairs.end();
}

transcribe_status encode_canary2_prefix(const CanaryModel & model, const char * prefix, const std::string & language,
                                        std::vector<int32_t> & out) {
    out.clear();
    // No prefix is a success with no tokens, so callers need not test for it themselves.
    if (prefix == nullptr || *prefix == '\0') return TRANSCRIBE_OK;
    const Tokenizer & tok = model.tokenizer_;
    if (const transcribe_status s = prompting::check_plain_text(tok, prefix, "prefix"); s != TRANSCRIBE_OK) return s;
    const CanaryHParams & hp = model.hparams;
    if (hp.single_sp) return tok.encode_sentencepiece_bpe(prefix, out, 0, -1, false);
    // Searching from the back picks the last entry when a language code is listed twice.
    const auto it = std::find(hp.lang_codes.rbegin(), hp.lang_codes.rend(), language);
    if (it == hp.lang_codes.rend())
        return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "canary run: no tokenizer for prefix language '%s'",
                         language.c_str());
    // Converts the reverse iterator to a forward index: for de in en, de, es the iterator is 2
    // steps from rend, and 2 - 1 gives index 1.
    const auto i = static_cast<size_t>(hp.lang_codes.rend() - it - 1);
    // The bounds keep the encoding inside the language's own range: offset 1000 and size 500 pass
    // 1000 and 1500.
    return tok.encode_sentencepiece_bpe(prefix, out, hp.lang_offsets[i], hp.lang_offsets[i] + hp.lang_sizes[i], true);
}

// Lays out five tokens: start, source, task, target, punctuation. The language ids are used as
// given, so the caller must already have refused negative ones, as make_prompt does.
Prompt build_prompt_canary(const CanaryHParams & hp, int32_t source_id, int32_t target_id, const char * task, bool pnc) {
    const SpecialIds & sp = hp.special;
    const bool translating = std::string(task) == "translate" || source_id != target_id;
    // A model without a translate token uses the transcribe token, and the differing source and
    // target ids are then what marks the run as a translation.
    const int32_t task_id = translating && sp.translate >= 0 ? sp.translate : sp.transcribe;
    const int32_t pnc_id = pnc ? sp.pnc : sp.nopnc;
    if (sp.startoftranscript < 0 || task_id < 0 || pnc_id < 0) return {};
    return {sp.startoftranscript, source_id, task_id, target_id, pnc_id};
}

// This layout has no task token, so the source and target ids alone express translation.
Prompt build_prompt_canary2(const CanaryModel & model, const CanaryHParams & hp, int32_t source_id, int32_t target_id,
                            bool pnc, const std::vector<int32_t> & prefix) {
    const SpecialIds & sp = hp.special;
    Prompt p;
    // The piece is SentencePiece's word-boundary mark, placed ahead of the control tokens.
    if (hp.single_sp) p.push_back(model.tokenizer_.find("\u2581"));
    for (const int32_t id : {sp.startofcontext, sp.startoftranscript, model.tokenizer_.find("<|emo:undefined|>"),
                             source_id, target_id, pnc ? sp.pnc : sp.nopnc, sp.noitn, sp.notimestamp, sp.nodiarize})
        p.push_back(id);
    // One missing token voids the whole prompt, because leaving it out would shift those after it.
    // The prefix is appended only afterwards and is not part of this test.
    if (std::any_of(p.begin(), p.end(), [](int32_t id) { return id < 0; })) return {};
    p.insert(p.end(), prefix.begin(), prefix.end());
    return p;
}

int decoder_context(const CanaryHParams & hp, int32_t session_n_ctx) {
    const int max_position = hp.net.dec_max_seq_len < 1 ? 1024 : hp.net.dec_max_seq_len;
    // The session can lower the limit but not raise it past the position table: with 1024
    // positions, a setting of 0 or 4096 gives 1024 and 512 gives 512.
    return session_n_ctx > 0 && session_n_ctx < max_position ? session_n_ctx : max_position;
}

transcribe_status make_prompt(const CanaryModel & model, const transcribe_run_params * params, int n_ctx, Prompt & out,
                              bool with_prefix) {
    const CanaryHParams & hp = model.hparams;
    const LanguageChoice languages = choose_languages(params);
    const int32_t source_id = find_language_id(hp, languages.source.c_str());
    if (source_id < 0)
        return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                         "canary run: source language '%s' has no token id (model supports %zu langs)",
                         languages.source.c_str(), hp.language_codes.size());
    const int32_t target_id = find_language_id(hp, languages.target.c_str());
    if (target_id < 0)
        return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                         "canary run: target language '%s' has no token id (model supports %zu langs)",
                         languages.target.c_str(), hp.language_codes.size());
    // Only a translate task is held to the advertised pairs; plain transcription has equal source
    // and target and needs none.
    if (languages.translate && !translation_pair_allowed(hp, languages.source.c_str(), languages.target.c_str()))
        return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "canary run: translation pair '%s>%s' is not advertised",
                         languages.source.c_str(), languages.target.c_str());
    const bool pnc = pnc_on(params);
    out.clear();
    if (hp.prompt_format == "canary2") {
        std::vector<int32_t> prefix;
        if (with_prefix)
            if (const transcribe_status s = prefix_tokens(model, params, languages, prefix); s != TRANSCRIBE_OK) return s;
        out = build_prompt_canary2(model, hp, source_id, target_id, pnc, prefix);
    } else {
        out = build_prompt_canary(hp, source_id, target_id, languages.translate ? "translate" : "asr", pnc);
    }
    if (out.empty())
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "canary run: failed to build prompt for format='%s'",
                         hp.prompt_format.c_str());
    // A prompt exactly as long as the context passes. On failure out still holds the built prompt,
    // so callers must go by the status.
    if (static_cast<int>(out.size()) > n_ctx)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, kDoesNotFit, static_cast<int>(out.size()), n_ctx);
    return TRANSCRIBE_OK;
}

transcribe_status run_validate(const transcribe_session * session, const transcribe_run_params * params) {
    // Only a prefix is checked here; without one there is nothing to do, and bad languages are
    // reported by make_prompt during the run.
    if (session == nullptr || params == nullptr || params->prefix == nullptr) return TRANSCRIBE_OK;
    const auto * model = dynamic_cast<const CanaryModel *>(session->model);
    if (model == nullptr || model->hparams.prompt_format != "canary2") return TRANSCRIBE_OK;
    std::vector<int32_t> prefix;
    if (const transcribe_status s = prefix_tokens(*model, params, choose_languages(params), prefix); s != TRANSCRIBE_OK)
        return s;
    const int n_ctx = decoder_context(model->hparams, session->n_ctx);
    // The length is computed without building the prompt. With a context of 1024 and single_sp,
    // 1014 prefix tokens just fit and 1015 do not.
    const int length = canary2_length(model->hparams, prefix.size());
    if (length > n_ctx) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, kDoesNotFit, length, n_ctx);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
