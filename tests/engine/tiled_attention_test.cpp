// The tiled attention kernels against a double-precision softmax loop on
// awkward shapes, and its graph nodes on several threads against one.
#include "base/tiled_attention.h"
#include "graph_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using orvel::test::Ggml;
using orvel::test::Vec;
using transcribe::AttentionKernel;

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Shape {
    int64_t tq, tk, dk, dv;
    int64_t refused_first, refused_last;  // keys the mask refuses at either end
    float refusal;                        // their mask value; the others add 0
};

// Blocks are 64 keys and 24 queries in tiles of 6; the Zapformer's heads are
// 64 wide and refuse padded frames with -inf, the Conformer's batches with -1e30.
const Shape kShapes[] = {
    {1, 1, 64, 64, 0, 0, 0.0f},          // one frame
    {5, 7, 8, 8, 0, 0, 0.0f},            // less than a tile and a key block
    {25, 65, 64, 64, 0, 3, -kInf},       // one query past a block, one key past a block; padding refused
    {130, 200, 64, 64, 0, 0, 0.0f},      // several blocks each way, neither whole
    {48, 100, 48, 48, 0, 30, -1.0e30f},  // the Conformer's heads and its padding mask
    {30, 70, 32, 20, 0, 0, 0.0f},        // values narrower than keys and not whole vectors
    {9, 150, 16, 80, 70, 0, -kInf},      // a first key block all refused; values wider than 64
    {4, 10, 8, 8, 0, 10, -kInf},         // every key refused: zeros
};

std::vector<float> random_values(size_t count, double scale, uint64_t seed) {
    std::vector<float> v(count);
    for (float & x : v) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>(scale * (static_cast<double>(seed >> 11) / 9007199254740992.0 * 2.0 - 1.0));
    }
    return v;
}

std::vector<float> mask_of(const Shape & s) {
    std::vector<float> mask(static_cast<size_t>(s.tk), 0.0f);
    for (int64_t j = 0; j < s.tk; ++j)
        if (j < s.refused_first || j >= s.tk - s.refused_last) mask[static_cast<size_t>(j)] = s.refusal;
    return mask;
}

Vec reference(const std::vector<float> & q, const std::vector<float> & k, const std::vector<float> & v,
              const std::vector<float> & mask, const Shape & s, double scale) {
    Vec out(static_cast<size_t>(s.tq * s.dv), 0.0);
    for (int64_t i = 0; i < s.tq; ++i) {
        Vec score(static_cast<size_t>(s.tk));
        double top = -INFINITY;
        for (int64_t j = 0; j < s.tk; ++j) {
            double dot = 0.0;
            for (int64_t d = 0; d < s.dk; ++d)
                dot += static_cast<double>(q[static_cast<size_t>(i * s.dk + d)]) * k[static_cast<size_t>(j * s.dk + d)];
            score[static_cast<size_t>(j)] = scale * dot + mask[static_cast<size_t>(j)];
            top = std::max(top, score[static_cast<size_t>(j)]);
        }
        if (top == -INFINITY) continue;
        double sum = 0.0;
        for (double & x : score) sum += x = std::exp(x - top);
        for (int64_t j = 0; j < s.tk; ++j)
            for (int64_t c = 0; c < s.dv; ++c)
                out[static_cast<size_t>(i * s.dv + c)] +=
                    score[static_cast<size_t>(j)] / sum * v[static_cast<size_t>(j * s.dv + c)];
    }
    return out;
}

TEST(TiledAttention, KernelsMatchTheDoubleLoop) {
    for (const Shape & s : kShapes) {
        SCOPED_TRACE(testing::Message() << "tq " << s.tq << " tk " << s.tk << " dk " << s.dk << " dv " << s.dv);
        // Queries of three times the keys' size make peaked rows, so later
        // blocks raise the running maximum well above the first ones'.
        const std::vector<float> q = random_values(static_cast<size_t>(s.tq * s.dk), 3.0, 1);
        const std::vector<float> k = random_values(static_cast<size_t>(s.tk * s.dk), 1.0, 2);
        const std::vector<float> v = random_values(static_cast<size_t>(s.tk * s.dv), 1.0, 3);
        const std::vector<float> mask = mask_of(s);
        const float scale = 1.0f / std::sqrt(static_cast<float>(s.dk));
        const Vec want = reference(q, k, v, mask, s, scale);
        const bool masked = s.refused_first + s.refused_last > 0;
        for (AttentionKernel kernel : {AttentionKernel::Portable, AttentionKernel::Avx2, AttentionKernel::Avx512}) {
            if ((kernel == AttentionKernel::Avx512 && !transcribe::avx512f_supported()) ||
                (kernel == AttentionKernel::Avx2 && !transcribe::avx2_supported()))
                continue;
            SCOPED_TRACE(kernel == AttentionKernel::Portable ? "portable" : kernel == AttentionKernel::Avx2 ? "avx2" : "avx512");
            std::vector<float> got(want.size(), kInf);
            transcribe::tiled_attention(q.data(), k.data(), v.data(), masked ? mask.data() : nullptr, s.tq, s.tk,
                                        s.dk, s.dv, scale, got.data(), kernel);
            EXPECT_LT(orvel::test::max_diff(got, want), 2e-6);
        }
    }
}

