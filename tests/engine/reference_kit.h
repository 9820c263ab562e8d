// What the double-precision reference loops of the families share: weights
// read back from a loaded model and the activations written out.
#pragma once

#include "graph_kit.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvel::test {

// A tensor of any type with a to-float routine, as doubles.
inline Vec tensor_values(const ggml_tensor * t) {
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    std::vector<float> f(n);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, f.data(), 0, n * sizeof(float));
    } else {
        std::vector<uint8_t> raw(ggml_nbytes(t));
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
        ggml_get_type_traits(t->type)->to_float(raw.data(), f.data(), static_cast<int64_t>(n));
    }
    return Vec(f.begin(), f.end());
}

inline double ref_silu(double x) { return x / (1.0 + std::exp(-x)); }
inline double ref_sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

inline Vec ref_softmax(Vec s) {
    const double top = *std::max_element(s.begin(), s.end());
    double sum = 0.0;
    for (double & v : s) sum += (v = std::exp(v - top));
    for (double & v : s) v /= sum;
    return s;
}

// y = W x (+ b) over rows of `in` values, with the weights of loaded tensors.
inline Vec ref_linear(const Vec & x, int in, int out, const ggml_tensor * w, const ggml_tensor * b = nullptr) {
    const Vec bv = b ? tensor_values(b) : Vec();
    return ref_linear(x, in, out, tensor_values(w), b ? &bv : nullptr);
}

}  // namespace orvel::test
