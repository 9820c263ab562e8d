// Block-local attention with Shaw relative positions on ggml's CPU back end
// against a per-block double-precision loop over the same weights.
#include "blocks/shaw_attention.h"
#include "graph_kit.h"
#include "log_lines.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

namespace gc = transcribe::granite_conformer;
using namespace orvel::test;  // the graph harness and its reference helpers

// HD is 12 while D is 16, so the heads' joint width differs from the model width and a mix-up of
// the two shows in the shapes.
constexpr int D = 16, H = 2, DH = 6, HD = H * DH, B = 2;
constexpr int kClip = 5, kTableRows = 2 * kClip + 1;  // distances beyond +-5 share the end rows

// The table row of query i and key j: the distance i - j, clipped.
int table_row(int i, int j) { return kClip + std::clamp(i - j, -kClip, kClip); }

// One set of weights for both sides: the graph takes the tensors through view(), and the reference
// reads the doubles in each leaf's v.
struct Weights {
    Leaf norm_w, norm_b, q_w, kv_w, rel_pos, out_w, out_b;
    Weights(Ggml & g, ggml_type wt) {
        norm_w = g.random({D}, 0.3);
        for (double & x : norm_w.v) x += 1.0;
        // The leaf is made again from the shifted values, so that the tensor and v both hold a
        // scale centred on 1 rather than 0.
        norm_w = g.leaf({D}, norm_w.v);
        norm_b = g.random({D}, 0.1);
        // Only the three projections and the position table take the type under test; the norm
        // weights and the output bias keep the default.
        q_w = g.random({D, HD}, 0.4, wt), kv_w = g.random({D, 2 * HD}, 0.4, wt);
        rel_pos = g.random({DH, kTableRows}, 0.5, wt);
        out_w = g.random({HD, D}, 0.4, wt), out_b = g.random({D}, 0.1);
    }
    gc::ShawAttnWeights view() const { return {norm_w, norm_b, q_w, kv_w, rel_pos, out_w, out_b}; }
};

struct Layout {
    int t_enc, block, blocks;
    std::vector<int> lengths;  // valid frames of each utterance
    int t_pad() const { return block * blocks; }
};

// Keys past an utterance's length are hidden in every block: [key, query, block, utterance].
Vec pad_mask(const Layout & l) {
    Vec m(static_cast<size_t>(l.block) * l.block * l.blocks * B, 0.0);
    for (int b = 0; b < B; ++b)
        for (int blk = 0; blk < l.blocks; ++blk) {
            // Keys from open onward are hidden. With length 85 and blocks of 40, block 2 gives 85
            // - 80 = 5, so keys 5 to 39 are masked. With length 7 and blocks of 4, block 2 gives
            // -1, clamped to 0, which hides the whole block.
            const int open = std::clamp(l.lengths[static_cast<size_t>(b)] - blk * l.block, 0, l.block);
            for (int i = 0; i < l.block; ++i)
                for (int j = open; j < l.block; ++j)
                    m[((static_cast<size_t>(b) * l.blocks + blk) * l.block + i) * l.block + j] = -1e30;
        }
    return m;
}

