// Small vocabularies for the tokenizer's tests.
#pragma once

#include "blocks/tokenizer.h"
#include "blocks/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvel::test {

// Text with each byte written as its byte-level piece.
inline std::string mapped(const std::string & text) {
    std::string out;
    for (char c : text) out += transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(c));
    return out;
}

// A "gpt2" vocabulary: the 256 byte pieces (ids 0..255 in byte order), then
// the piece made by each merge (merges given in plain text), then the extra pieces as written.
inline transcribe::Tokenizer byte_level(const std::vector<std::pair<std::string, std::string>> & merges,
                                        const std::string & pre = "qwen2",
                                        const std::vector<std::string> & extra = {}) {
    transcribe::TokenizerVocab v;
    v.model = "gpt2";
    v.pre = pre;
    for (int b = 0; b < 256; ++b) v.pieces.push_back(mapped(std::string(1, static_cast<char>(b))));
    for (const auto & [l, r] : merges) {
        v.merges.push_back(mapped(l) + " " + mapped(r));
        v.pieces.push_back(mapped(l + r));
    }
    v.pieces.insert(v.pieces.end(), extra.begin(), extra.end());
    transcribe::Tokenizer t;
    EXPECT_EQ(t.load_vocab(std::move(v)), TRANSCRIBE_OK);
    return t;
}

// A "unigram" vocabulary of the given pieces and, optionally, their types.
inline transcribe::Tokenizer sentencepiece(std::vector<std::string> pieces, std::vector<int32_t> types = {}) {
    transcribe::TokenizerVocab v;
    v.model = "unigram";
    v.pieces = std::move(pieces);
    v.token_types = std::move(types);
    transcribe::Tokenizer t;
    EXPECT_EQ(t.load_vocab(std::move(v)), TRANSCRIBE_OK);
    return t;
}

}  // namespace orvel::test
