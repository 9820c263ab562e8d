#include "base/tiled_attention.h"

#include "base/cpu.h"
#include "base/vector_exp.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// g++ 12 reads the deliberately undefined values inside its AVX-512
// intrinsics as uninitialised when they are inlined into target functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace transcribe {
namespace {

constexpr int64_t kKeys = 64;  // keys of a packed block: four vectors
constexpr int kRows = 6;       // queries of a register tile: 24 accumulators
constexpr int kTiles = 4;      // tiles of a query block, sharing each key block while it is in L1
constexpr int64_t kQueries = kRows * kTiles;
constexpr float kRefused = -std::numeric_limits<float>::infinity();
// exp of less is below the smallest float; the vector exp wants finite
// arguments of moderate size (a mask of -1e30 would overflow its polynomial).
constexpr float kExpFloor = -104.0f;

int64_t key_blocks(int64_t tk) { return (tk + kKeys - 1) / kKeys; }
int64_t query_blocks(int64_t tq) { return (tq + kQueries - 1) / kQueries; }
int64_t padded(int64_t dv) { return (dv + 15) / 16 * 16; }
// A head's packed keys and values: every key block, then every value block.
int64_t packed_floats(int64_t tk, int64_t dk, int64_t dv) { return key_blocks(tk) * kKeys * (dk + padded(dv)); }

// One head's operands; rows by their stride in floats. Rows a whole head
// apart share a few L1 sets, so the kernel reads copies: the keys and
// values packed once, a block's queries in its scratch.
struct Head {
    const float * q;
    int64_t q_stride;
    const float * keys;    // key block b holds (d, j) at keys[(b * dk + d) * kKeys + j]
    const float * values;  // value block b holds (j, c) at values[(b * kKeys + j) * padded(dv) + c]
    const float * mask;    // [tk] or null
    float * out;
    int64_t out_stride;
    int64_t tq, tk, dk, dv;
    float scale;
};

// A query block's running state: unnormalised outputs (rows of padded(dv)),
// maxima, sums, and one tile's probabilities.
struct Scratch {
    Scratch(int64_t dk, int64_t dv)
        : o(static_cast<size_t>(kQueries * padded(dv))), q(static_cast<size_t>(kQueries * dk)) {}
    std::vector<float> o;
    std::vector<float> q;  // the block's queries, a short block's last one repeated
    float m[kQueries];
    float l[kQueries];
    float p[kRows * kKeys];
};

// Blocks [first, last) of keys [tk rows of dk] and values [tk rows of dv]
// packed; keys past tk and value columns past dv are zero.
void pack_blocks(const float * k, int64_t k_stride, const float * v, int64_t v_stride, int64_t tk, int64_t dk,
                 int64_t dv, int64_t first, int64_t last, float * packed) {
    const int64_t dvp = padded(dv);
    float * values = packed + key_blocks(tk) * kKeys * dk;
    for (int64_t b = first; b < last; ++b) {
        float * block = packed + b * dk * kKeys;
        const int64_t nk = std::min(kKeys, tk - b * kKeys);
        for (int64_t j = 0; j < nk; ++j) {
            const float * row = k + (b * kKeys + j) * k_stride;
            for (int64_t d = 0; d < dk; ++d) block[d * kKeys + j] = row[d];
        }
        for (int64_t d = 0; nk < kKeys && d < dk; ++d) std::fill(block + d * kKeys + nk, block + (d + 1) * kKeys, 0.0f);
        float * rows = values + b * kKeys * dvp;
        std::fill(rows, rows + kKeys * dvp, 0.0f);
        for (int64_t j = 0; j < nk; ++j)
            std::memcpy(rows + j * dvp, v + (b * kKeys + j) * v_stride, static_cast<size_t>(dv) * sizeof(float));
    }
}

void copy_queries(const Head & h, int64_t i0, int64_t nq, Scratch & w) {
    for (int64_t i = 0; i < kQueries; ++i)
        std::memcpy(w.q.data() + i * h.dk, h.q + (i0 + std::min(i, nq - 1)) * h.q_stride,
                    static_cast<size_t>(h.dk) * sizeof(float));
}

void write_rows(const Head & h, int64_t i0, int64_t nq, const Scratch & w) {
    const int64_t dvp = padded(h.dv);
    for (int64_t i = 0; i < nq; ++i) {
        const float inv = w.l[i] > 0.0f ? 1.0f / w.l[i] : 0.0f;
        for (int64_t c = 0; c < h.dv; ++c) h.out[(i0 + i) * h.out_stride + c] = w.o[static_cast<size_t>(i * dvp + c)] * inv;
    }
}

// A row whose keys are all refused so far adds nothing: zero probabilities.
bool nothing_admitted(float next, float * p) {
    if (next != kRefused) return false;
    std::memset(p, 0, kKeys * sizeof(float));
    return true;
}

// A vector block's start: its running state reset, its queries copied, q
// pointing at each tile's rows; the number of tiles.
int start_block(const Head & h, int64_t i0, int64_t nq, Scratch & w, const float * (&q)[kTiles][kRows]) {
    const int tiles = static_cast<int>((nq + kRows - 1) / kRows);
    std::fill(w.o.begin(), w.o.end(), 0.0f);
    std::fill(std::begin(w.m), std::end(w.m), kRefused);
    std::fill(std::begin(w.l), std::end(w.l), 0.0f);
    copy_queries(h, i0, nq, w);
    for (int t = 0; t < tiles; ++t)
        for (int r = 0; r < kRows; ++r) q[t][r] = w.q.data() + (t * kRows + r) * h.dk;
    return tiles;
}

// Queries [i0, i0 + kQueries) one at a time, over the same key blocks.
void block_portable(const Head & h, int64_t i0, Scratch & w) {
    const int64_t nq = std::min(kQueries, h.tq - i0), dvp = padded(h.dv);
    std::fill(w.o.begin(), w.o.end(), 0.0f);
    copy_queries(h, i0, nq, w);
    for (int64_t i = 0; i < nq; ++i) {
        const float * qi = w.q.data() + i * h.dk;
        float * o = w.o.data() + i * dvp;
        float m = kRefused, l = 0.0f;
        for (int64_t b = 0; b < key_blocks(h.tk); ++b) {
            const int64_t j0 = b * kKeys, nk = std::min(kKeys, h.tk - j0);
            const float * block = h.keys + b * h.dk * kKeys;
            float s[kKeys];
            float top = kRefused;
            for (int64_t j = 0; j < nk; ++j) {
                float acc = 0.0f;
                for (int64_t d = 0; d < h.dk; ++d) acc = std::fma(qi[d], block[d * kKeys + j], acc);
                s[j] = std::fma(acc, h.scale, h.mask != nullptr ? h.mask[j0 + j] : 0.0f);
                top = std::max(top, s[j]);
            }
            const float next = std::max(m, top);
            if (next == kRefused) continue;
            const float alpha = std::exp(m - next);
            float sum = 0.0f;
            for (int64_t j = 0; j < nk; ++j) sum += s[j] = std::exp(s[j] - next);
            l = l * alpha + sum;
            for (int64_t c = 0; c < h.dv; ++c) {
                float acc = o[c] * alpha;
                for (int64_t j = 0; j < nk; ++j) acc = std::fma(s[j], h.values[(j0 + j) * dvp + c], acc);
                o[c] = acc;
            }
            m = next;
        }
        w.l[i] = l;
    }
    write_rows(h, i0, nq, w);
}

[[gnu::target("avx512f")]] __mmask16 lanes(int64_t n) {
    return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : static_cast<__mmask16>((1u << n) - 1u);
}

// o rows [kRows of dvp] = alpha o + p [kRows of kKeys] times the first nk
// rows of a value block, columns [c0, c0 + 16 NV).
template <int NV>
[[gnu::target("avx512f")]] void add_values(const float * values, int64_t nk, int64_t c0, const float * p,
                                           const float * alpha, float * o, int64_t dvp) {
    __m512 acc[kRows][NV];
    #pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
        const __m512 a = _mm512_set1_ps(alpha[r]);
        #pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_mul_ps(_mm512_loadu_ps(o + r * dvp + c0 + 16 * v), a);
    }
    for (int64_t j = 0; j < nk; ++j) {
        const float * row = values + j * dvp + c0;
        __m512 x[NV];
        #pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) x[v] = _mm512_loadu_ps(row + 16 * v);
        #pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
            const __m512 pj = _mm512_set1_ps(p[r * kKeys + j]);
            #pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(pj, x[v], acc[r][v]);
        }
    }
    #pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r)
        #pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) _mm512_storeu_ps(o + r * dvp + c0 + 16 * v, acc[r][v]);
}

