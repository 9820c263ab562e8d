// The Nemotron-3 speaker diariser: a streaming transformer encoder with a
// speaker-activity head. Its weights, model object, the loaders that fill
// them and the family's operations table.
#pragma once

#include "arch/nemotron3_diar/hparams.h"
#include "base/backend.h"
#include "base/int8_product.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/weights.h"
#include "blocks/mel_frontend.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::nemotron3_diar {

inline constexpr const char * k_default_variant = "Nemotron-3-Diarization";

struct Nemotron3DiarBlock {
    ggml_tensor * norm_1_w = nullptr, * norm_1_b = nullptr;
    ggml_tensor * qkv_w = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * norm_2_w = nullptr, * norm_2_b = nullptr;
    ggml_tensor * ff_in_w = nullptr, * ff_in_b = nullptr;
    ggml_tensor * ff_out_w = nullptr, * ff_out_b = nullptr;
};

struct Nemotron3DiarWeights {
    ggml_tensor * window = nullptr;
    ggml_tensor * mel_filterbank = nullptr;
    ggml_tensor * pre_encode_w = nullptr;
    ggml_tensor * embed_norm_w = nullptr, * embed_norm_b = nullptr;
    std::vector<Nemotron3DiarBlock> blocks;
    ggml_tensor * final_norm_w = nullptr, * final_norm_b = nullptr;
    ggml_tensor * encoder_proj_w = nullptr, * encoder_proj_b = nullptr;
    ggml_tensor * upsample_w = nullptr, * upsample_b = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;
    ggml_tensor * spk_head_w = nullptr, * spk_head_b = nullptr;
    ggml_tensor * sil_emb = nullptr;
};

// Owns one ggml context of tensor descriptions and the back-end buffer that
// holds their data; the buffer goes first.
struct TensorStore {
    void reset();

    ggml_context_ptr ctx;
    SafeBufferPtr buffer;
};

class Nemotron3DiarModel : public transcribe_model {
public:
    const Tokenizer * tokenizer() const override { return nullptr; }

    Nemotron3DiarHParams hparams;
    Nemotron3DiarWeights weights;
    BackendPlan plan;
    TensorStore weight_store;
    TensorStore widened;  // F32 copies of half-precision or quantised matrices
    Int8Packs int8;       // the Q8_0 linear layers repacked for the CPU's int8 product
    std::vector<float> sil_emb;
    bool use_flash_attn = false;
    bool tiled_attention = false;  // our kernel in place of ggml's flash attention on the CPU
    std::optional<MelFrontend> mel;
};

// The family's switches are on when set, non-empty and not exactly "0"
// (so "00" counts as set, unlike the engine's flag rule).
bool switch_on(const char * variable);

// Every tensor of the schema with its shape checked; TRANSCRIBE_ERR_GGUF on the first fault.
transcribe_status build_weights(ggml_context * ctx, const Nemotron3DiarHParams & hp, Nemotron3DiarWeights & w);
// The tensor when its first three extents match (-1: any), else NULL with the fault logged.
ggml_tensor * get_checked(ggml_context * ctx, const char * name, int64_t ne0, int64_t ne1, int64_t ne2);
// Replaces each referenced tensor by an F32 copy in a buffer of its own on the back end.
transcribe_status promote_to_f32(const std::vector<ggml_tensor **> & refs, ggml_backend_t backend, TensorStore & out);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

}  // namespace transcribe::nemotron3_diar
