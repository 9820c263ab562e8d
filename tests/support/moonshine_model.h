// Synthetic Moonshine files: every key and tensor of the family's schema with
// seeded random weights, at tiny sizes (or the benchmark's real geometry).
//
// A scripted decoder makes greedy decoding follow chosen token pairs. The
// positions are rotary, so nothing in the token embedding says where a token
// stands: the next token is a function of the current one alone. Every
// attention output projection is zero; the token rows are distinct ±1
// Hadamard rows (zero past the largest power of two within the width); the first decoder layer's feed-forward is a lookup whose
// gate unit i opens only for the row of script entry i's token and writes
// kLead times the row of its successor; the other layers add nothing.
//
//   auto spec = orvel::test::moonshine::tiny();
//   spec.script = {{spec.start, 5}, {5, 6}, {6, spec.eos}};
//   orvel::test::moonshine::write(spec, dir / "m.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/model_tensors.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvel::test::moonshine {

constexpr float kLead = 4.0f;

struct Spec {
    int32_t d_model = 32;
    int32_t enc_layers = 2, enc_heads = 2, enc_ffn = 48;
    int32_t dec_layers = 2, dec_heads = 2, dec_ffn = 40;
    int32_t vocab_size = 40;
    int32_t max_positions = 64;
    std::vector<int32_t> channels;  // empty: [d, 2d, d]
    std::vector<int32_t> kernels = {7, 3, 3};
    std::vector<int32_t> strides = {4, 2, 2};
    float rotary_factor = 0.5f;
    int32_t pad_head_dim = 0;  // 0: no key
    int32_t bos = 1, eos = 2, pad = 0, start = 1;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    TensorEdits edits;
    // Token -> the token chosen after it. Empty: random decoder weights.
    std::map<int32_t, int32_t> script;

    std::vector<int32_t> stem_channels() const {
        return channels.empty() ? std::vector<int32_t>{d_model, 2 * d_model, d_model} : channels;
    }
};

// Width 32, 2 + 2 layers of 2 heads, a 40-token vocabulary.
Spec tiny();
// The benchmark's geometry: the stem with kernels 127, 7, 3, strides 64, 3, 2
// and channels 288, 576, 288, width 288, 6 + 6 layers of 8 heads, 32,768
// tokens, Q8_0 matrices.
Spec base();
// Width 8, one layer each: a loadable file of a few kilobytes for the fuzzer's seeds.
Spec compact();

// The pieces: "<unk>", "<s>", "</s>", then words with a leading "▁".
std::vector<std::string> pieces(int32_t vocab_size);
// The text piece i (from 3) stands for.
std::string word(int32_t id);

// Every key of the file; tests change or remove keys afterwards.
void add_metadata(GgufWriter & w, const Spec & spec);
void add_tensors(GgufWriter & w, const Spec & spec);
// The decoder's tensors alone (dec.*), scripted or random; the streaming kit shares them.
void add_decoder(GgufWriter & w, ModelTensors & t, const Spec & spec);
void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed = 5);

}  // namespace orvel::test::moonshine
