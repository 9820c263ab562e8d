// A Cohere v2 recognition session, and the records its run passes between
// encoding, decoding, alignment and result assembly.
#pragma once

#include "arch/cohere_v2/alignment.h"
#include "arch/cohere_v2/cohere_v2.h"
#include "arch/cohere_v2/decoder.h"
#include "base/internal.h"
#include "base/session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace transcribe::cohere_v2 {

struct CohereV2Session : transcribe_session {
    void on_scratch_released() override;

    std::vector<float> mel;                       // the current piece's spectrogram
    std::vector<std::unique_ptr<KvCache>> caches;  // one per decode stream, kept across runs
    // The static step graph while it is reused (it lives in the compute context).
    DecodeGraph static_graph;
    std::vector<size_t> static_streams;
    bool static_built = false;
};

struct RunConfig {
    std::vector<int32_t> prompt;  // prefix, style token, language token
    std::string language;         // as requested, or "auto"
    int32_t timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    uint8_t dump_level = 0;  // 0 none, 1 decoder, 2 light, 3 full
    int32_t max_seq = 0;     // prompt plus generated tokens
    bool kv_f16 = false;
};

struct EncodeOptions {
    bool with_timestamp_heads = false;
    int32_t dump_level = 0;
    bool long_form = false;
    const char * dump_suffix = nullptr;
};

struct Encoded {
    int32_t n_sub_frames = 0, n_frames = 0, n_valid = 0;
    std::vector<float> enc_out;          // V x dec_d_model
    std::vector<float> ctc_logits;       // T x classes, or empty
    std::vector<float> boundary_logits;  // n_sub_frames x 2, or empty
    int64_t mel_us = 0, encode_us = 0;
};

struct PieceResult {
    std::string text;
    std::vector<AlignedWord> words;
    std::string align_error;
    int32_t n_frames = 0;  // samples / hop
    bool truncated = false;
};

struct DecodeRequest {
    const std::vector<int32_t> * prompt = nullptr;
    int32_t max_seq = 0;
    bool kv_f16 = false;
    int32_t dump_level = 0;
    bool long_form = false;
};

struct StreamOut {
    std::vector<int32_t> tokens;  // generated, without the prompt and end-of-text
    bool eos = false;
    bool truncated = false;
};

// Whether the CPU back end reports its tinyBLAS matrix kernels (once per process).
bool cpu_has_tinyblas();
// Whether decoding uses the static step graph: off the CPU-kind back ends.
bool uses_static_steps(BackendKind kind);
// Tests run the static form on the CPU through this; nothing else sets it.
void force_static_steps_for_tests(bool on);

// The session's compute context for the next graph: TRANSCRIBE_OK or TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status new_compute_ctx(CohereV2Session & s, size_t tensors, size_t nodes, size_t extra);
transcribe_status ensure_sched(CohereV2Session & s, const CohereV2Model & m);
transcribe_status alloc_and_compute(CohereV2Session & s, ggml_cgraph * graph, const std::function<void()> & fill,
                                    const char * name);
void dump_list(const std::vector<std::pair<std::string, ggml_tensor *>> & dumps);

transcribe_status decode_streams(CohereV2Session & s, const CohereV2Model & m, const std::vector<const Encoded *> & pieces,
                                 const DecodeRequest & request, std::vector<StreamOut> & out);
void align_piece(const CohereV2Model & m, const RunConfig & config, const Encoded & piece, bool dump, PieceResult & out);
// The session's text, segments and words from the pieces, in time order.
void assemble_result(transcribe_session & s, const CohereV2Model & m, const RunConfig & config,
                     const std::vector<PieceResult> & pieces);

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params);

}  // namespace transcribe::cohere_v2
