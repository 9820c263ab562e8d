// The MOSS recogniser: a Whisper-style audio encoder over fixed chunks, an
// adaptor that merges consecutive frames into audio tokens of the language
// model's width, and a decoder-only language model with a tied head that
// writes a transcript with speaker tags and time marks. Its weights, model
// and session, the loaders and the operations table.
#pragma once

#include "arch/moss/hparams.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "blocks/audio_lm/decoder.h"
#include "blocks/audio_lm/model.h"
#include "blocks/prenorm_block.h"

#include <cstdint>
#include <vector>

namespace transcribe::moss {

inline constexpr const char * k_default_variant = "moss-transcribe-diarize";
inline constexpr int32_t k_generation_reserve = 256;
inline constexpr int32_t k_initial_kv = 2048;

using MossEncBlock = prenorm::BlockView;  // the key projection has no bias
using MossDecBlock = causal_lm::DecoderBlock;

struct MossWeights {
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * final_norm_w = nullptr, * final_norm_b = nullptr;
    std::vector<MossEncBlock> enc_blocks;
    ggml_tensor * adaptor_fc1_w = nullptr, * adaptor_fc1_b = nullptr;
    ggml_tensor * adaptor_fc2_w = nullptr, * adaptor_fc2_b = nullptr;
    ggml_tensor * adaptor_norm_w = nullptr, * adaptor_norm_b = nullptr;
    causal_lm::DecoderWeights decoder;  // token embedding, blocks, final norm; the head is tied
};

class MossModel : public audio_lm::Model {
public:
    MossHParams hparams;
    MossWeights weights;
};

struct MossSession : audio_lm::Session {
    std::vector<float> audio_embeddings;  // hidden_size per audio token, of the last run
};

// Sample rate, segment timestamps, no translation, the diarisation bit.
void apply_family_invariants(transcribe_model & model);

// Every tensor of the schema with its type and shape checked: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context, TRANSCRIBE_ERR_GGUF at the first tensor refused.
transcribe_status build_moss_weights(ggml_context * ctx, const MossHParams & hp, MossWeights & w);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family; TRANSCRIBE_ERR_OUT_OF_MEMORY when the first cache
// cannot be allocated.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

}  // namespace transcribe::moss
