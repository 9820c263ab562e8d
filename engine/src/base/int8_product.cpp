#include "base/int8_product.h"

#include "base/cpu.h"
#include "base/env.h"
#include "base/silu.h"

#include <ggml-backend.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

// g++ 12 reads the deliberately undefined values inside its AVX-512
// intrinsics as uninitialised when they are inlined into target functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace transcribe {
namespace {

constexpr int64_t kBlock = 32;
// Weight panels one thread keeps hot in L2 while every row passes: half the
// smallest L2 of the CPUs this runs on (256 KB on older Intel cores), the
// rows streaming through the rest.
constexpr size_t kChunkBytes = 128u << 10;

// A quantised activation row: per block of 32 the int8 values (for the AVX2
// kernel their magnitudes after them), then per block a float scale and the
// int32 sum of the values (the sum undoes the weights' offset).
int64_t block_stride(Int8Kernel kernel) { return kernel == Int8Kernel::Avx2 ? 2 * kBlock : kBlock; }
size_t row_bytes(int64_t k, Int8Kernel kernel) {
    return static_cast<size_t>((k / kBlock) * (block_stride(kernel) + 8));
}

struct QuantRow {
    const int8_t * q;
    int64_t stride;  // bytes from one block's values to the next
    const float * scale;
    const int32_t * sum;
};

QuantRow view_row(const uint8_t * row, int64_t k, Int8Kernel kernel) {
    const int64_t stride = block_stride(kernel);
    const auto * scale = reinterpret_cast<const float *>(row + (k / kBlock) * stride);
    return {reinterpret_cast<const int8_t *>(row), stride, scale, reinterpret_cast<const int32_t *>(scale + k / kBlock)};
}

// Four bytes from p, as one int32 to broadcast.
int32_t four_bytes(const int8_t * p) {
    int32_t four;
    std::memcpy(&four, p, sizeof four);
    return four;
}

// ggml's Q8_0 rule: scale amax / 127, values rounded to nearest (even).
void quantise_row_portable(const float * x, int64_t k, uint8_t * row) {
    auto * q = reinterpret_cast<int8_t *>(row);
    auto * scale = reinterpret_cast<float *>(row + k);
    auto * sum = reinterpret_cast<int32_t *>(scale + k / kBlock);
    for (int64_t b = 0; b < k / kBlock; ++b) {
        const float * xb = x + b * kBlock;
        float amax = 0.0f;
        for (int64_t i = 0; i < kBlock; ++i) amax = std::max(amax, std::fabs(xb[i]));
        const float d = amax / 127.0f, id = d != 0.0f ? 1.0f / d : 0.0f;
        int32_t s = 0;
        for (int64_t i = 0; i < kBlock; ++i) {
            const auto v = static_cast<int8_t>(std::nearbyint(xb[i] * id));
            q[b * kBlock + i] = v;
            s += v;
        }
        scale[b] = d;
        sum[b] = s;
    }
}

[[gnu::target("avx512f,avx512bw,avx512vnni")]] void quantise_row_vnni(const float * x, int64_t k, uint8_t * row) {
    auto * q = reinterpret_cast<int8_t *>(row);
    auto * scale = reinterpret_cast<float *>(row + k);
    auto * sum = reinterpret_cast<int32_t *>(scale + k / kBlock);
    for (int64_t b = 0; b < k / kBlock; ++b) {
        const __m512 lo = _mm512_loadu_ps(x + b * kBlock), hi = _mm512_loadu_ps(x + b * kBlock + 16);
        const float amax =
            _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(lo), _mm512_abs_ps(hi)));
        const float d = amax / 127.0f, id = d != 0.0f ? 1.0f / d : 0.0f;
        const __m512 vid = _mm512_set1_ps(id);
        const __m512i qlo = _mm512_cvtps_epi32(_mm512_mul_ps(lo, vid));
        const __m512i qhi = _mm512_cvtps_epi32(_mm512_mul_ps(hi, vid));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(q + b * kBlock), _mm512_cvtepi32_epi8(qlo));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(q + b * kBlock + 16), _mm512_cvtepi32_epi8(qhi));
        scale[b] = d;
        sum[b] = _mm512_reduce_add_epi32(_mm512_add_epi32(qlo, qhi));
    }
}

