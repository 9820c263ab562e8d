// The conformer builders computed on ggml's CPU back end against plain
// double-precision loops written from the block's formulas.
#include "blocks/conformer.h"
#include "graph_kit.h"
#include "support/scoped_env.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace cf = transcribe::conformer;
using orvel::test::Ggml;
using orvel::test::Leaf;
using orvel::test::max_diff;
using orvel::test::ref_add;
using orvel::test::ref_linear;
using orvel::test::ref_norm;
using orvel::test::Vec;

// HD is 16 / 2 = 8. The reference loops cut a row of D values into H runs of HD, so D has to stay
// a multiple of H.
constexpr int D = 16, H = 2, HD = D / H, DFF = 32;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }

// One set of block weights for both sides of a comparison: view() hands the tensors to the
// builders, and the reference functions read the same numbers from the leaves' v. Matrices are
// stored row by output row, as ref_linear reads them.
struct Weights {
    Leaf ff1_nw, ff1_nb, ff1_w1, ff1_b1, ff1_w2, ff1_b2;
    Leaf attn_nw, attn_nb, q_w, q_b, k_w, k_b, v_w, v_b, out_w, out_b, pos_w, pos_u, pos_v;
    Leaf conv_nw, conv_nb, pw1_w, pw1_b, dw_w, dw_b, pw2_w, pw2_b, bn_scale, bn_shift, conv_lnw, conv_lnb;
    Leaf ff2_nw, ff2_nb, ff2_w1, ff2_b1, ff2_w2, ff2_b2, fin_nw, fin_nb;
    int kernel = 5;

    // The draws come from the context's random sequence, so their order fixes their values. Tests
    // that build the weights again in a fresh Ggml rely on getting the same numbers, which holds
    // as long as Weights is made first and with the same arguments.
    Weights(Ggml & g, ggml_type wt, int kernel_size = 5, bool conv_weights_3d = false) : kernel(kernel_size) {
        // Draws a scale near 1 and a bias near 0. Adding 1 touches only the values in v, so a new
        // leaf is made from them; otherwise graph and reference would work with different scales.
        auto ln = [&](Leaf & w, Leaf & b) {
            w = g.random({D}, 0.3);
            for (double & x : w.v) x += 1.0;
            w = g.leaf({D}, w.v);
            b = g.random({D}, 0.1);
        };
        const double s = 0.3;
        ln(ff1_nw, ff1_nb);
        ff1_w1 = g.random({D, DFF}, s, wt), ff1_b1 = g.random({DFF}, 0.1), ff1_w2 = g.random({DFF, D}, s, wt);
        ff1_b2 = g.random({D}, 0.1);
        ln(attn_nw, attn_nb);
        q_w = g.random({D, D}, s, wt), q_b = g.random({D}, 0.1), k_w = g.random({D, D}, s, wt);
        k_b = g.random({D}, 0.1), v_w = g.random({D, D}, s, wt), v_b = g.random({D}, 0.1);
        out_w = g.random({D, D}, s, wt), out_b = g.random({D}, 0.1), pos_w = g.random({D, D}, s, wt);
        pos_u = g.random({HD, H}, 0.2), pos_v = g.random({HD, H}, 0.2);
        ln(conv_nw, conv_nb);
        // Both shapes hold the same 2 * D * D numbers in the same order, since the extra dimension
        // has size 1. The reference can therefore treat the kernel as a plain matrix in either
        // case.
        pw1_w = conv_weights_3d ? g.random({1, D, 2 * D}, s, wt) : g.random({D, 2 * D}, s, wt);
        pw1_b = g.random({2 * D}, 0.1), dw_w = g.random({kernel, 1, D}, 0.4, wt), dw_b = g.random({D}, 0.1);
        pw2_w = conv_weights_3d ? g.random({1, D, D}, s, wt) : g.random({D, D}, s, wt);
        pw2_b = g.random({D}, 0.1);
        // Stands for a batch normalisation reduced to a scale and a shift per channel. As in ln,
        // the leaf is rebuilt after adding 1 so that the tensor and v agree.
        bn_scale = g.random({D}, 0.3);
        for (double & x : bn_scale.v) x += 1.0;
        bn_scale = g.leaf({D}, bn_scale.v);
        bn_shift = g.random({D}, 0.1);
        ln(conv_lnw, conv_lnb);
        ln(ff2_nw, ff2_nb);
        ff2_w1 = g.random({D, DFF}, s, wt), ff2_b1 = g.random({DFF}, 0.1), ff2_w2 = g.random({DFF, D}, s, wt);
        ff2_b2 = g.random({D}, 0.1);
        ln(fin_nw, fin_nb);
    }

    // Positional initialisation: the order must match the members of cf::BlockView. Many tensors
    // share a shape, so two swapped entries would still compile and only show as wrong numbers.
    // Both the scale and shift pair and the layer norm pair are passed; conv_norm_kind decides
    // between them.
    cf::BlockView view() const {
        return {ff1_nw, ff1_nb, ff1_w1, ff1_b1, ff1_w2, ff1_b2, attn_nw, attn_nb, q_w,      q_b,      k_w,
                k_b,    v_w,    v_b,    out_w,  out_b,  pos_w,  pos_u,   pos_v,   conv_nw, conv_nb,  pw1_w,
                pw1_b,  dw_w,   dw_b,   pw2_w,  pw2_b,  bn_scale, bn_shift, conv_lnw, conv_lnb, ff2_nw, ff2_nb,
                ff2_w1, ff2_b1, ff2_w2, ff2_b2, fin_nw, fin_nb};
    }

    // Computes x + 0.5 * (W2 silu(W1 norm(x) + b1) + b2). The norm and the residual are included,
    // so callers pass the plain running value and use the result as the new one without adding x
    // again.
    Vec ff(const Vec & x, bool second) const {
        const Weights & w = *this;
        const Leaf &nw = second ? w.ff2_nw : w.ff1_nw, &nb = second ? w.ff2_nb : w.ff1_nb;
        const Leaf &w1 = second ? w.ff2_w1 : w.ff1_w1, &b1 = second ? w.ff2_b1 : w.ff1_b1;
        const Leaf &w2 = second ? w.ff2_w2 : w.ff1_w2, &b2 = second ? w.ff2_b2 : w.ff1_b2;
        Vec h = ref_linear(ref_norm(x, D, &nw.v, &nb.v), D, DFF, w1.v, &b1.v);
        for (double & v : h) v = silu(v);
        return ref_add(x, ref_linear(h, DFF, D, w2.v, &b2.v), 0.5);
    }
};

// Options of the reference convolution. The two pointers do not own their data, so the vectors
// must outlive the call. The cache is read only when left and right padding differ.
struct ConvSetup {
    // If either side is negative, both become (kernel - 1) / 2. A kernel of 5 then pads 2 and 2,
    // which keeps the number of frames.
    int pad_left = -1, pad_right = -1;
    bool layer_norm = false;
    const Vec * cache = nullptr;  // [B][d][P_l] as ggml's [P_l, d, B]
    const Vec * frame_mask = nullptr;  // [B][T]
};

