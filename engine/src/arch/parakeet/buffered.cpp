/*
 * Runs buffered streaming: each step re-encodes a window of left context, chunk and right context,
 * but decodes only the frames not decoded before. buffered_begin resolves the geometry and resets
 * the state, buffered_feed emits windows while enough samples are buffered, and buffered_flush
 * runs a last one padded with silence. All of them go through emit_buffered_chunk, which cuts the
 * window, computes its mel, encodes it and continues the decoder from the state of the previous
 * window. Sample positions count from the start of the stream, and `base` maps them to indices in
 * stream_samples.
 */
#include "arch/parakeet/buffered.h"

#include "arch/parakeet/attention.h"
#include "arch/parakeet/encode.h"
#include "arch/parakeet/encoder.h"
#include "arch/parakeet/prompt.h"
#include "arch/parakeet/stream.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

#include <algorithm>
#include <string>

namespace transcribe::parakeet {
namespace {

constexpr uint32_t kBufferedKind = TRANSCRIBE_EXT_KIND('P', 'K', 'B', 'S');
constexpr double kWindowLimitSeconds = 120.0;
// Room for tensor and graph metadata only; the context is created with no_alloc, so tensor data
// lives in the scheduler's buffers.
constexpr size_t kWindowMeta = size_t{4} << 20;

// An empty menu, or one with only negative entries, gives 0. For the chunk that 0 is later
// rejected unless the caller supplies a value.
int32_t largest(const std::vector<int32_t> & menu) {
    return menu.empty() ? 0 : std::max(*std::max_element(menu.begin(), menu.end()), 0);
}

bool in_menu(const std::vector<int32_t> & menu, int32_t value) {
    return std::find(menu.begin(), menu.end(), value) != menu.end();
}

std::string menu_text(const std::vector<int32_t> & menu) {
    std::string out;
    for (int32_t v : menu) out += std::to_string(v) + ",";
    return out;
}

int64_t samples_per_frame(const ParakeetHParams & hp) {
    return int64_t{hp.subsampling_factor} * hp.frontend.hop_length;
}

// A window's spans: computed before it runs, committed once it succeeded.
struct Spans {
    int64_t left_available = 0, last_span = 0, pending = 0, window = 0;
};

// Splits a window into left context, the span to decode and the pending right context. Take L, C,
// R = 4, 2, 1 frames. The first call brings n = 3: span 2, pending 1, no left, window 3. Each
// later call brings n = 2, which with the pending 1 again gives span 2 and pending 1; left grows
// to 2, then 4, and the windows are 5, then 7. On the fourth call excess is 4 + 2 - 2 + 2 + 1 - 5
// = 2, which holds left at 4.
Spans next_spans(const BufferedStream & b, int64_t n, bool final, int64_t rc) {
    Spans out;
    const int64_t total = b.pending + n;
    // The final window decodes everything still outstanding and leaves nothing pending; otherwise
    // one chunk is decoded and the rest waits for the next window.
    const int64_t span = final ? total : b.chunk_samples;
    out.pending = final ? 0 : total - b.chunk_samples;
    const int64_t excess = std::max<int64_t>(
        b.left_available + b.last_span - b.chunk_samples + span + out.pending - (b.left_samples + b.right_samples), 0);
    out.left_available = b.left_available + b.last_span - excess;
    // The next call turns this span into left context, so it has to cover exactly what this window
    // treats as decoded.
    out.last_span = span + rc;
    out.window = out.pending + span + rc + out.left_available;
    return out;
}

// Fills the inputs the graph declares; a null tensor means this build has no such input. It must
// run after the scheduler has allocated the graph, since before that the tensors have no memory to
// write to.
transcribe_status fill_inputs(ParakeetSession & s, const ParakeetModel & m, const EncoderBuild & b, int32_t valid) {
    const ParakeetHParams & hp = m.hparams;
    const BufferedStream & w = s.buffered;
    if (b.pos_emb_in != nullptr) {
        const int64_t rows = b.pos_emb_in->ne[1];
        // The table is symmetric around its middle row: 13 rows give centre 6, so row 0 holds
        // position 6 and row 12 holds -6.
        relative_positions(s.positions, hp.d_model, rows, (rows - 1) / 2);
        ggml_backend_tensor_set(b.pos_emb_in, s.positions.data(), 0, ggml_nbytes(b.pos_emb_in));
    }
    if (b.conv_pad_mask != nullptr) {
        const int64_t count = ggml_nelements(b.conv_pad_mask);
        std::vector<float> mask(static_cast<size_t>(count), 0.0f);
        // Here 1 marks a real frame and 0 padding, unlike the attention mask below, where 0 allows
        // and -inf blocks. The min keeps the fill inside the tensor when `valid` exceeds its
        // length.
        std::fill_n(mask.begin(), std::min<int64_t>(count, valid), 1.0f);
        ggml_backend_tensor_set(b.conv_pad_mask, mask.data(), 0, ggml_nbytes(b.conv_pad_mask));
        debug::dump_tensor("enc.conv.pad_mask", b.conv_pad_mask, "encoder.conv.pad_mask");
    }
    if (b.attn_mask_in != nullptr) {
        const int64_t frames = b.attn_mask_in->ne[0];
        // The mask is square, so the tensor's first dimension gives both sides. Frames from
        // `valid` on are blocked as queries and as keys.
        s.mask.resize(static_cast<size_t>(frames * frames));
        compute_chunked_limited_with_rc_mask(s.mask.data(), frames, w.left_frames, w.chunk_frames, w.right_frames, valid);
        ggml_backend_tensor_set(b.attn_mask_in, s.mask.data(), 0, ggml_nbytes(b.attn_mask_in));
    }
    if (b.prompt_in != nullptr) {
        const char * language = s.stream_language();
        const int32_t id = resolve_prompt_id(hp, language);
        const char * q = language != nullptr ? "\"" : "";
        // Two separate failures: a negative id means the language is unknown, while an id past the
        // tensor's prompt dimension means the model's own data disagree.
        if (id < 0)
            return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                             "parakeet buffered: language %s%s%s not in prompt dictionary", q,
                             language != nullptr ? language : "<null>", q);
        const int prompts = static_cast<int>(b.prompt_in->ne[0]);
        std::vector<float> one_hot;
        if (!fill_prompt_one_hot(one_hot, prompts, static_cast<int>(b.prompt_in->ne[1]), 1, {id}))
            return log_error(TRANSCRIBE_ERR_GGUF, "parakeet buffered: prompt_id %d out of range [0, %d)", id, prompts);
        ggml_backend_tensor_set(b.prompt_in, one_hot.data(), 0, ggml_nbytes(b.prompt_in));
    }
    return TRANSCRIBE_OK;
}

void dump_window(const EncoderBuild & b) {
    if (!debug::enabled()) return;
    const std::pair<const char *, ggml_tensor *> fixed[] = {
        {"enc.mel.in", b.mel_in},          {"enc.pre_encode.out", b.pre_encode_out}, {"enc.block.0.ff1", b.block0_ff1},
        {"enc.block.0.attn", b.block0_attn}, {"enc.block.0.conv", b.block0_conv},     {"enc.block.0.ff2", b.block0_ff2},
        {"enc.block.0.out", b.block0_out},
    };
    // Paired with `fixed` by index, so an entry added to one array needs its partner at the same
    // place in the other.
    static const char * const kStages[] = {"encoder.mel",        "encoder.pre_encode", "encoder.block0.ff1",
                                           "encoder.block0.attn", "encoder.block0.conv", "encoder.block0.ff2",
                                           "encoder.block0.out"};
    for (size_t i = 0; i < std::size(fixed); ++i)
        if (fixed[i].second != nullptr) debug::dump_tensor(fixed[i].first, fixed[i].second, kStages[i]);
    const auto block = [](int32_t index, ggml_tensor * t, const char * stage) {
        // A negative index marks a block that was not recorded, and is skipped like a null tensor.
        if (t == nullptr || index < 0) return;
        const std::string name = "enc.block." + std::to_string(index) + ".out";
        debug::dump_tensor(name.c_str(), t, stage);
    };
    block(b.mid_block, b.mid_block_out, "encoder.block.mid.out");
    block(b.last_block, b.last_block_out, "encoder.block.last.out");
    if (debug::dump_all_blocks_requested())
        for (size_t i = 0; i < b.block_outs.size(); ++i) block(static_cast<int32_t>(i), b.block_outs[i], "encoder.block.bisect");
    if (b.final_out != nullptr) debug::dump_tensor("enc.final", b.final_out, "encoder.final");
    if (b.prompted != nullptr) debug::dump_tensor("enc.prompted", b.prompted, "encoder.prompted");
}

// The window's encoder over its mel, output copied into the session: 0, 4, 7, 8, 10.
transcribe_status encode_window(ParakeetSession & s, const ParakeetModel & m, int mel_frames, int32_t valid,
                                int & frames_out) {
    s.stream_graph.invalidate();
    // The old context is freed first; a single reset would evaluate ggml_init while the old one
    // was still alive and hold both at once.
    s.graph_ctx.reset();
    s.graph_ctx.reset(ggml_init(ggml_init_params{kWindowMeta, nullptr, true}));
    if (!s.graph_ctx) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet buffered: ggml_init for compute_ctx failed");
    const BufferedStream & w = s.buffered;
    // Carries the geometry and the valid length into the graph build, so that attention uses the T
    // x T mask with right context which fill_inputs later writes.
    const BufferedStreamMaskOverride override{w.left_frames, w.chunk_frames, w.right_frames, valid};
    const EncoderBuild b = build_encoder_graph(s.graph_ctx.get(), m.weights, m.hparams, mel_frames, compute_type(s),
                                               m.backend_name.c_str(), &override, 1, false, false, 0);
    if (b.graph == nullptr || b.mel_in == nullptr || b.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = ensure_scheduler(s, m, "parakeet buffered"); st != TRANSCRIBE_OK) return st;
    // Releases the previous graph's allocation; the scheduler must be reset before another graph
    // is allocated on it.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", 0, -1)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(b.mel_in, s.stream_mel.data(), 0, ggml_nbytes(b.mel_in));
    if (const transcribe_status st = fill_inputs(s, m, b, valid); st != TRANSCRIBE_OK) return st;
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, b.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(st));
    s.encode_us += ggml_time_us() - t0;
    dump_window(b);
    // Output is [width, frames]. The caller gets only the frame count and recovers the width by
    // dividing the size of encoder_output by it, hence the check for at least one frame.
    frames_out = static_cast<int>(b.output->ne[1]);
    if (frames_out < 1) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet buffered: encoder produced %d frames", frames_out);
    s.encoder_output.resize(static_cast<size_t>(ggml_nelements(b.output)));
    ggml_backend_tensor_get(b.output, s.encoder_output.data(), 0, s.encoder_output.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Drops the samples no later window reaches: a window spans at most
// L + C + R samples before the newest it takes.
void trim_samples(ParakeetSession & s) {
    BufferedStream & w = s.buffered;
    // `position` is the stream index just after the newest sample taken. With L, C, R = 4, 2, 1
    // frames and position 9, everything before frame 2 can go; the next regular window covers
    // frames 4 to 10.
    const int64_t keep_from = w.position - (w.left_samples + w.chunk_samples + w.right_samples);
    const int64_t drop = std::min<int64_t>(keep_from - w.base, static_cast<int64_t>(s.stream_samples.size()));
    if (drop < 1) return;
    s.stream_samples.erase(s.stream_samples.begin(), s.stream_samples.begin() + drop);
    // `base` advances by exactly the number erased, which keeps stream positions valid as indices
    // after subtracting it.
    w.base += drop;
}

int64_t buffer_end(const ParakeetSession & s) { return s.buffered.base + static_cast<int64_t>(s.stream_samples.size()); }

}  // namespace

// Works out (L, C, R) in encoder frames: the largest menu entries by default, replaced field by
// field from the stream extension. The outputs are written before validation ends, so they count
// only when the status is OK.
transcribe_status resolve_buffered_stream_geom(const ParakeetModel & m, const transcribe_stream_params * stream,
                                               int32_t & left, int32_t & chunk, int32_t & right, bool notice) {
    const ParakeetHParams & hp = m.hparams;
    left = largest(hp.att_chunk_left_choices);
    chunk = largest(hp.att_chunk_chunk_choices);
    right = largest(hp.att_chunk_right_choices);
    const int64_t spf = samples_per_frame(hp);
    const int32_t rate = hp.frontend.sample_rate;
    // Milliseconds per encoder frame. With subsampling 8, hop 160 and 16000 Hz, a frame is 1280
    // samples or 80 ms. Clamping to 1 keeps the remainder and the division below from dividing by
    // zero.
    const int32_t fms = static_cast<int32_t>(std::max<int64_t>(spf * 1000 / std::max(rate, 1), 1));
    const void * ext = stream != nullptr ? stream->extension : nullptr;
    // Kind and size are checked before the cast below reads any field of the extension.
    if (const transcribe_status st =
            transcribe_ext_check(ext, kBufferedKind, sizeof(transcribe_parakeet_buffered_stream_ext));
        st != TRANSCRIBE_OK)
        return st;
    if (ext != nullptr) {
        const auto * e = static_cast<const transcribe_parakeet_buffered_stream_ext *>(ext);
        const int32_t asked[3] = {e->left_ms, e->chunk_ms, e->right_ms};
        int32_t * slots[3] = {&left, &chunk, &right};
        // All three fields are checked before any is stored. With 80 ms frames, 5600 becomes 70
        // frames, 100 is refused because it leaves a remainder of 20, and -1 keeps the default.
        for (int32_t v : asked)
            if (v != -1 && (v < 0 || v % fms != 0))
                return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                                 "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field "
                                 "to select the model default; otherwise the value must be 0 or a positive exact multiple "
                                 "of the %d ms encoder frame.",
                                 e->left_ms, e->chunk_ms, e->right_ms, fms);
        for (int i = 0; i < 3; ++i)
            if (asked[i] != -1) *slots[i] = asked[i] / fms;
    }
    if (chunk < 1)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "parakeet buffered: requested chunk = %d encoder frames (%d ms); the chunk must be at least one "
                         "%d ms encoder frame",
                         chunk, chunk * fms, fms);
    // Testing spf first guards the division, and the 64-bit sum cannot overflow on large requests.
    // At 16000 Hz and 1280 samples per frame the limit is 1920000 / 1280 = 1500 frames.
    if (spf < 1 || int64_t{left} + chunk + right > static_cast<int64_t>(rate * kWindowLimitSeconds) / spf)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames spans more than the %.0f s "
                         "buffered-window limit (left + chunk + right)",
                         left, chunk, right, kWindowLimitSeconds);
    // Values outside the menu are only reported, not refused; `notice` lets a caller resolve the
    // geometry without the message.
    if (notice && (!in_menu(hp.att_chunk_left_choices, left) || !in_menu(hp.att_chunk_chunk_choices, chunk) ||
                   !in_menu(hp.att_chunk_right_choices, right)))
        log_msg(TRANSCRIBE_LOG_INFO,
                "parakeet buffered: (L, C, R) = (%d, %d, %d) encoder frames is outside the training menu (%s); running it "
                "as requested",
                left, chunk, right,
                ("L=" + menu_text(hp.att_chunk_left_choices) + " C=" + menu_text(hp.att_chunk_chunk_choices) +
                 " R=" + menu_text(hp.att_chunk_right_choices))
                    .c_str());
    return TRANSCRIBE_OK;
}