// Output rows [first column, +16) of a group, fewer for the last group.
int64_t group_width(const Int8Matrix & w, int64_t group) { return std::min<int64_t>(16, w.n - group * 16); }

// Where a product's rows go: y, plus the bias and then a residual (rows laid
// out like y's) where not null, as separate additions would add them: y =
// residual + (x w + bias); then SiLU where asked.
struct Output {
    float * y;
    int64_t stride;  // floats from one row of y, and of the residual, to the next
    const float * bias;
    const float * residual;
    bool silu;

    Output from(int64_t row) const {
        return {y + row * stride, stride, bias, residual != nullptr ? residual + row * stride : nullptr, silu};
    }
    float finish(int64_t row, int64_t col, float f) const {
        if (bias != nullptr) f += bias[col];
        return residual != nullptr ? residual[row * stride + col] + f : f;
    }
};

// Same arithmetic as the vector tiles, one output at a time, on either packing.
void tile_portable(const Int8Matrix & w, const uint8_t * const * rows, int n_rows, int64_t g0, int n_groups,
                   const Output & out) {
    const int64_t nb = w.k / kBlock;
    const int32_t offset = w.offset ? 128 : 0;
    for (int r = 0; r < n_rows; ++r) {
        const QuantRow x = view_row(rows[r], w.k, Int8Kernel::Portable);
        for (int j = 0; j < n_groups; ++j) {
            const int64_t g = g0 + j;
            for (int64_t c = 0; c < group_width(w, g); ++c) {
                float f = 0.0f;
                for (int64_t b = 0; b < nb; ++b) {
                    const uint8_t * p = w.panel(g, b);
                    const auto * ws = reinterpret_cast<const float *>(p + 512);
                    int32_t acc = 0;
                    for (int quad = 0; quad < 8; ++quad)
                        for (int e = 0; e < 4; ++e) {
                            const uint8_t v = p[quad * 64 + c * 4 + e];
                            const int32_t wv = w.offset ? v - offset : static_cast<int8_t>(v);
                            acc += wv * x.q[b * x.stride + quad * 4 + e];
                        }
                    f = std::fma(static_cast<float>(acc), ws[c] * x.scale[b], f);
                }
                out.y[r * out.stride + g * 16 + c] = out.finish(r, g * 16 + c, f);
            }
        }
    }
}

template <int MR, int NG>
[[gnu::target("avx512f,avx512bw,avx512vnni")]] void tile_vnni(const Int8Matrix & w, const uint8_t * const * rows,
                                                              int64_t g0, const Output & out) {
    const int64_t nb = w.k / kBlock;
    QuantRow x[MR];
    #pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) x[r] = view_row(rows[r], w.k, Int8Kernel::Avx512Vnni);
    __m512 f[MR][NG];
    #pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
        #pragma GCC unroll 8
        for (int j = 0; j < NG; ++j) f[r][j] = _mm512_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t * p[NG];
        #pragma GCC unroll 8
        for (int j = 0; j < NG; ++j) p[j] = w.panel(g0 + j, b);
        __m512i acc[MR][NG];
        #pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            const __m512i start = _mm512_set1_epi32(-128 * x[r].sum[b]);
            #pragma GCC unroll 8
            for (int j = 0; j < NG; ++j) acc[r][j] = start;
        }
        #pragma GCC unroll 8
        for (int quad = 0; quad < 8; ++quad) {
            __m512i wv[NG];
            #pragma GCC unroll 8
            for (int j = 0; j < NG; ++j) wv[j] = _mm512_loadu_si512(p[j] + quad * 64);
            #pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
                const __m512i xb = _mm512_set1_epi32(four_bytes(x[r].q + b * kBlock + quad * 4));
                #pragma GCC unroll 8
                for (int j = 0; j < NG; ++j) acc[r][j] = _mm512_dpbusd_epi32(acc[r][j], wv[j], xb);
            }
        }
        #pragma GCC unroll 8
        for (int j = 0; j < NG; ++j) {
            const __m512 ws = _mm512_loadu_ps(reinterpret_cast<const float *>(p[j] + 512));
            #pragma GCC unroll 8
            for (int r = 0; r < MR; ++r)
                f[r][j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[r][j]),
                                          _mm512_mul_ps(ws, _mm512_set1_ps(x[r].scale[b])), f[r][j]);
        }
    }
    #pragma GCC unroll 8
    for (int j = 0; j < NG; ++j) {
        const auto mask = static_cast<__mmask16>((1u << group_width(w, g0 + j)) - 1u);
        #pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            const int64_t col = (g0 + j) * 16;
            if (out.bias != nullptr) f[r][j] = _mm512_add_ps(f[r][j], _mm512_maskz_loadu_ps(mask, out.bias + col));
            if (out.residual != nullptr)
                f[r][j] = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, out.residual + r * out.stride + col), f[r][j]);
            _mm512_mask_storeu_ps(out.y + r * out.stride + col, mask, f[r][j]);
        }
    }
}

