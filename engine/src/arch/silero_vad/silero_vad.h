// The Silero voice-activity detector: an STFT magnitude front end, four
// width-3 convolutions, one LSTM cell and a sigmoid head. Its model object,
// its weights from a GGUF or a legacy file, the dense layer matrices derived
// from them at load, and the family's operations table.
#pragma once

#include "arch/silero_vad/hparams.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/weights.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::silero_vad {

inline constexpr const char * k_default_variant = "silero-vad-v6.2";

struct Weights {
    ggml_tensor * stft_basis = nullptr;
    ggml_tensor * conv_w[4] = {};
    ggml_tensor * conv_b[4] = {};
    ggml_tensor * lstm_w_ih = nullptr;
    ggml_tensor * lstm_w_hh = nullptr;
    ggml_tensor * lstm_b_ih = nullptr;
    ggml_tensor * lstm_b_hh = nullptr;
    ggml_tensor * head_w = nullptr;
    ggml_tensor * head_b = nullptr;
};

// The convolutions unrolled over a frame's few time steps, so the encoder is
// four dense products on the device.
struct DerivedWeights {
    ggml_tensor * basis = nullptr;  // n_fft x 2 n_freq_padded
    ggml_tensor * layer_m[4] = {};  // (N_k T_in) x (C_out T_out), time-major columns
    ggml_tensor * layer_b[4] = {};  // C_out T_out
    ggml_tensor * gate_bias = nullptr;  // 4H, both LSTM biases summed
};

// Where one tensor of a legacy file lies.
struct BinRecord {
    int64_t offset = 0;
    int64_t count = 1;
    int32_t type = 0;  // 0 float32, 1 float16
    bool present = false;
};

class Model : public transcribe_model {
public:
    HParams hparams;
    Weights weights;
    DerivedWeights derived;
    BackendPlan plan;
    ggml_context_ptr weight_ctx;
    ggml_context_ptr derived_ctx;
    SafeBufferPtr derived_buffer;
    load_common::WeightStorage storage;
    std::vector<float> w_hh_t;  // H rows of 4H: row k holds hidden input k's weight for every gate
    std::vector<float> head_w;
    float head_b = 0.0f;
    std::string bin_path;
    std::vector<BinRecord> bin_records;  // legacy files only, until their weights are read
};

transcribe_status bind_weights(ggml_context * ctx, const HParams & hp, Weights & w);
// Back ends (the CPU unless asked otherwise) and buffers for the weights;
// mapped or copied from the GGUF when one is given, else copied.
transcribe_status init_storage(Model & m, const transcribe_model_load_params * params, const char * path,
                               const gguf_context * gguf);
transcribe_status build_derived_weights(Model & m);

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);

// The legacy single-file format's two loading phases.
transcribe_status load_from_bin_header(const char * path, transcribe_model ** out);
transcribe_status load_from_bin_weights(const transcribe_model_load_params * params, transcribe_model * model);

}  // namespace transcribe::silero_vad

namespace transcribe::silero_vad {
extern const VadOps k_vad_ops;  // scoring.cpp
}  // namespace transcribe::silero_vad
