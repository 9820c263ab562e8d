// What a Canary decoder is told to do: the source and target languages and
// their tokens, the translation-pair check, the prompt of either format
// ("canary": five tokens naming the task; "canary2": context, emotion,
// languages, punctuation and the no-ITN/timestamp/diarisation tokens, then a
// transcript prefix), and the run-parameter check the engine calls first.
#pragma once

#include "arch/canary/canary.h"
#include "base/internal.h"
#include "base/session.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::canary {

using Prompt = std::vector<int32_t>;  // empty: none could be built

// The run's languages: without parameters "en" to "en", transcription.
struct LanguageChoice {
    std::string source, target;
    bool translate = false;
};
LanguageChoice choose_languages(const transcribe_run_params * params);

// -1 for a NULL code or one without a token; codes compare byte for byte.
int32_t find_language_id(const CanaryHParams & hp, const char * code);
// Every pair when the model lists none.
bool translation_pair_allowed(const CanaryHParams & hp, const char * source, const char * target);

// The prefix in the language's sub-vocabulary (the whole one with single_sp); no prefix gives no tokens.
// TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE for a language without a sub-vocabulary.
transcribe_status encode_canary2_prefix(const CanaryModel & model, const char * prefix, const std::string & language,
                                        std::vector<int32_t> & out);
// task: "asr" or "translate".
Prompt build_prompt_canary(const CanaryHParams & hp, int32_t source_id, int32_t target_id, const char * task, bool pnc);
Prompt build_prompt_canary2(const CanaryModel & model, const CanaryHParams & hp, int32_t source_id, int32_t target_id,
                            bool pnc, const std::vector<int32_t> & prefix);

// Decoder positions a run may use: the session's n_ctx below max_position, else max_position.
int decoder_context(const CanaryHParams & hp, int32_t session_n_ctx);

// The run's prompt, with the reason logged: TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE for a language problem,
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a prompt that cannot be built or does not fit the decoder context. Without
// `with_prefix` a "canary2" prompt leaves the transcript prefix out.
transcribe_status make_prompt(const CanaryModel & model, const transcribe_run_params * params, int n_ctx, Prompt & out,
                              bool with_prefix = true);

// The prefix of a "canary2" run must encode and, with the rest of the
// prompt, fit the decoder context.
transcribe_status run_validate(const transcribe_session * session, const transcribe_run_params * params);

}  // namespace transcribe::canary
