// The Whisper family: an attention encoder-decoder over a log-mel
// spectrogram, read from GGUF files (and legacy files, see legacy.cpp).
// Its network (hyper-parameters, weights, the encoder) is in blocks/whisper/,
// which Smart Turn shares.
#pragma once

#include "arch/whisper/cache.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/int8_product.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/weights.h"
#include "base/whisper_bin.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"
#include "blocks/whisper/hparams.h"
#include "blocks/whisper/weights.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::whisper {

class WhisperModel : public transcribe_model {
public:
    WhisperModel() = default;

    const Tokenizer * tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    WhisperHParams hparams;
    WhisperWeights weights;
    Int8Packs int8;                // the repacked products, read by weights.int8
    ggml_context_ptr weights_ctx;  // the weight tensors' descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    // A legacy file, between its two load phases.
    std::string bin_path;
    std::vector<bin_loader::BinStreamSlot> bin_slots;
    std::vector<float> bin_mel_filters;
    std::vector<std::string> language_codes;
    std::vector<int32_t> language_token_ids;  // parallel to the codes; multilingual models only
    std::optional<MelFrontend> mel;
};

// Time spent per phase of a run, for the TRANSCRIBE_PERF_DEBUG lines.
struct WhisperPerf {
    struct Counter {
        int64_t us = 0;
        int64_t n = 0;
        void add(int64_t t) {
            us += t;
            ++n;
        }
    };
    Counter enc_build, enc_alloc, enc_compute, enc_get;
    Counter cross_build, cross_alloc, cross_compute;
    Counter prompt_build, prompt_alloc, prompt_compute, prompt_get, prompt_cpu;
    Counter step_build, step_alloc, step_compute, step_get, step_cpu;
    Counter prompt_suppress, prompt_ts, prompt_sample, prompt_logprob;
    Counter step_suppress, step_ts, step_sample, step_logprob;
    int32_t chunks = 0;
};

struct WhisperSession : transcribe_session {
    // The compute context went with the scratch: the next run makes a new one.
    void on_scratch_released() override { compute_ctx_size = 0; }

    WhisperEncOut enc_out;
    WhisperKvCache kv;
    size_t compute_ctx_size = 0;  // bytes of the compute context held, 0 = none
    bool use_flash_enc = true;
    bool use_flash_dec = true;

    std::vector<float> mel;         // the utterance, frame-major
    std::vector<float> window_mel;  // one window, zero-padded
    std::vector<float> enc_host;    // the encoder output, for language detection
    std::vector<float> logits;      // one row
    std::vector<double> sample_scratch;
    std::vector<transcribe_whisper_chunk_trace> traces;  // one per decoded window of the last run
    WhisperPerf perf;
};

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
// Capabilities and feature bits every Whisper model has: 16 kHz, segment
// timestamps, language detection, translation, mask 0x58f.
void apply_family_invariants(transcribe_model & model);

// The legacy single-file format's two loading phases.
transcribe_status load_from_bin_header(const char * path, transcribe_model ** out);
transcribe_status load_from_bin_weights(const transcribe_model_load_params * params, transcribe_model * model);

}  // namespace transcribe::whisper
