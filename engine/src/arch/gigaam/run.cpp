/*
 * Turns PCM samples into a transcript held in the session: mel features, one or more encoder
 * passes through a ggml graph, then greedy decoding on the host. run handles one clip, and
 * plan_windows decides whether its features go through encode_mel_slice once or through
 * encode_windowed, which calls it per window and joins the rows. run_batch pads Conformer clips
 * into a single graph, or falls back to run for each clip. These paths share the session's
 * scheduler, graph context and buffers, so one session can't serve two calls at once. A graph's
 * order is context, build, allocate, upload, compute, read back.
 */
#include "arch/gigaam/run.h"

#include "arch/gigaam/encoder.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/batch_masks.h"
#include "blocks/batch_run.h"
#include "blocks/clip_length.h"

#include <ggml-backend.h>

#include <algorithm>
#include <system_error>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace transcribe::gigaam {
namespace {

// One encoder frame spans 4 mel frames and 40 ms, so the mel features step by 10 ms.
constexpr int kMelPerEncoderFrame = 4;
constexpr int kFrameMs = 40;
// 625 frames of 40 ms are 25 s of audio; plan_windows cuts anything longer into windows that,
// context included, stay within this size.
constexpr int kSinglePassFrames = 625;
// 50 frames, or 2 s, are encoded on either side of a window's kept centre and then dropped, so the
// rows next to a cut are still computed with their neighbours in view.
constexpr int kWindowContext = 50;
// Room for tensor and graph descriptors only. The context is opened with no_alloc, so tensor data
// lives in the scheduler's buffers.
constexpr size_t kGraphMeta = 4u << 20;

// Rounds up for n_mel of 1 or more: 4 mel frames give 1 encoder frame, 5 give 2. It has to agree
// with what the graph puts out, since encode_windowed compares the two and fails on a difference.
int encoder_frames(int n_mel) { return (n_mel - 1) / kMelPerEncoderFrame + 1; }

// Windows start on multiples of this factor. Other encoders get 1, which leaves their starts free,
// and the max keeps the divisor in encode_windowed from being zero.
int window_factor(const GigaamHParams & hp) {
    return hp.encoder_kind == ENCODER_ZAPFORMER ? std::max(hp.max_downsampling, 1) : 1;
}

// 0 with the slot (0 for none or "auto", 1 + the code's index), or 10.
transcribe_status language_slot(const GigaamModel & model, const transcribe_run_params * params, int & slot) {
    slot = 0;
    const auto & codes = model.hparams.language_codes;
    // A model without language codes ignores the requested language. The error comes only when a
    // list exists and holds no exact, case-sensitive match.
    if (params == nullptr || codes.empty() || params->language == nullptr) return TRANSCRIBE_OK;
    if (std::strcmp(params->language, "auto") == 0) return TRANSCRIBE_OK;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == params->language) {
            // Slot 0 is taken by "no language", so the second code in the list gives slot 2.
            slot = static_cast<int>(i) + 1;
            return TRANSCRIBE_OK;
        }
    }
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
}

