// The SAN-M builders computed on ggml's CPU back end against plain
// double-precision loops written from the block's formulas, and the host
// position table.
#include "blocks/sanm.h"
#include "graph_kit.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace sanm = transcribe::sanm;
using orvel::test::Ggml;
using orvel::test::Leaf;
using orvel::test::max_diff;
using orvel::test::ref_add;
using orvel::test::ref_linear;
using orvel::test::ref_norm;
using orvel::test::Vec;

// H must divide D, which gives 16 / 4 = 4 values a head. K is odd, so (K - 1) / 2 = 2 frames of
// padding on each side keep the clip at T frames.
constexpr int D = 16, H = 4, HD = D / H, DFF = 24, K = 5, T = 7;

// One block's random weights, each kept as a leaf that serves both sides of the comparison: the
// builder takes its tensor through view(), and the reference loops read the same numbers from its
// v.
struct Weights {
    Leaf n1w, n1b, qkv_w, qkv_b, out_w, out_b, fsmn, n2w, n2b, ff1_w, ff1_b, ff2_w, ff2_b;
    int d_in;

    Weights(Ggml & g, int input_width, ggml_type wt) : d_in(input_width) {
        // Adds 1 to the random scale so the norm multiplies by values around one instead of around
        // zero. The shifted values need a new leaf, because the one drawn first still holds the
        // unshifted numbers.
        auto norm = [&](int d, Leaf & w, Leaf & b) {
            Vec v = g.random({d}, 0.3).v;
            for (double & x : v) x += 1.0;
            w = g.leaf({d}, v);
            b = g.random({d}, 0.1);
        };
        norm(d_in, n1w, n1b);
        // A single matrix yields query, key and value side by side, hence 3 * 16 = 48 outputs.
        // ggml puts the row length first, so the input width leads the shape, and it is the only
        // weight besides the first norm that depends on d_in.
        qkv_w = g.random({d_in, 3 * D}, 0.3, wt), qkv_b = g.random({3 * D}, 0.1);
        out_w = g.random({D, D}, 0.3, wt), out_b = g.random({D}, 0.1);
        // One filter of K taps for each of the D channels, with no mixing between channels; in the
        // flat values the taps of channel c start at c * K.
        fsmn = g.random({K, 1, D}, 0.4, wt);
        norm(D, n2w, n2b);
        ff1_w = g.random({D, DFF}, 0.3, wt), ff1_b = g.random({DFF}, 0.1);
        ff2_w = g.random({DFF, D}, 0.3, wt), ff2_b = g.random({D}, 0.1);
    }

    // The view is filled by position, so this order has to follow the order of its fields.
    sanm::SanmBlockView view() const {
        return {n1w, n1b, qkv_w, qkv_b, out_w, out_b, fsmn, n2w, n2b, ff1_w, ff1_b, ff2_w, ff2_b};
    }
};

// Masks as the reference reads them; empty when not given.
struct Masks {
    // Added to the scores: 0 keeps a key and minus infinity removes it.
    Vec attention;  // [B][T_q][T_k]
    // Multiplied into the frames the FSMN filter reads: 1 keeps a frame, 0 silences it.
    Vec frames;     // [B][T]
};

// FSMN memory plus v; v is [B][T][D].
Vec ref_fsmn(const Weights & w, const Vec & v, int b, const Masks & m) {
    // Starting from a copy of v supplies the identity term, so the loops below add just the
    // filter's sum.
    Vec out = v;
    const int pad = (K - 1) / 2;
    for (int bb = 0; bb < b; ++bb)
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < D; ++c) {
                double s = 0.0;
                for (int j = 0; j < K; ++j) {
                    // Frames outside the clip count as zero. The bound also keeps utterances
                    // apart: for utterance 1, src = -1 would index position 6 of the flat array,
                    // which is the last frame of utterance 0.
                    const int src = t + j - pad;
                    if (src < 0 || src >= T) continue;
                    const size_t at = static_cast<size_t>(bb * T + src);
                    // The mask acts on the frames being read, not on the result: a masked frame
                    // still keeps its own v and still gathers memory from its unmasked neighbours.
                    const double keep = m.frames.empty() ? 1.0 : m.frames[at];
                    s += w.fsmn.v[static_cast<size_t>(c * K + j)] * v[at * D + static_cast<size_t>(c)] * keep;
                }
                out[static_cast<size_t>((bb * T + t) * D + c)] += s;
            }
    return out;
}

