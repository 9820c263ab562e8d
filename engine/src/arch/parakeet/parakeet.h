// The Parakeet family: a FastConformer encoder (8x convolutional
// subsampling, relative-position Conformer blocks) with a TDT, RNN-T or CTC
// head decoded on the host, optional voice-activity head, prompt
// conditioning and speaker kernels. The model and session objects, the
// loaders and the family's operations table.
#pragma once

#include "arch/parakeet/chunk_emitter.h"
#include "arch/parakeet/decoder.h"
#include "arch/parakeet/hparams.h"
#include "arch/parakeet/tensors.h"
#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/session.h"
#include "base/weights.h"
#include "blocks/mel_frontend.h"
#include "blocks/phrase_boost.h"
#include "blocks/sortformer/stream.h"
#include "blocks/sortformer/weights.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::parakeet {

inline constexpr const char * kDefaultVariant = "tdt-0.6b-v2";

class ParakeetModel : public transcribe_model {
public:
    ParakeetModel() = default;

    const Tokenizer * tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    ParakeetHParams hparams;
    // The regular-attention copy a buffered-streaming checkpoint runs offline.
    std::optional<ParakeetHParams> offline_hparams;
    ParakeetWeights weights;
    ggml_context_ptr tensors;  // the weight tensors' descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context_ptr bn_ctx;  // folded batch norms
    SafeBufferPtr bn_buffer;
    ggml_context_ptr promoted_ctx;  // F32 copies of F16 pointwise kernels
    SafeBufferPtr promoted_buffer;
    std::optional<MelFrontend> mel;
    HostDecoderWeights host;
    bool diarizer_embedded = false;
    std::string diarizer_prefix;
    // The Sortformer diarizer a multitalker file carries, its folded batch
    // norms and its own front end.
    std::unique_ptr<sortformer::SortformerEmbedded> diarizer;
    sortformer::FusedBatchNorm diarizer_bn;
    std::optional<MelFrontend> diarizer_mel;
};

// Buffered streaming's window bookkeeping, in samples of the stream.
struct BufferedStream {
    int32_t left_frames = 0, chunk_frames = 0, right_frames = 0;
    int64_t left_samples = 0, chunk_samples = 0, right_samples = 0;
    int64_t position = 0;        // stream samples taken into windows, look-ahead included
    int64_t left_available = 0;  // left-context samples of the last window
    int64_t last_span = 0;       // its chunk plus extra right samples
    int64_t pending = 0;         // look-ahead received beyond the last chunk
    int64_t base = 0;            // stream samples dropped from the front of the buffer
    bool first_done = false;
    int32_t chunk_index = 0;
};

// One recognition context; the buffers of the last run stay for the next.
struct ParakeetSession : transcribe_session {
    void on_scratch_released() override { stream_graph.invalidate(); }
    // The language the stream began with, or null.
    const char * stream_language() const { return has_stream_language ? stream_language_text.c_str() : nullptr; }

    std::vector<float> features;        // mel-major, or the packed batch
    std::vector<float> positions;       // the relative-position table
    std::vector<float> mask;            // the attention mask
    std::vector<float> encoder_output;  // frames of d values
    std::vector<TdtToken> raw_tokens;
    std::vector<std::string> boost_terms;  // the terms `boost` was built from
    PhraseBoost boost;
    sortformer::DiarStreamScratch diarizer_scratch;  // multitalker's diarisation

    // Streaming: the samples not yet dropped, the begin's run parameters
    // (their language held here), the per-stream records and the graph cache.
    std::vector<float> stream_samples;
    int64_t stream_total = 0;
    transcribe_run_params stream_params{};
    std::string stream_language_text;
    bool has_stream_language = false;
    std::vector<float> stream_mel;
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder_state;
    StreamGraphCache stream_graph;
    BufferedStream buffered;
    bool stream_buffered = false;
    // A chunk that failed after its compute: every feed answers it until the next begin.
    transcribe_status stream_failure = TRANSCRIBE_OK;
};

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
// Slot 1 only: "PKST" for cache-aware (style 1), "PKBS" for buffered (style 2) streaming.
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);
// The capabilities and feature bits every Parakeet model has.
void apply_family_invariants(transcribe_model & model);
// Folds each block's batch norm into a scale and shift on the CPU back end: TRANSCRIBE_OK or
// TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status fuse_batch_norm(ParakeetModel & model);
// F32 copies of F16 pointwise kernels when the primary back end is the CPU.
transcribe_status promote_conv_pw_to_f32_on_cpu(ParakeetModel & model);

}  // namespace transcribe::parakeet
