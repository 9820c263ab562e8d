// Small ggml graphs computed on the CPU back end for block tests: leaves with
// known values (F16 rounding included), one graph, and the plain
// double-precision helpers the references are written with.
#pragma once

#include "base/graph.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace orvel::test {

using Vec = std::vector<double>;

// Pairs the tensor given to the graph under test with the values its double-precision reference
// should use. The conversion lets a Leaf stand wherever ggml takes a tensor.
struct Leaf {
    ggml_tensor * t = nullptr;
    Vec v;  // what the tensor holds, F16 rounding included
    operator ggml_tensor *() const { return t; }
};

// Make the leaves first, build nodes on ctx() or builder(), then call compute. Use one object for
// one compute: it sets buffer_ and galloc_, which the destructor frees once.
class Ggml {
public:
    // Both contexts are created with no_alloc, so they hold tensor descriptions and no data: 512
    // leaves in wctx_, the graph and its nodes in gctx_. The initialisers rely on the members'
    // declaration order, since graph_ is made inside gctx_.
    Ggml()
        : backend_(ggml_backend_cpu_init()),
          wctx_(ggml_init({ggml_tensor_overhead() * 512, nullptr, true})),
          gctx_(ggml_init({ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr, true})),
          graph_(ggml_new_graph_custom(gctx_, 16384, false)) {}
    ~Ggml() {
        // Both stay null when compute was not called. The backend goes last because the buffer was
        // allocated from it.
        if (galloc_) ggml_gallocr_free(galloc_);
        if (buffer_) ggml_backend_buffer_free(buffer_);
        ggml_free(gctx_);
        ggml_free(wctx_);
        ggml_backend_free(backend_);
    }
    Ggml(const Ggml &) = delete;
    Ggml & operator=(const Ggml &) = delete;

    ggml_context * ctx() const { return gctx_; }
    transcribe::Graph builder() const { return transcribe::Graph(gctx_); }
    ggml_cgraph * graph() const { return graph_; }

    // The shape is in ggml's order, the fastest-running dimension first, and its product must
    // equal the number of values. F16 and F32 values are rounded here, so that a reference
    // computed from v sees the same numbers as the graph.
    Leaf leaf(std::vector<int64_t> shape, Vec values, ggml_type type = GGML_TYPE_F32) {
        Leaf l;
        l.t = ggml_new_tensor(wctx_, type, static_cast<int>(shape.size()), shape.data());
        if (type == GGML_TYPE_F16)
            for (double & x : values) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(x)));
        else if (type == GGML_TYPE_F32)
            for (double & x : values) x = static_cast<float>(x);
        l.v = std::move(values);
        // upload writes from this copy; changing v in the returned Leaf does not change the
        // tensor.
        pending_.push_back(l);
        return l;
    }

    // The generator starts from a fixed seed and moves on with each value, so adding or reordering
    // calls changes the values of later leaves.
    Leaf random(std::vector<int64_t> shape, double scale, ggml_type type = GGML_TYPE_F32) {
        int64_t n = 1;
        for (int64_t s : shape) n *= s;
        Vec values(static_cast<size_t>(n));
        for (double & x : values) {
            seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
            // The top 53 bits divided by 2^53 give [0, 1), which is stretched to [-scale, scale).
            // With scale 2, a fraction of 0.75 gives 1.
            x = scale * (static_cast<double>(seed_ >> 11) / 9007199254740992.0 * 2.0 - 1.0);
        }
        return leaf(std::move(shape), std::move(values), type);
    }

    // Computes out (and every cache copy expanded into the graph) and returns
    // its values; fill_inputs writes the graph's own inputs once they are allocated.
    std::vector<float> compute(ggml_tensor * out, int threads = 4, const std::function<void()> & fill_inputs = {}) {
        // The leaves need their memory before the graph allocator runs, which then places only the
        // tensors that have none.
        upload();
        // Marks the result so that the allocator does not give its memory to another node before
        // it is read.
        ggml_set_output(out);
        ggml_build_forward_expand(graph_, out);
        galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc_, graph_));
        if (fill_inputs) fill_inputs();
        ggml_backend_cpu_set_n_threads(backend_, threads);
        EXPECT_EQ(ggml_backend_graph_compute(backend_, graph_), GGML_STATUS_SUCCESS);
        return read(out);
    }

    static std::vector<float> read(const ggml_tensor * t) {
        std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
        // The bytes are copied out as they lie, so a view with gaps or another type would give
        // wrong floats.
        EXPECT_EQ(t->type, GGML_TYPE_F32);
        EXPECT_TRUE(ggml_is_contiguous(t));
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
        return out;
    }

