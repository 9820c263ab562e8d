// Families registered by name whose loaders are not built yet: loading one of
// their files answers "not implemented" with the family named in the log.
// Each family's own sources replace its line here.
#include "arch/family.h"
#include "base/log.h"

namespace transcribe {

#define TRANSCRIBE_PENDING(ns, arch_name) \
    namespace ns {                       \
    const ArchOps arch = {arch_name};    \
    }
TRANSCRIBE_PENDING(cohere, "cohere_asr")
TRANSCRIBE_PENDING(canary, "canary")
TRANSCRIBE_PENDING(qwen3_asr, "qwen3_asr")
TRANSCRIBE_PENDING(voxtral, "voxtral")
TRANSCRIBE_PENDING(voxtral_realtime, "voxtral_realtime")
TRANSCRIBE_PENDING(canary_qwen, "canary_qwen")
TRANSCRIBE_PENDING(whisper, "whisper")
TRANSCRIBE_PENDING(moonshine, "moonshine")
TRANSCRIBE_PENDING(moonshine_streaming, "moonshine_streaming")
TRANSCRIBE_PENDING(funasr_nano, "funasr_nano")
TRANSCRIBE_PENDING(granite, "granite_speech")
TRANSCRIBE_PENDING(granite_nar, "granite_speech_nar")
TRANSCRIBE_PENDING(medasr, "medasr")
TRANSCRIBE_PENDING(moss, "moss")
TRANSCRIBE_PENDING(sortformer, "sortformer")
TRANSCRIBE_PENDING(granite5_ctc, "granite_speech5_ctc")
TRANSCRIBE_PENDING(smart_turn, "smart_turn")
TRANSCRIBE_PENDING(cohere_v2, "cohere_v2")
#undef TRANSCRIBE_PENDING

namespace {

transcribe_status legacy_pending(const char * family, transcribe_model ** out) {
    if (out != nullptr) *out = nullptr;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: legacy model files are not supported in this build", family);
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

}  // namespace

#define TRANSCRIBE_LEGACY_PENDING(ns)                                                                        \
    namespace ns {                                                                                           \
    transcribe_status load_from_bin_header(const char *, transcribe_model ** out) {                          \
        return legacy_pending(#ns, out);                                                                     \
    }                                                                                                        \
    transcribe_status load_from_bin_weights(const transcribe_model_load_params *, transcribe_model *) {      \
        return legacy_pending(#ns, nullptr);                                                                 \
    }                                                                                                        \
    }
TRANSCRIBE_LEGACY_PENDING(whisper)
#undef TRANSCRIBE_LEGACY_PENDING

}  // namespace transcribe