// One register tile: kRows queries (rows q) against one key block, the
// scores kept in registers through the softmax step.
[[gnu::target("avx512f")]] void tile_avx512(const Head & h, const float * const * q, const float * block,
                                            const __m512 * bias, int64_t j0, int64_t nk, float * m, float * l,
                                            float * o, float * p) {
    __m512 s[kRows][4];
    #pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r)
        #pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) s[r][v] = _mm512_setzero_ps();
    for (int64_t d = 0; d < h.dk; ++d) {
        __m512 kv[4];
        #pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) kv[v] = _mm512_loadu_ps(block + d * kKeys + 16 * v);
        #pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
            const __m512 qd = _mm512_set1_ps(q[r][d]);
            #pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) s[r][v] = _mm512_fmadd_ps(qd, kv[v], s[r][v]);
        }
    }
    const __m512 scale = _mm512_set1_ps(h.scale);
    const __m512 floor = _mm512_set1_ps(kExpFloor);
    float next[kRows];
    float shrink[16] = {};  // each row's new maximum less its old one
    #pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
        #pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) s[r][v] = _mm512_fmadd_ps(s[r][v], scale, bias[v]);
        const float top =
            _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(s[r][0], s[r][1]), _mm512_max_ps(s[r][2], s[r][3])));
        next[r] = std::max(m[r], top);
        if (next[r] != kRefused) shrink[r] = m[r] - next[r];
    }
    // The rows' rescale factors in one vector exp: a scalar one per row costs
    // about a tenth of the tile.
    float alpha[16];
    _mm512_storeu_ps(alpha, exp_avx512(_mm512_max_ps(_mm512_loadu_ps(shrink), floor)));
    #pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
        if (nothing_admitted(next[r], p + r * kKeys)) continue;
        const __m512 shift = _mm512_set1_ps(next[r]);
        __m512 sum = _mm512_setzero_ps();
        #pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            const __m512 e = exp_avx512(_mm512_max_ps(_mm512_sub_ps(s[r][v], shift), floor));
            _mm512_storeu_ps(p + r * kKeys + 16 * v, e);
            sum = _mm512_add_ps(sum, e);
        }
        l[r] = l[r] * alpha[r] + _mm512_reduce_add_ps(sum);
        m[r] = next[r];
    }
    const int64_t dvp = padded(h.dv);
    const float * values = h.values + j0 * dvp;
    for (int64_t c0 = 0; c0 < dvp; c0 += 64) {
        switch (std::min<int64_t>(4, (dvp - c0) / 16)) {
            case 4: add_values<4>(values, nk, c0, p, alpha, o, dvp); break;
            case 3: add_values<3>(values, nk, c0, p, alpha, o, dvp); break;
            case 2: add_values<2>(values, nk, c0, p, alpha, o, dvp); break;
            default: add_values<1>(values, nk, c0, p, alpha, o, dvp); break;
        }
    }
}