private:
    void upload() {
        buffer_ = ggml_backend_alloc_ctx_tensors(wctx_, backend_);
        for (const Leaf & l : pending_) {
            if (l.t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(l.v.size());
                // The values were already rounded to F16 in leaf, so this second conversion loses
                // nothing.
                for (size_t i = 0; i < h.size(); ++i) h[i] = ggml_fp32_to_fp16(static_cast<float>(l.v[i]));
                ggml_backend_tensor_set(l.t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
            } else if (l.t->type == GGML_TYPE_I32) {
                // A double holds every 32-bit integer exactly, so indices survive the trip through
                // Vec.
                std::vector<int32_t> n(l.v.begin(), l.v.end());
                ggml_backend_tensor_set(l.t, n.data(), 0, n.size() * sizeof(int32_t));
            } else {
                std::vector<float> f(l.v.begin(), l.v.end());
                ggml_backend_tensor_set(l.t, f.data(), 0, f.size() * sizeof(float));
            }
        }
    }

    ggml_backend_t backend_;
    ggml_context * wctx_;
    ggml_context * gctx_;
    ggml_cgraph * graph_;
    ggml_backend_buffer_t buffer_ = nullptr;
    ggml_gallocr_t galloc_ = nullptr;
    std::vector<Leaf> pending_;
    uint64_t seed_ = 12345;
};

inline double max_diff(const std::vector<float> & got, const Vec & want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0.0;
    // After a size mismatch has been reported, the common part is still compared without reading
    // past either end.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
    return worst;
}

inline double max_diff(const std::vector<float> & a, const std::vector<float> & b) {
    return max_diff(a, Vec(b.begin(), b.end()));
}

// Layer norm over each row of d values, then the weight and the bias where given.
inline Vec ref_norm(const Vec & x, int d, const Vec * w, const Vec * b, double eps = 1e-5) {
    Vec y(x.size());
    for (size_t r = 0; r < x.size() / static_cast<size_t>(d); ++r) {
        double mean = 0, var = 0;
        for (int c = 0; c < d; ++c) mean += x[r * d + c];
        mean /= d;
        for (int c = 0; c < d; ++c) var += (x[r * d + c] - mean) * (x[r * d + c] - mean);
        // Divides by d, not d - 1. A row {1, 3} has mean 2 and variance 1, and gives about {-1,
        // 1}.
        var /= d;
        for (int c = 0; c < d; ++c) {
            double v = (x[r * d + c] - mean) / std::sqrt(var + eps);
            if (w) v *= (*w)[static_cast<size_t>(c)];
            if (b) v += (*b)[static_cast<size_t>(c)];
            y[r * d + c] = v;
        }
    }
    return y;
}

// W is ggml's [in, out]: element (i, o) at o * in + i.
inline Vec ref_linear(const Vec & x, int in, int out, const Vec & w, const Vec * b) {
    const size_t rows = x.size() / static_cast<size_t>(in);
    Vec y(rows * static_cast<size_t>(out));
    for (size_t r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
            double s = b ? (*b)[static_cast<size_t>(o)] : 0.0;
            // With in = 3, the weight from input 1 to output 2 is w[2 * 3 + 1] = w[7].
            for (int i = 0; i < in; ++i) s += w[static_cast<size_t>(o) * in + i] * x[r * in + i];
            y[r * out + o] = s;
        }
    return y;
}

// Takes a by value, so the caller's vector is unchanged; b must have at least as many values as a.
inline Vec ref_add(Vec a, const Vec & b, double scale = 1.0) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += scale * b[i];
    return a;
}

}  // namespace orvel::test
