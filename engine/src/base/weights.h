// Weight placement: a family declares its tensors in a ggml context without
// data; they are placed inside a memory mapping of the model file when the
// device can use it as-is, or copied into one back-end buffer and filled
// from the file.
#pragma once

#include "base/backend.h"
#include "base/internal.h"
#include "base/mapped_file.h"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace transcribe {
namespace load_common {

// Owns a model's weight buffers and the mapping; the buffer wrapping the
// mapping is always freed before the mapping goes.
struct WeightStorage {
    void reset();
    bool is_mapped(const ggml_tensor * tensor) const;

    MappedFile file;
    SafeBufferPtr mapped_buffer;
    SafeBufferPtr copied_buffer;
};

struct ConvPwF32Slot {
    ggml_tensor ** target;  // receives the F32 copy
    ggml_tensor * source;   // the F16 weight as loaded
};

// The file's tensor descriptions (no data) into `out`, and its gguf context;
// NULL with "%s: failed to reopen \"%s\" for tensor data" logged.
gguf_context_ptr reopen_tensor_descriptions(const char * path, const char * log_name, ggml_context_ptr & out);
// allocate_weights, then stream_tensor_data for what was copied.
transcribe_status load_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                               const BackendPlan & plan, const transcribe_model_load_params * params,
                               const char * log_name, WeightStorage & storage);
// Maps what can be used as stored, copies the rest: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT,
// TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND.
transcribe_status allocate_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                                   const BackendPlan & plan, const transcribe_model_load_params * params,
                                   const char * log_name, WeightStorage & storage);
// One buffer on the primary back end for every tensor not yet placed: TRANSCRIBE_OK, TRANSCRIBE_ERR_OUT_OF_MEMORY or
// TRANSCRIBE_ERR_BACKEND.
transcribe_status allocate_copied_weights(ggml_context * weights, const BackendPlan & plan, const char * log_name,
                                          WeightStorage & storage);
// Reads every tensor not in the mapping from the file: TRANSCRIBE_OK or TRANSCRIBE_ERR_GGUF.
transcribe_status stream_tensor_data(const char * path, const gguf_context * gguf, ggml_context * weights,
                                     const char * log_name, const WeightStorage * storage);
// Reads the tensor's ggml_nbytes from the file's position into it (through
// staging, grown to at most 16 MiB, when its buffer is not in host memory).
// The tensor must have a buffer. False on a short read.
bool read_tensor_payload(FILE * file, ggml_tensor * t, std::vector<uint8_t> & staging);
// An F32 table straight into host memory: 0 read, 1 absent (silently), 2 not
// F32, 3 wrong size, 4 file error. `expected` 0 accepts any count.
int read_f32_tensor_checked(const gguf_context * gguf, const char * path, const char * name, uint64_t expected,
                            const char * log_name, std::vector<float> & out);
// F32 copies of F16 pointwise-convolution weights on a CPU primary: TRANSCRIBE_OK or TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan & plan, const std::vector<ConvPwF32Slot> & slots,
                                                    const char * log_name, ggml_context_ptr & out_ctx,
                                                    SafeBufferPtr & out_buffer);

}  // namespace load_common

namespace weights {
// The tensor type sets the family schemas name: F32 only, F32 or F16, and
// the matrix types.
extern const std::vector<ggml_type> f32_only;
extern const std::vector<ggml_type> f32_or_f16;
extern const std::vector<ggml_type> matrix_types;

// The declared tensor when its type is allowed and its sizes match exactly
// (innermost first, further dimensions 1); else NULL with the reason logged.
ggml_tensor * find_tensor(ggml_context * ctx, const char * name, const std::vector<ggml_type> & types,
                          const std::vector<int64_t> & ne, const char * log_name);
}  // namespace weights

}  // namespace transcribe
