// The GigaAM family: a log-mel front end from tensors of the file, a
// Conformer or Zapformer encoder, an RNN-T or CTC head decoded on the host.
#pragma once

#include "arch/gigaam/decoder.h"
#include "arch/gigaam/frontend.h"
#include "arch/gigaam/hparams.h"
#include "arch/gigaam/tensors.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/weights.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

namespace transcribe::gigaam {

class GigaamModel : public transcribe_model {
public:
    GigaamModel() = default;

    const Tokenizer * tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    GigaamHParams hparams;
    GigaamWeights weights;
    ggml_context_ptr tensors;  // the weight tensors' descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    GigaamMelFrontend mel;
    HostDecoderWeights host;
    Int8Packs int8;  // the encoder's products, read by weights.int8
};

// One recognition context on a GigaAM model; the buffers of the last
// utterance stay for reuse unless they are large.
struct GigaamSession : transcribe_session {
    void on_scratch_released() override;

    std::vector<float> features;         // mel-major, or the packed batch
    std::vector<float> window_features;  // one long-audio window
    std::vector<float> encoder_output;   // encoder frames of d_model values
};

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params,
                               transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
// The capabilities and feature bits every GigaAM model has.
void apply_family_invariants(transcribe_model & model);

}  // namespace transcribe::gigaam
