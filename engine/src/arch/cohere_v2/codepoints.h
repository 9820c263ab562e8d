// Code-point operations of Cohere v2's text handling on the family's own
// Unicode 17.0 data: UTF-8 with every malformed byte read as U+FFFD,
// extended grapheme clusters, NFKC, full case folding and the whitespace
// rules of the model's tokenizer. Everything here may run on several threads.
#pragma once

#include "base/internal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::cohere_v2 {

constexpr uint32_t kReplacement = 0xFFFD;

// The code point at `at` and its byte length; a malformed byte is U+FFFD of length 1.
uint32_t next_cp(std::string_view text, size_t at, size_t & length);
std::vector<uint32_t> to_cps(std::string_view text);
void append_utf8(std::string & out, uint32_t cp);
std::string from_cps(const std::vector<uint32_t> & cps);
bool valid_utf8(std::string_view text);

// Byte offsets where each extended grapheme cluster (UAX #29) ends.
std::vector<size_t> grapheme_ends(std::string_view text);

std::vector<uint32_t> nfkc_cps(const std::vector<uint32_t> & cps);
void casefold_append(std::vector<uint32_t> & out, uint32_t cp);

// The 29 code points Python's str.strip removes.
bool is_whitespace(uint32_t cp);
std::string py_strip(std::string_view text);
// Whether Han and kana letters are more than half of the letters.
bool is_chinese_or_japanese_script(std::string_view text);

}  // namespace transcribe::cohere_v2
