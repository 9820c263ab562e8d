/*
 * Scores a stream of audio frames for speech, giving one probability per frame. Samples are cut
 * into overlapping windows, a ggml graph runs the STFT, the encoder and the input half of the LSTM
 * gates for a block of frames at once, and a plain CPU loop then steps through the LSTM and the
 * output head. The split exists because only the recurrent part depends on the previous frame. The
 * session carries the audio context, LSTM state and cached graph between calls, so a stream's
 * frames must arrive in order, with a reset between streams.
 */
#include "arch/silero_vad/scoring.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/model.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transcribe::silero_vad {
namespace {

constexpr const char * kName = "silero_vad";
constexpr int64_t kBlockFrames = 256;
// Shorter blocks are filled up with zero windows, so calls with one to four frames share the same
// graph.
constexpr int kMinBatch = 4;
constexpr int kParallelBatch = 16;  // below this the graph runs on one thread
constexpr int kGraphNodes = 64;
constexpr int64_t kTile = 8;

// Cephes' single-precision exponential: the same value on every platform.
float cephes_exp(float x) {
    // Keeps the result within the range of a normal float, with neither overflow nor a drop to
    // zero.
    x = std::clamp(x, -87.0f, 88.0f);
    // Splits x into n * ln 2 + r with n the nearest integer. For x = 1, n is 1 and r about
    // 0.30685; exp(r) is about 1.35914, and doubling it gives 2.71828.
    const float n = std::floor(x * 1.44269504088896341f + 0.5f);
    // ln 2 is subtracted in two parts, 0.693359375 and -2.12194440e-4. The first has few
    // significant bits, so n times it is exact and r keeps its precision.
    const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
    float p = 1.9875691e-4f;
    p = p * r + 1.3981999e-3f;
    p = p * r + 8.3334520e-3f;
    p = p * r + 4.1665796e-2f;
    p = p * r + 1.6666666e-1f;
    p = p * r + 0.5f;
    return std::ldexp(1.0f + r + r * r * p, static_cast<int>(n));
}

float sigmoid(float x) { return 1.0f / (1.0f + cephes_exp(-x)); }

float tanh_of(float x) {
    // Working on the absolute value keeps the exponent at or below zero, so e stays within 0 to 1
    // and cannot overflow. The sign is put back at the end.
    const float e = cephes_exp(-2.0f * std::fabs(x));
    return std::copysign((1.0f - e) / (1.0f + e), x);
}

// Null for a missing session, a missing model or a model of another family; the callers test for
// that one result.
const Model * model_of(const transcribe_vad_session * session) {
    return session != nullptr ? dynamic_cast<const Model *>(session->model) : nullptr;
}

void append(std::vector<float> & to, const float * from, size_t n) { to.insert(to.end(), from, from + n); }

// These pointers refer into graph_ctx and have to be cleared together. A null graph makes the next
// encode_block build a new one.
void forget_graph(Session & s) {
    s.graph = nullptr;
    s.in_windows = s.stft_mag = s.gates_out = nullptr;
    std::fill(std::begin(s.enc_out), std::end(s.enc_out), nullptr);
    s.graph_batch = 0;
}

// Builds the graph for exactly G audio frames. The context holds descriptions only; the scheduler
// supplies the memory in encode_block.
bool build_graph(Session & s, const Model & m, int G) {
    const HParams & hp = m.hparams;
    const DerivedWeights & d = m.derived;
    s.graph_ctx.reset();
    // The reset above freed the old tensors, so the pointers are cleared before anything here can
    // fail.
    forget_graph(s);
    const size_t bytes = ggml_graph_overhead_custom(kGraphNodes, false) + kGraphNodes * ggml_tensor_overhead();
    s.graph_ctx.reset(ggml_init(ggml_init_params{bytes, nullptr, true}));
    if (!s.graph_ctx) return false;
    ggml_context * ctx = s.graph_ctx.get();
    const bool dump = debug::enabled();
    const int64_t padded = hp.n_freq_padded, frames = int64_t{hp.stft_frames} * G;

    s.in_windows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, frames);
    ggml_set_name(s.in_windows, "fe.windows");
    ggml_set_input(s.in_windows);
    // Each column of the product is one STFT window: real parts in the first n_freq_padded rows,
    // imaginary parts in the next. With 136 padded rows the second view starts 544 bytes in.
    ggml_tensor * spectrum = ggml_mul_mat(ctx, d.basis, s.in_windows);
    ggml_tensor * re = ggml_view_2d(ctx, spectrum, padded, frames, spectrum->nb[1], 0);
    ggml_tensor * im = ggml_view_2d(ctx, spectrum, padded, frames, spectrum->nb[1], padded * sizeof(float));
    s.stft_mag = ggml_sqrt(ctx, ggml_add(ctx, ggml_mul(ctx, re, re), ggml_mul(ctx, im, im)));
    ggml_set_name(s.stft_mag, "fe.stft_mag");
    if (dump) debug::mark_tensor_for_dump(s.stft_mag);
    // Joins the STFT steps of one audio frame into one column, 4 * 136 = 544 values with the
    // standard sizes. Each encoder layer is then a single matrix product over all its steps and
    // channels.
    ggml_tensor * x = ggml_reshape_2d(ctx, s.stft_mag, padded * hp.stft_frames, G);
    for (int k = 0; k < 4; ++k) {
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, d.layer_m[k], x), d.layer_b[k]));
        ggml_format_name(x, "enc.%d.out", k);
        if (dump) debug::mark_tensor_for_dump(x);
        s.enc_out[k] = x;
    }
    // Holds only the input part of the LSTM gates. The part that depends on the previous hidden
    // state is added in decode_block, which is what lets frames be batched here.
    s.gates_out = ggml_add(ctx, ggml_mul_mat(ctx, m.weights.lstm_w_ih, x), d.gate_bias);
    ggml_set_name(s.gates_out, "dec.gates_in");
    // Marked as an output so that the allocator does not reuse its memory before encode_block
    // reads it.
    ggml_set_output(s.gates_out);
    s.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    ggml_build_forward_expand(s.graph, s.gates_out);
    return true;
}