// Queries [i0, i0 + kQueries) against every key block, each block once for
// all the tiles.
[[gnu::target("avx512f")]] void block_avx512(const Head & h, int64_t i0, Scratch & w) {
    const int64_t nq = std::min(kQueries, h.tq - i0), dvp = padded(h.dv);
    const float * q[kTiles][kRows];
    const int tiles = start_block(h, i0, nq, w, q);
    const __m512 refused = _mm512_set1_ps(kRefused);
    for (int64_t b = 0; b < key_blocks(h.tk); ++b) {
        const int64_t j0 = b * kKeys, nk = std::min(kKeys, h.tk - j0);
        __m512 bias[4];
        for (int v = 0; v < 4; ++v) {
            const __mmask16 in = lanes(nk - 16 * v);
            const __m512 added =
                h.mask != nullptr ? _mm512_maskz_loadu_ps(in, h.mask + j0 + 16 * v) : _mm512_setzero_ps();
            bias[v] = _mm512_mask_blend_ps(in, refused, added);
        }
        const float * block = h.keys + b * h.dk * kKeys;
        for (int t = 0; t < tiles; ++t)
            tile_avx512(h, q[t], block, bias, j0, nk, w.m + t * kRows, w.l + t * kRows, w.o.data() + t * kRows * dvp,
                        w.p);
    }
    write_rows(h, i0, nq, w);
}

