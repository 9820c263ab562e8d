// The decoder-only language model section of an audio-language-model file:
// dec.token_embd.weight, the blocks (under dec.blocks.%d. or dec.layers.%d.),
// dec.output_norm.weight and, untied, dec.output.weight. Seeded random
// weights, or a scripted decoder whose greedy choice after token t is a
// chosen successor: one-hot embeddings, attention whose output projection is
// zero, and a first feed-forward that maps each token onto its successor.
//
//   DecoderSection d;
//   d.script(vocab.size());
//   d.chain(prompt_end, vocab.encode("Hello world."), vocab.eos);
//   write_decoder(w, d, vocab.size());
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

struct DecoderSection {
    int32_t layers = 2;
    int32_t hidden = 32;
    int32_t intermediate = 48;
    int32_t heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 8;
    std::string blocks = "dec.blocks.%d.";
    bool tied = true;
    bool qk_norm = true;  // attn.q_norm.weight and attn.k_norm.weight in every block
    ggml_type matrix_type = GGML_TYPE_F32;

    // Per-tensor changes: tensors left out, other types, other sizes.
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<int64_t>> shapes;

    // Random weights: a token whose embedding row is zero, so its tied logit
    // stays 0 and, among random ones, never wins (-1: none).
    int32_t never = -1;

    // Scripted: the successor of each token; the others go to `otherwise`.
    bool scripted = false;
    std::map<int32_t, int32_t> successor;
    int32_t otherwise = 0;

    // Scripted with hidden and intermediate widths of the vocabulary.
    DecoderSection & script(int32_t vocab);
    // from -> tokens[0] -> tokens[1] ... -> last.
    DecoderSection & chain(int32_t from, const std::vector<int32_t> & tokens, int32_t last);
    // from -> tokens[0] -> ... -> tokens[n-1] -> tokens[0] ...
    DecoderSection & cycle(int32_t from, const std::vector<int32_t> & tokens);
};

// The section's tensors; returns the number of parameters.
int64_t write_decoder(GgufWriter & w, const DecoderSection & d, int32_t vocab);

}  // namespace orvel::test