template <int MR>
void tile_vnni_rows(const Int8Matrix & w, const uint8_t * const * rows, int64_t g0, int n_groups, const Output & out) {
    if (n_groups == 2)
        tile_vnni<MR, 2>(w, rows, g0, out);
    else
        tile_vnni<MR, 1>(w, rows, g0, out);
}

// The AVX2 rows also keep each block's magnitudes, after its values.
[[gnu::target("avx2,fma")]] void quantise_row_avx2(const float * x, int64_t k, uint8_t * row, Int8Kernel kernel) {
    const int64_t stride = block_stride(kernel), nb = k / kBlock;
    auto * q = reinterpret_cast<int8_t *>(row);
    auto * scale = reinterpret_cast<float *>(row + nb * stride);
    auto * sum = reinterpret_cast<int32_t *>(scale + nb);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int64_t b = 0; b < nb; ++b) {
        __m256 v[4];
        __m256 amax = _mm256_setzero_ps();
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm256_loadu_ps(x + b * kBlock + 8 * i);
            amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, v[i]));
        }
        __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
        const float d = _mm_cvtss_f32(m4) / 127.0f, id = d != 0.0f ? 1.0f / d : 0.0f;
        const __m256 vid = _mm256_set1_ps(id);
        __m256i qi[4];
        for (int i = 0; i < 4; ++i) qi[i] = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], vid));
        const __m256i total = _mm256_add_epi32(_mm256_add_epi32(qi[0], qi[1]), _mm256_add_epi32(qi[2], qi[3]));
        __m128i t4 = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
        t4 = _mm_add_epi32(t4, _mm_shuffle_epi32(t4, 0x4e));
        t4 = _mm_add_epi32(t4, _mm_shuffle_epi32(t4, 0xb1));
        // The packs work within 128-bit lanes; the permute restores the order.
        const __m256i packed = _mm256_permutevar8x32_epi32(
            _mm256_packs_epi16(_mm256_packs_epi32(qi[0], qi[1]), _mm256_packs_epi32(qi[2], qi[3])),
            _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + b * stride), packed);
        if (stride > kBlock) _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + b * stride + kBlock), _mm256_abs_epi8(packed));
        scale[b] = d;
        sum[b] = _mm_cvtsi128_si32(t4);
    }
}

// Row r of the group's outputs from f, for the group's width.
[[gnu::target("avx2,fma")]] inline void store_group(const __m256 * f, const Int8Matrix & w, int64_t g, int64_t r,
                                                    const Output & out) {
    float sums[16];
    _mm256_storeu_ps(sums, f[0]);
    _mm256_storeu_ps(sums + 8, f[1]);
    for (int64_t c = 0; c < group_width(w, g); ++c) out.y[r * out.stride + g * 16 + c] = out.finish(r, g * 16 + c, sums[c]);
}

// f += acc times the block's weight scales and the row's scale, as the
// portable tile rounds it.
[[gnu::target("avx2,fma")]] inline __m256 scaled(__m256 f, __m256i acc, const uint8_t * panel, int h, __m256 xs) {
    const __m256 ws = _mm256_loadu_ps(reinterpret_cast<const float *>(panel + 512) + 8 * h);
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc), _mm256_mul_ps(ws, xs), f);
}