// The AVX2 kernel: the same blocks, the tile's scores in its probability
// rows instead of registers (sixteen of them hold a quarter of a block).
[[gnu::target("avx2")]] float max_of(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_max_ss(m, _mm_movehdup_ps(m)));
}

[[gnu::target("avx2")]] float sum_of(__m256 v) {
    __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_add_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_add_ss(m, _mm_movehdup_ps(m)));
}

constexpr int kYmmKeys = 16;  // keys of one pass of the AVX2 scores: twelve accumulators

// p rows [kRows of kKeys] = scale q k^T + bias for one key block.
[[gnu::target("avx2,fma")]] void scores_avx2(const Head & h, const float * const * q, const float * block,
                                             const __m256 * bias, float * p) {
    const __m256 scale = _mm256_set1_ps(h.scale);
    for (int64_t j = 0; j < kKeys; j += kYmmKeys) {
        __m256 s[kRows][2];
        #pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) s[r][0] = s[r][1] = _mm256_setzero_ps();
        for (int64_t d = 0; d < h.dk; ++d) {
            const __m256 k0 = _mm256_loadu_ps(block + d * kKeys + j), k1 = _mm256_loadu_ps(block + d * kKeys + j + 8);
            #pragma GCC unroll 6
            for (int r = 0; r < kRows; ++r) {
                const __m256 qd = _mm256_broadcast_ss(q[r] + d);
                s[r][0] = _mm256_fmadd_ps(qd, k0, s[r][0]);
                s[r][1] = _mm256_fmadd_ps(qd, k1, s[r][1]);
            }
        }
        #pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r)
            for (int v = 0; v < 2; ++v)
                _mm256_storeu_ps(p + r * kKeys + j + 8 * v, _mm256_fmadd_ps(s[r][v], scale, bias[j / 8 + v]));
    }
}

// o rows [kRows of dvp] = alpha o + p times the first nk rows of a value
// block, columns [c0, c0 + 8 NV).
template <int NV>
[[gnu::target("avx2,fma")]] void add_values_avx2(const float * values, int64_t nk, int64_t c0, const float * p,
                                                 const float * alpha, float * o, int64_t dvp) {
    __m256 acc[kRows][NV];
    #pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r)
        for (int v = 0; v < NV; ++v)
            acc[r][v] = _mm256_mul_ps(_mm256_loadu_ps(o + r * dvp + c0 + 8 * v), _mm256_set1_ps(alpha[r]));
    for (int64_t j = 0; j < nk; ++j) {
        __m256 x[NV];
        for (int v = 0; v < NV; ++v) x[v] = _mm256_loadu_ps(values + j * dvp + c0 + 8 * v);
        #pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
            const __m256 pj = _mm256_broadcast_ss(p + r * kKeys + j);
            for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(pj, x[v], acc[r][v]);
        }
    }
    #pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r)
        for (int v = 0; v < NV; ++v) _mm256_storeu_ps(o + r * dvp + c0 + 8 * v, acc[r][v]);
}