// Projects x to q, k and v, runs scaled dot-product attention for each head on its own slice of HD
// channels, and adds the FSMN memory of v to the projected result.
Vec ref_attention(const Weights & w, const Vec & x, int b, const Masks & m) {
    const Vec qkv = ref_linear(x, w.d_in, 3 * D, w.qkv_w.v, &w.qkv_b.v);
    // Copies one third of every 48-wide row: part(0) takes columns 0 to 15, part(1) 16 to 31 and
    // part(2) 32 to 47.
    auto part = [&](int which) {
        Vec y(static_cast<size_t>(b * T * D));
        for (size_t r = 0; r < static_cast<size_t>(b * T); ++r)
            for (size_t c = 0; c < D; ++c) y[r * D + c] = qkv[r * 3 * D + static_cast<size_t>(which) * D + c];
        return y;
    };
    const Vec q = part(0), k = part(1), v = part(2);
    const double scale = 1.0 / std::sqrt(static_cast<double>(HD));
    Vec o(static_cast<size_t>(b * T * D), 0.0);
    for (int bb = 0; bb < b; ++bb)
        for (int h = 0; h < H; ++h)
            for (int i = 0; i < T; ++i) {
                Vec p(T);
                // The largest score is subtracted before the exponential, which avoids overflow
                // and leaves the ratios unchanged. At least one key in a row must be finite: with
                // all of them at minus infinity, s - top would be NaN.
                double top = -INFINITY;
                for (int j = 0; j < T; ++j) {
                    double s = 0.0;
                    for (int e = 0; e < HD; ++e)
                        s += q[static_cast<size_t>((bb * T + i) * D + h * HD + e)] *
                             k[static_cast<size_t>((bb * T + j) * D + h * HD + e)];
                    // Added before the multiplication by scale, here 1 / sqrt(4) = 0.5, so a
                    // finite mask value of 2 moves the score by 1, while minus infinity stays as
                    // it is.
                    if (!m.attention.empty()) s += m.attention[static_cast<size_t>((bb * T + i) * T + j)];
                    p[static_cast<size_t>(j)] = s * scale;
                    top = std::max(top, p[static_cast<size_t>(j)]);
                }
                double sum = 0.0;
                // Overwrites each score with its unnormalised weight while summing; the division
                // by sum follows where the values are gathered.
                for (double & s : p) sum += (s = std::exp(s - top));
                for (int j = 0; j < T; ++j)
                    for (int e = 0; e < HD; ++e)
                        o[static_cast<size_t>((bb * T + i) * D + h * HD + e)] +=
                            p[static_cast<size_t>(j)] / sum * v[static_cast<size_t>((bb * T + j) * D + h * HD + e)];
            }
    // The output projection covers the attention part alone. The memory is taken from v before
    // that projection and joins afterwards, across all D channels and without regard to heads.
    return ref_add(ref_linear(o, D, D, w.out_w.v, &w.out_b.v), ref_fsmn(w, v, b, m));
}

Vec ref_ffn(const Weights & w, const Vec & x) {
    Vec h = ref_linear(x, D, DFF, w.ff1_w.v, &w.ff1_b.v);
    for (double & v : h) v = std::max(v, 0.0);
    return ref_linear(h, DFF, D, w.ff2_w.v, &w.ff2_b.v);
}

