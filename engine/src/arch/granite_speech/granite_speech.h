// The Granite Speech recogniser: a Conformer encoder with block-local Shaw
// attention and a class layer fed back mid-way, a Q-Former that condenses
// each window of encoder frames into a few query vectors, and a decoder-only
// language model (scaled embeddings, branches, attention and logits) that
// reads them inside a chat prompt. Its weights, model and session, the
// loaders, run_validate and the operations table.
#pragma once

#include "arch/granite_speech/hparams.h"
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

namespace transcribe::granite {

inline constexpr const char * k_default_variant = "granite-speech";
inline constexpr int32_t k_prompt_allowance = 64;
inline constexpr int32_t k_generation_reserve = 256;

struct GraniteProjBlock {
    ggml_tensor * self_q_w = nullptr, * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr, * self_k_b = nullptr;
    ggml_tensor * self_v_w = nullptr, * self_v_b = nullptr;
    ggml_tensor * self_out_w = nullptr, * self_out_b = nullptr;
    ggml_tensor * norm_self_w = nullptr, * norm_self_b = nullptr;
    ggml_tensor * cross_q_w = nullptr, * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr, * cross_k_b = nullptr;
    ggml_tensor * cross_v_w = nullptr, * cross_v_b = nullptr;
    ggml_tensor * cross_out_w = nullptr, * cross_out_b = nullptr;
    ggml_tensor * norm_cross_w = nullptr, * norm_cross_b = nullptr;
    ggml_tensor * ffn_up_w = nullptr, * ffn_up_b = nullptr;
    ggml_tensor * ffn_down_w = nullptr, * ffn_down_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
};

struct GraniteWeights : EncoderWeights {
    ggml_tensor * query = nullptr;  // [Q, 3, 1]
    ggml_tensor * proj_w = nullptr, * proj_b = nullptr;
    ggml_tensor * final_norm_w = nullptr, * final_norm_b = nullptr;
    std::vector<GraniteProjBlock> proj_blocks;

    causal_lm::DecoderWeights decoder;  // the head is dec.output.weight, or the embedding when tied
};

// The chat pieces: the first three are required, the role pieces not (-1).
struct ChatTokens {
    int32_t audio = -1;
    int32_t end_of_text = -1;
    int32_t pad = -1;
    int32_t start_of_role = -1;
    int32_t end_of_role = -1;
};

class GraniteModel : public audio_lm::Model {
public:
    GraniteHParams hparams;
    GraniteWeights weights;
    ChatTokens chat;
    ggml_context_ptr fusion;  // the folded batch-norm tensors
    SafeBufferPtr fusion_buffer;
};

struct GraniteSession : audio_lm::Session {
    std::vector<float> audio_embeddings;  // H per audio token, of the last run
    int32_t n_audio_tokens = 0;
};

// Sample rate 16 kHz, word timestamps, translation, feature bit 0x8.
void apply_family_invariants(transcribe_model & model);

// TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF at the first tensor refused or
// a gate/up type mismatch.
transcribe_status build_granite_weights(ggml_context * ctx, const GraniteHParams & hp, GraniteWeights & w);
// The ids of the chat pieces: TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF naming the first required one missing.
transcribe_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & chat);
// Both given, the model has the diarisation feature and the run asks for it.
bool diarize_requested(const transcribe_model * model, const transcribe_run_params * params);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family. The cache is sized by each run.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
// What this family refuses of a request the interface accepted: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT or
// TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS.
transcribe_status run_validate(const transcribe_session * session, const transcribe_run_params * params);

}  // namespace transcribe::granite