// Convolution module of h [B][T][d]; cache_out receives the last P_l frames of [cache ; GLU].
Vec ref_conv(const Weights & w, const Vec & h, int t, int b, const ConvSetup & cs, Vec * cache_out = nullptr) {
    const int k = w.kernel;
    int pl = cs.pad_left, pr = cs.pad_right;
    if (pl < 0 || pr < 0) pl = pr = (k - 1) / 2;
    Vec g = ref_linear(h, D, 2 * D, w.pw1_w.v, &w.pw1_b.v);
    // Each output frame needs k padded input frames. With k = 5, t = 9 and padding 2 + 2 the
    // length is 13 and 9 frames come out; with k = 31, t = 8 and 30 frames on the left alone, 38
    // give 8.
    const int len = pl + t + pr, out_t = len - k + 1;
    Vec y(static_cast<size_t>(b) * out_t * D);
    if (cache_out) cache_out->assign(static_cast<size_t>(b) * D * pl, 0.0);
    for (int bb = 0; bb < b; ++bb) {
        // Starts at zero, so frames that neither the input nor a cache fills act as zero padding.
        std::vector<Vec> seq(static_cast<size_t>(len), Vec(D, 0.0));  // padded GLU output, per frame
        for (int tt = 0; tt < t; ++tt)
            for (int c = 0; c < D; ++c) {
                // A row holds 2 * D values: the first D are the signal and the next D the gates,
                // so channel c is multiplied by the sigmoid of value D + c.
                const size_t r = (static_cast<size_t>(bb) * t + tt) * 2 * D;
                double v = g[r + c] * sigmoid(g[r + D + c]);
                // The mask is applied before the depthwise kernel. Applied afterwards, a padded
                // frame would already have leaked into the valid frames within reach of the
                // kernel.
                if (cs.frame_mask) v *= (*cs.frame_mask)[static_cast<size_t>(bb) * t + tt];
                seq[static_cast<size_t>(pl + tt)][static_cast<size_t>(c)] = v;
            }
        // The cache replaces the zero padding on the left. In its layout time runs fastest within
        // a channel, whereas seq is indexed by frame first, so the two indices change places here.
        if (cs.cache && pl != pr)
            for (int tt = 0; tt < pl; ++tt)
                for (int c = 0; c < D; ++c)
                    seq[static_cast<size_t>(tt)][static_cast<size_t>(c)] =
                        (*cs.cache)[(static_cast<size_t>(bb) * D + c) * pl + tt];
        // Frames t to t + pl - 1 are the last pl of the sequence when nothing is padded on the
        // right. With pl = 30 and a chunk of 8 these are frames 8 to 37: 22 from the old cache and
        // 8 new ones, so a chunk shorter than the cache still carries the history on.
        if (cache_out)
            for (int tt = 0; tt < pl; ++tt)
                for (int c = 0; c < D; ++c)
                    (*cache_out)[(static_cast<size_t>(bb) * D + c) * pl + tt] =
                        seq[static_cast<size_t>(t + tt)][static_cast<size_t>(c)];
        for (int tt = 0; tt < out_t; ++tt) {
            Vec frame(D);
            for (int c = 0; c < D; ++c) {
                // The sum starts from the channel's bias. The kernel is not flipped: weight kk
                // meets frame tt + kk of the same channel, and no other channel contributes.
                double s = w.dw_b.v[static_cast<size_t>(c)];
                for (int kk = 0; kk < k; ++kk)
                    s += w.dw_w.v[static_cast<size_t>(c) * k + kk] * seq[static_cast<size_t>(tt + kk)][static_cast<size_t>(c)];
                frame[static_cast<size_t>(c)] = s;
            }
            // The layer norm works across the D channels of this single frame; the other branch
            // treats each channel alone. Either way no frame affects another after the depthwise
            // sum.
            if (cs.layer_norm) frame = ref_norm(frame, D, &w.conv_lnw.v, &w.conv_lnb.v);
            else
                for (int c = 0; c < D; ++c)
                    frame[static_cast<size_t>(c)] =
                        frame[static_cast<size_t>(c)] * w.bn_scale.v[static_cast<size_t>(c)] + w.bn_shift.v[static_cast<size_t>(c)];
            for (double & v : frame) v = silu(v);
            std::copy(frame.begin(), frame.end(), y.begin() + (static_cast<std::ptrdiff_t>(bb) * out_t + tt) * D);
        }
    }
    return ref_linear(y, D, D, w.pw2_w.v, &w.pw2_b.v);
}

// Attention over projected q [B][T_q][d], k, v [B][T_kv][d] and projected
// positions p [P][d]. pos_row(i, j) gives the position row of a score, or -1
// for a masked one; extra(b, h, i, j) is added to the position score.
using PosRow = std::function<int(int, int)>;
using Extra = std::function<double(int, int, int, int)>;

// For head h the score is ((q + pos_u) · k + (q + pos_v) · p[row]) / sqrt(HD), followed by a
// softmax over the keys. Inputs are already projected, which lets the chunked test pass a single
// query with its own window of keys.
Vec ref_attend(const Weights & w, const Vec & q, const Vec & k, const Vec & v, const Vec & p, int t_q, int t_kv, int b,
               const PosRow & pos_row, const Extra & extra) {
    const double s = 1.0 / std::sqrt(static_cast<double>(HD));
    Vec o(static_cast<size_t>(b) * t_q * D, 0.0);
    for (int bb = 0; bb < b; ++bb)
        for (int h = 0; h < H; ++h)
            for (int i = 0; i < t_q; ++i) {
                Vec score(static_cast<size_t>(t_kv));
                const double * qi = &q[(static_cast<size_t>(bb) * t_q + i) * D + h * HD];
                for (int j = 0; j < t_kv; ++j) {
                    const double * kj = &k[(static_cast<size_t>(bb) * t_kv + j) * D + h * HD];
                    double ac = 0, bd = 0;
                    const int r = pos_row(i, j);
                    for (int c = 0; c < HD; ++c) {
                        ac += (qi[c] + w.pos_u.v[static_cast<size_t>(h * HD + c)]) * kj[c];
                        if (r >= 0) bd += (qi[c] + w.pos_v.v[static_cast<size_t>(h * HD + c)]) * p[static_cast<size_t>(r) * D + h * HD + c];
                    }
                    // Minus infinity gives the key a weight of exactly zero. At least one key per
                    // query must stay unmasked, or the maximum below is itself minus infinity and
                    // the softmax turns into NaN.
                    if (r < 0) bd = -INFINITY;
                    // Added before the division by sqrt(HD), so a bias is scaled together with the
                    // position score. Moving it behind the scaling would change the result of the
                    // bias cases.
                    if (extra) bd += extra(bb, h, i, j);
                    score[static_cast<size_t>(j)] = (ac + bd) * s;
                }
                // Subtracting the largest score makes the largest exponential 1, so exp cannot
                // overflow, and the weights keep their ratios.
                const double top = *std::max_element(score.begin(), score.end());
                double sum = 0;
                for (double & x : score) sum += (x = std::exp(x - top));
                for (int j = 0; j < t_kv; ++j)
                    for (int c = 0; c < HD; ++c)
                        o[(static_cast<size_t>(bb) * t_q + i) * D + h * HD + c] +=
                            score[static_cast<size_t>(j)] / sum * v[(static_cast<size_t>(bb) * t_kv + j) * D + h * HD + c];
            }
    return ref_linear(o, D, D, w.out_w.v, &w.out_b.v);
}