// Each half normalises its input first and adds its result to the unnormalised one. With
// projection the first sum is dropped, since x is 24 wide and the attention output 16; the second
// sum stays in both forms.
Vec ref_block(const Weights & w, const Vec & x, int b, const Masks & m, bool projection) {
    const Vec a = ref_attention(w, ref_norm(x, w.d_in, &w.n1w.v, &w.n1b.v, 1e-12), b, m);
    const Vec y = projection ? a : ref_add(x, a);
    return ref_add(y, ref_ffn(w, ref_norm(y, D, &w.n2w.v, &w.n2b.v, 1e-12)));
}

// Tells which attention path the builder chose. Both paths are held to the same reference values,
// so the numbers alone would not show it.
bool has_op(ggml_cgraph * graph, ggml_op op) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
        if (ggml_graph_node(graph, i)->op == op) return true;
    return false;
}

// A key_padding mask holds one row of T keys for each utterance, shared by all heads and queries;
// a full mask holds a separate row for each query.
enum class MaskKind { none, key_padding, full };

struct Case {
    const char * name;
    int batch;
    MaskKind mask;
    // frame_mask reaches the FSMN filter only and is independent of the attention mask. flash is a
    // request, which an attention mask overrules.
    bool frame_mask, flash, projection;
    ggml_type weights;
};

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
const Case kCases[] = {
    {"single_plain", 1, MaskKind::none, false, false, false, GGML_TYPE_F32},
    {"batch_padding_masks", 2, MaskKind::key_padding, true, false, false, GGML_TYPE_F32},
    // A finite mask is added before the scale, so the scale applies to it too.
    {"batch_full_mask", 2, MaskKind::full, false, false, false, GGML_TYPE_F32},
    {"single_frame_mask", 1, MaskKind::none, true, false, false, GGML_TYPE_F32},
    {"flash_without_mask", 2, MaskKind::none, false, true, false, GGML_TYPE_F32},
    {"flash_with_mask_takes_softmax", 2, MaskKind::key_padding, true, true, false, GGML_TYPE_F32},
    {"projection_batch_masks", 2, MaskKind::key_padding, true, false, true, GGML_TYPE_F32},
    {"projection_single", 1, MaskKind::none, false, false, true, GGML_TYPE_F32},
    {"f16_weights", 2, MaskKind::key_padding, true, false, false, GGML_TYPE_F16},
};

class SanmBlock : public testing::TestWithParam<Case> {};

