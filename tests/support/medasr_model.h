// Synthetic MedASR files: every key and tensor of the family's schema with
// seeded random weights, at tiny sizes.
//
//   auto spec = orvel::test::medasr::tiny();
//   spec.hop_length = 128;
//   orvel::test::medasr::write(spec, dir / "m.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/model_tensors.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvel::test::medasr {

struct Spec {
    int32_t n_layers = 2;
    int32_t hidden = 16;
    int32_t n_heads = 2;
    int32_t intermediate = 32;
    int32_t conv_kernel = 5;
    float conv_residual_w0 = 1.0f, conv_residual_w1 = 1.0f;
    float ff_residual_w0 = 1.0f, ff_residual_w1 = 0.5f;
    int32_t max_pos_emb = 64;
    int32_t num_mels = 8;
    int32_t sub_kernel = 3;
    int32_t sub_channels = 12;
    int32_t vocab_size = 10;
    int32_t blank_id = 0;
    int32_t n_fft = 512, win_length = 400, hop_length = 160;
    std::vector<std::string> pieces;  // empty: the blank "<blk>" and short words
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;  // the kernels that allow F32 or F16
    TensorEdits edits;
};

Spec tiny();

// Every key of the file; tests change or remove keys afterwards.
void add_metadata(GgufWriter & w, const Spec & spec);
void add_tensors(GgufWriter & w, const Spec & spec);
void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed = 13);

}  // namespace orvel::test::medasr
