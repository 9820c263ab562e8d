#include "arch/voxtral_realtime/graph_io.h"

#include "base/log.h"
#include "blocks/audio_lm.h"

namespace transcribe::voxtral_realtime {

transcribe_status new_context(Session & s, size_t mib) {
    if (audio_lm::reset_compute_ctx(s, mib) == TRANSCRIBE_OK) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "voxtral_realtime: compute context allocation failed \u2014 out of memory.");
}

std::vector<float> read_floats(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

}  // namespace transcribe::voxtral_realtime
