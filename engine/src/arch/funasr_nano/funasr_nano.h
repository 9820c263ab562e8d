// The FunASR-Nano recogniser: Kaldi filter-bank features stacked at a low
// frame rate, a SAN-M encoder, an adaptor of two linears and transformer
// blocks into the language model's width, and a decoder-only language model
// with a tied head prompted in a chat layout with optional hotwords. Its
// weights, model and session, the loaders and the operations table.
#pragma once

#include "arch/funasr_nano/hparams.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "blocks/audio_lm/decoder.h"
#include "blocks/audio_lm/model.h"
#include "blocks/kaldi_fbank.h"
#include "blocks/prenorm_block.h"
#include "blocks/sanm_encoder.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace transcribe::funasr_nano {

inline constexpr const char * k_default_variant = "fun-asr-nano-2512";
// The variant whose transcripts are normalised unless the run says otherwise.
inline constexpr const char * k_itn_variant = "fun-asr-mlt-nano-2512";
inline constexpr int32_t k_initial_kv = 2048;

using EncBlock = sanm::SanmBlockView;
using AdaptorBlock = prenorm::BlockView;
using DecBlock = causal_lm::DecoderBlock;

struct FunAsrNanoWeights {
    sanm::EncoderWeights encoder;
    ggml_tensor * adaptor_linear1_w = nullptr, * adaptor_linear1_b = nullptr;
    ggml_tensor * adaptor_linear2_w = nullptr, * adaptor_linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor_blocks;
    causal_lm::DecoderWeights decoder;  // token embedding, blocks, final norm; the head is tied
};

// Only the two markers of the chat pieces enter prompts.
using ChatTokens = audio_lm::ChatTokens;

// The log-mel front end of the shared storage stays empty: this family's
// features come from the filter bank.
class FunAsrNanoModel : public audio_lm::Model {
public:
    bool runnable() const override { return !plan.backends.empty() && fbank != nullptr; }

    FunAsrNanoHParams hparams;
    FunAsrNanoWeights weights;
    ChatTokens chat;
    std::unique_ptr<KaldiFbankFrontend> fbank;  // built by load_weights
};

struct FunAsrNanoSession : audio_lm::Session {
    std::vector<float> positions;    // d_input per stacked frame
    std::vector<float> enc_out;      // d_model per stacked frame
    std::vector<float> adaptor_out;  // llm_dim per stacked frame
};

// Sample rate, no timestamps, no translation, the feature bits 0x08 | 0x20 | 0x80.
void apply_family_invariants(transcribe_model & model);

// Every tensor of the schema with its type and shape checked: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context, TRANSCRIBE_ERR_GGUF at the first tensor refused.
transcribe_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHParams & hp, FunAsrNanoWeights & w);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family; TRANSCRIBE_ERR_OUT_OF_MEMORY when the first cache
// cannot be allocated.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

}  // namespace transcribe::funasr_nano
