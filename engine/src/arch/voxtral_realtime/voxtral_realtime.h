// The Voxtral Realtime recogniser: a causal audio encoder (two causal
// convolutions, sliding-window rotary attention, frames stacked into the
// decoder's width) and a decoder-only language model that reads one audio
// token per position, added to the embedding of the previous text token, and
// emits text a fixed delay behind the audio. A time conditioning computed
// per delay scales every decoder block's feed-forward input. Its weights,
// model and session, the loaders and the operations table.
#pragma once

#include "arch/voxtral_realtime/hparams.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "blocks/audio_lm/decoder.h"
#include "blocks/audio_lm/model.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include <cstdint>
#include <vector>

namespace transcribe::voxtral_realtime {

inline constexpr const char * k_default_variant = "voxtral-mini-4b-realtime-2602";
inline constexpr int32_t k_left_pad_tokens = 32;  // audio tokens of silence before a clip
inline constexpr int32_t k_initial_kv = 2048;
inline constexpr int32_t k_offline_delay = 30;
// Ids the run feeds the embedding on its own: the proposal of an unseen
// token and the filler of the replay.
inline constexpr int32_t k_proposal_fallback = 32;
inline constexpr int32_t k_replay_filler = 11;

struct EncBlock {
    ggml_tensor * attn_norm, * q_w, * q_b, * k_w, * v_w, * v_b, * out_w, * out_b;
    ggml_tensor * ffn_norm, * gate, * up, * down, * down_b;
};

// The two matrices of one decoder layer's time conditioning.
struct AdaPair {
    ggml_tensor * linear_1, * linear_2;
};

struct Weights {
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;
    ggml_tensor * final_norm = nullptr;
    std::vector<EncBlock> enc_blocks;
    ggml_tensor * proj1 = nullptr, * proj2 = nullptr;
    causal_lm::DecoderWeights decoder;  // tied head; no per-head query or key norms
    std::vector<AdaPair> ada;
    ggml_tensor * time_inv_freq = nullptr;
};

struct PromptSettings {
    int32_t bos = -1;
    int32_t pad = -1;
    int32_t eos = -1;
    int32_t left_pad = k_left_pad_tokens;
};

class Model : public audio_lm::Model {
public:
    HParams hparams;
    Weights weights;
    PromptSettings prompt;
};

// One stream's state between feeds (stream.h).
struct StreamState {
    bool open = false;
    int32_t delay = -1;
    int32_t interval_ms = 1000;
    std::vector<float> samples;  // received, from `released` on
    int64_t released = 0;
    size_t last_pass_size = 0;  // samples buffered at the last pass
    int64_t consumed = 0;       // mel frames through the embedder
    std::vector<float> conv0;   // the last two mel frames, frame-major
    std::vector<float> conv1;   // the last first-convolution frame
    causal_lm::KvCache enc_kv;  // F32, compacted to the window when full
    int32_t write_slot = 0;
    int64_t ring_base = 0;  // the frame in slot 0
    int64_t encoded = 0;    // encoder frames
    std::vector<float> store;  // audio tokens from store_base on
    int64_t store_base = 0;
    int64_t available = 0;  // audio tokens made
    bool prefilled = false;
    int64_t pos = 0;
    int32_t last = 0;
    bool finished = false;
    std::vector<int32_t> tokens;
    int64_t total = -1;  // audio tokens of the whole stream, known in the final pass
    int64_t mel_us = 0, conv_us = 0, enc_us = 0, enc_compute_us = 0, dec_us = 0;
    std::vector<float> prefill_logits, gen8_logits;  // kept while dumping
};

struct Session : audio_lm::Session {
    std::vector<float> audio_embeds;  // hidden floats per audio token of the last run
    // "ada.scale_all" [H, L]: layer l's feed-forward norm weight times 1 + s_l(delay).
    ggml_context_ptr ada_ctx;
    SafeBufferPtr ada_buffer;
    ggml_tensor * ada_scales = nullptr;
    int32_t ada_delay = -1;  // -1: none
    int64_t ada_computed = 0;  // times the scales were computed
    int64_t graphs_computed = 0;  // decoder graphs of the last run
    StreamState live;
};

// Sample rate, no timestamps, no translation, streaming, the feature bit 0x8.
void apply_family_invariants(transcribe_model & model);

// Every tensor of the schema with its type and shape checked: TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context, TRANSCRIBE_ERR_GGUF at the first tensor refused.
transcribe_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family; TRANSCRIBE_ERR_OUT_OF_MEMORY when the first cache
// cannot be allocated.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
// Only stream parameters tagged "VRST".
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

}  // namespace transcribe::voxtral_realtime
