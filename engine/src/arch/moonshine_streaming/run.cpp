/*
 * Transcribes a whole utterance in stages: pad the samples, encode them to frames, add positions
 * in the adapter, fill the decoder's cross keys and values, then decode greedily token by token.
 * Each stage builds its own graph on the session's shared context and scheduler, so frames travel
 * between stages in host vectors. The cache must be sized for the frame count and its cross part
 * filled before decoding starts. Failures and abort requests end the run at the stage where they
 * appear, and a truncated transcript is still stored in the session.
 */
#include "arch/moonshine_streaming/run.h"

#include "arch/moonshine_streaming/batch.h"
#include "arch/moonshine_streaming/graphs.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/scratch.h"
#include "base/threads.h"
#include "blocks/batch_run.h"
#include "blocks/moonshine/graphs.h"
#include "blocks/repetition_guard.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char * kName = "moonshine_streaming";
constexpr size_t kMiB = size_t{1} << 20;
constexpr int kSchedNodes = 16384;
// Encoder frames that one window contributes to the output, not counting the context around them.
constexpr int32_t kDefaultWindow = 1024;

void set_i32(ggml_tensor * t, int32_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof v); }

// The limit of encoder frames: the decoder's position table, which the adapter indexes too.
int32_t frame_limit(const MoonshineStreamingModel & m) { return m.hparams.max_position_embeddings; }

// Reports the limit both in frames and in seconds; the seconds come from the model's published
// max_audio_ms.
transcribe_status too_long(const MoonshineStreamingModel & m, int32_t t) {
    return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                     "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit "
                     "(%.1f s). Shorten the audio or stream it. See transcribe_capabilities.max_audio_ms.",
                     t, frame_limit(m), static_cast<double>(m.caps.max_audio_ms) / 1000.0);
}

// The cross part of the cache from the adapted frames of the whole utterance.
transcribe_status fill_cross(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                             const std::vector<float> & adapted, int32_t t) {
    const int64_t t0 = ggml_time_us();
    if (const transcribe_status st = ensure_compute_ctx(
            s, m, 4 * kMiB, "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    // The graph writes its results into s.kv, so the keys and values are computed once per
    // utterance and each decoder step reuses them.
    const moonshine::MoonshineCrossKvGraph g =
        moonshine::build_cross_kv_graph(s.graph_ctx.get(), decoder_view(m), s.kv, t);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!alloc_sched_graph(s.sched, g.graph, kName, 1, t))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "moonshine_streaming decode: cross_kv graph allocation failed — out of memory.");
    ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float));
    if (!compute(s, g.graph))
        return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming decode: cross_kv compute failed");
    // Set only after the compute succeeded; decode_from_kv_cache refuses to start without it.
    s.kv.cross_ready = true;
    s.decode_us += ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// One token at the cache's next position: its greedy successor. The full
// graph (log-probabilities, chosen on the host) serves the dumped first step.
transcribe_status decode_step(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int t, int32_t token,
                              bool full, bool dump, int32_t & next) {
    if (const transcribe_status st = ensure_compute_ctx(
            s, m, 4 * kMiB, "moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    // The number of tokens already cached is also the position of the new one: the first step runs
    // at 0, the next at 1.
    const int32_t n_past = s.kv.n_past;
    const moonshine::MoonshineDecoderGraph g = moonshine::build_decoder_graph_kv(
        s.graph_ctx.get(), decoder_view(m), s.kv, 1, n_past, t, !full, s.flash_decoder);
    // The argmax tensor is required only by the short graph; the full one is read through g.out.
    if (g.graph == nullptr || g.out == nullptr || (!full && g.argmax == nullptr)) return TRANSCRIBE_ERR_GGUF;
    if (!alloc_sched_graph(s.sched, g.graph, kName, 2, n_past))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "moonshine_streaming decode: step graph allocation failed — out of memory.");
    set_i32(g.token_ids, token);
    set_i32(g.pos_ids, n_past);
    if (!compute(s, g.graph))
        return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming decode: decoder compute failed (n_past=%d)",
                         n_past);
    if (dump && n_past == 0) dump_stages(g.dumped);
    // Position 20 is the 21st step. The tensor is looked up by name and skipped when the graph has
    // none.
    if (dump && n_past == 20 && debug::enabled()) {
        ggml_tensor * raw = ggml_get_tensor(s.graph_ctx.get(), "dec.logits_raw");
        if (raw != nullptr) debug::dump_tensor("dec.logits_raw.gen20", raw, "decoder.logits_raw.gen");
    }
    if (full) {
        // Copies the whole vocabulary row to the host. max_element returns the first maximum, so a
        // tie goes to the lower id.
        std::vector<float> row(static_cast<size_t>(g.out->ne[0]));
        ggml_backend_tensor_get(g.out, row.data(), 0, row.size() * sizeof(float));
        next = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    } else {
        // The choice was made inside the graph, so a single id crosses to the host instead of a
        // vocabulary row.
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    }
    // Advanced only after a successful step, so a failed one leaves the count at the last complete
    // token.
    s.kv.set_used(n_past + 1);
    return TRANSCRIBE_OK;
}