// Self- or rectangular attention with queries from xq and keys/values from xkv.
Vec ref_mhsa(const Weights & w, const Vec & xq, const Vec & xkv, const Vec & pos, int t_q, int t_kv, int b,
             const PosRow & pos_row, const Extra & extra = nullptr) {
    // Both inputs must be normalised by the caller. Queries and keys may differ in length, as in
    // the streaming test, where the keys also cover cached frames. The position projection has no
    // bias.
    const Vec q = ref_linear(xq, D, D, w.q_w.v, &w.q_b.v);
    const Vec k = ref_linear(xkv, D, D, w.k_w.v, &w.k_b.v);
    const Vec v = ref_linear(xkv, D, D, w.v_w.v, &w.v_b.v);
    const Vec p = ref_linear(pos, D, D, w.pos_w.v, nullptr);
    return ref_attend(w, q, k, v, p, t_q, t_kv, b, pos_row, extra);
}

// Row of the position table for query i and key j. It runs from 0, for the last query and the
// first key, up to t_q + t_kv - 2, so the table needs t_q + t_kv - 1 rows: 13 for seven queries
// and seven keys.
PosRow shifted(int t_q) {
    return [t_q](int i, int j) { return t_q - 1 - i + j; };
}

// Order of the stages: half feed-forward, attention, convolution, half feed-forward, final norm.
// Attention and convolution read a normalised copy but are added to the value before that norm,
// while ff brings its own norm and residual.
Vec ref_block(const Weights & w, const Vec & x, const Vec & pos, int t, int b, const PosRow & pos_row,
              const ConvSetup & cs = {}) {
    Vec y = w.ff(x, false);
    const Vec a = ref_norm(y, D, &w.attn_nw.v, &w.attn_nb.v);
    y = ref_add(y, ref_mhsa(w, a, a, pos, t, t, b, pos_row));
    y = ref_add(y, ref_conv(w, ref_norm(y, D, &w.conv_nw.v, &w.conv_nb.v), t, b, cs));
    y = w.ff(y, true);
    return ref_norm(y, D, &w.fin_nw.v, &w.fin_nb.v);
}

// Sets just the sizes; the tests rely on the defaults of the other fields for plain self-attention
// with symmetric convolution padding.
cf::BlockParams block_params(int kernel = 5) {
    cf::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.kernel_size = kernel;
    return p;
}

// ---- tests ----

TEST(ConformerNorms, LayerNormAndMacaronFeedForward) {
    Ggml g;
    const Weights w(g, GGML_TYPE_F32);
    const Leaf x = g.random({D, 6, 2}, 1.0);
    // Joining both results along the channel dimension lets one computation check two builders. A
    // row of the output is 2 * D wide, the norm first and the feed-forward second, and the
    // expected values are interleaved in the same way below.
    ggml_tensor * both = ggml_concat(g.ctx(), g.builder().norm(x, w.attn_nw, w.attn_nb),
                                     cf::macaron_ff_residual(g.builder(), x, w.ff1_nw, w.ff1_nb, w.ff1_w1, w.ff1_b1,
                                                             w.ff1_w2, w.ff1_b2),
                                     0);
    const std::vector<float> got = g.compute(both);
    const Vec norm = ref_norm(x.v, D, &w.attn_nw.v, &w.attn_nb.v), ff = w.ff(x.v, false);
    Vec want;
    // Twelve rows: six frames for each of two utterances.
    for (size_t r = 0; r < 12; ++r) {
        want.insert(want.end(), norm.begin() + static_cast<std::ptrdiff_t>(r * D), norm.begin() + static_cast<std::ptrdiff_t>((r + 1) * D));
        want.insert(want.end(), ff.begin() + static_cast<std::ptrdiff_t>(r * D), ff.begin() + static_cast<std::ptrdiff_t>((r + 1) * D));
    }
    EXPECT_LT(max_diff(got, want), 1e-4);
}

struct ConvCase {
    const char * name;
    int t, b, kernel;
    bool weights_3d, direct_pw, direct_dw, layer_norm, frame_mask;
    ggml_type wtype;
};

// The flags choose between ways to compute the same formula, so the one reference serves them all.
// The case with kernel 31 pads 15 on each side: 40 + 30 - 31 + 1 is again 40 frames.
const ConvCase kConvCases[] = {
    {"conv_pointwise_im2col_depthwise", 9, 1, 5, true, false, false, false, false, GGML_TYPE_F32},
    {"matrix_pointwise", 9, 1, 5, true, true, false, false, false, GGML_TYPE_F32},
    {"batch_of_two_direct_depthwise", 9, 2, 5, false, false, true, true, true, GGML_TYPE_F32},
    {"batch_of_two_im2col_depthwise", 7, 2, 5, true, false, false, false, false, GGML_TYPE_F32},
    {"kernel_31_keeps_length", 40, 1, 31, false, false, false, true, false, GGML_TYPE_F32},
    {"f16_conv_pointwise", 9, 1, 5, true, false, false, false, true, GGML_TYPE_F16},
    {"f16_direct_depthwise", 9, 2, 5, false, false, true, false, false, GGML_TYPE_F16},
};

class ConvModule : public testing::TestWithParam<ConvCase> {};