[[gnu::target("avx2,fma")]] void tile_avx2(const Head & h, const float * const * q, const float * block,
                                           const __m256 * bias, int64_t j0, int64_t nk, float * m, float * l,
                                           float * o, float * p) {
    scores_avx2(h, q, block, bias, p);
    const __m256 floor = _mm256_set1_ps(kExpFloor);
    float next[kRows];
    float shrink[8] = {};  // each row's new maximum less its old one
    for (int r = 0; r < kRows; ++r) {
        __m256 top = _mm256_loadu_ps(p + r * kKeys);
        for (int64_t j = 8; j < kKeys; j += 8) top = _mm256_max_ps(top, _mm256_loadu_ps(p + r * kKeys + j));
        next[r] = std::max(m[r], max_of(top));
        if (next[r] != kRefused) shrink[r] = m[r] - next[r];
    }
    float alpha[8];
    _mm256_storeu_ps(alpha, exp_avx2(_mm256_max_ps(_mm256_loadu_ps(shrink), floor)));
    for (int r = 0; r < kRows; ++r) {
        if (nothing_admitted(next[r], p + r * kKeys)) continue;
        const __m256 shift = _mm256_set1_ps(next[r]);
        __m256 sum = _mm256_setzero_ps();
        for (int64_t j = 0; j < kKeys; j += 8) {
            const __m256 e = exp_avx2(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(p + r * kKeys + j), shift), floor));
            _mm256_storeu_ps(p + r * kKeys + j, e);
            sum = _mm256_add_ps(sum, e);
        }
        l[r] = l[r] * alpha[r] + sum_of(sum);
        m[r] = next[r];
    }
    const int64_t dvp = padded(h.dv);
    const float * values = h.values + j0 * dvp;
    for (int64_t c0 = 0; c0 < dvp; c0 += 16) add_values_avx2<2>(values, nk, c0, p, alpha, o, dvp);
}

[[gnu::target("avx2,fma")]] void block_avx2(const Head & h, int64_t i0, Scratch & w) {
    const int64_t nq = std::min(kQueries, h.tq - i0), dvp = padded(h.dv);
    const float * q[kTiles][kRows];
    const int tiles = start_block(h, i0, nq, w, q);
    for (int64_t b = 0; b < key_blocks(h.tk); ++b) {
        const int64_t j0 = b * kKeys, nk = std::min(kKeys, h.tk - j0);
        float added[kKeys];
        for (int64_t j = 0; j < kKeys; ++j) added[j] = j >= nk ? kRefused : h.mask != nullptr ? h.mask[j0 + j] : 0.0f;
        __m256 bias[kKeys / 8];
        for (int v = 0; v < kKeys / 8; ++v) bias[v] = _mm256_loadu_ps(added + 8 * v);
        const float * block = h.keys + b * h.dk * kKeys;
        for (int t = 0; t < tiles; ++t)
            tile_avx2(h, q[t], block, bias, j0, nk, w.m + t * kRows, w.l + t * kRows, w.o.data() + t * kRows * dvp,
                      w.p);
    }
    write_rows(h, i0, nq, w);
}

void run_block(AttentionKernel kernel, const Head & h, int64_t i0, Scratch & w) {
    switch (kernel) {
        case AttentionKernel::Avx512: return block_avx512(h, i0, w);
        case AttentionKernel::Avx2: return block_avx2(h, i0, w);
        case AttentionKernel::Portable: return block_portable(h, i0, w);
    }
}

AttentionKernel best_kernel() {
    return avx512f_supported() ? AttentionKernel::Avx512
           : avx2_supported()  ? AttentionKernel::Avx2
                               : AttentionKernel::Portable;
}

const float * floats(const ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                           i3 * t->nb[3]);
}

int64_t row_stride(const ggml_tensor * t, int dim) { return static_cast<int64_t>(t->nb[dim] / sizeof(float)); }

