// The Moonshine streaming family: a causal sliding-window encoder on raw
// 16 kHz samples, an adapter that adds learned absolute positions, and
// Moonshine's rotary SwiGLU decoder with an output head of its own. It
// transcribes whole utterances and growing streams. Its weights, model and
// session objects, the loaders and the operations table.
#pragma once

#include "arch/moonshine_streaming/hparams.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/weights.h"
#include "blocks/moonshine/cache.h"
#include "blocks/moonshine/weights.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace transcribe::moonshine_streaming {

using MoonshineStreamingEncBlock = moonshine::MoonshineEncBlock;
using MoonshineStreamingDecBlock = moonshine::MoonshineDecBlock;

struct MoonshineStreamingWeights {
    ggml_tensor * comp_log_k = nullptr;  // [1]: the compression's log gain
    ggml_tensor * linear_w = nullptr;    // [frame_len, enc_d]
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr, * conv2_b = nullptr;
    ggml_tensor * enc_final_norm_w = nullptr;
    std::vector<MoonshineStreamingEncBlock> enc_blocks;
    ggml_tensor * pos_emb = nullptr;       // [enc_d, max_position_embeddings]
    ggml_tensor * adapter_proj = nullptr;  // [enc_d, dec_d] when adapter_has_proj
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * dec_final_norm_w = nullptr;
    ggml_tensor * lm_head = nullptr;
    std::vector<MoonshineStreamingDecBlock> dec_blocks;
};

class MoonshineStreamingModel : public transcribe_model {
public:
    MoonshineStreamingModel() = default;

    const Tokenizer * tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    MoonshineStreamingHParams hparams;
    MoonshineStreamingWeights weights;
    ggml_context_ptr weights_ctx;  // the weight tensors' descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
};

// What a stream has received, committed and decoded.
struct StreamState {
    std::vector<float> pcm_buffer;  // received samples still needed
    int64_t pcm_start = 0;          // absolute index of pcm_buffer[0]
    // Per decoder layer: the cross keys and values of every committed frame, dec_d floats each.
    std::vector<std::vector<float>> cross_k_acc, cross_v_acc;
    int32_t n_stable = 0;   // frames committed
    int32_t n_decoded = 0;  // n_stable at the last partial decode
    bool input_capped = false;
    std::deque<std::vector<int32_t>> token_history;  // ids of the recent partial decodes
    int32_t left_context = 0;
    int32_t lookahead = 0;
    int32_t conv_halo = 4;  // frames the stem's two causal convolutions reach back
    int32_t frame_samples = 0;
    int32_t decode_step_frames = 1;
    transcribe_run_params run_params{};
};

struct MoonshineStreamingSession : transcribe_session {
    ~MoonshineStreamingSession() override;

    int32_t cross_frames = 0;  // frames of the cache's current cross part
    moonshine::MoonshineKvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;
    StreamState live;
};

// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context, TRANSCRIBE_ERR_GGUF at the first tensor find_tensor refuses.
transcribe_status build_moonshine_streaming_weights(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                                    MoonshineStreamingWeights & w);
// 16 kHz, streaming, no timestamps, no translation, feature bit 0x8.
void apply_family_invariants(transcribe_model & model);
// The audio the position table covers, in milliseconds; 0 for no table.
int64_t max_audio_ms(const MoonshineStreamingHParams & hp);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
// Only the stream slot takes an extension, of kind "MSST".
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

}  // namespace transcribe::moonshine_streaming
