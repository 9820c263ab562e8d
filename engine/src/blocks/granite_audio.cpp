/*
 * Binds the audio encoder's weights, prepares its input and builds the attention step of the query
 * transformer. The input path computes a mel spectrogram, drops an odd last frame and joins each
 * pair of frames into one row, so the encoder sees half as many steps of twice the width.
 */
#include "blocks/granite_audio.h"

#include "base/log.h"
#include "base/weights.h"

#include <cmath>

namespace transcribe::granite {

void bind_encoder_stem(weights::Binder & bind, int64_t input_dim, int64_t hidden, int64_t output_dim,
                       EncoderWeights & w) {
    const auto & f32 = weights::f32_only;
    const auto & matrix = weights::matrix_types;
    bind(w.input_w, matrix, {input_dim, hidden}, "enc.input_linear.weight");
    bind(w.input_b, f32, {hidden}, "enc.input_linear.bias");
    // The CTC projection goes from hidden to output_dim and the bypass leads back to hidden, so
    // their shapes mirror each other.
    bind(w.ctc_w, matrix, {hidden, output_dim}, "enc.ctc_proj.weight");
    bind(w.ctc_b, f32, {output_dim}, "enc.ctc_proj.bias");
    bind(w.bypass_w, matrix, {output_dim, hidden}, "enc.ctc_bypass.weight");
    bind(w.bypass_b, f32, {hidden}, "enc.ctc_bypass.bias");
}

void bind_encoder_blocks(weights::Binder & bind, const granite_block::BlockShape & shape, int32_t n_layers,
                         EncoderWeights & w) {
    // Stops at the first layer after a failed bind. Blocks are appended, so enc_blocks must start
    // empty for index i to be layer i.
    for (int32_t i = 0; i < n_layers && bind.ok(); ++i) granite_block::bind_block(bind, shape, i, w.enc_blocks.emplace_back());
}

transcribe_status compute_mel_encoder_input(const MelFrontend & frontend, const float * samples, int64_t n_samples,
                                            int n_threads, std::vector<float> & out, int & frames) {
    if (samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int mels = 0, n = 0;
    if (const transcribe_status s =
            frontend.compute(samples, static_cast<size_t>(n_samples), mel, mels, n, n_threads, 0);
        s != TRANSCRIBE_OK)
        return s;
    // An unpaired last frame is dropped: 101 frames become 100 and give 50 rows.
    n -= n % 2;
    if (mels < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (n < 2)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "granite: audio too short — the encoder stacks mel frames in pairs");
    // The buffer holds one row per mel band, and a row may be longer than the frame count, so the
    // row length is derived from its size.
    const auto stride = static_cast<int>(mel.size() / static_cast<size_t>(mels));
    if (stride < n)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: mel buffer stride (%d) < expected frames (%d)", stride, n);
    frames = n / 2;
    const size_t m = static_cast<size_t>(mels), width = 2 * m;
    out.assign(static_cast<size_t>(frames) * width, 0.0f);
    // Even frames fill the first half of a row and odd frames the second. With 80 bands, frame 5,
    // band 3 goes to 2 x 160 + 80 + 3 = 403.
    for (size_t t = 0; t < static_cast<size_t>(n); ++t)
        for (size_t b = 0; b < m; ++b) out[(t / 2) * width + (t % 2) * m + b] = mel[b * static_cast<size_t>(stride) + t];
    return TRANSCRIBE_OK;
}

ggml_tensor * qformer_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int n_heads,
                           int head_dim) {
    const int64_t lq = q->ne[1], lk = k->ne[1], batch = q->ne[2], hd = head_dim, h = n_heads;
    // Splits the width into heads and moves them behind the length, so the products below run per
    // head. ggml_cont is there because a reshape needs contiguous data.
    const auto heads = [&](ggml_tensor * x, int64_t len) {  // [hd, len, heads, B]
        return ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, x), hd, h, len, batch), 0, 2, 1, 3);
    };
    ggml_tensor * qh = heads(q, lq), * kh = heads(k, lk);
    ggml_tensor * scores = ggml_mul_mat(ctx, kh, qh);  // [Lk, Lq, heads, B]
    // The softmax runs over the keys, the first dimension. The scale is applied to the scores
    // beforehand; a head_dim of 64 gives 0.125.
    scores = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so the values need Lk in front.
    // The copy is required because it does not accept a transposed first operand.
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, v), hd, h, lk, batch), 1,
                                                   2, 0, 3));  // [Lk, hd, heads, B]
    ggml_tensor * o = ggml_mul_mat(ctx, vt, scores);  // [hd, Lq, heads, B]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [hd, heads, Lq, B]
    // Joins the heads again, giving [hd x heads, Lq, B].
    return ggml_reshape_3d(ctx, o, hd * h, lq, batch);
}

}  // namespace transcribe::granite
