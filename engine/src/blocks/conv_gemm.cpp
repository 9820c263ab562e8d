/*
 * Builds 2-D convolution nodes for a ggml graph and computes them as matrix products. At
 * graph-building time, both public functions go through one builder, which checks shapes and
 * types, makes the tensors dense F32, and packs strides, padding and activation into the node's
 * user-data pointer. When the graph runs, each thread unpacks that word, takes its own share of
 * the output rows, lays the input patches out tile by tile and multiplies them by the kernel. Bias
 * and SiLU are then applied to the tile just written.
 */
#include "blocks/conv_gemm.h"

#include "base/blas.h"
#include "base/log.h"
#include "base/silu.h"
#include "blocks/elementwise.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace transcribe::conv_gemm {
namespace {

using elementwise::Then;

constexpr int64_t kTileFloats = 128 * 1024;  // patches of one tile: 512 KB, within a core's L2
// The packing, the unpacking and the range check all use this width, so a stride or padding can be
// at most 255.
constexpr int kFieldBits = 8;

// A graph keeps no storage of ours, so the node's geometry rides in its
// user-data word, one byte a field.
void * pack(const Geometry & g, Then then, bool depthwise) {
    // Seven fields of 8 bits take 56 bits of the word. Each value must already have passed fits():
    // a negative or larger one would spill into the fields above it.
    uintptr_t word = 0;
    int shift = 0;
    for (int v : {g.s0, g.s1, g.p0, g.p1_begin, g.p1_end, static_cast<int>(then), static_cast<int>(depthwise)}) {
        word |= static_cast<uintptr_t>(v) << shift;
        shift += kFieldBits;
    }
    return reinterpret_cast<void *>(word);
}

struct Unpacked {
    Geometry g;
    Then then;
    bool depthwise;
};

// Fields come off the low end in the order pack() put them on, so the two lists must change
// together.
Unpacked unpack(const void * userdata) {
    auto word = reinterpret_cast<uintptr_t>(userdata);
    const auto next = [&word] {
        const int v = static_cast<int>(word & ((1u << kFieldBits) - 1));
        word >>= kFieldBits;
        return v;
    };
    Unpacked u;
    u.g.s0 = next();
    u.g.s1 = next();
    u.g.p0 = next();
    u.g.p1_begin = next();
    u.g.p1_end = next();
    u.then = static_cast<Then>(next());
    u.depthwise = next() != 0;
    return u;
}

// Sizes for one group: c is the input channels one product sees, which is 1 for a depthwise
// kernel. depth() is both the weights per output channel and the rows of the patch matrix.
struct Shape {
    int64_t iw, ih, c, kw, kh, ow, oh;
    int64_t depth() const { return kw * kh * c; }
};

// Output columns [lo, hi) whose input column ox * s + offset falls inside [0, width).
void inside(int64_t offset, int64_t s, int64_t width, int64_t ow, int64_t & lo, int64_t & hi) {
    // The division rounds up to the first column not left of the input. With offset -1, stride 2,
    // width 5 and 3 output columns, lo is 1 and hi is 3: columns 1 and 2 read inputs 1 and 3, and
    // column 0 is padding.
    lo = std::min(ow, offset >= 0 ? 0 : (-offset + s - 1) / s);
    // The negative case is tested apart because integer division truncates toward zero, so -1 / 2
    // + 1 would give one column instead of none.
    hi = width - 1 - offset < 0 ? 0 : std::min(ow, (width - 1 - offset) / s + 1);
    // An empty range becomes lo == hi, which lets the two zero fills in lay_out() cover the whole
    // row between them.
    hi = std::max(hi, lo);
}

// The patches of output rows [y0, y1) of one image as [depth][columns]: row
// (ci, ky, kx) holds, for every output position, the input value under that tap.
void lay_out(const float * in, const Shape & s, const Geometry & g, int64_t y0, int64_t y1, float * cols) {
    const int64_t np = (y1 - y0) * s.ow;
    for (int64_t ci = 0; ci < s.c; ++ci)
        for (int64_t ky = 0; ky < s.kh; ++ky)
            for (int64_t kx = 0; kx < s.kw; ++kx) {
                // Rows follow the kernel's memory order, kx fastest, then ky, then channel, so a
                // kernel row and a patch column pair up element by element. In a 3x3 kernel,
                // channel 1, ky 0, kx 2 is row 11.
                float * row = cols + ((ci * s.kh + ky) * s.kw + kx) * np;
                int64_t lo = 0, hi = 0;
                inside(kx - g.p0, g.s0, s.iw, s.ow, lo, hi);
                for (int64_t y = y0; y < y1; ++y) {
                    float * d = row + (y - y0) * s.ow;
                    const int64_t iy = y * g.s1 + ky - g.p1_begin;
                    // A tap above or below the image reads only padding, so the whole output row
                    // is zero for it.
                    if (iy < 0 || iy >= s.ih) {
                        std::fill(d, d + s.ow, 0.0f);
                        continue;
                    }
                    const float * src = in + (ci * s.ih + iy) * s.iw;
                    const int64_t offset = kx - g.p0;
                    std::fill(d, d + lo, 0.0f);
                    if (g.s0 == 1)
                        std::copy(src + lo + offset, src + hi + offset, d + lo);
                    else
                        for (int64_t ox = lo; ox < hi; ++ox) d[ox] = src[ox * g.s0 + offset];
                    std::fill(d + hi, d + s.ow, 0.0f);
                }
            }
}

// src[0] the input, src[1] the F32 kernel, src[2] the bias where there is one.
// A depthwise kernel is as many one-channel products as there are channels.
void conv_node(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const auto [g, then, depthwise] = unpack(userdata);
    const ggml_tensor * x = dst->src[0], * w = dst->src[1], * b = dst->src[2];
    const int64_t channels = x->ne[2], groups = depthwise ? channels : 1;
    const Shape s{x->ne[0], x->ne[1], channels / groups, w->ne[0], w->ne[1], dst->ne[0], dst->ne[1]};
    const int64_t k = s.depth(), oc = w->ne[3], group_oc = oc / groups, plane = s.ow * s.oh;
    const bool pointwise = s.kw == 1 && s.kh == 1 && g.s0 == 1 && g.s1 == 1 && g.p0 == 0 && g.p1_begin == 0 &&
                           g.p1_end == 0;
    // A tile has at least one row, even if that row alone exceeds the budget. With a depth of 576
    // and 100 output columns, a row takes 57600 floats and a tile holds 2 rows.
    const int64_t tile_rows = std::max<int64_t>(1, kTileFloats / (k * s.ow));
    // Rows are counted across all images of the batch. One thread's end is the next one's start,
    // so shares neither overlap nor leave gaps: 10 rows on 4 threads split at 2, 5 and 7.
    const int64_t rows = dst->ne[3] * s.oh, last = rows * (ith + 1) / nth;
    const auto * weights = static_cast<const float *>(w->data);
    const float * bias = b != nullptr ? static_cast<const float *>(b->data) : nullptr;
    // Kept per thread, so the buffer's capacity is reused across tiles and nodes.
    thread_local std::vector<float> cols;
    for (int64_t r = rows * ith / nth; r < last;) {
        // A tile stops at the image's end, the tile budget or the thread's share, whichever comes
        // first, so it never spans two images.
        const int64_t image = r / s.oh, y0 = r % s.oh, y1 = std::min({s.oh, y0 + tile_rows, y0 + last - r});
        const int64_t np = (y1 - y0) * s.ow;
        const float * image_in = static_cast<const float *>(x->data) + image * channels * s.ih * s.iw;
        float * out = static_cast<float *>(dst->data) + image * oc * plane + y0 * s.ow;
        for (int64_t group = 0; group < groups; ++group) {
            const float * in = image_in + group * s.c * s.ih * s.iw;
            const float * patches = in + y0 * s.iw;  // a pointwise kernel's patches are its input
            // Without a copy, consecutive patch rows are whole input planes apart. The laid-out
            // buffer is dense instead, so its stride is the tile's column count.
            int64_t ldb = s.ih * s.iw;
            if (!pointwise) {
                cols.resize(static_cast<size_t>(k * np));
                lay_out(in, s, g, y0, y1, cols.data());
                patches = cols.data();
                ldb = np;
            }
            blas::sgemm_ab(static_cast<int>(group_oc), static_cast<int>(np), static_cast<int>(k),
                           weights + group * group_oc * k, patches, static_cast<int>(ldb),
                           out + group * group_oc * plane, static_cast<int>(plane));
        }
        // Runs after the products of all groups, over this tile's columns only, since other
        // threads may own the rest of the plane. SiLU without a bias adds zero.
        for (int64_t o = 0; o < oc && (bias != nullptr || then == Then::Silu); ++o) {
            float * y = out + o * plane;
            const float add = bias != nullptr ? bias[o] : 0.0f;
            if (then == Then::Silu)
                add_silu(y, np, add);
            else
                for (int64_t i = 0; i < np; ++i) y[i] += add;
        }
        r += y1 - y0;
    }
}

// Must hold before the geometry is packed or its strides are used as divisors.
bool fits(const Geometry & g) {
    const int limit = (1 << kFieldBits) - 1;
    for (int v : {g.s0, g.s1, g.p0, g.p1_begin, g.p1_end})
        if (v < 0 || v > limit) return false;
    return g.s0 >= 1 && g.s1 >= 1;
}

// The node of either kind; a depthwise kernel is [KW, KH, 1, C].
ggml_tensor * build(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, ggml_tensor * bias,
                    const Geometry & geometry, Then then, bool depthwise) {
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1], oc = kernel->ne[3];
    // A geometry that fails fits() gets size 0 without dividing by its stride, and so ends in the
    // error branch below.
    const int64_t ow = fits(geometry) ? (x->ne[0] + 2 * geometry.p0 - kw) / geometry.s0 + 1 : 0;
    const int64_t oh = fits(geometry) ? (x->ne[1] + geometry.p1_begin + geometry.p1_end - kh) / geometry.s1 + 1 : 0;
    const bool types = x->type == GGML_TYPE_F32 && (kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) &&
                       (bias == nullptr || (bias->type == GGML_TYPE_F32 && ggml_nelements(bias) == oc));
    // Depthwise needs exactly one output channel per input channel, which makes group_oc 1 in
    // conv_node().
    const bool channels = depthwise ? kernel->ne[2] == 1 && oc == x->ne[2] : kernel->ne[2] == x->ne[2];
    if (!types || !channels || ow < 1 || oh < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "conv_gemm: kernel [%lld, %lld, %lld, %lld] does not fit input [%lld, %lld, %lld] at strides %d, %d",
                static_cast<long long>(kw), static_cast<long long>(kh), static_cast<long long>(kernel->ne[2]),
                static_cast<long long>(oc), static_cast<long long>(x->ne[0]), static_cast<long long>(x->ne[1]),
                static_cast<long long>(x->ne[2]), geometry.s0, geometry.s1);
        return nullptr;
    }
    // conv_node() reads raw float pointers at offsets computed from the dimensions alone, so every
    // source has to be F32 and contiguous by then. These conversions become graph nodes of their
    // own.
    if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
    if (!ggml_is_contiguous(kernel)) kernel = ggml_cont(ctx, kernel);
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    if (bias != nullptr && !ggml_is_contiguous(bias)) bias = ggml_cont(ctx, bias);
    ggml_tensor * args[] = {x, kernel, bias};
    // Without a bias only two sources are passed, and conv_node() recognises that by a null
    // src[2].
    return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, oc, x->ne[3], args, bias != nullptr ? 3 : 2,
                                        conv_node, GGML_N_TASKS_MAX, pack(geometry, then, depthwise)),
                         depthwise ? "conv_gemm.depthwise" : "conv_gemm");
}

}  // namespace

// The kernel is [KW, KH, IC, OC] and the bias may be null. A mismatch logs an error and returns
// null, which the caller has to check.
ggml_tensor * conv_2d(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, ggml_tensor * bias,
                      const Geometry & geometry, Then then) {
    return build(ctx, kernel, x, bias, geometry, then, false);
}

ggml_tensor * conv_2d_depthwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, ggml_tensor * bias,
                                const Geometry & geometry, Then then) {
    return build(ctx, kernel, x, bias, geometry, then, true);
}

}  // namespace transcribe::conv_gemm