transcribe_status alloc_encoder_graph(GigaamSession & s, const GigaamModel & m, ggml_cgraph * graph) {
    // Created on first use and kept in the session for later graphs. The backend list is copied
    // because ggml takes a pointer to non-const elements.
    if (s.sched == nullptr) {
        auto backends = m.plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
        if (s.sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: ggml_backend_sched_new failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
    }
    // Clears the assignments left by the previous graph before a new one is allocated. Input
    // tensors have no storage until the allocation below succeeds, so callers upload their inputs
    // only after this function returns OK.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "gigaam", 278, 0)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Applied for each graph, so a changed s.n_threads takes effect without a new scheduler.
    configure_sched_n_threads(s.sched, s.n_threads);
    return TRANSCRIBE_OK;
}

// A fresh no-allocation context for the next graph, replacing the last one.
transcribe_status fresh_graph_context(GigaamSession & s) {
    // Tensor pointers in an earlier EncoderBuild die with the old context, so its results must be
    // copied out before the next graph is started.
    s.graph_ctx.reset();  // first, so two contexts never live at once
    s.graph_ctx.reset(ggml_init(ggml_init_params{kGraphMeta, nullptr, true}));
    if (!s.graph_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

void set_floats(ggml_tensor * t, const std::vector<float> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
}

// Writes 0, 1, 2 and so on up to ne[0] - 1. A null tensor means the graph has no position input,
// and nothing is uploaded.
void fill_positions(ggml_tensor * positions) {
    if (positions == nullptr) return;
    std::vector<int32_t> p(static_cast<size_t>(positions->ne[0]));
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(positions, p.data(), 0, p.size() * sizeof(int32_t));
}

// Per row: `fill` for the first valid entries of the row, `rest` after.
std::vector<float> row_mask(int64_t width, const std::vector<int64_t> & valid, float fill, float rest) {
    // Width 4 with valid {2, 5}, fill 1 and rest 0 gives 1 1 0 0 for the first row and 1 1 1 1 for
    // the second: the 5 is clamped to 4, without which the fill would run past the row.
    std::vector<float> m(static_cast<size_t>(width) * valid.size(), rest);
    for (size_t r = 0; r < valid.size(); ++r)
        std::fill_n(m.begin() + static_cast<ptrdiff_t>(r * static_cast<size_t>(width)),
                    std::clamp<int64_t>(valid[r], 0, width), fill);
    return m;
}

// Frame f of the utterance covers f * 40 ms to f * 40 + 40 ms, held within
// the clip's end_ms (its last frame reaches past the samples).
transcribe_status decode_and_populate(GigaamSession & s, const GigaamModel & m, const float * enc, int n_frames,
                                      int d_model, int index, int64_t end_ms) {
    // index is the clip's place in a batch, or negative for a single run. It only changes the dump
    // name, so clips of one batch get separate names.
    if (debug::enabled()) {
        const std::string name = index >= 0 ? "dec.enc_out.b" + std::to_string(index) : "dec.enc_out";
        const int64_t shape[2] = {n_frames, d_model};
        debug::dump_host_f32(name.c_str(), enc, static_cast<int64_t>(n_frames) * d_model, shape, 2, "decoder.enc_out");
    }
    const int64_t t0 = ggml_time_us();
    std::vector<int> ids, frames;
    const GigaamHParams & hp = m.hparams;
    // Both decoders fill ids and frames in step: frames[i] is the encoder frame that belongs to
    // ids[i]. On failure the function returns before the session's text and tokens are touched.
    const transcribe_status status = hp.head_kind == HEAD_CTC
                                         ? decode_ctc_greedy(m.host, hp, enc, n_frames, ids, frames)
                                         : decode_rnnt_greedy(m.host, hp, enc, n_frames, hp.max_symbols, ids, frames);
    if (status != TRANSCRIBE_OK) return status;
    s.decode_us = ggml_time_us() - t0;

    const Tokenizer & tok = *m.tokenizer();
    s.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // At most one leading space is dropped, and raw_text keeps it.
    s.full_text = !s.raw_text.empty() && s.raw_text.front() == ' ' ? s.raw_text.substr(1) : s.raw_text;
    s.has_result = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    s.tokens.clear();
    s.tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry e;
        e.id = ids[i];
        e.text = tok.token(ids[i]);
        // The end is clamped first and the start is then held to it, so t0_ms never exceeds t1_ms.
        // In a clip of 990 ms, frame 24 gives 960 to 990 instead of 960 to 1000, and a token at
        // frame 25 would shrink to 990 to 990.
        e.t1_ms = std::min<int64_t>((static_cast<int64_t>(frames[i]) + 1) * kFrameMs, end_ms);
        e.t0_ms = std::min<int64_t>(static_cast<int64_t>(frames[i]) * kFrameMs, e.t1_ms);
        e.seg_index = 0;
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
    }
    return TRANSCRIBE_OK;
}

// Encodes the windows of a long utterance and keeps the centre of each, so
// the stitched output has exactly one row per encoder frame.
transcribe_status encode_windowed(GigaamSession & s, const GigaamModel & m, int n_mel, int slot,
                                  const std::vector<int> & plan, int & d_model) {
    const int n = encoder_frames(n_mel), g = window_factor(m.hparams), mels = m.mel.n_mels();
    const int64_t t0 = ggml_time_us();
    std::vector<float> stitched, window_out;
    for (size_t i = 0; i + 1 < plan.size(); ++i) {
        // Checked before each window, so a long clip can stop between passes. s.encoder_output is
        // replaced only after the last window, so an early return leaves it as it was.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int start = plan[i], end = plan[i + 1];
        // The start moves back by the context and then down to a multiple of g. With n = 626 and g
        // = 4 the plan is 0, 313, 626; the second window has v = 263 / 4 * 4 = 260, ctx_end = 626
        // and expected = 366.
        const int v = std::max(start - kWindowContext, 0) / g * g;
        const int ctx_end = std::min(end + kWindowContext, n);
        const int expected = ctx_end - v;
        // The window that reaches the end takes the mel frames that are left, as the last encoder
        // frame may have fewer than 4. With n_mel = 2501 and v = 260 that is 1461, while 4 * 366 =
        // 1464 would read past each row.
        const int frames = end + kWindowContext >= n ? n_mel - kMelPerEncoderFrame * v : kMelPerEncoderFrame * expected;
        s.window_features.resize(static_cast<size_t>(mels) * frames);
        // Features are stored one mel bin after another, n_mel values each, so a time slice isn't
        // contiguous: it is cut from every row and packed again with the window's own width.
        for (int row = 0; row < mels; ++row)
            std::copy_n(s.features.begin() + static_cast<ptrdiff_t>(row) * n_mel + kMelPerEncoderFrame * v, frames,
                        s.window_features.begin() + static_cast<ptrdiff_t>(row) * frames);
        int got = 0;
        if (const transcribe_status st =
                encode_mel_slice(s, m, s.window_features.data(), frames, slot, false, window_out, got, d_model);
            st != TRANSCRIBE_OK)
            return st;
        // The copy below places rows by position, so a different row count would shift the
        // timestamps or read outside window_out.
        if (got != expected) {
            log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: window %d produced %d frames, expected %d", static_cast<int>(i), got,
                    expected);
            return TRANSCRIBE_ERR_GGUF;
        }
        // Sized here because d_model is known only after the first window has been encoded.
        if (stitched.empty()) stitched.assign(static_cast<size_t>(n) * d_model, 0.0f);
        // Skips the start - v rows of left context and keeps end - start rows; the right context
        // is left behind. For start = 313 and v = 260, the first 53 rows are dropped.
        std::copy_n(window_out.begin() + static_cast<ptrdiff_t>(start - v) * d_model,
                    static_cast<ptrdiff_t>(end - start) * d_model,
                    stitched.begin() + static_cast<ptrdiff_t>(start) * d_model);
    }
    // Replaces the time of the last window, which encode_mel_slice left here, with the time of the
    // whole loop.
    s.encode_us = ggml_time_us() - t0;
    s.encoder_output = std::move(stitched);
    return TRANSCRIBE_OK;
}

// The Conformer batch in one padded pass.
transcribe_status run_batch_encode(GigaamSession & s, const GigaamModel & m,
                                   const std::vector<std::vector<float>> & feats, const std::vector<int32_t> & lengths,
                                   const int * samples, int64_t mel_us) {
    const int batch = static_cast<int>(feats.size());
    const int longest = *std::max_element(lengths.begin(), lengths.end());
    // With equal lengths there is no padding, so the graph is built without mask inputs and the
    // upload further down is skipped.
    const bool masks = std::any_of(lengths.begin(), lengths.end(), [&](int32_t l) { return l < longest; });
    const int mels = m.mel.n_mels();
    pack_pad_channel_major(s.features, feats, lengths, mels, longest);
    if (const transcribe_status st = fresh_graph_context(s); st != TRANSCRIBE_OK) return st;
    const EncoderBuild b =
        build_encoder_graph(s.graph_ctx.get(), m.weights, m.hparams, longest, m.backend_name.c_str(), batch, masks);
    if (b.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = alloc_encoder_graph(s, m, b.graph); st != TRANSCRIBE_OK) return st;
    set_floats(b.mel_in, s.features);
    if (b.encoded == nullptr || b.encoded->ne[0] < 1 || b.encoded->ne[1] < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing");
        return TRANSCRIBE_ERR_GGUF;
    }
    const int d = static_cast<int>(b.encoded->ne[0]), t_enc = static_cast<int>(b.encoded->ne[1]);
    // Rows of each clip that hold audio. Decoding stops there, so padding yields no tokens.
    std::vector<int32_t> valid(static_cast<size_t>(batch), t_enc);
    if (masks) {
        std::vector<int64_t> s1, s2;
        for (int i = 0; i < batch; ++i) {
            valid[i] = std::min(encoder_frames(lengths[i]), t_enc);
            // Mask lengths at half and at quarter rate, rounded up. A clip of 100 mel frames in a
            // batch padded to 120 gets 99 / 2 + 1 = 50 and 99 / 4 + 1 = 25, the latter equal to
            // encoder_frames(100).
            s1.push_back((lengths[i] - 1) / 2 + 1);
            s2.push_back((lengths[i] - 1) / 4 + 1);
        }
        fill_keypad_mask(b.attn_pad_mask, valid, t_enc, batch);
        fill_valid_frame_mask(b.conv_pad_mask, valid, t_enc, batch);
        set_floats(b.subs_mask_s1, row_mask(b.subs_mask_s1->ne[0], s1, 1.0f, 0.0f));
        set_floats(b.subs_mask_s2, row_mask(b.subs_mask_s2->ne[0], s2, 1.0f, 0.0f));
    }
    fill_positions(b.positions);
    const int64_t t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, b.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam run_batch: graph_compute failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    const int64_t encode_us = ggml_time_us() - t0;
    s.encoder_output.resize(static_cast<size_t>(batch) * t_enc * d);
    ggml_backend_tensor_get(b.encoded, s.encoder_output.data(), 0, s.encoder_output.size() * sizeof(float));
    const size_t stride = static_cast<size_t>(t_enc) * d;
    // Clips lie one after another at a fixed stride of t_enc rows, however short they are. The
    // encode time passed on is that of the whole batch.
    return decode_batch_slices(s, batch, s.encoder_output.data(), stride, encode_us, mel_us,
                               [&](int i, const float * enc) {
                                   const int64_t end_ms = clip_ms(samples[i], m.caps.sample_rate);
                                   return decode_and_populate(s, m, enc, valid[i], d, i, end_ms);
                               });
}

transcribe_status run_batch_per_utterance(GigaamSession & s, const float * const * samples, const int * n, int count,
                                          const transcribe_run_params * params) {
    return run_batch_serial(s, samples, n, count, [&](const float * pcm, int len) { return run(&s, pcm, len, params); });
}

}  // namespace

