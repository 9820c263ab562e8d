// The Granite Speech NAR recogniser: a Conformer encoder with block-local
// Shaw attention, a character class layer fed back mid-way and a BPE CTC
// head over pooled windows; a windowed query projector over chosen encoder
// layers; and a bidirectional decoder that reads the audio embeddings and
// the slotted BPE hypothesis and predicts every slot in one pass. Its
// weights, model and session, the loaders and the operations table.
#pragma once

#include "arch/granite_speech_nar/hparams.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "blocks/audio_lm/decoder.h"
#include "blocks/audio_lm/model.h"
#include "blocks/granite_audio.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include <cstdint>
#include <vector>

namespace transcribe::granite_nar {

inline constexpr const char * k_default_variant = "granite-speech-nar";
inline constexpr int32_t k_generation_reserve = 256;

struct GraniteNarProjBlock {
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * o_w = nullptr, * o_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;
};

struct GraniteNarWeights : granite::EncoderWeights {
    ggml_tensor * bpe_w = nullptr, * bpe_b = nullptr;  // null without a BPE head

    std::vector<ggml_tensor *> layer_norm_w, layer_norm_b;  // one per captured layer
    ggml_tensor * layer_proj_w = nullptr, * layer_proj_b = nullptr;
    ggml_tensor * out_norm_w = nullptr, * out_norm_b = nullptr;
    ggml_tensor * out_linear_w = nullptr, * out_linear_b = nullptr;
    ggml_tensor * query = nullptr;             // [Q, q, 1]
    ggml_tensor * window_positions = nullptr;  // [Q, B, 1]
    std::vector<GraniteNarProjBlock> proj_blocks;

    causal_lm::DecoderWeights decoder;  // the token embedding is also the output matrix
};

class GraniteNarModel : public audio_lm::Model {
public:
    GraniteNarHParams hparams;
    GraniteNarWeights weights;
    ggml_context_ptr fusion;  // the folded batch-norm tensors
    SafeBufferPtr fusion_buffer;
};

struct GraniteNarSession : audio_lm::Session {
    std::vector<float> encoder_out;       // the captured layers of the last run
    std::vector<float> audio_embeddings;  // H per embedding, of the last run
    int32_t frames = 0;                   // T
    int32_t n_audio = 0;                  // Na
    int32_t n_text = 0;                   // Nt, the slotted text of the last run
};

// Sample rate 16 kHz, no timestamps, no translation, feature bit 0x8.
void apply_family_invariants(transcribe_model & model);

// TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF at the first tensor refused.
transcribe_status build_granite_nar_weights(ggml_context * ctx, const GraniteNarHParams & hp, GraniteNarWeights & w);

// The operations table the registry names.
extern const ArchOps arch;

}  // namespace transcribe::granite_nar
