// The Granite Speech chat prompt as the token lists before and after the
// audio positions: the task's instruction, fitted vocabulary keywords and the
// transcript prefix, in the role form of the chat template or the plain
// "USER: ... ASSISTANT:" form.
#pragma once

#include "arch/granite_speech/granite_speech.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::granite {

// The instruction of the request with its keywords; plain is true for a
// transcription without word times or speaker tags.
struct Instruction {
    std::string text;
    bool plain = true;
    int32_t fitted_tokens = 0;  // of the kept terms
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT, logged, for a translation without a known target or word times with
// speaker tags; else the status of fitting the terms into `budget` tokens.
transcribe_status granite_instruction(const GraniteModel & model, const transcribe_run_params * params,
                                      int32_t budget, Instruction & out);

// Both lists; TRANSCRIBE_ERR_INVALID_ARGUMENT for a transcript prefix outside plain transcription, else the
// status of the instruction or of an encode.
transcribe_status build_granite_affixes(const GraniteModel & model, const transcribe_run_params * params,
                                        int32_t budget, std::vector<int32_t> & prefix, std::vector<int32_t> & suffix,
                                        int32_t * fitted = nullptr);

}  // namespace transcribe::granite
