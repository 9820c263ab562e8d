// The run side of the family: sessions, one utterance (one pass or long-form
// pieces), several utterances together, and encoding a piece.
#include "arch/cohere_v2/chunker.h"
#include "arch/cohere_v2/encoder.h"
#include "arch/cohere_v2/session.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <memory>

namespace transcribe::cohere_v2 {
namespace {

// Turns audio samples into a session result. A run checks its model and parameters, builds a
// RunConfig, and takes the audio whole or cut into pieces; a piece goes through mel, encoder,
// decode_streams and, for word times, align_piece, and assemble_result writes the text into the
// session. The batch entry encodes the short utterances one by one, decodes them together, then
// handles the long ones in sequence. The graph helpers share one compute context and one scheduler
// per session, so building a graph discards the previous one, and its outputs must be copied out
// first.
constexpr const char * kName = "cohere_v2";

bool gpu_like(BackendKind k) {
    return k == BACKEND_METAL || k == BACKEND_VULKAN || k == BACKEND_CUDA || k == BACKEND_ROCM || k == BACKEND_SYCL ||
           k == BACKEND_GPU;
}

// Dumping needs the debug switch first. With it on, an unset or empty variable means the full
// level 3, while an unknown value warns and dumps nothing.
uint8_t dump_level_from_env() {
    if (!debug::enabled()) return 0;
    const char * v = env::str("TRANSCRIBE_COHERE_V2_DUMP_LEVEL");
    const std::string value = v != nullptr ? v : "";
    if (value.empty() || value == "full") return 3;
    if (value == "light") return 2;
    if (value == "decoder") return 1;
    if (value == "none") return 0;
    log_msg(TRANSCRIBE_LOG_WARN, "%s: unknown TRANSCRIBE_COHERE_V2_DUMP_LEVEL=%s; dumping nothing", kName, value.c_str());
    return 0;
}

// The position of `want` in `list`, the last match counting; -1 when absent.
int last_index(const std::vector<std::string> & list, const std::string & want) {
    int found = -1;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == want) found = static_cast<int>(i);
    }
    return found;
}

// Builds the prompt in a fixed order: the model's prefix tokens, one style token, one language
// token. Null params mean the default style, automatic language and automatic timestamps. The
// session is only read here, so a rejected request leaves its previous result untouched.
transcribe_status make_run_config(const CohereV2Session & s, const CohereV2Model & m, const transcribe_run_params * p,
                                  RunConfig & cfg) {
    const HParams & hp = m.hparams;
    cfg.prompt = hp.prefix_token_ids;
    const int32_t style_request = p != nullptr ? p->transcript_style : 0;
    const std::string style = style_request == TRANSCRIBE_STYLE_CLEAN      ? "clean"
                              : style_request == TRANSCRIBE_STYLE_VERBATIM ? "verbatim"
                                                                           : hp.default_transcript_style;
    const int style_at = last_index(hp.transcript_styles, style);
    if (style_at < 0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s: transcript style \"%s\" is not in the model's prompt",
                         kName, style.c_str());
    // The index found in the list of names is used directly in the list of token ids, so the two
    // must run parallel. The language lookup below relies on the same pairing.
    cfg.prompt.push_back(hp.transcript_style_token_ids[static_cast<size_t>(style_at)]);
    if (p != nullptr && p->language != nullptr && p->language[0] != '\0') {
        const int at = last_index(hp.languages, p->language);
        if (at < 0) return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "%s: unsupported language \"%s\"", kName, p->language);
        cfg.language = p->language;
        cfg.prompt.push_back(hp.language_token_ids[static_cast<size_t>(at)]);
    } else {
        cfg.language = "auto";
        cfg.prompt.push_back(hp.auto_language_token_id);
    }
    const int32_t ts = p != nullptr ? p->timestamps : TRANSCRIBE_TIMESTAMPS_AUTO;
    // Only NONE and other explicit kinds pass through unchanged; AUTO and TOKEN both become WORD,
    // so later code tests for WORD alone.
    cfg.timestamps = ts == TRANSCRIBE_TIMESTAMPS_AUTO || ts == TRANSCRIBE_TIMESTAMPS_TOKEN ? TRANSCRIBE_TIMESTAMPS_WORD : ts;
    cfg.dump_level = dump_level_from_env();
    // The session's n_ctx can lower the model's limit but not raise it. With max_length 1024, an
    // n_ctx of 0 or 4096 gives 1024, and 200 gives 200.
    cfg.max_seq = s.n_ctx > 0 && s.n_ctx < hp.max_length ? s.n_ctx : hp.max_length;
    // The cap counts the prompt as well as the generated tokens, so at least one position must
    // remain. A 10-token prompt fails with a cap of 10 and passes with 11, which allows one
    // generated token.
    if (static_cast<int64_t>(cfg.prompt.size()) >= cfg.max_seq)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s: n_ctx %d leaves no room for the %zu-token prompt", kName,
                         cfg.max_seq, cfg.prompt.size());
    cfg.kv_f16 = s.precision == TRANSCRIBE_PRECISION_F16;
    return TRANSCRIBE_OK;
}

