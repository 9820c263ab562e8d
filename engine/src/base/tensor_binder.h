// Binding a family's declared tensors to its weight slots by name, with the
// types each slot allows and its exact sizes, before any data is read.
#pragma once

#include "base/internal.h"
#include "base/weights.h"
#include "transcribe.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe::weights {

using Types = std::vector<ggml_type>;  // the sets of base/weights.h

// Binds tensors in order through find_tensor; after the first failure every further bind is skipped and the status
// stays TRANSCRIBE_ERR_GGUF.
class Binder {
public:
    Binder(ggml_context * ctx, const char * log_name) : ctx_(ctx), log_name_(log_name) {}

    // The name is formatted into 128 bytes.
    void operator()(ggml_tensor *& slot, const Types & types, const std::vector<int64_t> & ne, const char * format,
                    ...) __attribute__((format(printf, 5, 6)));

    bool ok() const { return status_ == TRANSCRIBE_OK; }
    transcribe_status status() const { return status_; }
    // Logs the message and fails the binding.
    void fail(const char * message);

private:
    ggml_context * ctx_;
    const char * log_name_;
    transcribe_status status_ = TRANSCRIBE_OK;
};

}  // namespace transcribe::weights
