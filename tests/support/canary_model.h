// Synthetic Canary model files: every key and tensor of the family's schema
// with seeded random weights, a small vocabulary holding the special pieces
// of both prompt formats, and English and German words; tiny sizes for the
// tests and the production geometry (Q8_0) for the benchmark.
//
// Two vocabulary layouts: one SentencePiece vocabulary (single_sp), or one
// sub-vocabulary per language (the English words, then the German ones) with
// their id ranges in lang_codes/lang_offsets/lang_sizes.
//
// A scripted decoder makes greedy decoding follow a chosen token list, as in
// the Cohere kit: zero output projections and plain norms, so the separate
// head (a copy of the token table, bias zero) sees the normalised token row
// plus position row; the script's tokens have distinct +-1 Hadamard rows and
// the position row of p is kLead times the row of the token to choose after p.
//
//   auto spec = orvel::test::canary::tiny();
//   spec.script = orvel::test::canary::follow({ids.word(0), ids.eos}, spec);
//   orvel::test::canary::write(spec, dir / "m.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/model_tensors.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvel::test::canary {

// The vocabulary's ids: the special pieces, then per language its "▁"-led
// words and the pieces a SentencePiece encoder merges on the way to them
// ("▁h", "▁he", ...): English, then German.
struct Ids {
    int32_t unk = 0, eos = 1, marker = 2, startofcontext = 3, startoftranscript = 4, emo = 5, en = 6, de = 7, pnc = 8,
            nopnc = 9, noitn = 10, notimestamp = 11, nodiarize = 12, transcribe = 13, translate = 14, pad = 15;
    int32_t word(int32_t k) const { return 16 + k; }          // English
    int32_t german(int32_t k) const { return 50 + k; }  // after the English words and their 24 pieces
};
constexpr Ids kIds{};
const std::vector<std::string> & words();  // the English words' texts, then the German ones

// Position -> the token chosen after it.
using Script = std::map<int32_t, int32_t>;
constexpr float kLead = 4.0f;

struct Spec {
    int32_t enc_layers = 2, d_model = 16, enc_heads = 2, d_ff = 32, conv_kernel = 3, sub_channels = 4;
    int32_t pos_emb_max_len = 5000;
    int32_t dec_layers = 2, hidden = 16, dec_heads = 2, inner = 32, max_position = 128;
    std::string activation = "relu";
    bool enc_proj = false;  // the encoder output passes through enc.proj
    std::string prompt_format = "canary";
    bool single_sp = true;
    int32_t n_vocab = 0;  // 0: the words above; more: extra "▁wN" pieces
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    Script script;  // empty: random decoder weights
    TensorEdits edits;
};

Spec tiny();
// Encoder 24 x 1024 (8 heads, d_ff 4096, kernel 9, 256 channels), decoder
// 8 x 1024 (16 heads, d_ff 4096), 16,384 tokens, Q8_0 matrices, canary2.
Spec production();

// The prompt's length for the description's format (no prefix).
int32_t prompt_length(const Spec & spec);
// The tokens chosen one after another once the prompt was read.
Script follow(const std::vector<int32_t> & tokens, const Spec & spec);

std::vector<std::string> pieces(const Spec & spec);
void add_metadata(GgufWriter & w, const Spec & spec);
void add_tensors(GgufWriter & w, const Spec & spec);
void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed = 5);

}  // namespace orvel::test::canary
