// Synthetic Moonshine streaming files: every key and tensor of the family's
// schema with seeded random weights, at tiny sizes (or the benchmark's real
// geometry). Each encoder layer has its own sliding window (left, right),
// the right side being the lookahead a stream waits for; the adapter may
// project to a decoder of another width.
//
// The decoder is the Moonshine kit's (support/moonshine_model.h), scripted or
// random, with the separate output head this family carries: for a script the
// head holds the token rows, so greedy decoding follows the chosen pairs
// whatever the audio.
//
//   auto spec = orvel::test::moonshine_streaming::tiny();
//   spec.script = {{spec.start, 5}, {5, 6}, {6, spec.eos}};
//   orvel::test::moonshine_streaming::write(spec, dir / "m.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/model_tensors.h"
#include "support/moonshine_model.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

namespace orvel::test::moonshine_streaming {

struct Spec {
    int32_t frame_len = 16;  // an encoder frame is 64 samples
    int32_t enc_d = 32, enc_layers = 2, enc_heads = 2, enc_head_dim = 16, enc_ffn = 48;
    std::vector<int32_t> windows = {3, 2, 2, 1};  // (left, right) of each encoder layer
    int32_t dec_d = 32, dec_layers = 2, dec_heads = 2, dec_ffn = 40;
    int32_t vocab_size = 40;
    int32_t max_positions = 64;
    bool adapter_proj = false;  // needed when dec_d differs from enc_d
    float rotary_factor = 0.8f;
    int32_t pad_head_dim = 0;  // 0: no key
    int32_t bos = 1, eos = 2, pad = 0, start = 1;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    TensorEdits edits;
    // Token -> the token chosen after it. Empty: random decoder weights.
    std::map<int32_t, int32_t> script;

    // The decoder part as the Moonshine kit writes it.
    moonshine::Spec decoder() const;
    int32_t left_context() const;
    int32_t lookahead() const;
    int32_t frame_samples() const { return 4 * frame_len; }
};

// Encoder width 32 (2 heads of 16), windows (3, 2) and (2, 1), 2 + 2 layers, 40 tokens.
Spec tiny();
// The benchmark's geometry: frame_len 80, 6 + 6 layers of width 320 (8 heads
// of 40), 4096 positions, 32,768 tokens, Q8_0 matrices.
Spec base();
// Width 8, one layer each: a loadable file of a few kilobytes for the fuzzer's seeds.
Spec compact();

// Every key of the file; tests change or remove keys afterwards.
void add_metadata(GgufWriter & w, const Spec & spec);
void add_tensors(GgufWriter & w, const Spec & spec);
void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed = 5);

}  // namespace orvel::test::moonshine_streaming