// g++ reassociates a chain of integer additions into a tree, which keeps
// every term alive at once and spills most of them; held in a register
// after each step, a sum stays a chain.
[[gnu::target("avx2")]] inline __m256i in_register(__m256i v) {
    asm("" : "+x"(v));
    return v;
}

// The AVX2 tile: MR activation rows by one group (two vectors of 8 outputs).
// vpmaddubsw multiplies unsigned by signed bytes and saturates its pair sums
// to int16, so one operand goes in as a magnitude (at most 128) and the other
// takes its sign (at most 127 in size): a pair sums to at most 2 * 128 * 127
// = 32512, never saturating, and the int32 sums are exact. The magnitudes
// are the activations', kept in their row, and the weights take their sign:
// that is a broadcast more a row and no extra instruction a step. A matrix
// holding -128, whose sign cannot flip in 8 bits, takes the other way round:
// the weights' magnitudes, one vpabsb a vector, and their sign on the
// activations.
//
// The int32 sums of the block and the weight vectors live in registers
// through the block's 8 steps (13 of the 16 with 4 rows); the float sums,
// touched once a block, in memory.
template <int MR, bool kWeightMagnitudes>
[[gnu::target("avx2,fma")]] void tile_avx2(const Int8Matrix & w, const uint8_t * const * rows, int64_t g,
                                          const Output & out) {
    const int64_t nb = w.k / kBlock;
    QuantRow x[MR];
    #pragma GCC unroll 4
    for (int r = 0; r < MR; ++r) x[r] = view_row(rows[r], w.k, Int8Kernel::Avx2);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 f[MR][2];
    #pragma GCC unroll 4
    for (int r = 0; r < MR; ++r) f[r][0] = f[r][1] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t * p = w.panel(g, b);
        __m256i acc[MR][2];
        #pragma GCC unroll 8
        for (int quad = 0; quad < 8; ++quad) {
            __m256i wv[2], wa[2];
            #pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                wv[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + quad * 64 + 32 * h));
                if constexpr (kWeightMagnitudes) wa[h] = _mm256_abs_epi8(wv[h]);
            }
            #pragma GCC unroll 4
            for (int r = 0; r < MR; ++r) {
                const int8_t * xq = x[r].q + b * x[r].stride + quad * 4;
                const __m256i xb = _mm256_set1_epi32(four_bytes(xq));
                const __m256i xa = kWeightMagnitudes ? xb : _mm256_set1_epi32(four_bytes(xq + kBlock));
                #pragma GCC unroll 2
                for (int h = 0; h < 2; ++h) {
                    const __m256i pairs = kWeightMagnitudes ? _mm256_maddubs_epi16(wa[h], _mm256_sign_epi8(xb, wv[h]))
                                                            : _mm256_maddubs_epi16(xa, _mm256_sign_epi8(wv[h], xb));
                    const __m256i sums = _mm256_madd_epi16(pairs, ones);
                    acc[r][h] = quad == 0 ? sums : in_register(_mm256_add_epi32(acc[r][h], sums));
                }
            }
        }
        #pragma GCC unroll 4
        for (int r = 0; r < MR; ++r) {
            const __m256 xs = _mm256_set1_ps(x[r].scale[b]);
            f[r][0] = scaled(f[r][0], acc[r][0], p, 0, xs);
            f[r][1] = scaled(f[r][1], acc[r][1], p, 1, xs);
        }
    }
    #pragma GCC unroll 4
    for (int r = 0; r < MR; ++r) store_group(f[r], w, g, r, out);
}

// acc + the four-byte dot products of unsigned w and signed x, as vpdpbusd
// on ymm (AVX-VNNI) does. The instruction is written out so that the tile
// keeps the AVX2 target: AVX-VNNI's own would let g++ use it in every AVX2 kernel inlined there.
[[gnu::target("avx2")]] inline __m256i dot_avxvnni(__m256i acc, __m256i w, __m256i x) {
    asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(w), "x"(x));
    return acc;
}

