// The family interface: the operations table through which every family plugs
// into the loader and the interface, the role tables of the non-recognition
// roles, and the check of a model's roles against its table.
//
// A family lives in arch/<name>/: hparams.cpp reads its keys with KvReader
// (base/metadata.h), its graphs are built through a Graph (base/graph.h), and
// its main file, <name>.cpp, loads the model and defines the table `arch`
// that its header declares and the registry (api/registry.cpp) names.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <vector>

struct transcribe_stream_params;
struct transcribe_stream_update;
struct transcribe_langid_session;
struct transcribe_vad_session;
struct transcribe_turn_session;

namespace transcribe {

class Loader;
struct DiarizeProbs;
struct LangidLabels;

struct DiarizeOps {
    int (*max_speakers)(const transcribe_model * model);
    transcribe_diarize_session * (*new_session)();
    transcribe_status (*run_validate)(const transcribe_diarize_params * params);
    transcribe_status (*run)(transcribe_diarize_session * session, const float * samples, int n,
                             const transcribe_diarize_params * params, DiarizeProbs & out);
    transcribe_status (*stream_begin)(transcribe_diarize_session * session, const transcribe_diarize_params * params);
    transcribe_status (*stream_feed)(transcribe_diarize_session * session, const float * samples, int n,
                                     DiarizeProbs & out);
    transcribe_status (*stream_flush)(transcribe_diarize_session * session, DiarizeProbs & out);
    void (*stream_reset)(transcribe_diarize_session * session);
};

struct LangidOps {
    const LangidLabels * (*labels)(const transcribe_model * model);
    transcribe_langid_session * (*new_session)();
    transcribe_status (*run)(transcribe_langid_session * session, const float * samples, int n,
                             std::vector<float> & scores);
};

struct VadOps {
    int (*frame_samples)(const transcribe_model * model);
    transcribe_vad_session * (*new_session)();
    void (*reset)(transcribe_vad_session * session);
    transcribe_status (*score)(transcribe_vad_session * session, const float * samples, int64_t n, float * out);
    int (*lookahead_frames)(const transcribe_model * model);  // may be NULL
};

struct TurnInfo {
    int32_t max_audio_samples;
    int32_t step_samples;  // 0: a clip model; above 0: a streaming model
    bool family_flag;
    int32_t family_size;  // must not be negative
    double threshold;
};

struct TurnOps {
    const TurnInfo * (*info)(const transcribe_model * model);
    transcribe_turn_session * (*new_session)();
    transcribe_status (*score_clip)(transcribe_turn_session * session, const float * samples, int64_t n, float * out);
    void (*reset)(transcribe_turn_session * session);
    transcribe_status (*step)(transcribe_turn_session * session, const float * samples, int64_t n, float * first,
                              float * second);
    transcribe_status (*step_batch)(transcribe_turn_session ** sessions, int count, int n, const float * const * samples,
                                    float * first, float * second);
};

// One static table per family; a slot not filled is NULL.
struct ArchOps {
    const char * name;  // the GGUF general.architecture string
    transcribe_status (*load_header)(Loader & loader, const transcribe_model_load_params * params,
                                     transcribe_model ** out);
    transcribe_status (*load_weights)(Loader & loader, const transcribe_model_load_params * params,
                                      transcribe_model * model);
    transcribe_status (*init_context)(transcribe_model * model, const transcribe_session_params * params,
                                      transcribe_session ** out);
    transcribe_status (*run)(transcribe_session * session, const float * samples, int n,
                             const transcribe_run_params * params);
    transcribe_status (*run_batch)(transcribe_session * session, const float * const * samples, const int * n,
                                   int count, const transcribe_run_params * params);
    transcribe_status (*stream_validate)(const transcribe_session * session, const transcribe_run_params * params,
                                         const transcribe_stream_params * stream);
    transcribe_status (*stream_begin)(transcribe_session * session, const transcribe_run_params * params,
                                      const transcribe_stream_params * stream);
    transcribe_status (*stream_feed)(transcribe_session * session, const float * samples, int n,
                                     transcribe_stream_update * update);
    transcribe_status (*stream_finalize)(transcribe_session * session, transcribe_stream_update * update);
    void (*stream_reset)(transcribe_session * session);
    bool (*accepts_ext_kind)(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);
    transcribe_status (*run_validate)(const transcribe_session * session, const transcribe_run_params * params);
    const DiarizeOps * diarize;
    const LangidOps * langid;
    const VadOps * vad;
    const TurnOps * turn;
};

// Defaults a model without role bits to ASR when its table can recognise,
// then checks the bits against the table: TRANSCRIBE_OK, or TRANSCRIBE_ERR_NOT_IMPLEMENTED with the reason logged.
transcribe_status resolve_roles(transcribe_model * model);

}  // namespace transcribe
