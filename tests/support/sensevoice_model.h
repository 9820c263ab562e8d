// Synthetic SenseVoice files: every key the family reads, a small
// SentencePiece vocabulary with SenseVoice's tags as control pieces, and
// every tensor of its schema with seeded random weights.
//
//   orvel::test::SenseVoiceSpec spec;
//   spec.ctc_bias = ...;  // steer the CTC head
//   orvel::test::write_sensevoice(spec, dir / "sv.gguf");
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

struct SenseVoiceSpec {
    uint32_t n_blocks = 3;
    uint32_t tp_blocks = 2;
    uint32_t d_model = 16;
    uint32_t n_heads = 2;
    uint32_t d_ff = 24;
    uint32_t kernel_size = 5;
    uint32_t num_mels = 8;
    uint32_t lfr_m = 3;
    uint32_t lfr_n = 6;
    uint32_t win_length = 400;
    uint32_t hop_length = 160;
    // Query rows: auto, zh, en, yue, ja, ko, nospeech, withitn, woitn.
    std::vector<uint32_t> queries = {0, 3, 4, 7, 11, 12, 13, 14, 15};
    // Id 0 is the CTC blank; the <|...|> pieces are control tokens.
    std::vector<std::string> pieces = {"<blank>",    "<|en|>",      "<|zh|>",      "<|nospeech|>", "<|HAPPY|>",
                                       "<|Speech|>", "<|withitn|>", "\u2581hello", "\u2581world",  "a",
                                       "b"};
    std::vector<float> ctc_bias;  // one per piece; empty: random
    float ctc_weight_scale = 0.3f;
    std::map<std::string, ggml_type> types;  // tensors stored other than F32
    std::set<std::string> omit;              // tensors left out
};

// The piece types the writer stores: 3 (control) for <|...|>, else 1.
std::vector<int32_t> sensevoice_piece_types(const std::vector<std::string> & pieces);

// Writes the keys and tensors into w (keys can be changed or removed after).
void write_sensevoice(GgufWriter & w, const SenseVoiceSpec & spec);
std::filesystem::path write_sensevoice(const SenseVoiceSpec & spec, const std::filesystem::path & path);

}  // namespace orvel::test
