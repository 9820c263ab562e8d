// Synthetic GigaAM model files: every key and tensor a real file has, with
// seeded random weights. Tiny shapes for the tests; the sizes of the `v4`
// (about 240 M parameters) and `multi` (about 780 M) recognisers, Q8_0, for
// the benchmarks.
//
//   auto spec = orvel::test::gigaam::tiny_zapformer();
//   spec.types["joint.out.weight"] = GGML_TYPE_F16;
//   orvel::test::gigaam::write(spec, dir / "m.gguf");
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test::gigaam {

struct Stage {
    int32_t layers, dim, heads, qdim, vdim, ff_mult, conv_kernel, downsampling;
};

struct Spec {
    std::string encoder = "zapformer";  // or "conformer"
    std::string head = "rnnt";          // or "ctc"
    int32_t d_model = 32;
    int32_t n_layers = 2;  // Conformer; a Zapformer's is the sum of its stages
    int32_t feat_in = 16;

    // Conformer.
    int32_t n_heads = 2, d_ff = 64, conv_kernel = 5, subs_kernel_size = 3;

    // Zapformer.
    std::vector<int32_t> frontend_channels = {4, 4, 8};
    std::vector<Stage> stages;

    // Language conditioning: none when `languages` is empty.
    std::vector<std::string> languages;
    int32_t language_dim = 8;
    std::vector<int32_t> film_layers;
    int32_t language_rows = 0;  // 0: one more than the codes
    int32_t fusion_width = 32;

    // Heads: RNN-T predictor and joint widths, and the class count of either head.
    int32_t pred_hidden = 16, joint_hidden = 16, classes = 9;
    // Added to the RNN-T joint's random output bias of the blank class (the
    // last): random weights then leave most frames blank, as a trained
    // recogniser does on speech, instead of emitting on every frame.
    float blank_bias = 0.0f;

    // Front end.
    int32_t n_fft = 64, win_length = 48, hop_length = 16;

    // Matrix weights, and the convolution kernels that allow F32 or F16.
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;

    // Per-tensor changes: tensors left out, other types, other sizes.
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<int64_t>> shapes;
};

// Two-stage-plus Zapformer RNN-T without language conditioning.
Spec tiny_zapformer();
// The same with codes ["ru", "en"] and two FiLM layers.
Spec tiny_multilingual();
// Two Conformer blocks with a CTC head.
Spec tiny_conformer();
// Production sizes, Q8_0 matrices and F16 kernels.
Spec v4();
Spec multi();
// v4 with the blank bias that makes its random weights emit about 7 tokens a
// second on the benchmarks' synthetic audio, a speech-like rate (v4 itself
// emits the most symbols on every frame: the decoder's worst case).
Spec v4_speechlike();

// Every key of the file; tests change or remove keys afterwards.
void add_metadata(GgufWriter & w, const Spec & spec);
// Every tensor the metadata asks for; returns the number of parameters.
int64_t add_tensors(GgufWriter & w, const Spec & spec);
// Both, then the file; returns the number of parameters. The writer keeps no
// float copies, so production sizes fit in memory.
int64_t write(const Spec & spec, const std::filesystem::path & path, uint32_t seed = 7);

// The window and filterbank values the front-end tensors are made of.
std::vector<float> hann_window(int32_t length);
std::vector<float> mel_filterbank(int32_t n_fft, int32_t num_mels, int32_t sample_rate);

}  // namespace orvel::test::gigaam