// Runs one piece through the mel frontend and the encoder and copies what later stages need into
// host vectors. The copies matter because decoding rebuilds the compute context and resets the
// scheduler, after which this graph's tensors are gone. INVALID_ARGUMENT here means audio that is
// too short, which the long-form loop treats as a piece it may skip.
transcribe_status encode_piece(CohereV2Session & s, const CohereV2Model & m, const float * samples, size_t n,
                               const EncodeOptions & opt, Encoded & out) {
    const HParams & hp = m.hparams;
    const int32_t hop = hp.frontend.hop_length;
    if (n < 2 * static_cast<size_t>(hop))
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s: audio too short (%zu samples, need >= %d)", kName, n, 2 * hop);
    const int L = opt.dump_level;
    int64_t start = ggml_time_us();
    int n_mels = 0, n_frames = 0;
    if (const transcribe_status st = m.frontend->compute(samples, n, s.mel, n_mels, n_frames, 0, 0); st != TRANSCRIBE_OK)
        return log_error(st, "%s: mel frontend failed (%s)", kName, transcribe_status_string(st));
    out.mel_us = ggml_time_us() - start;
    // Whole hops in the audio. The frontend must return exactly one frame more: with a hop of 160,
    // 16000 samples give 100 sub-frames and 101 mel frames. Any other shape is refused before it
    // can size the graph.
    out.n_sub_frames = static_cast<int32_t>(n / static_cast<size_t>(hop));
    if (n_mels != hp.num_mel_bins || n_frames != out.n_sub_frames + 1)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s: unexpected mel shape [%d, %d] for %zu samples", kName, n_mels,
                         n_frames, n);
    // The mel input is dumped from level 1 for long form but from level 2 for a single pass.
    if ((opt.long_form && L >= 1) || (!opt.long_form && L >= 2)) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "encoder");
    }
    if (const transcribe_status st = new_compute_ctx(s, 65536, 32768, 4096); st != TRANSCRIBE_OK) return st;
    EncoderConfig cfg;
    cfg.n_frames = n_frames;
    cfg.n_sub_frames = out.n_sub_frames;
    cfg.with_timestamp_heads = opt.with_timestamp_heads ? 1 : 0;
    cfg.dump_level = L;
    cfg.long_form = opt.long_form;
    // Both direct convolution forms are chosen together, on a GPU-like primary back end or
    // whenever the weights are quantized.
    cfg.direct_pointwise = cfg.direct_depthwise = gpu_like(m.plan.primary_kind) || m.weights_quantized;
    cfg.taps_boundary = m.plan.primary_kind == BACKEND_METAL;
    const EncoderGraph g = build_encoder_graph(s.graph_ctx.get(), m.weights, hp, cfg);
    // The graph builder works out how many encoder frames hold real audio; with none there is
    // nothing to decode, so the piece is refused before anything is allocated.
    if (g.n_valid < 1) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s: audio too short for the encoder", kName);
    if (hp.enc_max_position_embeddings > 0 && g.n_frames_out > hp.enc_max_position_embeddings)
        log_msg(TRANSCRIBE_LOG_WARN,
                "%s: %d encoder frames exceed the trained %d (max_position_embeddings); proceeding (RoPE, soft window)",
                kName, g.n_frames_out, hp.enc_max_position_embeddings);
    if (const transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;
    // The rotary tables are computed on the host while the inputs are filled, so they are
    // collected there, and only when the full single-pass dump will write them.
    const bool keep_rope = L > 2 && !opt.long_form;
    std::vector<float> cos, sin;
    start = ggml_time_us();
    const transcribe_status st = alloc_and_compute(
        s, g.graph,
        [&] {
            // Input tensors have no memory until the scheduler has allocated the graph, so the
            // filling is passed as a callback that runs between allocation and compute.
            ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
            fill_encoder_inputs(g, hp, keep_rope ? &cos : nullptr, keep_rope ? &sin : nullptr);
        },
        "encoder");
    if (st != TRANSCRIBE_OK) return st;
    out.encode_us = ggml_time_us() - start;
    out.n_frames = g.n_frames_out;
    out.n_valid = g.n_valid;
    // Reads only the first n_valid frames, leaving out the padded tail. The cross caches are later
    // sized from the same n_valid, so the two must agree.
    out.enc_out.resize(static_cast<size_t>(g.n_valid) * hp.dec_d_model);
    ggml_backend_tensor_get(g.enc_out, out.enc_out.data(), 0, out.enc_out.size() * sizeof(float));
    // Emptied first so that an Encoded without timestamp heads reports empty logits. The two heads
    // come as a pair: the CTC tensor being present is taken to mean the boundary tensor is too.
    out.ctc_logits.clear();
    out.boundary_logits.clear();
    if (g.ctc_logits != nullptr) {
        out.ctc_logits.resize(static_cast<size_t>(ggml_nelements(g.ctc_logits)));
        ggml_backend_tensor_get(g.ctc_logits, out.ctc_logits.data(), 0, out.ctc_logits.size() * sizeof(float));
        out.boundary_logits.resize(static_cast<size_t>(ggml_nelements(g.boundary_logits)));
        ggml_backend_tensor_get(g.boundary_logits, out.boundary_logits.data(), 0,
                                out.boundary_logits.size() * sizeof(float));
    }
    if (keep_rope) {
        const int64_t shape[2] = {hp.enc_head_dim, g.n_frames_out};
        debug::dump_host_f32("enc.rope.cos", cos.data(), static_cast<int64_t>(cos.size()), shape, 2, "encoder");
        debug::dump_host_f32("enc.rope.sin", sin.data(), static_cast<int64_t>(sin.size()), shape, 2, "encoder");
    }
    dump_list(g.dumps);
    // The suffix has three states: null writes nothing, an empty one writes the encoder output
    // under its plain name, and one such as ".b3" also writes the boundary logits, keeping batch
    // utterances apart.
    if (opt.dump_suffix != nullptr && debug::enabled()) {
        const std::string suffix = opt.dump_suffix;
        const int64_t enc_shape[2] = {hp.dec_d_model, g.n_valid};
        debug::dump_host_f32(("dec.enc_out" + suffix).c_str(), out.enc_out.data(),
                             static_cast<int64_t>(out.enc_out.size()), enc_shape, 2, "encoder");
        if (!suffix.empty() && !out.boundary_logits.empty()) {
            const int64_t shape[2] = {2, out.n_sub_frames};
            debug::dump_host_f32(("wbh.logits" + suffix).c_str(), out.boundary_logits.data(),
                                 static_cast<int64_t>(out.boundary_logits.size()), shape, 2, "encoder");
        }
    }
    return TRANSCRIBE_OK;
}

