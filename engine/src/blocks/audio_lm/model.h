// What the audio-language-model families (an audio encoder whose vectors
// enter the prompt of a decoder-only language model) share around their own
// parameters and graphs: the stt.frontend.* keys and the log-mel front end
// they describe, the model's storage (tokenizer, weights, back ends, packed
// gate-up matrices), the session's caches, and the compute scratch of a run.
#pragma once

#include "base/backend.h"
#include "base/family.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/metadata.h"
#include "base/model.h"
#include "base/session.h"
#include "base/weights.h"
#include "blocks/audio_lm/decoder.h"
#include "blocks/gate_up.h"
#include "blocks/kv_cache.h"
#include "blocks/mel_frontend.h"
#include "blocks/tokenizer.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace transcribe::audio_lm {

// The stt.frontend.* keys of these files, in file order.
struct FrontendKeys {
    FrontendParams mel;  // type .. f_max, center, mel_norm (dither, mel_norm and center are recorded only)
    std::string pad_mode;
    int32_t chunk_length = 0;   // recorded only
    int32_t n_samples = 0;      // samples per encoder chunk where the family chunks by it
    int32_t nb_max_frames = 0;  // recorded only
    float global_log_mel_max = 1.5f;  // the "global" normalisation's ceiling, where a family reads it
};

// The decoder keys every family here reads, and what the tokenizer adds to
// them once the keys are in.
struct DecoderHParams {
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_vocab_size = 0;
    int32_t dec_max_position_embeddings = 0;  // the decoder's context limit
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t bos_id = -1;
    int32_t eos_id = -1;  // ends every decode
    int32_t vocab_size = 0;
};

causal_lm::DecoderShape decoder_shape(const DecoderHParams & hp);

// Reads them on the reader's chain: type, num_mels, sample_rate, n_fft,
// win_length, hop_length, window, normalize, dither, pre_emphasis, f_min,
// f_max (required), pad_mode ("reflect"), mel_norm ("slaney"), center (true),
// and chunk_length, n_samples, nb_max_frames: optional uint32 that stay 0
// when absent; another type logs "<family>: \"<key>\" has wrong type", 4.
KvReader & read_frontend(KvReader & reader, const gguf_context * ctx, const char * family, FrontendKeys & out);

// The fewest samples from which the front end of these keys gives at least `min_frames` frames.
int32_t shortest_input(const FrontendKeys & keys, int min_frames = 1);

// The model storage of every family here.
struct Model : transcribe_model {
    const Tokenizer * tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    std::string chat_template;    // kept with the model; nothing reads it
    ggml_context_ptr weight_ctx;  // the file's tensor descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles packed;
    std::unique_ptr<MelFrontend> frontend;  // built by load_weights

    // With weights and a front end: what a run needs.
    virtual bool runnable() const { return !plan.backends.empty() && frontend != nullptr; }
};

// The ids of a chat template's pieces.
struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;  // "Ċ", a line feed in byte-level form
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// Every piece looked up in that order: 0, or 4 with the first one missing
// logged as "<family>: chat-template piece ... not in tokenizer".
transcribe_status find_chat_tokens(const Tokenizer & tok, const char * family, ChatTokens & chat);

// The check bind_decoder takes for a tied token embedding of [hidden,
// vocab]: each wrong size logged as "<family>: dec.token_embd.weight
// ne[i]=.., expected ..".
std::function<bool(const ggml_tensor *)> embedding_check(const char * family, int64_t hidden, int64_t vocab);

// The first steps of a family's load_header: its table and variant (the
// file's, else `default_variant`), its invariants, then the capability and
// language keys, the tokenizer and the chat template (a wrong type only
// logged). The status of the first step that fails.
transcribe_status read_header(Loader & loader, Model & model, const ArchOps & ops, const char * family,
                              const char * default_variant, void (*invariants)(transcribe_model &));

// The tokenizer's piece count against the decoder's vocabulary and its end
// token: 0, or 4 with the reason logged.
transcribe_status check_tokenizer(const Model & model, const char * family, int32_t decoder_vocab);

// The tokenizer's piece count and its begin and end tokens into the
// family's parameters (vocab_size, bos_id, eos_id).
void copy_tokenizer_ids(const Model & model, DecoderHParams & hp);

// copy_tokenizer_ids, then check_tokenizer against the decoder's vocabulary
// (dec_vocab_size).
transcribe_status adopt_tokenizer(const Model & model, const char * family, DecoderHParams & hp);

// A family's load_header for its model M: TRANSCRIBE_ERR_INVALID_ARGUMENT
// without `out` or a file, then read_header under the table's name and
// `read(M &)`, the family's own keys and checks; the model is handed out only
// when both gave TRANSCRIBE_OK.
template <class M, class Read>
transcribe_status load_family_header(Loader & loader, transcribe_model ** out, const ArchOps & ops,
                                     const char * default_variant, void (*invariants)(transcribe_model &), Read read) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (loader.gguf() == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<M>();
    if (const transcribe_status s = read_header(loader, *model, ops, ops.name, default_variant, invariants);
        s != TRANSCRIBE_OK)
        return s;
    if (const transcribe_status s = read(*model); s != TRANSCRIBE_OK) return s;
    *out = model.release();
    return TRANSCRIBE_OK;
}

// The common part of load_weights, around the family's binder: the front end
// (its tables read from the file when present: TRANSCRIBE_ERR_GGUF when one
// is there but wrong), then load_tensors.
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, const char * family,
                               const FrontendKeys & keys, Model & model,
                               const std::function<transcribe_status(ggml_context *)> & bind,
                               causal_lm::DecoderWeights & decoder, const causal_lm::DecoderShape & shape,
                               const std::function<transcribe_status()> & transform = {});
