// The FunASR-Nano chat prompt: a fixed system turn, a user turn of the
// fitted hotword list and a short Chinese transcription instruction, the
// audio placeholders, and an opened assistant turn; the chat markers in any
// text written as their ids.
#pragma once

#include "arch/funasr_nano/funasr_nano.h"
#include "base/internal.h"
#include "blocks/prompting.h"
#include "blocks/tokenizer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::funasr_nano {

// The run's ITN switch (1 off, 2 on), else the variant's default.
bool resolve_use_itn(const FunAsrNanoModel & model, const transcribe_run_params * params);

// The run's vocabulary terms as a hotword list, the longest run of leading
// terms that fits `budget` tokens (a dropped tail is logged as a warning);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a term that spells a control token.
transcribe_status fit_hotwords(const Tokenizer & tok, const transcribe_run_params * params, int32_t budget,
                               const char * tag, prompting::FittedPrompt & out);

// The whole prompt into `ids` (emptied first) and the index of its first
// audio placeholder (id 0, n_audio of them); the language may be NULL.
transcribe_status build_funasr_nano_prompt(const Tokenizer & tok, const ChatTokens & chat, const std::string & hotwords,
                                           const char * language, bool use_itn, int32_t n_audio,
                                           std::vector<int32_t> & ids, int32_t & audio_offset);

// Appends the text's ids: "<|im_start|>" and "<|im_end|>" as their ids, the
// rest through the tokenizer; its status at the first failure.
transcribe_status encode_with_chat_specials(const Tokenizer & tok, const ChatTokens & chat, const std::string & text,
                                            std::vector<int32_t> & ids);

}  // namespace transcribe::funasr_nano
