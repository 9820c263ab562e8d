// What the Voxtral language model is asked: a transcription prompt (the
// audio run, then "[/INST]", an optional "lang:<code>" and "[TRANSCRIBE]")
// or an instruction prompt (the audio run, the instruction text, "[/INST]"),
// and the instruction a run's task gives.
#pragma once

#include "arch/voxtral/voxtral.h"
#include "base/internal.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::voxtral {

// (code, name) of the translation targets named in the instruction.
extern const std::pair<const char *, const char *> k_lang_names[8];

struct Prompt {
    std::vector<int32_t> ids;
    int32_t prefix = 0;  // ids before the audio run
    int32_t suffix = 0;  // ids after it
};

// Whether the run uses the instruction prompt, and its text: the caller's
// prompt for TRANSCRIBE_TASK_INSTRUCT, "Translate this to <name>." for
// translation (English without a target, the code itself outside the table).
bool instruct_instruction(const transcribe_run_params * params, std::string & out);

// TRANSCRIBE_OK, or the tokenizer's status with the text it could not encode logged.
transcribe_status build_transcription_prompt(const VoxtralModel & model, const char * language, int32_t n_audio,
                                             Prompt & out);
// TRANSCRIBE_OK, or the status of encoding the instruction (TRANSCRIBE_ERR_INVALID_ARGUMENT for a control piece in it).
transcribe_status build_instruct_prompt(const VoxtralModel & model, const std::string & instruction, int32_t n_audio,
                                        Prompt & out);

}  // namespace transcribe::voxtral