// Graph node: keys src[0] [dk, heads, Tk, B] and values src[1] [dv, heads,
// Tk, B] into dst [packed_floats, heads, B].
void pack_node(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * k = dst->src[0];
    const ggml_tensor * v = dst->src[1];
    const int64_t dk = k->ne[0], heads = k->ne[1], tk = k->ne[2], nb = key_blocks(tk);
    const int64_t items = heads * k->ne[3] * nb;
    for (int64_t item = items * ith / nth; item < items * (ith + 1) / nth;) {
        const int64_t head = item / nb, first = item % nb, last = std::min(nb, first + items * (ith + 1) / nth - item);
        const int64_t h = head % heads, b = head / heads;
        pack_blocks(floats(k, h, 0, b), row_stride(k, 2), floats(v, h, 0, b), row_stride(v, 2), tk, dk, v->ne[0],
                    first, last, const_cast<float *>(floats(dst, h, b, 0)));
        item += last - first;
    }
}

// The scale rides in the node's user data pointer, as bits.
void * scale_bits(float scale) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(bits));
}

float scale_of(const void * userdata) {
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return scale;
}

// Graph node: src q, the packed keys and values, the keys (for their
// length) and the optional mask into dst [dv, heads, Tq, B].
void attention_node(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * packed = dst->src[1];
    const ggml_tensor * mask = dst->src[3];
    const int64_t heads = q->ne[1], nqb = query_blocks(q->ne[2]);
    const int64_t dk = q->ne[0], dv = dst->ne[0], tk = dst->src[2]->ne[2];
    const int64_t items = heads * q->ne[3] * nqb;
    const AttentionKernel kernel = best_kernel();
    Scratch w(dk, dv);
    for (int64_t item = items * ith / nth; item < items * (ith + 1) / nth; ++item) {
        const int64_t head = item / nqb, h = head % heads, b = head / heads;
        const float * keys = floats(packed, h, b, 0);
        const Head one{floats(q, h, 0, b),
                       row_stride(q, 2),
                       keys,
                       keys + key_blocks(tk) * kKeys * dk,
                       mask != nullptr ? floats(mask, 0, 0, b % mask->ne[3]) : nullptr,
                       const_cast<float *>(floats(dst, h, 0, b)),
                       row_stride(dst, 2),
                       q->ne[2],
                       tk,
                       dk,
                       dv,
                       scale_of(userdata)};
        run_block(kernel, one, (item % nqb) * kQueries, w);
    }
}

ggml_tensor * rows_adjacent(ggml_context * ctx, ggml_tensor * t) {
    return t->nb[0] == sizeof(float) ? t : ggml_cont(ctx, t);
}

}  // namespace

void tiled_attention(const float * q, const float * k, const float * v, const float * mask, int64_t tq, int64_t tk,
                     int64_t dk, int64_t dv, float scale, float * out, AttentionKernel kernel) {
    std::vector<float> packed(static_cast<size_t>(packed_floats(tk, dk, dv)));
    pack_blocks(k, dk, v, dv, tk, dk, dv, 0, key_blocks(tk), packed.data());
    const Head h{q, dk, packed.data(), packed.data() + key_blocks(tk) * kKeys * dk, mask, out, dv, tq, tk, dk, dv,
                 scale};
    Scratch w(dk, dv);
    for (int64_t i0 = 0; i0 < tq; i0 += kQueries) run_block(kernel, h, i0, w);
}

ggml_tensor * tiled_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                              ggml_tensor * mask, float scale) {
    ggml_tensor * kv[] = {rows_adjacent(ctx, k), rows_adjacent(ctx, v)};
    ggml_tensor * packed = ggml_custom_4d(ctx, GGML_TYPE_F32, packed_floats(k->ne[2], k->ne[0], v->ne[0]), k->ne[1],
                                          k->ne[3], 1, kv, 2, pack_node, GGML_N_TASKS_MAX, nullptr);
    ggml_set_name(packed, "tiled_attention.pack");
    ggml_tensor * args[] = {rows_adjacent(ctx, q), packed, k, mask};
    ggml_tensor * o = ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], v->ne[1], q->ne[2], q->ne[3], args,
                                     mask != nullptr ? 4 : 3, attention_node, GGML_N_TASKS_MAX, scale_bits(scale));
    return ggml_set_name(o, "tiled_attention");
}

}  // namespace transcribe