DecodeRequest request_of(const RunConfig & cfg, int32_t dump_level, bool long_form) {
    // Holds a pointer to the config's prompt, not a copy, so the RunConfig must outlive the
    // request. The values follow the field order of DecodeRequest.
    return {&cfg.prompt, cfg.max_seq, cfg.kv_f16, dump_level, long_form};
}

// Transcribes one utterance, looping over its pieces. A failure or abort ends the loop, but pieces
// already finished are still assembled, so the session can hold a partial transcript alongside an
// error status. Callers clear the session's old result first.
transcribe_status transcribe_one(CohereV2Session & s, const CohereV2Model & m, const float * samples, size_t n,
                                 const RunConfig & cfg, bool with_dumps) {
    const HParams & hp = m.hparams;
    const int L = with_dumps ? cfg.dump_level : 0;
    const ChunkerParams cp{hp.frontend.sample_rate, hp.chunk_max_audio_clip_s, hp.chunk_overlap_s,
                           hp.chunk_energy_window_samples};
    // Audio that fits becomes a single span from 0 to n, so both forms share the loop below.
    const bool long_form = !fits_single_pass(n, cp);
    const std::vector<ChunkSpan> pieces =
        long_form ? split_audio_chunks_energy(samples, n, cp) : std::vector<ChunkSpan>{{0, n}};
    if (long_form) {
        std::string list;
        for (const ChunkSpan & p : pieces) list += " [" + std::to_string(p.begin) + ", " + std::to_string(p.end) + ")";
        log_msg(TRANSCRIBE_LOG_INFO, "%s: long form: %zu samples -> %zu piece(s):%s", kName, n, pieces.size(),
                list.c_str());
    }
    std::vector<PieceResult> results;
    transcribe_status failure = TRANSCRIBE_OK;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    // The lowest dump level at which the timestamp heads are computed even though no word times
    // were asked for.
    const int G = long_form ? 1 : 2;
    for (size_t j = 0; j < pieces.size() && failure == TRANSCRIBE_OK; ++j) {
        if (s.abort_requested()) break;
        const bool prefixed = long_form && L > 0;
        // Names dumped for this piece get a prefix such as "chunk.2.". Every way out of the loop
        // body after this push has to pop it, including the skip of a short piece.
        if (prefixed) debug::push_name_prefix(("chunk." + std::to_string(j) + ".").c_str());
        const size_t length = static_cast<size_t>(pieces[j].end - pieces[j].begin);
        EncodeOptions opt;
        opt.with_timestamp_heads = cfg.timestamps == TRANSCRIBE_TIMESTAMPS_WORD || L >= G;
        opt.dump_level = L;
        opt.long_form = long_form;
        opt.dump_suffix = !long_form && L > 0 ? "" : nullptr;
        Encoded e;
        PieceResult piece;
        piece.n_frames = static_cast<int32_t>(length / static_cast<size_t>(hp.frontend.hop_length));
        transcribe_status st = encode_piece(s, m, samples + pieces[j].begin, length, opt, e);
        // A long-form piece that is too short is dropped only once an earlier piece has a result;
        // a first piece that fails this way fails the run. The empty result is still stored
        // because its n_frames moves the time offset of the pieces after it.
        if (st == TRANSCRIBE_ERR_INVALID_ARGUMENT && long_form && !results.empty()) {
            log_msg(TRANSCRIBE_LOG_WARN, "%s: skipping %zu-sample long-form piece %zu (too short)", kName, length, j);
            results.push_back(std::move(piece));
            if (prefixed) debug::pop_name_prefix();
            continue;
        }
        if (st == TRANSCRIBE_OK) {
            const int64_t start = ggml_time_us();
            std::vector<StreamOut> outs;
            st = decode_streams(s, m, {&e}, request_of(cfg, L, long_form), outs);
            if (st == TRANSCRIBE_OK) {
                piece.text = m.text.decode(outs[0].tokens.data(), outs[0].tokens.size());
                piece.truncated = outs[0].truncated;
                // Alignment takes the decoded text and the logits from the encoder, so it must
                // come after both. Its time is counted as decode time.
                if (cfg.timestamps == TRANSCRIBE_TIMESTAMPS_WORD) align_piece(m, cfg, e, L >= 2 && !long_form, piece);
            }
            decode_us += ggml_time_us() - start;
            mel_us += e.mel_us;
            encode_us += e.encode_us;
        }
        if (prefixed) debug::pop_name_prefix();
        // An aborted piece is dropped whole, along with any tokens it had already decoded; only
        // the pieces before it are kept.
        if (st == TRANSCRIBE_ERR_ABORTED) {
            s.aborted = true;
            break;
        }
        if (st != TRANSCRIBE_OK) {
            failure = st;
            break;
        }
        results.push_back(std::move(piece));
    }
    s.mel_us = mel_us, s.encode_us = encode_us, s.decode_us = decode_us;
    // With no finished piece there is nothing to assemble, and the session stays without a result.
    // The batch path looks at has_result to tell this case from a partial one.
    if (failure != TRANSCRIBE_OK && results.empty()) return failure;
    assemble_result(s, m, cfg, results);
    // Only one status can be returned, so the order ranks them: a failure first, then abort, then
    // repetition, and truncation last.
    if (failure != TRANSCRIBE_OK) return failure;
    if (s.aborted) return TRANSCRIBE_ERR_ABORTED;
    if (s.repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    for (const PieceResult & p : results) {
        if (p.truncated) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    }
    return TRANSCRIBE_OK;
}

// Gives null for a null session, a model of another family, or one whose back ends or frontend are
// not set up, so the entry points need a single check.
const CohereV2Model * ready_model(const transcribe_session * session) {
    const auto * m = session != nullptr ? dynamic_cast<const CohereV2Model *>(session->model) : nullptr;
    return m != nullptr && !m->plan.backends.empty() && m->frontend_ready ? m : nullptr;
}

// The first n results moved into the session's batch list; the first also becomes the current result.
void publish(CohereV2Session & s, std::vector<transcribe_session::ResultSet> & sets, size_t n) {
    bool truncated = false;
    for (size_t i = 0; i < n; ++i) {
        truncated = truncated || sets[i].status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        s.results.push_back(std::move(sets[i]));
    }
    // The first result is copied into the session's current fields, not moved, because the list
    // must keep its own. With n of 0 and an empty list the current fields are left alone.
    if (!s.results.empty()) {
        const transcribe_session::ResultSet & r = s.results.front();
        s.segments = r.segments;
        s.words = r.words;
        s.tokens = r.tokens;
        s.full_text = r.full_text;
        s.raw_text = r.raw_text;
        s.timestamp_kind = r.timestamp_kind;
        s.has_result = r.has_result;
        s.detected_language = r.detected_language;
    }
    s.truncated = s.truncated || truncated;
}

}  // namespace

