// The Voxtral recogniser: an audio encoder over fixed chunks (two 1-D
// convolutions, a learned position table, pre-norm transformer blocks), a
// projector that folds groups of encoder frames into the language model's
// width, and a decoder-only language model with its own head whose prompt
// holds the audio as a run of placeholder tokens. Its weights, model and
// session, the loaders and the operations table.
#pragma once

#include "arch/voxtral/hparams.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "blocks/audio_lm/decoder.h"
#include "blocks/audio_lm/model.h"
#include "blocks/prenorm_block.h"

#include <cstdint>
#include <vector>

namespace transcribe::voxtral {

inline constexpr const char * k_default_variant = "voxtral-mini-3b-2507";
inline constexpr int32_t k_prompt_allowance = 16;
inline constexpr int32_t k_generation_reserve = 448;
inline constexpr int32_t k_initial_kv = 4096;

using VoxtralEncBlock = prenorm::BlockView;  // no key bias
using VoxtralDecBlock = causal_lm::DecoderBlock;

struct VoxtralWeights {
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;
    ggml_tensor * pos_emb = nullptr;  // [d_model, max_source_positions]
    ggml_tensor * ln_post_w = nullptr, * ln_post_b = nullptr;
    std::vector<VoxtralEncBlock> enc_blocks;
    ggml_tensor * proj1_w = nullptr;  // [input_dim, hidden]
    ggml_tensor * proj2_w = nullptr;  // [hidden, hidden]
    causal_lm::DecoderWeights decoder;  // token embedding, the untied head, blocks, final norm
};

// The ids the prompts are made of.
struct PromptSpecials {
    int32_t bos = -1;
    int32_t inst = -1;         // "[INST]"
    int32_t begin_audio = -1;  // "[BEGIN_AUDIO]"
    int32_t inst_end = -1;     // "[/INST]"
    int32_t transcribe = -1;   // "[TRANSCRIBE]"
    int32_t eos = -1;
};

class VoxtralModel : public audio_lm::Model {
public:
    VoxtralHParams hparams;
    VoxtralWeights weights;
    PromptSpecials specials;
};

struct VoxtralSession : audio_lm::Session {
    std::vector<float> audio_embeddings;  // hidden floats per audio token, of the last run
};

// Sample rate, no timestamps, translation, the feature bits 0x8 and INSTRUCT.
void apply_family_invariants(transcribe_model & model);

// The four control pieces and the tokenizer's begin and end ids: TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF
// with the first one missing logged.
transcribe_status resolve_specials(const Tokenizer & tok, const VoxtralHParams & hp, PromptSpecials & out);

// Every tensor of the schema with its type and shape checked: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context, TRANSCRIBE_ERR_GGUF at the first tensor refused.
transcribe_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family; TRANSCRIBE_ERR_OUT_OF_MEMORY when the first cache
// cannot be allocated.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

}  // namespace transcribe::voxtral
