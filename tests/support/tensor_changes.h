// Adds the tensors of a synthetic model description to a writer through the
// description's per-tensor changes (tensors left out, other types, other
// sizes), counting the parameters written.
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

class ChangedTensors {
public:
    using Shapes = std::map<std::string, std::vector<int64_t>>;

    ChangedTensors(GgufWriter & w, const std::set<std::string> & omit, const std::map<std::string, ggml_type> & types,
                   const Shapes * shapes)
        : w_(w), omit_(omit), types_(types), shapes_(shapes) {}

    // The values given; without them, or once the size was changed, uniform
    // values in +-1/sqrt(ne[0]), so that activations stay near 1.
    void add(const std::string & name, std::vector<int64_t> ne, ggml_type type, const std::vector<float> * values);
    // Values near 1, as norm weights are.
    void scale(const std::string & name, int64_t n);

    int64_t count() const { return count_; }

private:
    GgufWriter & w_;
    const std::set<std::string> & omit_;
    const std::map<std::string, ggml_type> & types_;
    const Shapes * shapes_;
    int64_t count_ = 0;
};

}  // namespace orvel::test
