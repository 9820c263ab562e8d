// A small byte-level BPE vocabulary for the audio-language-model files: the
// 256 byte pieces (ids 0..255 in byte order, so the line feed "Ċ" is 10),
// whole-word pieces each made by a chain of merges, control pieces (chat
// and audio markers), plain pieces reachable only by id, and fillers up to a
// chosen size. encode() tokenises texts of such words the way the engine's
// byte-level BPE does, so a file's stored prompt ids can agree with it.
//
//   LmVocab v = lm_vocab({{"system", "Hello", " world"}, {"<|im_start|>"}, {"[S1]"}});
//   v.id(" world");  v.encode("Hello world");  v.write(w);
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::test {

// Text with each byte written as its byte-level character.
std::string byte_pieces(const std::string & text);

struct LmVocabSpec {
    std::vector<std::string> words;     // plain text; each gets merges from its first two bytes on
    std::vector<std::string> controls;  // token type 3, written as is
    std::vector<std::string> plain;     // plain text, no merges: only their ids reach them
    std::string eos = "<|endoftext|>";  // one of the controls
    int32_t size = 0;                   // above the count: fillers "<|filler_N|>" up to it
};

struct LmVocab {
    std::vector<std::string> pieces;  // byte-level form
    std::vector<int32_t> types;       // 1 normal, 3 control
    std::vector<std::string> merges;  // "A B" in byte-level form, in rank order
    int32_t eos = -1;

    // The id of a piece given as plain text (controls as written); -1 when absent.
    int32_t id(const std::string & text) const;
    // Byte-level BPE of the text split at word starts (a space begins a word)
    // and around characters that are not letters or digits.
    std::vector<int32_t> encode(const std::string & text) const;
    // The tokenizer.ggml.* keys ("gpt2", "qwen2", tokens, token types, merges, eos).
    void write(GgufWriter & w) const;
    int32_t size() const { return static_cast<int32_t>(pieces.size()); }
};

LmVocab lm_vocab(const LmVocabSpec & spec);

}  // namespace orvel::test
