// The Parakeet family: a FastConformer encoder (8x convolutional
// subsampling, relative-position Conformer blocks) with a TDT, RNN-T or CTC
// head decoded on the host, optional voice-activity head, prompt
// conditioning and speaker kernels. The model and session objects, the
// loaders and the family's operations table.
#pragma once

#include "arch/family.h"
#include "arch/parakeet/decoder.h"
#include "arch/parakeet/hparams.h"
#include "arch/parakeet/tensors.h"
#include "base/backend.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/weights.h"
#include "blocks/mel_frontend.h"
#include "blocks/phrase_boost.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <optional>
#include <string>
#include <vector>

namespace transcribe::parakeet {

inline constexpr const char * kDefaultVariant = "tdt-0.6b-v2";

class ParakeetModel : public transcribe_model {
public:
    ParakeetModel() = default;
    ~ParakeetModel() override;

    const Tokenizer * tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    ParakeetHParams hparams;
    // The regular-attention copy a buffered-streaming checkpoint runs offline.
    std::optional<ParakeetHParams> offline_hparams;
    ParakeetWeights weights;
    ggml_context_ptr tensors;  // the weight tensors' descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context_ptr bn_ctx;  // folded batch norms
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context_ptr promoted_ctx;  // F32 copies of F16 pointwise kernels
    ggml_backend_buffer_t promoted_buffer = nullptr;
    std::optional<MelFrontend> mel;
    HostDecoderWeights host;
    bool diarizer_embedded = false;
    std::string diarizer_prefix;
};

// One recognition context; the buffers of the last run stay for the next.
struct ParakeetSession : transcribe_session {
    std::vector<float> features;        // mel-major, or the packed batch
    std::vector<float> positions;       // the relative-position table
    std::vector<float> mask;            // the attention mask
    std::vector<float> encoder_output;  // frames of d values
    std::vector<TdtToken> raw_tokens;
    std::vector<std::string> boost_terms;  // the terms `boost` was built from
    PhraseBoost boost;
};

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// 1 for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
// Slot 1 only: "PKST" for cache-aware (style 1), "PKBS" for buffered (style 2) streaming.
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);
// The capabilities and feature bits every Parakeet model has.
void apply_family_invariants(transcribe_model & model);
// Folds each block's batch norm into a scale and shift on the CPU back end: 0 or 7.
transcribe_status fuse_batch_norm(ParakeetModel & model);
// F32 copies of F16 pointwise kernels when the primary back end is the CPU.
transcribe_status promote_conv_pw_to_f32_on_cpu(ParakeetModel & model);

}  // namespace transcribe::parakeet
