/*
 * Fills a model from a GGUF file and prepares the sessions that decode with it. On the load path,
 * read_frontend and read_header take the settings and the tokenizer, then load_weights builds the
 * mel frontend and hands over to load_tensors, which binds, reads and packs the decoder's tensors.
 * A session starts in init_session, which fixes its precision and flash flags. The cache functions
 * take their element type from that precision through kv_type, so it must be set before they run.
 * Failures come back as a status or false, and the first one ends the function.
 */
#include "blocks/audio_lm/model.h"

#include "base/env.h"
#include "base/log.h"
#include "base/params.h"

#include <ggml-backend.h>

#include <utility>

namespace transcribe::audio_lm {

namespace {

// Passed to ggml_backend_sched_new as the graph size, from which ggml sizes its tables; graphs run
// on the scheduler have to fit it.
constexpr int kSchedNodes = 16384;
constexpr int kSessionKvType = causal_lm::KV_F16;

// An optional uint32 that stays 0 when absent.
transcribe_status optional_u32(const gguf_context * ctx, const char * family, const char * key, int32_t & out) {
    uint32_t value = 0;
    // An absent key passes both tests below: `out` keeps the value the caller gave it and the
    // result is still OK.
    const KvResult found = read_uint32_kv(ctx, key, value);
    if (found == KV_WRONG_TYPE) return log_error(TRANSCRIBE_ERR_GGUF, "%s: \"%s\" has wrong type", family, key);
    if (found == KV_READ) out = static_cast<int32_t>(value);
    return TRANSCRIBE_OK;
}

// The filterbank and window values stay unset here. load_weights adds them from the file before it
// builds the frontend, while shortest_input does without them.
MelConfig mel_config(const FrontendKeys & k) {
    MelConfig c;
    c.sample_rate = k.mel.sample_rate;
    c.num_mels = k.mel.num_mels;
    c.n_fft = k.mel.n_fft;
    c.win_length = k.mel.win_length;
    c.hop_length = k.mel.hop_length;
    c.pre_emphasis = k.mel.pre_emphasis;
    c.f_min = k.mel.f_min;
    c.f_max = k.mel.f_max;
    c.pad_mode = k.pad_mode;
    c.window = k.mel.window;
    c.normalize = k.mel.normalize;
    c.global_log_mel_max = k.global_log_mel_max;
    return c;
}

}  // namespace

// Returns the reader so that a family can go on chaining its own keys. The last three keys are
// optional: absent ones leave their fields as they were, but a wrong type puts an error status
// into the chain.
KvReader & read_frontend(KvReader & reader, const gguf_context * ctx, const char * family, FrontendKeys & k) {
    FrontendParams & m = k.mel;
    return reader.str("stt.frontend.type", m.type)
        .frontend(m)
        .f32("stt.frontend.f_min", m.f_min)
        .f32("stt.frontend.f_max", m.f_max)
        .str("stt.frontend.pad_mode", "reflect", k.pad_mode)
        .str("stt.frontend.mel_norm", "slaney", m.mel_norm)
        .flag("stt.frontend.center", true, m.center)
        .then([&] { return optional_u32(ctx, family, "stt.frontend.chunk_length", k.chunk_length); })
        .then([&] { return optional_u32(ctx, family, "stt.frontend.n_samples", k.n_samples); })
        .then([&] { return optional_u32(ctx, family, "stt.frontend.nb_max_frames", k.nb_max_frames); });
}

transcribe_status read_header(Loader & loader, Model & model, const ArchOps & ops, const char * family,
                              const char * default_variant, void (*invariants)(transcribe_model &)) {
    // Only the pointer is kept, so `ops` has to outlive the model.
    model.ops = &ops;
    model.variant = loader.variant.empty() ? default_variant : loader.variant;
    model.backend_name.clear();
    // The family's hook runs before the file's keys are read, so the capability and language
    // readers work on a model it has already set up.
    invariants(model);
    model.set_languages({});
    const gguf_context * gguf = loader.gguf();
    if (const transcribe_status s = read_capability_kv(gguf, model.caps); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = read_languages_kv(gguf, model); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = model.tokenizer_.load(gguf); s != TRANSCRIBE_OK) return s;
    // The result is not tested: a file without a chat template still loads.
    read_optional_string_kv(gguf, "tokenizer.chat_template", family, "", model.chat_template);
    return TRANSCRIBE_OK;
}

// The argmax over the logits is used as a token id, so both sizes must agree. With 1024 logits and
// 1000 pieces, ids 1000 to 1023 could be chosen and have no text.
transcribe_status check_tokenizer(const Model & model, const char * family, int32_t decoder_vocab) {
    const auto pieces = static_cast<int32_t>(model.tokenizer_.pieces.size());
    if (pieces != decoder_vocab)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", family, pieces,
                         decoder_vocab);
    // Without an end token the greedy loop could stop only on repetition or at its budget.
    if (model.tokenizer_.eos_token_id < 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: GGUF tokenizer has no eos_token_id", family);
    return TRANSCRIBE_OK;
}

void copy_tokenizer_ids(const Model & model, DecoderHParams & hp) {
    hp.vocab_size = static_cast<int32_t>(model.tokenizer_.pieces.size());
    hp.bos_id = model.tokenizer_.bos_token_id;
    hp.eos_id = model.tokenizer_.eos_token_id;
}

// hp.dec_vocab_size must already be read, as it is what the piece count is compared with. The ids
// are copied first and stay in `hp` even when the check fails.
transcribe_status adopt_tokenizer(const Model & model, const char * family, DecoderHParams & hp) {
    copy_tokenizer_ids(model, hp);
    return check_tokenizer(model, family, hp.dec_vocab_size);
}

transcribe_status find_chat_tokens(const Tokenizer & tok, const char * family, ChatTokens & chat) {
    // U+010A is how byte-level BPE vocabularies spell the newline: byte 0x0A is unprintable and is
    // shifted up by 0x100. Each entry points into `chat`, so a failed search leaves the earlier
    // ids filled in and the failing one negative.
    const std::pair<const char *, int32_t *> pieces[] = {
        {"<|im_start|>", &chat.im_start}, {"<|im_end|>", &chat.im_end}, {"\u010a", &chat.newline},
        {"system", &chat.system},         {"user", &chat.user},         {"assistant", &chat.assistant},
    };
    for (const auto & [piece, id] : pieces) {
        *id = tok.find(piece);
        if (*id < 0)
            return log_error(TRANSCRIBE_ERR_GGUF, "%s: chat-template piece \"%s\" not in tokenizer", family, piece);
    }
    return TRANSCRIBE_OK;
}

std::function<bool(const ggml_tensor *)> embedding_check(const char * family, int64_t hidden, int64_t vocab) {
    // Captures by value, so the check may outlive this call, but `family` is copied as a pointer
    // and its text must last as long. ne[0] is ggml's innermost dimension, hence hidden before
    // vocab.
    return [=](const ggml_tensor * e) {
        const int64_t want[2] = {hidden, vocab};
        for (int i = 0; i < 2; ++i) {
            if (e->ne[i] == want[i]) continue;
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: dec.token_embd.weight ne[%d]=%lld, expected %lld", family, i,
                    static_cast<long long>(e->ne[i]), static_cast<long long>(want[i]));
            return false;
        }
        return true;
    };
}