// Drops one space at most; any further leading spaces stay.
std::string without_leading_space(const std::string & text) {
    return !text.empty() && text[0] == ' ' ? text.substr(1) : text;
}

}  // namespace

// Appends tokens and one segment without clearing, so the session's result must be empty
// beforehand, as run ensures with clear_result. With no ids it returns early and has_result is
// left as it was. The text is decoded from the whole id list, while each token entry holds the
// text of its id decoded alone.
void set_result(MoonshineStreamingSession & s, const Tokenizer & tokenizer, const std::vector<int32_t> & ids) {
    if (ids.empty()) return;
    s.raw_text = tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.full_text = without_leading_space(s.raw_text);
    for (const int32_t id : ids) {
        transcribe_session::TokenEntry e;
        e.id = id;
        e.text = tokenizer.decode(&id, 1);
        // There is no word grouping, so tokens point to no word.
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
    }
    transcribe_session::SegmentEntry segment;
    segment.text = s.full_text;
    segment.n_tokens = static_cast<int32_t>(ids.size());
    s.segments.push_back(std::move(segment));
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
}

namespace {

// The generation budget: 6.5 tokens a second of audio plus 24, within the position table.
int32_t token_budget(const MoonshineStreamingHParams & hp, int t) {
    // At 16000 samples a second, 13 / 32000 is 6.5 tokens a second. With 320 samples a frame, 50
    // frames are 16000 samples and give 6 + 24 = 30 tokens. The product is taken in 64 bits.
    const int64_t samples = int64_t{t} * hp.frame_samples();
    const int64_t budget = samples * 13 / 32000 + 24;
    const int32_t limit = hp.max_position_embeddings;
    // A budget that reaches the table size becomes exactly that size, which decode_from_kv_cache
    // relies on to tell which limit stopped it.
    return budget < 1 || budget >= limit ? limit : static_cast<int32_t>(budget);
}

}  // namespace

// Half precision is used only on explicit request; every other setting gets 32-bit floats.
int32_t cache_type(const MoonshineStreamingSession & s) {
    return s.precision == TRANSCRIBE_PRECISION_F16 ? causal_lm::KV_F16 : causal_lm::KV_F32;
}

// Null for a missing model, for one of another family, or for one whose plan lists no backends and
// so has nothing to compute on.
const MoonshineStreamingModel * usable_model(const transcribe_session & s) {
    const auto * m = dynamic_cast<const MoonshineStreamingModel *>(s.model);
    return m != nullptr && !m->plan.backends.empty() ? m : nullptr;
}

// Fills the last raw frame with silence, since the encoder accepts whole frames only. With
// frame_len 80, 1000 samples are 12 frames and a half and grow to 13 * 80 = 1040; 960 samples stay
// as they are. A negative n counts as zero.
std::vector<float> right_pad_pcm(const float * pcm, int64_t n, int32_t frame_len) {
    std::vector<float> out(pcm, pcm + std::max<int64_t>(n, 0));
    if (frame_len > 0 && out.size() % static_cast<size_t>(frame_len) != 0)
        out.resize((out.size() / static_cast<size_t>(frame_len) + 1) * static_cast<size_t>(frame_len), 0.0f);
    return out;
}

// Read from the environment at each call. Unset, empty, non-numeric or out-of-range values give
// the default; a number too big for strtoll saturates and so fails the range test too.
int32_t encoder_window_frames() {
    const char * v = env::str("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW");
    if (v == nullptr || *v == '\0') return kDefaultWindow;
    char * end = nullptr;
    const long long w = std::strtoll(v, &end, 10);
    if (end == v || w < 1 || w > 1048576) return kDefaultWindow;
    return static_cast<int32_t>(w);
}

