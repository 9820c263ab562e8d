// The encoder side of the kit's audio-language-model files: tensors through
// a description's per-tensor changes (left out, other types, other sizes), random
// values of a chosen scale, biases of 0.1, layer-norm gains near 1, and the
// pre-norm transformer blocks under "enc.blocks.<i>." (or another prefix),
// and SAN-M blocks.
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

class EncoderTensors {
public:
    EncoderTensors(GgufWriter & w, const std::set<std::string> & omit, const std::map<std::string, ggml_type> & types,
                   const std::map<std::string, std::vector<int64_t>> & shapes, ggml_type matrix_type, float scale)
        : w_(w), omit_(omit), types_(types), shapes_(shapes), matrix_type_(matrix_type), scale_(scale) {}

    void add(const std::string & name, std::vector<int64_t> ne, ggml_type type, float scale);
    void bias(const std::string & name, int64_t n) { add(name, {n}, GGML_TYPE_F32, 0.1f); }
    void matrix(const std::string & name, int64_t in, int64_t out) { add(name, {in, out}, matrix_type_, scale_); }
    // "<name>.weight" near 1 and "<name>.bias".
    void norm(const std::string & name, int64_t n);
    // Width d, feed-forward f; the key bias only when asked.
    void prenorm_blocks(int32_t layers, int64_t d, int64_t f, bool key_bias, const std::string & prefix = "enc.blocks.");
    // A SAN-M block under the prefix: input width in, width d, feed-forward
    // f, memory kernel k.
    void sanm_block(const std::string & prefix, int64_t in, int64_t d, int64_t f, int64_t k);

    int64_t count() const { return count_; }

private:
    GgufWriter & w_;
    const std::set<std::string> & omit_;
    const std::map<std::string, ggml_type> & types_;
    const std::map<std::string, std::vector<int64_t>> & shapes_;
    ggml_type matrix_type_;
    float scale_;
    int64_t count_ = 0;
};

}  // namespace orvel::test