transcribe_status buffered_begin(ParakeetSession & s, const ParakeetModel & m, const transcribe_stream_params * stream) {
    int32_t left = 0, chunk = 0, right = 0;
    // Resolved before the session is touched, so a rejected request leaves the existing stream
    // state as it was.
    if (const transcribe_status st = resolve_buffered_stream_geom(m, stream, left, chunk, right, true); st != TRANSCRIBE_OK)
        return st;
    const int64_t spf = samples_per_frame(m.hparams);
    BufferedStream & w = s.buffered;
    // Replacing the whole struct drops the spans, position and first_done of an earlier stream,
    // which would otherwise shift the first window.
    w = BufferedStream{};
    w.left_frames = left;
    w.chunk_frames = chunk;
    w.right_frames = right;
    w.left_samples = left * spf;
    w.chunk_samples = chunk * spf;
    w.right_samples = right * spf;
    s.stream_buffered = true;
    reset_streaming_decoder_state(s, m);
    return TRANSCRIBE_OK;
}

// Takes n new samples and decodes one window. `rc` is the number of silent samples appended as
// right context, nonzero only for the final window, where no real audio follows.
transcribe_status emit_buffered_chunk(ParakeetSession & s, const ParakeetModel & m, int64_t n, bool final, int64_t rc) {
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (!m.mel) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet buffered: model has no MelFrontend");
    const int64_t spf = samples_per_frame(m.hparams);
    if (spf < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    BufferedStream & w = s.buffered;
    const Spans next = next_spans(w, n, final, rc);

    std::vector<float> window(static_cast<size_t>(next.window), 0.0f);
    // The window ends at the newest sample plus rc and is measured backwards from there, so it
    // reaches into samples that earlier calls already took.
    const int64_t start = w.position + n + rc - next.window;
    for (int64_t i = 0; i < next.window; ++i) {
        const int64_t at = start + i - w.base;
        // Positions outside the buffer keep the zero they were created with. That is how the rc
        // samples past the end of the stream become silence.
        if (at >= 0 && at < static_cast<int64_t>(s.stream_samples.size())) window[static_cast<size_t>(i)] = s.stream_samples[static_cast<size_t>(at)];
    }
    const std::string prefix = "stream.chunk." + std::to_string(w.chunk_index) + ".";
    debug::push_name_prefix(prefix.c_str());
    // Popping in a destructor restores the dump prefix on every early return below.
    struct PopPrefix {
        ~PopPrefix() { debug::pop_name_prefix(); }
    } pop;
    if (debug::enabled()) {
        const int64_t shape[1] = {next.window};
        debug::dump_host_f32("audio_in", window.data(), next.window, shape, 1, "buffered_streaming.audio_in");
    }
    const int64_t t0 = ggml_time_us();
    int mels = 0, mel_frames = 0;
    if (const transcribe_status st = m.mel->compute(window.data(), window.size(), s.stream_mel, mels, mel_frames, 0, 0);
        st != TRANSCRIBE_OK)
        return log_error(st, "parakeet buffered: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    s.mel_us += ggml_time_us() - t0;

    int frames = 0;
    // Whole frames covered by the window's samples. The encoder may return a different count, and
    // the masks block whatever lies past this.
    const int32_t valid = static_cast<int32_t>(next.window / spf);
    if (const transcribe_status st = encode_window(s, m, mel_frames, valid, frames); st != TRANSCRIBE_OK) return st;
    // Left context was decoded by earlier windows, and decoding it again would repeat its tokens.
    const int32_t skipped = static_cast<int32_t>(next.left_available / spf);
    const int32_t after = frames - skipped;
    if (after >= 1) {
        // Frames of pending right context are left for the next window, which sees more audio
        // after them. If the third window of the 4, 2, 1 example returns 7 frames, 4 are skipped,
        // 3 remain and 2 are decoded. The final window has no successor, so it takes all that
        // remain.
        const int32_t decoded = final ? after : std::min<int32_t>(after, static_cast<int32_t>(next.last_span / spf));
        if (decoded >= 1) {
            const int32_t d = static_cast<int32_t>(s.encoder_output.size() / static_cast<size_t>(frames));
            const float * enc = s.encoder_output.data() + static_cast<size_t>(skipped) * static_cast<size_t>(d);
            if (debug::enabled()) {
                const int64_t shape[2] = {after, d};
                debug::dump_host_f32("enc_out", enc, int64_t{after} * d, shape, 2, "buffered_streaming.enc_out");
            }
            ParakeetStreamingDecoderState & dec = s.decoder_state;
            const int64_t t1 = ggml_time_us();
            const transcribe_status st =
                decode_rnnt_greedy_streaming(m.host, enc, decoded, d, dec.state, dec.last_token,
                                             static_cast<int32_t>(dec.frames_decoded), s.n_threads, s.raw_tokens);
            if (st != TRANSCRIBE_OK) return st;
            s.decode_us += ggml_time_us() - t1;
            dec.frames_decoded += decoded;
            dec.fresh = false;
        }
    }
    // The spans and the position move together, so a failed window leaves
    // the next one where it was.
    w.left_available = next.left_available;
    w.last_span = next.last_span;
    w.pending = next.pending;
    // Advances by the samples taken, not by those decoded; the difference is `pending`. The
    // silence in rc is not counted, as it was never in the stream.
    w.position += n;
    w.chunk_index += 1;
    w.first_done = true;
    trim_samples(s);
    return TRANSCRIBE_OK;
}

// Takes no samples itself: the new audio must already be in stream_samples. It emits as many
// windows as the buffer allows, which may be none or several.
transcribe_status buffered_feed(ParakeetSession & s, const ParakeetModel & m, transcribe_stream_update * update) {
    const size_t before = s.raw_tokens.size();
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    BufferedStream & w = s.buffered;
    // The first window waits for its right context as well. After that the previous window's
    // pending samples already supply it, so one more chunk is enough.
    const auto need = [&] { return w.chunk_samples + (w.first_done ? 0 : w.right_samples); };
    bool ran = false;
    while (w.position + need() <= buffer_end(s)) {
        if (const transcribe_status st = emit_buffered_chunk(s, m, need(), false, 0); st != TRANSCRIBE_OK) return st;
        ran = true;
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    }
    // Pending samples have been encoded as context but not decoded, so they do not count as
    // committed.
    if (ran) s.stream.committed_us = (w.position - w.pending) * 1000000 / 16000;
    finish_feed(s, m, before, update);
    return TRANSCRIBE_OK;
}

transcribe_status buffered_flush(ParakeetSession & s, const ParakeetModel & m) {
    BufferedStream & w = s.buffered;
    // Returns early only when no sample is left and nothing is pending. With a right context, the
    // last R frames are still undecoded even after every sample has been taken; the flush then
    // runs with n = 0.
    if (w.position >= buffer_end(s) && w.pending <= 0) return TRANSCRIBE_OK;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    return emit_buffered_chunk(s, m, buffer_end(s) - w.position, true, w.right_samples);
}

}  // namespace transcribe::parakeet
