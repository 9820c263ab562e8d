// Synthetic Granite Speech 5 CTC files: every key and tensor of the family's
// schema with seeded random weights, at tiny sizes.
//
//   auto spec = orvel::test::granite5_ctc::tiny();
//   spec.subsample_layers = {0, 2};
//   orvel::test::granite5_ctc::write(spec, dir / "m.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/model_tensors.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvel::test::granite5_ctc {

struct Spec {
    int32_t n_layers = 3;
    int32_t hidden = 16;
    int32_t n_heads = 2;
    int32_t head_dim = 6;
    int32_t intermediate = 24;
    int32_t output_dim = 10;
    int32_t conv_kernel_size = 5;
    int32_t conv_expansion = 2;
    int32_t context_size = 4;
    int32_t max_pos_emb = 5;
    int32_t self_cond_layer = 3;  // after the last layer
    std::vector<int32_t> subsample_layers = {1};
    int32_t blank_id = 0;
    int32_t num_mels = 8;
    bool deltas = true;
    int32_t n_fft = 512, win_length = 400, hop_length = 160;
    ggml_type matrix_type = GGML_TYPE_F32;
    TensorEdits edits;

    int32_t input_dim() const { return num_mels * (deltas ? 2 : 1) * 2; }
};

Spec tiny();

// Every key of the file; tests change or remove keys afterwards.
void add_metadata(GgufWriter & w, const Spec & spec);
void add_tensors(GgufWriter & w, const Spec & spec);
void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed = 11);

// The pieces of the vocabulary: the blank "<blk>", the others short words.
std::vector<std::string> pieces(int32_t classes, int32_t blank);

}  // namespace orvel::test::granite5_ctc