// The AVX-VNNI tile: MR rows by one group. vpdpbusd's result comes several
// cycles after it starts, two start a cycle, so ten or more sums must be
// under way at once: 6 rows give 12, in registers with the 2 weight vectors
// and the broadcast; the float sums, touched once a block, live in memory.
// The start of -128 times the row's sum undoes the weights' offset.
template <int MR>
[[gnu::target("avx2,fma")]] void tile_avxvnni(const Int8Matrix & w, const uint8_t * const * rows, int64_t g,
                                             const Output & out) {
    QuantRow x[MR];
    #pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) x[r] = view_row(rows[r], w.k, Int8Kernel::AvxVnni);
    alignas(32) float f[MR][16] = {};
    for (int64_t b = 0; b < w.k / kBlock; ++b) {
        const uint8_t * p = w.panel(g, b);
        __m256i acc[MR][2];
        #pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = _mm256_set1_epi32(-128 * x[r].sum[b]);
        #pragma GCC unroll 8
        for (int quad = 0; quad < 8; ++quad) {
            __m256i wv[2];
            #pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) wv[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + quad * 64 + 32 * h));
            #pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
                const __m256i xb = _mm256_set1_epi32(four_bytes(x[r].q + b * kBlock + quad * 4));
                #pragma GCC unroll 2
                for (int h = 0; h < 2; ++h) acc[r][h] = dot_avxvnni(acc[r][h], wv[h], xb);
            }
        }
        #pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            const __m256 xs = _mm256_set1_ps(x[r].scale[b]);
            #pragma GCC unroll 2
            for (int h = 0; h < 2; ++h)
                _mm256_store_ps(f[r] + 8 * h, scaled(_mm256_load_ps(f[r] + 8 * h), acc[r][h], p, h, xs));
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
        const __m256 sums[2] = {_mm256_load_ps(f[r]), _mm256_load_ps(f[r] + 8)};
        store_group(sums, w, g, r, out);
    }
}

// Activation rows a call of each kernel's tile, as many as run fastest (measured).
// The VNNI kernels need 12 sums under way to cover vpdpbusd's latency: 6
// rows of one group on ymm, of two on zmm, where the float sums stay in
// registers too.
constexpr int kMaxRows = 6;
int rows_per_tile(Int8Kernel kernel) { return kernel == Int8Kernel::Avx2 || kernel == Int8Kernel::Portable ? 4 : 6; }

template <int MR>
void tile_ymm_rows(Int8Kernel kernel, const Int8Matrix & w, const uint8_t * const * rows, int64_t g,
                   const Output & out) {
    if (kernel == Int8Kernel::AvxVnni) return tile_avxvnni<MR>(w, rows, g, out);
    if constexpr (MR <= 4) {
        if (w.holds_min) return tile_avx2<MR, true>(w, rows, g, out);
        tile_avx2<MR, false>(w, rows, g, out);
    }
}

void tile_ymm(Int8Kernel kernel, const Int8Matrix & w, const uint8_t * const * rows, int n_rows, int64_t g0,
              int n_groups, const Output & out) {
    for (int64_t g = g0; g < g0 + n_groups; ++g) switch (n_rows) {
            case 6: tile_ymm_rows<6>(kernel, w, rows, g, out); break;
            case 5: tile_ymm_rows<5>(kernel, w, rows, g, out); break;
            case 4: tile_ymm_rows<4>(kernel, w, rows, g, out); break;
            case 3: tile_ymm_rows<3>(kernel, w, rows, g, out); break;
            case 2: tile_ymm_rows<2>(kernel, w, rows, g, out); break;
            default: tile_ymm_rows<1>(kernel, w, rows, g, out); break;
        }
}

void tile_of(Int8Kernel kernel, const Int8Matrix & w, const uint8_t * const * rows, int n_rows, int64_t g0,
             int n_groups, const Output & out) {
    if (kernel == Int8Kernel::Portable) return tile_portable(w, rows, n_rows, g0, n_groups, out);
    if (kernel != Int8Kernel::Avx512Vnni) return tile_ymm(kernel, w, rows, n_rows, g0, n_groups, out);
    switch (n_rows) {
        case 6: return tile_vnni_rows<6>(w, rows, g0, n_groups, out);
        case 5: return tile_vnni_rows<5>(w, rows, g0, n_groups, out);
        case 4: return tile_vnni_rows<4>(w, rows, g0, n_groups, out);
        case 3: return tile_vnni_rows<3>(w, rows, g0, n_groups, out);
        case 2: return tile_vnni_rows<2>(w, rows, g0, n_groups, out);
        default: return tile_vnni_rows<1>(w, rows, g0, n_groups, out);
    }
}