void trace_encoder(Session & s, const HParams & hp, int64_t n) {
    const int64_t padded = hp.n_freq_padded, rows = n * hp.stft_frames;
    std::vector<float> mag(static_cast<size_t>(rows * padded));
    ggml_backend_tensor_get(s.stft_mag, mag.data(), 0, mag.size() * sizeof(float));
    // Each row is padded up to a multiple of 8; only the first n_freq values are kept, 129 of 136
    // with the standard sizes.
    for (int64_t r = 0; r < rows; ++r) append(s.trace.stft_mag, mag.data() + r * padded, static_cast<size_t>(hp.n_freq));
    for (int k = 0; k < 4; ++k) {
        // Counts n frames rather than the graph's G, so the zero windows that fill up a short
        // block stay out of the trace.
        const size_t count = static_cast<size_t>(n * s.enc_out[k]->ne[0]);
        const size_t at = s.trace.enc_out[k].size();
        s.trace.enc_out[k].resize(at + count);
        ggml_backend_tensor_get(s.enc_out[k], s.trace.enc_out[k].data() + at, 0, count * sizeof(float));
    }
}

void write_trace(Session & s, const HParams & hp) {
    const DumpTrace & t = s.trace;
    const int64_t F = t.frames, H = hp.lstm_hidden;
    const int64_t mag_shape[3] = {F, hp.stft_frames, hp.n_freq};
    debug::dump_host_f32("fe.stft_mag", t.stft_mag.data(), static_cast<int64_t>(t.stft_mag.size()), mag_shape, 3,
                         "encoder");
    for (int k = 0; k < 4; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "enc.%d.out", k);
        const int64_t shape[3] = {F, hp.encoder_steps[k], hp.encoder_channels[k + 1]};
        debug::dump_host_f32(name, t.enc_out[k].data(), static_cast<int64_t>(t.enc_out[k].size()), shape, 3, "encoder");
    }
    const int64_t state_shape[2] = {F, H};
    debug::dump_host_f32("dec.lstm_h", t.lstm_h.data(), static_cast<int64_t>(t.lstm_h.size()), state_shape, 2,
                         "decoder");
    debug::dump_host_f32("dec.lstm_c", t.lstm_c.data(), static_cast<int64_t>(t.lstm_c.size()), state_shape, 2,
                         "decoder");
    debug::dump_host_f32("vad.probs", t.probs.data(), static_cast<int64_t>(t.probs.size()), &F, 1, "decoder");
}