// k is n / (span - g) rounded up, so a centre has at most span - g frames. Adding 100 frames of
// context and up to g - 1 from aligning the start gives at most 526 - g + 100 + g - 1 = 625. For n
// = 626 and g = 1, k = 1150 / 525 = 2 and the bounds are 0, 313, 626. A g of span or more leaves
// no room for a centre, so the result is empty. g must be at least 1.
std::vector<int> plan_windows(int n_frames, int g) {
    constexpr int span = kSinglePassFrames - 2 * kWindowContext + 1;  // 526
    if (n_frames <= kSinglePassFrames || g >= span) return {};
    // 64-bit values keep i * n from overflowing for long audio.
    const uint64_t n = static_cast<uint64_t>(n_frames);
    const uint64_t k = (n - static_cast<uint64_t>(g) + span - 1) / static_cast<uint64_t>(span - g);
    std::vector<int> bounds;
    for (uint64_t i = 0; i <= k; ++i) bounds.push_back(static_cast<int>(i * n / k));
    return bounds;
}

bool keep_warm_wanted(int32_t kind) { return kind != BACKEND_UNKNOWN && kind != BACKEND_CPU && kind != BACKEND_ACCEL; }

// The thread captures this, so the object must stay in place while it runs. stop_ is declared
// before thread_ and is therefore initialised before the loop first reads it. Starting the thread
// can throw std::system_error.
HostKeepWarm::HostKeepWarm()
    : thread_([this] {
          while (stop_.load(std::memory_order_relaxed) != 1) {
          }
      }) {}