causal_lm::DecoderShape decoder_shape(const DecoderHParams & hp) {
    // Filled by position, and the fields are all int32_t: a changed order in DecoderShape would
    // still compile and swap sizes silently.
    return {hp.dec_n_layers, hp.dec_hidden, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
            hp.dec_vocab_size};
}

int32_t shortest_input(const FrontendKeys & keys, int min_frames) {
    return mel_shortest_input(mel_config(keys), min_frames);
}

void add_whole_segment(transcribe_session & s, const std::string & text, int n_samples, int32_t rate) {
    transcribe_session::SegmentEntry segment;
    segment.text = text;
    // Widened before the multiplication, since in 32 bits n_samples * 1000 would overflow past
    // 2147483 samples, about 134 s at 16 kHz. 48000 samples at 16000 give 3000 ms; a rate of 0
    // gives 0 instead of a division by zero.
    segment.t1_ms = rate > 0 ? int64_t{n_samples} * 1000 / rate : 0;
    s.segments.push_back(std::move(segment));
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, const char * family,
                               const FrontendKeys & keys, Model & m,
                               const std::function<transcribe_status(ggml_context *)> & bind,
                               causal_lm::DecoderWeights & decoder, const causal_lm::DecoderShape & shape,
                               const std::function<transcribe_status()> & transform) {
    MelConfig config = mel_config(keys);
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, and the filterbank holds one weight per
    // mel and bin: 80 mels with n_fft 400 need 80 * 201 = 16080 values.
    const uint64_t bins = static_cast<uint64_t>(keys.mel.num_mels) * static_cast<uint64_t>(keys.mel.n_fft / 2 + 1);
    const char * path = loader.path.c_str();
    // Results of 0 and 1 both let the load go on; only higher ones end it.
    if (load_common::read_f32_tensor_checked(loader.gguf(), path, "frontend.mel_filterbank", bins, family,
                                             config.mel_filterbank) > 1 ||
        load_common::read_f32_tensor_checked(loader.gguf(), path, "frontend.window",
                                             static_cast<uint64_t>(keys.mel.win_length), family,
                                             config.window_values) > 1)
        return TRANSCRIBE_ERR_GGUF;
    m.frontend = std::make_unique<MelFrontend>(config);
    return load_tensors(loader, params, family, m, bind, decoder, shape, transform);
}

