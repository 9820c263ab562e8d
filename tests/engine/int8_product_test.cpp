// The int8 weight product (with its bias) against a double-precision product of the same
// Q8_0 weights, its vector kernels against the portable one, and its graph nodes on
// several threads against ggml's own Q8_0 product.
#include "base/int8_product.h"
#include "base/silu.h"
#include "random_values.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using transcribe::Int8Kernel;
using transcribe::Int8Matrix;

struct Shape {
    int64_t k, n, m;
};

// Activations with the rows that stress the quantiser: all zero, and one outlier.
std::vector<float> activations(const Shape & s) {
    std::vector<float> x = random_values(static_cast<size_t>(s.k * s.m), 7);
    if (s.m == 1) return x;
    for (int64_t i = 0; i < s.k; ++i) x[static_cast<size_t>(i)] = 0.0f;
    x[static_cast<size_t>(s.k + 3)] = 40.0f;
    return x;
}

double relative_rms(const std::vector<float> & got, const std::vector<double> & want) {
    double diff = 0.0, norm = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        diff += (got[i] - want[i]) * (got[i] - want[i]);
        norm += want[i] * want[i];
    }
    return std::sqrt(diff / norm);
}

struct Case {
    Shape s;
    std::vector<uint8_t> q8;  // the weight as ggml stores Q8_0
    std::vector<float> w;     // its values
    std::vector<float> x;
    std::vector<float> bias;
    std::vector<float> residual;  // [m rows of n], added last

    explicit Case(Shape shape)
        : s(shape), x(activations(shape)), bias(random_values(static_cast<size_t>(shape.n), 11)),
          residual(random_values(static_cast<size_t>(shape.n * shape.m), 13)) {
        const std::vector<float> raw = random_values(static_cast<size_t>(s.k * s.n), 3);
        q8.resize(ggml_row_size(GGML_TYPE_Q8_0, s.k) * static_cast<size_t>(s.n));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, raw.data(), q8.data(), 0, s.n, s.k, nullptr);
        w.resize(raw.size());
        ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q8.data(), w.data(), s.k * s.n);
    }

    std::vector<double> reference() const {
        std::vector<double> y(static_cast<size_t>(s.n * s.m));
        for (int64_t r = 0; r < s.m; ++r)
            for (int64_t o = 0; o < s.n; ++o) {
                double sum = bias[static_cast<size_t>(o)] + residual[static_cast<size_t>(r * s.n + o)];
                for (int64_t i = 0; i < s.k; ++i)
                    sum += static_cast<double>(w[static_cast<size_t>(o * s.k + i)]) * x[static_cast<size_t>(r * s.k + i)];
                y[static_cast<size_t>(r * s.n + o)] = sum;
            }
        return y;
    }
};

constexpr Int8Kernel kVectorKernels[] = {Int8Kernel::Avx2, Int8Kernel::AvxVnni, Int8Kernel::Avx512Vnni};

const char * name(Int8Kernel kernel) {
    switch (kernel) {
        case Int8Kernel::Avx2: return "avx2";
        case Int8Kernel::AvxVnni: return "avxvnni";
        case Int8Kernel::Avx512Vnni: return "avx512vnni";
        case Int8Kernel::Portable: break;
    }
    return "portable";
}

// Output rows not a whole group, an odd number of groups, activation rows not a whole tile
// (each of the tiles' heights once).
const Shape kShapes[] = {{32, 16, 1}, {64, 48, 2}, {64, 40, 7}, {96, 33, 5}, {768, 80, 13}};