// Called before each graph is built. The byte count sizes the context for graph and tensor
// descriptions, and the caller passes its own out-of-memory message so that the log names the
// stage.
transcribe_status ensure_compute_ctx(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, size_t bytes,
                                     const char * oom) {
    if (!fresh_graph_context(s, bytes)) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", oom);
    if (!ready_scheduler(s, m.plan.backends, kSchedNodes))
        return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming: ggml_backend_sched_new failed");
    return TRANSCRIBE_OK;
}

bool compute(MoonshineStreamingSession & s, ggml_cgraph * graph) {
    // Applied before each compute, so a changed s.n_threads takes effect from the next graph on.
    configure_sched_n_threads(s.sched, s.n_threads);
    return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// Encodes one contiguous piece of audio in a single graph and copies its frames to out,
// enc_d_model floats each, with their number in t. n must be a positive multiple of frame_len. The
// encoder sees nothing outside the piece, so a caller that cuts longer audio has to include the
// context and discard the edge frames itself.
transcribe_status encode_window_to_host(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                        const float * pcm, int n, bool dump, std::vector<float> & out, int32_t & t) {
    const MoonshineStreamingHParams & hp = m.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (n < 1 || hp.frame_len < 1 || n % hp.frame_len != 0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)",
                         n, hp.frame_len);
    const int64_t t0 = ggml_time_us();
    if (const transcribe_status st = ensure_compute_ctx(
            s, m, 16 * kMiB, "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    const EncoderBuild g = build_encoder_graph(s.graph_ctx.get(), m.weights, hp, n, s.flash_encoder);
    if (g.graph == nullptr || g.audio == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!alloc_sched_graph(s.sched, g.graph, kName, 0, n))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
    ggml_backend_tensor_set(g.audio, pcm, 0, static_cast<size_t>(n) * sizeof(float));
    // One t_enc by t_enc buffer serves all layers: tensor_set copies it out before the next
    // layer's mask overwrites it.
    std::vector<float> mask(static_cast<size_t>(g.t_enc) * static_cast<size_t>(g.t_enc));
    for (size_t l = 0; l < g.masks.size(); ++l) {
        // sliding_windows is flat, two numbers a layer: layer 3 takes entries 6 (left) and 7
        // (right).
        build_sliding_window_mask(g.t_enc, hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1], mask.data());
        ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
    }
    if (!compute(s, g.graph))
        return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming encode_window: encoder compute failed");
    if (dump) dump_stages(g.dumped);
    out.resize(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    t = g.t_enc;
    s.encode_us += ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// Encodes audio of any length with bounded graph size. Long input is cut into windows that each
// carry real context on both sides; only the middle frames are kept, so the joins do not show the
// cuts. The output has the same layout as a single pass.
transcribe_status encode_pcm_to_host(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                     const float * pcm, int n, bool dump, std::vector<float> & out, int32_t & t) {
    const MoonshineStreamingHParams & hp = m.hparams;
    const int32_t total = encoder_t_enc(hp, n);
    const int32_t window = encoder_window_frames();
    // The 4 extra frames cover what the stem's convolutions reach back, beyond the left reach of
    // the attention windows.
    const int32_t left = (hp.enc_n_layers > 0 ? hp.left_context() : 0) + 4, right = hp.lookahead();
    // Audio that fits one window with its context is encoded in one pass. With left 100, window
    // 1024 and right 10 that means up to 1134 frames. The sum is 64-bit.
    if (hp.frame_len <= 0 || int64_t{total} <= int64_t{left} + window + right)
        return encode_window_to_host(s, m, pcm, n, dump, out, t);
    if (dump)
        log_msg(TRANSCRIBE_LOG_DEBUG, "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps skipped",
                total, window);
    const auto d = static_cast<size_t>(hp.enc_d_model);
    const int64_t frame = hp.frame_samples();
    out.assign(static_cast<size_t>(total) * d, 0.0f);
    std::vector<float> part;
    for (int32_t start = 0; start < total; start += window) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // Continuing that example with 3000 frames, the second round has start 1024, first 924,
        // stop 2048 and end 2058. It encodes 1134 frames, skips the first 100 and keeps 1024. The
        // first round has no left context because first is held at 0.
        const int32_t first = std::max(start - left, 0);
        const int32_t stop = std::min(start + window, total), end = stop + right;
        // The last window runs to n rather than to a frame boundary, so samples of an incomplete
        // final encoder frame are still passed on.
        const int64_t from = first * frame, to = end < total ? end * frame : n;
        if (to <= from || to > n) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        int32_t got = 0;
        if (const transcribe_status st =
                encode_window_to_host(s, m, pcm + from, static_cast<int>(to - from), false, part, got);
            st != TRANSCRIBE_OK)
            return st;
        // The copy below trusts this count: a window with fewer or more frames would put frames at
        // the wrong index or read past part.
        const int32_t expected = std::min(end, total) - first;
        if (got != expected)
            return log_error(TRANSCRIBE_ERR_GGUF, "moonshine_streaming: encoder window [%d, %d) produced %d frames, expected %d",
                             first, std::min(end, total), got, expected);
        std::copy_n(part.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(start - first) * d),
                    static_cast<size_t>(stop - start) * d, out.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(start) * d));
    }
    t = total;
    return TRANSCRIBE_OK;
}

