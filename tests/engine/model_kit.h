// Loading a model file through the engine's interface in the family tests.
#pragma once

#include "base/loader.h"

#include <filesystem>

namespace orvel::test {

// The status of loading the file, and the model on success.
inline transcribe_status load_model(const std::filesystem::path & path, transcribe::ModelPtr & out,
                                    bool metadata_only = false) {
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.metadata_only = metadata_only;
    transcribe_model * model = nullptr;
    const transcribe_status status = transcribe_model_load_file(path.c_str(), &params, &model);
    out.reset(model);
    return status;
}

}  // namespace orvel::test