// Builds the block from one set of weights and masks, computes it, and compares it with ref_block;
// the masks are written twice, as tensors for the builder and as flat arrays for the reference.
TEST_P(SanmBlock, MatchesReference) {
    const Case & tc = GetParam();
    Ggml g;
    // A width other than D makes the residual around attention impossible, which is the situation
    // the projection form serves.
    const int d_in = tc.projection ? 24 : D;
    const Weights w(g, d_in, tc.weights);
    const Leaf x = g.random({d_in, T, tc.batch}, 1.0);

    Masks m;
    sanm::SanmBlockParams p;
    p.n_heads = H;
    p.d_model = D;
    p.kernel_size = K;
    p.flash_attn = tc.flash;
    // The last utterance ends two frames early.
    auto valid = [&](int bb, int t) { return bb < tc.batch - 1 || t < T - 2; };
    if (tc.mask == MaskKind::key_padding) {
        // One entry for each key. With a batch of 1 the sole utterance is also the last, so its
        // frames 5 and 6 are the masked ones.
        Vec keys(static_cast<size_t>(tc.batch * T));
        for (int bb = 0; bb < tc.batch; ++bb)
            for (int t = 0; t < T; ++t) keys[static_cast<size_t>(bb * T + t)] = valid(bb, t) ? 0.0 : -INFINITY;
        p.att_mask = g.leaf({T, 1, 1, tc.batch}, keys);
        m.attention.resize(static_cast<size_t>(tc.batch * T * T));
        // Repeats the key row for every query. For i = 60, 60 / 49 * 7 + 60 % 7 = 7 + 4 = 11,
        // which is key 4 of utterance 1 whatever the query.
        for (size_t i = 0; i < m.attention.size(); ++i) m.attention[i] = keys[i / (T * T) * T + i % T];
    } else if (tc.mask == MaskKind::full) {
        const Leaf full = g.random({T, T, 1, tc.batch}, 3.0);
        p.att_mask = full;
        m.attention = full.v;
    }
    if (tc.frame_mask) {
        m.frames.resize(static_cast<size_t>(tc.batch * T));
        for (int bb = 0; bb < tc.batch; ++bb)
            for (int t = 0; t < T; ++t) m.frames[static_cast<size_t>(bb * T + t)] = valid(bb, t) ? 1.0 : 0.0;
        // The leading 1 lets a single value cover all channels of a frame.
        p.frame_mask = g.leaf({1, T, tc.batch}, m.frames);
    }

    const transcribe::Graph builder = g.builder();
    ggml_tensor * out = tc.projection ? sanm::sanm_block_projection(builder, x, w.view(), p)
                                      : sanm::sanm_block_residual(builder, x, w.view(), p);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = g.compute(out);
    // Flash attention is expected only when requested and no attention mask is set; the next check
    // demands softmax in every other case. A frame mask has no influence on the choice.
    EXPECT_EQ(has_op(g.graph(), GGML_OP_FLASH_ATTN_EXT), tc.flash && !p.att_mask);
    EXPECT_EQ(has_op(g.graph(), GGML_OP_SOFT_MAX), !tc.flash || p.att_mask);
    // Half precision keeps about 11 significant bits, so F16 weights get a bound a hundred times
    // wider.
    EXPECT_LT(max_diff(got, ref_block(w, x.v, tc.batch, m, tc.projection)), tc.weights == GGML_TYPE_F16 ? 1e-2 : 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Cases, SanmBlock, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> & c) { return std::string(c.param.name); });

// With 11 taps and 5 frames of padding on each side, 9 frames go in and 9 come out, even though
// the kernel is longer than the clip.
TEST(SanmFsmn, KeepsEveryFrameForAnOddKernel) {
    for (int batch : {1, 3}) {
        Ggml g;
        const Leaf kernel = g.random({11, 1, D}, 0.4);
        const Leaf v = g.random({D, 9, batch}, 1.0);
        ggml_tensor * out = sanm::fsmn_branch(g.builder(), v, kernel, 11, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->ne[0], D);
        EXPECT_EQ(out->ne[1], 9);
        EXPECT_EQ(out->ne[2], batch);
        const std::vector<float> got = g.compute(out);
        // Frame 0 sees 5 zero frames before it and taps 5..10 of the kernel.
        for (int c = 0; c < D; ++c)
            for (int bb = 0; bb < batch; ++bb) {
                // The frame itself comes first, as the identity term; the taps add to it.
                double want = v.v[static_cast<size_t>(bb * 9 * D + c)];
                for (int j = 5; j < 11; ++j)
                    want += kernel.v[static_cast<size_t>(c * 11 + j)] *
                            v.v[static_cast<size_t>((bb * 9 + j - 5) * D + c)];
                EXPECT_NEAR(got[static_cast<size_t>(bb * 9 * D + c)], want, 1e-5) << c << " " << bb;
            }
    }
}

