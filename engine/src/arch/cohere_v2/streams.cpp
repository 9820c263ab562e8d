// Decoding several encoded pieces together (one stream each), word times from
// the forced alignment, and the session result built from the pieces.
#include "arch/cohere_v2/codepoints.h"
#include "arch/cohere_v2/ctc_text.h"
#include "arch/cohere_v2/session.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace transcribe::cohere_v2 {
namespace {

// Decodes encoded pieces greedily as parallel streams, then turns tokens and logits into timed
// words and a session result. decode_streams fills one cross-attention cache per piece, runs the
// shared prompt for all streams in one prefill, then feeds each live stream its last token until
// it meets end-of-text or the cap. Steps use a graph rebuilt each time on CPU-kind back ends and a
// reusable one elsewhere. Alignment and assembly work on host data only, after decoding. The
// caches stay in the session between calls, while a step graph is valid only within one call.
constexpr const char * kName = "cohere_v2";

std::atomic<bool> g_static_for_tests{false};

// An unknown back end counts as CPU, so it gets the dynamic steps.
bool cpu_kind(BackendKind kind) { return kind == BACKEND_UNKNOWN || kind == BACKEND_CPU || kind == BACKEND_ACCEL; }

// The token rule: eos ends the stream; otherwise the token counts and the
// stream goes on while one more position fits.
bool take(StreamOut & out, int32_t token, int32_t n_past, int32_t eos, int32_t cap) {
    if (token == eos) {
        out.eos = true;
        return false;
    }
    out.tokens.push_back(token);
    // n_past is the number of positions already in the cache. With a 10-token prompt and a cap of
    // 12, the first token arrives at n_past 10 and 11 < 12 goes on; the second arrives at 11 and
    // 12 < 12 fails, so it is kept and the stream is marked truncated. Prompt and output together
    // then fill the cap exactly.
    if (n_past + 1 < cap) return true;
    out.truncated = true;
    return false;
}

std::vector<int32_t> read_argmax(const DecodeGraph & g) {
    std::vector<int32_t> out(static_cast<size_t>(ggml_nelements(g.argmax)));
    ggml_backend_tensor_get(g.argmax, out.data(), 0, out.size() * sizeof(int32_t));
    return out;
}

void dump_host(const char * name, const std::vector<float> & values, std::vector<int64_t> shape) {
    debug::dump_host_f32(name, values.data(), static_cast<int64_t>(values.size()), shape.data(),
                         static_cast<int>(shape.size()), "decoder");
}

// Prepares cache i for piece i and computes its cross-attention keys and values from the encoder
// output. The streams hold plain pointers to caches the session owns, and start at position 0.
transcribe_status fill_cross_caches(CohereV2Session & s, const CohereV2Model & m,
                                    const std::vector<const Encoded *> & pieces, const DecodeRequest & req,
                                    std::vector<DecStream> & streams) {
    const ggml_type type = req.kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (s.caches.size() < pieces.size()) s.caches.resize(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::unique_ptr<KvCache> & cache = s.caches[i];
        if (!cache) cache = std::make_unique<KvCache>();
        const Encoded & e = *pieces[i];
        // A cache is rebuilt only if its capacity, encoder length or number type differs;
        // otherwise its memory is reused and the cross part is overwritten. Utterances of equal
        // encoded length therefore need no new allocation.
        if (cache->buffer == nullptr || cache->n_self != req.max_seq || cache->n_cross != e.n_valid ||
            cache->type != type) {
            if (!cache->init(m.plan.primary, m.hparams, req.max_seq, e.n_valid, type))
                return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: KV cache allocation failed (out of memory)", kName);
        }
        streams.push_back({cache.get(), 0});
        if (const transcribe_status st = new_compute_ctx(s, 4096, 1024, 4096); st != TRANSCRIBE_OK) return st;
        const CrossKvGraph g = build_cross_kv_graph(s.graph_ctx.get(), m.weights, m.hparams, *cache);
        const transcribe_status st = alloc_and_compute(
            s, g.graph, [&] { ggml_backend_tensor_set(g.input, e.enc_out.data(), 0, e.enc_out.size() * sizeof(float)); },
            "cross-kv");
        if (st != TRANSCRIBE_OK) return st;
    }
    return TRANSCRIBE_OK;
}

// One dynamic step of the active streams, on a scheduler reserved once for the worst case.
transcribe_status dynamic_step(CohereV2Session & s, const CohereV2Model & m, const std::vector<DecStream> & active,
                               const std::vector<int32_t> & tokens, bool first, bool tiny, int32_t cap,
                               std::vector<int32_t> & argmax) {
    DecodeOptions opt;
    opt.n_tokens = 1;
    opt.pad_rows = active.size() > 1 && tiny;
    if (first) {
        std::vector<DecStream> worst = active;
        // The longest position a step can start from: take lets a stream go on only while n_past +
        // 1 < cap, so n_past is at most cap - 2. With a cap of 12 that is 10. Streams only drop
        // out after the first step, so its stream list is also the largest, and the reservation
        // covers the later steps.
        for (DecStream & w : worst) w.n_past = std::max(cap - 2, 0);
        if (const transcribe_status st = new_compute_ctx(s, 16384, 16384, 1024); st != TRANSCRIBE_OK) return st;
        const DecodeGraph g = build_decode_graph(s.graph_ctx.get(), m.weights, m.hparams, worst, opt);
        ggml_backend_sched_reset(s.sched);
        ggml_backend_sched_reserve(s.sched, g.graph);
    }
    // This replaces the context that held the worst-case graph, which was needed only for the
    // reservation.
    if (const transcribe_status st = new_compute_ctx(s, 16384, 16384, 1024); st != TRANSCRIBE_OK) return st;
    const DecodeGraph g = build_decode_graph(s.graph_ctx.get(), m.weights, m.hparams, active, opt);
    const transcribe_status st = alloc_and_compute(
        s, g.graph, [&] { fill_decode_inputs(g, m.hparams, active, 1, tokens); }, "decode step");
    if (st == TRANSCRIBE_OK) argmax = read_argmax(g);
    return st;
}

// One static step, its graph reused while the stream list and window fit.
transcribe_status static_step(CohereV2Session & s, const CohereV2Model & m, const std::vector<DecStream> & active,
                              const std::vector<size_t> & ids, const std::vector<int32_t> & tokens, int32_t cap,
                              std::vector<int32_t> & argmax, std::vector<float> * logits) {
    int32_t needed = 0;
    for (const DecStream & d : active) needed = std::max(needed, d.n_past + 1);
    // A graph fits if it was built for the same streams and its mask is wide enough for the
    // furthest one. At n_past 10, 11 positions are needed. The flag is tested first because the
    // mask pointer means nothing without a built graph. A stream ending changes the list and
    // forces a rebuild.
    const bool reuse = s.static_built && s.static_streams == ids && s.static_graph.kv_masks[0]->ne[0] >= needed;
    if (!reuse) {
        s.static_built = false;
        if (const transcribe_status st = new_compute_ctx(s, 16384, 16384, 1024); st != TRANSCRIBE_OK) return st;
        DecodeOptions opt;
        opt.n_tokens = 1;
        opt.static_capacity = cap;
        opt.window = static_step_window(needed, cap);
        s.static_graph = build_decode_graph(s.graph_ctx.get(), m.weights, m.hparams, active, opt);
        s.static_streams = ids;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, s.static_graph.graph, kName, 1002, -1))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: decode step graph allocation failed (out of memory)",
                             kName);
        // Set only after allocation succeeds, so a failed build is not reused.
        s.static_built = true;
    }
    // The scheduler is not reset here, unlike in alloc_and_compute: the graph keeps its allocation
    // from step to step, and only the inputs change. Running another graph on this scheduler
    // between steps would break that.
    fill_static_step_inputs(s.static_graph, m.hparams, active, tokens);
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, s.static_graph.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "%s: decode step compute failed (%d)", kName, static_cast<int>(st));
    argmax = read_argmax(s.static_graph);
    if (logits != nullptr) {
        logits->resize(static_cast<size_t>(ggml_nelements(s.static_graph.logits)));
        ggml_backend_tensor_get(s.static_graph.logits, logits->data(), 0, logits->size() * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

// The prompt and the tokens as one graph from position 0, for the dumps.
void teacher_forced_dump(CohereV2Session & s, const CohereV2Model & m, const DecodeRequest & req, DecStream stream,
                         const StreamOut & out) {
    std::vector<int32_t> sequence = *req.prompt;
    // The last token of a truncated stream was never fed back, so it is left out. After
    // end-of-text all the tokens were fed and all are kept. The sequence thus matches the inputs
    // of the real decode.
    sequence.insert(sequence.end(), out.tokens.begin(), out.tokens.end() - (out.eos || out.tokens.empty() ? 0 : 1));
    if (sequence.empty() || static_cast<int32_t>(sequence.size()) > req.max_seq) return;
    if (new_compute_ctx(s, 65536, 16384, 4096) != TRANSCRIBE_OK) return;
    // Restarts the stream at 0, overwriting its self-attention entries, so this must come after
    // the decode is over. The stream is passed by value, which leaves the caller's position as it
    // was.
    stream.n_past = 0;
    DecodeOptions opt;
    opt.n_tokens = static_cast<int32_t>(sequence.size());
    const std::vector<DecStream> one = {stream};
    const DecodeGraph g = build_decode_graph(s.graph_ctx.get(), m.weights, m.hparams, one, opt);
    if (alloc_and_compute(s, g.graph, [&] { fill_decode_inputs(g, m.hparams, one, opt.n_tokens, sequence); },
                          "teacher-forced") == TRANSCRIBE_OK)
        debug::dump_tensor("dec.forced.logits_raw", g.logits, "decoder");
}

}  // namespace

bool cpu_has_tinyblas() {
    // A function-local static, so the query runs once, even with several threads calling. No CPU
    // registry gives false, and a registry without the feature query counts as having the kernels.
    // The list ends at an entry with a null name.
    static const bool value = [] {
        ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
        if (reg == nullptr) return false;
        using Features = ggml_backend_feature * (*)(ggml_backend_reg_t);
        auto features = reinterpret_cast<Features>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
        if (features == nullptr) return true;
        const ggml_backend_feature * list = features(reg);
        if (list == nullptr || list[0].name == nullptr) return false;
        for (; list->name != nullptr; ++list) {
            if (std::strcmp(list->name, "LLAMAFILE") == 0) return true;
        }
        return false;
    }();
    return value;
}

bool uses_static_steps(BackendKind kind) { return g_static_for_tests.load() || !cpu_kind(kind); }

void force_static_steps_for_tests(bool on) { g_static_for_tests.store(on); }

// On an abort the output keeps the tokens decoded so far with eos and truncated both false, and
// the batch path reads them. Streams advance in step: one that ends drops out of the step graphs
// while the others continue.
transcribe_status decode_streams(CohereV2Session & s, const CohereV2Model & m, const std::vector<const Encoded *> & pieces,
                                 const DecodeRequest & req, std::vector<StreamOut> & out) {
    const HParams & hp = m.hparams;
    const size_t S = pieces.size();
    out.assign(S, StreamOut{});
    if (S == 0) return TRANSCRIBE_OK;
    if (const transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;
    std::vector<DecStream> streams;
    if (const transcribe_status st = fill_cross_caches(s, m, pieces, req, streams); st != TRANSCRIBE_OK) return st;
    const bool tiny = m.plan.primary_kind == BACKEND_CPU && cpu_has_tinyblas();
    const int32_t P = static_cast<int32_t>(req.prompt->size()), cap = req.max_seq, eos = hp.eos_token_id;
    // Detailed dumps are limited to one stream outside long form.
    const bool single = S == 1 && !req.long_form;

    // Prefill.
    DecodeOptions opt;
    opt.n_tokens = P;
    opt.pad_rows = P < 4 && S > 1 && tiny;
    opt.dump = req.dump_level >= 1 && single;
    opt.dump_swiglu = req.dump_level >= 3 && single;
    if (const transcribe_status st = new_compute_ctx(s, 65536, 16384, 4096); st != TRANSCRIBE_OK) return st;
    const DecodeGraph prefill = build_decode_graph(s.graph_ctx.get(), m.weights, hp, streams, opt);
    std::vector<int32_t> tokens;
    // The prompt is repeated once per stream, stream after stream, and the prefill output has the
    // same layout.
    for (size_t i = 0; i < S; ++i) tokens.insert(tokens.end(), req.prompt->begin(), req.prompt->end());
    if (const transcribe_status st =
            alloc_and_compute(s, prefill.graph, [&] { fill_decode_inputs(prefill, hp, streams, P, tokens); }, "prefill");
        st != TRANSCRIBE_OK)
        return st;
    dump_list(prefill.dumps);
    if (S == 1 && req.long_form && req.dump_level >= 1) debug::dump_tensor("dec.logits_raw", prefill.logits, "decoder");
    const std::vector<int32_t> first = read_argmax(prefill);
    std::vector<bool> active(S);
    for (size_t i = 0; i < S; ++i) {
        streams[i].n_past = P;
        // The prefill yields a prediction at each prompt position, and only the one after the last
        // prompt token counts. With P = 10 and two streams these are entries 9 and 19. A stream
        // may already end here.
        active[i] = take(out[i], first[(i + 1) * static_cast<size_t>(P) - 1], P, eos, cap);
    }

    // The reuse test compares stream numbers and window but not caches, so a graph must not carry
    // over from a call that used others. It is cleared again after the loop for the same reason.
    s.static_built = false;
    const bool is_static = uses_static_steps(m.plan.primary_kind);
    for (int step = 1;; ++step) {
        // The lists are packed with live streams only, so position k in a step is stream ids[k].
        // With streams 0 and 2 live, argmax[1] belongs to stream 2.
        std::vector<size_t> ids;
        std::vector<DecStream> live;
        tokens.clear();
        for (size_t i = 0; i < S; ++i) {
            if (!active[i]) continue;
            ids.push_back(i);
            live.push_back(streams[i]);
            // A live stream has at least one token, since take appends it before letting the
            // stream go on.
            tokens.push_back(out[i].tokens.back());
        }
        if (ids.empty()) break;
        // Checked before each step, so an abort waits for one step at most once the loop is
        // running.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        std::vector<int32_t> argmax;
        std::vector<float> logits;
        const bool dump_step = step == 8 && single && req.dump_level >= 3;
        const transcribe_status st = is_static
                                         ? static_step(s, m, live, ids, tokens, cap, argmax, dump_step ? &logits : nullptr)
                                         : dynamic_step(s, m, live, tokens, step == 1, tiny, cap, argmax);
        if (st != TRANSCRIBE_OK) return st;
        // Only the static path fills the logits; on the dynamic path they stay empty and nothing
        // is written.
        if (dump_step && !logits.empty()) dump_host("dec.logits_raw.gen8", logits, {1, hp.vocab_size});
        for (size_t k = 0; k < ids.size(); ++k) {
            const size_t i = ids[k];
            // The position moves on before take, because the token just fed now occupies a cache
            // place and the new one would need the next.
            ++streams[i].n_past;
            active[i] = take(out[i], argmax[k], streams[i].n_past, eos, cap);
        }
    }
    s.static_built = false;
    if (single && req.dump_level >= 3) teacher_forced_dump(s, m, req, streams[0], out[0]);
    return TRANSCRIBE_OK;
}

// Needs an Encoded made with timestamp heads, as it reads both logit sets. The decoded text is
// first mapped to CTC labels, then matched against the frames. A failure is not returned but left
// in align_error, which assemble_result logs; the text itself is unaffected.
void align_piece(const CohereV2Model & m, const RunConfig & config, const Encoded & piece, bool dump, PieceResult & out) {
    const HParams & hp = m.hparams;
    std::vector<CtcWord> words;
    bool foreign = false;
    map_to_ctc_labels(m.text, out.text, config.language, words, foreign);
    const AlignParams params{hp.ts_subsampling_factor, hp.ts_window_frames, hp.ts_penalty, hp.ts_min_duration_frames};
    const AlignOutput a =
        align_row(words, foreign, piece.ctc_logits.data(), piece.n_frames, hp.ts_ctc_n_classes, hp.ctc_blank_id,
                  piece.boundary_logits.data(), piece.n_sub_frames, params);
    out.words = a.words;
    out.align_error = a.error;
    if (dump && !a.path.empty()) {
        std::vector<float> labels(a.path.begin(), a.path.end());
        const int64_t n = static_cast<int64_t>(labels.size());
        debug::dump_host_f32("ctc.align.labels", labels.data(), n, &n, 1, "align");
        debug::dump_host_f32("ctc.align.scores", a.frame_scores.data(), n, &n, 1, "align");
    }
}

// Replaces the session's text, segments and words rather than adding to them. The truncated flag
// is only ever set here, so clearing it is up to the caller.
void assemble_result(transcribe_session & s, const CohereV2Model & m, const RunConfig & config,
                     const std::vector<PieceResult> & pieces) {
    const HParams & hp = m.hparams;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].truncated) {
            s.truncated = true;
            log_msg(TRANSCRIBE_LOG_WARN,
                    "%s: output truncated at the %d-token sequence cap before end-of-text; transcript may be incomplete",
                    kName, config.max_seq);
        }
        if (!pieces[i].align_error.empty())
            log_msg(TRANSCRIBE_LOG_WARN, "%s: word alignment of piece %zu failed (%s); its words are missing", kName, i,
                    pieces[i].align_error.c_str());
    }
    bool no_space = std::find(hp.no_space_languages.begin(), hp.no_space_languages.end(), config.language) !=
                    hp.no_space_languages.end();
    // With automatic language there is no code to look up, so the script of the whole text decides
    // whether pieces are joined without spaces.
    if (config.language == "auto") {
        std::string all;
        for (const PieceResult & p : pieces) all += p.text;
        no_space = is_chinese_or_japanese_script(all);
    }
    std::string text;
    for (const PieceResult & p : pieces) {
        // Empty pieces are passed over, so a skipped one does not leave a double space.
        if (p.text.empty()) continue;
        if (!text.empty() && !no_space) text += ' ';
        text += p.text;
    }
    s.full_text = s.raw_text = text;
    s.timestamp_kind = config.timestamps;
    s.has_result = true;
    s.segments.clear();
    s.words.clear();
    s.tokens.clear();
    if (config.timestamps == TRANSCRIBE_TIMESTAMPS_NONE) {
        // Without timestamps the whole text is one segment with zero times, and nothing is added
        // for empty text.
        if (!text.empty()) s.segments.push_back({text, 0, 0, 0, 0, 0, 0, 0});
        return;
    }
    // Milliseconds per frame: a hop of 160 at 16000 Hz gives 160 * 1000 / 16000 = 10. A missing
    // sample rate gives 0, so all times become 0 instead of dividing by zero.
    const int64_t q = hp.frontend.sample_rate > 0 ? int64_t{hp.frontend.hop_length} * 1000 / hp.frontend.sample_rate : 0;
    int64_t offset = 0;
    for (const PieceResult & p : pieces) {
        if (!p.text.empty()) {
            transcribe_session::SegmentEntry seg;
            seg.text = p.text;
            // Times count frames from the start of the audio. If the first piece has 3000 frames
            // and the second 500, at 10 ms each, the second segment runs from 30000 to 35000 ms.
            seg.t0_ms = offset * q;
            seg.t1_ms = (offset + p.n_frames) * q;
            seg.first_word = static_cast<int32_t>(s.words.size());
            if (config.timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
                for (const AlignedWord & w : p.words) {
                    transcribe_session::WordEntry we;
                    we.text = w.text;
                    we.t0_ms = (offset + w.start) * q;
                    we.t1_ms = (offset + w.end) * q;
                    // The segment is appended after its words, so the current size of the list is
                    // the index it will get.
                    we.seg_index = static_cast<int32_t>(s.segments.size());
                    s.words.push_back(std::move(we));
                }
            }
            seg.n_words = static_cast<int32_t>(s.words.size()) - seg.first_word;
            s.segments.push_back(std::move(seg));
        }
        // Advanced for empty pieces too; otherwise everything after a silent or skipped piece
        // would be timed too early.
        offset += p.n_frames;
    }
}

}  // namespace transcribe::cohere_v2
