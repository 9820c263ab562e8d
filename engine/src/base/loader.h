// Model loading: one GGUF load's open file and metadata, handed to a family's
// loaders, and the whole load over the families registered from above.
#pragma once

#include "base/family.h"
#include "base/internal.h"
#include "base/model.h"

#include <ggml-cpp.h>

#include <map>
#include <memory>
#include <string>

namespace transcribe {

struct ModelFree {
    void operator()(transcribe_model * model) const { transcribe_model_free(model); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;

class Loader {
public:
    // 1 NULL path, 3 no such file, 4 not a regular file, malformed file, missing general.architecture
    // or a stt.variant that is not a string.
    transcribe_status open(const char * path);

    gguf_context * gguf() const { return gguf_.get(); }

    std::string path;
    std::string arch;
    std::string variant;                       // empty when the file has none
    std::map<std::string, std::string> strings;  // every string-typed key/value pair

private:
    gguf_context_ptr gguf_;
};

// The header phase, then the weights phase unless metadata_only is set; the
// model comes back in `out` only on success, with its load time.
transcribe_status load_with_arch(const ArchOps & ops, Loader & loader, const transcribe_model_load_params & params,
                                 ModelPtr & out);

// A legacy single-file format's two loading phases.
struct LegacyLoader {
    transcribe_status (*header)(const char * path, transcribe_model ** out);
    transcribe_status (*weights)(const transcribe_model_load_params * params, transcribe_model * model);
};

// What the loader can hand a file to, registered from above: the family of
// an architecture name (NULL for none) and the two legacy formats' loaders.
struct Families {
    const ArchOps * (*find)(const char * architecture);
    LegacyLoader whisper;
    LegacyLoader silero_vad;
};

// transcribe_model_load_file over the given families: the format probe, the
// family's two phases and the role check.
transcribe_status load_file(const char * path, const transcribe_model_load_params * params, const Families & families,
                            transcribe_model ** out);

}  // namespace transcribe