TEST(SanmGeometry, MisfitsReturnNull) {
    Ggml g;
    const Weights w(g, D, GGML_TYPE_F32);
    const Leaf x = g.random({D, T, 2}, 1.0);
    sanm::SanmBlockParams good;
    good.n_heads = H;
    good.d_model = D;
    good.kernel_size = K;
    struct Row {
        const char * name;
        void (*edit)(sanm::SanmBlockParams &, Ggml &);
    };
    // Each row spoils one field of a valid set. Seven is odd but the kernel tensor has five taps;
    // 3 does not divide 16; a width of 8 does divide by 4 heads, so it clashes only with the
    // tensors.
    const Row rows[] = {
        {"even_kernel", [](sanm::SanmBlockParams & p, Ggml &) { p.kernel_size = 4; }},
        {"kernel_size_disagrees", [](sanm::SanmBlockParams & p, Ggml &) { p.kernel_size = 7; }},
        {"heads_do_not_divide", [](sanm::SanmBlockParams & p, Ggml &) { p.n_heads = 3; }},
        {"no_heads", [](sanm::SanmBlockParams & p, Ggml &) { p.n_heads = 0; }},
        {"width_disagrees", [](sanm::SanmBlockParams & p, Ggml &) { p.d_model = 8; }},
        {"frame_mask_too_long",
         [](sanm::SanmBlockParams & p, Ggml & gg) { p.frame_mask = gg.random({1, T + 1, 2}, 1.0); }},
        {"attention_mask_of_other_batch",
         [](sanm::SanmBlockParams & p, Ggml & gg) { p.att_mask = gg.random({T, 1, 1, 3}, 1.0); }},
    };
    for (const Row & r : rows) {
        // A fresh copy for each row, so that one fault does not carry over into the next.
        sanm::SanmBlockParams p = good;
        r.edit(p, g);
        // gtest allows one stderr capture at a time, so each must be closed by GetCapturedStderr
        // before the next begins.
        testing::internal::CaptureStderr();
        EXPECT_EQ(sanm::sanm_block_residual(g.builder(), x, w.view(), p), nullptr) << r.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("sanm: "), std::string::npos) << r.name;
    }
    // Here the parameters are valid and the input is at fault: 8 channels against weights made for
    // 16.
    const Leaf narrow = g.random({8, T, 2}, 1.0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sanm::sanm_block_residual(g.builder(), narrow, w.view(), good), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("sanm: "), std::string::npos);
}

TEST(SinusoidalPositions, TableValues) {
    std::vector<float> pe;
    // Each row holds 280 sines, then 280 cosines. Positions count from 1, and column i turns at
    // 10000^(-i / 279), so pe[0] is sin(1) and pe[280] is cos(1).
    sanm::build_sinusoidal_pe(pe, 560, 2);
    ASSERT_EQ(pe.size(), 1120u);
    EXPECT_NEAR(pe[0], 0.841471f, 1e-6);
    EXPECT_NEAR(pe[280], 0.540302f, 1e-6);
    EXPECT_NEAR(pe[560], std::sin(2.0), 1e-6);      // row 1 is position 2
    EXPECT_NEAR(pe[840], std::cos(2.0), 1e-6);
    EXPECT_NEAR(pe[279], std::sin(1e-4), 1e-9);      // the slowest column: 10000^-1
    EXPECT_NEAR(pe[559], std::cos(1e-4), 1e-7);

    sanm::build_sinusoidal_pe(pe, 7, 3);  // half 3: an odd last column stays 0
    ASSERT_EQ(pe.size(), 21u);
    for (int p = 0; p < 3; ++p) {
        // With half = 3 the rates are 1, 0.01 and 0.0001, so column 1 is the sine at 0.01 and
        // column 1 + 3 = 4 its cosine.
        EXPECT_NEAR(pe[p * 7 + 1], std::sin((p + 1) * 0.01), 1e-6);
        EXPECT_NEAR(pe[p * 7 + 4], std::cos((p + 1) * 0.01), 1e-6);
        EXPECT_EQ(pe[p * 7 + 6], 0.0f);
    }

    // Width 3 leaves half = 1, where the exponent's divisor half - 1 would be zero; the table is
    // expected to have its 3 * 4 = 12 entries, all zero. No positions or no width gives an empty
    // table.
    for (auto [width, positions, size] : {std::tuple{3, 4, 12}, std::tuple{560, 0, 0}, std::tuple{0, 5, 0}}) {
        // Filled with nines first, so that old contents left in the vector would show.
        pe.assign(3, 9.0f);
        sanm::build_sinusoidal_pe(pe, width, positions);
        EXPECT_EQ(pe.size(), static_cast<size_t>(size));
        for (float v : pe) EXPECT_EQ(v, 0.0f);
    }
}

}  // namespace