// x [B][T_enc][D] -> [B][T_enc][D]
Vec reference(const Weights & w, const Vec & x, const Layout & l, const Vec & mask) {
    const int t_pad = l.t_pad(), r = l.block;
    Vec y_pad(static_cast<size_t>(B) * t_pad * D, 0.0);
    const Vec y = ref_norm(x, D, &w.norm_w.v, &w.norm_b.v);
    // Copied one utterance at a time because the strides differ: with 100 frames padded to 120,
    // utterance 1 starts at frame 100 in y but at 120 in y_pad. Padding comes after the norm, so
    // the added frames enter the projections as zeros.
    for (int b = 0; b < B; ++b)
        std::copy_n(&y[static_cast<size_t>(b) * l.t_enc * D], l.t_enc * D, &y_pad[static_cast<size_t>(b) * t_pad * D]);
    // Each kv frame holds HD key values followed by HD value values, hence the stride of 2 * HD
    // and the extra HD offset for vj below.
    const Vec q = ref_linear(y_pad, D, HD, w.q_w.v, nullptr), kv = ref_linear(y_pad, D, 2 * HD, w.kv_w.v, nullptr);
    Vec o(static_cast<size_t>(B) * l.t_enc * HD, 0.0);
    for (int b = 0; b < B; ++b)
        for (int blk = 0; blk < l.blocks; ++blk)
            for (int h = 0; h < H; ++h)
                for (int i = 0; i < r; ++i) {
                    const int ti = blk * r + i;
                    // Padded frames can serve as keys but have no output row, since o holds t_enc
                    // frames per utterance.
                    if (ti >= l.t_enc) continue;
                    const double * qi = &q[(static_cast<size_t>(b) * t_pad + ti) * HD + h * DH];
                    Vec s(static_cast<size_t>(r));
                    for (int j = 0; j < r; ++j) {
                        const double * kj = &kv[(static_cast<size_t>(b) * t_pad + blk * r + j) * 2 * HD + h * DH];
                        // The offset has no head term: all heads share the same position table.
                        const double * e = &w.rel_pos.v[static_cast<size_t>(table_row(i, j)) * DH];
                        double dot = 0;
                        // Adding e to the key gives q·k + q·e in one pass, so both terms get the
                        // same 1/sqrt(DH) scale.
                        for (int c = 0; c < DH; ++c) dot += qi[c] * (kj[c] + e[c]);
                        s[static_cast<size_t>(j)] =
                            dot / std::sqrt(double(DH)) +
                            mask[((static_cast<size_t>(b) * l.blocks + blk) * r + i) * r + j];
                    }
                    // Subtracting the maximum keeps one exponent at 0. In a fully hidden block
                    // every score is about -1e30; without this step all the exponentials would be
                    // 0 and the division 0/0, whereas here the weights come out uniform.
                    const double top = *std::max_element(s.begin(), s.end());
                    double sum = 0;
                    for (double & v : s) sum += (v = std::exp(v - top));
                    for (int j = 0; j < r; ++j) {
                        const double * vj = &kv[(static_cast<size_t>(b) * t_pad + blk * r + j) * 2 * HD + HD + h * DH];
                        for (int c = 0; c < DH; ++c)
                            o[(static_cast<size_t>(b) * l.t_enc + ti) * HD + h * DH + c] += s[static_cast<size_t>(j)] / sum * vj[c];
                    }
                }
    return ref_linear(o, HD, D, w.out_w.v, &w.out_b.v);
}

// Table rows for the relative shift: entry k serves the distance block - 1 - k.
Vec index_vector(int block) {
    Vec v;
    // Query i and key j meet at k = block - 1 - i + j. For block 4 the distances run from 3 to -3,
    // giving rows 8, 7, 6, 5, 4, 3, 2; block 40 also reaches the clipped ends, rows 10 and 0.
    for (int k = 0; k < 2 * block - 1; ++k) v.push_back(kClip + std::clamp(block - 1 - k, -kClip, kClip));
    return v;
}

Vec index_matrix(int block) {
    Vec m;
    // Keys vary fastest, matching ggml's first dimension. For block 4, query 0 gets rows 5, 4, 3,
    // 2.
    for (int i = 0; i < block; ++i)
        for (int j = 0; j < block; ++j) m.push_back(table_row(i, j));
    return m;
}

// The sub-layer built with one of the two index inputs, and its reference.
struct Outcome {
    std::vector<float> got;
    Vec want;
};

Outcome compute_both(const Layout & l, bool by_vector, ggml_type wt) {
    Ggml g;
    const Weights w(g, wt);
    const Leaf x = g.random({D, l.t_enc, B}, 1.0);
    const Vec mask_values = pad_mask(l);
    // The size-1 third dimension lets one mask serve all heads, and blocks and utterances fold
    // into the last one in pad_mask's order.
    const Leaf mask = g.leaf({l.block, l.block, 1, l.blocks * B}, mask_values);
    const Leaf vec = g.leaf({2 * l.block - 1}, index_vector(l.block), GGML_TYPE_I32);
    const Leaf mat = g.leaf({l.block, l.block}, index_matrix(l.block), GGML_TYPE_I32);
    // Stays null when the blocks cover the frames exactly, as in kExact, where 3 * 4 = 12.
    ggml_tensor * zero_pad = nullptr;
    if (l.t_pad() > l.t_enc)
        zero_pad = g.leaf({D, l.t_pad() - l.t_enc, B}, Vec(static_cast<size_t>(D) * (l.t_pad() - l.t_enc) * B, 0.0));
    const gc::ShawGeometry geo{H, DH, l.block, l.blocks, l.t_enc};
    ggml_tensor * out =
        gc::shaw_block_attn(g.builder(), x, zero_pad, by_vector ? nullptr : mat.t, mask, w.view(), geo,
                            by_vector ? vec.t : nullptr);
    EXPECT_NE(out, nullptr);
    // ASSERT macros need a void function, so a failed build is recorded above and an empty Outcome
    // returned before out is dereferenced.
    if (!out) return {};
    EXPECT_EQ(out->ne[0], D);
    EXPECT_EQ(out->ne[1], l.t_enc);
    EXPECT_EQ(out->ne[2], B);
    return {g.compute(out), reference(w, x.v, l, mask_values)};
}

