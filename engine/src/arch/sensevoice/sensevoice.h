// The SenseVoice recogniser: Kaldi filterbank features stacked into
// low-frame-rate frames with CMVN, four query embeddings in front of them, a
// SAN-M encoder and a CTC head over the tokenizer's vocabulary, whose rich
// tags (language, event, emotion, text normalisation) are control tokens.
// Its weights, model and session, the loaders and the operations table.
#pragma once

#include "arch/sensevoice/hparams.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/weights.h"
#include "blocks/kaldi_fbank.h"
#include "blocks/sanm.h"
#include "blocks/sanm_encoder.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <memory>
#include <vector>

namespace transcribe::sensevoice {

inline constexpr const char * k_default_variant = "sensevoice-small";
inline constexpr int64_t k_max_audio_ms = 30000;

// The 13 tensors of one SAN-M block, in the order the block builders take.
using SenseVoiceBlock = sanm::SanmBlockView;

// The encoder stack, and around it the CMVN statistics, the query table and
// the CTC head.
struct SenseVoiceWeights : sanm::EncoderWeights {
    ggml_tensor * cmvn_shift = nullptr;
    ggml_tensor * cmvn_scale = nullptr;
    ggml_tensor * embed = nullptr;  // the query table: d_input x 16
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;
};

class SenseVoiceModel : public transcribe_model {
public:
    const Tokenizer * tokenizer() const override { return &tokenizer_; }
    // With weights and a front end: what a run needs.
    bool runnable() const { return !plan.backends.empty() && frontend != nullptr; }

    Tokenizer tokenizer_;
    SenseVoiceHParams hparams;
    SenseVoiceWeights weights;
    ggml_context_ptr weight_ctx;  // the file's tensor descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::unique_ptr<KaldiFbankFrontend> frontend;  // built by load_weights
};

// Buffers reused from run to run.
struct SenseVoiceSession : transcribe_session {
    std::vector<float> features;   // frame-major, d_input per LFR frame
    std::vector<float> positions;  // d_input per position
    std::vector<float> log_probs;
    std::vector<int32_t> kept;  // the collapsed CTC ids of the utterance being decoded
};

// Sample rate, no translation, no timestamps, the feature bits 0x28.
void apply_family_invariants(transcribe_model & model);

// Every tensor of the schema with its type and shape checked: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context, TRANSCRIBE_ERR_GGUF before the vocabulary is known or at the first tensor refused.
transcribe_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

}  // namespace transcribe::sensevoice
