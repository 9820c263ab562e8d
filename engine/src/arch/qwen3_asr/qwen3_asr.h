// The Qwen3-ASR recogniser: a chunked audio encoder (three strided 2-D
// convolutions per chunk, sinusoidal positions restarting in every chunk,
// pre-norm transformer blocks, a two-layer projection) whose vectors are
// spliced into the chat prompt of a decoder-only language model with a tied
// head. Its weights, model and session, the loaders and the operations table.
#pragma once

#include "arch/qwen3_asr/hparams.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "blocks/audio_lm/decoder.h"
#include "blocks/audio_lm/model.h"
#include "blocks/prenorm_block.h"

#include <cstdint>
#include <vector>

namespace transcribe::qwen3_asr {

inline constexpr const char * k_default_variant = "qwen3-asr";
inline constexpr int32_t k_prompt_allowance = 48;
inline constexpr int32_t k_generation_reserve = 256;
inline constexpr int32_t k_initial_kv = 2048;

using QwenAsrEncBlock = prenorm::BlockView;
using QwenAsrDecBlock = causal_lm::DecoderBlock;

struct QwenAsrWeights {
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr, * conv2_b = nullptr;
    ggml_tensor * conv_out_w = nullptr;
    std::vector<QwenAsrEncBlock> enc_blocks;
    ggml_tensor * ln_post_w = nullptr, * ln_post_b = nullptr;
    ggml_tensor * proj1_w = nullptr, * proj1_b = nullptr;
    ggml_tensor * proj2_w = nullptr, * proj2_b = nullptr;
    causal_lm::DecoderWeights decoder;  // token embedding, blocks, final norm; the head is tied
};

using ChatTokens = audio_lm::ChatTokens;

class QwenAsrModel : public audio_lm::Model {
public:
    QwenAsrHParams hparams;
    QwenAsrWeights weights;
    ChatTokens chat;
};

struct QwenAsrSession : audio_lm::Session {
    std::vector<float> enc_out;  // output_dim per audio vector, of the last run
};

// Sample rate, no timestamps, no translation, the feature bits 0x8 | 0x80 | 0x100.
void apply_family_invariants(transcribe_model & model);

// Every tensor of the schema with its type and shape checked: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context, TRANSCRIBE_ERR_GGUF at the first tensor refused.
transcribe_status build_qwen3_asr_weights(ggml_context * ctx, const QwenAsrHParams & hp, QwenAsrWeights & w);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family; TRANSCRIBE_ERR_OUT_OF_MEMORY when the first cache
// cannot be allocated.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

}  // namespace transcribe::qwen3_asr