// The kept step graph points at tensors inside the compute context, so it has to be forgotten when
// that memory goes.
void CohereV2Session::on_scratch_released() {
    static_graph = DecodeGraph{};
    static_streams.clear();
    static_built = false;
}

transcribe_status new_compute_ctx(CohereV2Session & s, size_t tensors, size_t nodes, size_t extra) {
    // The old context is freed before the new one is made, which invalidates the tensors of any
    // earlier graph. The static step graph lives there too, so its flag is cleared in the same
    // breath.
    s.graph_ctx.reset();
    s.static_built = false;
    // The context holds only descriptions of tensors and the graph, as its no_alloc flag is true;
    // tensor data gets its memory later from the scheduler. The size must cover every tensor the
    // graph builder creates.
    const ggml_init_params params = {ggml_graph_overhead_custom(nodes, false) + tensors * ggml_tensor_overhead() + extra,
                                     nullptr, true};
    s.graph_ctx.reset(ggml_init(params));
    return s.graph_ctx ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Creates the scheduler on first use and keeps it in the session. The thread count is applied on
// every call, so a later change to n_threads takes effect. It must precede alloc_and_compute,
// which uses the scheduler unchecked.
transcribe_status ensure_sched(CohereV2Session & s, const CohereV2Model & m) {
    if (s.sched == nullptr) {
        // A copy, since ggml wants a mutable array and the model is const here.
        std::vector<ggml_backend_t> backends = m.plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 32768, false, true);
        if (s.sched == nullptr) return log_error(TRANSCRIBE_ERR_BACKEND, "%s: ggml_backend_sched_new failed", kName);
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    return TRANSCRIBE_OK;
}

// The order is fixed: reset drops the previous graph's allocation, allocation gives the inputs
// memory, fill writes them, and only then can the graph run. Outputs can be read until the next
// reset, so callers copy them straight afterwards.
transcribe_status alloc_and_compute(CohereV2Session & s, ggml_cgraph * graph, const std::function<void()> & fill,
                                    const char * name) {
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, kName, 629, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: %s graph allocation failed (out of memory)", kName, name);
    fill();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s: %s compute failed (%d)", kName, name, static_cast<int>(st));
    return TRANSCRIBE_OK;
}

void dump_list(const std::vector<std::pair<std::string, ggml_tensor *>> & dumps) {
    for (const auto & [name, tensor] : dumps) debug::dump_tensor(name.c_str(), tensor);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    // The output pointer is cleared before the other checks, so a failed call leaves null there.
    // On success the caller owns the session.
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr || params == nullptr || model->ops != &arch) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto session = std::make_unique<CohereV2Session>();
    session->model = model;
    session->n_threads = params->n_threads;
    session->precision = params->precision;
    // The caller states the size of its own struct; n_ctx is read only when that size reaches it.
    // Otherwise it is 0, which make_run_config reads as the model's own limit.
    session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    *out = session.release();
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params) {
    auto * s = dynamic_cast<CohereV2Session *>(session);
    const CohereV2Model * m = ready_model(session);
    if (s == nullptr || samples == nullptr || n <= 0 || m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    RunConfig cfg;
    if (const transcribe_status st = make_run_config(*s, *m, params, cfg); st != TRANSCRIBE_OK) return st;
    // Cleared only after the request has been accepted, so a bad style or language keeps the
    // previous result.
    s->clear_result();
    return transcribe_one(*s, *m, samples, static_cast<size_t>(n), cfg, true);
}

// Problems with one utterance are recorded in its own result and the batch goes on, so OK means
// the batch ran, not that each utterance succeeded. A decode failure other than an abort ends the
// whole call, because the short utterances share one decode.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params) {
    auto * s = dynamic_cast<CohereV2Session *>(session);
    const CohereV2Model * m = ready_model(session);
    if (s == nullptr || samples == nullptr || n == nullptr || count <= 0 || m == nullptr)
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    RunConfig cfg;
    if (const transcribe_status st = make_run_config(*s, *m, params, cfg); st != TRANSCRIBE_OK) return st;
    const HParams & hp = m->hparams;
    const ChunkerParams cp{hp.frontend.sample_rate, hp.chunk_max_audio_clip_s, hp.chunk_overlap_s,
                           hp.chunk_energy_window_samples};
    const size_t N = static_cast<size_t>(count);
    std::vector<transcribe_session::ResultSet> sets(N);
    std::vector<bool> done(N, false);
    std::vector<size_t> batched;
    // Sorts the inputs three ways: invalid ones are finished at once, short ones join the shared
    // decode, and long ones stay unmarked for the last loop.
    for (size_t i = 0; i < N; ++i) {
        if (samples[i] == nullptr || n[i] < 1) {
            sets[i].status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
            done[i] = true;
        } else if (fits_single_pass(static_cast<size_t>(n[i]), cp)) {
            batched.push_back(i);
        }
    }
    // Length of the unbroken run of finished utterances. With done = {yes, yes, no, yes} it is 2,
    // so an abort publishes two results and leaves out the fourth, keeping each list position
    // equal to its input index.
    auto first_unfinished = [&] {
        size_t k = 0;
        while (k < N && done[k]) ++k;
        return k;
    };
    auto abort_publish = [&] {
        s->aborted = true;
        s->clear_result();
        publish(*s, sets, first_unfinished());
        return TRANSCRIBE_ERR_ABORTED;
    };
    // Sized for all inputs up front, so the pointers handed to the decoder stay valid and an
    // utterance's index works in every list.
    std::vector<Encoded> encoded(N);
    std::vector<size_t> ready;
    for (const size_t i : batched) {
        if (s->abort_requested()) {
            s->aborted = true;
            return TRANSCRIBE_ERR_ABORTED;
        }
        EncodeOptions opt;
        opt.with_timestamp_heads = cfg.timestamps == TRANSCRIBE_TIMESTAMPS_WORD;
        // The options keep a raw pointer into this string, so it must live until encode_piece
        // returns.
        const std::string suffix = ".b" + std::to_string(i);
        opt.dump_suffix = suffix.c_str();
        const transcribe_status st = encode_piece(*s, *m, samples[i], static_cast<size_t>(n[i]), opt, encoded[i]);
        if (st != TRANSCRIBE_OK) {
            sets[i].status = st;
            done[i] = true;
        } else {
            ready.push_back(i);
        }
    }
    if (!ready.empty()) {
        std::vector<const Encoded *> pieces;
        for (const size_t i : ready) pieces.push_back(&encoded[i]);
        std::vector<StreamOut> outs;
        const int64_t start = ggml_time_us();
        const transcribe_status st = decode_streams(*s, *m, pieces, request_of(cfg, 0, false), outs);
        // The streams decode together, so the time is split evenly: 900 us over three utterances
        // is 300 us each.
        const int64_t each = (ggml_time_us() - start) / static_cast<int64_t>(ready.size());
        if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_ABORTED) return st;
        for (size_t k = 0; k < ready.size() && k < outs.size(); ++k) {
            const size_t i = ready[k];
            PieceResult piece;
            piece.text = m->text.decode(outs[k].tokens.data(), outs[k].tokens.size());
            piece.truncated = outs[k].truncated;
            piece.n_frames = encoded[i].n_sub_frames;
            if (st == TRANSCRIBE_OK && cfg.timestamps == TRANSCRIBE_TIMESTAMPS_WORD)
                align_piece(*m, cfg, encoded[i], false, piece);
            // The session serves as a workspace: cleared, filled from one utterance, then captured
            // into that utterance's set. Without the clear, one utterance's state could reach the
            // next.
            s->clear_result();
            assemble_result(*s, *m, cfg, {piece});
            transcribe_status status = st;
            if (status == TRANSCRIBE_OK && piece.truncated) {
                status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
                log_msg(TRANSCRIBE_LOG_WARN, "%s: utterance %d truncated at the %d-token sequence cap before end-of-text",
                        kName, static_cast<int>(i), cfg.max_seq);
            }
            sets[i] = s->capture_result(status);
            sets[i].mel_us = encoded[i].mel_us;
            sets[i].encode_us = encoded[i].encode_us;
            sets[i].decode_us = each;
            if (st == TRANSCRIBE_OK) done[i] = true;
        }
        if (st == TRANSCRIBE_ERR_ABORTED) return abort_publish();
    }
    for (size_t i = 0; i < N; ++i) {
        if (done[i]) continue;
        if (s->abort_requested()) return abort_publish();
        s->clear_result();
        // transcribe_one reports repetition from the session's flag, so a flag left by an earlier
        // utterance would mark this one too.
        s->truncated = false;
        s->repetition_stopped = false;
        const transcribe_status st = transcribe_one(*s, *m, samples[i], static_cast<size_t>(n[i]), cfg, false);
        // A failure that left no result gets a fresh set carrying just the status; one that left a
        // partial transcript is captured with its text.
        if (st != TRANSCRIBE_OK && !s->has_result) {
            sets[i] = transcribe_session::ResultSet{};
            sets[i].status = st;
        } else {
            sets[i] = s->capture_result(st);
        }
        if (st == TRANSCRIBE_ERR_ABORTED) return abort_publish();
        done[i] = true;
    }
    s->clear_result();
    publish(*s, sets, N);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere_v2
