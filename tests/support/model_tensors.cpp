/*
 * Writes named tensors to a GgufWriter after applying a test's edits for that name. The public
 * methods differ only in the values or the random scale they ask for; all of them end in add(),
 * the one place where edits are looked up.
 */
#include "support/model_tensors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvel::test {

std::string layer_name(int i, const char * part) {
    char name[128];
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, part);
    return name;
}

void ModelTensors::random(const std::string & name, std::vector<int64_t> ne, ggml_type type) {
    add(name, std::move(ne), type, nullptr);
}

void ModelTensors::kernel(const std::string & name, std::vector<int64_t> ne, int64_t fan_in, ggml_type type) {
    add(name, std::move(ne), type, nullptr, fan_in);
}

void ModelTensors::near_one(const std::string & name, int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    // A fixed sine pattern, independent of the seed, that stays within 0.8 to 1.2 and starts at
    // about 1.06.
    for (size_t i = 0; i < v.size(); ++i) v[i] = 1.0f + 0.2f * std::sin(static_cast<float>(i) * 0.7f + 0.3f);
    add(name, {n}, GGML_TYPE_F32, &v);
}

void ModelTensors::values(const std::string & name, std::vector<int64_t> ne, const std::vector<float> & v) {
    add(name, std::move(ne), GGML_TYPE_F32, &v);
}

void ModelTensors::add(const std::string & name, std::vector<int64_t> ne, ggml_type type,
                       const std::vector<float> * values, int64_t fan_in) {
    if (edits_.omit.count(name) != 0) return;
    if (auto it = edits_.types.find(name); it != edits_.types.end()) type = it->second;
    // The order matters: a new shape discards the given values, whose count may no longer fit, and
    // the value edit below then still wins. A test that edits both must supply values for the new
    // shape.
    if (auto it = edits_.shapes.find(name); it != edits_.shapes.end()) {
        ne = it->second;
        values = nullptr;
    }
    if (auto it = edits_.values.find(name); it != edits_.values.end()) values = &it->second;
    if (values != nullptr) {
        w_.tensor(name, ne, *values, type);
    } else {
        // Without a fan-in the scale follows ne[0] after any shape edit, whereas an explicit
        // fan-in stays as passed. The floor of 1 avoids dividing by zero for an empty dimension.
        const int64_t inputs = fan_in > 0 ? fan_in : ne[0];
        w_.tensor(name, ne, type, 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(inputs, 1))));
    }
}

}  // namespace orvel::test