TEST(Int8Product, KernelsAgreeWithEachOtherAndTheDoubleProduct) {
    for (const Shape & s : kShapes) {
        SCOPED_TRACE(testing::Message() << "k " << s.k << " n " << s.n << " m " << s.m);
        const Case c(s);
        std::vector<float> portable(static_cast<size_t>(s.n * s.m));
        transcribe::int8_product(Int8Matrix::from_q8_0(c.q8.data(), s.k, s.n, Int8Kernel::Portable), c.x.data(), s.m,
                                 c.bias.data(), portable.data(), Int8Kernel::Portable, c.residual.data());
        // Only the activations are quantised here; the outlier's block rounds its
        // neighbours to steps of 0.3, the rest are off by a few tenths of a percent.
        EXPECT_LT(relative_rms(portable, c.reference()), 3e-2);
        for (int64_t o = 0; s.m > 1 && o < s.n; ++o)  // the zero row: the residual plus the bias, in that order
            EXPECT_EQ(portable[static_cast<size_t>(o)], c.residual[static_cast<size_t>(o)] + c.bias[static_cast<size_t>(o)]);
        for (Int8Kernel kernel : kVectorKernels) {
            if (!transcribe::int8_kernel_supported(kernel)) continue;
            SCOPED_TRACE(name(kernel));
            const Int8Matrix packed = Int8Matrix::from_q8_0(c.q8.data(), s.k, s.n, kernel);
            std::vector<float> got(portable.size());
            transcribe::int8_product(packed, c.x.data(), s.m, c.bias.data(), got.data(), kernel, c.residual.data());
            EXPECT_EQ(got, portable);
            transcribe::int8_product(packed, c.x.data(), s.m, c.bias.data(), got.data(), Int8Kernel::Portable,
                                     c.residual.data());
            EXPECT_EQ(got, portable);  // the portable kernel on this packing
            // SiLU after it: what the shared SiLU makes of the portable result.
            std::vector<float> silu = portable;
            transcribe::add_silu(silu.data(), static_cast<int64_t>(silu.size()), 0.0f);
            transcribe::int8_product(packed, c.x.data(), s.m, c.bias.data(), got.data(), kernel, c.residual.data(), true);
            EXPECT_EQ(got, silu);
        }
    }
}

// Every value at the ends of the int8 range, so each pair of products in the
// AVX2 kernel's int16 step is as large as it gets (2 * 128 * 127 with the
// -128 weights a Q8_0 block may hold): a saturating sum would show. Without
// -128 the AVX2 kernel moves the weights' sign the other way; both are tried.
TEST(Int8Product, ExtremeValuesDoNotSaturate) {
    const int64_t k = 96, n = 24, m = 3;
    const size_t block_bytes = sizeof(ggml_fp16_t) + 32;
    const ggml_fp16_t unit = ggml_fp32_to_fp16(1.0f);
    for (const std::vector<int8_t> & extremes : {std::vector<int8_t>{127, -127, -128}, std::vector<int8_t>{127, -127}}) {
        SCOPED_TRACE(testing::Message() << extremes.size() << " extremes");
        const auto count = static_cast<int64_t>(extremes.size());
        std::vector<uint8_t> q8(static_cast<size_t>(n * k / 32) * block_bytes);
        std::vector<int> wq(static_cast<size_t>(n * k));
        for (int64_t o = 0; o < n; ++o)
            for (int64_t b = 0; b < k / 32; ++b) {
                uint8_t * block = q8.data() + static_cast<size_t>(o * k / 32 + b) * block_bytes;
                std::memcpy(block, &unit, sizeof unit);
                for (int64_t i = 0; i < 32; ++i) {
                    // Rows of one value, and rows mixing them.
                    const int8_t v = extremes[static_cast<size_t>((o < count ? o : o * 7 + i / 2 + b) % count)];
                    block[sizeof unit + i] = static_cast<uint8_t>(v);
                    wq[static_cast<size_t>(o * k + b * 32 + i)] = v;
                }
            }
        // Activations of one magnitude quantise to +-127 exactly.
        std::vector<float> x(static_cast<size_t>(k * m));
        for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 5 < 2 || i >= static_cast<size_t>(2 * k)) ? 1.0f : -1.0f;
        std::vector<float> portable(static_cast<size_t>(n * m));
        transcribe::int8_product(Int8Matrix::from_q8_0(q8.data(), k, n, Int8Kernel::Portable), x.data(), m, nullptr,
                                 portable.data(), Int8Kernel::Portable);
        for (int64_t r = 0; r < m; ++r)
            for (int64_t o = 0; o < n; ++o) {
                double want = 0.0;
                for (int64_t i = 0; i < k; ++i)
                    want += wq[static_cast<size_t>(o * k + i)] * static_cast<double>(x[static_cast<size_t>(r * k + i)]);
                EXPECT_NEAR(portable[static_cast<size_t>(r * n + o)], want, 1e-4 * std::fabs(want) + 1e-3);
            }
        for (Int8Kernel kernel : kVectorKernels) {
            if (!transcribe::int8_kernel_supported(kernel)) continue;
            SCOPED_TRACE(name(kernel));
            std::vector<float> got(portable.size());
            transcribe::int8_product(Int8Matrix::from_q8_0(q8.data(), k, n, kernel), x.data(), m, nullptr, got.data(),
                                     kernel);
            EXPECT_EQ(got, portable);
        }
    }
}