TEST_P(ConvModule, MatchesReference) {
    const ConvCase & tc = GetParam();
    Ggml g;
    const Weights w(g, tc.wtype, tc.kernel, tc.weights_3d);
    const Leaf h = g.random({D, tc.t, tc.b}, 1.0);
    // Ones keep a frame. The zeros go to the last three frames of batch entry 0, whose values come
    // first in the flat buffer; the second utterance stays whole.
    Vec mask_values(static_cast<size_t>(tc.t * tc.b), 1.0);
    if (tc.frame_mask)
        for (int tt = tc.t - 3; tt < tc.t; ++tt) mask_values[static_cast<size_t>(tt)] = 0.0;  // first utterance shorter
    const Leaf mask = g.leaf({tc.t, tc.b}, mask_values);
    cf::BlockParams p = block_params(tc.kernel);
    p.direct_pw = tc.direct_pw;
    p.direct_dw = tc.direct_dw;
    p.conv_norm_kind = tc.layer_norm ? cf::kConvLayerNorm : 0;
    if (tc.frame_mask) p.conv_frame_mask = mask;
    const std::vector<float> got = g.compute(cf::conv_module(g.builder(), h, w.view(), p));
    ConvSetup cs;
    cs.layer_norm = tc.layer_norm;
    if (tc.frame_mask) cs.frame_mask = &mask.v;
    const Vec want = ref_conv(w, h.v, tc.t, tc.b, cs);
    ASSERT_EQ(got.size(), static_cast<size_t>(D * tc.t * tc.b));
    // Weights in half precision lose digits, so their tolerance is a hundred times wider.
    EXPECT_LT(max_diff(got, want), tc.wtype == GGML_TYPE_F16 ? 1e-2 : 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Variants, ConvModule, testing::ValuesIn(kConvCases),
                         [](const testing::TestParamInfo<ConvCase> & p) { return std::string(p.param.name); });

TEST(ConvModuleStreaming, ChunksWithACacheEqualTheWholeSequence) {
    // The left padding is the kernel length minus one, which makes the convolution causal: an
    // output frame depends on itself and the 30 frames before it. This is why the 24 frames can be
    // cut into three chunks without changing the result.
    constexpr int kKernel = 31, kLeft = 30, kT = 24, kChunk = 8;
    Vec whole_in;
    std::vector<float> whole;
    Vec final_cache;
    {
        Ggml g;
        const Weights w(g, GGML_TYPE_F32, kKernel);
        const Leaf h = g.random({D, kT, 1}, 1.0);
        whole_in = h.v;
        cf::BlockParams p = block_params(kKernel);
        p.conv_pad_left = kLeft;
        p.conv_pad_right = 0;
        whole = g.compute(cf::conv_module(g.builder(), h, w.view(), p));
        ConvSetup cs;
        cs.pad_left = kLeft;
        cs.pad_right = 0;
        EXPECT_LT(max_diff(whole, ref_conv(w, h.v, kT, 1, cs, &final_cache)), 1e-4);
    }
    // Zeros stand for the frames before the start and equal the left padding of the whole run, so
    // the first chunk needs no special treatment.
    Vec cache(static_cast<size_t>(kLeft * D), 0.0);
    std::vector<float> streamed;
    for (int c0 = 0; c0 < kT; c0 += kChunk) {
        Ggml g;  // same seed: the same weights
        const Weights w(g, GGML_TYPE_F32, kKernel);
        const Vec chunk(whole_in.begin() + c0 * D, whole_in.begin() + (c0 + kChunk) * D);
        const Leaf h = g.leaf({D, kChunk, 1}, chunk);
        const Leaf cache_in = g.leaf({kLeft, D, 1}, cache);
        const Leaf cache_out = g.leaf({kLeft, D, 1}, Vec(cache.size(), 0.0));
        cf::BlockParams p = block_params(kKernel);
        p.conv_pad_left = kLeft;
        p.conv_pad_right = 0;
        p.conv_cache_in = cache_in;
        p.conv_cache_out = cache_out;
        // The output does not depend on the write to cache_out, and ggml computes only nodes that
        // were put into the graph. The builder therefore gets the graph itself, so that it can add
        // the write.
        p.graph = g.graph();
        const std::vector<float> out = g.compute(cf::conv_module(g.builder(), h, w.view(), p));
        ASSERT_EQ(out.size(), static_cast<size_t>(kChunk * D));
        streamed.insert(streamed.end(), out.begin(), out.end());
        // Can be read only after compute has run. The result becomes the next chunk's input cache,
        // so the chunks must go in order.
        const std::vector<float> next = Ggml::read(cache_out);
        cache.assign(next.begin(), next.end());
    }
    EXPECT_LT(max_diff(streamed, whole), 1e-5);
    // The last cache must equal the tail of the whole run as well: six frames of zero padding
    // followed by the 24 gated frames.
    EXPECT_LT(max_diff(std::vector<float>(cache.begin(), cache.end()), final_cache), 1e-5);
}

struct AttnCase {
    const char * name;
    int t, b;
    bool flash;
    int left, right;  // limited context when both >= 0
    bool mode_mask, bias;
    uint32_t kv_cast;
};

// The flash cases run the fused attention with different types for keys and values. The window of
// 7 + 6 is wider than the five frames, so there the limit masks nothing and merely changes which
// table row belongs to a distance.
const AttnCase kAttnCases[] = {
    {"softmax", 7, 2, false, -1, -1, false, false, 0},
    {"flash_f16_kv", 7, 2, true, -1, -1, false, false, GGML_TYPE_F16},
    {"flash_auto_cast_f32", 7, 1, true, -1, -1, false, false, cf::kKvCastAuto},
    {"limited_context", 9, 1, false, 2, 1, false, false, 0},
    {"limited_context_flash", 9, 2, true, 3, 0, false, false, GGML_TYPE_F16},
    {"limited_context_wider_than_sequence", 5, 1, false, 7, 6, false, false, 0},
    {"mask_mode_and_bias", 6, 2, false, -1, -1, true, true, 0},
    {"flash_with_bias", 6, 1, true, -1, -1, false, true, GGML_TYPE_F16},
};

class RelPosAttention : public testing::TestWithParam<AttnCase> {};

TEST_P(RelPosAttention, MatchesReference) {
    const AttnCase & tc = GetParam();
    Ggml g;
    const Weights w(g, GGML_TYPE_F32);
    const int t = tc.t, b = tc.b;
    const bool limited = tc.left >= 0 && tc.right >= 0;
    // A limited window needs one row per distance it covers: 2 to the left, 1 to the right and the
    // frame itself make 4. Full attention over seven frames needs 13.
    const int rows = limited ? tc.left + tc.right + 1 : 2 * t - 1;
    const Leaf x = g.random({D, t, b}, 1.0), pos = g.random({D, rows}, 1.0);
    Vec mask_values(static_cast<size_t>(t * t * b), 0.0);
    // Only the second utterance is masked. For it j starts at t - 2, so with t = 6 keys 4 and 5
    // are hidden from its queries; the first utterance keeps its zeros.
    for (int bb = 0; bb < b; ++bb)
        for (int i = 0; i < t; ++i)
            for (int j = t - 1 - bb; j < t; ++j)
                if (bb > 0) mask_values[(static_cast<size_t>(bb) * t + i) * t + j] = -1e30;  // second utterance shorter
    // The mask has one head dimension shared by the heads and differs per utterance; the bias is
    // the reverse, with a plane per head shared by the batch. The index sums in extra follow these
    // shapes.
    const Leaf mask = g.leaf({t, t, 1, b}, mask_values);
    const Leaf bias = g.random({t, t, H, 1}, 0.5);
    cf::BlockParams p = block_params();
    p.flash_attn = tc.flash;
    p.kv_cast_type = tc.kv_cast;
    p.att_context_left = tc.left;
    p.att_context_right = tc.right;
    if (tc.mode_mask) {
        p.att_mode = 1;
        p.att_mask = mask;
    }
    if (tc.bias) p.att_bias = bias;
    ggml_tensor * out = cf::rel_pos_mhsa(g.builder(), x, pos, w.view(), p);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = g.compute(out);

    PosRow row = shifted(t);
    // The row counts from the left edge of the window, not from the start of the sequence. With
    // left 2, right 1 and query 4, keys 2 to 5 get rows 0 to 3 and other keys get -1, which masks
    // them.
    if (limited)
        row = [&](int i, int j) {
            const int c = tc.left - i + j;
            return c >= 0 && c <= tc.left + tc.right ? c : -1;
        };
    Extra extra = nullptr;
    // Left empty when neither is used, which ref_attend tests for. The lambda refers to locals by
    // reference and is called before they go out of scope.
    if (tc.mode_mask || tc.bias)
        extra = [&](int bb, int h, int i, int j) {
            double e = 0;
            if (tc.mode_mask) e += mask.v[(static_cast<size_t>(bb) * t + i) * t + j];
            if (tc.bias) e += bias.v[(static_cast<size_t>(h) * t + i) * t + j];
            return e;
        };
    const Vec want = ref_mhsa(w, x.v, x.v, pos.v, t, t, b, row, extra);
    EXPECT_LT(max_diff(got, want), tc.flash ? 1e-3 : 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Modes, RelPosAttention, testing::ValuesIn(kAttnCases),
                         [](const testing::TestParamInfo<AttnCase> & p) { return std::string(p.param.name); });

TEST(RelPosAttention, LimitedContextReadsOnlyTheFirstRowsOfALongerTable) {
    // Rows past the window's right edge (here junk) never reach the scores.
    constexpr int t = 8, left = 2, right = 1, rows = left + right + 1;
    std::vector<float> outputs[2];
    for (int longer = 0; longer < 2; ++longer) {
        // Both passes start from a fresh context and make the same draws in the same order, so
        // input, weights and the first four rows agree; the table's length is the sole difference.
        Ggml g;
        const Weights w(g, GGML_TYPE_F32);
        const Leaf x = g.random({D, t, 1}, 1.0), exact = g.random({D, rows}, 1.0);
        Vec table = exact.v;
        // The exact rows stay in front. The table grows from 4 to 15 rows, the length full
        // attention over eight frames would use, and the added 11 rows are filled with 5.0 so that
        // reading one would show.
        if (longer) table.resize(static_cast<size_t>(D) * (2 * t - 1), 5.0);
        const Leaf pos = g.leaf({D, static_cast<int64_t>(table.size()) / D}, table);
        cf::BlockParams p = block_params();
        p.att_context_left = left;
        p.att_context_right = right;
        ggml_tensor * out = cf::rel_pos_mhsa(g.builder(), x, pos, w.view(), p);
        ASSERT_NE(out, nullptr);
        outputs[longer] = g.compute(out);
    }
    EXPECT_LT(max_diff(outputs[1], outputs[0]), 1e-6);
}

// Compares the two implementations with each other on equal draws. The position table has 2 * 11 -
// 1 = 21 rows; the tolerance allows for keys and values in half precision.
TEST(RelPosAttentionFlash, AgreesWithSoftmax) {
    std::vector<float> results[2];
    for (int flash = 0; flash < 2; ++flash) {
        Ggml g;
        const Weights w(g, GGML_TYPE_F32);
        const Leaf x = g.random({D, 11, 2}, 1.0), pos = g.random({D, 21}, 1.0);
        cf::BlockParams p = block_params();
        p.flash_attn = flash == 1;
        p.kv_cast_type = GGML_TYPE_F16;
        results[flash] = g.compute(cf::rel_pos_mhsa(g.builder(), x, pos, w.view(), p));
    }
    EXPECT_LT(max_diff(results[1], results[0]), 1e-3);
}

struct ChunkCase {
    const char * name;
    int t, b, len, left, window;
    bool flash;
};

// In the first case chunk 1 holds queries 4 to 7, and its window of 7 keys starts 2 frames
// earlier, so it covers frames 2 to 8: two on the left and one on the right. In the last case
// window and chunk coincide.
const ChunkCase kChunkCases[] = {
    {"softmax", 10, 2, 4, 2, 7, false},
    {"flash", 10, 1, 4, 3, 8, true},
    {"exact_chunks", 8, 1, 4, 0, 4, false},
};

class ChunkedAttention : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkedAttention, MatchesReference) {
    const ChunkCase & tc = GetParam();
    Ggml g;
    const Weights w(g, GGML_TYPE_F32);
    // The number of chunks is rounded up: ten frames in chunks of four need three, the last with
    // two real queries and two of padding.
    const int t = tc.t, b = tc.b, len = tc.len, n = tc.window, chunks = (t + len - 1) / len;
    // A chunk is treated as len queries against n keys, so the table has len + n - 1 rows, 10 for
    // 4 and 7, whatever the length of the sequence.
    const Leaf x = g.random({D, t, b}, 1.0), pos = g.random({D, len + n - 1}, 1.0);
    // Keys outside the sequence and, for the second utterance, its last frame are masked.
    auto valid = [&](int bb, int c, int jj) {
        const int at = c * len - tc.left + jj;
        return at >= 0 && at < t - bb;
    };
    // The chunks take the place of a batch: entry bb * chunks + c is chunk c of utterance bb. The
    // builder must order its chunks the same way for the mask to fit.
    Vec mask_values(static_cast<size_t>(n * len * b * chunks));
    for (int bb = 0; bb < b; ++bb)
        for (int c = 0; c < chunks; ++c)
            for (int i = 0; i < len; ++i)
                for (int jj = 0; jj < n; ++jj)
                    mask_values[((static_cast<size_t>(bb) * chunks + c) * len + i) * n + jj] = valid(bb, c, jj) ? 0.0 : -1e30;
    const Leaf mask = g.leaf({n, len, 1, b * chunks}, mask_values);
    cf::BlockParams p = block_params();
    p.chunk_len = len;
    p.chunk_left_pad = tc.left;
    p.window_len = n;
    p.att_mask = mask;
    p.flash_attn = tc.flash;
    p.kv_cast_type = GGML_TYPE_F16;
    ggml_tensor * out = cf::rel_pos_mhsa(g.builder(), x, pos, w.view(), p);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = g.compute(out);

    // Reference: each query attends to its chunk's window of keys.
    const Vec q = ref_linear(x.v, D, D, w.q_w.v, &w.q_b.v), k = ref_linear(x.v, D, D, w.k_w.v, &w.k_b.v);
    const Vec v = ref_linear(x.v, D, D, w.v_w.v, &w.v_b.v), pp = ref_linear(pos.v, D, D, w.pos_w.v, nullptr);
    Vec want;
    for (int bb = 0; bb < b; ++bb)
        for (int i = 0; i < t; ++i) {
            // Splits the frame into its chunk and its place there: frame 6 is query 2 of chunk 1.
            const int c = i / len, il = i % len;
            // Keys outside the sequence stay zero. The mask removes them from the softmax anyway,
            // but their slots must exist because the window has a fixed length.
            Vec kw(static_cast<size_t>(n * D), 0.0), vw(static_cast<size_t>(n * D), 0.0);
            for (int jj = 0; jj < n; ++jj) {
                const int at = c * len - tc.left + jj;
                if (at < 0 || at >= t) continue;
                std::copy_n(&k[(static_cast<size_t>(bb) * t + at) * D], D, &kw[static_cast<size_t>(jj) * D]);
                std::copy_n(&v[(static_cast<size_t>(bb) * t + at) * D], D, &vw[static_cast<size_t>(jj) * D]);
            }
            const Vec qi(&q[(static_cast<size_t>(bb) * t + i) * D], &q[(static_cast<size_t>(bb) * t + i + 1) * D]);
            const Vec o = ref_attend(
                w, qi, kw, vw, pp, 1, n, 1, [&](int, int jj) { return len - 1 - il + jj; },
                [&](int, int, int, int jj) { return valid(bb, c, jj) ? 0.0 : -1e30; });
            want.insert(want.end(), o.begin(), o.end());
        }
    EXPECT_LT(max_diff(got, want), tc.flash ? 1e-3 : 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Windows, ChunkedAttention, testing::ValuesIn(kChunkCases),
                         [](const testing::TestParamInfo<ChunkCase> & p) { return std::string(p.param.name); });

TEST(RelPosAttentionGeometry, RectangularMismatchReturnsNullWithItsMessage) {
    Ggml g;
    const Weights w(g, GGML_TYPE_F32);
    // Four queries against ten keys need 4 + 10 - 1 = 13 position rows; the table is one short.
    const Leaf q = g.random({D, 4, 1}, 1.0), kv = g.random({D, 10, 1}, 1.0), pos = g.random({D, 12}, 1.0);
    // Capturing begins before the call, since the message is written while the graph is being
    // built; nothing is computed here.
    testing::internal::CaptureStderr();
    ggml_tensor * out = cf::rel_pos_mhsa(g.builder(), kv, pos, w.view(), block_params(), q);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "conformer rel_pos_mhsa: rectangular pos_emb length 12 != T_q + T_kv - 1 = 13\n");
    EXPECT_EQ(out, nullptr);
}

TEST(RelPosAttentionGeometry, BadWindowsAndShortTablesReturnNull) {
    Ggml g;
    const Weights w(g, GGML_TYPE_F32);
    // The mask fits three chunks of four queries and seven keys, so the table's length is the one
    // mismatch.
    const Leaf x = g.random({D, 10, 1}, 1.0), pos = g.random({D, 9}, 1.0), mask = g.random({7, 4, 1, 3}, 1.0);
    cf::BlockParams p = block_params();
    p.chunk_len = 4;
    p.window_len = 7;
    p.att_mask = mask;  // 4 + 7 needs 10 position rows, 9 are given
    testing::internal::CaptureStderr();
    EXPECT_EQ(cf::rel_pos_mhsa(g.builder(), x, pos, w.view(), p), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "conformer rel_pos_mhsa: invalid windowed attention geometry (T=10 B=1 C=3 W=4 N=7 pos=9)\n");
    // Plain self-attention over 10 frames needs 19 rows; 9 would be read past.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cf::rel_pos_mhsa(g.builder(), x, pos, w.view(), block_params()), nullptr);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    testing::internal::CaptureStderr();
    // The block passes the null from its attention on to the caller instead of building on top of
    // it.
    EXPECT_EQ(cf::build_conformer_block(g.builder(), x, pos, w.view(), block_params()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "conformer rel_pos_mhsa: pos_emb length 9 too short (needs 19)\n");
}

TEST(RelShift, ShiftsEachRowByItsIndex) {
    Ggml g;
    constexpr int A = 5, R = 3;
    const Leaf x = g.random({A, R, 2, 1}, 1.0);
    const std::vector<float> got = g.compute(cf::rel_shift(g.builder(), x));
    // Reference: pad a zero column in front, read the flat buffer as R x (A+1), drop a row.
    Vec want;
    for (int c = 0; c < 2; ++c) {
        Vec padded;
        for (int r = 0; r < R; ++r) {
            padded.push_back(0.0);
            for (int a = 0; a < A; ++a) padded.push_back(x.v[(static_cast<size_t>(c) * R + r) * A + a]);
        }
        // Dropping the first R = 3 of the 18 padded values moves every row by a different amount.
        // Row 0 now begins with its value 2, row 1 with value 1 and row 2 with value 0, which is
        // the offset R - 1 - r that shifted() uses for a query r.
        want.insert(want.end(), padded.begin() + R, padded.begin() + R + A * R);
    }
    EXPECT_LT(max_diff(got, want), 1e-7);
}

class ConformerBlock : public testing::TestWithParam<ggml_type> {};

TEST_P(ConformerBlock, MatchesReferenceAndReportsEveryStage) {
    Ggml g;
    const ggml_type wt = GetParam();
    const Weights w(g, wt, 5, true);
    constexpr int kT = 8;
    const Leaf x = g.random({D, kT, 1}, 1.0), pos = g.random({D, 2 * kT - 1}, 1.0);
    std::vector<std::string> stages;
    // The lambda captures nothing and gets the list through the user pointer, so stages has to
    // live until the block is built. The names are checked before compute, as the observer is
    // called during building.
    cf::BlockObserver observer{[](void * user, const char * stage, ggml_tensor * t) {
                                   static_cast<std::vector<std::string> *>(user)->push_back(stage);
                                   EXPECT_NE(t, nullptr);
                               },
                               &stages};
    ggml_tensor * out = cf::build_conformer_block(g.builder(), x, pos, w.view(), block_params(), &observer);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(stages, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
    const std::vector<float> got = g.compute(out);
    EXPECT_LT(max_diff(got, ref_block(w, x.v, pos.v, kT, 1, shifted(kT))), wt == GGML_TYPE_F16 ? 1e-2 : 1e-4);
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, ConformerBlock, testing::Values(GGML_TYPE_F32, GGML_TYPE_F16),
                         [](const testing::TestParamInfo<ggml_type> & p) { return std::string(ggml_type_name(p.param)); });

TEST(ConformerBlockBatch, TwoUtterancesEqualTwoSingleRuns) {
    constexpr int kT = 6;
    for (bool flash : {false, true}) {
        Vec inputs;
        std::vector<float> batched;
        {
            Ggml g;
            const Weights w(g, GGML_TYPE_F32);
            const Leaf x = g.random({D, kT, 2}, 1.0), pos = g.random({D, 2 * kT - 1}, 1.0);
            inputs = x.v;
            cf::BlockParams p = block_params();
            p.flash_attn = flash;
            p.kv_cast_type = GGML_TYPE_F16;
            batched = g.compute(cf::build_conformer_block(g.builder(), x, pos, w.view(), p));
        }
        // The batch is the outermost dimension, so utterance bb fills kT * D consecutive values in
        // both input and output. Its single run must not be affected by its neighbour.
        for (int bb = 0; bb < 2; ++bb) {
            Ggml g;
            const Weights w(g, GGML_TYPE_F32);
            g.random({D, kT, 2}, 1.0);  // keeps the seed sequence of the batched run
            const Leaf pos = g.random({D, 2 * kT - 1}, 1.0);
            const Leaf x = g.leaf({D, kT, 1}, Vec(inputs.begin() + bb * kT * D, inputs.begin() + (bb + 1) * kT * D));
            cf::BlockParams p = block_params();
            p.flash_attn = flash;
            p.kv_cast_type = GGML_TYPE_F16;
            const std::vector<float> single = g.compute(cf::build_conformer_block(g.builder(), x, pos, w.view(), p));
            const std::vector<float> part(batched.begin() + bb * kT * D, batched.begin() + (bb + 1) * kT * D);
            EXPECT_LT(max_diff(single, part), 1e-5) << "utterance " << bb << (flash ? " flash" : "");
        }
    }
}

TEST(ConformerBlockStreaming, InputAndProjectedCachesMatchTheReference) {
    constexpr int kT = 4, kC = 6, kB = 2;
    std::vector<float> results[2];
    for (int projected = 0; projected < 2; ++projected) {
        Ggml g;
        const Weights w(g, GGML_TYPE_F32);
        // The table covers four queries against ten keys, six cached and four new: 4 + 10 - 1 = 13
        // rows.
        const Leaf x = g.random({D, kT, kB}, 1.0), pos = g.random({D, kT + kT + kC - 1}, 1.0);
        const Leaf cache = g.random({D, kC, kB}, 1.0);
        // The projected caches hold the keys and values of the same past frames.
        const Leaf k_cache = g.leaf({D, kC, kB}, ref_linear(cache.v, D, D, w.k_w.v, &w.k_b.v));
        const Leaf v_cache = g.leaf({D, kC, kB}, ref_linear(cache.v, D, D, w.v_w.v, &w.v_b.v));
        const Leaf cache_out = g.leaf({D, kC, kB}, Vec(static_cast<size_t>(D * kC * kB), 0.0));
        const Leaf k_out = g.leaf({D, kC, kB}, Vec(static_cast<size_t>(D * kC * kB), 0.0));
        const Leaf v_out = g.leaf({D, kC, kB}, Vec(static_cast<size_t>(D * kC * kB), 0.0));
        cf::BlockParams p = block_params();
        p.graph = g.graph();
        // The two kinds of cache are set one at a time. The first stores the attention's
        // normalised input and projects it again at each step; the second stores keys and values
        // that are already projected.
        if (projected) {
            p.k_cache_in = k_cache, p.v_cache_in = v_cache, p.k_cache_out = k_out, p.v_cache_out = v_out;
        } else {
            p.attn_cache_in = cache, p.attn_cache_out = cache_out;
        }
        ggml_tensor * out = cf::build_conformer_block(g.builder(), x, pos, w.view(), p);
        ASSERT_NE(out, nullptr);
        results[projected] = g.compute(out);

        // Reference: queries from the chunk, keys and values from [cache ; chunk].
        Vec y = w.ff(x.v, false);
        const Vec a = ref_norm(y, D, &w.attn_nw.v, &w.attn_nb.v);
        Vec full;
        // Cache and chunk are joined per utterance, not as two whole batches, because the time
        // dimension lies inside the batch. The chunk enters in its normalised form a, the same
        // form the cache stands for.
        for (int bb = 0; bb < kB; ++bb) {
            full.insert(full.end(), cache.v.begin() + bb * kC * D, cache.v.begin() + (bb + 1) * kC * D);
            full.insert(full.end(), a.begin() + bb * kT * D, a.begin() + (bb + 1) * kT * D);
        }
        y = ref_add(y, ref_mhsa(w, a, full, pos.v, kT, kC + kT, kB, shifted(kT)));
        y = ref_add(y, ref_conv(w, ref_norm(y, D, &w.conv_nw.v, &w.conv_nb.v), kT, kB, {}));
        const Vec want = ref_norm(w.ff(y, true), D, &w.fin_nw.v, &w.fin_nb.v);
        EXPECT_LT(max_diff(results[projected], want), 1e-4) << (projected ? "projected" : "input") << " cache";

        // The new cache is the last C frames of [cache ; chunk].
        Vec tail;
        // Of the ten frames per utterance the last six are kept, frames 4 to 9: two from the old
        // cache and the four new ones.
        for (int bb = 0; bb < kB; ++bb)
            tail.insert(tail.end(), full.begin() + (bb * (kC + kT) + kT) * D, full.begin() + (bb + 1) * (kC + kT) * D);
        if (projected) {
            EXPECT_LT(max_diff(Ggml::read(k_out), ref_linear(tail, D, D, w.k_w.v, &w.k_b.v)), 1e-4);
            EXPECT_LT(max_diff(Ggml::read(v_out), ref_linear(tail, D, D, w.v_w.v, &w.v_b.v)), 1e-4);
        } else {
            EXPECT_LT(max_diff(Ggml::read(cache_out), tail), 1e-6);
        }
    }
    // Storing inputs or projections must not change the output, as the projection is the same for
    // cached and new frames.
    EXPECT_LT(max_diff(results[1], results[0]), 1e-5);
}

TEST(Convolutions, TwoDimensionalAndOneDimensionalMatchDirectLoops) {
    for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const double tol = kt == GGML_TYPE_F16 ? 1e-2 : 1e-4;
        Ggml g;
        constexpr int W = 9, Hh = 7, IC = 3, OC = 4, N = 2, K = 3;
        const Leaf kernel = g.random({K, K, IC, OC}, 0.5, kt), input = g.random({W, Hh, IC, N}, 1.0);
        const Leaf dw_kernel = g.random({K, K, 1, IC}, 0.5, kt);
        const Leaf k1 = g.random({K, IC, OC}, 0.5, kt), in1 = g.random({W, IC, N}, 1.0);
        const Leaf dw1 = g.random({K, 1, IC}, 0.5, kt), in1_single = g.random({W, IC, 1}, 1.0);
        const transcribe::Graph ctx = g.builder();
        // stride 2 x 1, padding 1, dilation 1
        ggml_tensor * c2 = cf::conv_2d_f32(ctx, kernel, input, 2, 1, 1, 1, 1, 1);
        ggml_tensor * dw2 = cf::conv_2d_dw_f32(ctx, dw_kernel, input, 2, 1, 1, 1, 1, 1);
        ggml_tensor * dw2d = cf::conv_2d_dw_direct_f32(ctx, dw_kernel, input, 2, 1, 1, 1, 1, 1);
        ggml_tensor * c1 = cf::conv_1d_f32(ctx, k1, in1, 1, 1, 1);
        ggml_tensor * d1b = cf::conv_1d_dw_f32(ctx, dw1, in1, 1, 1, 1);
        ggml_tensor * d1s = cf::conv_1d_dw_f32(ctx, dw1, in1_single, 1, 1, 1);
        // All six results are marked as outputs and added to the graph before the single compute
        // call. Without the mark, ggml could reuse a result's memory for a later node before it is
        // read.
        for (ggml_tensor * t : {c2, dw2, dw2d, c1, d1b, d1s}) {
            ggml_set_output(t);
            ggml_build_forward_expand(g.graph(), t);
        }
        g.compute(c2);
        // Width with stride 2 and padding 1: (9 + 2 - 3) / 2 + 1 = 5. The height has stride 1, so
        // padding 1 with a kernel of 3 keeps it at 7.
        const int ow = (W + 2 - K) / 2 + 1, oh = Hh;
        // Reads an element with the indices in ggml's order, the first varying fastest. Index {1,
        // 2, 0, 1} in shape {3, 3, 1, 3} is 1 + 2 * 3 + 0 * 9 + 1 * 9 = 16. Both lists need the
        // same length, as nothing checks the shape.
        auto at = [](const Leaf & l, std::initializer_list<int> idx, std::initializer_list<int> ne) {
            size_t off = 0, stride = 1;
            auto n = ne.begin();
            for (int i : idx) {
                off += static_cast<size_t>(i) * stride;
                stride *= static_cast<size_t>(*n++);
            }
            return l.v[off];
        };
        // Returns zero outside the image, which is the padding; the loops below can then run over
        // the full kernel at the edges.
        auto in2 = [&](int x, int y, int c, int n) {
            return x < 0 || x >= W || y < 0 || y >= Hh ? 0.0 : at(input, {x, y, c, n}, {W, Hh, IC, N});
        };
        Vec want2, want_dw2;
        for (int n = 0; n < N; ++n)
            for (int o = 0; o < OC; ++o)
                for (int y = 0; y < oh; ++y)
                    for (int x = 0; x < ow; ++x) {
                        double s = 0;
                        for (int c = 0; c < IC; ++c)
                            for (int ky = 0; ky < K; ++ky)
                                for (int kx = 0; kx < K; ++kx)
                                    s += at(kernel, {kx, ky, c, o}, {K, K, IC, OC}) * in2(2 * x + kx - 1, y + ky - 1, c, n);
                        want2.push_back(s);
                    }
        for (int n = 0; n < N; ++n)
            for (int c = 0; c < IC; ++c)
                for (int y = 0; y < oh; ++y)
                    for (int x = 0; x < ow; ++x) {
                        double s = 0;
                        for (int ky = 0; ky < K; ++ky)
                            for (int kx = 0; kx < K; ++kx)
                                s += at(dw_kernel, {kx, ky, 0, c}, {K, K, 1, IC}) * in2(2 * x + kx - 1, y + ky - 1, c, n);
                        want_dw2.push_back(s);
                    }
        EXPECT_LT(max_diff(Ggml::read(c2), want2), tol);
        EXPECT_LT(max_diff(Ggml::read(dw2), want_dw2), tol);
        EXPECT_LT(max_diff(Ggml::read(dw2d), want_dw2), tol);

        // One loop for both kinds. In a depthwise convolution output channel o reads input channel
        // o alone, and there are as many outputs as inputs; the batch size is passed in because
        // the two inputs differ in it.
        auto conv1 = [&](const Leaf & in, int n_batch, bool depthwise) {
            Vec out;
            for (int n = 0; n < n_batch; ++n)
                for (int o = 0; o < (depthwise ? IC : OC); ++o)
                    for (int x = 0; x < W; ++x) {
                        double s = 0;
                        for (int c = 0; c < IC; ++c) {
                            if (depthwise && c != o) continue;
                            for (int k = 0; k < K; ++k) {
                                const int xi = x + k - 1;
                                if (xi < 0 || xi >= W) continue;
                                const double kv = depthwise ? at(dw1, {k, 0, c}, {K, 1, IC}) : at(k1, {k, c, o}, {K, IC, OC});
                                s += kv * at(in, {xi, c, n}, {W, IC, n_batch});
                            }
                        }
                        out.push_back(s);
                    }
            return out;
        };
        EXPECT_LT(max_diff(Ggml::read(c1), conv1(in1, N, false)), tol);
        EXPECT_LT(max_diff(Ggml::read(d1b), conv1(in1, N, true)), tol);
        EXPECT_LT(max_diff(Ggml::read(d1s), conv1(in1_single, 1, true)), tol);
    }
}

TEST(ConvSwitches, FlagsFollowTheEngineFlagRule) {
    // The variables start out unset; a value inherited from the shell would otherwise decide the
    // results below.
    const orvel::test::ScopedEnv pw("TRANSCRIBE_CONV_DIRECT_PW", std::nullopt),
        no_pw("TRANSCRIBE_CONV_NO_DIRECT_PW", std::nullopt), dw("TRANSCRIBE_CONV_DIRECT_DW", std::nullopt),
        no_dw("TRANSCRIBE_CONV_NO_DIRECT_DW", std::nullopt);
    EXPECT_TRUE(cf::detect_direct_pw("CPU"));
    EXPECT_FALSE(cf::detect_direct_pw("Vulkan0"));
    // A variable set to "0" counts as not set, so the back end's default applies.
    setenv("TRANSCRIBE_CONV_DIRECT_PW", "0", 1);
    EXPECT_FALSE(cf::detect_direct_pw("Vulkan0"));
    setenv("TRANSCRIBE_CONV_DIRECT_PW", "1", 1);
    EXPECT_TRUE(cf::detect_direct_pw("Vulkan0"));
    // Has to be cleared before the opposite flag is tried, because the enabling variable wins when
    // both are set, as the last check shows.
    unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
    setenv("TRANSCRIBE_CONV_NO_DIRECT_PW", "yes", 1);
    EXPECT_FALSE(cf::detect_direct_pw("CPU"));

    // With neither variable set, the third argument is the answer.
    EXPECT_TRUE(cf::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true));
    EXPECT_FALSE(cf::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", false));
    setenv("TRANSCRIBE_CONV_NO_DIRECT_DW", "1", 1);
    EXPECT_FALSE(cf::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true));
    // Now both flags are on: the enabling one takes precedence over the disabling one and over a
    // default of false.
    setenv("TRANSCRIBE_CONV_DIRECT_DW", "1", 1);
    EXPECT_TRUE(cf::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", false));
}

}  // namespace
