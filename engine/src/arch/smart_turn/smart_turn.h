// The Smart Turn family: how likely a short clip ends the speaker's turn. A
// Whisper encoder (front-end block, encoder tensors and graph of
// blocks/whisper/) followed by attention pooling and a small classifier; a clip model
// of the turn role.
#pragma once

#include "base/backend.h"
#include "base/family.h"
#include "base/int8_product.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/weights.h"
#include "blocks/mel_frontend.h"
#include "blocks/whisper/hparams.h"
#include "blocks/whisper/weights.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace transcribe::smart_turn {

struct HeadWeights {
    ggml_tensor * pool0_w = nullptr, * pool0_b = nullptr;  // [D, P], [P]
    ggml_tensor * pool2_w = nullptr, * pool2_b = nullptr;  // [P, 1], [1]
    ggml_tensor * cls0_w = nullptr, * cls0_b = nullptr;    // [D, C0], [C0]
    ggml_tensor * cls1_w = nullptr, * cls1_b = nullptr;    // layer-norm scale and shift, [C0]
    ggml_tensor * cls4_w = nullptr, * cls4_b = nullptr;    // [C0, C4], [C4]
    ggml_tensor * cls6_w = nullptr, * cls6_b = nullptr;    // [C4, 1], [1]
};

class Model : public transcribe_model {
public:
    Model() = default;

    whisper::WhisperHParams hparams;  // the encoder and front-end fields
    int32_t max_audio_samples = 0;
    float threshold = 0.5f;
    bool waveform_normalize = true;
    float waveform_normalize_eps = 0.0f;
    int32_t head_pool_dim = 0, head_cls_dim = 0, head_cls2_dim = 0;
    whisper::WhisperWeights weights;  // front end and encoder only
    Int8Packs int8;                   // the encoder's repacked products, read by weights.int8
    HeadWeights head;
    ggml_context_ptr weights_ctx;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::optional<MelFrontend> mel;
    bool use_flash = false;
    float head_norm_eps = 1e-5f;
    TurnInfo info{};
};

struct Session : transcribe_turn_session {
    std::vector<float> waveform;       // the clip, padded in front
    std::vector<float> mel;            // the front end's output, mel-major
    std::vector<float> encoder_input;  // frame-major
};

// The pooling weights, the pooled vector and the logit.
struct HeadDumps {
    ggml_tensor * pool_weights = nullptr;
    ggml_tensor * pooled = nullptr;
    ggml_tensor * logit = nullptr;
};

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);

// The end-of-turn probability [1, 1] of the encoder output [D, T].
ggml_tensor * build_head(ggml_context * ctx, const Model & model, ggml_tensor * encoder_out, HeadDumps & dumps);

// TRANSCRIBE_OK with *out in [0, 1]; TRANSCRIBE_ERR_INVALID_ARGUMENT for a clip outside 1..max_audio_samples,
// TRANSCRIBE_ERR_OUT_OF_MEMORY, TRANSCRIBE_ERR_BACKEND, TRANSCRIBE_ERR_ABORTED.
transcribe_status score_clip(transcribe_turn_session * session, const float * samples, int64_t n, float * out);

extern const TurnOps k_turn_ops;

}  // namespace transcribe::smart_turn