void reset_state(Session & s, const HParams & hp) {
    // A stream's trace is written at the reset that follows it, and has to be written before the
    // next line clears it.
    if (debug::enabled() && s.trace.frames > 0) write_trace(s, hp);
    s.trace = DumpTrace{};
    const auto H = static_cast<size_t>(hp.lstm_hidden);
    // Besides clearing the state, these calls give the buffers the sizes that build_windows and
    // decode_block assume without checking.
    s.hidden.assign(H, 0.0f);
    s.cell.assign(H, 0.0f);
    s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    s.padded.assign(static_cast<size_t>(hp.padded_samples), 0.0f);
    s.gates.assign(4 * H, 0.0f);
}

int vad_frame_samples(const transcribe_model * model) {
    const auto * m = dynamic_cast<const Model *>(model);
    return m != nullptr ? m->hparams.frame_samples : 0;
}

transcribe_vad_session * vad_new_session() { return new Session; }

void vad_reset(transcribe_vad_session * session) {
    const Model * m = model_of(session);
    if (m != nullptr) reset_state(static_cast<Session &>(*session), m->hparams);
}

// Continues from the state left by the previous call, so a stream can be split across calls at any
// frame boundary. An empty request succeeds even with null buffers.
transcribe_status vad_score(transcribe_vad_session * session, const float * pcm, int64_t n_frames, float * out) {
    debug::init();
    const Model * m = model_of(session);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (const transcribe_status s = reject_metadata_only(m, kName); s != TRANSCRIBE_OK) return s;
    auto & s = static_cast<Session &>(*session);
    if (s.n_threads <= 0) s.n_threads = default_n_threads(8);
    if (n_frames <= 0) return TRANSCRIBE_OK;
    if (pcm == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const HParams & hp = m->hparams;
    // A stream that was never reset starts from silence, as after a reset.
    if (s.hidden.size() != static_cast<size_t>(hp.lstm_hidden)) reset_state(s, hp);

    const int64_t window_values = int64_t{hp.stft_frames} * hp.n_fft;
    for (int64_t done = 0; done < n_frames; done += kBlockFrames) {
        // Checked once per block. Probabilities of finished blocks are already in out, and the
        // state has moved past them.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int64_t n = std::min(kBlockFrames, n_frames - done);
        // 600 frames run as blocks of 256, 256 and 88, and the change to 88 rebuilds the graph. A
        // single frame runs with G = 4.
        const int G = static_cast<int>(std::max<int64_t>(n, kMinBatch));
        const int64_t start = ggml_time_us();
        // The buffer still holds the previous block; clearing it makes the windows from n up to G
        // zero.
        s.windows.assign(static_cast<size_t>(G * window_values), 0.0f);
        s.gate_in.resize(static_cast<size_t>(G) * 4 * hp.lstm_hidden);
        build_windows(s, hp, pcm + done * hp.frame_samples, n, s.windows.data());
        if (const transcribe_status st = encode_block(s, *m, s.windows.data(), G, n, s.gate_in.data());
            st != TRANSCRIBE_OK)
            return st;
        const int64_t encoded = ggml_time_us();
        decode_block(s, *m, s.gate_in.data(), n, out + done);
        s.encode_us += encoded - start;
        s.decode_us += ggml_time_us() - encoded;
        if (debug::enabled()) s.trace.frames += n;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Drops the cached graph, so the next encode_block builds and allocates it again.
void Session::on_scratch_released() { forget_graph(*this); }

void build_windows(Session & s, const HParams & hp, const float * pcm, int64_t n, float * windows) {
    const int64_t C = hp.context_samples, W = hp.window_samples, T0 = hp.stft_frames;
    float * p = s.padded.data();
    for (int64_t f = 0; f < n; ++f) {
        std::copy_n(s.context.data(), C, p);
        std::copy_n(pcm + f * hp.frame_samples, hp.frame_samples, p + C);
        // The mirror leaves out the window's last sample.
        for (int64_t i = 0; i < hp.reflect_pad; ++i) p[W + i] = p[W - 2 - i];
        // Windows overlap when the hop is shorter than n_fft: starts at 0, 128, 256 and 384, the
        // last one ending exactly at 640.
        for (int64_t t = 0; t < T0; ++t)
            std::copy_n(p + t * hp.hop_length, hp.n_fft, windows + (f * T0 + t) * hp.n_fft);
        // Saves the last context samples of the window, here 512 to 575, before the next frame
        // overwrites the buffer. They stay in the session, so the next call continues from them.
        std::copy_n(p + W - C, C, s.context.data());
    }
}

transcribe_status encode_block(Session & s, const Model & m, const float * windows, int G, int64_t n, float * gate_in) {
    // A graph is tied to its batch size, so it is reused only while G stays the same.
    if (s.graph == nullptr || s.graph_batch != G) {
        if (!build_graph(s, m, G)) return TRANSCRIBE_ERR_BACKEND;
        // The scheduler outlives the graphs: it is created once and reset below for each new one.
        if (s.sched == nullptr) {
            std::vector<ggml_backend_t> backends = m.plan.backends;
            s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kGraphNodes,
                                             false, true);
            if (s.sched == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: scheduler allocation failed", kName);
                return TRANSCRIBE_ERR_BACKEND;
            }
        }
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, s.graph, kName, 0, G)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph allocation failed (%d frames)", kName, G);
            return TRANSCRIBE_ERR_BACKEND;
        }
        // Set only after allocation succeeded. After a failure it is still 0, which never equals
        // G, so the next call rebuilds.
        s.graph_batch = G;
    }
    const HParams & hp = m.hparams;
    configure_sched_n_threads(s.sched, G < kParallelBatch ? 1 : s.n_threads);
    // Uploads all G frames including the filler, so windows must hold G * stft_frames * n_fft
    // floats.
    ggml_backend_tensor_set(s.in_windows, windows, 0, ggml_nbytes(s.in_windows));
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, s.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph compute failed (%d)", kName, static_cast<int>(st));
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Reads back the first n frames only; the results of the filler windows are dropped.
    ggml_backend_tensor_get(s.gates_out, gate_in, 0, static_cast<size_t>(n) * 4 * hp.lstm_hidden * sizeof(float));
    if (debug::enabled()) trace_encoder(s, hp, n);
    return TRANSCRIBE_OK;
}

