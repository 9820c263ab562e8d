// The Whisper run's options and prompt material: the extension record
// ("WHRN") and its checks, the forced transcript prefix, the caller's
// initial prompt and the generic vocabulary-and-context prompt.
#pragma once

#include "arch/whisper/whisper.h"
#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::whisper {

constexpr uint32_t kRunExtKind = TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N');
constexpr uint64_t kRunExtSize = 80;

// Only the run slot, only "WHRN".
bool whisper_accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

// Everything refused before any audio: the extension, the transcript prefix against the timestamps and the context,
// generic prompting beside the extension's own, out-of-range prompt tokens and an unusable temperature schedule.
// TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT or TRANSCRIBE_ERR_STRUCT_SIZE (or the prefix's encoding status).
transcribe_status whisper_run_validate(const transcribe_session * session, const transcribe_run_params * params);

// The caller's extension, or the defaults when there is none.
transcribe_whisper_run_ext run_ext_of(const transcribe_run_params * params);

// The end-of-text id: the tokenizer's, or 50257.
int32_t end_of_text(const WhisperModel & model);
// The start-of-previous id: the key's, or the "<|startofprev|>" piece's; -1 when neither.
int32_t start_of_previous(const WhisperModel & model);

// A space and the stripped text, encoded as plain text; every id must be text.
transcribe_status whisper_prefix_ids(const WhisperModel & model, const char * text, std::vector<int32_t> & out);

// Vocabulary terms and the context prompt of the run parameters, fitted into budget tokens.
transcribe_status whisper_generic_prompt_ids(const WhisperModel & model, const transcribe_run_params * params,
                                             int32_t budget, int32_t id_limit, std::vector<int32_t> & out);

// The extension's prompt tokens as given, or its initial prompt encoded; none without either.
transcribe_status whisper_initial_prompt_ids(const WhisperModel & model, const transcribe_whisper_run_ext & ext,
                                             std::vector<int32_t> & out);

// Whether the run parameters carry generic prompting (a vocabulary term or a prompt).
bool has_generic_prompting(const transcribe_run_params * params);

}  // namespace transcribe::whisper