// Queries and keys as the Zapformer makes them, heads of one [dk, 2 heads, T, B]
// tensor; two batch items with masks of their own.
TEST(TiledAttention, GraphNodesOnThreadsEqualOneThread) {
    const int64_t dk = 64, dv = 48, heads = 3, t = 70, batch = 2;
    const std::vector<int64_t> refused = {0, 11};
    const AttentionKernel kernel = transcribe::avx512f_supported() ? AttentionKernel::Avx512
                                   : transcribe::avx2_supported()  ? AttentionKernel::Avx2
                                                                   : AttentionKernel::Portable;
    std::vector<float> first;
    for (int threads : {4, 1}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Ggml g;
        const auto qk = g.random({dk, 2 * heads, t, batch}, 3.0);
        const auto v = g.random({dv, heads, t, batch}, 1.0);
        Vec mask_values(static_cast<size_t>(t * batch), 0.0);
        for (int64_t b = 0; b < batch; ++b)
            for (int64_t j = t - refused[static_cast<size_t>(b)]; j < t; ++j)
                mask_values[static_cast<size_t>(b * t + j)] = -kInf;
        const auto mask = g.leaf({t, 1, 1, batch}, mask_values);
        ggml_tensor * q = ggml_view_4d(g.ctx(), qk, dk, heads, t, batch, qk.t->nb[1], qk.t->nb[2], qk.t->nb[3], 0);
        ggml_tensor * k = ggml_view_4d(g.ctx(), qk, dk, heads, t, batch, qk.t->nb[1], qk.t->nb[2], qk.t->nb[3],
                                       static_cast<size_t>(heads) * qk.t->nb[1]);
        const float scale = 0.125f;
        const std::vector<float> got =
            g.compute(transcribe::tiled_attention(g.ctx(), q, k, v, mask, scale), threads);
        ASSERT_EQ(got.size(), static_cast<size_t>(dv * heads * t * batch));
        if (first.empty()) {
            first = got;
        } else {
            EXPECT_EQ(got, first);
            continue;
        }

        // Each head on the host, one thread, as contiguous rows.
        for (int64_t b = 0; b < batch; ++b)
            for (int64_t h = 0; h < heads; ++h) {
                std::vector<float> hq(static_cast<size_t>(t * dk)), hk(hq.size()), hv(static_cast<size_t>(t * dv));
                for (int64_t i = 0; i < t; ++i) {
                    for (int64_t d = 0; d < dk; ++d) {
                        const auto at = [&](int64_t head) {
                            return static_cast<float>(qk.v[static_cast<size_t>(((b * t + i) * 2 * heads + head) * dk + d)]);
                        };
                        hq[static_cast<size_t>(i * dk + d)] = at(h);
                        hk[static_cast<size_t>(i * dk + d)] = at(heads + h);
                    }
                    for (int64_t c = 0; c < dv; ++c)
                        hv[static_cast<size_t>(i * dv + c)] =
                            static_cast<float>(v.v[static_cast<size_t>(((b * t + i) * heads + h) * dv + c)]);
                }
                const std::vector<float> hmask(mask_values.begin() + b * t, mask_values.begin() + (b + 1) * t);
                std::vector<float> want(static_cast<size_t>(t * dv));
                transcribe::tiled_attention(hq.data(), hk.data(), hv.data(), hmask.data(), t, t, dk, dv, scale,
                                            want.data(), kernel);
                for (int64_t i = 0; i < t; ++i)
                    for (int64_t c = 0; c < dv; ++c)
                        ASSERT_EQ(got[static_cast<size_t>(((b * t + i) * heads + h) * dv + c)],
                                  want[static_cast<size_t>(i * dv + c)])
                            << "batch " << b << " head " << h << " query " << i << " column " << c;
            }
    }
}

}  // namespace