// Adds the learned positions to t encoder frames and leaves them at decoder width in out.
// first_position is the absolute index of the first frame, so audio adapted piece by piece gets
// the same positions as in one go: three frames from 100 use 100, 101 and 102.
transcribe_status apply_adapter_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                                       const float * frames, int t, int first_position, bool dump,
                                       std::vector<float> & out) {
    const MoonshineStreamingHParams & hp = m.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (t < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Checked in 64 bits before any work, because each position indexes a row of the table.
    if (int64_t{first_position} + t > hp.max_position_embeddings)
        return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                         "moonshine_streaming adapter: frames [%d, %d) exceed the %d-entry position table",
                         first_position, first_position + t, hp.max_position_embeddings);
    const int64_t t0 = ggml_time_us();
    if (const transcribe_status st = ensure_compute_ctx(
            s, m, 4 * kMiB, "moonshine_streaming adapter: compute context allocation failed — out of memory.");
        st != TRANSCRIBE_OK)
        return st;
    const AdapterBuild g = build_adapter_graph(s.graph_ctx.get(), m.weights, hp, t);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!alloc_sched_graph(s.sched, g.graph, kName, 3, t))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "moonshine_streaming adapter: graph allocation failed — out of memory.");
    ggml_backend_tensor_set(g.encoder_in, frames, 0, static_cast<size_t>(t) * static_cast<size_t>(hp.enc_d_model) * sizeof(float));
    std::vector<int32_t> positions(static_cast<size_t>(t));
    for (int i = 0; i < t; ++i) positions[static_cast<size_t>(i)] = first_position + i;
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    if (!compute(s, g.graph)) return log_error(TRANSCRIBE_ERR_BACKEND, "moonshine_streaming adapter: compute failed");
    if (dump && debug::enabled()) {
        debug::dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        debug::dump_tensor("adapter.out", g.out, "adapter.out");
    }
    out.resize(static_cast<size_t>(t) * static_cast<size_t>(hp.dec_d_model));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    // Adapter time is counted as decoding, not encoding.
    s.decode_us += ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// Leaves an empty one-stream cache with room for t cross frames. A cache of the same shape is kept
