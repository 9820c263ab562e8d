// The Qwen3-ASR chat prompt: a system message with the caller's vocabulary
// terms and context, a user message holding the audio span, and an opened
// assistant message that may already announce the language; and the rule
// that reads the transcript and the detected language back from the text
// the model writes.
#pragma once

#include "arch/qwen3_asr/qwen3_asr.h"
#include "base/internal.h"
#include "blocks/tokenizer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::qwen3_asr {

// (code, name) in search order.
extern const std::pair<const char *, const char *> k_qwen3_asr_language_names[30];

// Fixed tokens of a prompt: the system, user and assistant frames.
inline constexpr int32_t k_fixed_prompt_tokens = 15;

// The ids of 'language <name>' then "<asr_text>": TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE for a code outside the
// table, TRANSCRIBE_ERR_GGUF for a tokenizer that cannot encode or lacks "<asr_text>".
transcribe_status encode_language_prefix(const Tokenizer & tok, const char * code, std::vector<int32_t> & out);

// The vocabulary terms joined by spaces, then the context prompt (with one
// leading space after terms), fitted to the budget; empty for NULL params.
transcribe_status encode_system_context(const Tokenizer & tok, const transcribe_run_params * params, int32_t budget,
                                        std::vector<int32_t> & out);

// The whole prompt, and the index of every audio placeholder in it.
void build_prompt_tokens(const QwenAsrHParams & hp, const ChatTokens & chat, int32_t n_audio,
                         const std::vector<int32_t> & system, const std::vector<int32_t> * hint,
                         std::vector<int32_t> & ids, std::vector<int64_t> & audio_positions);

struct ResultText {
    std::string raw;          // every generated piece, the tag included
    std::string transcript;   // after the first "<asr_text>", or the whole text
    std::string language;     // detected without a hint, when the model named a listed language
};

// Drops one trailing end token, decodes, and splits at the tag.
ResultText read_result_text(const Tokenizer & tok, std::vector<int32_t> ids, int32_t eos, bool hinted);

}  // namespace transcribe::qwen3_asr