transcribe_status load_tensors(Loader & loader, const transcribe_model_load_params * params, const char * family,
                               Model & m, const std::function<transcribe_status(ggml_context *)> & bind,
                               causal_lm::DecoderWeights & decoder, const causal_lm::DecoderShape & shape,
                               const std::function<transcribe_status()> & transform) {
    const char * path = loader.path.c_str();
    gguf_context_ptr gguf = load_common::reopen_tensor_descriptions(path, family, m.weight_ctx);
    if (!gguf) return TRANSCRIBE_ERR_GGUF;
    // Binding needs just the tensor descriptions, so a missing or misshapen tensor is refused
    // before a backend is started or weight data is read.
    if (const transcribe_status st = bind(m.weight_ctx.get()); st != TRANSCRIBE_OK) return st;
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    if (const transcribe_status st = load_common::init_backends(request, device, family, m.plan); st != TRANSCRIBE_OK)
        return st;
    m.primary_backend = m.plan.primary;
    m.backend_name = ggml_backend_name(m.plan.primary);
    const transcribe_status loaded =
        load_common::load_weights(path, gguf.get(), m.weight_ctx.get(), m.plan, params, family, m.storage);
    // The bound tensors belong to m.weight_ctx, so the file's descriptions can go once the data is
    // loaded, on failure too.
    gguf.reset();
    if (loaded != TRANSCRIBE_OK) return loaded;
    // Runs between loading and packing: it needs the data in place, and the packed gate and up
    // matrices must be made from what it leaves.
    if (transform) {
        if (const transcribe_status st = transform(); st != TRANSCRIBE_OK) return st;
    }
    return causal_lm::pack_decoder_gate_up(m.plan.primary, shape, decoder, m.packed, family);
}

transcribe_status kv_cache_failure(const char * family, const causal_lm::DecoderShape & shape, int32_t kv_positions) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                     "\u2014 out of memory.",
                     family, kv_positions, shape.n_kv_heads, shape.head_dim, shape.n_layers);
}

bool init_session(Session & s, transcribe_model & model, const transcribe_session_params & params,
                  const causal_lm::DecoderShape & shape, int32_t kv_positions, bool encoder_flash) {
    s.model = &model;
    s.n_threads = params.n_threads;
    s.precision = params.precision;
    // A caller's struct may be too short to contain n_ctx; the field is then not read, and 0
    // counts as not set.
    s.n_ctx = covers(params, TRANSCRIBE_MIN_SIZE(transcribe_session_params, n_ctx)) ? params.n_ctx : 0;
    s.flash_encoder = encoder_flash;
    s.flash_decoder = true;
    // After the defaults, which would otherwise overwrite what the environment asks for.
    flash::apply_env_overrides(s.flash_encoder, s.flash_decoder);
    // No cache is allocated yet; ensure_run_kv makes one when a run knows how many positions it
    // needs.
    if (kv_positions == k_lazy_cache) return true;
    return causal_lm::kv_init(s.kv, model.primary_backend, kv_positions, shape.n_kv_heads, shape.head_dim,
                              shape.n_layers, kv_type(s));
}

transcribe_status ensure_run_kv(Session & s, const transcribe_model & model, int32_t positions,
                                const causal_lm::DecoderShape & shape, const char * family) {
    if (causal_lm::ensure_kv(s.kv, model.primary_backend, positions, shape, kv_type(s))) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) \u2014 out "
                     "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                     family, positions, shape.n_kv_heads, shape.head_dim, shape.n_layers);
}

int32_t decoder_context(const transcribe_session & session, const DecoderHParams & hp) {
    return causal_lm::context_limit(session, hp.dec_max_position_embeddings);
}

// Reuse needs an exact match of both sizes, unlike ensure_kv, which also accepts a larger cache.
// After a batch of 4 streams, one of 3 allocates anew.
bool ensure_kv_batched(Session & s, ggml_backend_t backend, int32_t n, int32_t n_kv,
                       const causal_lm::DecoderShape & shape) {
    if (s.kv_batched.k != nullptr && s.batched_streams == n && s.batched_ctx == n_kv) {
        ggml_backend_buffer_clear(s.kv_batched.buffer.get(), 0);
        return true;
    }
    // The old cache goes first so that both never take memory together. The recorded sizes are
    // zeroed with it and set again only on success, so a failed allocation leaves none that match.
    s.kv_batched.free();
    s.batched_streams = s.batched_ctx = 0;
    if (!causal_lm::kv_init_batched(s.kv_batched, backend, n_kv, shape.n_kv_heads, shape.head_dim, shape.n_layers, n,
                                    kv_type(s)))
        return false;
    s.batched_streams = n;
    s.batched_ctx = n_kv;
    return true;
}

int32_t kv_type(const transcribe_session & session) {
    return session.precision == TRANSCRIBE_PRECISION_F32 ? causal_lm::KV_F32 : kSessionKvType;
}

transcribe_status ensure_sched(SessionCore & s, const BackendPlan & plan) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    // A copy, because ggml takes a non-const array. Its order is the scheduler's priority, earlier
    // backends being preferred.
    std::vector<ggml_backend_t> backends = plan.backends;
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kSchedNodes, false,
                                     true);
    return s.sched != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

transcribe_status reset_compute_ctx(SessionCore & s, size_t mib) {
    s.graph_ctx.reset();  // first, so two contexts never live at once
    // The size is in MiB: 8 << 20 is 8388608 bytes. The final `true` is no_alloc, so the context
    // holds only tensor and graph records. Tensors from the previous context are dangling after
    // this call.
    s.graph_ctx.reset(ggml_init(ggml_init_params{mib << 20, nullptr, true}));
    return s.graph_ctx ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace transcribe::audio_lm
