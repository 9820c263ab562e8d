/*
 * Turns a Spec into a complete GGUF file in two passes over one writer: the metadata keys first,
 * then the tensors. Both passes read their sizes from the same Spec, which keeps keys and shapes
 * in agreement unless a test edits one of them. Tensors go through ModelTensors, so the Spec's
 * edits can drop, retype, reshape or refill them by name. The filterbank and window are computed,
 * while the weights are random or close to one.
 */
#include "support/medasr_model.h"

#include "support/gigaam_model.h"
#include "support/granite5_ctc_model.h"

namespace orvel::test::medasr {
namespace {

// Also the rate the filterbank is built for; the upper mel edge of 8000 Hz in the metadata is half
// of it, so the two change together.
constexpr int32_t kSampleRate = 16000;

// The filterbank with the mel index fastest, as the family stores it.
std::vector<float> mel_major_filterbank(int32_t n_fft, int32_t mels) {
    // The source holds one row of bins per mel, the result one row of mels per bin. With 8 mels
    // and an n_fft of 512 there are 257 bins, so mel 3 of bin 2 moves from index 3 * 257 + 2 = 773
    // to 2 * 8 + 3 = 19. That matches the {num_mels, bins} shape given in add_tensors(), where the
    // first dimension is the fastest.
    const std::vector<float> rows = gigaam::mel_filterbank(n_fft, mels, kSampleRate);
    const size_t bins = static_cast<size_t>(n_fft / 2 + 1);
    std::vector<float> out(rows.size());
    for (size_t m = 0; m < static_cast<size_t>(mels); ++m)
        for (size_t k = 0; k < bins; ++k) out[k * static_cast<size_t>(mels) + m] = rows[m * bins + k];
    return out;
}

}  // namespace

Spec tiny() { return Spec{}; }

// Values written as literals here, such as the stride of 2 and the two subsampling layers, are not
// in the Spec; a test that needs others has to overwrite the key.
void add_metadata(GgufWriter & w, const Spec & s) {
    // A negative Spec value wraps rather than fails: -1 is stored as 4294967295.
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    // The key-value head count repeats n_heads, as the square attn_k and attn_v matrices require.
    // The head size falls back to 0 when n_heads is 0, so a test can write such a file without
    // dividing by zero.
    w.str("general.architecture", "medasr")
        .u32("stt.medasr.encoder.n_layers", u(s.n_layers))
        .u32("stt.medasr.encoder.hidden", u(s.hidden))
        .u32("stt.medasr.encoder.n_heads", u(s.n_heads))
        .u32("stt.medasr.encoder.n_kv_heads", u(s.n_heads))
        .u32("stt.medasr.encoder.head_dim", u(s.n_heads > 0 ? s.hidden / s.n_heads : 0))
        .u32("stt.medasr.encoder.intermediate", u(s.intermediate))
        .str("stt.medasr.encoder.hidden_act", "silu")
        .u32("stt.medasr.encoder.conv_kernel", u(s.conv_kernel))
        .f32("stt.medasr.encoder.conv_residual_w0", s.conv_residual_w0)
        .f32("stt.medasr.encoder.conv_residual_w1", s.conv_residual_w1)
        .f32("stt.medasr.encoder.ff_residual_w0", s.ff_residual_w0)
        .f32("stt.medasr.encoder.ff_residual_w1", s.ff_residual_w1)
        .f32("stt.medasr.encoder.layer_norm_eps", 1e-5f)
        .u32("stt.medasr.encoder.max_pos_emb", u(s.max_pos_emb))
        .f32("stt.medasr.encoder.batch_norm_momentum", 0.01f)
        .f32("stt.medasr.encoder.rope_theta", 10000.0f)
        .str("stt.medasr.encoder.rope_type", "default")
        .u32("stt.medasr.encoder.num_mel_bins", u(s.num_mels))
        .u32("stt.medasr.encoder.sub_kernel", u(s.sub_kernel))
        .u32("stt.medasr.encoder.sub_stride", 2)
        .u32("stt.medasr.encoder.sub_channels", u(s.sub_channels))
        .u32("stt.medasr.encoder.sub_n_layers", 2)
        .u32("stt.medasr.ctc.vocab_size", u(s.vocab_size))
        .u32("stt.medasr.ctc.blank_id", u(s.blank_id))
        .str("stt.frontend.type", "log_mel")
        .u32("stt.frontend.sample_rate", kSampleRate)
        .u32("stt.frontend.num_mels", u(s.num_mels))
        .u32("stt.frontend.n_fft", u(s.n_fft))
        .u32("stt.frontend.win_length", u(s.win_length))
        .u32("stt.frontend.hop_length", u(s.hop_length))
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", "none")
        .str("stt.frontend.pad_mode", "none")
        .str("stt.frontend.mel_norm", "slaney")
        .f32("stt.frontend.log_clamp_min", 1e-5f)
        .f32("stt.frontend.mel_lower_hz", 0.0f)
        .f32("stt.frontend.mel_upper_hz", 8000.0f);
    // Given pieces are stored as they are, with no check of their count against vocab_size.
    w.str("tokenizer.ggml.model", "unigram")
        .strs("tokenizer.ggml.tokens", s.pieces.empty() ? granite5_ctc::pieces(s.vocab_size, s.blank_id) : s.pieces);
}

// Shapes list the fastest dimension first, so a matrix reads {inputs, outputs} and a convolution
// {kernel, input channels, output channels}.
void add_tensors(GgufWriter & w, const Spec & s) {
    ModelTensors t(w, s.edits);
    const int64_t d = s.hidden, f = s.intermediate, k = s.sub_kernel, c = s.sub_channels, v = s.vocab_size;
    const ggml_type m = s.matrix_type, conv = s.conv_type;
    t.values("frontend.mel_filterbank", {s.num_mels, s.n_fft / 2 + 1}, mel_major_filterbank(s.n_fft, s.num_mels));
    t.values("frontend.window", {s.win_length}, gigaam::hann_window(s.win_length));
    t.random("enc.subsampling.dense_0.weight", {s.num_mels, d}, m);
    t.random("enc.subsampling.dense_0.bias", {d});
    // Each output sums k * d inputs, 3 * 16 = 48 at the default sizes, for a bound of about 0.14.
    // random() would look at the kernel width of 3 alone and give 0.58, letting activations grow.
    t.kernel("enc.subsampling.conv_0.weight", {k, d, d}, k * d, conv);
    t.random("enc.subsampling.conv_0.bias", {d});
    t.kernel("enc.subsampling.conv_1.weight", {k, d, c}, k * d, conv);
    t.random("enc.subsampling.conv_1.bias", {c});
    t.random("enc.subsampling.dense_1.weight", {c, d}, m);
    t.random("enc.subsampling.dense_1.bias", {d});
    for (int i = 0; i < s.n_layers; ++i) {
        t.near_one(layer_name(i, "norm_ff1.weight"), d);
        t.random(layer_name(i, "ff1_up.weight"), {d, f}, m);
        t.random(layer_name(i, "ff1_down.weight"), {f, d}, m);
        t.near_one(layer_name(i, "norm_attn.weight"), d);
        for (const char * p : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_o.weight"})
            t.random(layer_name(i, p), {d, d}, m);
        t.near_one(layer_name(i, "norm_conv.weight"), d);
        // A kernel of width 1 needs its fan-in spelled out too, as ne[0] = 1 would give a bound of
        // 1 instead of 1/sqrt(d). The first pointwise step makes 2 * d channels and the second
        // reads d, so the count halves between them.
        t.kernel(layer_name(i, "conv_pointwise1.weight"), {1, d, 2 * d}, d, conv);
        // Depthwise: each output sees only conv_kernel inputs, which is ne[0], so random() already
        // scales it properly.
        t.random(layer_name(i, "conv_depthwise.weight"), {s.conv_kernel, 1, d}, conv);
        t.kernel(layer_name(i, "conv_pointwise2.weight"), {1, d, d}, d, conv);
        t.near_one(layer_name(i, "conv_bn.weight"), d);
        t.random(layer_name(i, "conv_bn.bias"), {d});
        t.random(layer_name(i, "conv_bn.running_mean"), {d});
        // A variance has to stay positive, which random() would not ensure; near_one() keeps it
        // between 0.8 and 1.2.
        t.near_one(layer_name(i, "conv_bn.running_var"), d);
        t.near_one(layer_name(i, "norm_ff2.weight"), d);
        t.random(layer_name(i, "ff2_up.weight"), {d, f}, m);
        t.random(layer_name(i, "ff2_down.weight"), {f, d}, m);
        t.near_one(layer_name(i, "norm_post.weight"), d);
    }
    t.near_one("enc.out_norm.weight", d);
    // The output layer is stored as a convolution of width 1, hence three dimensions and conv_type
    // rather than matrix_type.
    t.kernel("ctc.proj.weight", {1, d, v}, d, conv);
    t.random("ctc.proj.bias", {v});
}

void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed) {
    GgufWriter w(seed);
    add_metadata(w, spec);
    add_tensors(w, spec);
    w.write(path);
}

}  // namespace orvel::test::medasr
