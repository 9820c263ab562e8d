// The Canary-Qwen recogniser: a FastConformer audio encoder (eightfold
// convolutional subsampling, relative-position Conformer blocks, a linear
// projection) whose vectors stand in for placeholder tokens of a fixed chat
// prompt read by a decoder-only language model with a tied head. Its weights,
// model and session, the loaders and the operations table.
#pragma once

#include "arch/canary_qwen/hparams.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "blocks/audio_lm/decoder.h"
#include "blocks/audio_lm/model.h"
#include "blocks/fast_conformer.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <vector>

namespace transcribe::canary_qwen {

inline constexpr const char * k_default_variant = "canary-qwen-2.5b";
// The fixed prompt text and the smallest output budget: what a context
// holds besides the audio tokens.
inline constexpr int32_t k_prompt_allowance = 32;
inline constexpr int32_t k_generation_reserve = 256;
inline constexpr int32_t k_initial_kv = 2048;

struct CanaryQwenWeights {
    fast_conformer::Encoder encoder;  // the blocks' fused batch norms are filled at load
    ggml_tensor * proj_w = nullptr, * proj_b = nullptr;
    causal_lm::DecoderWeights decoder;  // the head is the token embedding
};

// The ids of the chat template's pieces; "user" and "assistant" only prove
// the pieces exist, the prompt text spells them.
struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// Tensors a load-time transform made, and the buffer that holds them.
struct DerivedTensors {
    ggml_context_ptr ctx;
    SafeBufferPtr buffer;
};

class CanaryQwenModel : public audio_lm::Model {
public:
    CanaryQwenHParams hparams;
    CanaryQwenWeights weights;
    ChatTokens chat;
    std::vector<int32_t> prefix;  // "<|im_start|>" and "user\nTranscribe the following: "
    std::vector<int32_t> suffix;  // "<|im_end|>", "\n", "<|im_start|>", "assistant\n"
    // Declared after the base's back ends, so they are freed first.
    DerivedTensors batch_norm;  // the folded scales and shifts
    DerivedTensors conv_f32;    // F32 copies of F16 convolution-module kernels
    DerivedTensors linear_f32;  // F32 copies of BF16 matrices
};

struct CanaryQwenSession : audio_lm::Session {
    std::vector<float> positions;  // the relative-position table of the last run
    std::vector<float> inv_freq;   // its inverse frequencies
    std::vector<float> audio;      // output_dim values per audio token
};

// Sample rate, no timestamps, no translation, feature bit 0x8.
void apply_family_invariants(transcribe_model & model);

// Every tensor of the schema with its type and shape checked: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context, TRANSCRIBE_ERR_GGUF at the first tensor refused.
transcribe_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w);

// Audio that leaves the prompt allowance and the generation reserve free, in
// ms; 0 when the keys give no figure.
int64_t max_audio_ms(const CanaryQwenHParams & hp);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family; TRANSCRIBE_ERR_OUT_OF_MEMORY when the first cache
// cannot be allocated.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

}  // namespace transcribe::canary_qwen