// and only rewound, which saves an allocation between inputs of equal length; any other frame
// count rebuilds it. Either way fill_cross or its like has to run before decoding.
transcribe_status ensure_kv_cache_for_T(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int t) {
    if (!s.kv.empty() && s.kv.n_streams() == 1 && s.kv.n_cross() == t) {
        s.kv.set_used(0);
        // The old cross values belong to the previous audio, so they must not pass for filled.
        s.kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    s.kv.free();
    const MoonshineStreamingHParams & hp = m.hparams;
    const int32_t n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
    if (!moonshine::kv_cache_init(s.kv, m.plan.primary, n_ctx, t, hp.dec_d_model, hp.dec_n_layers, cache_type(s)))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine_streaming: KV cache allocation failed — out of memory.");
    return TRANSCRIBE_OK;
}

// Greedy decoding from a filled cache until the end token, a detected repetition or the budget. It
// returns OK even when the text was cut short; the caller learns that from s.truncated and
// s.repetition_stopped. An abort or a failed step returns before set_result, so nothing partial is
// stored. quiet lowers the cut-off messages to debug level.
transcribe_status decode_from_kv_cache(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int t,
                                       bool dump, bool quiet) {
    const MoonshineStreamingHParams & hp = m.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (!s.kv.cross_ready) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    s.truncated = s.repetition_stopped = false;
    const int32_t budget = token_budget(hp, t);
    const transcribe_log_level level = quiet ? TRANSCRIBE_LOG_DEBUG : TRANSCRIBE_LOG_WARN;
    const int64_t t0 = ggml_time_us();
    std::vector<int32_t> ids;
    int32_t last = hp.decoder_start_token_id;
    int32_t steps = 0;
    bool ended = false;
    while (steps < budget) {
        // The first step is skipped here because the abort flag was tested on entry.
        if (steps > 0 && s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        int32_t next = 0;
        // Only the first step uses the full graph, and only when dumping is asked for; later ones
        // take the short graph.
        if (const transcribe_status st = decode_step(s, m, t, last, steps == 0 && dump, dump, next); st != TRANSCRIBE_OK)
            return st;
        ++steps;
        last = next;
        // Tested before the id is stored, so the end token never reaches the transcript. It does
        // use up a step: a budget of 30 allows 30 tokens with no end, or 29 and the end.
        if (next == hp.eos_token_id) {
            ended = true;
            break;
        }
        ids.push_back(next);
        if (stop_on_repetition(ids, "moonshine_streaming run", level)) {
            s.truncated = s.repetition_stopped = true;
            ended = true;
            break;
        }
    }
    // Reached when the budget ran out. The message names the position cap if token_budget returned
    // the table size, otherwise the generation budget.
    if (!ended) {
        s.truncated = true;
        const bool cap = budget == hp.max_position_embeddings && hp.max_position_embeddings > 0;
        log_msg(level,
                "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
                "transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                static_cast<int>(ids.size()), cap ? "position cap" : "generation budget", budget);
        // Runs after the message, so the logged count is the one before trimming.
        trim_repetition_at_budget_stop(ids, "moonshine_streaming run", level);
    }
    s.decode_us += ggml_time_us() - t0;
    set_result(s, m.tokenizer_, ids);
    return TRANSCRIBE_OK;
}

// Runs all the stages for one utterance. The previous result is cleared once the session and model
// are accepted, so a later failure can't leave old text behind.
transcribe_status run(transcribe_session * base, const float * samples, int n, const transcribe_run_params *) {
    auto * s = dynamic_cast<MoonshineStreamingSession *>(base);
    if (s == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel * m = usable_model(*s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    s->clear_result();
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    s->mel_us = s->encode_us = s->decode_us = 0;
    const MoonshineStreamingHParams & hp = m->hparams;
    const std::vector<float> pcm = right_pad_pcm(samples, n, hp.frame_len);
    // The frame count follows from the length alone, so audio that is too long is refused before
    // anything is computed.
    const int32_t t_expected = encoder_t_enc(hp, static_cast<int64_t>(pcm.size()));
    if (t_expected > frame_limit(*m)) return too_long(*m, t_expected);
    std::vector<float> frames, adapted;
    int32_t t = 0;
    if (const transcribe_status st =
            encode_pcm_to_host(*s, *m, pcm.data(), static_cast<int>(pcm.size()), true, frames, t);
        st != TRANSCRIBE_OK)
        return st;
    if (t <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (const transcribe_status st = apply_adapter_window(*s, *m, frames.data(), t, 0, true, adapted);
        st != TRANSCRIBE_OK)
        return st;
    s->cross_frames = t;
    // Must precede fill_cross, which writes into this cache, and resets the token count to 0.
    if (const transcribe_status st = ensure_kv_cache_for_T(*s, *m, t); st != TRANSCRIBE_OK) return st;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (const transcribe_status st = fill_cross(*s, *m, adapted, t); st != TRANSCRIBE_OK) return st;
    if (const transcribe_status st = decode_from_kv_cache(*s, *m, t, true, false); st != TRANSCRIBE_OK) return st;
    // A repetition stop sets truncated as well, so it has to be tested first. In both cases the
    // text decoded so far stays in the session.
    if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
    return s->truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session * base, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params) {
    auto * s = dynamic_cast<MoonshineStreamingSession *>(base);
    if (s == nullptr || samples == nullptr || n == nullptr || count <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel * m = usable_model(*s);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    // Batches that need not run one by one share their work in run_batch_together; the others call
    // run for each utterance, with the same checks and return codes as a single call.
    if (!batch_runs_serially(*m, count)) return run_batch_together(*s, *m, samples, n, count);
    return run_batch_serial(*s, samples, n, count, [&](const float * pcm, int len) { return run(s, pcm, len, params); });
}

}  // namespace transcribe::moonshine_streaming
