// Tensors of a synthetic model file with a test's per-tensor changes applied:
// some left out, stored as other types, given other sizes or chosen values.
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

struct TensorEdits {
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<int64_t>> shapes;  // drops given values
    std::map<std::string, std::vector<float>> values;    // in place of the made ones
};

// "enc.blocks.<i>.<part>", the per-layer names of the CTC families.
std::string layer_name(int i, const char * part);

class ModelTensors {
public:
    ModelTensors(GgufWriter & w, const TensorEdits & edits) : w_(w), edits_(edits) {}

    // Uniform within +-1/sqrt(ne[0]), so activations stay near 1.
    void random(const std::string & name, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32);
    // Uniform within +-1/sqrt(fan_in), for kernels whose inputs span more than ne[0].
    void kernel(const std::string & name, std::vector<int64_t> ne, int64_t fan_in, ggml_type type = GGML_TYPE_F32);
    // n values near 1, as norm weights and variances are.
    void near_one(const std::string & name, int64_t n);
    void values(const std::string & name, std::vector<int64_t> ne, const std::vector<float> & values);

private:
    void add(const std::string & name, std::vector<int64_t> ne, ggml_type type, const std::vector<float> * values,
             int64_t fan_in = 0);

    GgufWriter & w_;
    const TensorEdits & edits_;
};

}  // namespace orvel::test