// The tile, then SiLU on what it wrote while that is in cache: the same
// function on every kernel, so they agree to the bit.
void tile(Int8Kernel kernel, const Int8Matrix & w, const uint8_t * const * rows, int n_rows, int64_t g0,
          int n_groups, const Output & out) {
    tile_of(kernel, w, rows, n_rows, g0, n_groups, out);
    if (!out.silu) return;
    for (int r = 0; r < n_rows; ++r)
        for (int64_t g = g0; g < g0 + n_groups; ++g) add_silu(out.y + r * out.stride + g * 16, group_width(w, g), 0.0f);
}

// Output rows [first_pair, last_pair) (pairs of groups) for rows [first_row, last_row) of quantised x.
void product_pairs(Int8Kernel kernel, const Int8Matrix & w, const uint8_t * x, int64_t first_row, int64_t last_row,
                   int64_t first_pair, int64_t last_pair, const Output & out) {
    const size_t pair_bytes = 2 * static_cast<size_t>(w.k / kBlock) * w.panel_bytes();
    const int64_t chunk = std::max<int64_t>(1, static_cast<int64_t>(kChunkBytes / pair_bytes));
    const size_t stride = row_bytes(w.k, kernel);
    const int64_t groups = w.groups();
    for (int64_t c0 = first_pair; c0 < last_pair; c0 += chunk) {
        const int64_t c1 = std::min(last_pair, c0 + chunk);
        for (int64_t m0 = first_row; m0 < last_row; m0 += rows_per_tile(kernel)) {
            const int n_rows = static_cast<int>(std::min<int64_t>(rows_per_tile(kernel), last_row - m0));
            const uint8_t * rows[kMaxRows];
            for (int r = 0; r < n_rows; ++r) rows[r] = x + static_cast<size_t>(m0 + r) * stride;
            for (int64_t pair = c0; pair < c1; ++pair) {
                const int64_t g0 = 2 * pair;
                tile(kernel, w, rows, n_rows, g0, static_cast<int>(std::min<int64_t>(2, groups - g0)), out.from(m0));
            }
        }
    }
}

void quantise_row(Int8Kernel kernel, const float * x, int64_t k, uint8_t * row) {
    switch (kernel) {
        case Int8Kernel::Avx512Vnni: return quantise_row_vnni(x, k, row);
        case Int8Kernel::AvxVnni:
        case Int8Kernel::Avx2: return quantise_row_avx2(x, k, row, kernel);
        case Int8Kernel::Portable: return quantise_row_portable(x, k, row);
    }
}

// On more than one thread each thread owns an equal share of the pairs of
// groups and goes through it a band of kBandRows rows at a time (a whole
// number of every kernel's tiles), the share's weights chunk by chunk over
// each band as a thread alone goes through them; a thread that is done takes
// the bands left in the others' shares. So a thread the system holds back,
// or a slower core, delays the node by a band, not by its whole share. Each
// share's count of bands taken sits in the quantised rows' tensor, past the
// rows, a cache line each, so every product has its own; each thread sets
// its own to zero in the quantisation, before the product starts.
constexpr int64_t kBandRows = 48;
constexpr int kMaxShares = 64;  // more threads than this keep to their own shares
constexpr size_t kCounterBytes = 64;

int64_t counter_rows(size_t row_bytes) {
    return static_cast<int64_t>((kMaxShares * kCounterBytes + row_bytes - 1) / row_bytes);
}

// Reached by the compilers' atomic built-ins: the libc++ of the fuzz build has no std::atomic_ref.
int64_t * bands_taken(const ggml_tensor * q, int64_t m, int share) {
    char * counters = static_cast<char *>(q->data) + m * q->nb[1];
    return reinterpret_cast<int64_t *>(counters + share * kCounterBytes);
}

