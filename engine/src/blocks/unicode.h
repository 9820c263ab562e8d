// Text handling for the tokenizer without an outside Unicode library: UTF-8
// code points, general-category flags, the GPT-2 byte-to-code-point map and
// the word splitters that run before byte-pair merging.
//
// Malformed UTF-8 and code points above U+10FFFF raise std::invalid_argument.
// Everything here may run on several threads at once.
#pragma once

#include "base/internal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::unicode {

// Category flags: every code point up to U+10FFFF has exactly one of the bits
// undefined..control; whitespace comes on top.
namespace flag {
inline constexpr uint16_t undefined = 0x001;
inline constexpr uint16_t number = 0x002;
inline constexpr uint16_t letter = 0x004;
inline constexpr uint16_t separator = 0x008;
inline constexpr uint16_t mark = 0x010;
inline constexpr uint16_t punctuation = 0x020;
inline constexpr uint16_t symbol = 0x040;
inline constexpr uint16_t control = 0x080;
inline constexpr uint16_t whitespace = 0x100;
}  // namespace flag

// Length of the sequence a byte leads, by its high four bits (a continuation byte counts as 1).
size_t len_utf8(char lead);
std::string cpt_to_utf8(uint32_t cpt);
// Decodes the code point at offset and moves offset past it; overlong forms are accepted.
uint32_t cpt_from_utf8(const std::string & text, size_t & offset);
std::vector<uint32_t> cpts_from_utf8(const std::string & text);
uint16_t flags_from_cpt(uint32_t cpt);

// The GPT-2 byte map: the UTF-8 string standing for a byte, and back
// (-1 when the text is not exactly one mapped code point).
const std::string & byte_to_unicode(uint8_t byte);
int unicode_to_byte(const std::string & text);

// Word end offsets (absolute positions in cpts) of the words in [begin, end).
std::vector<size_t> gpt2_split_offsets(const std::vector<uint32_t> & cpts, size_t begin, size_t end);
std::vector<size_t> tekken_split_offsets(const std::vector<uint32_t> & cpts, size_t begin, size_t end);

// Words of the text, each byte of a word written as its byte-map string.
std::vector<std::string> pretokenize_qwen2(const std::string & text);
std::vector<std::string> pretokenize_granite(const std::string & text);
std::vector<std::string> pretokenize_tekken(const std::string & text);
std::vector<std::string> pretokenize_gpt2(const std::string & text);
// The "gpt2" split with each word kept as plain UTF-8.
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string & text);

}  // namespace transcribe::unicode
