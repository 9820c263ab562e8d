// Loading model files through the public interface in the engine's tests.
#pragma once

#include "transcribe.h"

#include <memory>
#include <string>

namespace orvel::test {

struct ModelFree {
    void operator()(transcribe_model * m) const { transcribe_model_free(m); }
};
using ModelHolder = std::unique_ptr<transcribe_model, ModelFree>;

// The status of loading the file, and the model on success.
inline transcribe_status load_model(const std::string & path, ModelHolder & out, bool metadata_only = false) {
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.metadata_only = metadata_only;
    transcribe_model * model = nullptr;
    const transcribe_status status = transcribe_model_load_file(path.c_str(), &params, &model);
    out.reset(model);
    return status;
}

}  // namespace orvel::test
