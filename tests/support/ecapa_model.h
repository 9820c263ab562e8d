// Synthetic ECAPA-TDNN language-identifier files: every key the family reads
// and every tensor of its schema, at a small size.
//
//   orvel::test::EcapaSpec spec;
//   spec.types["fc.weight"] = GGML_TYPE_Q8_0;
//   orvel::test::write_ecapa(spec, dir / "lid.gguf");
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

struct EcapaSpec {
    uint32_t channels = 16;  // stages 1-3; stage 4 has three times as many
    std::vector<int32_t> kernel_sizes = {5, 3, 3, 3, 1};
    std::vector<int32_t> dilations = {1, 2, 3, 4, 1};
    uint32_t se_channels = 8;
    uint32_t attention_channels = 8;
    uint32_t embedding_dim = 12;
    uint32_t classifier_hidden = 10;
    float leaky_slope = 0.2f;
    float asp_eps = 1e-12f;
    uint32_t num_mels = 8;
    uint32_t n_fft = 64;
    uint32_t win_length = 48;
    uint32_t hop_length = 32;
    std::vector<std::string> codes = {"en", "de", "ru"};
    std::vector<std::string> names = {"English", "German", "Russian"};
    std::vector<std::string> aliases = {"english=en"};
    float weight_gain = 1.0f;                // times the He range of each weight; biases lie in +-0.25
    std::map<std::string, ggml_type> types;  // tensors stored other than F32
    std::set<std::string> omit;              // tensors left out
};

// Writes the keys and tensors into w (keys can be changed or removed after).
void write_ecapa(GgufWriter & w, const EcapaSpec & spec);
// The same straight into a file; returns its path.
std::filesystem::path write_ecapa(const EcapaSpec & spec, const std::filesystem::path & path);

}  // namespace orvel::test
