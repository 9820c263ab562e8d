/*
 * Applies a description's changes to each tensor on its way to the writer: an omitted name stops
 * at once, then type and size are replaced, and what remains is counted and written.
 */
#include "support/tensor_changes.h"

#include <algorithm>
#include <cmath>

namespace orvel::test {

void ChangedTensors::add(const std::string & name, std::vector<int64_t> ne, ggml_type type,
                         const std::vector<float> * values) {
    if (omit_.count(name) != 0) return;
    if (auto it = types_.find(name); it != types_.end()) type = it->second;
    if (shapes_ != nullptr) {
        if (auto it = shapes_->find(name); it != shapes_->end()) {
            ne = it->second;
            // The given values belong to the old size, so a tensor listed here gets generated
            // ones.
            values = nullptr;
        }
    }
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    count_ += n;
    if (values != nullptr) {
        w_.tensor(name, ne, *values, type);
    } else {
        // A first dimension of 16 gives 0.25; the max keeps a zero one from dividing by zero.
        w_.tensor(name, ne, type, 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(ne[0], 1))));
    }
}

void ChangedTensors::scale(const std::string & name, int64_t n) {
    std::vector<float> values(static_cast<size_t>(n));
    for (size_t i = 0; i < values.size(); ++i) values[i] = 1.0f + 0.05f * std::sin(static_cast<float>(i) * 0.7f);
    add(name, {n}, GGML_TYPE_F32, &values);
}

}  // namespace orvel::test
