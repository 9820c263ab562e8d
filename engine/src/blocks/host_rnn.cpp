/*
 * Copies model tensors into host float vectors and advances an LSTM by one step on the CPU.
 * lstm_step starts gates from the bias, adds the input product and hands over to lstm_cell, which
 * adds the recurrent product and applies the gates. A caller that already has bias plus input
 * product in gates can enter at lstm_cell.
 */
#include "blocks/host_rnn.h"

#include "base/blas.h"
#include "base/log.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace transcribe {
namespace {

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

}  // namespace

bool read_tensor_to_f32(const ggml_tensor * tensor, std::vector<float> & out, const char * log_name) {
    if (tensor == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: read_tensor_to_f32: null tensor", log_name);
        return false;
    }
    const size_t bytes = ggml_nbytes(tensor);
    const int64_t n = ggml_nelements(tensor);
    if (bytes == 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has 0 bytes", log_name, tensor->name);
        return false;
    }
    if (n < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has nelem=%lld", log_name, tensor->name,
                static_cast<long long>(n));
        return false;
    }
    if (tensor->type == GGML_TYPE_F32) {
        // The copy below writes this many bytes into n floats, so a mismatch would run past out or
        // leave part of it unset.
        if (bytes != static_cast<size_t>(n) * sizeof(float)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", log_name,
                    tensor->name, bytes, static_cast<size_t>(n) * sizeof(float));
            return false;
        }
        out.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(tensor, out.data(), 0, bytes);
        return true;
    }
    const ggml_type_traits * traits = ggml_get_type_traits(tensor->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type %s has no to_float", log_name, tensor->name,
                ggml_type_name(tensor->type));
        return false;
    }
    std::vector<uint8_t> raw(bytes);
    ggml_backend_tensor_get(tensor, raw.data(), 0, bytes);
    out.resize(static_cast<size_t>(n));
    // Blocks of a quantised type do not straddle rows, so the whole tensor converts as one run of
    // n values.
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

void lstm_step(const float * x, const float * h, const float * c, const float * wx, const float * wh,
               const float * bias, int p, float * h_out, float * c_out, float * gates) {
    std::copy(bias, bias + 4 * p, gates);
    blas::sgemv_acc(4 * p, p, wx, x, gates);
    lstm_cell(h, c, wh, p, h_out, c_out, gates);
}

// gates is read in blocks of p: with p = 2, entries 0-1 are input, 2-3 forget, 4-5 cell and 6-7
// output. h is read in full before the loop and c[j] before c_out[j] is written, so h_out may be h
// and c_out may be c.
void lstm_cell(const float * h, const float * c, const float * wh, int p, float * h_out, float * c_out, float * gates) {
    blas::sgemv_acc(4 * p, p, wh, h, gates);
    for (int j = 0; j < p; ++j) {
        const float i = sigmoid(gates[j]);
        const float f = sigmoid(gates[p + j]);
        const float u = std::tanh(gates[2 * p + j]);
        const float o = sigmoid(gates[3 * p + j]);
        c_out[j] = std::fma(f, c[j], i * u);
        h_out[j] = o * std::tanh(c_out[j]);
    }
}

}  // namespace transcribe