// With and without the residual, and with SiLU; the last shape has rows enough for the
// threads to go through it in several bands of rows, and to take each other's.
TEST(Int8Product, GraphNodesMatchGgmlsProductOnSeveralThreads) {
    if (transcribe::int8_best_kernel() == Int8Kernel::Portable) GTEST_SKIP() << "no AVX2: products stay ggml's";
    std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
    shapes.push_back({64, 40, 150});
    for (const Shape & s : shapes) {
        SCOPED_TRACE(testing::Message() << "k " << s.k << " n " << s.n << " m " << s.m);
        const Case c(s);
        const ggml_backend_ptr cpu(ggml_backend_cpu_init());
        const ggml_context_ptr wctx(ggml_init({ggml_tensor_overhead() * 4, nullptr, true}));
        ggml_tensor * b = ggml_new_tensor_1d(wctx.get(), GGML_TYPE_F32, s.n);
        ggml_tensor * r = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_F32, s.n, s.m);
        ggml_tensor * w = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_Q8_0, s.k, s.n);
        ggml_tensor * x = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_F32, s.k, s.m);
        const ggml_backend_buffer_ptr weights(ggml_backend_alloc_ctx_tensors(wctx.get(), cpu.get()));
        ggml_backend_tensor_set(w, c.q8.data(), 0, c.q8.size());
        ggml_backend_tensor_set(x, c.x.data(), 0, c.x.size() * sizeof(float));
        ggml_backend_tensor_set(b, c.bias.data(), 0, c.bias.size() * sizeof(float));
        ggml_backend_tensor_set(r, c.residual.data(), 0, c.residual.size() * sizeof(float));

        transcribe::Int8Packs packs;
        ASSERT_TRUE(packs.add(w));
        EXPECT_FALSE(packs.add(x));  // not a Q8_0 weight
        const ggml_context_ptr graph_ctx(ggml_init({ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true}));
        ggml_context * gctx = graph_ctx.get();
        ggml_tensor * ours = packs.matmul(gctx, w, x, b);
        ggml_tensor * ours_added = packs.matmul(gctx, w, x, b, r);
        ggml_tensor * ours_silu = packs.matmul(gctx, w, x, b, nullptr, true);
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(ours_added, nullptr);
        EXPECT_EQ(packs.matmul(gctx, x, x), nullptr);
        ggml_tensor * added_after = ggml_add(gctx, r, ours);  // what the fused residual stands for
        ggml_tensor * theirs = ggml_add(gctx, ggml_mul_mat(gctx, w, x), b);
        ggml_cgraph * graph = ggml_new_graph(gctx);
        for (ggml_tensor * t : {ours, added_after, ours_added, ours_silu, theirs}) {
            ggml_set_output(t);  // read back after the graph: no other node takes its memory
            ggml_build_forward_expand(graph, t);
        }
        const ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.get())));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc.get(), graph));
        ggml_backend_cpu_set_n_threads(cpu.get(), 3);
        ASSERT_EQ(ggml_backend_graph_compute(cpu.get(), graph), GGML_STATUS_SUCCESS);

        std::vector<float> got(static_cast<size_t>(s.n * s.m)), got_added(got.size()), ggml_y(got.size()),
            host(got.size()), host_added(got.size()), after(got.size()), got_silu(got.size());
        ggml_backend_tensor_get(ours, got.data(), 0, got.size() * sizeof(float));
        ggml_backend_tensor_get(ours_added, got_added.data(), 0, got.size() * sizeof(float));
        ggml_backend_tensor_get(added_after, after.data(), 0, got.size() * sizeof(float));
        ggml_backend_tensor_get(ours_silu, got_silu.data(), 0, got.size() * sizeof(float));
        ggml_backend_tensor_get(theirs, ggml_y.data(), 0, ggml_y.size() * sizeof(float));
        const Int8Matrix packed = Int8Matrix::from_q8_0(c.q8.data(), s.k, s.n);
        transcribe::int8_product(packed, c.x.data(), s.m, c.bias.data(), host.data(), transcribe::int8_best_kernel());
        transcribe::int8_product(packed, c.x.data(), s.m, c.bias.data(), host_added.data(), transcribe::int8_best_kernel(),
                                 c.residual.data());
        EXPECT_EQ(got, host);  // the thread split changes no sum
        EXPECT_EQ(got_added, host_added);
        EXPECT_EQ(got_added, after);  // the residual added last, as a node of its own adds it
        std::vector<float> silu = got;
        transcribe::add_silu(silu.data(), static_cast<int64_t>(silu.size()), 0.0f);
        EXPECT_EQ(got_silu, silu);
        // ggml rounds its activation scales to F16; otherwise the same arithmetic.
        EXPECT_LT(relative_rms(got, std::vector<double>(ggml_y.begin(), ggml_y.end())), 2e-3);
    }
}

}  // namespace