struct ShawCase {
    const char * name;
    Layout layout;
    bool by_vector;
    ggml_type wtype;
};

// 100 frames in 3 blocks of 40: a zero pad of 20, the last block attends over
// 20 real frames; the second utterance is shorter still.
const Layout kPadded{100, 40, 3, {100, 85}};
// Block length 4 keeps distances within +-3, so nothing is clipped, and the second utterance's
// last block has no visible key.
const Layout kExact{12, 4, 3, {12, 7}};

const ShawCase kShawCases[] = {
    {"padded_index_vector", kPadded, true, GGML_TYPE_F32},
    {"padded_index_matrix", kPadded, false, GGML_TYPE_F32},
    {"exact_blocks_without_zero_pad", kExact, true, GGML_TYPE_F32},
    {"f16_index_vector", kPadded, true, GGML_TYPE_F16},
    {"f16_index_matrix", kExact, false, GGML_TYPE_F16},
};

class ShawBlockAttention : public testing::TestWithParam<ShawCase> {};

TEST_P(ShawBlockAttention, MatchesAPerBlockReference) {
    const ShawCase & tc = GetParam();
    const Outcome r = compute_both(tc.layout, tc.by_vector, tc.wtype);
    // Half precision keeps only about 11 significant bits, so the f16 cases get a bound 100 times
    // wider.
    EXPECT_LT(max_diff(r.got, r.want), tc.wtype == GGML_TYPE_F16 ? 1e-2 : 1e-4);
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Paths, ShawBlockAttention, testing::ValuesIn(kShawCases),
                         [](const testing::TestParamInfo<ShawCase> & p) { return std::string(p.param.name); });

TEST(ShawBlockAttentionPaths, IndexVectorAndIndexMatrixAgree) {
    // The comparison relies on each call's fresh Ggml drawing the same random numbers. Both index
    // leaves are built after the draws on either path, so by_vector does not alter the order.
    const Outcome by_vector = compute_both(kPadded, true, GGML_TYPE_F32), by_matrix = compute_both(kPadded, false, GGML_TYPE_F32);
    EXPECT_LT(max_diff(by_vector.got, by_matrix.got), 1e-5);
}

TEST(ShawBlockAttentionGeometry, MissingZeroPadOrMisfitReturnsNullWithItsMessage) {
    Ggml g;
    const Weights w(g, GGML_TYPE_F32);
    const Leaf x = g.random({D, 100, B}, 1.0);
    // 79 is 2 * 40 - 1, one entry for each distance in a block of 40.
    const Leaf vec = g.leaf({79}, index_vector(40), GGML_TYPE_I32);
    const Leaf short_pad = g.leaf({D, 10, B}, Vec(static_cast<size_t>(D) * 10 * B, 0.0));
    struct Misfit {
        ggml_tensor * zero_pad;
        gc::ShawGeometry geo;
        const char * message;
    };
    // Three blocks of 40 need 120 frames: the first case has 100 and no pad, the second reaches
    // only 110. In the third, two blocks hold 80, fewer than the 100 frames given.
    const Misfit misfits[] = {
        {nullptr, {H, DH, 40, 3, 100}, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"},
        {short_pad, {H, DH, 40, 3, 100},
         "granite_conformer::shaw_block_attn: geometry does not fit (T=100 T_enc=100 block=40 blocks=3 heads=2)"},
        {nullptr, {H, DH, 40, 2, 100},
         "granite_conformer::shaw_block_attn: geometry does not fit (T=100 T_enc=100 block=40 blocks=2 heads=2)"},
    };
    for (const Misfit & m : misfits) {
        // A new capture for each case, so the count below covers this call alone.
        orvel::test::LogLines log;
        EXPECT_EQ(gc::shaw_block_attn(g.builder(), x, m.zero_pad, nullptr, nullptr, w.view(), m.geo, vec), nullptr);
        // ASSERT rather than EXPECT, because the next lines index the first entry.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.levels[0], TRANSCRIBE_LOG_ERROR);
        EXPECT_EQ(log.lines[0], m.message);
    }
}

}  // namespace