// Steps through the frames in order, since each needs the hidden and cell state of the one before.
// Those vectors live in the session and are updated in place.
void decode_block(Session & s, const Model & m, const float * gate_in, int64_t n, float * probs) {
    const int64_t H = m.hparams.lstm_hidden, G4 = 4 * H;
    GGML_ASSERT(H % kTile == 0 && "G % kTile == 0");
    float * gates = s.gates.data();
    float * hidden = s.hidden.data();
    float * cell = s.cell.data();
    for (int64_t f = 0; f < n; ++f) {
        std::copy_n(gate_in + f * G4, G4, gates);
        for (int64_t k = 0; k < H; ++k) {
            const float h = hidden[k];
            const float * row = m.w_hh_t.data() + k * G4;
            // Row k holds the weights from hidden unit k to all four gates, so the product is
            // built up by adding scaled rows. It must finish before the loop below overwrites
            // hidden.
            for (int64_t g = 0; g < G4; ++g) gates[g] += h * row[g];
        }
        float logit = m.head_b;
        for (int64_t k = 0; k < H; ++k) {
            // The gates lie in four runs of H values: input, forget, candidate and output.
            const float i = sigmoid(gates[k]), fg = sigmoid(gates[H + k]);
            const float g = tanh_of(gates[2 * H + k]), o = sigmoid(gates[3 * H + k]);
            cell[k] = fg * cell[k] + i * g;
            hidden[k] = o * tanh_of(cell[k]);
            // The head sees the new hidden state with negative values cut to zero, summed in the
            // same pass.
            logit += m.head_w[static_cast<size_t>(k)] * std::max(hidden[k], 0.0f);
        }
        probs[f] = sigmoid(logit);
        if (debug::enabled()) {
            append(s.trace.lstm_h, hidden, static_cast<size_t>(H));
            append(s.trace.lstm_c, cell, static_cast<size_t>(H));
            s.trace.probs.push_back(probs[f]);
        }
    }
}

const VadOps k_vad_ops = {
    .frame_samples = vad_frame_samples,
    .new_session = vad_new_session,
    .reset = vad_reset,
    .score = vad_score,
    .lookahead_frames = nullptr,
};

}  // namespace transcribe::silero_vad
