/*
 * Turns a batch norm's four stored vectors into one multiply and one add per channel.
 */
#include "blocks/folded_batch_norm.h"

#include <ggml-backend.h>

#include <cmath>

namespace transcribe {
namespace {

std::vector<float> read_back(const ggml_tensor * t) {
    // Sized in floats, so the tensor must be F32.
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

}  // namespace

void fold_batch_norm(const ggml_tensor * weight, const ggml_tensor * bias, const ggml_tensor * running_mean,
                     const ggml_tensor * running_var, std::vector<float> & scale, std::vector<float> & shift) {
    const std::vector<float> w = read_back(weight), b = read_back(bias), mean = read_back(running_mean),
                             var = read_back(running_var);
    scale.resize(w.size());
    shift.resize(w.size());
    for (size_t c = 0; c < w.size(); ++c) {
        // With weight 2, bias 1, mean 3 and variance 4, scale is about 1 and shift about -2. The
        // epsilon keeps a channel of zero variance finite.
        scale[c] = w[c] / std::sqrt(var[c] + 1e-5f);
        shift[c] = std::fma(-mean[c], scale[c], b[c]);
    }
}

}  // namespace transcribe