// Graph node: rows of src[0] (F32, contiguous) quantised into dst (I8 rows).
void quantise_node(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    const int64_t k = x->ne[0], m = ggml_nrows(x);
    const Int8Kernel kernel = int8_best_kernel();
    if (ith < kMaxShares) __atomic_store_n(bands_taken(dst, m, ith), 0, __ATOMIC_RELAXED);
    for (int64_t r = ith; r < m; r += nth)
        quantise_row(kernel, static_cast<const float *>(x->data) + r * k, k,
                     static_cast<uint8_t *>(dst->data) + static_cast<size_t>(r) * dst->nb[1]);
}

// Graph node: the product of the matrix with the quantised rows of src[0],
// plus the bias and the residual that follow where the user data says so.
void product_node(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const auto & sources = *static_cast<const Int8Packs::Packed::Sources *>(userdata);
    const Int8Matrix & w = *sources.matrix;
    const int64_t m = ggml_nrows(dst), pairs = (w.groups() + 1) / 2;
    const auto data = [&](int i) { return static_cast<const float *>(dst->src[i]->data); };
    const Output out{static_cast<float *>(dst->data), w.n, sources.bias ? data(1) : nullptr,
                     sources.residual ? data(sources.bias ? 2 : 1) : nullptr, sources.silu};
    const auto * x = static_cast<const uint8_t *>(dst->src[0]->data);
    const auto share = [&](int t, int64_t r0, int64_t r1) {
        product_pairs(int8_best_kernel(), w, x, r0, r1, pairs * t / nth, pairs * (t + 1) / nth, out);
    };
    if (nth == 1 || nth > kMaxShares) return share(ith, 0, m);
    const int64_t bands = (m + kBandRows - 1) / kBandRows;
    for (int i = 0; i < nth; ++i) {
        const int t = (ith + i) % nth;  // its own share first, then the others'
        int64_t * taken = bands_taken(dst->src[0], m, t);
        for (int64_t b; (b = __atomic_fetch_add(taken, 1, __ATOMIC_RELAXED)) < bands;)
            share(t, b * kBandRows, std::min(m, (b + 1) * kBandRows));
    }
}

}  // namespace

Int8Matrix Int8Matrix::from_q8_0(const void * blocks, int64_t k, int64_t n, Int8Kernel kernel) {
    Int8Matrix w;
    w.k = k;
    w.n = n;
    w.offset = kernel != Int8Kernel::Avx2;
    const uint8_t zero_weight = w.offset ? 128 : 0;
    const int64_t nb = k / kBlock;
    // Padding rows: zero weights and zero scales.
    w.panels.assign(static_cast<size_t>(w.groups() * nb) * w.panel_bytes(), zero_weight);
    for (int64_t g = 0; g < w.groups(); ++g)
        for (int64_t b = 0; b < nb; ++b)
            std::memset(w.panels.data() + static_cast<size_t>(g * nb + b) * w.panel_bytes() + 512, 0, 16 * sizeof(float));
    const auto * src = static_cast<const uint8_t *>(blocks);
    constexpr size_t kQ8Bytes = sizeof(ggml_fp16_t) + kBlock;
    for (int64_t row = 0; row < n; ++row) {
        const int64_t g = row / 16, c = row % 16;
        for (int64_t b = 0; b < nb; ++b) {
            const uint8_t * block = src + static_cast<size_t>(row * nb + b) * kQ8Bytes;
            ggml_fp16_t d;
            std::memcpy(&d, block, sizeof d);
            uint8_t * p = w.panels.data() + static_cast<size_t>(g * nb + b) * w.panel_bytes();
            const float scale = ggml_fp16_to_fp32(d);
            std::memcpy(p + 512 + c * sizeof(float), &scale, sizeof scale);
            for (int i = 0; i < kBlock; ++i) {
                const auto q = static_cast<int8_t>(block[sizeof d + i]);
                w.holds_min = w.holds_min || q == -128;
                p[(i / 4) * 64 + c * 4 + i % 4] = static_cast<uint8_t>(w.offset ? q + 128 : q);
            }
        }
    }
    return w;
}

bool int8_kernel_supported(Int8Kernel kernel) {
    switch (kernel) {
        case Int8Kernel::Avx512Vnni: {
            static const bool supported =
                avx512f_supported() && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
            return supported;
        }
        case Int8Kernel::AvxVnni: return avxvnni_supported();
        case Int8Kernel::Avx2: return avx2_supported();
        case Int8Kernel::Portable: return true;
    }
    return false;
}