// The tensor descriptions (4), bind (its status), the back ends of the load
// parameters, the weights, the family's load-time rewrites of them (when
// given; its status), and the decoder's packed gate-up matrices.
transcribe_status load_tensors(Loader & loader, const transcribe_model_load_params * params, const char * family,
                               Model & model, const std::function<transcribe_status(ggml_context *)> & bind,
                               causal_lm::DecoderWeights & decoder, const causal_lm::DecoderShape & shape,
                               const std::function<transcribe_status()> & transform = {});

// A family's load_weights for its model M, whose weights `bind(ctx,
// hparams, weights)` binds: TRANSCRIBE_ERR_INVALID_ARGUMENT for another model,
// else load_weights over the parameters' front-end keys and the weights'
// decoder.
template <class M, class Bind>
transcribe_status load_family_weights(Loader & loader, const transcribe_model_load_params * params,
                                      transcribe_model * base, Bind bind,
                                      const std::function<transcribe_status(M &)> & transform = {}) {
    auto * m = dynamic_cast<M *>(base);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::function<transcribe_status()> rewrite;
    if (transform) rewrite = [&] { return transform(*m); };
    return load_weights(
        loader, params, m->ops->name, m->hparams.frontend, *m,
        [&](ggml_context * ctx) { return bind(ctx, m->hparams, m->weights); }, m->weights.decoder,
        decoder_shape(m->hparams), rewrite);
}

// The one segment of a whole-utterance transcript: the text from 0 to the
// end of the samples (0 without a rate).
void add_whole_segment(transcribe_session & session, const std::string & text, int n_samples, int32_t rate);

// The session of every family here.
struct Session : transcribe_session {
    causal_lm::KvCache kv;          // single stream, sized by each run
    causal_lm::KvCache kv_batched;  // built by the first batched run
    int32_t batched_streams = 0;    // what kv_batched was built for
    int32_t batched_ctx = 0;
    std::vector<float> features;  // log-mel features of the last run
    bool flash_encoder = true;
    bool flash_decoder = true;
};

// The first-cache size of a family that sizes its cache in its first run
// (its out of memory then shows there).
inline constexpr int32_t k_lazy_cache = 0;

// Thread count, precision and context of the parameters, the decoder's flash
// switch on and the encoder's as given, then the environment's overrides,
// and the first single-stream cache of kv_positions positions (none for
// k_lazy_cache). False when that cache cannot be allocated.
bool init_session(Session & session, transcribe_model & model, const transcribe_session_params & params,
                  const causal_lm::DecoderShape & shape, int32_t kv_positions, bool encoder_flash = true);

// Logs "<family> init_context: KV cache allocation failed (…) — out of memory."
// with the decoder's sizes and returns the out-of-memory status.
transcribe_status kv_cache_failure(const char * family, const causal_lm::DecoderShape & shape, int32_t kv_positions);

// The interface's session opening for a family whose model is M and session
// S: missing arguments or another family's model give
// TRANSCRIBE_ERR_INVALID_ARGUMENT, a first cache that cannot be allocated
// gives TRANSCRIBE_ERR_OUT_OF_MEMORY with kv_cache_failure's message.
template <class M, class S, class ShapeOf>
transcribe_status open_session(const ArchOps & arch, transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out, ShapeOf shape_of, int32_t kv_positions,
                               bool encoder_flash = true) {
    if (out == nullptr || params == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto * m = dynamic_cast<M *>(model);
    if (m == nullptr || model->ops != &arch) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto session = std::make_unique<S>();
    const causal_lm::DecoderShape shape = shape_of(m->hparams);
    if (!init_session(*session, *m, *params, shape, kv_positions, encoder_flash))
        return kv_cache_failure(arch.name, shape, kv_positions);
    *out = session.release();
    return TRANSCRIBE_OK;
}

// A run's single-stream cache of at least `positions` (ensure_kv on the
// model's primary back end, of the session's cache type): 0, or 7 logged as
// "<family> run: KV cache allocation failed (n_ctx=.., .. kv-heads x ..
// head-dim x .. layers) — out of memory. Lower ...".
transcribe_status ensure_run_kv(Session & session, const transcribe_model & model, int32_t positions,
                                const causal_lm::DecoderShape & shape, const char * family);

// The decoder context of a session: context_limit at the decoder's positions.
int32_t decoder_context(const transcribe_session & session, const DecoderHParams & hp);

// The session's multi-stream cache for n streams of n_kv positions: the one
// there, cleared, when it was built for both, else a new one (of the
// session's cache type) with both recorded. False when it cannot be allocated.
bool ensure_kv_batched(Session & session, ggml_backend_t backend, int32_t n, int32_t n_kv,
                       const causal_lm::DecoderShape & shape);

// The cache type of a session: F32 in the F32 precision mode, else F16.
int32_t kv_type(const transcribe_session & session);

// The session's scheduler over the model's back ends, made when it has
// none: TRANSCRIBE_OK, or TRANSCRIBE_ERR_BACKEND when it cannot be made (not
// logged).
transcribe_status ensure_sched(SessionCore & session, const BackendPlan & plan);

// A new graph context of mib MiB of tensor descriptions, in place of the
// session's: TRANSCRIBE_OK, or TRANSCRIBE_ERR_OUT_OF_MEMORY when it cannot be
// made (not logged).
transcribe_status reset_compute_ctx(SessionCore & session, size_t mib);

}  // namespace transcribe::audio_lm