HostKeepWarm::~HostKeepWarm() {
    // Relaxed order is enough because the flag guards no other data. It has to be set before the
    // join, which would otherwise wait forever.
    stop_.store(1, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

// Encodes one unpadded slice as a batch of 1. features must hold as many bytes as the graph's mel
// input, laid out with n_mel values per mel bin. out, n_enc and d_model are written only on
// success, while s.encode_us is overwritten by each pass.
transcribe_status encode_mel_slice(GigaamSession & s, const GigaamModel & m, const float * features, int n_mel,
                                   int language_slot, bool dump, std::vector<float> & out, int & n_enc, int & d_model) {
    if (const transcribe_status st = fresh_graph_context(s); st != TRANSCRIBE_OK) return st;
    const EncoderBuild b = build_encoder_graph(s.graph_ctx.get(), m.weights, m.hparams, n_mel, m.backend_name.c_str(), 1, false);
    if (b.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = alloc_encoder_graph(s, m, b.graph); st != TRANSCRIBE_OK) return st;

    ggml_backend_tensor_set(b.mel_in, features, 0, ggml_nbytes(b.mel_in));
    if (b.language_slot) {
        const int32_t slot = language_slot;
        ggml_backend_tensor_set(b.language_slot, &slot, 0, sizeof slot);
    }
    if (dump) debug::dump_tensor("enc.mel.in", b.mel_in, "encoder.mel");
    fill_positions(b.positions);
    // Two forms of the same mask over the first n_valid positions: 1 and 0 for multiplying, 0 and
    // minus infinity for adding to scores, where a softmax turns minus infinity into zero weight.
    if (b.valid_mask) {
        const int64_t width = b.valid_mask->ne[1];
        set_floats(b.valid_mask, row_mask(width, {b.n_valid}, 1.0f, 0.0f));
        set_floats(b.attn_mask, row_mask(width, {b.n_valid}, 0.0f, -INFINITY));
    }
    fill_zapformer_rope_tables(b, m.hparams);

    const int64_t t0 = ggml_time_us();
    {
        // The inner block ends the spinning right after the compute, on the error return too,
        // since leaving it destroys the optional and joins the thread.
        std::optional<HostKeepWarm> spinner;
        if (keep_warm_wanted(m.plan.primary_kind) && !env::flag("TRANSCRIBE_GIGAAM_NO_KEEP_WARM")) {
            try {
                spinner.emplace();
            } catch (const std::system_error &) {
                // Without the spinning thread the computation still goes ahead.
            }
        }
        if (ggml_backend_sched_graph_compute(s.sched, b.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: graph_compute failed");
            return TRANSCRIBE_ERR_BACKEND;
        }
    }
    s.encode_us = ggml_time_us() - t0;
    if (dump) dump_stages(b.dumped);
    if (b.encoded == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing");
        return TRANSCRIBE_ERR_GGUF;
    }
    d_model = static_cast<int>(b.encoded->ne[0]);
    n_enc = static_cast<int>(b.encoded->ne[1]);
    out.resize(static_cast<size_t>(n_enc) * d_model);
    ggml_backend_tensor_get(b.encoded, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session * base, const float * samples, int n, const transcribe_run_params * params) {
    auto * s = dynamic_cast<GigaamSession *>(base);
    if (s == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const GigaamModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    int slot = 0;
    // Resolved before the features, so an unsupported language costs no computation.
    if (const transcribe_status st = language_slot(*m, params, slot); st != TRANSCRIBE_OK) return st;

    int64_t t0 = ggml_time_us();
    int n_mel = 0;
    if (const transcribe_status st = m->mel.compute(samples, static_cast<size_t>(n), s->features, n_mel, s->n_threads);
        st != TRANSCRIBE_OK)
        return log_error(st, "gigaam run: audio too short — %d samples, one frame needs %d", n, m->caps.min_samples);
    s->mel_us = ggml_time_us() - t0;
    if (debug::enabled()) {
        const int64_t shape[2] = {m->mel.n_mels(), n_mel};
        debug::dump_host_f32("frontend.mel.out", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                             "frontend.mel");
    }

    const int n_enc = encoder_frames(n_mel);
    const std::vector<int> plan = plan_windows(n_enc, window_factor(m->hparams));
    int frames = 0, d_model = 0;
    // A plan is either empty or has at least three bounds. Dumps of the encoder stages are made
    // only on this single-pass path; encode_windowed turns them off.
    if (plan.size() <= 2) {
        if (const transcribe_status st =
                encode_mel_slice(*s, *m, s->features.data(), n_mel, slot, true, s->encoder_output, frames, d_model);
            st != TRANSCRIBE_OK)
            return st;
        if (debug::enabled() && m->hparams.head_kind == HEAD_RNNT) {
            const int64_t shape[2] = {frames, d_model};
            debug::dump_host_f32("rnnt.encoded", s->encoder_output.data(), static_cast<int64_t>(s->encoder_output.size()),
                                 shape, 2, "decoder.rnnt.encoded");
        }
    } else {
        if (const transcribe_status st = encode_windowed(*s, *m, n_mel, slot, plan, d_model); st != TRANSCRIBE_OK)
            return st;
        frames = n_enc;
    }
    return decode_and_populate(*s, *m, s->encoder_output.data(), frames, d_model, -1, clip_ms(n, m->caps.sample_rate));
}

transcribe_status run_batch(transcribe_session * base, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params) {
    auto * s = dynamic_cast<GigaamSession *>(base);
    if (s == nullptr || samples == nullptr || n == nullptr || count <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const GigaamModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Zapformer clips are run one at a time; the padded graph below is used for the other encoder
    // kind.
    if (m->hparams.encoder_kind == ENCODER_ZAPFORMER) return run_batch_per_utterance(*s, samples, n, count, params);

    const FrontEnds front_ends = shared_threads(s->n_threads, count);
    std::vector<std::vector<float>> feats(static_cast<size_t>(count));
    std::vector<int32_t> lengths(static_cast<size_t>(count), 0);
    const int64_t t0 = ggml_time_us();
    // Each worker writes only its own elements of feats and lengths, which were sized beforehand,
    // so no lock is needed.
    const bool all_ok = parallel_for_all(count, front_ends.workers, [&](int i) {
        if (samples[i] == nullptr || n[i] <= 0) return false;
        int frames = 0;
        if (m->mel.compute(samples[i], static_cast<size_t>(n[i]), feats[i], frames, front_ends.threads) != TRANSCRIBE_OK)
            return false;
        lengths[i] = frames;
        return frames > 0;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    // One clip without features sends the whole batch down the serial path, where run computes the
    // features again and returns a status for each clip.
    if (!all_ok) return run_batch_per_utterance(*s, samples, n, count, params);
    const int longest = *std::max_element(lengths.begin(), lengths.end());
    // 2501 mel frames are the first to need 2500 / 4 + 1 = 626 encoder frames, one above the
    // single-pass limit; 2500 still give 625. If the longest clip needs windows, the whole batch
    // goes through run. The factor is 1, as window_factor gives for this encoder.
    if (longest >= 2501 && plan_windows(encoder_frames(longest), 1).size() > 2)
        return run_batch_per_utterance(*s, samples, n, count, params);
    return run_batch_encode(*s, *m, feats, lengths, n, mel_us);
}

}  // namespace transcribe::gigaam