Int8Kernel int8_best_kernel() {
    static const Int8Kernel best = [] {
        for (Int8Kernel k : {Int8Kernel::Avx512Vnni, Int8Kernel::AvxVnni, Int8Kernel::Avx2})
            if (int8_kernel_supported(k)) return k;
        return Int8Kernel::Portable;
    }();
    return best;
}

void int8_product(const Int8Matrix & w, const float * x, int64_t m, const float * bias, float * y,
                  Int8Kernel kernel, const float * residual, bool silu) {
    if (kernel != Int8Kernel::Portable && w.offset != (kernel != Int8Kernel::Avx2))
        throw std::invalid_argument("int8 product: the matrix was packed for another kernel");
    const size_t stride = row_bytes(w.k, kernel);
    std::vector<uint8_t> q(stride * static_cast<size_t>(m));
    for (int64_t r = 0; r < m; ++r) quantise_row(kernel, x + r * w.k, w.k, q.data() + static_cast<size_t>(r) * stride);
    product_pairs(kernel, w, q.data(), 0, m, 0, (w.groups() + 1) / 2, Output{y, w.n, bias, residual, silu});
}

bool Int8Packs::add(const ggml_tensor * w) {
    if (int8_best_kernel() == Int8Kernel::Portable || env::flag("TRANSCRIBE_NO_INT8") || w == nullptr || w->type != GGML_TYPE_Q8_0 || ggml_n_dims(w) > 2 ||
        w->ne[0] % kBlock != 0 || w->buffer == nullptr)
        return false;
    std::vector<uint8_t> blocks(ggml_nbytes(w));
    ggml_backend_tensor_get(w, blocks.data(), 0, blocks.size());
    auto packed = std::make_unique<Packed>();
    packed->matrix = Int8Matrix::from_q8_0(blocks.data(), w->ne[0], w->ne[1]);
    for (int i = 0; i < 8; ++i) packed->sources[i] = {&packed->matrix, (i & 1) != 0, (i & 2) != 0, (i & 4) != 0};
    packs_[w] = std::move(packed);
    return true;
}

ggml_tensor * Int8Packs::matmul(ggml_context * ctx, const ggml_tensor * w, ggml_tensor * x, ggml_tensor * b,
                                ggml_tensor * r, bool silu) const {
    const auto it = packs_.find(w);
    if (it == packs_.end() || x->type != GGML_TYPE_F32 || x->ne[0] != w->ne[0]) return nullptr;
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    // Rows past x's own: the product's counts of bands taken.
    const size_t bytes = row_bytes(x->ne[0], int8_best_kernel());
    ggml_tensor * q = ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(bytes), ggml_nrows(x) + counter_rows(bytes),
                                     1, 1, &x, 1, quantise_node, GGML_N_TASKS_MAX, nullptr);
    // A bias of one value per output row, a residual of the result's shape and
    // SiLU are done in the product's own pass, in that order: where one is
    // left to a node of its own, those after it are too.
    const bool bias = b != nullptr && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) &&
                      ggml_nelements(b) == w->ne[1] && b->ne[0] == w->ne[1];
    const bool residual = (b == nullptr || bias) && r != nullptr && r->type == GGML_TYPE_F32 &&
                          ggml_is_contiguous(r) && r->ne[0] == w->ne[1] && r->ne[1] == x->ne[1] &&
                          r->ne[2] == x->ne[2] && r->ne[3] == x->ne[3];
    const bool fused_silu = silu && (b == nullptr || bias) && (r == nullptr || residual);
    ggml_tensor * args[3] = {q};
    int n_args = 1;
    if (bias) args[n_args++] = b;
    if (residual) args[n_args++] = r;
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, n_args,
                                     product_node, GGML_N_TASKS_MAX,
                                     &it->second->sources[(bias ? 1 : 0) | (residual ? 2 : 0) | (fused_silu ? 4 : 0)]);
    if (b != nullptr && !bias) y = ggml_add(ctx, y, b);
    if (r != nullptr && !residual) y = ggml_add(ctx, r, y);
    return silu && !fused_silu ? ggml_silu(ctx, y) : y;
}

}  // namespace transcribe
